/*
 * Decides which route answers a request and whether the caller may use it, then runs the handler
 * and shapes the answer. route_of makes that decision in a fixed order: client address, target,
 * route, text, token, role. screen, body_limit and dispatch all go through it, so they judge
 * alike. dispatch adds the form checks, which need the body, and runs the handler at once or on a
 * pool. Refusals and handlers' answers both leave through the function that finisher returns. What
 * is learnt of a request is kept in its Call, not in the router.
 */
#include "inbox/http/router.h"

#include <boost/algorithm/string/predicate.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "common/percent_encode.h"

namespace inbox {
namespace {

namespace http = boost::beast::http;

const char kTokenCookie[] = "snagpost_token";

bool behind_https(const Request& request, const std::string& peer, const std::vector<Address>& trusted) {
  return is_trusted(peer, trusted) && boost::algorithm::iequals(std::string(request["X-Forwarded-Proto"]), "https");
}

// A browser that asked for a page gets its error as a page.
Response for_client(bool wants_html, const ErrorPage& error_page, Response r) {
  // Statuses below 400 pass unchanged, and so do errors a handler has already written in another
  // type.
  if (r.status < 400 || r.content_type != "application/json" || !wants_html || !error_page) return r;
  std::string message;
  try {
    // A body that is not a JSON object, or whose "error" is not text, throws here; the page is
    // then made with an empty message.
    message = nlohmann::json::parse(r.body).value("error", "");
  } catch (const nlohmann::json::exception&) {
  }
  r.content_type = "text/html; charset=utf-8";
  r.body = error_page(r.status, message);
  return r;
}

}  // namespace

// "/r/{n}" matches "/r/42" and captures "42". {n} takes all the digits it finds, so a pattern with
// a digit right after it cannot match. After false, captures may hold leftovers.
bool match_pattern(const std::string& pattern, const std::string& path, std::vector<std::string>& captures) {
  captures.clear();
  std::size_t p = 0, q = 0;
  while (p < pattern.size()) {
    if (pattern.compare(p, 3, "{n}") == 0) {
      const std::size_t start = q;
      while (q < path.size() && path[q] >= '0' && path[q] <= '9') ++q;
      if (q == start || q - start > 18) return false;  // an id fits in 63 bits
      captures.push_back(path.substr(start, q - start));
      p += 3;
    } else {
      if (q >= path.size() || path[q] != pattern[p]) return false;
      ++p, ++q;
    }
  }
  // The whole path must be used up: "/r" does not match "/r/".
  return q == path.size();
}

// The path "//a\b/" with token=x and q=1 gives "/a/b/?q=1". Backslashes split too, since browsers
// read them as slashes.
std::string redirect_without_token(const Target& target) {
  std::string location;
  for (std::size_t start = 0; start < target.path.size();) {
    std::size_t slash = target.path.find_first_of("/\\", start);
    if (slash == std::string::npos) slash = target.path.size();
    // Empty segments go: "//evil.example/x" must not leave this service.
    if (slash > start) location += "/" + percent_encode(target.path.substr(start, slash - start));
    start = slash + 1;
  }
  // The last slash is put back because patterns match exactly; a path of slashes alone becomes
  // "/".
  if (location.empty() || (!target.path.empty() && target.path.back() == '/')) location += "/";
  std::string query;
  for (const auto& p : target.params) {
    // All parameters named token are dropped; one left over would make admit redirect again
    // without end.
    if (p.first != "token") query += (query.empty() ? "?" : "&") + percent_encode(p.first) + "=" + percent_encode(p.second);
  }
  return location + query;
}

// observer and logs may be empty: finisher then reports nothing, and dispatch sends log routes to
// pool.
Router::Router(RouterConfig config, std::vector<Route> routes, ClientOffload pool, Observer observer,
               ClientOffload logs)
    : config_(std::move(config)),
      routes_(std::move(routes)),
      pool_(std::move(pool)),
      observer_(std::move(observer)),
      logs_(std::move(logs)) {}

// The first route that fits both path and method wins, so the order of routes_ counts. Methods of
// routes that fit the path alone are gathered: with GET and POST there, a DELETE gets 405 and
// "GET, POST".
const Route* Router::find(const std::string& path, http::verb method, std::vector<std::string>& captures,
                          Response& refusal) const {
  std::string allowed;
  for (const Route& route : routes_) {
    if (!match_pattern(route.pattern, path, captures)) continue;
    if (route.method == method) return &route;
    allowed += (allowed.empty() ? "" : ", ") + std::string(http::to_string(route.method));
  }
  if (allowed.empty()) {
    refusal = json_error(404, "no such page");
  } else {
    refusal = json_error(405, "this address is used with " + allowed);
    refusal.headers.emplace_back("Allow", allowed);
  }
  return nullptr;
}

// False means that refusal is the answer, which includes the 303 after a good "?token=".
// call.client must be set beforehand. On true, who, form_token and role are filled in.
bool Router::admit(const Request& request, const Target& target, const std::string& peer, Call& call,
                   Response& refusal) const {
  // A page in a staff browser that some other site's name resolves to
  // this machine (DNS rebinding) must get nothing.
  if (!host_allowed(std::string(request[http::field::host]), config_.allowed_hosts)) {
    refusal = json_error(421, "these pages answer only under this service's own names");
    return false;
  }
  const bool https = behind_https(request, peer, config_.trusted_proxies);
  if (target.has("token")) {
    if (!matching_token(target.param("token"), config_.tokens)) {
      refusal = json_error(403, "that access token is not this service's");
      return false;
    }
    // Once: the token moves into a cookie, and out of the address bar,
    // the history and every link on the page.
    const std::string location = redirect_without_token(target);
    refusal = json_error(303, "see " + location);
    refusal.headers.emplace_back("Location", location);
    // The value is encoded so that a ';' in a token cannot end it; cookie_value decodes it again.
    // Secure is left out on plain http, where a browser may refuse to keep or send such a cookie.
    refusal.headers.emplace_back("Set-Cookie", std::string(kTokenCookie) + "=" + percent_encode(target.param("token")) +
                                                   "; Path=/; HttpOnly; SameSite=Strict" + (https ? "; Secure" : ""));
    return false;
  }
  const CookieValue cookie = cookie_value(request, kTokenCookie);
  // Nothing tells which of two cookies this service set, so neither is chosen.
  if (cookie.duplicated) {
    refusal = json_error(400, "the access cookie is given twice; clear this site's cookies and sign in again");
    return false;
  }
  const std::string given =
      presented_token(std::string(request[http::field::authorization]), cookie.value.value_or(std::string()));
  const auto staff = given.empty() ? std::nullopt : matching_staff(given, config_.tokens);
  if (!staff) {
    refusal = json_error(403, "these pages need an access token: open the address the service printed at start");
    return false;
  }
  // An unnamed member's changes go under the client address, but the form token is made from the
  // empty name, so it stays good when that address changes.
  call.who = staff->name.empty() ? call.client : staff->name;
  call.form_token = form_token(config_.secret, staff->name);
  call.role = staff->role;
  return true;
}

// The route is returned even when refusal is set, so that finisher can still name it. It is null
// only with refusal set, so callers test refusal before using the route.
const Route* Router::route_of(const Request& request, const std::string& peer, Call& call,
                              std::optional<Response>& refusal) const {
  // Both are set before the checks: admit falls back on the client, and find needs the decoded
  // path.
  call.client = client_address(peer, joined_header(request, "X-Forwarded-For"), config_.trusted_proxies);
  call.target = parse_target(std::string(request.target()));
  Response r;
  const Route* route = find(call.target.path, request.method(), call.captures, r);
  if (route == nullptr) {
    refusal = std::move(r);
  } else if (!call.target.is_text()) {
    refusal = json_error(400, "the address is not UTF-8 text");
  } else if (route->access == Access::Api &&
             presented_token(std::string(request[http::field::authorization]), std::string()).empty()) {
    // The cookie is left out of this test on purpose of the rule that an Api route needs the
    // header; a request with just the cookie gets 401. With the header it still passes through
    // admit.
    refusal = json_error(401, "this address takes the token as \"Authorization: Bearer <token>\"");
    refusal->headers.emplace_back("WWW-Authenticate", "Bearer");
  } else if (route->access != Access::Anyone && !admit(request, call.target, peer, call, r)) {
    refusal = std::move(r);
  } else if (route->access != Access::Anyone && call.role < route->needs) {
    // The comparison relies on Role's values rising with what a role may do.
    refusal = json_error(403, std::string("this needs the ") + role_name(route->needs) + " role; your token's is " +
                                  role_name(call.role));
  }
  return route;
}

std::function<Response(Response)> Router::finisher(const Request& request, const Route* route,
                                                   const std::string& client) const {
  const bool staff = route != nullptr && route->access != Access::Anyone;
  // The time runs from here to the answer, so it includes any wait for a pool thread.
  const auto started = std::chrono::steady_clock::now();
  // A copy of all it needs: a pooled handler may answer after the router is gone.
  return [staff, started, observer = observer_, error_page = config_.error_page, client, method = std::string(request.method_string()),
          html = wants_html(request), pattern = route != nullptr ? route->pattern : std::string("-")](Response r) {
    // Players' contact details stay out of every cache, refusals included.
    if (staff) r.headers.emplace_back("Cache-Control", "no-store");
    // This comes before the observer, so that the size it is told is that of the body sent.
    r = for_client(html, error_page, std::move(r));
    if (observer) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      observer(Answered{pattern, method, client, r.status, r.body.size(), ms});
    }
    return r;
  };
}

