#!/usr/bin/env bash
# The proctoring relay on one instance, then with the students on one
# instance and their teachers on another meeting in Redis: what crossing
# Redis costs in latency and CPU. Needs a database (DB_* as for
# bench/sockets.sh) and redis-server on PATH.
#   bench/sockets_cluster.sh [seconds] [students] [teachers]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_RUN="${1:-20}"
STUDENTS="${2:-100}"
TEACHERS="${3:-10}"
BUILD="${BUILD:-$ROOT/build-bench}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target tavrin-server bench_sockets >/dev/null

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

REDIS_PORT="$(free_port)"
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no >"$WORK/redis.log" 2>&1 &
PIDS+=($!)

export DB_NAME="${DB_NAME:-tavrin_bench}" JWT_SECRET=bench QLDT_TOKEN=x
# start_server NAME [REDIS_URL]: sets PORT_NAME and PID_NAME.
start_server() {
  local name=$1 url=${2:-} port
  port="$(free_port)"
  mkdir -p "$WORK/$name"
  (cd "$WORK/$name" && PORT="$port" REDIS_URL="$url" exec "$BUILD/tavrin-server" \
    >"$WORK/$name.out" 2>"$WORK/$name.err") &
  local pid=$!
  PIDS+=("$pid")
  for _ in $(seq 1 100); do
    if curl -fs "http://127.0.0.1:$port/api/health" >/dev/null; then
      printf -v "PORT_$name" '%s' "$port"
      printf -v "PID_$name" '%s' "$pid"
      return
    fi
    sleep 0.1
  done
  echo "server $name did not start" >&2
  cat "$WORK/$name.err" >&2
  exit 1
}

RELAY=("$BUILD/bench/bench_sockets" relay --students "$STUDENTS" --teachers "$TEACHERS"
       --per-student 2 --fps 5 --bytes 102400 --seconds "$SECONDS_PER_RUN")

start_server single
echo "== one instance"
"${RELAY[@]}" --port "$PORT_single" --pid "$PID_single"
kill "$PID_single"; wait "$PID_single" 2>/dev/null || true

start_server a "redis://127.0.0.1:$REDIS_PORT"
start_server b "redis://127.0.0.1:$REDIS_PORT"
# Redis's own CPU is not in the client's figure (on loopback, much of the
# receiving side's work is charged to the sender, here Redis): it is shown
# apart, over the whole relay run (settling and warm-up included).
REDIS_PID="${PIDS[0]}"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
echo "== students on one instance, teachers on another, through Redis"
T0=$(date +%s.%N); C0=$(cpu_ticks "$REDIS_PID")
"${RELAY[@]}" --port "$PORT_a" --pid "$PID_a" --teacher-port "$PORT_b" --teacher-pid "$PID_b"
T1=$(date +%s.%N); C1=$(cpu_ticks "$REDIS_PID")
awk -v c="$((C1 - C0))" -v t0="$T0" -v t1="$T1" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "  redis-server CPU %.0f%% of one core over the run\n", 100 * c / hz / (t1 - t0) }'
