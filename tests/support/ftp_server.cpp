#include "tests/support/ftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

const char kVsftpd[] = "/usr/sbin/vsftpd";
const char kDbLoad[] = "/usr/bin/db_load";
const char kFtpUser[] = "ftp";

bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string FtpServer::unavailable_reason() {
  if (geteuid() != 0) return "vsftpd's virtual-user login needs root";
  if (access(kVsftpd, X_OK) != 0) return "vsftpd is not installed (scripts/install-deps.sh installs it)";
  if (access(kDbLoad, X_OK) != 0) return "db_load is not installed (package db-util)";
  if (getpwnam(kFtpUser) == nullptr) return "the system user 'ftp' is missing";
  return std::string();
}

FtpServer::FtpServer(const std::vector<std::string>& options) : dir_("ftp") {
  const std::string reason = unavailable_reason();
  if (!reason.empty()) throw std::runtime_error(reason);
  ProcessResult setup = run_process({std::string(SNAGPOST_TEST_SERVERS) + "/vsftpd-setup.sh", dir_.str(), kUser,
                                     kPassword});
  if (setup.exit_code != 0) throw std::runtime_error("vsftpd setup failed: " + setup.err);
  pam_file_ = setup.out.substr(0, setup.out.find('\n'));
  const fs::path conf = dir_.path() / "vsftpd.conf";

  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const int port = free_port();
    std::vector<std::string> argv{kVsftpd, conf.string(), "-olisten_port=" + std::to_string(port)};
    for (const std::string& o : options) argv.push_back("-o" + o);
    child_.start(argv, (dir_.path() / "vsftpd.out").string());
    for (int i = 0; i < 200; ++i) {
      if (accepts_connections(port)) {
        port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) child_.stop();
  }
  if (port_ == 0) {
    // No destructor runs for a constructor that throws: the PAM service goes here.
    boost::system::error_code ec;
    fs::remove(pam_file_, ec);
    throw std::runtime_error("vsftpd did not start: " + read_file(dir_.path() / "vsftpd.out"));
  }
}

FtpServer::~FtpServer() {
  child_.stop();
  boost::system::error_code ec;
  if (!pam_file_.empty()) fs::remove(pam_file_, ec);
}

std::vector<fs::path> FtpServer::stored(const fs::path& folder) const {
  std::vector<fs::path> files;
  for (fs::directory_iterator it(user_root() / folder), end; it != end; ++it) files.push_back(it->path());
  return files;
}

std::string FtpServer::protocol_log() const { return read_file(dir_.path() / "protocol.log"); }

}  // namespace testsupport
