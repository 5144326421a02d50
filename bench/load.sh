#!/usr/bin/env bash
# Loopback load on a Release server, side by side with nginx answering the
# same fixed body: alternating rounds of wrk against each, then the ratio of
# requests per second and both 99th percentiles. A second route reads a table.
# Needs a database: DB_HOST/DB_PORT/DB_USER/DB_PASSWORD in the environment
# (for example the throwaway one of scripts/mariadb.sh).
#   bench/load.sh [seconds] [connections] [rounds]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_RUN="${1:-10}"
CONNECTIONS="${2:-64}"
ROUNDS="${3:-3}"
BUILD="$ROOT/build-bench"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if ((${#need[@]})); then
  apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target tavrin-server >/dev/null

WORK="$(mktemp -d)"
cleanup() {
  kill "$PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$WORK/run" "$WORK/nginx"
PORT="$(free_port)"
(cd "$WORK/run" && PORT="$PORT" DB_NAME="${DB_NAME:-tavrin_bench}" JWT_SECRET=bench QLDT_TOKEN=x \
  "$BUILD/tavrin-server" >"$WORK/out.log" 2>"$WORK/err.log") &
PID=$!

# nginx as the yardstick: same machine, same fixed answer, one worker per core.
NGINX_PORT="$(free_port)"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location /api/health {
      default_type application/json;
      return 200 '{"ok":true}';
    }
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx"

for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$PORT/api/health" >/dev/null && break
  sleep 0.1
done

# Prints "requests-per-second p99-in-ms".
measure() {
  wrk -t1 -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
                  if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; p99 = v }
    END { printf "%.0f %.3f\n", rps, p99 }'
}

echo "== GET /api/health: tavrin vs nginx, $ROUNDS alternating rounds (wrk -t1 -c$CONNECTIONS, ${SECONDS_PER_RUN}s)"
for round in $(seq 1 "$ROUNDS"); do
  read -r t_rps t_p99 < <(measure "http://127.0.0.1:$PORT/api/health")
  read -r n_rps n_p99 < <(measure "http://127.0.0.1:$NGINX_PORT/api/health")
  awk -v r="$round" -v a="$t_rps" -v b="$n_rps" -v ap="$t_p99" -v bp="$n_p99" 'BEGIN {
    printf "round %d: tavrin %d req/s p99 %.2f ms | nginx %d req/s p99 %.2f ms | ratio %.2f\n",
           r, a, ap, b, bp, a / b }'
done

echo "== GET /api/public/guide-links (one database read)"
measure "http://127.0.0.1:$PORT/api/public/guide-links" |
  awk '{ printf "tavrin %d req/s p99 %.2f ms\n", $1, $2 }'
