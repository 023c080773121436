// The embedded store: one SQLite file in WAL mode with synchronous=FULL.
// Writes go through one connection, reads through a few others (WAL lets
// them read while a commit syncs), so the pages never wait for a commit and
// one long search does not hold up the next page.
#ifndef SNAGPOST_INBOX_SQLITE_STORE_H_
#define SNAGPOST_INBOX_SQLITE_STORE_H_

#include <memory>
#include <mutex>
#include <string>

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
  sqlite3* writer_ = nullptr;
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unique_ptr<Posting> posting_;  // under write_mutex_
  std::unique_ptr<Session> writing_;  // write()'s statements, under write_mutex_
  ConnectionPool<Reader> readers_;
  std::mutex write_mutex_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_SQLITE_STORE_H_
