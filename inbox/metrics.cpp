/*
 * Keeps running totals of answered requests, store commits and store errors, and prints them as
 * one Prometheus page. The recording calls may come from several threads in any order, as each
 * takes the same mutex. Printing holds that mutex for the whole page, so its totals belong to one
 * moment. Nothing here lowers or resets a total.
 */
#include "inbox/metrics.h"

#include <ostream>  // boost/utility/string_view.hpp needs it

#include <boost/beast/http/verb.hpp>

#include <cstdio>

namespace inbox {
namespace {

const double kBounds[] = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};

// Six significant digits without trailing zeros: 1 prints as 1, where std::to_string gives
// 1.000000, and 1234567.8 as 1.23457e+06.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Escapes what would end or break a quoted label value: a backslash, a quote or a line break.
std::string label(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// A method is a label only when it is one of HTTP's own: any client can
// send any token there, and each new one would be a series kept for good.
std::string method_label(const std::string& method) {
  // Beast knows no verb "-", so it is let through before the lookup. The lookup is case-sensitive:
  // get is counted as OTHER.
  if (method == "-") return method;
  return boost::beast::http::string_to_verb(method) == boost::beast::http::verb::unknown ? "OTHER" : method;
}

}  // namespace

void Metrics::request(const std::string& route, const std::string& method, unsigned status) {
  // Built before the lock is taken, so no other thread waits on these string copies.
  auto key = std::make_tuple(route, method_label(method), status);
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_[std::move(key)];
}

void Metrics::commit(std::size_t batch, double seconds, bool stored) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++commits_;
  committed_reports_ += batch;
  commit_seconds_ += seconds;
  // With stored false the batch still counts as a commit, with its reports and time.
  if (stored) posts_stored_ += batch;
  for (double bound : kBounds) {
    // Buckets are cumulative: 0.03 seconds adds to 0.05, 0.1, 0.5, 1 and 5. Seven seconds adds to
    // none and shows only under +Inf, printed from commits_.
    if (seconds <= bound) ++commit_latency_[bound];
  }
}

void Metrics::store_error() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++store_errors_;
}

std::string Metrics::text(std::size_t open_connections) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  out += "# HELP snagpost_inbox_requests_total Requests answered, by route and status.\n"
         "# TYPE snagpost_inbox_requests_total counter\n";
  for (const auto& r : requests_) {
    out += "snagpost_inbox_requests_total{route=\"" + label(std::get<0>(r.first)) + "\",method=\"" +
           label(std::get<1>(r.first)) + "\",status=\"" + std::to_string(std::get<2>(r.first)) + "\"} " +
           std::to_string(r.second) + "\n";
  }
  out += "# HELP snagpost_inbox_posts_stored_total Reports stored.\n# TYPE snagpost_inbox_posts_stored_total counter\n"
         "snagpost_inbox_posts_stored_total " + std::to_string(posts_stored_) + "\n";
  out += "# HELP snagpost_inbox_commit_batch_reports Reports a transaction took.\n"
         "# TYPE snagpost_inbox_commit_batch_reports summary\n"
         "snagpost_inbox_commit_batch_reports_sum " + std::to_string(committed_reports_) + "\n"
         "snagpost_inbox_commit_batch_reports_count " + std::to_string(commits_) + "\n";
  out += "# HELP snagpost_inbox_commit_seconds How long a transaction took.\n"
         "# TYPE snagpost_inbox_commit_seconds histogram\n";
  for (double bound : kBounds) {
    // A bound that no commit has met yet is absent from the map and prints as 0.
    const auto it = commit_latency_.find(bound);
    out += "snagpost_inbox_commit_seconds_bucket{le=\"" + number(bound) + "\"} " +
           std::to_string(it == commit_latency_.end() ? 0 : it->second) + "\n";
  }
  out += "snagpost_inbox_commit_seconds_bucket{le=\"+Inf\"} " + std::to_string(commits_) + "\n"
         "snagpost_inbox_commit_seconds_sum " + number(commit_seconds_) + "\n"
         "snagpost_inbox_commit_seconds_count " + std::to_string(commits_) + "\n";
  out += "# HELP snagpost_inbox_store_errors_total Store calls that failed.\n"
         "# TYPE snagpost_inbox_store_errors_total counter\n"
         "snagpost_inbox_store_errors_total " + std::to_string(store_errors_) + "\n";
  out += "# HELP snagpost_inbox_open_connections Connections open now.\n"
         "# TYPE snagpost_inbox_open_connections gauge\n"
         "snagpost_inbox_open_connections " + std::to_string(open_connections) + "\n";
  return out;
}

}  // namespace inbox
