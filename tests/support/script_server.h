// A test server written in Python (servers/*.py), started with --dir and
// --mode, which writes the port it listens on to <dir>/port.
#ifndef SNAGPOST_TESTS_SUPPORT_SCRIPT_SERVER_H_
#define SNAGPOST_TESTS_SUPPORT_SCRIPT_SERVER_H_

#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class ScriptServer {
 public:
  ScriptServer(const std::string& script, const std::string& mode);
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  Child child_;
  int port_ = 0;
};

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_SCRIPT_SERVER_H_
