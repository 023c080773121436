/*
 * Starts a real FTP daemon for a test and stops it afterwards. Each constructor first asks
 * unavailable_reason and throws if the daemon cannot run, then lets a setup script prepare the
 * temporary folder. Both hand start() a function that builds the command line for a given port,
 * and start() tries ports until one accepts connections. The destructor stops the daemon and
 * removes the PAM file that the vsftpd setup may have left outside the object's own members.
 */
#include "tests/support/ftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

const char kVsftpd[] = "/usr/sbin/vsftpd";
const char kDbLoad[] = "/usr/bin/db_load";
const char kFtpUser[] = "ftp";

// A completed connection is the sign that the daemon is listening. The probe closes it at once
// without speaking FTP.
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

// The name is also passed to ftpd-setup.sh, so it is more than text for messages.
const char* daemon_name(FtpDaemon daemon) {
  switch (daemon) {
    case FtpDaemon::Proftpd:
      return "proftpd";
    case FtpDaemon::PureFtpd:
      return "pure-ftpd";
    default:
      return "vsftpd";
  }
}

namespace {

std::string ftpd_root() {
  const char* root = std::getenv("SNAGPOST_FTPD_ROOT");
  return root != nullptr ? root : "/var/cache/snagpost-ftpd/root";
}

}  // namespace

// The checks stop at the first obstacle, and an empty string means that none was found.
std::string FtpServer::unavailable_reason(FtpDaemon daemon) {
  if (daemon != FtpDaemon::Vsftpd) {
    if (geteuid() != 0) return std::string(daemon_name(daemon)) + " needs root";
    const std::string binary =
        ftpd_root() + (daemon == FtpDaemon::Proftpd ? "/usr/sbin/proftpd" : "/usr/sbin/pure-ftpd");
    if (access(binary.c_str(), X_OK) != 0) {
      return std::string(daemon_name(daemon)) + " is not unpacked in " + ftpd_root() +
             " (scripts/install-deps.sh unpacks it)";
    }
    if (access("/usr/bin/openssl", X_OK) != 0) return "openssl is not installed";
    if (getpwnam(kFtpUser) == nullptr) return "the system user 'ftp' is missing";
    return std::string();
  }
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
  // The first line the script prints is the path of the PAM file. If there is no line end, find
  // gives npos and the whole output is taken.
  pam_file_ = setup.out.substr(0, setup.out.find('\n'));
  const fs::path conf = dir_.path() / "vsftpd.conf";
  // The port goes on the command line, so the configuration is written once and a retry changes
  // only this option.
  start([&](int port) {
    std::vector<std::string> argv{kVsftpd, conf.string(), "-olisten_port=" + std::to_string(port)};
    for (const std::string& o : options) argv.push_back("-o" + o);
    return argv;
  });
}

std::unique_ptr<FtpServer> FtpServer::make(FtpDaemon daemon) {
  return std::unique_ptr<FtpServer>(daemon == FtpDaemon::Vsftpd ? new FtpServer() : new FtpServer(daemon));
}

FtpServer::FtpServer(FtpDaemon daemon) : dir_("ftp"), daemon_(daemon) {
  const std::string reason = unavailable_reason(daemon);
  if (!reason.empty()) throw std::runtime_error(reason);
  // The daemon's settings name its port.
  start([&](int port) {
    // The script therefore runs again for each port that start() tries. If it fails, the exception
    // leaves start() and no further port is tried.
    ProcessResult setup = run_process({std::string(SNAGPOST_TEST_SERVERS) + "/ftpd-setup.sh", daemon_name(daemon),
                                       dir_.str(), kUser, kPassword, std::to_string(port)});
    if (setup.exit_code != 0)
      throw std::runtime_error(std::string(daemon_name(daemon)) + " setup failed: " + setup.err);
    std::vector<std::string> argv;
    std::istringstream words(setup.out);
    // The script prints the command line, which is split at white space, so no argument can
    // contain a blank.
    for (std::string word; words >> word;) argv.push_back(word);
    return argv;
  });
}

// Another process may take the free port before the daemon binds it, hence up to five attempts.
// Each one probes 300 times with 10 ms pauses, so it waits about three seconds. A port_ other than
// 0 means success and ends the loop.
void FtpServer::start(const std::function<std::vector<std::string>(int port)>& argv_for) {
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const int port = free_port();
    child_.start(argv_for(port), (dir_.path() / "daemon.out").string());
    for (int i = 0; i < 300; ++i) {
      if (accepts_connections(port)) {
        port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The daemon that did not answer must be gone before child_ is started again.
    if (port_ == 0) child_.stop();
  }
  if (port_ == 0) {
    // No destructor runs for a constructor that throws: the PAM service goes here.
    boost::system::error_code ec;
    if (!pam_file_.empty()) fs::remove(pam_file_, ec);
    throw std::runtime_error(std::string(daemon_name(daemon_)) +
                             " did not start: " + read_file(dir_.path() / "daemon.out"));
  }
}

FtpServer::~FtpServer() {
  // The daemon goes first, so the PAM file is not taken from under it. The error code keeps a
  // failed removal from throwing out of the destructor.
  child_.stop();
  boost::system::error_code ec;
  if (!pam_file_.empty()) fs::remove(pam_file_, ec);
}

std::vector<fs::path> FtpServer::stored(const fs::path& folder) const {
  std::vector<fs::path> files;
  // Subfolders are listed too, and a folder that does not exist makes the iterator throw.
  for (fs::directory_iterator it(user_root() / folder), end; it != end; ++it) files.push_back(it->path());
  return files;
}

std::string FtpServer::protocol_log() const { return read_file(dir_.path() / "protocol.log"); }

}  // namespace testsupport
