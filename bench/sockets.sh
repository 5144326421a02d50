#!/usr/bin/env bash
# The socket hub under load on a Release server: the proctoring relay at
# the reference load and at multiples of it, then idle agent connections.
# Needs a database: DB_HOST/DB_PORT/DB_USER/DB_PASSWORD in the environment
# (for example the throwaway one of scripts/mariadb.sh).
#   bench/sockets.sh [seconds] [multiples...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_RUN="${1:-20}"
shift || true
MULTIPLES=("${@:-1 2 3 4 5}")
BUILD="$ROOT/build-bench"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target tavrin-server bench_sockets >/dev/null

WORK="$(mktemp -d)"
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

export DB_NAME="${DB_NAME:-tavrin_bench}" JWT_SECRET=bench QLDT_TOKEN=x
start_server() {
  PORT="$(free_port)"
  mkdir -p "$WORK/run"
  (cd "$WORK/run" && PORT="$PORT" exec "$BUILD/tavrin-server" >"$WORK/out.log" 2>"$WORK/err.log") &
  PID=$!
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$PORT/api/health" >/dev/null && return
    sleep 0.1
  done
  echo "server did not start" >&2
  cat "$WORK/err.log" >&2
  exit 1
}
stop_server() { kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""; }

for m in ${MULTIPLES[*]}; do
  start_server
  echo "== relay at ${m}x the reference load"
  "$BUILD/bench/bench_sockets" relay --port "$PORT" --pid "$PID" --students $((100 * m)) \
    --teachers $((10 * m)) --per-student 2 --fps 5 --bytes 102400 --seconds "$SECONDS_PER_RUN"
  stop_server
done

start_server
echo "== idle agent connections"
"$BUILD/bench/bench_sockets" idle --port "$PORT" --pid "$PID" --connections 10000
stop_server
