/*
 * Builds the router's table in three steps. Small wrappers turn a line's method, pattern, role,
 * lane and handler into a Route. The desk's pages are member functions, so a lambda adapts each to
 * the handler form and turns its exceptions into answers. A last pass then puts the audit in front
 * of the change routes. The handlers keep plain pointers to the desk, the intake, the metrics and
 * the audit, so those four must outlive the table.
 */
#include "inbox/routes.h"

#include <algorithm>

#include "inbox/desk/desk.h"
#include "inbox/intake/intake.h"
#include "inbox/log.h"
#include "inbox/metrics.h"
#include "inbox/openapi_json.h"
#include "inbox/store/privacy.h"
#include "inbox/store/store.h"
#include "inbox/style_css.h"

namespace inbox {
namespace {

namespace http = boost::beast::http;
using V = http::verb;
using Handler = std::function<void(const Call&, Reply)>;

// Short names that keep the table's columns narrow. The loop lines answer from memory or hand the
// call on. Most desk pages go to the pool, and the two pages of a log entry have the logs lane, so
// a queue of slow log reads does not stand in front of the other pages.
constexpr Runs loop = Runs::Loop;
constexpr Runs pool = Runs::Pool;
constexpr Runs logs = Runs::Logs;

// The least role a staff route needs, as its line's first word says.
constexpr Role viewer = Role::Viewer;
constexpr Role triager = Role::Triager;
constexpr Role admin = Role::Admin;

// A route's access, as the wrapper its line starts with.
Route guarded(Access access, Role needs, V method, std::string pattern, Runs runs, Handler handler) {
  // The values stand in the order Route takes them. The body limit is not among them; large() sets
  // it afterwards on the finished route.
  return Route{method, std::move(pattern), access, needs, runs, std::move(handler)};
}
// An open route names no role on its line, so viewer only fills the place.
Route anyone(V method, std::string pattern, Runs runs, Handler handler) {
  return guarded(Access::Anyone, viewer, method, std::move(pattern), runs, std::move(handler));
}
// For reads only: the audit pass in route_table() looks at Form and Api access, so a change
// declared with staff() would leave no audit entry.
Route staff(Role needs, V method, std::string pattern, Runs runs, Handler handler) {
  return guarded(Access::Staff, needs, method, std::move(pattern), runs, std::move(handler));
}
// Changes: a staff form or a tool's call.
Route form(Role needs, V method, std::string pattern, Runs runs, Handler handler) {
  return guarded(Access::Form, needs, method, std::move(pattern), runs, std::move(handler));
}
// Apart from form() only in its Access value, by which the router tells a tool's call from a
// browser's form. Both count as changes for the audit.
Route api(Role needs, V method, std::string pattern, Runs runs, Handler handler) {
  return guarded(Access::Api, needs, method, std::move(pattern), runs, std::move(handler));
}

// The routes whose handlers tell the audit themselves, as what they were
// given is a player's data the audit must not keep.
const char* const kAuditsItself[] = {"/erase", "/api/erase"};

// A change route's handler, its change told to the audit once it is made:
// who, where, and what the form or the body said (the form token left out).
Handler audited(AuditLog* audit, const Route& route) {
  // The handler is copied out of the route because the caller assigns the result back over
  // route.handler. The action is built once, from the pattern, such as "POST /groups/{n}/merge";
  // the path really called goes into the entry beside it, so entries can be matched by route and
  // by group.
  return [audit, handler = route.handler, action = std::string(http::to_string(route.method)) + " " + route.pattern](
             const Call& call, Reply reply) {
    // The reply is wrapped, not the return of the handler, because only the answer tells whether
    // the change was made, and a handler may give it after it has returned. That is also why the
    // call is copied in.
    handler(call, [audit, action, call, reply](Response r) {
      // A 200 or a redirect counts as a change made. A refusal, or the 500 that the desk wrapper
      // gives for an exception, leaves no entry.
      if (r.status < 400) {
        std::string detail;
        // A call without form fields is a tool's, and its detail is the body as sent.
        if (call.request != nullptr && call.form.params.empty()) detail = call.request->body();
        for (const auto& p : call.form.params) {
          // Fields id=3, csrf=x and into=7 become "id=3&into=7". The "&" depends on what detail
          // already holds, not on the field's position, so a token in first place leaves no stray
          // separator.
          if (p.first != "csrf") detail += (detail.empty() ? "" : "&") + p.first + "=" + p.second;
        }
        // The change is already made here, so a full queue must not turn the answer into a
        // failure: the loss is logged and the reply still goes out.
        if (!audit->record(AuditEntry{0, "", call.who, role_name(call.role), action, call.target.path, detail})) {
          Log() << "snagpost-inbox: a change of " << call.target.path << " could not be audited (the queue is full)\n";
        }
      }
      reply(std::move(r));
    });
  };
}

// A route that takes a body larger than the service's own limit.
Route large(std::size_t bytes, Route route) {
  // Takes a finished route, so it fits around any of the access wrappers and leaves their choices
  // alone.
  route.max_body = bytes;
  return route;
}

// Leaves the status at Response's default; callers that need more headers add them to the result,
// as the stylesheet's line does.
Response text_reply(std::string body, const char* type = "text/plain; charset=utf-8") {
  Response r;
  r.content_type = type;
  r.body = std::move(body);
  return r;
}

}  // namespace

// The targets may be a temporary, as they are where the service builds its router, so no handler
// may capture t itself. The referenced parts are taken as pointers and the two functions are
// copied below.
std::vector<Route> route_table(const RouteTargets& t) {
  Desk* desk_ = &t.desk;
  Metrics* metrics = &t.metrics;
  Intake* intake = &t.intake;
  // A desk handler on the pool: a store that cannot be reached is 503, any
  // other failure 500, and both are answered at once.
  auto desk = [desk_, metrics](Response (Desk::*page)(const Call&)) {
    // Runs once per request; the outer call, such as desk(&Desk::list), runs once while the table
    // is built and only fixes which page is meant.
    return [desk_, metrics, page](const Call& call, Reply reply) {
      try {
        reply((desk_->*page)(call));
      } catch (const StoreUnavailable& e) {
        // Catch clauses are tried in order, so the store's own error stands before the general one
        // to get its own status.
        metrics->store_error();
        Log() << "snagpost-inbox: the store did not answer: " << e.what() << "\n";
        reply(busy_error("the reports' database cannot be reached now; try again later"));
      } catch (const std::exception& e) {
        metrics->store_error();
        // The exception's text goes to the log alone; the client reads a fixed sentence.
        Log() << "snagpost-inbox: " << call.target.path << " failed: " << e.what() << "\n";
        reply(json_error(500, "the page could not be made"));
      }
    };
  };
  const auto ready = t.ready;
  const auto metrics_text = t.metrics_text;
  // An option decides this access at start, so the /metrics line calls guarded() directly instead
  // of a wrapper with a fixed access.
  const Access metrics_access = t.open_metrics ? Access::Anyone : Access::Staff;
  // clang-format off
  std::vector<Route> routes = {
      anyone(V::post, t.post_path,                 loop, [intake](const Call& c, Reply r) { intake->post(c, std::move(r)); }),
      anyone(V::get,  "/style.css",                loop, [](const Call&, Reply r) {
               Response css = text_reply(kStyle, "text/css; charset=utf-8");
               // A browser may keep the stylesheet for an hour, so a changed one can show up that
               // much later.
               css.headers.emplace_back("Cache-Control", "max-age=3600");
               r(std::move(css)); }),
      anyone(V::get,  "/healthz",                  loop, [](const Call&, Reply r) { r(text_reply("ok\n")); }),
      anyone(V::get,  "/readyz",                   loop, [ready](const Call&, Reply r) {
               // ready() reads the answer of the last look and does not ask the store, which is
               // why this line can run on the loop. /healthz asks nothing at all and only shows
               // that requests are answered.
               if (ready()) r(text_reply("ready\n"));
               else r(busy_error("the reports' database cannot be reached now")); }),
      guarded(metrics_access, viewer, V::get, "/metrics", pool, [metrics_text](const Call&, Reply r) {
               // The content type of the Prometheus text format.
               r(text_reply(metrics_text(), "text/plain; version=0.0.4")); }),
      staff(viewer,   V::get,   "/",                            pool, desk(&Desk::list)),
      staff(viewer,   V::get,   "/api/reports",                 pool, desk(&Desk::api_reports)),
      staff(viewer,   V::get,   "/api/reports/{n}",             pool, desk(&Desk::api_report)),
      staff(viewer,   V::get,   "/api/groups",                  pool, desk(&Desk::api_groups)),
      staff(viewer,   V::get,   "/api/groups/{n}",              pool, desk(&Desk::api_group)),
      api(triager,    V::post,  "/api/groups/{n}/events",       pool, desk(&Desk::api_group_events)),
      staff(viewer,   V::get,   "/api/groups/{n}/similar",      pool, desk(&Desk::api_similar)),
      api(triager,    V::post,  "/api/groups/merge",            pool, desk(&Desk::api_merge)),
      api(triager,    V::post,  "/api/reports/{n}/move",        pool, desk(&Desk::api_move)),
      large(kMaxMapBytes, api(triager, V::post, "/api/maps",        pool, desk(&Desk::upload_map))),
      anyone(V::get,  "/api/openapi.json",         loop, [](const Call&, Reply r) { r(text_reply(kOpenApi, "application/json")); }),
      staff(viewer,   V::get,   "/groups",                      pool, desk(&Desk::groups)),
      staff(viewer,   V::get,   "/groups/{n}",                  pool, desk(&Desk::group)),
      form(triager,   V::post,  "/groups/{n}/events",           pool, desk(&Desk::group_events)),
      form(triager,   V::post,  "/groups/{n}/merge",            pool, desk(&Desk::merge)),
      form(triager,   V::post,  "/groups/merge",                pool, desk(&Desk::merge_many)),
      form(triager,   V::post,  "/reports/{n}/move",            pool, desk(&Desk::move)),
      form(triager,   V::post,  "/reports/{n}/split",           pool, desk(&Desk::split)),
      staff(viewer,   V::get,   "/rules",                       pool, desk(&Desk::rules)),
      staff(viewer,   V::get,   "/rules/{n}",                   pool, desk(&Desk::rule)),
      form(admin,     V::post,  "/rules",                       pool, desk(&Desk::add_rule)),
      form(admin,     V::post,  "/rules/{n}",                   pool, desk(&Desk::edit_rule)),
      staff(viewer,   V::get,   "/api/rules",                   pool, desk(&Desk::api_rules)),
      staff(viewer,   V::get,   "/api/rules/{n}",               pool, desk(&Desk::api_rule)),
      api(admin,      V::post,  "/api/rules",                   pool, desk(&Desk::api_add_rule)),
      api(admin,      V::post,  "/api/rules/{n}",               pool, desk(&Desk::api_edit_rule)),
      staff(viewer,   V::get,   "/zone",                        loop, [desk_](const Call& c, Reply r) { r(desk_->zone(c)); }),
      staff(viewer,   V::get,   "/export.csv",                  pool, desk(&Desk::export_csv)),
      staff(viewer,   V::get,   "/export.json",                 pool, desk(&Desk::export_json)),
      staff(viewer,   V::get,   "/overview",                    pool, desk(&Desk::overview)),
      staff(viewer,   V::get,   "/reports/{n}",                 pool, desk(&Desk::report)),
      form(triager,   V::post,  "/reports/{n}/state",           pool, desk(&Desk::set_state)),
      staff(viewer,   V::get,   "/reports/{n}/archive",         pool, desk(&Desk::archive)),
      staff(viewer,   V::get,   "/reports/{n}/entries/{n}",     logs, desk(&Desk::entry)),
      staff(viewer,   V::get,   "/reports/{n}/entries/{n}/raw", logs, desk(&Desk::entry_raw)),
      staff(admin,    V::get,   "/audit",                       pool, desk(&Desk::audit)),
      staff(admin,    V::get,   "/api/audit",                   pool, desk(&Desk::api_audit)),
      staff(admin,    V::get,   "/erase",                       pool, desk(&Desk::erase_form)),
      form(admin,     V::post,  "/erase",                       pool, desk(&Desk::erase)),
      api(admin,      V::post,  "/api/erase",                   pool, desk(&Desk::api_erase)),
  };
  // clang-format on
  // Every change a staff member makes is audited, whichever route makes it.
  for (Route& route : routes) {
    // Taken from the access, not from a list, so a new form() or api() line is audited without
    // further work.
    const bool change = route.access == Access::Form || route.access == Access::Api;
    // Compares whole patterns, so renaming an erase route means renaming it in kAuditsItself too;
    // otherwise the wrapper would write the player's data into the audit.
    const bool itself = std::any_of(std::begin(kAuditsItself), std::end(kAuditsItself),
                                    [&](const char* p) { return route.pattern == p; });
    // Without an audit log the handlers stay as they are, and audited() never sees a null pointer.
    if (t.audit != nullptr && change && !itself) route.handler = audited(t.audit, route);
  }
  return routes;
}

}  // namespace inbox
