#!/usr/bin/env bash
# Several instances of the server on loopback: MariaDB, Redis, HAProxy and
# three instances of the same binary behind it.
#
#   scripts/cluster.sh [start]   start the cluster (kept in .data/cluster)
#   scripts/cluster.sh check     run the cross-instance checks against it
#                                (a throwaway cluster when none is running);
#                                exits 0 when they pass
#   scripts/cluster.sh stop      stop what start started
#
# Settings: INSTANCES (3), LB_PORT (8090; instances on the ports after it),
# REDIS_PORT (6390), BUILD_DIR (build-cluster, Release with the checks).
# With DB_HOST set, the instances use that database server (DB_PORT,
# DB_USER, DB_PASSWORD, DB_NAME); otherwise a MariaDB of the cluster's own.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh

command="${1:-start}"
INSTANCES="${INSTANCES:-3}"

if [ -n "${CLUSTER_THROWAWAY:-}" ]; then
  if ! command -v redis-server >/dev/null || ! command -v haproxy >/dev/null; then
    echo "redis-server or haproxy is not installed: the cluster checks skip"
    exit 77
  fi
  base=/tmp
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
  DIR="$(mktemp -d "$base/tavrin-cluster.XXXXXX")"
  LB_PORT="$(free_port)"
  REDIS_PORT="$(free_port)"
  PORTS=()
  for _ in $(seq 1 "$INSTANCES"); do PORTS+=("$(free_port)"); done
  # The suite's database server, when the tests run in one.
  if [ -n "${TAVRIN_TEST_DB_HOST:-}" ] && [ -z "${DB_HOST:-}" ]; then
    DB_HOST="$TAVRIN_TEST_DB_HOST" DB_PORT="$TAVRIN_TEST_DB_PORT"
    DB_USER="$TAVRIN_TEST_DB_USER" DB_PASSWORD="$TAVRIN_TEST_DB_PASSWORD"
    DB_NAME="cluster_$(date +%s)_$$"
  fi
else
  DIR="${CLUSTER_DIR:-$ROOT/.data/cluster}"
  LB_PORT="${LB_PORT:-8090}"
  REDIS_PORT="${REDIS_PORT:-6390}"
  PORTS=()
  for i in $(seq 1 "$INSTANCES"); do PORTS+=($((LB_PORT + i))); done
fi
STATE="$DIR/cluster.env"
BUILD="${BUILD_DIR:-$ROOT/build-cluster}"

log() { printf '==> %s\n' "$*"; }
alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

# Builds what is missing: the server, and for `check` the checks too.
build() {
  local targets=(tavrin-server) need=""
  [ -x "$BUILD/tavrin-server" ] || need=1
  if [ "${1:-}" = check ]; then
    targets+=(cluster_check)
    [ -x "$BUILD/tests/cluster_check" ] || need=1
  fi
  [ -n "$need" ] || [ -n "${REBUILD:-}" ] || return 0
  log "Build (Release, in $BUILD)"
  bash scripts/deps.sh --cluster >/dev/null
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=ON >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}"
}

wait_ready() {
  local port="$1" pid="$2" i
  for i in $(seq 1 300); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/api/ready" 2>/dev/null; then return 0; fi
    if ! alive "$pid"; then return 1; fi
    sleep 0.1
  done
  return 1
}

# Starts instance $1 (1-based) from the state file; records its pid.
start_instance() {
  local i="$1" port="${PORTS[$(($1 - 1))]}"
  mkdir -p "$DIR/i$i"
  (
    cd "$DIR/i$i"
    export PORT="$port" DB_HOST DB_PORT DB_USER DB_PASSWORD DB_NAME JWT_SECRET
    export REDIS_URL="redis://127.0.0.1:$REDIS_PORT"
    export TRUSTED_PROXIES=127.0.0.1 UPLOAD_DIR="$DIR/uploads"
    export TICKER_SECONDS="${TICKER_SECONDS:-2}"
    exec setsid "$BUILD/tavrin-server" >>"$DIR/i$i/server.log" 2>&1
  ) &
  echo $! >"$DIR/i$i/pid"
  if ! wait_ready "$port" "$!"; then
    echo "instance $i did not become ready; last lines of its log:" >&2
    tail -n 30 "$DIR/i$i/server.log" >&2
    return 1
  fi
}

write_haproxy_config() {
  {
    cat <<EOF
global
  # Two descriptors a connection, under the usual hard limit of 20,000.
  maxconn 9000
defaults
  mode tcp
  timeout connect 2s
  timeout client 120s
  timeout server 120s
  timeout tunnel 1h
  retries 2
  option redispatch
frontend tavrin
  bind 127.0.0.1:$LB_PORT
  default_backend instances
backend instances
  balance roundrobin
  option httpchk GET /api/ready
  default-server check inter 1s fall 2 rise 1 send-proxy-v2 check-send-proxy
EOF
    local i
    for i in $(seq 1 "$INSTANCES"); do
      echo "  server i$i 127.0.0.1:${PORTS[$((i - 1))]}"
    done
  } >"$DIR/haproxy.cfg"
}

