// What the service counts, served at /metrics in Prometheus's text format.
#ifndef SNAGPOST_INBOX_METRICS_H_
#define SNAGPOST_INBOX_METRICS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace inbox {

struct Metrics {
  // route is the route's pattern ("-" for no route), never the address
  // asked for, and a method not HTTP's own is counted as OTHER, so the
  // label set stays bounded.
  void request(const std::string& route, const std::string& method, unsigned status);
  void commit(std::size_t batch, double seconds, bool stored);
  void store_error();
  std::string text(std::size_t open_connections) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, std::string, unsigned>, uint64_t> requests_;
  uint64_t posts_stored_ = 0;
  uint64_t commits_ = 0;
  uint64_t committed_reports_ = 0;
  double commit_seconds_ = 0;
  std::map<double, uint64_t> commit_latency_;  // upper bound in seconds -> count at or below it
  uint64_t store_errors_ = 0;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_METRICS_H_
