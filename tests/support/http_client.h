// A small HTTP client for tests, on libcurl.
#ifndef SNAGPOST_TESTS_SUPPORT_HTTP_CLIENT_H_
#define SNAGPOST_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <string>
#include <vector>

namespace testsupport {

struct HttpReply {
  long status = 0;  // 0 when no reply came
  std::string body;
  std::string content_type;
};

HttpReply http_request(const std::string& method, const std::string& url, const std::string& body = "",
                       const std::vector<std::string>& headers = {});

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_HTTP_CLIENT_H_
