#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, when any is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libmariadb-dev mariadb-server mariadb-client
  libssl-dev libcrypt-dev libcurl4-openssl-dev libzip-dev libxlsxwriter-dev
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-jwt curl tzdata
  # checks: the interface description (YAML, JSON Schema), the metrics
  # (promtool), the Debian package (dpkg-shlibdeps, systemd-analyze, man)
  python3-yaml python3-jsonschema prometheus dpkg-dev systemd man-db
  # several instances: the Redis client library is linked in; the server
  # only talks to Redis when REDIS_URL is set
  libhiredis-dev
)
# The tests and scripts/cluster.sh also run Redis and the load balancer.
if [ "${1:-}" = "--cluster" ]; then
  PACKAGES+=(redis-server haproxy)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
