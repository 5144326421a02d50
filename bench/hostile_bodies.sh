#!/usr/bin/env bash
# Anonymous clients sending huge bodies to a Release server with default
# settings: 20 bodies of 100 MiB to a staff route without a token, and 20 to
# the public sign-in route (garbage, so every one is read and refused), all
# at once. Prints each kind's answers and the server's peak resident memory
# before and after.
# Needs a database: DB_HOST/DB_PORT/DB_USER/DB_PASSWORD in the environment
# (for example the throwaway one of scripts/mariadb.sh).
# SERVER_BIN names another build of the server to measure instead.
#   bench/hostile_bodies.sh [clients] [mebibytes]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CLIENTS="${1:-20}"
MIB="${2:-100}"
# shellcheck source=bench/one_server.sh
source "$ROOT/bench/one_server.sh"
start_server DB_NAME="${DB_NAME:-tavrin_bench}" JWT_SECRET=bench QLDT_TOKEN=x TMPDIR="$WORK"

python3 - "$PORT" "$PID" "$CLIENTS" "$MIB" <<'PY'
import socket, sys, threading, time

port, pid, clients, mib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
size = mib << 20
piece = b"x" * (1 << 20)

def peak_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return -1

def attack(path, results, i):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               f"Content-Length: {size}\r\n\r\n").encode())
    sent = 0
    s.settimeout(0.0)
    answer = b""
    try:
        while sent < size:
            try:
                chunk = s.recv(4096)
                if chunk:
                    answer += chunk
                    break  # answered before the body was taken: stop sending
            except BlockingIOError:
                pass
            s.settimeout(60)
            n = s.send(piece[: min(len(piece), size - sent)])
            sent += n
            s.settimeout(0.0)
    except (BrokenPipeError, ConnectionResetError):
        pass
    s.settimeout(120)
    try:
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    s.close()
    status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/") else "none"
    results[i] = (status, sent)

before = peak_kib()
started = time.monotonic()
res = {}
threads = []
for k, path in enumerate(["/api/exam-rooms", "/api/auth/login"]):
    for i in range(clients):
        t = threading.Thread(target=attack, args=(path, res, (k, i)))
        t.start()
        threads.append(t)
for t in threads:
    t.join()
elapsed = time.monotonic() - started
after = peak_kib()
for k, path in enumerate(["/api/exam-rooms", "/api/auth/login"]):
    statuses = {}
    sent = 0
    for i in range(clients):
        st, n = res[(k, i)]
        statuses[st] = statuses.get(st, 0) + 1
        sent += n
    print(f"{path}: {clients} x {mib} MiB: answers {statuses}, body bytes sent {sent / (1 << 20):.0f} MiB")
print(f"elapsed {elapsed:.1f} s; server peak RSS {before / 1024:.1f} MiB before, {after / 1024:.1f} MiB after (+{(after - before) / 1024:.1f} MiB)")
PY
