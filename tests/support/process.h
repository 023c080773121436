// Child processes for tests: the tool itself, and the servers it talks to.
#ifndef SNAGPOST_TESTS_SUPPORT_PROCESS_H_
#define SNAGPOST_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunOptions {
  std::string cwd;                          // empty: the test's own
  std::map<std::string, std::string> env;   // added to (or replacing in) the test's environment
  double timeout_seconds = 60;
  // Standard output is a pipe whose reader has already gone, as when a
  // launcher closes its end early.
  bool stdout_closed = false;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  bool timed_out = false;
  double seconds = 0;
  std::string out;
  std::string err;
};

// Runs argv to its end in a session of its own (no controlling terminal),
// with standard input from /dev/null, and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = RunOptions());

// Runs the snagpost binary with these arguments.
ProcessResult run_snagpost(const std::vector<std::string>& args, const RunOptions& options = RunOptions());

// A long-running child (a server), stopped with SIGTERM then SIGKILL.
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void start(const std::vector<std::string>& argv, const std::string& log_path,
             const std::map<std::string, std::string>& env = {}, const std::string& cwd = std::string());
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the child to end by itself: its exit code, or -1 when it did
  // not end within timeout_seconds (it is then still running) or died by a
  // signal.
  int wait(double timeout_seconds);

 private:
  pid_t pid_ = -1;
};

// Waits until path exists; false after timeout_seconds.
bool wait_for_file(const std::string& path, double timeout_seconds);

// A TCP port on 127.0.0.1 that refuses every connection until the process
// ends: bound, never listened on, and kept.
int closed_port();
// A TCP port on 127.0.0.1 that was free a moment ago (bound, then released),
// for a server to listen on.
int free_port();

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_PROCESS_H_
