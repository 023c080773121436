#include "inbox/http/access.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <stdexcept>

namespace inbox {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::optional<Address> parse_address(const std::string& text) {
  std::string t = boost::algorithm::trim_copy(text);
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  boost::system::error_code ec;
  Address a = boost::asio::ip::make_address(t, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool is_loopback(const std::string& address) {
  const auto a = parse_address(address);
  return a && a->is_loopback();
}

bool parse_addresses(const std::vector<std::string>& texts, std::vector<Address>& out, std::string& error) {
  for (const std::string& t : texts) {
    const auto a = parse_address(t);
    if (!a) {
      error = "not an IP address: " + t;
      return false;
    }
    out.push_back(*a);
  }
  return true;
}

bool is_trusted(const std::string& peer, const std::vector<Address>& trusted_proxies) {
  const auto a = parse_address(peer);
  return a && std::find(trusted_proxies.begin(), trusted_proxies.end(), *a) != trusted_proxies.end();
}

std::string client_address(const std::string& peer, const std::string& forwarded_for,
                           const std::vector<Address>& trusted_proxies) {
  if (!is_trusted(peer, trusted_proxies)) return peer;
  std::vector<std::string> entries;
  for (std::size_t start = 0; start <= forwarded_for.size();) {
    std::size_t end = forwarded_for.find(',', start);
    if (end == std::string::npos) end = forwarded_for.size();
    entries.push_back(boost::algorithm::trim_copy(forwarded_for.substr(start, end - start)));
    start = end + 1;
  }
  std::string client = peer;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    // An empty entry (a trailing comma) says nothing; text that is not an
    // address is taken as the client, which is then nobody's loopback.
    if (entry->empty()) continue;
    const auto a = parse_address(*entry);
    client = a ? a->to_string() : *entry;
    if (!a || !is_trusted(client, trusted_proxies)) return client;
  }
  return client;
}

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

// Each "token" or "name:token" entry of the configured list, as (name, token).
void for_each_entry(const std::string& configured,
                    const std::function<void(const std::string& name, const std::string& token, bool named)>& take) {
  for (std::size_t start = 0; start < configured.size();) {
    std::size_t end = configured.find(',', start);
    if (end == std::string::npos) end = configured.size();
    const std::string entry = configured.substr(start, end - start);
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) take(std::string(), entry, false);
    else take(entry.substr(0, colon), entry.substr(colon + 1), true);
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> matching_token(const std::string& given, const std::string& configured) {
  std::optional<std::string> found;
  // Every entry is compared, so the time taken tells nothing of which.
  for_each_entry(configured, [&](const std::string& name, const std::string& token, bool) {
    if (!token.empty() && same_secret(given, token) && !found) found = name;
  });
  return found;
}

std::vector<std::string> staff_names(const std::string& configured) {
  std::vector<std::string> names;
  for_each_entry(configured, [&](const std::string& name, const std::string&, bool named) {
    if (named && !name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  });
  return names;
}

std::string presented_token(const std::string& authorization, const std::string& cookie_token) {
  const bool bearer = authorization.size() > 7 && boost::algorithm::iequals(authorization.substr(0, 7), "bearer ");
  return bearer ? boost::algorithm::trim_copy(authorization.substr(7)) : cookie_token;
}

std::string random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system gives no random bytes");
  return hex(bytes, sizeof bytes);
}

std::string form_token(const std::string& secret, const std::string& staff) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string message = "form:" + staff;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  return hex(mac, length);
}

bool same_origin(const Request& request, bool https) {
  namespace http = boost::beast::http;
  const std::string site(request["Sec-Fetch-Site"]);
  if (!site.empty() && !boost::algorithm::iequals(site, "same-origin")) return false;
  const auto origins = request.equal_range(http::field::origin);
  if (origins.first == origins.second) return true;
  if (std::next(origins.first) != origins.second) return false;
  const std::string origin(origins.first->value());
  // Under "Referrer-Policy: no-referrer" a browser sends "Origin: null" even
  // from this service's own page; Sec-Fetch-Site, which no page can set,
  // then says where the form came from.
  if (origin == "null") return boost::algorithm::iequals(site, "same-origin");
  const std::string own = std::string(https ? "https://" : "http://") + std::string(request[http::field::host]);
  return boost::algorithm::iequals(origin, own);
}

}  // namespace inbox
