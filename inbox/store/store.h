// The reports received, in a SQLite file (the embedded default) or in a
// PostgreSQL database that any number of instances share. Reports that
// arrive together are stored in one transaction (see Committer).
#ifndef SNAGPOST_INBOX_STORE_H_
#define SNAGPOST_INBOX_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "inbox/model/report.h"
#include "inbox/store/session.h"

namespace inbox {

// Where a keyset page starts: after the row of this sort key (the sort
// column's first kIndexedChars characters; empty for the received order)
// and id, in the query's order.
struct After {
  std::string key;
  int64_t id = 0;
};

// A search; every filter left empty matches all. Substrings match with
// case folded in every script (NFKC, see folded), on both stores alike,
// the player's name as the background pass folded it.
struct Query {
  std::string player;   // substring of playername
  // "This player's reports": exact player id and account (playername),
  // each when given.
  std::optional<std::string> player_id;
  std::optional<std::string> account;
  std::string title;    // substring of title
  std::string type;     // exact report type
  std::string game;     // substring of gamename, or exact gameid
  std::string version;  // exact game version
  std::string text;     // full-text: words, "phrases" and -excluded ones of title, content and note
  std::string from;     // first day received, YYYY-MM-DD
  std::string to;       // last day received, YYYY-MM-DD
  std::string state;    // exact triage state
  bool has_logs = false;
  int64_t group = 0;    // only this group's reports
  int page = 1;
  int per_page = 50;
  std::string sort = "received";  // received, player, game, type, title, state
  int64_t count_cap = 0;          // count matches up to this many and one more; 0: all
  bool ascending = false;
  // Keyset paging, for an export: only ids at most up_to and below below
  // (0: no bound), and no count of all matches.
  int64_t up_to = 0;
  int64_t below = 0;
  // Keyset paging in any order (the API's cursor); no count either.
  std::optional<After> after;
};

// The schema this build knows; a database with a newer one is refused.
// 1: the reports; 2: their triage state and note; 3: the documents'
// digests, which find a report posted again; 4: the groups and their
// history; 5: search words made off the post's path, and the posts' keys;
// 6: keys of a bounded size (see sql::bounded_keys); 7: the words of
// full-text search compared byte for byte; 8: groups keyed by what broke,
// with the grouping rules; 9: merges that join groups, and the states
// fixed in V, ignored and regressed; 10: the modules' linker maps; 11: the
// audit of staff actions, and the indexes an erasure finds a player's
// reports by; 12: crash text searched, names folded in every script, CJK
// words as pairs of characters; 13: counts a group's version a day; 14: the
// alerts' marks and queue; 15: a post's key found by its prefix on SQLite
// (see sql::key_prefix_column); 16: SQLite's posts arrive in a table of
// their own (see sql::arrivals_table).
constexpr int kSchemaVersion = 16;

// The database cannot be reached now (a lost connection, a lock another
// process holds, a statement that timed out); callers answer 503 and try
// again later.
class StoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AddResult {
  std::vector<std::optional<int64_t>> ids;  // in order; none for each when the transaction failed
  std::vector<bool> key_taken;              // in order: not stored, its key being another document's
  bool committed = false;
  std::string error;                        // why, in the database's words
  bool unavailable = false;                 // the database could not be reached
};

// Marks the calling thread, while it lives, as a background pass's: its
// reads and writes take the reports as they are, without waiting for the
// store to file those that are still arriving (see sql::arrivals_table);
// the pass comes back for them. Any other thread's see every report
// acknowledged before.
class BehindArrivals {
 public:
  BehindArrivals();
  ~BehindArrivals();
  BehindArrivals(const BehindArrivals&) = delete;
  BehindArrivals& operator=(const BehindArrivals&) = delete;
  static bool here();

 private:
  bool was_;
};

// Where the reports are kept: one interface, a SQLite file or a PostgreSQL
// database behind it. Safe to use from several threads.
class Store {
 public:
  virtual ~Store() = default;
  // Stores all of them in one transaction with one sync.
  virtual AddResult add_all(const std::vector<Incoming>& reports) = 0;
  // Newest first; total receives the count of all matches (not counted,
  // and left 0, for a keyset query). With clip,
  // every text is cut to clip + 1 characters in the database already, so
  // a page of long reports costs no more than a page of short ones.
  // Throws StoreUnavailable when the database cannot be reached.
  virtual std::vector<StoredReport> find(const Query& query, int64_t& total, int clip = 0) = 0;
  virtual std::optional<StoredReport> get(int64_t id) = 0;
  // Sets a report's triage state and note, with who did it and when; false
  // when there is no such report.
  virtual bool set_state(int64_t id, const std::string& state, const std::string& note, const std::string& by,
                         const std::string& at) = 0;

  // The newest report's id, 0 when there is none.
  virtual int64_t newest_id() = 0;

  // work's statements in one transaction on the writing connection,
  // committed when work returns and rolled back when it throws.
  virtual void write(const Work& work) = 0;
  // work's statements on a reading connection, in one snapshot, which
  // holds every report acknowledged before.
  virtual void read(const Work& work) = 0;

  // The schema's later work (see migrations.h), on a connection of its own
  // where the store has several, so an index built there holds up no post:
  // work in one transaction, and one statement outside any, without a
  // time limit.
  virtual void upgrade(const Work& work) = 0;
  virtual void upgrade_alone(const std::string& statement) = 0;
  // Ends the statement upgrade_alone runs now, from another thread, where
  // the store can (a stopping service does not wait for an index build).
  virtual void interrupt_upgrade() {}
  // Runs a statement on the writing connection, as a post's commit would;
  // throws StoreUnavailable (or another error) when it cannot.
  virtual void check() = 0;

  // One report in a transaction of its own; throws when it cannot.
  int64_t add(const Report& report, const std::string& received, const std::string& sender);
};

// Reading connections a store opens unless told otherwise.
constexpr int kDefaultReaders = 4;

// A PostgreSQL store for a libpq connection string ("postgresql://...",
// "postgres://..." or "host=... dbname=..."), a SQLite file for anything
// else. Creates or migrates the schema; throws std::runtime_error with the
// database's message when it cannot.
// Reads (pages, searches, the grouper's) go through up to readers
// connections at once.
std::unique_ptr<Store> open_store(const std::string& database, int readers = kDefaultReaders);

// True when database names a PostgreSQL server rather than a file.
bool is_postgres(const std::string& database);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_H_
