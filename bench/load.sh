#!/usr/bin/env bash
# Loopback load on a Release server: requests per second and latency of a
# route without the database (/api/health) and one that reads a table.
# Needs wrk and a database: DB_HOST/DB_PORT/DB_USER/DB_PASSWORD in the
# environment (for example the throwaway one of scripts/mariadb.sh).
#   bench/load.sh [seconds] [connections]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_RUN="${1:-10}"
CONNECTIONS="${2:-64}"
BUILD="$ROOT/build-bench"

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target tavrin-server >/dev/null

WORK="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/run"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
(cd "$WORK/run" && PORT="$PORT" DB_NAME="${DB_NAME:-tavrin_bench}" JWT_SECRET=bench QLDT_TOKEN=x \
  "$BUILD/tavrin-server" >"$WORK/out.log" 2>"$WORK/err.log") &
PID=$!
for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$PORT/api/health" >/dev/null && break
  sleep 0.1
done

for path in /api/health /api/public/guide-links; do
  echo "== GET $path ($CONNECTIONS connections, ${SECONDS_PER_RUN}s)"
  wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "http://127.0.0.1:$PORT$path" |
    grep -E "Requests/sec|Latency|50%|99%"
done
