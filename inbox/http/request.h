// What a request says, read once and strictly: its target split into a
// decoded path and query parameters, its cookies, and its Host. Nothing
// here decides access; it only tells the rest what was sent.
#ifndef SNAGPOST_INBOX_HTTP_REQUEST_H_
#define SNAGPOST_INBOX_HTTP_REQUEST_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inbox/http/server.h"

namespace inbox {

// %XX sequences decoded (a malformed one is kept as it is); with
// plus_is_space, as a query's values are written, '+' is a space.
std::string percent_decode(const std::string& text, bool plus_is_space);

struct Target {
  std::string path;                                         // decoded
  std::vector<std::pair<std::string, std::string>> params;  // in order, decoded
  // The first value of name, or "".
  std::string param(const std::string& name) const;
  bool has(const std::string& name) const;
  // Whether every name and value is UTF-8 text without a NUL byte.
  bool is_text() const;
};

Target parse_target(const std::string& target);

// The value of cookie name across every Cookie header line: nothing when it
// is absent, and `duplicated` set when it is given more than once (a page of
// another port or a parent domain can plant a second one beside ours).
struct CookieValue {
  std::optional<std::string> value;
  bool duplicated = false;
};
CookieValue cookie_value(const Request& request, const std::string& name);

// How many header lines of this name the request has.
std::size_t header_count(const Request& request, const std::string& name);

// Every value of a header across all its lines, joined with ", ", as
// RFC 9110 says repeated list headers combine.
std::string joined_header(const Request& request, const std::string& name);

// Whether a Host header names this machine (a loopback literal or
// "localhost", with or without a port) or one of allowed.
bool host_allowed(const std::string& host, const std::vector<std::string>& allowed);

// Whether the client asked for a page rather than data: its Accept names
// text/html.
bool wants_html(const Request& request);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_HTTP_REQUEST_H_
