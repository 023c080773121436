#include "inbox/routes.h"

#include "inbox/desk/desk.h"
#include "inbox/intake/intake.h"
#include "inbox/log.h"
#include "inbox/metrics.h"
#include "inbox/openapi_json.h"
#include "inbox/store/store.h"
#include "inbox/style_css.h"

namespace inbox {
namespace {

namespace http = boost::beast::http;
using V = http::verb;
using Handler = std::function<void(const Call&, Reply)>;

constexpr Runs loop = Runs::Loop;
constexpr Runs pool = Runs::Pool;
constexpr Runs logs = Runs::Logs;

// A route's access, as the wrapper its line starts with.
Route guarded(Access access, V method, std::string pattern, Runs runs, Handler handler) {
  return Route{method, std::move(pattern), access, runs, std::move(handler)};
}
Route anyone(V method, std::string pattern, Runs runs, Handler handler) {
  return guarded(Access::Anyone, method, std::move(pattern), runs, std::move(handler));
}
Route staff(V method, std::string pattern, Runs runs, Handler handler) {
  return guarded(Access::Staff, method, std::move(pattern), runs, std::move(handler));
}
Route form(V method, std::string pattern, Runs runs, Handler handler) {
  return guarded(Access::Form, method, std::move(pattern), runs, std::move(handler));
}
Route api(V method, std::string pattern, Runs runs, Handler handler) {
  return guarded(Access::Api, method, std::move(pattern), runs, std::move(handler));
}

Response text_reply(std::string body, const char* type = "text/plain; charset=utf-8") {
  Response r;
  r.content_type = type;
  r.body = std::move(body);
  return r;
}

}  // namespace

std::vector<Route> route_table(const RouteTargets& t) {
  Desk* desk_ = &t.desk;
  Metrics* metrics = &t.metrics;
  Intake* intake = &t.intake;
  // A desk handler on the pool: a store that cannot be reached is 503, any
  // other failure 500, and both are answered at once.
  auto desk = [desk_, metrics](Response (Desk::*page)(const Call&)) {
    return [desk_, metrics, page](const Call& call, Reply reply) {
      try {
        reply((desk_->*page)(call));
      } catch (const StoreUnavailable& e) {
        metrics->store_error();
        Log() << "snagpost-inbox: the store did not answer: " << e.what() << "\n";
        reply(busy_error("the reports' database cannot be reached now; try again later"));
      } catch (const std::exception& e) {
        metrics->store_error();
        Log() << "snagpost-inbox: " << call.target.path << " failed: " << e.what() << "\n";
        reply(json_error(500, "the page could not be made"));
      }
    };
  };
  const auto ready = t.ready;
  const auto metrics_text = t.metrics_text;
  const Access metrics_access = t.open_metrics ? Access::Anyone : Access::Staff;
  // clang-format off
  return {
      anyone(V::post, t.post_path,                 loop, [intake](const Call& c, Reply r) { intake->post(c, std::move(r)); }),
      anyone(V::get,  "/style.css",                loop, [](const Call&, Reply r) {
               Response css = text_reply(kStyle, "text/css; charset=utf-8");
               css.headers.emplace_back("Cache-Control", "max-age=3600");
               r(std::move(css)); }),
      anyone(V::get,  "/healthz",                  loop, [](const Call&, Reply r) { r(text_reply("ok\n")); }),
      anyone(V::get,  "/readyz",                   loop, [ready](const Call&, Reply r) {
               if (ready()) r(text_reply("ready\n"));
               else r(busy_error("the reports' database cannot be reached now")); }),
      guarded(metrics_access, V::get, "/metrics",  pool, [metrics_text](const Call&, Reply r) {
               r(text_reply(metrics_text(), "text/plain; version=0.0.4")); }),
      staff(V::get,   "/",                         pool, desk(&Desk::list)),
      staff(V::get,   "/api/reports",              pool, desk(&Desk::api_reports)),
      staff(V::get,   "/api/reports/{n}",          pool, desk(&Desk::api_report)),
      staff(V::get,   "/api/groups",               pool, desk(&Desk::api_groups)),
      staff(V::get,   "/api/groups/{n}",           pool, desk(&Desk::api_group)),
      api(V::post,    "/api/groups/{n}/events",    pool, desk(&Desk::api_group_events)),
      anyone(V::get,  "/api/openapi.json",         loop, [](const Call&, Reply r) { r(text_reply(kOpenApi, "application/json")); }),
      staff(V::get,   "/groups",                   pool, desk(&Desk::groups)),
      staff(V::get,   "/groups/{n}",               pool, desk(&Desk::group)),
      form(V::post,   "/groups/{n}/events",        pool, desk(&Desk::group_events)),
      form(V::post,   "/groups/{n}/merge",         pool, desk(&Desk::merge)),
      form(V::post,   "/reports/{n}/split",        pool, desk(&Desk::split)),
      staff(V::get,   "/zone",                     loop, [desk_](const Call& c, Reply r) { r(desk_->zone(c)); }),
      staff(V::get,   "/export.csv",               pool, desk(&Desk::export_csv)),
      staff(V::get,   "/export.json",              pool, desk(&Desk::export_json)),
      staff(V::get,   "/overview",                 pool, desk(&Desk::overview)),
      staff(V::get,   "/reports/{n}",              pool, desk(&Desk::report)),
      form(V::post,   "/reports/{n}/state",        pool, desk(&Desk::set_state)),
      staff(V::get,   "/reports/{n}/archive",      pool, desk(&Desk::archive)),
      staff(V::get,   "/reports/{n}/entries/{n}",  logs, desk(&Desk::entry)),
      staff(V::get,   "/reports/{n}/entries/{n}/raw", logs, desk(&Desk::entry_raw)),
  };
  // clang-format on
}

}  // namespace inbox
