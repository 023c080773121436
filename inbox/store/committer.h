// Posts on their way into the store, committed in groups.
#ifndef SNAGPOST_INBOX_STORE_COMMITTER_H_
#define SNAGPOST_INBOX_STORE_COMMITTER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "inbox/store/store.h"

namespace inbox {

// Group commit: posts that arrive while a transaction is being synced
// wait, and the next transaction takes all of them; each is answered only
// after its own transaction is on disk. A transaction that fails is retried
// report by report, so one bad report cannot take others down, and each
// report that is not stored is logged with SQLite's message.
class Committer {
 public:
  // Why a report has no id: the database could not be reached (try
  // again), refused it, or holds another document under its key.
  enum class Failure { None, Unavailable, Refused, KeyTaken };
  // The report's id, or none with why.
  using Done = std::function<void(std::optional<int64_t> id, Failure why)>;
  // At most max_queued posts wait; one more is answered unavailable at
  // once, so a stalled database cannot gather posts without bound.
  // Told of every transaction: how many reports, how long, whether stored.
  using Observer = std::function<void(std::size_t batch, double seconds, bool stored)>;
  explicit Committer(Store& store, std::size_t max_batch = 1000, std::size_t max_queued = 10000,
                     Observer observer = nullptr);
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  void submit(Incoming incoming, Done done);
  // Stores what is queued, answers it, and ends the thread; false when
  // the store did not finish within wait (a stalled database), and the
  // thread is left behind for the process to end.
  bool stop(std::chrono::milliseconds wait = std::chrono::hours(24));

 private:
  void run();
  void commit(std::vector<Incoming>& batch, std::vector<Done>& done);

  Store& store_;
  const std::size_t max_batch_;
  const std::size_t max_queued_;
  const Observer observer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Incoming, Done>> queue_;
  bool stopping_ = false;
  bool ended_ = false;
  std::condition_variable ended_signal_;
  std::thread thread_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_COMMITTER_H_