start() {
  build
  mkdir -p "$DIR/uploads"
  if [ -z "${DB_HOST:-}" ]; then
    DB_HOST=127.0.0.1 DB_PORT="${DB_PORT:-3390}" DB_USER=tavrin
    DB_PASSWORD="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
    OWN_DB=1
  fi
  DB_NAME="${DB_NAME:-tavrin}"
  JWT_SECRET="$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 48)"
  # Written first, so that stop finds whatever started before a failure.
  {
    echo "LB_PORT=$LB_PORT"
    echo "REDIS_PORT=$REDIS_PORT"
    echo "DB_HOST=$DB_HOST"
    echo "DB_PORT=$DB_PORT"
    echo "DB_USER=$DB_USER"
    echo "DB_PASSWORD=$DB_PASSWORD"
    echo "DB_NAME=$DB_NAME"
    echo "JWT_SECRET=$JWT_SECRET"
    echo "OWN_DB=${OWN_DB:-}"
    echo "PORTS=(${PORTS[*]})"
  } >"$STATE"
  chmod 600 "$STATE"
  if [ -n "${OWN_DB:-}" ]; then
    log "MariaDB on 127.0.0.1:$DB_PORT (data in $DIR/mariadb)"
    mariadb_start "$DIR/mariadb" "$DB_PORT" "$DB_USER" "$DB_PASSWORD" >/dev/null
  fi
  MYSQL_PWD="$DB_PASSWORD" mariadb --no-defaults -h "$DB_HOST" -P "$DB_PORT" -u "$DB_USER" \
    -e "CREATE DATABASE IF NOT EXISTS \`$DB_NAME\` CHARACTER SET utf8mb4"
  log "Redis on 127.0.0.1:$REDIS_PORT"
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no \
    --daemonize yes --dir "$DIR" --pidfile "$DIR/redis.pid" --logfile "$DIR/redis.log"
  # The first instance migrates the schema alone; the others start after it.
  local i
  for i in $(seq 1 "$INSTANCES"); do
    log "Instance $i on 127.0.0.1:${PORTS[$((i - 1))]}"
    start_instance "$i"
  done
  write_haproxy_config
  log "HAProxy on 127.0.0.1:$LB_PORT"
  haproxy -f "$DIR/haproxy.cfg" -D -p "$DIR/haproxy.pid"
  log "Cluster up: http://127.0.0.1:$LB_PORT (state in $STATE)"
}

stop() {
  [ -f "$STATE" ] || return 0
  # shellcheck disable=SC1090
  source "$STATE"
  local pid i
  if [ -f "$DIR/haproxy.pid" ]; then kill "$(cat "$DIR/haproxy.pid")" 2>/dev/null || true; fi
  for i in $(seq 1 "$INSTANCES"); do
    pid="$(cat "$DIR/i$i/pid" 2>/dev/null || true)"
    if alive "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi
  done
  for i in $(seq 1 "$INSTANCES"); do
    pid="$(cat "$DIR/i$i/pid" 2>/dev/null || true)"
    for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  if [ -f "$DIR/redis.pid" ]; then kill "$(cat "$DIR/redis.pid")" 2>/dev/null || true; fi
  if [ -n "${OWN_DB:-}" ]; then mariadb_stop "$DIR/mariadb"; fi
  rm -f "$STATE"
}

running() {
  [ -f "$STATE" ] || return 1
  local i
  for i in $(seq 1 "$INSTANCES"); do
    alive "$(cat "$DIR/i$i/pid" 2>/dev/null || true)" || return 1
  done
}

check() {
  if [ -n "${CLUSTER_THROWAWAY:-}" ]; then
    trap 'stop; rm -rf "$DIR"' EXIT
    start
  elif ! running; then
    echo "no cluster is running in $DIR: start one with scripts/cluster.sh" >&2
    exit 1
  fi
  build check
  # shellcheck disable=SC1090
  source "$STATE"
  local ports="" pids="" i status=0
  for i in $(seq 1 "$INSTANCES"); do
    ports="${ports:+$ports,}${PORTS[$((i - 1))]}"
    pids="${pids:+$pids,}$(cat "$DIR/i$i/pid")"
  done
  CLUSTER_LB_PORT="$LB_PORT" CLUSTER_PORTS="$ports" CLUSTER_PIDS="$pids" \
    CLUSTER_DB_NAME="$DB_NAME" TAVRIN_TEST_DB_HOST="$DB_HOST" TAVRIN_TEST_DB_PORT="$DB_PORT" \
    TAVRIN_TEST_DB_USER="$DB_USER" TAVRIN_TEST_DB_PASSWORD="$DB_PASSWORD" \
    "$BUILD/tests/cluster_check" || status=$?
  # The last check kills an instance; a cluster that stays up gets it back.
  if [ -z "${CLUSTER_THROWAWAY:-}" ]; then
    for i in $(seq 1 "$INSTANCES"); do
      if ! alive "$(cat "$DIR/i$i/pid")"; then
        log "Instance $i started again"
        start_instance "$i"
      fi
    done
  fi
  if [ "$status" -ne 0 ]; then
    echo "cluster checks failed; instance logs are in $DIR/i*/server.log" >&2
    for i in $(seq 1 "$INSTANCES"); do
      echo "---- last lines of instance $i ----" >&2
      tail -n 15 "$DIR/i$i/server.log" >&2 || true
    done
  fi
  return "$status"
}

case "$command" in
  start)
    if running; then
      echo "a cluster is already running in $DIR (scripts/cluster.sh stop first)" >&2
      exit 1
    fi
    stop
    start
    ;;
  check) check ;;
  stop) stop ;;
  *)
    echo "usage: scripts/cluster.sh [start|check|stop]" >&2
    exit 2
    ;;
esac
