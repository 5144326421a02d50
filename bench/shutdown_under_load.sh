#!/usr/bin/env bash
# SIGTERM in the middle of a write load: every answered request must have
# its row. Clients post forgot-password requests for one existing account
# (throttles off, no mail configured: each 200 stores one reset code) over
# keep-alive connections; halfway through, the server gets SIGTERM. Prints
# the answers counted by the clients, the rows in the database, the exit
# status and how the connections ended.
# Needs a database: DB_HOST/DB_PORT/DB_USER/DB_PASSWORD in the environment.
# SERVER_BIN names another build of the server to use.
#   bench/shutdown_under_load.sh [clients] [seconds]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CLIENTS="${1:-32}"
SECONDS_TOTAL="${2:-4}"
# shellcheck source=bench/one_server.sh
source "$ROOT/bench/one_server.sh"

DB_NAME="tavrin_shutdown_$$"
export DB_NAME JWT_SECRET=bench QLDT_TOKEN=x FORGOT_PASSWORD_PER_ADDRESS=0 FORGOT_PASSWORD_PER_CLIENT=0
start_server
(cd "$WORK/run" && "$SERVER_BIN" staff add load@school.edu.vn >/dev/null)

python3 - "$PORT" "$PID" "$CLIENTS" "$SECONDS_TOTAL" >"$WORK/client.txt" <<'PY'
import http.client, os, signal, sys, threading, time

port, pid, clients, total = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
body = b'{"email":"load@school.edu.vn"}'
ok = [0] * clients
ended = {}
lock = threading.Lock()
stop_at = time.monotonic() + total

def client(i):
    conn = None
    while time.monotonic() < stop_at:
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("POST", "/api/auth/forgot-password", body, {"Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            if r.status == 200:
                ok[i] += 1
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError,
                http.client.RemoteDisconnected, OSError) as e:
            with lock:
                ended[type(e).__name__] = ended.get(type(e).__name__, 0) + 1
            conn = None
            time.sleep(0.05)

threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
for t in threads:
    t.start()
time.sleep(total / 2)
os.kill(pid, signal.SIGTERM)
for t in threads:
    t.join()
print(sum(ok), " ".join(f"{k}={v}" for k, v in sorted(ended.items())))
PY
set +e
wait "$PID"
STATUS=$?
set -e
read -r ANSWERED ENDINGS <"$WORK/client.txt" || true
ROWS="$(mariadb -h"$DB_HOST" -P"$DB_PORT" -u"$DB_USER" -p"$DB_PASSWORD" -N -e \
  "SELECT COUNT(*) FROM password_reset_tokens" "$DB_NAME")"
mariadb -h"$DB_HOST" -P"$DB_PORT" -u"$DB_USER" -p"$DB_PASSWORD" -e "DROP DATABASE $DB_NAME"
echo "answered 200: $ANSWERED; rows stored: $ROWS; exit status: $STATUS; client errors after the signal: ${ENDINGS:-none}"
grep "shutdown:" "$WORK/err.log" | sed 's/^/  server: /'
if [ "$ROWS" -lt "$ANSWERED" ]; then
  echo "LOST: $((ANSWERED - ROWS)) acknowledged requests have no row"
  exit 1
fi
