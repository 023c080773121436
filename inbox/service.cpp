#include "inbox/service.h"

#include <filesystem>

#include "inbox/alerts/alerts.h"
#include "inbox/desk/desk.h"
#include "inbox/desk/pages.h"
#include "inbox/http/access.h"
#include "inbox/http/router.h"
#include "inbox/intake/intake.h"
#include "inbox/log.h"
#include "inbox/metrics.h"
#include "inbox/readiness.h"
#include "inbox/routes.h"
#include "inbox/store/committer.h"
#include "inbox/logs/archive.h"
#include "inbox/store/migrations.h"
#include "inbox/store/privacy.h"
#include "inbox/store/store.h"
#include "inbox/triage/grouper.h"
#include "inbox/store/group_book.h"
#include "inbox/utc.h"
#include "inbox/work_pool.h"

namespace inbox {
namespace {

namespace http = boost::beast::http;

// What every answer carries: pages are built from players' text, so the
// browser runs nothing, frames nothing and sends no Referer out of them.
Headers security_headers() {
  return {{"Content-Security-Policy",
           "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
           "frame-ancestors 'none'; base-uri 'none'"},
          {"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Referrer-Policy", "no-referrer"}};
}

// A field of the access log as one word of plain ASCII: a method or a
// proxy's X-Forwarded-For is the client's text, and a space, quote or
// control byte in it would forge the line's other fields or a line of its own.
std::string log_field(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

Server::Server(const Config& config) : config_(config), metrics_(new Metrics) {
  std::vector<Address> trusted;
  std::string error;
  if (!parse_addresses(config_.trusted_proxies, trusted, error)) throw std::invalid_argument("--trusted-proxies: " + error);
  // Every option is checked before the store opens and the grouper starts:
  // a start that fails never leaves a pass running on a store it frees.
  DeskConfig desk_config{config_.storage, config_.log_charset, {}, {}, {}, nullptr, nullptr};
  desk_config.line_index.folder = config_.no_log_index ? std::string()
                                  : !config_.log_index.empty() ? config_.log_index
                                  : is_postgres(config_.database) ? std::string("snagpost-log-index")
                                      : config_.database + ".log-index";
  desk_config.line_index.max_bytes = static_cast<uint64_t>(config_.log_index_mb) << 20;
  desk_config.line_index.max_entry_bytes = static_cast<uint64_t>(config_.log_index_entry_mb) << 20;
  if (!parse_type_names(config_.report_types, desk_config.types, error))
    throw std::invalid_argument("--report-types: " + error);
  std::vector<StaffToken> entries;
  if (!parse_tokens(config_.token, entries, error)) throw std::invalid_argument("SNAGPOST_INBOX_TOKEN: " + error);
  std::string tokens = config_.token;
  if (config_.token.empty()) {
    // No token configured: one is made, and the desk's address printed
    // with it, so that nobody, this machine's users and a proxy on it
    // included, reads the desk without it. It is the operator's own, and
    // may do all.
    config_.token = random_secret().substr(0, 32);
    tokens = ":" + config_.token + ":admin";
    token_made_ = true;
  }
  store_ = open_store(config_.database, config_.store_readers);
  readiness_.reset(new Readiness(*store_));
  Metrics* metrics = metrics_.get();
  // The parsed posts waiting for the store are held to the bodies' budget
  // too: their bodies' share of it is given back at the reply deadline,
  // and what they hold must not grow past it while the store stalls.
  committer_.reset(new Committer(*store_, 1000, 10000, config_.limits.body_budget,
                                 [metrics](std::size_t batch, double seconds, bool stored) {
                                   metrics->commit(batch, seconds, stored);
                                   if (!stored) metrics->store_error();
                                 }));
  pool_.reset(new WorkPool(config_.pool_threads, config_.pool_queue));
  logs_.reset(new WorkPool(config_.log_threads, config_.log_queue));
  groups_.reset(new GroupBook(*store_));
  GrouperConfig grouping;
  grouping.storage = config_.storage;
  grouping.log_charset = config_.log_charset;
  grouping.archive_wait = std::chrono::seconds(config_.archive_wait);
  grouping.retry_every = std::chrono::seconds(config_.archive_retry);
  grouper_.reset(new Grouper(*groups_, grouping));
  AlertConfig alerting;
  for (const std::string& url : config_.webhooks) alerting.hooks.push_back(Webhook{url, false});
  for (const std::string& url : config_.chat_webhooks) alerting.hooks.push_back(Webhook{url, true});
  alerting.desk_url = config_.desk_url;
  alerting.new_group_reports = config_.alert_new_reports;
  alerting.spike_reports = config_.alert_spike_reports;
  alerting.spike_factor = config_.alert_spike_factor;
  alerting.interval = std::chrono::milliseconds(static_cast<int64_t>(config_.alert_interval * 1000));
  alerting.first_retry = std::chrono::milliseconds(static_cast<int64_t>(config_.alert_retry * 1000));
  alerts_.reset(new Alerts(*store_, alerting));
  if (config_.retain_days > 0 && config_.storage.empty()) {
    Log() << "snagpost-inbox: --retain-days without --storage purges the reports but not their archives\n";
  }
  audit_.reset(new AuditLog(*store_));
  audit_->start();
  // An erased or purged report's archive goes from the storage folder, as
  // the desk finds it from the report's logurl.
  const std::string storage = config_.storage;
  privacy_.reset(new Privacy(*store_, [storage](const std::string& logurl) {
    const auto path = archive_path(storage, logurl);
    if (!path) return Forgot::Nothing;
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (!ec) return Forgot::Removed;
    Log() << "snagpost-inbox: cannot remove " << *path << ": " << ec.message() << "\n";
    return Forgot::Failed;
  }));
  // The grouper starts once the schema's later work is done: until the
  // reports' indexes are built, each placement would read every report.
  // A regrouping marks the reports first, batch by batch, while posts are
  // taken.
  upgrader_.reset(new Upgrader(*store_, config_.upgrade_batch, [this](const Stopping& stopping) {
    if (config_.regroup) {
      try {
        groups_->regroup(stopping);
        if (!stopping()) Log() << "snagpost-inbox: every report is to be grouped anew; the grouper starts\n";
      } catch (const std::exception& e) {
        Log() << "snagpost-inbox: the regrouping stopped: " << e.what() << "\n";
      }
    }
    std::lock_guard<std::mutex> lock(grouper_mutex_);
    if (!grouper_stopped_ && !stopping()) grouper_->start();
    // The retention reads the reports by when they were received, whose
    // index is the schema's later work.
    if (!grouper_stopped_ && !stopping() && config_.retain_days > 0) {
      AuditLog* audit = audit_.get();
      const int days = config_.retain_days;
      privacy_->start_retention(days, std::chrono::seconds(config_.retain_check), [audit, days](const Removed& r) {
        audit->record(AuditEntry{0, "", "retention", "", "retention", "older than " + std::to_string(days) + " days",
                                 "{\"reports\":" + std::to_string(r.reports) + ",\"archives\":" +
                                     std::to_string(r.archives) + ",\"kept\":" + std::to_string(r.kept) + "}"});
      });
    }
  }));
  desk_config.staff = staff_names(config_.token);
  desk_config.privacy = privacy_.get();
  desk_config.audit = audit_.get();
  desk_.reset(new Desk(*store_, *groups_, desk_config));
  if (config_.post_rate > 0) rate_.reset(new RateLimit(config_.post_rate, config_.limits.ipv6_prefix));

  WorkPool* pool = pool_.get();
  Offload offload = [pool](std::function<void()> job) { return pool->submit(std::move(job)); };
  ClientOffload by_client = [pool](const std::string& client, std::function<void()> job, std::function<void()> refused) {
    return pool->submit(client, std::move(job), std::move(refused));
  };
  WorkPool* lane = logs_.get();
  ClientOffload log_lane = [lane](const std::string& client, std::function<void()> job, std::function<void()> refused) {
    return lane->submit(client, std::move(job), std::move(refused));
  };
  Intake* intake = new Intake(*committer_, rate_.get(), config_.limits.reply_deadline, config_.fill_in_days);
  intake_.reset(intake);
  Readiness* readiness = readiness_.get();
  std::vector<Route> routes = route_table(RouteTargets{config_.path, config_.open_metrics, *intake, *desk_, *metrics,
                                                       [readiness] { return readiness->ready(); },
                                                       [this] { return metrics_->text(http_->connections()); },
                                                       audit_.get()});
  const bool log = config_.access_log;
  Observer observer = [metrics, log](const Answered& a) {
    metrics->request(a.route, a.method, a.status);
    if (!log) return;
    // One line a request: never the query (it may hold a token) or a body.
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", a.ms);
    log_line(utc() + " " + log_field(a.client) + " " + log_field(a.method) + " " + log_field(a.route) + " " +
             std::to_string(a.status) + " " + std::to_string(a.bytes) + " " + ms + "ms");
  };
  // The form tokens are keyed by the staff tokens themselves, so every
  // instance that shares them makes the same form token for a staff member.
  router_.reset(new Router(RouterConfig{tokens, form_token(config_.token, "form secret"),
                                        config_.allowed_hosts, trusted, render_error},
                           std::move(routes), by_client, observer, log_lane));
  HttpLimits limits = config_.limits;
  limits.unlimited_peers = trusted;
  limits.headers = security_headers();
  limits.max_large_body = router_->largest_body();
  limits.body_limit_of = [router = router_.get()](const Request& header, const std::string& peer) {
    return router->body_limit(header, peer);
  };
  Router* router = router_.get();
  // What the HTTP layer answers itself goes to the same log, under no route.
  Refused refused = [observer](const std::string& peer, const std::string& method, unsigned status) {
    const std::string none = "-";
    observer(Answered{none, method, peer, status, 0, 0});
  };
  http_.reset(new HttpServer(
      limits,
      [router](std::shared_ptr<const Request> request, const std::string& peer, Reply reply) {
        router->dispatch(std::move(request), peer, std::move(reply));
      },
      offload, refused,
      // The go-ahead for a body comes only once its route and access allow it.
      [router](const Request& header, const std::string& peer) { return router->screen(header, peer); }));
  alerts_->start();
  upgrader_->start();  // and then the grouper
}

Server::~Server() {
  http_.reset();
  upgrader_.reset();
  alerts_.reset();
  privacy_.reset();
  audit_.reset();
  grouper_.reset();
  committer_.reset();
  readiness_.reset();
}

bool Server::bind(std::string& error) { return http_->listen(config_.listen, config_.port, error); }

int Server::port() const { return http_->port(); }

namespace {

// What each part gets at stop after the requests' grace.
constexpr std::chrono::milliseconds kPoolStop{400}, kLogsStop{200}, kGrouperStop{300}, kAlertsStop{100},
    kCommitterStop{500}, kReadinessStop{100}, kUpgraderStop{100}, kPrivacyStop{10};

}  // namespace

std::chrono::milliseconds Server::stop_budget() const {
  return config_.limits.grace + kPoolStop + kLogsStop + kGrouperStop + kAlertsStop + kCommitterStop + kReadinessStop +
         kUpgraderStop + 2 * kPrivacyStop;
}

bool Server::serve() {
  http_->serve();
  // Posts already taken are stored before the database closes; a store
  // that does not answer gets a moment, not forever.
  // The upgrader is told first: its batch or index build ends while the
  // pool finishes.
  upgrader_->stop_soon();
  privacy_->stop_soon();
  const bool pool_done = pool_->stop(kPoolStop);
  const bool logs_done = logs_->stop(kLogsStop);
  // What the pool's last requests told the audit is written while the rest stops.
  audit_->stop_soon();
  const bool upgraded = upgrader_->stop(kUpgraderStop);
  bool grouped = true;
  {
    std::lock_guard<std::mutex> lock(grouper_mutex_);
    grouper_stopped_ = true;
    grouped = grouper_->stop(kGrouperStop);
  }
  // A webhook call in flight is ended; the alert is sent by the next start.
  const bool alerted = alerts_->stop(kAlertsStop);
  const bool stored = committer_->stop(kCommitterStop);
  const bool looked = readiness_->stop(kReadinessStop);
  // Both were told at once and had the others' stops to end in.
  const bool purged = privacy_->stop(kPrivacyStop);
  const bool audited = audit_->stop(kPrivacyStop);
  return pool_done && logs_done && stored && grouped && alerted && looked && upgraded && purged && audited;
}

void Server::stop() { http_->stop(); }

}  // namespace inbox
