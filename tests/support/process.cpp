/*
 * Starts child processes with fork and exec, either run to their end by run_process or kept by a
 * Child, and hands out loopback ports. Both kinds go through exec_child, which gives the child its
 * own session, so a signal to the negated pid also reaches the helpers in its process group.
 * Output goes to files, so a child cannot stall on a full pipe while the parent polls for its end.
 * In Child, a positive pid_ means a child not yet reaped.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Runs in the forked child and leaves only through exec or _exit, so the test's own exit handlers
// do not run twice. As in a shell, 127 means the program could not be started; 126 here means cwd
// could not be entered. The directory changes before execvp, so a relative program path holding a
// slash is resolved from cwd.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const std::string& cwd,
                             const std::map<std::string, std::string>& env, int out_fd, int err_fd) {
  setsid();
  // A shell starts programs with SIGPIPE at its default, whatever the test
  // runner ignores.
  signal(SIGPIPE, SIG_DFL);
  int null_fd = ::open("/dev/null", O_RDONLY);
  dup2(null_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  TempDir capture("capture");
  const std::string out_path = (capture.path() / "out").string();
  const std::string err_path = (capture.path() / "err").string();
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The read end is closed before the fork, so no process holds it and the child's first write to
  // standard output meets a broken pipe. The capture file already exists but gets nothing, so
  // result.out is empty.
  if (options.stdout_closed) {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    ::close(ends[0]);
    ::close(out_fd);
    out_fd = ends[1];
  }
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) exec_child(argv, options.cwd, options.env, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  if (pid < 0) throw std::runtime_error("fork failed");

  ProcessResult result;
  int status = 0;
  for (;;) {
    // WNOHANG returns at once while the child runs, which leaves room to check the time limit
    // between looks.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed > options.timeout_seconds) {
      result.timed_out = true;
      // The group goes first, to take the child's own children too. The second kill covers a child
      // that has not reached setsid yet, when no group of that number exists.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.exit_code = (!result.timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

ProcessResult run_snagpost(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{SNAGPOST_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o = options;
  // A settings file beside a developer's build must not leak into tests.
  if (o.env.count("SNAGPOST_CONFIG") == 0) o.env["SNAGPOST_CONFIG"] = "/dev/null";
  return run_process(argv, o);
}

// Standard output and error share one descriptor, opened for appending, so a second start with the
// same path adds to the log. pid_ is overwritten, so stop a running child before starting another.
// A program that cannot be executed is not reported here; it shows as exit code 127 from wait().
void Child::start(const std::vector<std::string>& argv, const std::string& log_path,
                  const std::map<std::string, std::string>& env, const std::string& cwd) {
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_ = fork();
  if (pid_ == 0) exec_child(argv, cwd, env, fd, fd);
  ::close(fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

// Allows 200 looks 10 ms apart, about two seconds, between SIGTERM and SIGKILL. Clearing pid_ once
// the child is reaped makes a second call do nothing and keeps a later signal from hitting a
// reused process id.
void Child::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int Child::wait(double timeout_seconds) {
  if (pid_ <= 0) return -1;
  const auto start = Clock::now();
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    // pid_ stays set here, so the caller can wait again or call stop().
    if (std::chrono::duration<double>(Clock::now() - start).count() > timeout_seconds) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tests only that the path exists; its writer may not have finished filling it.
bool wait_for_file(const std::string& path, double timeout_seconds) {
  const auto start = Clock::now();
  struct stat st;
  while (::stat(path.c_str(), &st) != 0) {
    if (std::chrono::duration<double>(Clock::now() - start).count() > timeout_seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

// Port 0 lets the kernel choose a free port, and getsockname reads the choice back. The caller
// owns the returned socket, and the port stays taken while it is open.
int bound_loopback_socket(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int closed_port() {
  // Held, not released: a port given back could be taken by a server of a
  // test running beside this one, and the "closed" port would answer.
  int port = 0;
  bound_loopback_socket(port);
  return port;
}

int free_port() {
  int port = 0;
  ::close(bound_loopback_socket(port));
  return port;
}

}  // namespace testsupport
