#!/usr/bin/env bash
# The whole system on this machine: builds snagpost and snagpost-inbox,
# starts a real FTP daemon (vsftpd) and the inbox on 127.0.0.1, writes a
# sample log folder, runs snagpost with every option against both, and
# shows where the report and its archive can be seen. The services keep
# running until Ctrl-C; with --once they stop right after the report. With
# --scale the inbox is three instances on one PostgreSQL database behind
# nginx instead of one on its SQLite file.
# Usage (as root, for vsftpd's login): scripts/demo.sh [--once] [--scale]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
once=0
scale=0
for arg in "$@"; do
  case $arg in
    --once) once=1 ;;
    --scale) scale=1 ;;
  esac
done
bash scripts/install-deps.sh --runtime-only
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAGPOST_BUILD_TESTS=OFF > /dev/null
cmake --build build -j"$(nproc)" --target snagpost snagpost-inbox > /dev/null

if [ "$(id -u)" -ne 0 ]; then
  echo "the demo's FTP daemon logs its user in through PAM and needs root" >&2
  exit 1
fi
for tool in vsftpd db_load; do
  command -v "$tool" > /dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    vsftpd db-util > /dev/null
done
if [ "$scale" = 1 ] && ! { command -v nginx && command -v psql && ls /usr/lib/postgresql/*/bin/initdb; } > /dev/null 2>&1; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends postgresql-15 postgresql-client-15 \
    nginx > /dev/null
  rm -f /usr/sbin/policy-rc.d
fi

run=$top/demo-run
rm -rf "$run"
mkdir -p "$run/ftp" "$run/game/Logs/old" "$run/game/Crash" "$run/launcher"
chmod 755 "$run"
source tests/servers/local-ftp.sh
port_free() { python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null; }

start_local_ftp "$run/ftp"
if [ "$scale" = 1 ]; then
  python3 tests/servers/scale.py serve build/inbox/snagpost-inbox "$run/scale" 3 --storage="$run/ftp/store" \
    > "$run/inbox.out" 2>&1 &
  inbox_pid=$!
  for _ in $(seq 600); do grep -q "reports to" "$run/inbox.out" 2>/dev/null && break; sleep 0.1; done
  inbox_port=$(sed -n 's|^reports to http://127.0.0.1:\([0-9]*\)/feedback$|\1|p' "$run/inbox.out")
  [ -n "$inbox_port" ] || { cat "$run/inbox.out" >&2; exit 1; }
else
  inbox_port=8080
  port_free "$inbox_port" || inbox_port=$(free_port)
  build/inbox/snagpost-inbox --port="$inbox_port" --db="$run/inbox.db" --storage="$run/ftp/store" \
    > "$run/inbox.out" 2>&1 &
  inbox_pid=$!
  for _ in $(seq 100); do grep -q listening "$run/inbox.out" 2>/dev/null && break; sleep 0.05; done
fi
cleanup() { kill "$ftp_pid" "$inbox_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$ftp_pam_file"; }
trap cleanup EXIT

printf '2026-12-20 10:00:01 INFO  client started\n2026-12-20 10:00:09 ERROR render device lost\n' \
  > "$run/game/Logs/client.log"
printf 'older run\n' > "$run/game/Logs/old/client-1.log"
head -c 20000 /dev/urandom > "$run/game/Crash/crash.dmp"
printf 'saved settings\n' > "$run/launcher/game.dat"

echo "== snagpost output"
(cd "$run/launcher" && SNAGPOST_CONFIG=/dev/null SNAGPOST_FTP_ACCOUNT=$ftp_user SNAGPOST_FTP_PASSWORD=$ftp_password \
  "$top/build/snagpost" -console -api="http://127.0.0.1:$inbox_port/feedback" \
  -ftp="127.0.0.1:$ftp_port/logs/2026" -log="$run/game/Logs;$run/game/Crash" -backup_file=game.dat \
  -zip_prefix=demo -email=player@example.org -qq=12345 -phone=555-0100 \
  -content="The game froze in the second match. It happened twice." -account=player1 -gameid=7 \
  -playerid=1001 -heroid=3 -report_type=2 -source=launcher -launcher_version=1.0.2 -game_version=1.4 \
  -game_name=Demo -title="Freeze in match" -game_mode=pvp)

echo
echo "== the archive on the FTP server:"
ls "$run"/ftp/store/logs/2026/
[ "$scale" = 1 ] && head -n 1 "$run/inbox.out"
# The desk needs its token: the inbox made one at start and printed it.
token=$(sed -n 's|^staff desk: http://[^?]*?token=\([0-9a-f]*\)$|\1|p' "$run/inbox.out" | head -n 1)
echo "== the report in the inbox: http://127.0.0.1:$inbox_port/reports/1?token=$token"
echo "   (all reports: http://127.0.0.1:$inbox_port/?token=$token)"
echo "== the launcher's folder afterwards: $(ls "$run/launcher")"
if [ "$once" = 1 ]; then exit 0; fi
echo "services running; Ctrl-C stops them"
wait "$inbox_pid"
