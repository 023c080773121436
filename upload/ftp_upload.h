// The log upload: the archive goes to the log FTP server under its own file
// name, then the local archive is deleted and the backup file is set aside.
// The login is never printed; only libcurl's result code is.
//
// On the server the archive is written as "<name>.part" and renamed to its
// name only once the server holds all of it, so a reader of the folder
// never sees half an archive and a report never names one.
#ifndef SNAGPOST_UPLOAD_FTP_UPLOAD_H_
#define SNAGPOST_UPLOAD_FTP_UPLOAD_H_

#include <chrono>
#include <cstdint>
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

// The name the archive has on the server until it is whole there.
std::string part_name(const std::string& file_name);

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

// How long the server may take: each transfer at most timeout_seconds,
// each connection (and each reply) at most connect_seconds, and all of
// them together end by deadline.
struct TransferLimits {
  long timeout_seconds = 1800;
  long connect_seconds = 30;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// What the archive is, for a check of what the server holds under its
// name (size and CRC-32 of the whole file).
struct ArchiveFacts {
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};
// The facts of the file at path; false when it cannot be read whole.
bool archive_facts(const std::string& path, ArchiveFacts& facts);

// Delivers the archive at path to ftp_address under file_name: to
// "<file_name>.part" (going on from what the server holds of it with APPE
// where SIZE tells that, else whole), checked against the archive's size,
// then renamed (RNFR, RNTO). With resume, a file already under file_name
// counts only when its bytes are the archive's (it is read back). Prints
// "ftp upload result[%d]." once and returns libcurl's result: 0 only when
// the rename went through.
int deliver_archive(const std::string& path, const std::string& file_name, const std::string& ftp_address,
                    const FtpLogin& login, const TransferLimits& limits, bool resume);

// Uploads zip_path to ftp_address (host[:port][/folders], folders created)
// by deliver_archive, deletes the archive, and renames an existing
// backup_file to backup_file + ".bk". log_file_url is the archive's address
// when the server holds it under its name, and empty otherwise. With
// held_at, the archive has been moved there (the outbox) and is sent from
// there and left to its keeper. Returns libcurl's result, CURLE_READ_ERROR
// when there was no transfer.
int upload_log_file(const std::string& zip_path, const std::string& ftp_address, const FtpLogin& login,
                    const std::string& backup_file, std::string& log_file_url, const TransferLimits& limits,
                    const std::string& held_at = std::string());

}  // namespace upload

#endif  // SNAGPOST_UPLOAD_FTP_UPLOAD_H_
