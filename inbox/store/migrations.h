// The schema's history, one numbered migration after another, and its
// runner, for both stores. A migration is a short step and later work:
// the step changes only what takes a moment (columns with a constant
// default, new tables) in a transaction of its own, without a time limit
// but with a lock_timeout, so it never holds the reports for long and is
// tried again when a long query holds them; the later work (filling new
// columns, indexes on the reports) goes in batches while the service
// runs, each batch recording how far it came, so a kill resumes there.
#ifndef SNAGPOST_INBOX_STORE_MIGRATIONS_H_
#define SNAGPOST_INBOX_STORE_MIGRATIONS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inbox/store/session.h"

namespace inbox {

class Store;

// How long an instance waits for the schema's lock and the step's own
// locks (another instance's step, a long query on the reports) before it
// gives up saying so.
constexpr std::chrono::seconds kSchemaWait{120};

// Brings the schema to kSchemaVersion, one step a transaction; transaction
// runs its work in a transaction (BEGIN IMMEDIATE on SQLite, whose lock is
// the schema's lock; on PostgreSQL the step takes an advisory lock first).
// A database that had no schema gets its later work done in the step too,
// since its tables are empty. Throws std::runtime_error when the schema is
// newer than this build's, or its locks were not had within kSchemaWait.
void migrate(const std::function<void(const Work&)>& transaction);

// The statements of one migration's step: what a database of an older
// version was made with (for tests and benchmarks of an upgrade).
std::vector<std::string> migration_step(int version, sql::Dialect dialect);

// One batch of the later work (at most batch reports, or one index), or
// none while another instance does it. Throws what the store throws.
enum class Upgrade { kDone, kWorked, kElsewhere };
Upgrade upgrade_some(Store& store, int64_t batch);

// What is left of the later work, as its tasks' names ("" when none).
std::string upgrade_pending(Store& store);

// The later work done in a thread of its own, batch after batch; a store
// that cannot be reached is tried again after a pause. done is called on
// that thread once nothing is left (at once when there was nothing), also
// when another instance did the work, and not when it stops first; it is
// handed whether the upgrader was asked to stop meanwhile.
using Stopping = std::function<bool()>;
class Upgrader {
 public:
  Upgrader(Store& store, int64_t batch, std::function<void(const Stopping&)> done = {})
      : store_(store), batch_(batch), done_(std::move(done)) {}
  ~Upgrader();
  Upgrader(const Upgrader&) = delete;
  Upgrader& operator=(const Upgrader&) = delete;

  void start();
  // Asks it to stop after the batch at hand, whose index build is cut short.
  void stop_soon();
  // False when the batch at hand did not end within wait: its thread is
  // left for the process to end, and the next start resumes the work.
  bool stop(std::chrono::milliseconds wait);

 private:
  void run();

  Store& store_;
  const int64_t batch_;
  const std::function<void(const Stopping&)> done_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::future<void> ended_;  // ready when run() returned
  std::thread thread_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_MIGRATIONS_H_
