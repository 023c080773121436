#!/usr/bin/env bash
# The inbox as it is installed: `cmake --install` into a temporary root,
# the unit checked by systemd-analyze, the installed program started with
# the installed settings; then the Debian package made by CPack, unpacked
# and its program started the same way.
# Prints "install: N passed, M failed". Usage: install_test.sh BUILD_DIR
set -uo pipefail
build=$1
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
pid=
passed=0 failed=0
check() {
  if eval "$2"; then passed=$((passed + 1)); echo "ok: $1"; else failed=$((failed + 1)); echo "FAILED: $1"; fi
}

# Starts ROOT's program on a free port with ROOT's settings and a database
# of its own; checks a post and the health pages, then stops it.
run_installed() {
  local root=$1 what=$2
  local out=$work/$what.out
  SNAGPOST_INBOX_TOKEN=installed-token "$root/usr/bin/snagpost-inbox" --config="$root/etc/snagpost-inbox/inbox.conf" \
    --port=0 --db="$work/$what.db" > "$out" 2>&1 &
  pid=$!
  local port=
  for _ in $(seq 200); do
    port=$(sed -n 's|^snagpost-inbox listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$out")
    [ -n "$port" ] && break
    sleep 0.05
  done
  check "$what: the installed program starts with the installed settings" '[ -n "$port" ]'
  check "$what: it takes a report" \
    '[ "$(curl -s -m 10 -X POST -d "{\"title\":\"t\"}" "http://127.0.0.1:$port/feedback")" = "{\"code\":0,\"id\":1}" ]'
  check "$what: /readyz answers" '[ "$(curl -s -m 10 "http://127.0.0.1:$port/readyz")" = ready ]'
  check "$what: the desk needs the token" \
    '[ "$(curl -s -m 10 -o /dev/null -w "%{http_code}" "http://127.0.0.1:$port/")" = 403 ] &&
     [ "$(curl -s -m 10 -o /dev/null -w "%{http_code}" -H "Authorization: Bearer installed-token" "http://127.0.0.1:$port/")" = 200 ]'
  kill -TERM "$pid"
  wait "$pid"
  local code=$?
  pid=
  check "$what: SIGTERM stops it cleanly" '[ "$code" = 0 ]'
}

root=$work/root
DESTDIR=$root cmake --install "$build" --component inbox --prefix /usr > "$work/install.log" 2>&1
check "cmake --install puts the program, the unit, the settings and the README in place" \
  '[ -x "$root/usr/bin/snagpost-inbox" ] && [ -f "$root/usr/lib/systemd/system/snagpost-inbox.service" ] &&
   [ -f "$root/etc/snagpost-inbox/inbox.conf" ] && [ -f "$root/usr/share/doc/snagpost-inbox/README.md" ]'
unit=$root/usr/lib/systemd/system/snagpost-inbox.service
for key in DynamicUser=yes ProtectSystem=strict StateDirectory=snagpost-inbox \
  EnvironmentFile=/etc/snagpost-inbox/token.env; do
  check "the unit has $key" 'grep -qx "$key" "$unit"'
done
if command -v systemd-analyze > /dev/null; then
  sed "s#/usr/bin/snagpost-inbox#$root/usr/bin/snagpost-inbox#" "$unit" > "$work/snagpost-inbox.service"
  check "systemd-analyze verifies the unit" 'systemd-analyze verify "$work/snagpost-inbox.service"'
elif [ "${CI:-}" = true ]; then
  check "systemd-analyze is installed" false
fi
run_installed "$root" "cmake --install"

(cd "$build" && cpack -G DEB -B "$work/package" > "$work/cpack.log" 2>&1)
deb=$(ls "$work"/package/snagpost-inbox_*.deb 2>/dev/null | head -n 1)
check "CPack makes the inbox's .deb" '[ -n "$deb" ]'
if [ -n "$deb" ]; then
  check "the package marks its settings as a conffile and makes the token at install" \
    'dpkg-deb -I "$deb" conffiles | grep -qx /etc/snagpost-inbox/inbox.conf && dpkg-deb -I "$deb" postinst | grep -q token.env'
  check "the package depends on the libraries it links" 'dpkg-deb -f "$deb" Depends | grep -q libpq5'
  dpkg-deb -x "$deb" "$work/deb-root"
  run_installed "$work/deb-root" "the .deb"
fi
echo "install: $passed passed, $failed failed"
[ "$failed" = 0 ]
