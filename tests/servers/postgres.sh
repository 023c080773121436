#!/usr/bin/env bash
# A private PostgreSQL cluster for the tests, on a free loopback port.
#   postgres.sh start DIR   creates and starts it; prints its connection string
#   postgres.sh stop DIR    stops it
#   postgres.sh restart-stopped DIR   starts a stopped cluster again on its port
#   postgres.sh restart DIR   stops a running cluster (fast: sessions are ended) and starts it again
# PostgreSQL refuses to run as root: as root the cluster belongs to the
# system user postgres. The superuser snagpost has a fresh password per run.
set -euo pipefail
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bin" ] || { echo "postgres.sh: PostgreSQL is not installed" >&2; exit 1; }
cmd=$1
dir=$2
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
pg_ctl_do() {
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 -m fast \
    -o "-c listen_addresses=127.0.0.1 -p $(cat "$dir/port") -k $dir -c fsync=on" "$1" > /dev/null
}
pg_ctl_start() { pg_ctl_do start; }
case $cmd in
  start)
    mkdir -p "$dir"
    [ "$(id -u)" -ne 0 ] || chown postgres:postgres "$dir"
    password=$(head -c 96 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 20)
    (umask 077 && printf '%s\n' "$password" > "$dir/pwfile")
    [ "$(id -u)" -ne 0 ] || chown postgres:postgres "$dir/pwfile"
    as_owner "$bin/initdb" -D "$dir/data" -U snagpost --auth=scram-sha-256 --pwfile="$dir/pwfile" -E UTF8 \
      --locale=C.UTF-8 > "$dir/initdb.log"
    rm -f "$dir/pwfile"
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' > "$dir/port"
    pg_ctl_start
    echo "postgresql://snagpost:$password@127.0.0.1:$(cat "$dir/port")/postgres"
    ;;
  restart-stopped) pg_ctl_start ;;
  restart) pg_ctl_do restart ;;
  stop) as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop > /dev/null ;;
  *) echo "usage: postgres.sh start|stop|restart|restart-stopped DIR" >&2; exit 2 ;;
esac
