// A real FTP daemon from Debian on 127.0.0.1 with one virtual user: vsftpd
// (through pam_userdb, with anonymous upload into pub/), or proftpd or
// pure-ftpd at their default settings (servers/ftpd-setup.sh). Needs root,
// as the daemons' logins do.
#ifndef SNAGPOST_TESTS_SUPPORT_FTP_SERVER_H_
#define SNAGPOST_TESTS_SUPPORT_FTP_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

enum class FtpDaemon { Vsftpd, Proftpd, PureFtpd };
const char* daemon_name(FtpDaemon daemon);

class FtpServer {
 public:
  static constexpr const char* kUser = "logftp";
  static constexpr const char* kPassword = "Qx7mK2pL9vR4tZ";

  // Why the server cannot run here, or empty when it can.
  static std::string unavailable_reason(FtpDaemon daemon = FtpDaemon::Vsftpd);

  // options: more of vsftpd's settings, "name=value" each (TLS, say).
  explicit FtpServer(const std::vector<std::string>& options = {});
  // proftpd or pure-ftpd; make() gives any of the three.
  explicit FtpServer(FtpDaemon daemon);
  static std::unique_ptr<FtpServer> make(FtpDaemon daemon);
  ~FtpServer();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Where the virtual user's uploads land, and where anonymous ones do.
  fs::path user_root() const { return dir_.path() / "store"; }
  fs::path anonymous_root() const { return dir_.path() / "anon"; }
  // The files stored in folder (below the user's root), in listing order.
  std::vector<fs::path> stored(const fs::path& folder = fs::path()) const;
  // The protocol log: every command the server saw (vsftpd, proftpd).
  std::string protocol_log() const;

 private:
  // Starts the daemon that argv_for(port) runs, on a free port.
  void start(const std::function<std::vector<std::string>(int port)>& argv_for);
  TempDir dir_;
  FtpDaemon daemon_ = FtpDaemon::Vsftpd;
  std::string pam_file_;
  Child child_;
  int port_ = 0;
};

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_FTP_SERVER_H_
