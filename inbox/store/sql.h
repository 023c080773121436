// The SQL that both stores share, written with '?' placeholders; the
// PostgreSQL store numbers them. Every value is a bound parameter.
#ifndef SNAGPOST_INBOX_STORE_SQL_H_
#define SNAGPOST_INBOX_STORE_SQL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "inbox/model/report.h"
#include "inbox/store/search.h"
#include "inbox/store/session.h"
#include "inbox/text/words.h"
#include "inbox/store/store.h"

namespace inbox {
namespace sql {

struct Filter {
  std::string where;
  std::vector<std::string> params;
  bool words = false;    // SQLite: the reports are read through their words' table (see from())
  bool players = false;  // and through their players' trigrams
};

// What a search reads from. A text or player search on SQLite walks the
// words' or the names' table newest first and looks each report up, so a
// word in every report gives its first page at once and a rare name does
// not walk every report; PostgreSQL plans that by itself.
inline std::string from(const Filter& f) {
  std::string out = f.words ? " FROM reports_words JOIN reports ON reports.id = reports_words.rowid" : " FROM reports";
  if (f.players) out += " JOIN reports_players ON reports_players.rowid = reports.id";
  return out;
}

// ", email, qq, ..." or, with clip, ", substr(email, 1, clip + 1), ...".
inline std::string columns(int clip) {
  std::string out;
  for (const char* m : kMembers) {
    out += clip > 0 ? ", substr(" + std::string(m) + ", 1, " + std::to_string(clip + 1) + ")" : ", " + std::string(m);
  }
  return out;
}

// A report's state is its group's: its own (reports.state, set before
// groups were made) counts only while it has no group. Read by primary key
// wherever a list shows, filters or sorts by state, so all of them agree;
// a merge moves its reports to the group kept, so no merged_into is followed.
inline std::string report_state() {
  return "COALESCE((SELECT report_groups.state FROM report_groups WHERE report_groups.id = reports.group_id),"
         " reports.state)";
}

// The columns read_row takes, in its order: id, received, sender, extra,
// the sixteen members, state (report_state), note, changed_by, changed_at,
// group_id, the report's own state.
inline std::string select_columns(int clip, const Filter* f = nullptr) {
  const std::string extra = clip > 0 ? "substr(extra, 1, " + std::to_string(clip + 1) + ")" : "extra";
  const std::string note = clip > 0 ? "substr(note, 1, " + std::to_string(clip + 1) + ")" : "note";
  return "SELECT id, received, sender, " + extra + columns(clip) + ", " + report_state() + ", " + note +
         ", changed_by, changed_at, group_id, reports.state" + (f != nullptr ? from(*f) : std::string(" FROM reports"));
}

// ---- Schema step 5 (from version 4), on either store ----
// A post stores only its document: the background pass makes its search
// words (and, on SQLite, its player's trigrams); words_pending marks the
// reports whose words are still to be made, none of those stored before.
// A report posted with an Idempotency-Key keeps the key's SHA-256
// (post_key; never the key itself), which finds it again for its retries
// and its logurl fill-in, and who filled that in (filled_by, filled_at).
// The digests are compared only on the report a key names, never looked
// up, so their indexes go. Those drops (SQLite frees every page of them)
// and the indexes of the pending words and of the keys
// (reports_words_pending, reports_post_key) take a time that grows with
// the reports, so they are the schema's later work (see migrations.cpp).
inline std::vector<std::string> intake_columns() {
  return {"ALTER TABLE reports ADD COLUMN words_pending INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE reports ADD COLUMN post_key TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE reports ADD COLUMN filled_by TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE reports ADD COLUMN filled_at TEXT NOT NULL DEFAULT ''"};
}
// ---- end of schema step 5 ----

// ---- Schema step 6 (from version 5), on either store ----
// Keys that no member's length can push past an index's row limit (PostgreSQL's btree
// takes at most 2,704 bytes a row, and a member may be 64 KiB). Groups,
// aliases and counted values are keyed by the SHA-256 of their text (see
// hashed); the indexes on members take their first kIndexedChars
// characters (see indexed). A report that cannot be placed is set aside
// (settled 3) with the reason in set_aside, and regrouping tries it again.
constexpr int kIndexedChars = 200;  // at most 800 bytes of UTF-8

// The indexed part of a member: an index and the statements that would use
// it name the same expression.
inline std::string indexed(const std::string& expression) {
  return "substr(" + expression + ", 1, " + std::to_string(kIndexedChars) + ")";
}

// The hex SHA-256 of a text in SQL, as sha256_hex makes it: SQLite's
// writer has the function of that name (see SqliteStore).
inline std::string hashed(Dialect d, const std::string& expression) {
  if (d == Dialect::Sqlite) return "sha256_hex(" + expression + ")";
  return "encode(sha256(convert_to(" + expression + ", 'UTF8')), 'hex')";
}

inline std::vector<std::string> bounded_keys(Dialect d) {
  const std::string integer = d == Dialect::Sqlite ? "INTEGER" : "bigint";
  return {"ALTER TABLE report_groups ADD COLUMN signature_key TEXT NOT NULL DEFAULT ''",
          "UPDATE report_groups SET signature_key = " + hashed(d, "signature"),
          "CREATE UNIQUE INDEX report_groups_signature_hash ON report_groups (signature_key)",
          // SQLite's keys have no such limit, and its UNIQUE stays in the table.
          d == Dialect::Sqlite ? "SELECT 1" : "ALTER TABLE report_groups DROP CONSTRAINT report_groups_signature_key",
          "CREATE TABLE group_aliases_keyed (signature_key TEXT PRIMARY KEY, group_id " + integer + " NOT NULL)",
          "INSERT INTO group_aliases_keyed (signature_key, group_id) SELECT " + hashed(d, "signature") +
              ", group_id FROM group_aliases",
          "DROP TABLE group_aliases",
          "ALTER TABLE group_aliases_keyed RENAME TO group_aliases",
          "CREATE TABLE group_versions_keyed (group_id " + integer + " NOT NULL, version_key TEXT NOT NULL,"
              " version TEXT NOT NULL, reports " + integer + " NOT NULL, PRIMARY KEY (group_id, version_key))",
          "INSERT INTO group_versions_keyed (group_id, version_key, version, reports) SELECT group_id, " +
              hashed(d, "version") + ", version, reports FROM group_versions",
          "DROP TABLE group_versions",
          "ALTER TABLE group_versions_keyed RENAME TO group_versions",
          "CREATE TABLE day_counts_keyed (day TEXT NOT NULL, kind TEXT NOT NULL, value_key TEXT NOT NULL,"
              " value TEXT NOT NULL, reports " + integer + " NOT NULL, PRIMARY KEY (day, kind, value_key))",
          "INSERT INTO day_counts_keyed (day, kind, value_key, value, reports) SELECT day, kind, " +
              hashed(d, "value") + ", value, reports FROM day_counts",
          "DROP TABLE day_counts",
          "ALTER TABLE day_counts_keyed RENAME TO day_counts",
          "DROP INDEX reports_group_player",
          "CREATE INDEX reports_group_player ON reports (group_id, " + indexed("playername") + ")",
          "DROP INDEX reports_version",
          "CREATE INDEX reports_version ON reports (" + indexed("gameversion") + ", id)",
          "ALTER TABLE reports ADD COLUMN set_aside TEXT NOT NULL DEFAULT ''"};
}
// ---- end of schema step 6 ----

// A GLOB pattern for a substring, its own wildcards made literal.
inline std::string glob_contains(const std::string& text) {
  std::string out = "*";
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[') out += std::string("[") + c + "]";
    else out += c;
  }
  return out + "*";
}

// ---- Schema step 15, on SQLite ----
// A keyed report's look-up goes by the first 64 bits of its key's SHA-256
// as an integer (post_key_prefix), the whole key compared on the rows it
// finds, in place of a unique index of the 64-character keys: a random key
// lands on a page of its own, and the integers' index has a fifth of the
// pages, so a batch of posts writes fewer of them to the WAL. Two keys of
// one prefix stay two reports. The prefixes of the reports stored before,
// their index and the drop of the keys' unique index are the later work
// (see migrations.cpp), in that order, so the unique index guards the
// keys until their prefixes are there. PostgreSQL keeps its unique index:
// instances write at once, and it is what stops two of them storing one key.
// Made where it is not there yet, so the step may run again on a schema
// that was set back (SQLite has no ADD COLUMN IF NOT EXISTS).
inline void key_prefix_column(Session& s) {
  if (s.dialect() == Dialect::Postgres) return;
  if (!s.query("SELECT 1 FROM pragma_table_info('reports') WHERE name = 'post_key_prefix'").empty()) return;
  s.exec("ALTER TABLE reports ADD COLUMN post_key_prefix INTEGER NOT NULL DEFAULT 0");
}
// ---- end of schema step 15 ----


// The prefix of a key (hexadecimal SHA-256; see Incoming), never 0, which
// stands for none; 0 for no key.
inline int64_t key_prefix(const std::string& key) {
  if (key.size() < 16) return 0;
  uint64_t n = 0;
  for (int i = 0; i < 16; ++i) {
    const char c = key[i];
    n = n << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return n == 0 ? 1 : static_cast<int64_t>(n);
}

// The report a post's key names (see Incoming), and what tells whether
// the post is that report again, its fill-in, or another document.
// The keys' index is partial (post_key <> ''): a look-up names its
// condition, or SQLite reads every report.
inline std::string find_keyed() {
  return "SELECT id, digest, base_digest, logurl, received FROM reports WHERE post_key = ? AND post_key <> ''";
}
// SQLite's, bound as (key_prefix, key): by the prefix's index (see step
// 15), the whole key compared on the rows it finds.
inline std::string find_keyed_by_prefix() {
  return "SELECT id, digest, base_digest, logurl, received FROM reports"
         " WHERE post_key_prefix = ? AND post_key_prefix <> 0 AND post_key = ?";
}
enum class Keyed { Same, FillIn, Taken };
inline Keyed keyed(const Incoming& in, const Row& stored) {
  if (stored[1] == in.digest) return Keyed::Same;
  if (stored[2] != in.base_digest) return Keyed::Taken;
  const std::string& logurl = in.report.fields.at("logurl");
  // A late retry of the first post, once the archive's address is in: the
  // same report, left as it is.
  if (logurl.empty()) return Keyed::Same;
  return stored[3].empty() && stored[4] >= in.fill_since ? Keyed::FillIn : Keyed::Taken;
}
// The report is grouped again, now with its archive; bound as (logurl,
// digest, filled_by, filled_at, id).
inline std::string fill_in() {
  return "UPDATE reports SET logurl = ?, digest = ?, settled = 0, filled_by = ?, filled_at = ? WHERE id = ? AND logurl = ''";
}

inline std::string set_state() {
  return "UPDATE reports SET state = ?, note = ?, changed_by = ?, changed_at = ? WHERE id = ?";
}

// PostgreSQL's post (SQLite's arrives, see arrive()).
inline std::string insert() {
  // A key another report holds inserts nothing (see find_keyed): the
  // look-up says so, and the unique index between instances writing at
  // once. An unkeyed post skips the look-up.
  std::string s = "INSERT INTO reports (received, sender, extra" + columns(0) +
                  ", digest, base_digest, post_key, words_pending) SELECT ?, ?, ?";
  for (int i = 0; i < 19; ++i) s += ", ?";
  return s + ", 1 WHERE CAST(? AS TEXT) = '' OR NOT EXISTS (SELECT 1 FROM reports WHERE post_key = ? AND"
             " post_key <> '') ON CONFLICT DO NOTHING";
}

// The column definitions after id, whose type each store gives itself.
inline std::string report_columns() {
  std::string s = "received TEXT NOT NULL, sender TEXT NOT NULL, extra TEXT NOT NULL";
  for (const char* m : kMembers) s += std::string(", ") + m + " TEXT NOT NULL";
  return s;
}

// The values insert() binds, in its order.
inline std::vector<std::string> insert_values(const Incoming& in) {
  std::vector<std::string> v{in.received, in.sender, in.report.extra_json};
  for (const char* m : kMembers) v.push_back(in.report.fields.at(m));
  v.push_back(in.digest);
  v.push_back(in.base_digest);
  v.insert(v.end(), 3, in.key);  // the key, and twice for its look-up
  return v;
}

// ---- Schema step 16, on SQLite ----
// A post on SQLite goes into arrivals, holding only the document, its key
// and its prefix's index, and the store moves arrivals into the reports
// in large batches while posts are quiet (see SqliteStore::Mover). A post
// into the reports wrote each of their dozen indexes a random page a
// report, at a commit of a few dozen posts; a move of a thousand writes
// each page once for many of them. An arrival's id is the report's id,
// given by the post and kept by the move. PostgreSQL posts into the
// reports: its instances write at once, and its unique index of the keys
// is what stops two of them storing one key. bytes is the document's
// size, which bounds a move's transaction.
inline void arrivals_table(Session& s) {
  if (s.dialect() == Dialect::Postgres) return;
  s.exec("CREATE TABLE IF NOT EXISTS arrivals (id INTEGER PRIMARY KEY, bytes INTEGER NOT NULL, " + report_columns() +
         ", digest TEXT NOT NULL, base_digest TEXT NOT NULL, post_key TEXT NOT NULL, post_key_prefix INTEGER NOT NULL,"
         " filled_by TEXT NOT NULL DEFAULT '', filled_at TEXT NOT NULL DEFAULT '')");
  s.exec("CREATE INDEX IF NOT EXISTS arrivals_post_key_prefix ON arrivals (post_key_prefix) WHERE post_key_prefix <> 0");
}

// The columns an arrival holds after its id, in the order arrive() binds
// them and move() copies them.
inline std::string arrival_columns() {
  return "received, sender, extra" + columns(0) + ", digest, base_digest, post_key, post_key_prefix, filled_by, filled_at";
}

// A post's arrival, bound as (id, bytes, received, sender, extra, the
// sixteen members, digest, base_digest, key, key_prefix, then for the
// look-ups key, key_prefix, key, key_prefix, key, and with whole_keys key
// once more): nothing when
// its key is an arrival's or a report's already. With whole_keys, a report
// stored before its key's prefix was is found by its whole key, through
// the keys' unique index (see step 15), while that is there.
inline std::string arrive(bool whole_keys) {
  std::string s = "INSERT INTO arrivals (id, bytes, received, sender, extra" + columns(0) +
                  ", digest, base_digest, post_key, post_key_prefix) SELECT ?, ?, ?, ?, ?";
  for (int i = 0; i < 20; ++i) s += ", ?";
  s += " WHERE CAST(? AS TEXT) = '' OR (NOT EXISTS (SELECT 1 FROM arrivals WHERE post_key_prefix = ? AND"
       " post_key_prefix <> 0 AND post_key = ?) AND NOT EXISTS (SELECT 1 FROM reports WHERE post_key_prefix = ?"
       " AND post_key_prefix <> 0 AND post_key = ?)";
  return s + (whole_keys ? " AND NOT EXISTS (SELECT 1 FROM reports WHERE post_key = ? AND post_key <> ''))" : ")");
}
// The arrival a post's key names, as find_keyed_by_prefix reads a report.
inline std::string find_arrival() {
  return "SELECT id, digest, base_digest, logurl, received FROM arrivals"
         " WHERE post_key_prefix = ? AND post_key_prefix <> 0 AND post_key = ?";
}
// fill_in() of an arrival, bound alike; the move takes it to the reports
// not yet grouped.
inline std::string fill_in_arrival() {
  return "UPDATE arrivals SET logurl = ?, digest = ?, filled_by = ?, filled_at = ? WHERE id = ? AND logurl = ''";
}
// The next id: after every report's and every arrival's, also a deleted
// report's (the reports' AUTOINCREMENT never gives an id twice). The ids
// given are then taken in the reports' sequence (reserve_ids, bound as
// (last id, last id)), so a report inserted into the reports by other
// means (a service of the version before, still running on the file
// during an upgrade) never takes an arrival's id.
inline std::string reserve_ids() {
  return "INSERT INTO sqlite_sequence (name, seq) SELECT 'reports', ? WHERE NOT EXISTS"
         " (SELECT 1 FROM sqlite_sequence WHERE name = 'reports')";
}
inline std::string reserved_ids() { return "UPDATE sqlite_sequence SET seq = ? WHERE name = 'reports' AND seq < ?"; }
inline std::string next_arrival_id() {
  return "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'reports'), 0),"
         " COALESCE((SELECT MAX(id) FROM reports), 0), COALESCE((SELECT MAX(id) FROM arrivals), 0)) + 1";
}
// The arrivals up to an id into the reports, their words to be made; then
// out of the arrivals.
inline int64_t arrival_bytes(const Incoming& in) {
  std::size_t n = in.report.extra_json.size();
  for (const auto& field : in.report.fields) n += field.second.size();
  return static_cast<int64_t>(n);
}
inline std::string move_arrivals() {
  return "INSERT INTO reports (id, " + arrival_columns() + ", words_pending) SELECT id, " + arrival_columns() +
         ", 1 FROM arrivals WHERE id <= ? ORDER BY id";
}
inline std::string moved_arrivals() { return "DELETE FROM arrivals WHERE id <= ?"; }
// One arrival, where the reports still have the keys' unique index (an
// upgrade's later work has not dropped it yet): a key a report took
// meanwhile (a retry of a report stored before its key's prefix was) is
// left out, and the report filed without it, never held back by it.
inline std::string move_arrival_keyed() {
  const std::string taken =
      "EXISTS (SELECT 1 FROM reports WHERE reports.post_key = arrivals.post_key AND reports.post_key <> '') AND"
      " arrivals.post_key <> ''";
  std::string columns = arrival_columns();
  const std::string keys = "post_key, post_key_prefix";
  columns.replace(columns.find(keys), keys.size(),
                  "CASE WHEN " + taken + " THEN '' ELSE post_key END, CASE WHEN " + taken +
                      " THEN 0 ELSE post_key_prefix END");
  return "INSERT INTO reports (id, " + arrival_columns() + ", words_pending) SELECT id, " + columns +
         ", 1 FROM arrivals WHERE id = ?";
}
// ---- end of schema step 16 ----

// LIKE pattern for a substring, with the wildcards of the text escaped
// and ASCII letters in lower case (see like()).
inline std::string contains(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out + "%";
}

// column compared by its bytes: SQLite does that; PostgreSQL compares
// text by the database's locale unless told otherwise.
inline std::string bytewise(Dialect d, const std::string& column) {
  return d == Dialect::Postgres ? column + " COLLATE \"C\"" : column;
}

// column LIKE ?, with ASCII letters matched in either case and no other
// folding: SQLite's LIKE does just that; PostgreSQL's is exact and its
// ILIKE follows the database's locale, but lower() under the C collation
// lowers ASCII letters alone.
inline std::string like(Dialect d, const std::string& column) {
  if (d == Dialect::Sqlite) return column + " LIKE ? ESCAPE '\\'";
  return "lower(" + bytewise(d, column) + ") LIKE ? ESCAPE '\\'";
}

// The sort column's key of a list's order, as order_by and a cursor
// compare it: its first kIndexedChars characters, byte for byte, so a
// cursor stays small whatever the value; empty for the received order (by
// id alone).
inline const char* sort_column(const Query& q) {
  return q.sort == "player"  ? "playername"
         : q.sort == "game"  ? "gamename"
         : q.sort == "type"  ? "type"
         : q.sort == "title" ? "title"
         : q.sort == "state" ? "state"
                             : nullptr;
}
inline std::string sort_key(const Query& q, Dialect d) {
  const char* column = sort_column(q);
  if (column == nullptr) return std::string();
  return bytewise(d, indexed(column == std::string("state") ? report_state() : column));
}

inline Filter filter(const Query& query, Dialect d) {
  Filter f{" WHERE 1=1", {}};
  if (!query.player.empty()) {
    // Folded in every script as the background pass folded the names (see
    // fill_pending_words): SQLite's lower() and LIKE fold ASCII alone.
    const std::string name = inbox::folded(query.player);
    if (d == Dialect::Sqlite) {
      // FTS5's trigram index finds no part shorter than three characters
      // that is three bytes or more ("风之", "ва"): such a part is looked
      // for in every name, as the index does for "mi".
      std::size_t chars = 0;
      for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
      f.where += chars < 3 ? " AND (reports_players.name || '') GLOB ?" : " AND reports_players.name GLOB ?";
      f.params.push_back(glob_contains(name));
      f.players = true;
    } else {
      f.where += " AND player_folded LIKE ? ESCAPE '\\'";
      f.params.push_back(contains(name));
    }
  }
  for (const auto& exact :
       {std::make_pair("playerid", &query.player_id), std::make_pair("playername", &query.account)}) {
    if (!*exact.second) continue;
    f.where += std::string(" AND ") + indexed(exact.first) + " = " + indexed("?") + " AND " + exact.first + " = ?";
    f.params.push_back(**exact.second);
    f.params.push_back(**exact.second);
  }
  if (!query.title.empty()) {
    f.where += " AND " + like(d, "title");
    f.params.push_back(contains(query.title));
  }
  if (!query.type.empty()) {
    f.where += " AND type = ?";
    f.params.push_back(query.type);
  }
  if (!query.game.empty()) {
    f.where += " AND (" + like(d, "gamename") + " OR gameid = ?)";
    f.params.push_back(contains(query.game));
    f.params.push_back(query.game);
  }
  if (!query.version.empty()) {
    f.where += " AND " + indexed("gameversion") + " = " + indexed("?") + " AND gameversion = ?";
    f.params.push_back(query.version);
    f.params.push_back(query.version);
  }
  if (!query.text.empty()) {
    TextQuery words;
    std::string error;
    if (parse_text_query(query.text, words, error)) {
      f.where += " AND " + text_condition(d, words, f.params);
      f.words = d == Dialect::Sqlite;
    } else {
      f.where += " AND 1 = 0";  // the desk refuses such a search before
    }
  }
  // On the stored text itself, so its index serves: "2026-12-20T..." sorts
  // after "2026-12-20" and before "2026-12-20T99".
  if (!query.from.empty()) {
    f.where += " AND received >= ?";
    f.params.push_back(query.from);
  }
  if (!query.to.empty()) {
    f.where += " AND received <= ?";
    f.params.push_back(query.to + "T99");
  }
  if (!query.state.empty()) {
    f.where += " AND " + report_state() + " = ?";
    f.params.push_back(query.state);
  }
  if (query.has_logs) f.where += " AND logurl <> ''";
  if (query.group > 0) {
    f.where += " AND group_id = ?";
    f.params.push_back(std::to_string(query.group));
  }
  // One bound on id, never two: given two upper bounds SQLite seeks by one
  // and filters by the other, which walks every row between them. below is
  // an id of an earlier page, so it is under up_to already.
  if (query.after) {
    // The rows after the cursor's in the list's order (see order_by).
    const std::string key = sort_key(query, d);
    const char* beyond = query.ascending ? " > " : " < ";
    if (key.empty()) {
      f.where += std::string(" AND reports.id") + beyond + "?";
    } else {
      f.where += " AND (" + key + beyond + "? OR (" + key + " = ? AND reports.id" + beyond + "?))";
      f.params.push_back(query.after->key);
      f.params.push_back(query.after->key);
    }
    f.params.push_back(std::to_string(query.after->id));
  } else if (query.below > 0) {
    f.where += " AND id < ?";
    f.params.push_back(std::to_string(query.below));
  } else if (query.up_to > 0) {
    f.where += " AND id <= ?";
    f.params.push_back(std::to_string(query.up_to));
  }
  return f;
}

// The count of a search's matches; with cap, counted up to cap + 1 only.
inline std::string count(const Filter& f, int64_t cap) {
  if (cap <= 0) return "SELECT COUNT(*)" + from(f) + f.where;
  return "SELECT COUNT(*) FROM (SELECT 1" + from(f) + f.where + " LIMIT " + std::to_string(cap + 1) + ") capped";
}

inline int64_t per_page(const Query& q) { return q.per_page < 1 ? 50 : q.per_page; }
inline int64_t offset(const Query& q) { return ((q.page < 1 ? 1 : q.page) - 1) * per_page(q); }
inline bool keyset(const Query& q) { return q.up_to > 0 || q.below > 0 || q.after.has_value(); }

// Whether a page tells the count itself: a keyset page counts nothing, and a
// page that is not full ends the matches (unless it is past their end), so
// a rare match is searched for once, not twice.
inline bool counted_by_page(const Query& q, std::size_t rows, int64_t& total) {
  if (keyset(q)) return true;
  if (rows >= static_cast<std::size_t>(per_page(q)) || (rows == 0 && offset(q) > 0)) return false;
  total = offset(q) + static_cast<int64_t>(rows);
  return true;
}

// A list's order: a fixed expression for one of the sortable columns, never
// built from input; id breaks ties, so pages do not overlap.
inline std::string order_by(const Query& q, Dialect d, const Filter& f) {
  // The words' table gives its rows in rowid order, the reports' ids.
  const std::string id = f.words ? "reports_words.rowid" : f.players ? "reports_players.rowid" : "reports.id";
  const std::string dir = q.ascending ? " ASC" : " DESC";
  const std::string key = sort_key(q, d);
  if (key.empty() || (keyset(q) && !q.after)) return " ORDER BY " + id + dir;
  return " ORDER BY " + key + dir + ", " + id + dir;
}


}  // namespace sql
}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_SQL_H_
