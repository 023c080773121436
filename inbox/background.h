// A thread of the service's own, for a pass that runs beside the requests
// (the grouper, the alerts, the retention, the audit's writer).
#ifndef SNAGPOST_INBOX_BACKGROUND_H_
#define SNAGPOST_INBOX_BACKGROUND_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace inbox {

// A thread of its own that is asked to stop and then waited for a bounded
// time: a pass inside a store that stopped answering is left for the
// process to end.
class Background {
 public:
  ~Background() { stop(std::chrono::milliseconds(500)); }
  void start(std::function<void()> run);
  // Asks it to stop; what it does now ends first.
  void stop_soon();
  // False when it did not end within wait: its thread is then left.
  bool stop(std::chrono::milliseconds wait);
  bool stopping();
  // Waits up to pause; true once asked to stop.
  bool rest(std::chrono::milliseconds pause);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::future<void> ended_;  // ready when run returned
  std::thread thread_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_BACKGROUND_H_