// Needs no body, so the Origin and csrf checks are left to dispatch. A refusal is reported to the
// observer here; dispatching the same request afterwards would report it twice.
std::optional<Response> Router::screen(const Request& header, const std::string& peer) const {
  Call call;
  std::optional<Response> refusal;
  const Route* route = route_of(header, peer, call, refusal);
  if (!refusal) return std::nullopt;
  return finisher(header, route, call.client)(std::move(*refusal));
}

// A refused request gets 0, and the observer is not told.
std::size_t Router::body_limit(const Request& header, const std::string& peer) const {
  Call call;
  std::optional<Response> refusal;
  const Route* route = route_of(header, peer, call, refusal);
  return route != nullptr && !refusal ? route->max_body : 0;
}

std::size_t Router::largest_body() const {
  std::size_t most = 0;
  for (const Route& route : routes_) most = std::max(most, route.max_body);
  return most;
}

void Router::dispatch(std::shared_ptr<const Request> request, const std::string& peer, Reply reply) const {
  Call call;
  std::optional<Response> refusal;
  const Route* route = route_of(*request, peer, call, refusal);
  auto answer = [reply, finish = finisher(*request, route, call.client)](Response r) { reply(finish(std::move(r))); };
  // Past this line route is not null.
  if (refusal) return answer(std::move(*refusal));
  if (route->access == Access::Form) {
    const bool https = behind_https(*request, peer, config_.trusted_proxies);
    if (!same_origin(*request, https)) {
      return answer(json_error(403, "the form is not from this service's own page"));
    }
    // The "?" makes parse_target read the body as a query, which leaves the path empty.
    call.form = parse_target("?" + request->body());
    // The form's token must be this staff member's own: a page of another
    // site can make the browser post, but can neither read nor forge it.
    if (!same_secret(call.form.param("csrf"), call.form_token)) {
      return answer(json_error(403, "the form is not from this service's own page; reload it and try again"));
    }
    if (!call.form.is_text()) return answer(json_error(400, "the form is not UTF-8 text"));
  }
  // Moved only now, after the last use of *request; the call then keeps the request alive for a
  // handler that answers later.
  call.request = std::move(request);
  if (route->runs == Runs::Loop) return route->handler(call, answer);
  // Copied, since the queued job may outlive the router and its routes.
  auto handler = route->handler;
  // Queued under the client's address, so that clients take the pool's
  // threads in turn and a flood from a few addresses keeps nobody else out.
  const std::string client = call.client;
  // Log routes take their own lane when one was given; otherwise they share the pool.
  const ClientOffload& lane = route->runs == Runs::Logs && logs_ ? logs_ : pool_;
  const bool queued = lane(
      client, [handler, call = std::move(call), answer] { handler(call, answer); },
      [answer] { answer(busy_error("the service is busy; try again later")); });
  // A job that was not taken is answered here, or the client would get no reply. This counts on
  // the lane calling neither function when it returns false.
  if (!queued) answer(busy_error("the service is busy; try again later"));
}

}  // namespace inbox
