# Shared by the bench scripts that measure one server process. Source it
# after setting ROOT; it builds the Release server unless SERVER_BIN names
# another build, makes a scratch folder WORK (removed on exit, the server
# stopped first) and offers:
#   start_server [NAME=VALUE ...]   starts "$SERVER_BIN" in $WORK/run on a
#                                   free PORT with the settings given, sets
#                                   PID to the server itself and waits until
#                                   it answers /api/health
BUILD="$ROOT/build-bench"
if [ -z "${SERVER_BIN:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target tavrin-server >/dev/null
  SERVER_BIN="$BUILD/tavrin-server"
fi

WORK="$(mktemp -d)"
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/run"

start_server() {
  # A port free on 127.0.0.1 may still be held on another loopback address
  # (a load client's sockets bound to 127.0.0.x linger after a run): a server
  # that exits at once is started again on another port.
  for _attempt in 1 2 3; do
    PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
    # exec: $! is the server itself, whose memory and exit status are measured.
    (cd "$WORK/run" && exec env PORT="$PORT" "$@" "$SERVER_BIN" >"$WORK/out.log" 2>"$WORK/err.log") &
    PID=$!
    for _ in $(seq 1 100); do
      curl -sf "http://127.0.0.1:$PORT/api/health" >/dev/null && return 0
      kill -0 "$PID" 2>/dev/null || break
      sleep 0.2
    done
    kill -0 "$PID" 2>/dev/null || { wait "$PID" 2>/dev/null || true; grep -q "already in use" "$WORK/err.log" && continue; }
    break
  done
  echo "the server did not start:" >&2
  tail -n 20 "$WORK/err.log" >&2
  return 1
}
