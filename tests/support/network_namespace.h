// A test's own network: a namespace made for the test and entered by the
// calling thread alone, so every server and tool it starts from that thread
// lives on it and nothing else does. Left and deleted when it goes.
#ifndef SNAGPOST_TESTS_SUPPORT_NETWORK_NAMESPACE_H_
#define SNAGPOST_TESTS_SUPPORT_NETWORK_NAMESPACE_H_

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

class NetworkNamespace {
 public:
  // setup runs inside the new namespace before the thread enters it, each
  // entry one command ("ip link set lo up").
  NetworkNamespace(const std::string& name, const std::vector<std::vector<std::string>>& setup) : name_(name) {
    run_process({"ip", "netns", "add", name_});
    for (const auto& command : setup) exec(command);
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
  }
  ~NetworkNamespace() {
    if (home_ >= 0) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
    run_process({"ip", "netns", "delete", name_});
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  bool entered() const { return entered_; }
  // A command run inside the namespace.
  ProcessResult exec(std::vector<std::string> command) const {
    command.insert(command.begin(), {"ip", "netns", "exec", name_});
    return run_process(command);
  }

 private:
  std::string name_;
  int home_ = -1;
  bool entered_ = false;
};

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_NETWORK_NAMESPACE_H_
