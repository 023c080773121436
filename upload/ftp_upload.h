// The log upload: the archive goes to the log FTP server under its own file
// name, then the local archive is deleted and the backup file is set aside.
// The login is never printed; only libcurl's result code is.
#ifndef SNAGPOST_UPLOAD_FTP_UPLOAD_H_
#define SNAGPOST_UPLOAD_FTP_UPLOAD_H_

#include <functional>
#include <string>

namespace upload {

// "ftp://<ftp_address>/<file name>": the log address (the text as given)
// and the transfer URL (UTF-8, the folders after host and port and the
// file name percent-encoded; host and port as given, "[::1]:2121" too).
std::string log_address(const std::string& ftp_address, const std::string& file_name);
std::string transfer_url(const std::string& ftp_address, const std::string& utf8_file_name);

// An address libcurl could turn into a look-up of the file name as a host:
// empty, or without a host before its first '/'.
bool has_host(const std::string& ftp_address);

struct FtpLogin {
  std::string account;
  std::string password;
  // TLS for the log server: off (plain FTP, as always), try (AUTH TLS when
  // the server offers it) or require (no TLS, no transfer); ca_file names
  // a studio's own authority to check the server's certificate against,
  // empty for the system's store.
  enum class Tls { Off, Try, Require } tls = Tls::Off;
  std::string ca_file;
};

// Takes over an archive whose transfer did not finish (it moves it); false
// when it did not, and the archive is deleted as usual.
using KeepArchive = std::function<bool(const std::string& zip_path)>;

// Uploads zip_path to ftp_address (host[:port][/folders], folders created),
// deletes the archive (unless keep takes over one whose transfer failed),
// renames an existing backup_file to backup_file + ".bk". log_file_url is
// the archive's address when the server stored it, and empty otherwise.
// The transfer may take at most timeout_seconds. Returns libcurl's result,
// CURLE_READ_ERROR when there was no transfer.
int upload_log_file(const std::string& zip_path, const std::string& ftp_address, const FtpLogin& login,
                    const std::string& backup_file, std::string& log_file_url, long timeout_seconds,
                    const KeepArchive& keep = nullptr);

// Sends the archive at zip_path to ftp_address under its file name; with
// resume, it goes on from what the server already holds of that name
// (SIZE, then APPE), and a file the server holds whole is left as it is.
// Prints "ftp upload result[%d]." and returns libcurl's result.
int send_archive(const std::string& zip_path, const std::string& ftp_address, const FtpLogin& login,
                 long timeout_seconds, bool resume);

}  // namespace upload

#endif  // SNAGPOST_UPLOAD_FTP_UPLOAD_H_
