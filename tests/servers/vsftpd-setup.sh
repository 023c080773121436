#!/usr/bin/env bash
# Prepares a vsftpd instance in DIR for loopback use: a virtual user (through
# pam_userdb) whose uploads land in DIR/store, and anonymous upload into
# DIR/anon/pub. Start it with: vsftpd DIR/vsftpd.conf -olisten_port=PORT
# Afterwards remove the PAM service file this prints.
# Usage: vsftpd-setup.sh DIR USER PASSWORD
set -euo pipefail
dir=$(cd "$1" && pwd)
user=$2
password=$3
service="snagpost-ftp-$(basename "$dir")"

mkdir -p "$dir/store" "$dir/anon/pub"
# vsftpd maps both logins to the system user ftp, and refuses a writable
# anonymous root: anonymous uploads go below pub/.
chown ftp:ftp "$dir/store" "$dir/anon/pub"
chmod 755 "$dir" "$dir/anon"

umask 077
printf '%s\n%s\n' "$user" "$password" > "$dir/users.txt"
rm -f "$dir/users.db"
db_load -T -t hash -f "$dir/users.txt" "$dir/users.db"
rm -f "$dir/users.txt"
umask 022

printf 'auth required pam_userdb.so db=%s/users\naccount required pam_userdb.so db=%s/users\n' \
  "$dir" "$dir" > "/etc/pam.d/$service"

cat > "$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
background=NO
listen_address=127.0.0.1
anonymous_enable=YES
anon_root=$dir/anon
anon_upload_enable=YES
anon_mkdir_write_enable=YES
no_anon_password=YES
local_enable=YES
write_enable=YES
guest_enable=YES
guest_username=ftp
virtual_use_local_privs=YES
local_root=$dir/store
chroot_local_user=YES
allow_writeable_chroot=YES
pam_service_name=$service
pasv_enable=YES
pasv_address=127.0.0.1
delay_failed_login=0
delay_successful_login=0
seccomp_sandbox=NO
xferlog_enable=YES
log_ftp_protocol=YES
vsftpd_log_file=$dir/protocol.log
local_umask=022
CONF
echo "/etc/pam.d/$service"
