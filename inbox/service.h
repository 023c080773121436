// snagpost-inbox: receives the tool's reports over HTTP, stores them, and
// serves the support staff's desk. Reports come from every player's
// machine, so the report endpoint is open and bounded; the desk holds
// players' contact details, so it answers only with a staff token and only
// under a Host name that is this machine's or the operator's.
//
// The house: http/ speaks HTTP, store/ keeps the reports, desk/ is the
// staff's pages, intake.h reads a posted report, routes.h is the table of
// every address with its access rule, and this file wires them together.
#ifndef SNAGPOST_INBOX_SERVICE_H_
#define SNAGPOST_INBOX_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inbox/http/server.h"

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

struct Config {
  std::string listen = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string path = "/feedback";
  std::string database = "snagpost-inbox.db";
  std::string storage;  // the FTP server's storage folder; empty: archives not shown
  std::string token;    // staff tokens, "token" or "name:token" comma-separated; empty: one is made at start
  std::vector<std::string> allowed_hosts;    // Host names the desk answers besides loopback ones
  std::vector<std::string> trusted_proxies;  // peers whose X-Forwarded-For is believed, as IP addresses
  std::string log_charset = "WINDOWS-1252";  // the players' ANSI code page, for logs that are not UTF-8
  int pool_threads = 4;                      // for the store's and archives' work
  std::size_t pool_queue = 256;              // pooled requests waiting, shared fairly between clients
  int store_readers = 4;                     // the store's reading connections
  int post_rate = 0;                         // posts a minute from one client address; 0: no limit
  bool open_metrics = false;                 // /metrics without a token
  bool access_log = true;                    // a line a request on standard error
  int archive_wait = 600;                    // seconds a report's grouping waits for its archive
  int archive_retry = 30;                    // seconds between looks for awaited archives
  int fill_in_days = 30;                     // how long a report's logurl may be filled in under its key
  bool regroup = false;                      // at start: every report not split out is grouped anew
  std::string report_types;                  // "1:bug,2:freeze": the types' names on the desk
  int upgrade_batch = 1000;                  // reports a batch of the schema's later work fills
  HttpLimits limits;
};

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
  // then a moment each for the pool, the grouper, the committer and the
  // store's readiness check.
  std::chrono::milliseconds stop_budget() const;

 private:
  Config config_;
  bool token_made_ = false;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Committer> committer_;
  std::unique_ptr<Readiness> readiness_;
  std::unique_ptr<WorkPool> pool_;
  std::unique_ptr<GroupBook> groups_;
  std::unique_ptr<Grouper> grouper_;
  std::mutex grouper_mutex_;  // the grouper starts on the upgrader's thread
  bool grouper_stopped_ = false;
  std::unique_ptr<Upgrader> upgrader_;  // after the grouper: it goes first, as it starts the grouper
  std::unique_ptr<Desk> desk_;
  std::unique_ptr<RateLimit> rate_;
  std::unique_ptr<Intake> intake_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_SERVICE_H_
