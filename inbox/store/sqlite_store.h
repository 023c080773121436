// The embedded store: one SQLite file in WAL mode with synchronous=FULL.
// Writes go through one connection, reads through a few others (WAL lets
// them read while a commit syncs), so the pages never wait for a commit and
// one long search does not hold up the next page.
#ifndef SNAGPOST_INBOX_SQLITE_STORE_H_
#define SNAGPOST_INBOX_SQLITE_STORE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "inbox/store/pool.h"
#include "inbox/store/session.h"
#include "inbox/store/store.h"

struct sqlite3;

namespace inbox {

class SqliteStore : public Store {
 public:
  // Opens or creates the file and proves it can write there; reads go
  // through up to readers connections at once.
  explicit SqliteStore(const std::string& path, int readers = kDefaultReaders);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  AddResult add_all(const std::vector<Incoming>& reports) override;
  std::vector<StoredReport> find(const Query& query, int64_t& total, int clip = 0) override;
  std::optional<StoredReport> get(int64_t id) override;
  bool set_state(int64_t id, const std::string& state, const std::string& note, const std::string& by,
                 const std::string& at) override;
  int64_t newest_id() override;
  void write(const Work& work) override;
  void read(const Work& work) override;
  void upgrade(const Work& work) override;
  void upgrade_alone(const std::string& statement) override;
  void check() override;
  std::string journal_mode();

  struct Reader;

 private:
  struct Posting;
  class Checkpointer;

  // The arrivals' move into the reports (see sql::arrivals_table).
  void move_in_background();
  // Every arrival there is now, a batch a transaction, the writer given
  // back to posts between batches; with lock held, and held again after.
  // Another process's lock is waited for only kSettleWait; a closing store
  // stops between batches.
  void move_arrivals(std::unique_lock<std::mutex>& lock);
  // Up to kMoveBatch arrivals up to id last and kMoveBytes, under
  // write_mutex_; how many.
  int64_t move_batch(int64_t last);
  // Before a read or a write, but a background pass's: the arrivals moved,
  // unless another process holds the file past kSettleWait or the disk is
  // full, when the read goes on without the latest posts.
  void settle();
  void settle_held(std::unique_lock<std::mutex>& lock);
  bool whole_keys();

  sqlite3* writer_ = nullptr;
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unique_ptr<Posting> posting_;  // under write_mutex_
  std::unique_ptr<Session> writing_;  // write()'s statements, under write_mutex_
  ConnectionPool<Reader> readers_;
  std::mutex write_mutex_;
  std::atomic<int> posts_waiting_{0};  // add_all calls waiting for write_mutex_

  std::atomic<int64_t> arrivals_{0};  // rows in arrivals; changed under write_mutex_
  std::atomic<int64_t> arrival_bytes_{0};  // and their documents' bytes
  std::mutex arrivals_mutex_;         // the rest, for the mover's thread
  std::condition_variable arrived_;
  std::chrono::steady_clock::time_point last_post_;
  std::chrono::steady_clock::time_point oldest_;  // when the oldest arrival came, about
  std::atomic<bool> stopping_{false};  // set under arrivals_mutex_
  std::thread mover_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_SQLITE_STORE_H_
