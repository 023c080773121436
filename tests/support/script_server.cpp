/*
 * Starts a Python test server as a child and learns its port from a file the server writes,
 * throwing with the server's log if none appears within 20 seconds.
 */
#include "tests/support/script_server.h"

#include <stdexcept>

namespace testsupport {

// dir_ is declared before child_, so the server is stopped before its directory is removed.
ScriptServer::ScriptServer(const std::string& script, const std::string& mode) : dir_("server") {
  child_.start({"/usr/bin/python3", std::string(SNAGPOST_TEST_SERVERS) + "/" + script, "--dir", dir_.str(), "--mode",
                mode},
               (dir_.path() / "server.log").string());
  const std::string port_file = (dir_.path() / "port").string();
  if (!wait_for_file(port_file, 20)) {
    throw std::runtime_error(script + " did not start: " + read_file(dir_.path() / "server.log"));
  }
  port_ = std::stoi(read_file(port_file));
}

}  // namespace testsupport
