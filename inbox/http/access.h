// Who is asking, and what they may do: decided once, in front of every
// route. Players' posts are open to all; the staff desk holds players'
// contact details and needs a token from everyone, this machine included,
// since behind a proxy on the same host every client is loopback.
#ifndef SNAGPOST_INBOX_HTTP_ACCESS_H_
#define SNAGPOST_INBOX_HTTP_ACCESS_H_

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

#include "inbox/http/server.h"

namespace inbox {

using Address = boost::asio::ip::address;

// An address as IP parses it (IPv4-mapped IPv6 taken as the IPv4 address,
// "[::1]" as "::1"); nothing for text that is no address.
std::optional<Address> parse_address(const std::string& text);

bool is_loopback(const std::string& address);

// The configured proxies, each parsed; false with the bad entry in error.
bool parse_addresses(const std::vector<std::string>& texts, std::vector<Address>& out, std::string& error);

bool is_trusted(const std::string& peer, const std::vector<Address>& trusted_proxies);

// The address of the client behind peer. X-Forwarded-For (every line, as
// joined_header gives it) is read from the right: each trusted proxy
// appended the address it saw, so the first entry from the right that is
// not a trusted proxy is the client; what stands left of it is the client's
// own say. Peer itself when it is not a trusted proxy.
std::string client_address(const std::string& peer, const std::string& forwarded_for,
                           const std::vector<Address>& trusted_proxies);

// What a staff member may do, each role all that the one before may and
// more: a viewer reads reports and logs but never a player's contact
// details (e-mail, phone, messenger id); a triager also sees those and
// triages; an admin also keeps the rules, the retention, the erasures and
// the audit.
enum class Role { Viewer = 0, Triager = 1, Admin = 2 };
const char* role_name(Role role);
std::optional<Role> parse_role(const std::string& text);

// The configured tokens are "token", "name:token" or "name:token:role"
// entries separated by commas; the name is what a change is stored under.
// An entry without a role is a triager's, as every token was before roles.
struct StaffToken {
  std::string name;  // "" for an unnamed entry
  std::string token;
  Role role = Role::Triager;
  bool named = false;
};
// Every entry; false with the bad one in error (a role that is none of
// viewer, triager, admin: a token itself holds no ':').
bool parse_tokens(const std::string& configured, std::vector<StaffToken>& out, std::string& error);

// Who a matching token is.
struct Staff {
  std::string name;  // "" for an unnamed entry
  Role role = Role::Triager;
};
std::optional<Staff> matching_staff(const std::string& given, const std::string& configured);
// The matching entry's name ("" for an unnamed one) or nothing.
std::optional<std::string> matching_token(const std::string& given, const std::string& configured);

// The names of the named entries, each once, in their order.
std::vector<std::string> staff_names(const std::string& configured);

// The token a request carries: "Authorization: Bearer <token>" (the scheme
// in any case), else the cookie that "?token=" sets.
std::string presented_token(const std::string& authorization, const std::string& cookie_token);

// 32 random bytes as 64 hex digits, from the system's generator.
std::string random_secret();

// The form token of a staff member: an HMAC-SHA256 of the server's secret
// and the staff name, so a token is good only for the one who got it, and
// no other page can plant one.
std::string form_token(const std::string& secret, const std::string& staff);

// Constant-time comparison, so a secret cannot be guessed byte by byte.
bool same_secret(const std::string& a, const std::string& b);

// Whether a state change comes from this service's own pages: Origin, when
// sent, is this service's origin (scheme and Host), and Sec-Fetch-Site,
// when sent, says same-origin ("Origin: null", which no-referrer pages
// send, only with that). A client that sends neither (a tool, an old
// browser) is left to the form token.
bool same_origin(const Request& request, bool https);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_HTTP_ACCESS_H_
