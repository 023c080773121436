#!/usr/bin/env bash
# The inbox as it is installed: `cmake --install` into a temporary root,
# the unit checked by systemd-analyze (its exposure score too), the installed
# program started with the installed settings; then the Debian package made
# by CPack, unpacked and its program started the same way, and installed,
# configured again and purged by dpkg in a root of its own.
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
    --port=0 --db="$work/$what.db" --post-rate=2 > "$out" 2>&1 &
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
  # Any process of this machine can send these: with the packaged settings
  # none is believed, and the rate counts the sender itself.
  local forged=
  for n in 2 3 4; do
    forged="$forged $(curl -s -m 10 -o /dev/null -w "%{http_code}" -X POST -d "{\"title\":\"t$n\"}" \
      -H "X-Forwarded-For: 198.51.100.$n" "http://127.0.0.1:$port/feedback")"
  done
  check "$what: a forged X-Forwarded-For does not pass the post rate ($forged)" '[ "$forged" = " 200 429 429" ]'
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
  EnvironmentFile=/etc/snagpost-inbox/token.env SystemCallFilter=@system-service UMask=0077; do
  check "the unit has $key" 'grep -qx "$key" "$unit"'
done
if command -v systemd-analyze > /dev/null; then
  sed "s#/usr/bin/snagpost-inbox#$root/usr/bin/snagpost-inbox#" "$unit" > "$work/snagpost-inbox.service"
  check "systemd-analyze verifies the unit" 'systemd-analyze verify "$work/snagpost-inbox.service"'
  exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  check "the unit's exposure (systemd-analyze security) is under 2.0: ${exposure:-none}" \
    '[ -n "$exposure" ] && awk -v e="$exposure" "BEGIN { exit !(e < 2.0) }"'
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

  # dpkg itself, into a root of its own: the maintainer scripts run outside
  # it with DPKG_ROOT set, as they would at / (dependencies are the host's).
  r=$work/dpkg-root
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers" && : > "$r/var/lib/dpkg/status"
  in_root() { dpkg --root="$r" --force-script-chrootless --force-depends "$@" >> "$work/dpkg.log" 2>&1; }
  check "dpkg installs the package and its token is root's alone" \
    'in_root -i "$deb" && [ "$(stat -c %a:%U "$r/etc/snagpost-inbox/token.env")" = 600:root ]'
  chmod 0644 "$r/etc/snagpost-inbox/token.env"
  token=$(cat "$r/etc/snagpost-inbox/token.env")
  check "configured again, an existing token is kept and made 0600" \
    'in_root -i "$deb" && [ "$(stat -c %a "$r/etc/snagpost-inbox/token.env")" = 600 ] &&
     [ "$(cat "$r/etc/snagpost-inbox/token.env")" = "$token" ]'
  # What the unit's StateDirectory would hold under DynamicUser, and a
  # database of the operator's elsewhere.
  mkdir -p "$r/var/lib/private/snagpost-inbox" "$r/srv/inbox"
  ln -s private/snagpost-inbox "$r/var/lib/snagpost-inbox"
  : > "$r/var/lib/private/snagpost-inbox/reports.db"
  : > "$r/srv/inbox/reports.db"
  check "remove keeps the settings, the token and the reports" \
    'in_root -r snagpost-inbox && [ -f "$r/etc/snagpost-inbox/token.env" ] && [ -f "$r/etc/snagpost-inbox/inbox.conf" ] &&
     [ -f "$r/var/lib/snagpost-inbox/reports.db" ]'
  check "purge removes the settings, the token and the state the package made, and nothing else" \
    'in_root --purge snagpost-inbox && [ ! -e "$r/etc/snagpost-inbox" ] && [ ! -e "$r/var/lib/snagpost-inbox" ] &&
     [ ! -e "$r/var/lib/private/snagpost-inbox" ] && [ -f "$r/srv/inbox/reports.db" ]'
fi
echo "install: $passed passed, $failed failed"
[ "$failed" = 0 ]
