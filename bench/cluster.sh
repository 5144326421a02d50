#!/usr/bin/env bash
# Several instances on this one machine (scripts/cluster.sh with Release
# servers): the agents' status throughput through the load balancer with 1,
# 2 and 3 instances, and one instance without the balancer. The relay
# across instances is bench/sockets_cluster.sh.
# Needs a database: DB_HOST/DB_PORT/DB_USER/DB_PASSWORD in the environment
# (for example the throwaway one of scripts/mariadb.sh).
#   bench/cluster.sh [seconds] [connections]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_RUN="${1:-20}"
CONNECTIONS="${2:-64}"
BUILD="$ROOT/build-bench"
export DB_NAME="${DB_NAME:-tavrin_bench_cluster}"

command -v wrk >/dev/null || apt-get install -y -q --no-install-recommends wrk >/dev/null
bash "$ROOT/scripts/deps.sh" --cluster >/dev/null
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target tavrin-server >/dev/null

WORK="$(mktemp -d)"
export CLUSTER_DIR="$WORK/cluster" BUILD_DIR="$BUILD"
cleanup() {
  bash "$ROOT/scripts/cluster.sh" stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_cluster() {  # $1: instances
  export INSTANCES="$1" LB_PORT=$((20000 + RANDOM % 20000)) REDIS_PORT=$((40000 + RANDOM % 20000))
  bash "$ROOT/scripts/cluster.sh" start >"$WORK/start.log" 2>&1 || {
    cat "$WORK/start.log" >&2
    exit 1
  }
  # shellcheck disable=SC1091
  source "$CLUSTER_DIR/cluster.env"
}
stop_cluster() { bash "$ROOT/scripts/cluster.sh" stop >/dev/null 2>&1; }

status_run() {  # $1: port -> "rps p50 p99 errors"
  wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" -s "$ROOT/bench/status.lua" \
    "http://127.0.0.1:$1" | tail -n 1
}
line() {  # $1: label, $2: "rps p50 p99 errors"
  read -r rps p50 p99 err <<<"$2"
  printf '%-34s %6d req/s  p50 %6.2f ms  p99 %6.2f ms  errors %d\n' "$1" "$rps" "$p50" "$p99" "$err"
}

# A school of its own each run: the seed expects an empty database.
mariadb -h"$DB_HOST" -P"$DB_PORT" -u"$DB_USER" -p"$DB_PASSWORD" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`"
seeded=""
echo "== agents' status, wrk -c$CONNECTIONS, ${SECONDS_PER_RUN} s each"
for n in 1 2 3; do
  start_cluster "$n"
  if [ -z "$seeded" ]; then
    python3 "$ROOT/bench/agent_seed.py" |
      mariadb -h"$DB_HOST" -P"$DB_PORT" -u"$DB_USER" -p"$DB_PASSWORD" "$DB_NAME"
    seeded=1
  fi
  wrk -t2 -c"$CONNECTIONS" -d3s -s "$ROOT/bench/status.lua" "http://127.0.0.1:$LB_PORT" >/dev/null
  if [ "$n" = 1 ]; then line "1 instance, no balancer" "$(status_run "${PORTS[0]}")"; fi
  line "$n instance(s) behind the balancer" "$(status_run "$LB_PORT")"
  stop_cluster
done
