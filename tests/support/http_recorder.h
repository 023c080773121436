// A real HTTP server (Python's http.server) on 127.0.0.1 that records the
// raw requests it receives; see servers/http_recorder.py for its modes.
#ifndef SNAGPOST_TESTS_SUPPORT_HTTP_RECORDER_H_
#define SNAGPOST_TESTS_SUPPORT_HTTP_RECORDER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/script_server.h"

namespace testsupport {

struct RecordedRequest {
  std::string request_line;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Values of every header with this name (case-insensitive), in order.
  std::vector<std::string> header(const std::string& name) const;
};

class HttpRecorder {
 public:
  explicit HttpRecorder(const std::string& mode = "ok");
  int port() const { return server_.port(); }
  std::string url(const std::string& path = "/feedback") const;
  std::vector<RecordedRequest> requests() const;

 private:
  ScriptServer server_;
};

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_HTTP_RECORDER_H_
