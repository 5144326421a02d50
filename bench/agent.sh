#!/usr/bin/env bash
# The agent's two hot paths under load on loopback, each next to the bare
# database work of the same requests (bench_agent_bare: the same prepared
# statements from as many connections). Seeds 2000 students in 60 classes
# with full timetables, then for GET /api/student/status and
# POST /api/student/sync-log prints the server's rate, p50 and p99, the bare
# rate and their ratio; last, the status path again with AGENT_CACHE_SECONDS.
# Server and bare runs alternate for a number of rounds, so that a drift of
# the machine's speed during the run touches both sides; the summary line
# gives the ratio of the mean rates and the worst p99 of the rounds.
# Needs a database: DB_HOST/DB_PORT/DB_USER/DB_PASSWORD in the environment
# (for example the throwaway one of scripts/mariadb.sh).
#   bench/agent.sh [seconds] [connections] [rounds]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_RUN="${1:-15}"
CONNECTIONS="${2:-64}"
ROUNDS="${3:-3}"
BUILD="$ROOT/build-bench"
DB_NAME="${DB_NAME:-tavrin_bench_agent}"

command -v wrk >/dev/null || apt-get install -y -q --no-install-recommends wrk >/dev/null
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target tavrin-server bench_agent_bare >/dev/null

WORK="$(mktemp -d)"
PID=""
stop_server() {
  if [ -n "$PID" ]; then
    kill "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
    PID=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT="$(free_port)"

start_server() {  # $1: AGENT_CACHE_SECONDS
  mkdir -p "$WORK/run"
  # exec: $! must be the server itself, or stopping it would leave it running.
  (cd "$WORK/run" && PORT="$PORT" DB_NAME="$DB_NAME" JWT_SECRET=bench QLDT_TOKEN=x \
    AGENT_CACHE_SECONDS="$1" exec "$BUILD/tavrin-server" >"$WORK/out.log" 2>"$WORK/err.log") &
  PID=$!
  for _ in $(seq 1 300); do
    curl -fs "http://127.0.0.1:$PORT/api/health" >/dev/null && return
    sleep 0.1
  done
  cat "$WORK/err.log" >&2
  exit 1
}

# "rps p50 p99 errors" from a wrk run with one of the Lua scripts.
server_run() {  # $1: script, $2: seconds
  wrk -t2 -c"$CONNECTIONS" -d"${2}s" -s "$ROOT/bench/$1" "http://127.0.0.1:$PORT" | tail -n 1
}
bare_run() {  # $1: status|sync
  "$BUILD/bench/bench_agent_bare" "$1" "$DB_HOST" "$DB_PORT" "$DB_USER" "$DB_PASSWORD" "$DB_NAME" \
    "$CONNECTIONS" "$SECONDS_PER_RUN"
}
report() {  # $1: label, $2: server line, $3: bare line
  read -r s_rps s_p50 s_p99 s_err <<<"$2"
  read -r b_rps b_p50 b_p99 <<<"$3"
  awk -v l="$1" -v a="$s_rps" -v a50="$s_p50" -v a99="$s_p99" -v e="$s_err" \
      -v b="$b_rps" -v b50="$b_p50" -v b99="$b_p99" 'BEGIN {
    printf "%-28s server %6d req/s p50 %6.2f ms p99 %6.2f ms (%d errors) | bare %6d req/s p50 %6.2f ms p99 %6.2f ms | ratio %.2f\n",
           l, a, a50, a99, e, b, b50, b99, a / b }'
}

start_server 0  # creates the schema on first start
python3 "$ROOT/bench/agent_seed.py" |
  mariadb -h"$DB_HOST" -P"$DB_PORT" -u"$DB_USER" -p"$DB_PASSWORD" "$DB_NAME"
# Warm up both paths (and create today's presence rows).
server_run sync_log.lua 3 >/dev/null
server_run status.lua 3 >/dev/null
bare_run status >/dev/null

# Mean rates, worst p99s and error total of the rounds' lines ("server | bare").
summarise() {  # $1: label, stdin: lines of "s_rps s_p50 s_p99 s_err | b_rps b_p50 b_p99"
  awk -v l="$1" -F'|' '{
    split($1, s, " "); split($2, b, " ")
    sr += s[1]; br += b[1]; e += s[4]; n++
    if (s[3] > sp) sp = s[3]
    if (b[3] > bp) bp = b[3]
  } END {
    printf "%-28s mean of %d: server %6d req/s, worst p99 %6.2f ms (%d errors) | bare %6d req/s, worst p99 %6.2f ms | ratio %.2f\n",
           l, n, sr / n, sp, e, br / n, bp, sr / br }'
}
alternate() {  # $1: label, $2: script, $3: bare kind
  local lines="" s b
  for _ in $(seq 1 "$ROUNDS"); do
    s="$(server_run "$2" "$SECONDS_PER_RUN")"
    b="$(bare_run "$3")"
    report "$1" "$s" "$b" >&2
    lines+="$s | $b"$'\n'
  done
  printf '%s' "$lines" | summarise "$1"
}

echo "== $CONNECTIONS connections, ${SECONDS_PER_RUN}s per run, $ROUNDS alternating rounds, 2000 students in 60 classes"
alternate "POST /api/student/sync-log" sync_log.lua sync
alternate "GET /api/student/status" status.lua status

stop_server
start_server 30
server_run status.lua 3 >/dev/null
alternate "status, AGENT_CACHE_SECONDS=30" status.lua status
