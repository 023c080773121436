// The reports received, in one SQLite file (WAL mode). Safe to use from
// the server's worker threads: every call is serialized.
#ifndef SNAGPOST_INBOX_STORE_H_
#define SNAGPOST_INBOX_STORE_H_

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

class Store {
 public:
  // Opens or creates the file; throws std::runtime_error when it cannot.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores one report whole (one transaction) and returns its id.
  int64_t add(const Report& report, const std::string& received, const std::string& sender);
  // Newest first; total receives the count of all matches.
  std::vector<StoredReport> find(const Query& query, int64_t& total);
  std::optional<StoredReport> get(int64_t id);
  std::string journal_mode();

 private:
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_H_
