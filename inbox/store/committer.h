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
  // Told of every transaction: how many reports, how long, whether stored.
  using Observer = std::function<void(std::size_t batch, double seconds, bool stored)>;
  using Clock = std::chrono::steady_clock;
  // At most max_queued posts of at most max_bytes together wait, those in
  // the transaction under way included; one more is answered unavailable
  // at once, so a stalled database cannot gather posts without bound.
  explicit Committer(Store& store, std::size_t max_batch = 1000, std::size_t max_queued = 10000,
                     std::size_t max_bytes = 64 << 20, Observer observer = nullptr);
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // A post still waiting at its deadline is answered unavailable and never
  // stored: its client has been told to try again. One already in a
  // transaction by then is stored, and its retry is known by its key.
  void submit(Incoming incoming, Done done, Clock::time_point deadline = Clock::time_point::max());
  // Stores what is queued, answers it, and ends the thread; false when
  // the store did not finish within wait (a stalled database), and the
  // thread is left behind for the process to end.
  bool stop(std::chrono::milliseconds wait = std::chrono::hours(24));

 private:
  struct Waiting {
    Incoming incoming;
    Done done;
    Clock::time_point deadline;
    std::size_t bytes;
  };
  struct Answer {
    Done done;
    std::optional<int64_t> id;
    Failure why;
  };
  void run();
  void commit(std::vector<Incoming>& batch, std::vector<Done>& done);
  // Answers what was committed, on a thread of its own (see answered).
  void answer();
  void end_answers();
  // Takes the posts past their deadline off the queue's front, into late.
  void take_late(Clock::time_point now, std::vector<Done>& late);

  Store& store_;
  const std::size_t max_batch_;
  const std::size_t max_queued_;
  const std::size_t max_bytes_;
  const Observer observer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> queue_;
  std::size_t bytes_ = 0;  // of the queue and the transaction under way
  bool stopping_ = false;
  bool ended_ = false;
  std::condition_variable ended_signal_;
  // A transaction's answers, made and handed to their connections by the
  // answering thread, while the committer goes on with the next one: on
  // its thread they were a quarter of its time under load. As many wait as
  // posts are in flight, one a connection at most.
  std::mutex answers_mutex_;
  std::condition_variable answers_wake_;
  std::deque<std::vector<Answer>> answers_;
  bool answers_end_ = false;
  std::thread answerer_;
  std::thread thread_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_COMMITTER_H_
