// snagpost-inbox: receives the tool's reports over HTTP, stores them, and
// serves the support staff's pages. Reports come from every player's
// machine, so the report endpoint is open and bounded; the pages hold
// players' contact details, so they answer only this machine (or the token)
// and only under a Host name that is this machine's or the operator's.
#ifndef SNAGPOST_INBOX_SERVER_H_
#define SNAGPOST_INBOX_SERVER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inbox/http_server.h"

namespace inbox {

class Store;
class Committer;

struct Config {
  std::string listen = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string path = "/feedback";
  std::string database = "snagpost-inbox.db";
  std::string storage;  // the FTP server's storage folder; empty: archives not shown
  std::string token;    // access token for clients off this machine; empty: none get in
  std::vector<std::string> allowed_hosts;   // Host names the pages answer besides loopback ones
  std::vector<std::string> trusted_proxies;  // peers whose X-Forwarded-For is believed
  std::string log_charset = "WINDOWS-1252";   // the players' ANSI code page, for logs that are not UTF-8
  HttpLimits limits;
};

bool is_loopback(const std::string& address);

// Whether a Host header names this machine (a loopback literal or
// "localhost", with or without a port) or one of allowed.
bool host_allowed(const std::string& host, const std::vector<std::string>& allowed);

// The address of the client behind peer: the last X-Forwarded-For entry
// when peer is a trusted proxy, else peer itself.
std::string client_address(const std::string& peer, const std::string& forwarded_for,
                           const std::vector<std::string>& trusted_proxies);

// Whether a client at remote may see the staff pages: always from this
// machine, from elsewhere only with the configured token, given as
// "Authorization: Bearer <token>" (the scheme in any case) or the cookie
// that "?token=" sets.
bool access_allowed(const std::string& remote, const std::string& authorization, const std::string& cookie_token,
                    const std::string& configured_token);

// The configured tokens are "token" or "name:token" entries separated by
// commas; the name is what a state change is stored under. The matching
// entry's name ("" for an unnamed one) or nothing.
std::optional<std::string> matching_token(const std::string& given, const std::string& configured);
// Who the staff client is: the name of its token, "" for a client on this
// machine without one, nothing for a client that may not see the pages.
std::optional<std::string> staff_name(const std::string& remote, const std::string& authorization,
                                      const std::string& cookie_token, const std::string& configured_tokens);

class Server {
 public:
  explicit Server(const Config& config);  // opens the database; throws on failure
  ~Server();
  // Binds the address; false with a reason when it cannot.
  bool bind(std::string& error);
  int port() const { return http_->port(); }
  // Serves until stop() is called from another thread and the requests in
  // flight have been answered.
  void serve();
  void stop();

 private:
  void handle(const Request& request, const std::string& peer, Reply reply);
  void post_report(const Request& request, const std::string& client, Reply reply);
  Response staff_page(const Request& request, const std::string& peer, const std::string& client);

  Config config_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Committer> committer_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_SERVER_H_
