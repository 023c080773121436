// A real vsftpd on 127.0.0.1 with one virtual user (through pam_userdb) and
// anonymous upload into pub/. Needs root, as vsftpd's PAM login does.
#ifndef SNAGPOST_TESTS_SUPPORT_FTP_SERVER_H_
#define SNAGPOST_TESTS_SUPPORT_FTP_SERVER_H_

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class FtpServer {
 public:
  static constexpr const char* kUser = "logftp";
  static constexpr const char* kPassword = "Qx7mK2pL9vR4tZ";

  // Why the server cannot run here, or empty when it can.
  static std::string unavailable_reason();

  // options: more of vsftpd's settings, "name=value" each (TLS, say).
  explicit FtpServer(const std::vector<std::string>& options = {});
  ~FtpServer();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Where the virtual user's uploads land, and where anonymous ones do.
  fs::path user_root() const { return dir_.path() / "store"; }
  fs::path anonymous_root() const { return dir_.path() / "anon"; }
  // The files stored in folder (below the user's root), in listing order.
  std::vector<fs::path> stored(const fs::path& folder = fs::path()) const;
  // vsftpd's protocol log: every command the server saw.
  std::string protocol_log() const;

 private:
  TempDir dir_;
  std::string pam_file_;
  Child child_;
  int port_ = 0;
};

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_FTP_SERVER_H_
