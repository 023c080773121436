// Small HTTP clients for tests: one on libcurl, one that writes raw bytes.
#ifndef SNAGPOST_TESTS_SUPPORT_HTTP_CLIENT_H_
#define SNAGPOST_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <string>
#include <vector>

namespace testsupport {

struct HttpReply {
  long status = 0;  // 0 when no reply came
  std::string body;
  std::string content_type;
  std::string headers;  // the reply's header lines, as received
  double seconds = 0;
  // The value of the first header line of that name (any case), or "".
  std::string header(const std::string& name) const;
};

// source: the local address to send from ("127.0.0.2"), "" for any.
HttpReply http_request(const std::string& method, const std::string& url, const std::string& body = "",
                       const std::vector<std::string>& headers = {}, const std::string& source = "");

// A connected socket to 127.0.0.1:port from source ("127.0.0.2", or
// nullptr for any), or -1.
int connect_to(int port, const char* source = nullptr);

// Sends bytes as they are to 127.0.0.1:port and returns what comes back
// until the server closes the connection or timeout_seconds pass.
std::string raw_http(int port, const std::string& bytes, double timeout_seconds = 10);

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_HTTP_CLIENT_H_
