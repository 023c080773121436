// The route table: every address the service answers, one line each, with
// who may call it and where it runs. Adding a route is a line there and a
// handler in its room; the router (http/router.h) decides each line's
// access in front of it.
#ifndef SNAGPOST_INBOX_ROUTES_H_
#define SNAGPOST_INBOX_ROUTES_H_

#include <functional>
#include <string>
#include <vector>

#include "inbox/http/router.h"

namespace inbox {

class AuditLog;
class Desk;
class Intake;
struct Metrics;

// What the routes answer with.
struct RouteTargets {
  std::string post_path;      // where players post their reports
  bool open_metrics = false;  // /metrics without a token
  Intake& intake;
  Desk& desk;
  Metrics& metrics;                           // told of the desk's store errors
  std::function<bool()> ready;                // the store's last health check
  std::function<std::string()> metrics_text;  // /metrics's body
  AuditLog* audit = nullptr;                  // told of every change a staff route made
};

std::vector<Route> route_table(const RouteTargets& targets);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_ROUTES_H_
