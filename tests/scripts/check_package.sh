#!/usr/bin/env bash
# Builds the Debian package from an already-built tree (cpack runs only the
# install rules, it compiles nothing), unpacks it into a throwaway root and
# checks what an operator gets: files, modes, the unit (systemd-analyze
# verify), the man page and a binary that runs. Exits 77 (skipped) without
# dpkg-deb.
set -euo pipefail

BUILD="$1"
NAME=tavrin-server
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }
command -v cpack >/dev/null || { echo "cpack not found: skipped"; exit 77; }

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1 ||
  { tail -n 30 "$WORK/cpack.log"; fail "cpack failed"; }
deb="$(ls "$WORK"/out/*.deb)"
echo "built $(basename "$deb")"

info="$(dpkg-deb -I "$deb")"
grep -q "^ Package: $NAME$" <<<"$info" || fail "package name"
dpkg-deb -I "$deb" conffiles | grep -qx "/etc/$NAME/env" || fail "env file is not a conffile"

# Modes and owners as dpkg will install them.
listing="$(dpkg-deb -c "$deb")"
grep -Eq "^-rw------- root/root .* \./etc/$NAME/env$" <<<"$listing" ||
  fail "env file is not root-only 0600: $(grep "/etc/$NAME/env" <<<"$listing")"
grep -Eq "^-rwxr-xr-x root/root .* \./usr/bin/$NAME$" <<<"$listing" || fail "binary mode"

ROOT="$WORK/root"
dpkg -x "$deb" "$ROOT"
for f in usr/bin/$NAME usr/share/$NAME/index.html usr/share/man/man1/$NAME.1 \
         lib/systemd/system/$NAME.service etc/$NAME/env; do
  [ -f "$ROOT/$f" ] || fail "missing /$f"
done
# The landing page is the whole directory, not only its index.
src_count="$(cd "$(dirname "$0")/../../landing_page" && find . -type f | wc -l)"
pkg_count="$(cd "$ROOT/usr/share/$NAME" && find . -type f | wc -l)"
[ "$src_count" = "$pkg_count" ] || fail "landing page: $pkg_count files packaged, $src_count in the tree"

unit="$ROOT/lib/systemd/system/$NAME.service"
for line in "ExecStart=/usr/bin/$NAME" "EnvironmentFile=/etc/$NAME/env" "StateDirectory=$NAME" \
            "Environment=UPLOAD_DIR=/var/lib/$NAME" "Environment=LANDING_DIR=/usr/share/$NAME" \
            "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes"; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
grep -q "^RestrictAddressFamilies=.*AF_INET" "$unit" || fail "unit lacks RestrictAddressFamilies"
grep -q "^#\?LoadCredential=jwt_secret:" "$unit" || fail "unit does not show LoadCredential"

# The unpacked binary runs (its libraries resolve) and knows its commands.
"$ROOT/usr/bin/$NAME" --help >"$WORK/usage.txt" 2>&1 || { cat "$WORK/usage.txt"; fail "binary does not run"; }
grep -q "staff add" "$WORK/usage.txt" || { cat "$WORK/usage.txt"; fail "binary does not run"; }

if command -v man >/dev/null; then
  warnings="$(MANWIDTH=80 man --warnings -l "$ROOT/usr/share/man/man1/$NAME.1" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man page: $warnings"
  MANWIDTH=80 man -l "$ROOT/usr/share/man/man1/$NAME.1" 2>/dev/null | grep -q "reset-password" ||
    fail "man page does not describe the staff command"
fi

if command -v systemd-analyze >/dev/null; then
  # verify resolves ExecStart= and man: references on the host, so check a
  # copy that points at the unpacked binary.
  mkdir -p "$WORK/units"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$ROOT/usr/bin/|" "$unit" >"$WORK/units/$NAME.service"
  out="$(cd "$WORK/units" && SYSTEMD_LOG_LEVEL=notice MANPATH="$ROOT/usr/share/man" \
         systemd-analyze verify --man=no "$NAME.service" 2>&1)" || { echo "$out"; fail "systemd-analyze verify"; }
  # verify exits 0 on some findings; anything it says about our unit is one.
  if grep -i "$NAME.service" <<<"$out"; then fail "systemd-analyze verify reported the unit"; fi
  echo "systemd-analyze verify: clean"
else
  echo "systemd-analyze not found: unit not verified"
fi
echo "package checks passed"
