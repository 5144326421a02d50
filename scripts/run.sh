#!/usr/bin/env bash
# Installs what is missing, builds in Release and serves on $PORT (8080).
# Without a reachable database at DB_HOST it starts a project-local MariaDB
# under .data/ (kept between runs). Runtime state lives in .data/: the
# working directory of the server, its .env, uploads and the database.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
DATA="$ROOT/.data"
mkdir -p "$DATA"
# Each step prints one line; what the tools say goes to a log, shown (its
# tail) only when the step fails.
LOG_DIR="$DATA/logs"
mkdir -p "$LOG_DIR"
step() { printf '==> %s\n' "$1"; }
quietly() {
  local log="$1"
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "failed: $*" >&2
    echo "---- last lines of $log ----" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

step "Packages"
quietly "$LOG_DIR/packages.log" bash scripts/deps.sh
# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh

step "Build (Release; log in .data/logs/build.log)"
quietly "$LOG_DIR/build.log" bash -c '
  cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF &&
  cmake --build "$1/build" -j "$(nproc)" --target tavrin-server' _ "$ROOT"
ENV_FILE="$DATA/.env"
touch "$ENV_FILE"
chmod 600 "$ENV_FILE"

env_get() { grep -E "^$1=" "$ENV_FILE" | tail -n1 | cut -d= -f2- || true; }
env_put() { echo "$1=$2" >>"$ENV_FILE"; }
random_secret() { head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c "$1"; }

if [ -z "${JWT_SECRET:-}" ] && [ -z "$(env_get JWT_SECRET)" ]; then
  env_put JWT_SECRET "$(random_secret 48)"
fi

host="${DB_HOST:-127.0.0.1}"
case "$host" in
  127.*|localhost|::1)
    port="${DB_PORT:-$(env_get DB_PORT)}"
    port="${port:-3306}"
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      user="$(env_get DB_USER)"
      password="$(env_get DB_PASSWORD)"
      if [ -z "$user" ]; then
        user=tavrin
        password="$(random_secret 24)"
        port="$(env_get DB_PORT)"
        port="${port:-3307}"
        env_put DB_HOST 127.0.0.1
        env_put DB_PORT "$port"
        env_put DB_USER "$user"
        env_put DB_PASSWORD "$password"
      fi
      step "Database: project-local MariaDB on 127.0.0.1:$port (data in .data/mariadb)"
      quietly "$LOG_DIR/mariadb.log" mariadb_start "$DATA/mariadb" "$port" "$user" "$password"
      trap 'mariadb_stop "$DATA/mariadb"' EXIT
    else
      step "Database: 127.0.0.1:$port answers"
    fi
    ;;
  *)
    step "Database: $host"
    ;;
esac

# Nobody can sign in until the super-administrator's account exists. Its
# address is the operator's to choose, so nothing is guessed here.
if [ -z "${SUPER_ADMIN_EMAIL:-}" ] && [ -z "$(env_get SUPER_ADMIN_EMAIL)" ]; then
  cat <<EOF

  No super-administrator yet (SUPER_ADMIN_EMAIL is not set). To sign in:
    1. Stop the server (Ctrl-C), put your address, in lower case, in $ENV_FILE
       and run scripts/run.sh again:
         echo 'SUPER_ADMIN_EMAIL=you@your-school.edu.vn' >> "$ENV_FILE"
    2. While the server runs, in another terminal, create the account:
         cd "$DATA" && "$ROOT/build/tavrin-server" staff add you@your-school.edu.vn "Your Name"
       It prints a temporary password once. See "First sign-in" in README.md.

EOF
fi

server_port="${PORT:-$(env_get PORT)}"
step "Serving on http://127.0.0.1:${server_port:-8080} (Ctrl-C stops)"
# The landing page is served from ../landing_page, relative to the working directory.
cd "$DATA"
"$ROOT/build/tavrin-server"
