// What stands in front of every route: the router finds a request's route
// in the table it is given (routes.cpp), and decides access, the Host rule
// and the form rule for state changes there, once; a handler sees only
// calls that passed them.
#ifndef SNAGPOST_INBOX_HTTP_ROUTER_H_
#define SNAGPOST_INBOX_HTTP_ROUTER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inbox/http/access.h"
#include "inbox/http/request.h"
#include "inbox/http/server.h"

namespace inbox {

// A request that passed its route's rules.
struct Call {
  std::shared_ptr<const Request> request;
  Target target;
  std::vector<std::string> captures;  // the pattern's {n} parts, in order
  Target form;                        // a form route's decoded body
  std::string client;                 // the client's address
  std::string who;                    // the staff name, or the client's address for an unnamed token
  std::string form_token;             // what this staff member's forms carry
  Role role = Role::Viewer;           // the staff member's; what a page shows depends on it
};

enum class Access {
  Anyone,  // players' posts, health checks
  Staff,   // a token, under one of this service's Host names
  Form,    // Staff, and a state change: same origin and the form token
  Api,     // Staff, with the token in an Authorization header: a tool's change,
           // which a page of another site cannot make a browser send
};

enum class Runs {
  Loop,  // on the event loop: answers without the store or a file
  Pool,  // on the work pool: may block on the store or an archive
  Logs,  // on the log lane: reads a log, which may take a while, on threads
         // of its own, so log reads queued up never hold up other pages
};

struct Route {
  boost::beast::http::verb method;
  std::string pattern;  // "/reports/{n}/entries/{n}": {n} is a run of digits
  Access access;
  Role needs;  // for a staff route: the least role that may call it
  Runs runs;
  std::function<void(const Call&, Reply)> handler;
  std::size_t max_body = 0;  // a body larger than the service's own may be; 0: the service's
};

// An error as a page, for a browser that asked for one.
using ErrorPage = std::function<std::string(unsigned status, const std::string& message)>;

struct RouterConfig {
  std::string tokens;  // "token", "name:token" or "name:token:role", comma-separated
  std::string secret;  // keys the form tokens
  std::vector<std::string> allowed_hosts;
  std::vector<Address> trusted_proxies;
  ErrorPage error_page;  // none: errors stay JSON
};

// Told of every answer: for the access log and the metrics.
struct Answered {
  const std::string& route;  // the route's pattern, "-" for none
  const std::string& method;
  const std::string& client;
  unsigned status;
  std::size_t bytes;  // of a body given whole; a file's or a stream's are not counted
  double ms;          // from the whole request to the answer
};
using Observer = std::function<void(const Answered&)>;

// Queues a pooled route's job under its client's name; false when it was
// refused at once. refused answers a job that lost its place later.
using ClientOffload =
    std::function<bool(const std::string& client, std::function<void()> job, std::function<void()> refused)>;

class Router {
 public:
  // logs: the lane for Runs::Logs routes; none: the pool.
  Router(RouterConfig config, std::vector<Route> routes, ClientOffload pool, Observer observer = nullptr,
         ClientOffload logs = nullptr);
  void dispatch(std::shared_ptr<const Request> request, const std::string& peer, Reply reply) const;
  // For a request whose body has not been sent yet: its refusal when its
  // route or its caller's access already decides one.
  std::optional<Response> screen(const Request& header, const std::string& peer) const;
  // How large a request's body may be, by its header: its route's own
  // limit where the route admits the caller, else 0 (the service's).
  std::size_t body_limit(const Request& header, const std::string& peer) const;
  // The largest of the routes' own limits.
  std::size_t largest_body() const;

 private:
  // The route of a request, with the call so far; refusal set when the
  // route, the address or the caller's access refuses it.
  const Route* route_of(const Request& request, const std::string& peer, Call& call,
                        std::optional<Response>& refusal) const;
  // What a response to request goes out as: uncached for staff routes, as
  // a page for a browser, and told to the observer.
  std::function<Response(Response)> finisher(const Request& request, const Route* route,
                                             const std::string& client) const;
  // The route for path and method; 404 or 405 in refusal when none.
  const Route* find(const std::string& path, boost::beast::http::verb method, std::vector<std::string>& captures,
                    Response& refusal) const;
  // The staff member a request is from; a refusal (403, 421, the token's
  // redirect) otherwise.
  bool admit(const Request& request, const Target& target, const std::string& peer, Call& call,
             Response& refusal) const;

  RouterConfig config_;
  std::vector<Route> routes_;
  ClientOffload pool_;
  Observer observer_;
  ClientOffload logs_;
};

// Whether pattern matches path, with the {n} parts in captures.
bool match_pattern(const std::string& pattern, const std::string& path, std::vector<std::string>& captures);

// Where the token's redirect goes: the path as one of this service's own
// (never "//host/..."), the query without the token.
std::string redirect_without_token(const Target& target);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_HTTP_ROUTER_H_
