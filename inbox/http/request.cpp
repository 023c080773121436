/*
 * Splits what the client sent into decoded pieces and tests its Host. parse_target cuts the raw
 * text at its separators first and decodes the pieces afterwards, so an encoded separator stays
 * part of its value. Decoding lets through bytes that are not text; Target::is_text is the
 * separate check a caller makes before using them as such. Cookies and joined headers are read
 * across all lines of the name, since a header may be repeated.
 */
#include "inbox/http/request.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "common/utf8.h"

namespace inbox {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text is refused, so a Host that ends in a bare colon is not allowed.
bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The zero byte is looked for apart, since NUL is valid UTF-8.
bool is_text(const std::string& s) { return s.find('\0') == std::string::npos && utf8::validate(s) == s; }

}  // namespace

std::string percent_decode(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, an "A", while "%4G" keeps its "%" and goes on with "4". The
    // result is not decoded again: "%2541" becomes "%41".
    const int hi = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      // The raw character is tested, so an encoded plus, "%2B", stays a plus.
      out.push_back(plus_is_space && text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// An absent name and an empty value both give ""; has tells them apart.
std::string Target::param(const std::string& name) const {
  for (const auto& p : params) {
    if (p.first == name) return p.second;
  }
  return std::string();
}

bool Target::has(const std::string& name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

bool Target::is_text() const {
  return inbox::is_text(path) &&
         std::all_of(params.begin(), params.end(), [](const auto& p) { return inbox::is_text(p.first) && inbox::is_text(p.second); });
}

// "/x?a=1&&b" gives a with "1" and b with ""; the empty piece is dropped. A '+' in the path stays
// as it is. The router reads form bodies with this too, by putting "?" in front.
Target parse_target(const std::string& target) {
  Target t;
  const std::size_t q = target.find('?');
  t.path = percent_decode(target.substr(0, q), false);
  if (q == std::string::npos) return t;
  const std::string query = target.substr(q + 1);
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      t.params.emplace_back(percent_decode(pair.substr(0, eq), true),
                            eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
    }
    start = end + 1;
  }
  return t;
}

CookieValue cookie_value(const Request& request, const std::string& name) {
  CookieValue found;
  const auto lines = request.equal_range(boost::beast::http::field::cookie);
  for (auto line = lines.first; line != lines.second; ++line) {
    const std::string header(line->value());
    for (std::size_t start = 0; start < header.size();) {
      std::size_t end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      const std::string pair = boost::algorithm::trim_copy(header.substr(start, end - start));
      // The "=" is part of the comparison, so a cookie whose name merely begins with name does not
      // match.
      if (pair.compare(0, name.size() + 1, name + "=") == 0) {
        // The first value is kept; a second one, even if equal, sets the flag and leaves the
        // decision to the caller.
        if (found.value) found.duplicated = true;
        else found.value = percent_decode(pair.substr(name.size() + 1), false);
      }
      start = end + 1;
    }
  }
  return found;
}

std::size_t header_count(const Request& request, const std::string& name) {
  const auto lines = request.equal_range(name);
  return static_cast<std::size_t>(std::distance(lines.first, lines.second));
}

std::string joined_header(const Request& request, const std::string& name) {
  std::string out;
  const auto lines = request.equal_range(name);
  for (auto line = lines.first; line != lines.second; ++line) {
    if (!out.empty()) out += ", ";
    out += std::string(line->value());
  }
  return out;
}

bool host_allowed(const std::string& host, const std::vector<std::string>& allowed) {
  std::string name = boost::algorithm::to_lower_copy(host);
  if (!name.empty() && name[0] == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = name.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && all_digits(rest.substr(1)))) return false;
    // For "[::1]:8080" the bracket closes at 4, so the 3 characters from 1 on are left: "::1".
    name = name.substr(1, close - 1);
  } else {
    // IPv6 needs its brackets here: a bare "::1" would lose its last group as a port.
    const std::size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
      if (!all_digits(name.substr(colon + 1))) return false;
      name = name.substr(0, colon);
    }
  }
  if (name.empty()) return false;
  if (name == "localhost") return true;
  // A loopback literal only, read as an address: "127.evil" is a name.
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(name, ec);
  if (!ec) {
    if (address.is_loopback()) return true;
    if (address.is_v6() && address.to_v6().is_v4_mapped() &&
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback()) {
      return true;
    }
  }
  // The port has been cut off by now, so the allowed names are compared without one.
  for (const std::string& a : allowed) {
    if (boost::algorithm::iequals(a, name)) return true;
  }
  return false;
}

// A missing Accept reads as empty and so counts as asking for data; weights are not looked at.
bool wants_html(const Request& request) {
  return boost::algorithm::icontains(std::string(request[boost::beast::http::field::accept]), "text/html");
}

}  // namespace inbox
