#!/usr/bin/env bash
# One report from start to end on this machine: builds snagpost, starts a
# real FTP daemon (vsftpd) and a recording HTTP service on 127.0.0.1, writes
# a sample log folder, runs snagpost with every option against both, shows
# where the archive and the report landed, and stops the services.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$(nproc)" --target snagpost > /dev/null

if [ "$(id -u)" -ne 0 ]; then
  echo "the demo's FTP daemon logs its user in through PAM and needs root" >&2
  exit 1
fi

run=$top/demo-run
rm -rf "$run"
mkdir -p "$run/ftp" "$run/http" "$run/game/Logs/old" "$run/game/Crash" "$run/launcher"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A login for this run only: made here, never stored in the repository.
user=logftp
password=$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 14)
pam_file=$(tests/servers/vsftpd-setup.sh "$run/ftp" "$user" "$password")
ftp_port=$(free_port)
vsftpd "$run/ftp/vsftpd.conf" -olisten_port="$ftp_port" > "$run/ftp/vsftpd.out" 2>&1 &
ftp_pid=$!
python3 tests/servers/http_recorder.py --dir "$run/http" --mode ok > "$run/http/server.out" 2>&1 &
http_pid=$!
cleanup() { kill "$ftp_pid" "$http_pid" 2>/dev/null || true; rm -f "$pam_file"; }
trap cleanup EXIT
for _ in $(seq 100); do [ -f "$run/http/port" ] && break; sleep 0.05; done
http_port=$(cat "$run/http/port")

printf '2026-12-20 10:00:01 INFO  client started\n2026-12-20 10:00:09 ERROR render device lost\n' \
  > "$run/game/Logs/client.log"
printf 'older run\n' > "$run/game/Logs/old/client-1.log"
head -c 20000 /dev/urandom > "$run/game/Crash/crash.dmp"
printf 'saved settings\n' > "$run/launcher/game.dat"

echo "== snagpost output"
(cd "$run/launcher" && SNAGPOST_CONFIG=/dev/null SNAGPOST_FTP_ACCOUNT=$user SNAGPOST_FTP_PASSWORD=$password \
  "$top/build/snagpost" -console -api="http://127.0.0.1:$http_port/feedback" \
  -ftp="127.0.0.1:$ftp_port/logs/2026" -log="$run/game/Logs;$run/game/Crash" -backup_file=game.dat \
  -zip_prefix=demo -email=player@example.org -qq=12345 -phone=555-0100 \
  -content="The game froze in the second match. It happened twice." -account=player1 -gameid=7 \
  -playerid=1001 -heroid=3 -report_type=2 -source=launcher -launcher_version=1.0.2 -game_version=1.4 \
  -game_name=Demo -title="Freeze in match" -game_mode=pvp)

echo
echo "== archive on the FTP server ($run/ftp/store/logs/2026)"
for zip in "$run"/ftp/store/logs/2026/*.zip; do unzip -l "$zip"; done
echo "== report received by the feedback service"
python3 - "$run/http" <<'PY'
import base64, json, sys, glob
for f in sorted(glob.glob(sys.argv[1] + "/request-*.json")):
    r = json.load(open(f))
    print(r["request_line"])
    print(json.dumps(json.loads(base64.b64decode(r["body"])), indent=2, ensure_ascii=False))
PY
echo "== working folder afterwards: $(ls "$run/launcher")"
