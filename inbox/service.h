// snagpost-inbox: receives the tool's reports over HTTP, stores them, and
// serves the support staff's desk. Reports come from every player's
// machine, so the report endpoint is open and bounded; the desk holds
// players' contact details, so it answers only with a staff token and only
// under a Host name that is this machine's or the operator's.
//
// The house (one library a room; see CMakeLists.txt): model/ is the report,
// http/ speaks HTTP and decides access, store/ keeps the reports and the
// groups, intake/ reads a posted report, triage/ decides its group, logs/
// reads players' log archives, desk/ is the staff's pages, routes.cpp is
// the table of every address with its access, and this file wires them
// together.
#ifndef SNAGPOST_INBOX_SERVICE_H_
#define SNAGPOST_INBOX_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inbox/config.h"

namespace inbox {

class Store;
class Committer;
class Desk;
class Router;
class WorkPool;
struct Metrics;
class RateLimit;
class Intake;
class GroupBook;
class Grouper;
class Upgrader;
class Readiness;
class Alerts;
class Privacy;
class AuditLog;

class Server {
 public:
  explicit Server(const Config& config);  // opens the database; throws on failure
  ~Server();
  // Binds the address; false with a reason when it cannot.
  bool bind(std::string& error);
  int port() const;
  // The staff tokens in force: the configured ones, or the one made at start.
  const std::string& tokens() const { return config_.token; }
  bool token_was_made() const { return token_made_; }
  // Serves until stop() is called from another thread and the requests in
  // flight have been answered; false when the store did not finish its
  // work in time (a database that stopped answering), in which case the
  // process must end without waiting for it.
  bool serve();
  void stop();
  // The longest serve() takes to return after stop(): the requests' grace,
  // then a moment each for the pool, the grouper, the alerts, the
  // committer, the store's readiness check, the retention and the audit.
  std::chrono::milliseconds stop_budget() const;

 private:
  Config config_;
  bool token_made_ = false;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Committer> committer_;
  std::unique_ptr<Readiness> readiness_;
  std::unique_ptr<WorkPool> pool_;
  std::unique_ptr<WorkPool> logs_;  // the log lane
  std::unique_ptr<GroupBook> groups_;
  std::unique_ptr<Grouper> grouper_;
  std::mutex grouper_mutex_;  // the grouper starts on the upgrader's thread
  bool grouper_stopped_ = false;
  std::unique_ptr<Alerts> alerts_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<Privacy> privacy_;    // its retention starts on the upgrader's thread
  std::unique_ptr<Upgrader> upgrader_;  // after the grouper: it goes first, as it starts the grouper
  std::unique_ptr<Desk> desk_;
  std::unique_ptr<RateLimit> rate_;
  std::unique_ptr<Intake> intake_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_SERVICE_H_
