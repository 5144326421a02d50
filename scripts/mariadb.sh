#!/usr/bin/env bash
# A project-local MariaDB server: its own data directory, socket and port.
# Source this file, then:
#   mariadb_start DIR PORT USER PASSWORD   initialise (first time) and start
#   mariadb_stop DIR                       stop the server started in DIR
set -euo pipefail

mariadb_start() {
  local dir="$1" port="$2" user="$3" password="$4"
  local run_as=()
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then run_as=(--user=root); fi
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults "${run_as[@]}" --datadir="$dir/data" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
  fi
  mariadbd --no-defaults "${run_as[@]}" --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" \
    --log-error="$dir/error.log" --skip-name-resolve --innodb-buffer-pool-size=128M \
    --innodb-flush-log-at-trx-commit=2 --max-connections=500 &
  local i
  for i in $(seq 1 120); do
    if mariadb --no-defaults -u"$(id -un)" --socket="$dir/mysqld.sock" -e 'SELECT 1' >/dev/null 2>&1; then
      break
    fi
    sleep 0.5
  done
  mariadb --no-defaults -u"$(id -un)" --socket="$dir/mysqld.sock" <<SQL
CREATE USER IF NOT EXISTS '$user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost';
FLUSH PRIVILEGES;
SQL
}

mariadb_stop() {
  local dir="$1"
  if [ -f "$dir/mysqld.pid" ]; then
    local pid
    pid="$(cat "$dir/mysqld.pid")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 60); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
