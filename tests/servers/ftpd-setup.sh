#!/usr/bin/env bash
# Prepares proftpd or pure-ftpd, as Debian builds them, in DIR for loopback
# use at their default settings: one virtual user whose uploads land in
# DIR/store, and only what running on loopback needs besides (the address,
# the port, files of its own instead of /etc and /var). Prints the command
# line that starts it in the foreground on PORT.
# Debian's FTP daemons conflict with each other as packages (each is "the"
# ftp-server), so scripts/install-deps.sh unpacks these two beside vsftpd
# into SNAGPOST_FTPD_ROOT (default /var/cache/snagpost-ftpd/root).
# Usage: ftpd-setup.sh proftpd|pure-ftpd DIR USER PASSWORD PORT
set -euo pipefail
daemon=$1
dir=$(cd "$2" && pwd)
user=$3
password=$4
port=$5
root=${SNAGPOST_FTPD_ROOT:-/var/cache/snagpost-ftpd/root}
mkdir -p "$dir/store"
chown ftp:nogroup "$dir/store"
uid=$(id -u ftp)
gid=$(id -g ftp)

case "$daemon" in
proftpd)
  umask 077
  printf '%s:%s:%s:%s::%s:/bin/false\n' "$user" "$(openssl passwd -6 "$password")" "$uid" "$gid" "$dir/store" \
    > "$dir/passwd"
  printf 'ftp:x:%s:\n' "$gid" > "$dir/group"
  umask 022
  cat > "$dir/proftpd.conf" <<CONF
ServerType standalone
DefaultServer on
Port $port
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
User nobody
Group nogroup
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
DelayTable none
WtmpLog off
UseReverseDNS off
AuthOrder mod_auth_file.c
AuthUserFile $dir/passwd
AuthGroupFile $dir/group
RequireValidShell off
DefaultRoot ~
TransferLog $dir/xfer.log
LogFormat commands "%m %J -> %s"
ExtendedLog $dir/protocol.log ALL commands
CONF
  echo "$root/usr/sbin/proftpd --nodaemon --config $dir/proftpd.conf"
  ;;
pure-ftpd)
  rm -f "$dir/pureftpd.passwd" "$dir/pureftpd.pdb"
  printf '%s\n%s\n' "$password" "$password" |
    "$root/usr/bin/pure-pw" useradd "$user" -u ftp -g nogroup -d "$dir/store" -f "$dir/pureftpd.passwd" > /dev/null
  # pure-pw hashes with Argon2 at a cost of seconds a login; the same
  # password as SHA-512 crypt, which pure-ftpd takes too, logs in at once.
  hash=$(openssl passwd -6 "$password")
  awk -F: -v OFS=: -v hash="$hash" '{ $2 = hash; print }' "$dir/pureftpd.passwd" > "$dir/pureftpd.passwd.new"
  mv "$dir/pureftpd.passwd.new" "$dir/pureftpd.passwd"
  "$root/usr/bin/pure-pw" mkdb "$dir/pureftpd.pdb" -f "$dir/pureftpd.passwd" > /dev/null
  echo "$root/usr/sbin/pure-ftpd --bind 127.0.0.1,$port --login puredb:$dir/pureftpd.pdb --noanonymous --altlog clf:$dir/xfer.log --pidfile $dir/pure-ftpd.pid"
  ;;
*)
  echo "no such daemon: $daemon" >&2
  exit 2
  ;;
esac
