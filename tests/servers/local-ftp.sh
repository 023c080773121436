# Sourced by the demo and the benchmark: a vsftpd on 127.0.0.1 with a login
# made for this run only. After start_local_ftp DIR: ftp_user, ftp_password,
# ftp_port, ftp_pid and ftp_pam_file are set. Needs root (PAM login).

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_local_ftp() {
  local dir=$1
  mkdir -p "$dir"
  ftp_user=logftp
  # Never stored in the repository: a fresh password for each run.
  ftp_password=$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 14)
  ftp_pam_file=$("$(dirname "${BASH_SOURCE[0]}")/vsftpd-setup.sh" "$dir" "$ftp_user" "$ftp_password")
  ftp_port=$(free_port)
  vsftpd "$dir/vsftpd.conf" -olisten_port="$ftp_port" > "$dir/vsftpd.out" 2>&1 &
  ftp_pid=$!
}
