// Whatever a client sends, reading the request never fails: the target,
// cookies, Host and forwarded addresses are read without a crash, and the
// token's redirect never leaves this service.
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "inbox/http/access.h"
#include "inbox/http/request.h"
#include "inbox/http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  // The bytes as a target of their own, and as a whole request.
  const inbox::Target target = inbox::parse_target(in);
  const std::string location = inbox::redirect_without_token(target);
  if (location.empty() || location[0] != '/' || (location.size() > 1 && (location[1] == '/' || location[1] == '\\'))) {
    std::abort();
  }
  target.is_text();
  std::vector<std::string> captures;
  inbox::match_pattern("/reports/{n}/entries/{n}", target.path, captures);

  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
  parser.eager(true);
  parser.body_limit(1 << 16);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(in), ec);
  if (!parser.is_header_done()) return 0;
  const inbox::Request& request = parser.get();
  inbox::cookie_value(request, "snagpost_token");
  inbox::host_allowed(std::string(request[boost::beast::http::field::host]), {"inbox.example"});
  inbox::same_origin(request, false);
  inbox::wants_html(request);
  const std::vector<inbox::Address> trusted = {*inbox::parse_address("127.0.0.1")};
  const std::string client = inbox::client_address("127.0.0.1", inbox::joined_header(request, "X-Forwarded-For"), trusted);
  if (client.empty()) std::abort();
  inbox::parse_target(std::string(request.target()));
  return 0;
}
