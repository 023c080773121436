// The reports received, in one SQLite file (WAL mode, synchronous=FULL).
// Writes go through one connection, reads through another, so the pages
// never wait for a commit's sync. Reports that arrive together are stored
// in one transaction (see Committer).
#ifndef SNAGPOST_INBOX_STORE_H_
#define SNAGPOST_INBOX_STORE_H_

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "inbox/report.h"

namespace inbox {

struct StoredReport {
  int64_t id = 0;
  std::string received;  // UTC, ISO 8601
  std::string sender;    // the client's address
  std::map<std::string, std::string> fields;
  std::string extra_json;
};

struct Query {
  std::string player;  // substring of playername
  std::string title;   // substring of title
  std::string type;    // exact report type
  std::string game;    // substring of gamename, or exact gameid
  int page = 1;
  int per_page = 50;
};

struct Incoming {
  Report report;
  std::string received;
  std::string sender;
};

// The schema this build knows; a database with a newer one is refused.
constexpr int kSchemaVersion = 1;

class Store {
 public:
  // Opens or creates the file and proves it can write there; throws
  // std::runtime_error with SQLite's message when it cannot.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores all of them in one transaction with one sync: their ids in
  // order, or none for each when the transaction failed (error says why).
  std::vector<std::optional<int64_t>> add_all(const std::vector<Incoming>& reports, std::string& error);
  // One report in a transaction of its own; throws when it cannot.
  int64_t add(const Report& report, const std::string& received, const std::string& sender);

  // Newest first; total receives the count of all matches. With clip,
  // every text is cut to clip + 1 characters in the database already, so
  // a page of long reports costs no more than a page of short ones.
  std::vector<StoredReport> find(const Query& query, int64_t& total, int clip = 0);
  std::optional<StoredReport> get(int64_t id);
  std::string journal_mode();

 private:
  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
  std::mutex write_mutex_;
  std::mutex read_mutex_;
};

// Group commit: posts that arrive while a transaction is being synced
// wait, and the next transaction takes all of them; each is answered only
// after its own transaction is on disk. A transaction that fails is retried
// report by report, so one bad report cannot take others down, and each
// report that is not stored is logged with SQLite's message.
class Committer {
 public:
  using Done = std::function<void(std::optional<int64_t> id)>;
  explicit Committer(Store& store, std::size_t max_batch = 1000);
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  void submit(Incoming incoming, Done done);
  // Stores what is queued, answers it, and ends the thread.
  void stop();

 private:
  void run();
  void commit(std::vector<Incoming>& batch, std::vector<Done>& done);

  Store& store_;
  const std::size_t max_batch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Incoming, Done>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_H_
