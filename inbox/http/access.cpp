/*
 * Works out who is asking: the client's address behind the configured proxies, and the staff
 * member a token stands for. Addresses are compared after parsing, so two spellings of one address
 * are equal. The token lookups share one walker, for_each_entry, which reads the configured text
 * anew at each call; parse_tokens reports a bad role, while the other readers pass over it. The
 * form helpers tie a post to a staff name and to this service's origin. No state is kept between
 * calls.
 */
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

// Appends to out and stops at the first bad text, so on false the addresses before it are already
// in out.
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
  // From a peer that is no configured proxy the header is ignored, since that peer could have
  // written anything in it.
  if (!is_trusted(peer, trusted_proxies)) return peer;
  std::vector<std::string> entries;
  // The <= takes in the piece after a last comma too; an empty header gives one empty entry,
  // skipped below.
  for (std::size_t start = 0; start <= forwarded_for.size();) {
    std::size_t end = forwarded_for.find(',', start);
    if (end == std::string::npos) end = forwarded_for.size();
    entries.push_back(boost::algorithm::trim_copy(forwarded_for.substr(start, end - start)));
    start = end + 1;
  }
  std::string client = peer;
  // With trusted proxies P and Q and the header "X, C, Q" coming from P, Q is passed over and C is
  // returned; X is not looked at.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    // An empty entry (a trailing comma) says nothing; text that is not an
    // address is taken as the client, which is then nobody's loopback.
    if (entry->empty()) continue;
    const auto a = parse_address(*entry);
    client = a ? a->to_string() : *entry;
    if (!a || !is_trusted(client, trusted_proxies)) return client;
  }
  // All entries were trusted or empty: the leftmost address stands, or peer when there was none.
  return client;
}

// Differences are gathered with OR, so among equal lengths a mismatch in the first byte takes as
// many steps as one in the last.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {
const char* const kRoleNames[] = {"viewer", "triager", "admin"};  // in Role's order
}  // namespace

// The value is an unchecked index: a new Role needs its name at the same position in kRoleNames
// and a higher bound in parse_role.
const char* role_name(Role role) { return kRoleNames[static_cast<int>(role)]; }

std::optional<Role> parse_role(const std::string& text) {
  for (int r = 0; r < 3; ++r) {
    if (text == kRoleNames[r]) return static_cast<Role>(r);
  }
  return std::nullopt;
}

namespace {

// Each entry of the configured list; a bad role is told to bad and the
// entry skipped, so no token of it ever matches.
void for_each_entry(const std::string& configured, const std::function<void(const StaffToken&)>& take,
                    const std::function<void(const std::string&)>& bad = nullptr) {
  // A comma at the end adds no entry, but two in a row give an unnamed one with an empty token.
  // Spaces stay part of the entry.
  for (std::size_t start = 0; start < configured.size();) {
    std::size_t end = configured.find(',', start);
    if (end == std::string::npos) end = configured.size();
    const std::string entry = configured.substr(start, end - start);
    start = end + 1;
    StaffToken t;
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) {
      t.token = entry;
      take(t);
      continue;
    }
    t.named = true;
    t.name = entry.substr(0, colon);
    t.token = entry.substr(colon + 1);
    // In "ann:k1:admin" the rest after the name is "k1:admin"; its colon at 2 gives the role
    // "admin", and the token is cut to "k1". A further colon lands in the role text, which then
    // matches no role.
    const std::size_t second = t.token.find(':');
    if (second != std::string::npos) {
      const auto role = parse_role(t.token.substr(second + 1));
      if (!role) {
        if (bad) bad(entry);
        continue;
      }
      t.role = *role;
      t.token.resize(second);
    }
    take(t);
  }
}

}  // namespace

// The good entries reach out even when the result is false; error tells of the first bad one.
bool parse_tokens(const std::string& configured, std::vector<StaffToken>& out, std::string& error) {
  bool ok = true;
  for_each_entry(
      configured, [&](const StaffToken& t) { out.push_back(t); },
      [&](const std::string& entry) {
        if (!ok) return;
        ok = false;
        // The entry holds a token: only its name is told.
        error = "the entry of \"" + entry.substr(0, entry.find(':')) +
                "\" names a role that is none of viewer, triager, admin (entries are token, name:token or "
                "name:token:role; a token holds no ':')";
      });
  return ok;
}

std::optional<Staff> matching_staff(const std::string& given, const std::string& configured) {
  std::optional<Staff> found;
  // Every entry is compared, so the time taken tells nothing of which.
  for_each_entry(configured, [&](const StaffToken& t) {
    // !found stands last so that the comparison still runs after a match; of two entries with one
    // token the first wins. Empty tokens are passed over, so the entry "ann:" matches nobody.
    if (!t.token.empty() && same_secret(given, t.token) && !found) found = Staff{t.name, t.role};
  });
  return found;
}

// An unnamed match is an optional holding "", so callers must test the optional, not the text.
std::optional<std::string> matching_token(const std::string& given, const std::string& configured) {
  const auto staff = matching_staff(given, configured);
  if (!staff) return std::nullopt;
  return staff->name;
}

std::vector<std::string> staff_names(const std::string& configured) {
  std::vector<std::string> names;
  for_each_entry(configured, [&](const StaffToken& t) {
    if (t.named && !t.name.empty() && std::find(names.begin(), names.end(), t.name) == names.end()) {
      names.push_back(t.name);
    }
  });
  return names;
}

std::string presented_token(const std::string& authorization, const std::string& cookie_token) {
  // The scheme and its space are 7 characters, so "Bearer " with nothing after it falls back to
  // the cookie. A longer bearer header wins over the cookie, even when it trims to nothing.
  const bool bearer = authorization.size() > 7 && boost::algorithm::iequals(authorization.substr(0, 7), "bearer ");
  return bearer ? boost::algorithm::trim_copy(authorization.substr(7)) : cookie_token;
}

std::string random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system gives no random bytes");
  return hex(bytes, sizeof bytes);
}

// Nothing is stored: the same secret and name give the same token again, so a post is checked by
// computing it anew. Unnamed entries all sign "form:" and so share one token.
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
  // A missing header reads as empty and goes on to the Origin test; other values, "none" included,
  // end here.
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
