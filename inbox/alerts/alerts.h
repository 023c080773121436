// Staff told at once of what hurts players: a new group that has reached a
// count, a fixed group that regressed, a group whose last hour is far above
// its usual rate. A thread of its own looks every interval, queues the
// webhook calls in the store (so a restart loses none, and of several
// instances one tells each thing once) and makes them, trying a failed one
// again later and later. Posts never wait for it.
#ifndef SNAGPOST_INBOX_ALERTS_ALERTS_H_
#define SNAGPOST_INBOX_ALERTS_ALERTS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inbox/background.h"
#include "inbox/store/alert_book.h"
#include "inbox/store/store.h"

namespace inbox {

struct Webhook {
  std::string url;
  bool chat = false;  // a body of one "text" member, as chat services' incoming webhooks take
};

struct AlertConfig {
  std::vector<Webhook> hooks;  // none: nothing is looked for
  std::string desk_url;        // the desk's address as staff reach it, for links; empty: none
  int64_t new_group_reports = 10;
  int new_group_days = 7;  // a group first seen this long ago is not new
  int64_t spike_reports = 20;
  double spike_factor = 5;
  std::chrono::hours spike_quiet{6};  // a group told of a spike is not told again within
  std::chrono::milliseconds interval{30000};
  std::chrono::milliseconds timeout{10000};  // a call's
  std::chrono::milliseconds first_retry{30000};  // doubled each time, to an hour at most
  std::chrono::seconds give_up{86400};       // a call older than this is dropped
  int64_t max_queued = 10000;                // more is dropped, and said
};

// The body a webhook gets for one happening.
std::string alert_body(const Happening& h, const AlertConfig& config, bool chat, const std::string& at);

// A webhook's name in the queue: a digest of its address, so the address
// itself is never stored, and a call for a hook no longer configured is
// known as such.
std::string hook_target(const Webhook& hook);

class Alerts {
 public:
  Alerts(Store& store, AlertConfig config);
  ~Alerts();
  Alerts(const Alerts&) = delete;
  Alerts& operator=(const Alerts&) = delete;

  void start();
  bool stop(std::chrono::milliseconds wait);

  // What happened since the last look, queued; how many calls were queued.
  std::size_t look();
  // The calls due, made; how many were delivered.
  std::size_t send();

 private:
  void run();

  Store& store_;
  const AlertConfig config_;
  std::atomic<bool> stopping_{false};  // a call in flight looks at it
  Background thread_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_ALERTS_ALERTS_H_
