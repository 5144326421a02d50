#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, starts a throwaway MariaDB and runs every test.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/deps.sh --cluster
# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh

BUILD="${BUILD_DIR:-$ROOT/build-asan}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_TESTS=ON -DTAVRIN_FUZZ=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

base=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
DBDIR="$(mktemp -d "$base/tavrin-testdb.XXXXXX")"
cleanup() {
  mariadb_stop "$DBDIR" || true
  rm -rf "$DBDIR"
}
trap cleanup EXIT

PORT="$(free_port)"
PASSWORD="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
mariadb_start "$DBDIR" "$PORT" tavrin_test "$PASSWORD"

export TAVRIN_TEST_DB_HOST=127.0.0.1
export TAVRIN_TEST_DB_PORT="$PORT"
export TAVRIN_TEST_DB_USER=tavrin_test
export TAVRIN_TEST_DB_PASSWORD="$PASSWORD"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" "$@"
