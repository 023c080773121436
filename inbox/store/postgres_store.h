// The shared store: a PostgreSQL database that any number of inbox
// instances use at once. Ids come from the database, every statement is
// parameterized, and a lost connection is made anew on the next use.
#ifndef SNAGPOST_INBOX_POSTGRES_STORE_H_
#define SNAGPOST_INBOX_POSTGRES_STORE_H_

#include <memory>
#include <mutex>
#include <string>

#include "inbox/store/pool.h"
#include "inbox/store/store.h"

namespace inbox {

class PostgresConnection;

class PostgresStore : public Store {
 public:
  // Connects (libpq connection string) and creates or migrates the schema
  // under an advisory lock, so instances starting together do not race;
  // refuses a schema newer than this build knows. Reads go through up to
  // readers connections at once; posts are written through one, other
  // writes through another.
  explicit PostgresStore(const std::string& conninfo, int readers = kDefaultReaders);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  AddResult add_all(const std::vector<Incoming>& reports) override;
  std::vector<StoredReport> find(const Query& query, int64_t& total, int clip = 0) override;
  std::optional<StoredReport> get(int64_t id) override;
  bool set_state(int64_t id, const std::string& state, const std::string& note, const std::string& by,
                 const std::string& at) override;
  int64_t newest_id() override;
  void write(const Work& work) override;
  void read(const Work& work) override;
  void check() override;
  void upgrade(const Work& work) override;
  void upgrade_alone(const std::string& statement) override;
  void interrupt_upgrade() override;

 private:
  void interrupt_upgrade_done();
  std::unique_ptr<PostgresConnection> writer_;  // the background passes', staff saves'
  std::unique_ptr<PostgresConnection> poster_;  // the posts' (see add_all)
  std::mutex post_mutex_;
  ConnectionPool<PostgresConnection> readers_;
  std::mutex write_mutex_;
  std::unique_ptr<PostgresConnection> upgrader_;  // made when the schema's later work first needs it
  std::mutex upgrade_mutex_;
  std::mutex cancel_mutex_;
  void* cancel_ = nullptr;  // the PGcancel of upgrade_alone's statement while it runs
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_POSTGRES_STORE_H_
