#include "inbox/store/migrations.h"

#include <stdexcept>
#include <vector>

#include "inbox/log.h"
#include "inbox/store/group_book.h"
#include "inbox/store/privacy.h"
#include "inbox/store/search.h"
#include "inbox/store/sql.h"
#include "inbox/store/store.h"
#include "inbox/text/words.h"

namespace inbox {
namespace {

using sql::Dialect;

// Any fixed numbers, the same in every instance: the lock that one instance
// at a time takes to change the schema, and the one its later work is done
// under, so two instances do not build one index at once.
constexpr const char* kMigrationLock = "7365760";
constexpr const char* kUpgradeLock = "7365761";

// A step's own lock wait: long enough for a query that is nearly done,
// short enough that the posts queued behind the step's lock wait no
// longer; the step is tried again after a pause until kSchemaWait.
constexpr const char* kStepLockTimeout = "SET LOCAL lock_timeout = '1s'";

// Later work: fill a new column of every report, batch by batch, or build
// or drop an index on the reports.
enum class Kind { kIndex, kUnique, kDrop };
struct Task {
  const char* name;
  // "name ON table (columns)", built whole (CONCURRENTLY on PostgreSQL).
  std::string (*index)();
  // The reports after id `after`, at most batch of them: the last id done,
  // `after` when none was left.
  int64_t (*fill)(Session& s, int64_t after, int64_t batch);
  Kind kind = Kind::kIndex;
  // Queued before every task already there: the posts need it.
  bool first = false;
};

// A PostgreSQL batch locks its reports, so a note saved meanwhile is not
// overwritten with words of the note before it.
std::string batch_of(Session& s, const std::string& columns) {
  return "SELECT id, " + columns + " FROM reports WHERE id > ? ORDER BY id LIMIT ?" +
         (s.dialect() == Dialect::Postgres ? " FOR UPDATE" : "");
}

int64_t fill_words(Session& s, int64_t after, int64_t batch) {
  for (const Row& r : s.query(batch_of(s, "title, content, note, crash_text"), {after, batch})) {
    after = std::stoll(r[0]);
    s.exec(sql::store_words(s.dialect()), {index_words(r[1], r[2], r[3], r[4]), after});
  }
  return after;
}

int64_t fill_players(Session& s, int64_t after, int64_t batch) {
  for (const Row& r : s.query(batch_of(s, "playername"), {after, batch})) {
    after = std::stoll(r[0]);
    s.exec(sql::store_player(s.dialect()), {folded(r[1]), after});
  }
  return after;
}

int64_t fill_key_prefixes(Session& s, int64_t after, int64_t batch) {
  for (const Row& r : s.query(batch_of(s, "post_key"), {after, batch})) {
    after = std::stoll(r[0]);
    if (!r[1].empty()) s.exec("UPDATE reports SET post_key_prefix = ? WHERE id = ?", {sql::key_prefix(r[1]), after});
  }
  return after;
}

const Task kTasks[] = {
    {"words", nullptr, fill_words},
    {"players", nullptr, fill_players},
    // Queued by GroupBook::regroup_later; at start it runs before the grouper.
    {kRegroupTask, nullptr, mark_regroup_batch},
    {"index reports_settled", [] { return std::string("reports_settled ON reports (settled, id)"); }, nullptr},
    {"index reports_group", [] { return std::string("reports_group ON reports (group_id, id)"); }, nullptr},
    {"index reports_group_player",
     [] { return "reports_group_player ON reports (group_id, " + sql::indexed("playername") + ")"; }, nullptr},
    {"index reports_group_received",
     [] { return std::string("reports_group_received ON reports (group_id, received)"); }, nullptr},
    {"index reports_version", [] { return "reports_version ON reports (" + sql::indexed("gameversion") + ", id)"; },
     nullptr},
    {"index reports_received", [] { return std::string("reports_received ON reports (received)"); }, nullptr},
    {"index reports_words_pending",
     [] { return std::string("reports_words_pending ON reports (id) WHERE words_pending = 1"); }, nullptr},
    // A keyed post looks its key up without it meanwhile (see sql::insert).
    {"index reports_post_key",
     [] { return std::string("reports_post_key ON reports (post_key) WHERE post_key <> ''"); }, nullptr, Kind::kUnique,
     true},
    {"drop reports_digest", [] { return std::string("reports_digest"); }, nullptr, Kind::kDrop},
    {"drop reports_base_digest", [] { return std::string("reports_base_digest"); }, nullptr, Kind::kDrop},
    {"index reports_words", [] { return std::string("reports_words ON reports USING GIN (lexemes)"); }, nullptr},
    {"key prefixes", nullptr, fill_key_prefixes},
    {"index reports_post_key_prefix",
     [] { return std::string("reports_post_key_prefix ON reports (post_key_prefix) WHERE post_key_prefix <> 0"); },
     nullptr},
    {"drop reports_post_key", [] { return std::string("reports_post_key"); }, nullptr, Kind::kDrop},
    // Where the pg_trgm extension could be made (see the step to 4).
    // What an erasure finds a player's reports by (see privacy.h).
    {"index reports_erase_playerid", [] { return erasure_indexes()[0]; }, nullptr},
    {"index reports_erase_account", [] { return erasure_indexes()[1]; }, nullptr},
    {"index reports_erase_email", [] { return erasure_indexes()[2]; }, nullptr},
    {"index reports_player_trigrams",
     [] {
       return std::string(
           "reports_player_trigrams ON reports USING gin (lower(playername COLLATE \"C\") gin_trgm_ops)");
     },
     nullptr},
    {"index reports_player_folded_trigrams",
     [] { return std::string("reports_player_folded_trigrams ON reports USING gin (player_folded gin_trgm_ops)"); },
     nullptr},
    {"drop reports_player_trigrams", [] { return std::string("reports_player_trigrams"); }, nullptr, Kind::kDrop},
    // "This player's reports": a player's id and account, compared whole.
    {"index reports_player_id",
     [] {
       return "reports_player_id ON reports (" + sql::indexed("playerid") + ", " + sql::indexed("playername") + ", id)";
     },
     nullptr},
    {"version days", nullptr, fill_version_days},
    {"index group_days_day", [] { return std::string("group_days_day ON group_days (day, group_id)"); }, nullptr},
};

const Task& task_named(const std::string& name) {
  for (const Task& t : kTasks) {
    if (name == t.name) return t;
  }
  throw std::runtime_error("the schema's later work names a task this build does not know: " + name);
}

struct Migration {
  int version;
  // The step: statements that each take a moment whatever the reports.
  std::vector<std::string> (*step)(Dialect);
  // Statements the step may fail at (each under a savepoint; PostgreSQL).
  std::vector<std::string> (*optional)(Dialect);
  // The later work's tasks, in order (each queued once).
  std::vector<std::string> (*later)(Dialect);
  // What the step does besides its statements, or nullptr.
  void (*also)(Session&);
};

std::vector<std::string> none(Dialect) { return {}; }

std::vector<std::string> reports_table(Dialect d) {
  return {std::string("CREATE TABLE ") +
          (d == Dialect::Sqlite ? "IF NOT EXISTS reports (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                : "reports (id bigserial PRIMARY KEY, ") +
          sql::report_columns() + ")"};
}

std::vector<std::string> triage_columns(Dialect) {
  return {"ALTER TABLE reports ADD COLUMN state TEXT NOT NULL DEFAULT 'new'",
          "ALTER TABLE reports ADD COLUMN note TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE reports ADD COLUMN changed_by TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE reports ADD COLUMN changed_at TEXT NOT NULL DEFAULT ''"};
}

// The digests' indexes stay in the step: every post looks its digest up.
std::vector<std::string> digest_columns(Dialect) {
  return {"ALTER TABLE reports ADD COLUMN digest TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE reports ADD COLUMN base_digest TEXT NOT NULL DEFAULT ''",
          "CREATE INDEX reports_digest ON reports (digest)",
          "CREATE INDEX reports_base_digest ON reports (base_digest)"};
}

// The groups of reports that tell of one problem, the history of their
// triage, and the words that full-text search finds reports by (see
// search.h). A report's group is 0 until the grouper places it; settled
// says how far: 0 not yet, 1 by its title while its archive is awaited, 2
// for good. A pinned report was split out by hand and stays where it was
// put. Columns with a constant default cost no rewrite on either store.
// clang-format off
std::vector<std::string> group_tables(Dialect d) {
  const std::string id = d == Dialect::Sqlite ? "id INTEGER PRIMARY KEY AUTOINCREMENT" : "id bigserial PRIMARY KEY";
  const std::string integer = d == Dialect::Sqlite ? "INTEGER" : "bigint";
  return {"ALTER TABLE reports ADD COLUMN group_id " + integer + " NOT NULL DEFAULT 0",
          "ALTER TABLE reports ADD COLUMN signature TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE reports ADD COLUMN settled " + integer + " NOT NULL DEFAULT 0",
          "ALTER TABLE reports ADD COLUMN pinned " + integer + " NOT NULL DEFAULT 0",
          "CREATE TABLE report_groups (" + id +
              ", signature TEXT NOT NULL UNIQUE, title TEXT NOT NULL, game TEXT NOT NULL, logline TEXT NOT NULL,"
              " state TEXT NOT NULL DEFAULT 'new', assignee TEXT NOT NULL DEFAULT '', note TEXT NOT NULL DEFAULT '',"
              " reports " + integer + " NOT NULL DEFAULT 0, players " + integer + " NOT NULL DEFAULT 0,"
              " first_seen TEXT NOT NULL DEFAULT '', last_seen TEXT NOT NULL DEFAULT '',"
              " first_version TEXT NOT NULL DEFAULT '', merged_into " + integer + " NOT NULL DEFAULT 0,"
              " last_event " + integer + " NOT NULL DEFAULT 0)",
          "CREATE INDEX report_groups_last_seen ON report_groups (last_seen)",
          "CREATE INDEX report_groups_first_seen ON report_groups (first_seen)",
          "CREATE INDEX report_groups_reports ON report_groups (reports)",
          "CREATE TABLE group_aliases (signature TEXT PRIMARY KEY, group_id " + integer + " NOT NULL)",
          "CREATE TABLE group_days (group_id " + integer + " NOT NULL, day TEXT NOT NULL, reports " + integer +
              " NOT NULL, PRIMARY KEY (group_id, day))",
          "CREATE TABLE group_versions (group_id " + integer + " NOT NULL, version TEXT NOT NULL, reports " +
              integer + " NOT NULL, PRIMARY KEY (group_id, version))",
          "CREATE TABLE group_events (" + id + ", group_id " + integer + " NOT NULL, at TEXT NOT NULL,"
              " who TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL)",
          "CREATE INDEX group_events_group ON group_events (group_id, id)",
          // The overview's counts, kept by the grouper as it first places each report.
          "CREATE TABLE day_counts (day TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL, reports " + integer +
              " NOT NULL, PRIMARY KEY (day, kind, value))",
          d == Dialect::Sqlite
              ? "CREATE VIRTUAL TABLE reports_words USING fts5(words, tokenize = 'unicode61 remove_diacritics 0')"
              : "ALTER TABLE reports ADD COLUMN words tsvector NOT NULL DEFAULT ''::tsvector",
          // A player is found by any part of the name: SQLite reads the
          // names' trigrams (see player_names), PostgreSQL a pg_trgm index
          // where it has the extension.
          d == Dialect::Sqlite
              ? "CREATE VIRTUAL TABLE reports_players USING fts5(name, tokenize = 'trigram case_sensitive 1')"
              : "SELECT 1",
          // How far the later work came, a row a task, gone when it is done.
          "CREATE TABLE inbox_upgrade (seq integer PRIMARY KEY, task TEXT NOT NULL, after " + integer +
              " NOT NULL DEFAULT 0)"};
}
// clang-format on

// pg_trgm ships with PostgreSQL; creating it needs the right to, which an
// operator may not have given: without it the player filter reads every
// report, as before.
std::vector<std::string> trigram_extension(Dialect d) {
  if (d == Dialect::Sqlite) return {};
  return {"CREATE EXTENSION IF NOT EXISTS pg_trgm"};
}

// The grouper's indexes come first: it places every old report meanwhile,
// and without them each placement reads the reports. The words are filled
// before their index is built: one build is far cheaper than keeping a GIN
// index through a million updates.
std::vector<std::string> group_work(Dialect d) {
  std::vector<std::string> out;
  for (const char* index : {"reports_settled", "reports_group", "reports_group_player", "reports_group_received",
                            "reports_version", "reports_received"}) {
    out.push_back(std::string("index ") + index);
  }
  out.push_back("words");
  if (d == Dialect::Sqlite) out.push_back("players");
  if (d == Dialect::Postgres) {
    out.push_back("index reports_words");
    out.push_back("index reports_player_trigrams");
  }
  return out;
}

std::vector<std::string> intake_columns(Dialect) { return sql::intake_columns(); }
// The pending words are read by the grouper alone, which starts once the
// later work is done.
std::vector<std::string> intake_work(Dialect) {
  return {"index reports_post_key", "index reports_words_pending", "drop reports_digest", "drop reports_base_digest"};
}

// The member indexes on the reports are rebuilt as later work.
std::vector<std::string> bounded_keys(Dialect d) {
  std::vector<std::string> out;
  for (const std::string& statement : sql::bounded_keys(d)) {
    if (statement.compare(0, 18, "CREATE INDEX repor") == 0) continue;
    if (statement.compare(0, 18, "DROP INDEX reports") == 0)
      out.push_back("DROP INDEX IF EXISTS" + statement.substr(10));
    else
      out.push_back(statement);
  }
  return out;
}
std::vector<std::string> bounded_work(Dialect) { return {"index reports_group_player", "index reports_version"}; }

std::vector<std::string> bytewise_work(Dialect d) {
  if (d == Dialect::Sqlite) return {"words"};
  return {"words", "index reports_words"};
}

// What broke, as groups are keyed now: each group's kind of signature
// (crash, rule, fatal, error, feedback; empty for the first version's) and
// the version its signature was made by (see group_kind_columns); the
// grouping rules staff keep, their history, and how many of their changes
// the reports were regrouped after. Made only where missing, so a step run
// again over its own tables goes on.
std::vector<std::string> signature_rules(Dialect d) {
  const std::string id = d == Dialect::Sqlite ? "id INTEGER PRIMARY KEY AUTOINCREMENT" : "id bigserial PRIMARY KEY";
  const std::string integer = d == Dialect::Sqlite ? "INTEGER" : "bigint";
  return {"CREATE TABLE IF NOT EXISTS grouping_rules (" + id +
              ", game TEXT NOT NULL, kind TEXT NOT NULL, pattern TEXT NOT NULL, note TEXT NOT NULL,"
              " enabled " + integer + " NOT NULL, created_by TEXT NOT NULL, created_at TEXT NOT NULL,"
              " changed_by TEXT NOT NULL, changed_at TEXT NOT NULL)",
          "CREATE TABLE IF NOT EXISTS grouping_rule_events (" + id + ", rule_id " + integer +
              " NOT NULL, at TEXT NOT NULL, who TEXT NOT NULL, change TEXT NOT NULL)",
          "CREATE INDEX IF NOT EXISTS grouping_rule_events_rule ON grouping_rule_events (rule_id, id)",
          "CREATE TABLE IF NOT EXISTS grouping_state (id " + integer + " PRIMARY KEY, rules_version " + integer +
              " NOT NULL, regrouped_version " + integer + " NOT NULL)",
          "INSERT INTO grouping_state (id, rules_version, regrouped_version) VALUES (1, 0, 0)"
          " ON CONFLICT (id) DO NOTHING"};
}

// The groups' two columns, where they are not there yet (SQLite adds a
// column without IF NOT EXISTS). Constant defaults: no group is rewritten.
void group_kind_columns(Session& s) {
  const std::string integer = s.dialect() == Dialect::Sqlite ? "INTEGER" : "bigint";
  for (const auto& c : {std::make_pair("kind", std::string("TEXT NOT NULL DEFAULT ''")),
                        std::make_pair("signature_version", integer + " NOT NULL DEFAULT 1")}) {
    const std::string has =
        s.dialect() == Dialect::Sqlite
            ? "SELECT COUNT(*) FROM pragma_table_info('report_groups') WHERE name = ?"
            : "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema()"
              " AND table_name = 'report_groups' AND column_name = ?";
    if (s.query(has, {std::string(c.first)})[0][0] == "0") {
      s.exec(std::string("ALTER TABLE report_groups ADD COLUMN ") + c.first + " " + c.second);
    }
  }
}

// Merges that join groups and the groups' workflow. Every signature that
// places reports is a row of group_signatures, naming the group it places
// them in: a group's own, and those of the groups merged into it, which
// today's aliases become. A kept group is one staff merged groups into,
// moved reports into or triaged: its reports stay in it whatever their
// signatures become, and their new signatures join it (see GroupBook::place). "done"
// is "fixed", in the version its latest note names when it says so. The
// groups are few beside the reports: each statement takes a moment.
std::vector<std::string> joined_groups(Dialect d) {
  const std::string integer = d == Dialect::Sqlite ? "INTEGER" : "bigint";
  return {"CREATE TABLE group_signatures (signature_key TEXT PRIMARY KEY, group_id " + integer + " NOT NULL)",
          "CREATE INDEX group_signatures_group ON group_signatures (group_id)",
          "INSERT INTO group_signatures (signature_key, group_id) SELECT signature_key, id FROM report_groups"
          " WHERE merged_into = 0",
          "INSERT INTO group_signatures (signature_key, group_id) SELECT signature_key, group_id FROM group_aliases"
          " WHERE true ON CONFLICT (signature_key) DO UPDATE SET group_id = excluded.group_id",
          "ALTER TABLE report_groups ADD COLUMN kept " + integer + " NOT NULL DEFAULT 0",
          "UPDATE report_groups SET kept = 1 WHERE id IN (SELECT group_id FROM group_aliases) OR state <> 'new'"
          " OR assignee <> '' OR note <> ''",
          "DROP TABLE group_aliases",
          "ALTER TABLE report_groups ADD COLUMN fixed_in TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE report_groups ADD COLUMN regressed_in TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE report_groups ADD COLUMN ignore_until TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE report_groups ADD COLUMN ignore_reports " + integer + " NOT NULL DEFAULT 0",
          "CREATE INDEX report_groups_state ON report_groups (state)"};
}

// The version a note names as "fixed in 2.4.1", or "".
std::string fixed_version_in(const std::string& note) {
  std::string lower;
  for (char c : note) lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  const std::size_t at = lower.rfind("fixed in ");
  if (at == std::string::npos) return "";
  std::string version;
  for (std::size_t i = at + 9; i < note.size() && version.size() < 64; ++i) {
    const char c = note[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_'))
      break;
    version += c;
  }
  while (!version.empty() && version.back() == '.') version.pop_back();
  return version.find_first_of("0123456789") == std::string::npos ? "" : version;
}

// The similar titles of a group page are scored by pg_trgm on PostgreSQL
// (and by the same measure in the service on SQLite): the step fails,
// saying why, where the extension cannot be made.
void fixed_states(Session& s) {
  if (s.dialect() == Dialect::Postgres) {
    s.exec("SAVEPOINT trigrams");
    try {
      s.exec("CREATE EXTENSION IF NOT EXISTS pg_trgm");
      s.exec("RELEASE SAVEPOINT trigrams");
    } catch (const StoreUnavailable&) {
      throw;
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(
          "the schema's step to version 9 needs PostgreSQL's pg_trgm extension, which this database user may not "
          "create: have the database's owner run CREATE EXTENSION pg_trgm in it, then start again (" +
          std::string(e.what()) + ")");
    }
  }
  for (const Row& r : s.query("SELECT id, note FROM report_groups WHERE state = 'done'")) {
    s.exec("UPDATE report_groups SET state = 'fixed', fixed_in = ? WHERE id = ?",
           {fixed_version_in(r[1]), int64_t(std::stoll(r[0]))});
  }
}

std::vector<std::string> erasure_work(Dialect) {
  return {"index reports_erase_playerid", "index reports_erase_account", "index reports_erase_email"};
}

// The linker maps studios upload to name their dumps' frames: a module's
// functions as start offsets (linker_map.h's packed form), for one
// version or link time stamp of it, one map each.
std::vector<std::string> module_maps(Dialect d) {
  const std::string id = d == Dialect::Sqlite ? "id INTEGER PRIMARY KEY AUTOINCREMENT" : "id bigserial PRIMARY KEY";
  const std::string integer = d == Dialect::Sqlite ? "INTEGER" : "bigint";
  return {"CREATE TABLE IF NOT EXISTS module_maps (" + id +
          ", module TEXT NOT NULL, version TEXT NOT NULL, stamp TEXT NOT NULL, format TEXT NOT NULL,"
          " functions " + integer + " NOT NULL, symbols TEXT NOT NULL, uploaded_at TEXT NOT NULL,"
          " uploaded_by TEXT NOT NULL, UNIQUE (module, version, stamp))"};
}

// Step 12: the crash text a report is searched by (see Placement::crash),
// and its group's, the first report's,
// and on PostgreSQL the player's name folded in every script, which the
// background pass writes as SQLite's trigram table; every report's words
// made again, with CJK text as its characters' pairs.
std::vector<std::string> crash_and_names(Dialect d) {
  std::vector<std::string> out{"ALTER TABLE reports ADD COLUMN crash_text TEXT NOT NULL DEFAULT ''",
                               "ALTER TABLE report_groups ADD COLUMN crash_text TEXT NOT NULL DEFAULT ''"};
  if (d == Dialect::Postgres) {
    out.push_back("ALTER TABLE reports ADD COLUMN player_folded TEXT NOT NULL DEFAULT ''");
    // The default statistics keep the hundred-odd commonest lexemes, and
    // put a rare word at thousands of reports; the plan then walks the ids
    // newest first and filters every report (200 ms at a million) instead
    // of reading the word's reports from the index (under 1 ms).
    out.push_back("ALTER TABLE reports ALTER COLUMN lexemes SET STATISTICS 1000");
  }
  return out;
}
std::vector<std::string> crash_and_names_work(Dialect d) {
  std::vector<std::string> out{"players", "index reports_player_id"};
  if (d == Dialect::Postgres) {
    out.push_back("index reports_player_folded_trigrams");
    out.push_back("drop reports_player_trigrams");
  }
  out.push_back("words");
  return out;
}

// A group's reports a version and a day, so a list of one version, or of
// a period, counts that version's reports in it; a new table, so the step
// is short, its groups' rows made as later work.
std::vector<std::string> version_day_counts(Dialect d) {
  const std::string integer = d == Dialect::Sqlite ? "INTEGER" : "bigint";
  return {"CREATE TABLE IF NOT EXISTS group_version_days (group_id " + integer +
              " NOT NULL, version_key TEXT NOT NULL, day TEXT NOT NULL, reports " + integer +
              " NOT NULL, PRIMARY KEY (group_id, version_key, day))",
          "CREATE INDEX IF NOT EXISTS group_version_days_version ON group_version_days (version_key, day, group_id)"};
}
std::vector<std::string> version_day_work(Dialect) { return {"version days", "index group_days_day"}; }
// In this order: the unique index finds the keys until the prefixes do.
std::vector<std::string> key_prefix_work(Dialect d) {
  if (d == Dialect::Postgres) return {};
  return {"key prefixes", "index reports_post_key_prefix", "drop reports_post_key"};
}

// What the alerts told and what they are still to send (see alert_book.h):
// a mark a group and kind, the events' cursor, the webhook calls queued;
// made only where missing, so the step run again over them goes on.
// clang-format off
std::vector<std::string> alert_tables(Dialect d) {
  const std::string id = d == Dialect::Sqlite ? "id INTEGER PRIMARY KEY AUTOINCREMENT" : "id bigserial PRIMARY KEY";
  const std::string integer = d == Dialect::Sqlite ? "INTEGER" : "bigint";
  return {"CREATE TABLE IF NOT EXISTS alert_marks (group_id " + integer + " NOT NULL, kind TEXT NOT NULL, at TEXT NOT NULL,"
              " PRIMARY KEY (group_id, kind))",
          "CREATE TABLE IF NOT EXISTS alert_cursor (name TEXT PRIMARY KEY, value " + integer + " NOT NULL)",
          "CREATE TABLE IF NOT EXISTS alert_queue (" + id + ", target TEXT NOT NULL, kind TEXT NOT NULL, group_id " + integer +
              " NOT NULL, body TEXT NOT NULL, made_at TEXT NOT NULL, next_at TEXT NOT NULL, attempts " + integer +
              " NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '')",
          "CREATE INDEX IF NOT EXISTS alert_queue_due ON alert_queue (next_at, id)"};
}
// clang-format on

// The schema's history: migration n brings the database from n - 1 to n.
const Migration kMigrations[] = {
    {1, reports_table, none, none, nullptr},
    {2, triage_columns, none, none, nullptr},
    {3, digest_columns, none, none, nullptr},
    {4, group_tables, trigram_extension, group_work, nullptr},
    {5, intake_columns, none, intake_work, nullptr},
    {6, bounded_keys, none, bounded_work, nullptr},
    {7, none, none, bytewise_work, sql::bytewise_words},
    {8, signature_rules, none, none, group_kind_columns},
    {9, joined_groups, none, none, fixed_states},
    {10, module_maps, none, none, nullptr},
    {11, audit_table, none, erasure_work, nullptr},
    {12, crash_and_names, none, crash_and_names_work, nullptr},
    {13, version_day_counts, none, version_day_work, nullptr},
    {14, alert_tables, none, none, nullptr},
    {15, none, none, key_prefix_work, sql::key_prefix_column},
    {16, none, none, none, sql::arrivals_table},
};
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kSchemaVersion, "a migration for every version");

bool has_extension(Session& s, const std::string& name) {
  return !s.query("SELECT 1 FROM pg_extension WHERE extname = ?", {name}).empty();
}

int read_version(Session& s) {
  if (s.dialect() == Dialect::Sqlite) return std::stoi(s.query("PRAGMA user_version")[0][0]);
  const std::vector<Row> r = s.query("SELECT max(version) FROM inbox_schema");
  return r.empty() || r[0][0].empty() ? 0 : std::stoi(r[0][0]);
}

void write_version(Session& s, int version) {
  if (s.dialect() == Dialect::Sqlite) {
    s.exec("PRAGMA user_version = " + std::to_string(version));
    return;
  }
  s.exec("DELETE FROM inbox_schema");
  s.exec("INSERT INTO inbox_schema (version) VALUES (?)", {int64_t(version)});
}

std::string index_statement(const Task& t, bool concurrently) {
  const char* concurrent = concurrently ? "CONCURRENTLY " : "";
  if (t.kind == Kind::kDrop) return std::string("DROP INDEX ") + concurrent + "IF EXISTS " + t.index();
  return std::string(t.kind == Kind::kUnique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + concurrent +
         "IF NOT EXISTS " + t.index();
}

// A task done whole in a transaction: plain index builds, fills to the end.
void run_now(Session& s, const Task& t) {
  if (t.index != nullptr) {
    s.exec(index_statement(t, false));
    return;
  }
  for (int64_t after = 0;;) {
    const int64_t reached = t.fill(s, after, 1000);
    if (reached == after) break;
    after = reached;
  }
}

// One migration's step in the transaction s is in, its later work queued.
void run_step(Session& s, const Migration& m) {
  for (const std::string& statement : m.step(s.dialect())) s.exec(statement);
  for (const std::string& statement : m.optional(s.dialect())) {
    s.exec("SAVEPOINT optional");
    try {
      s.exec(statement);
      s.exec("RELEASE SAVEPOINT optional");
    } catch (const StoreUnavailable&) {
      throw;
    } catch (const std::runtime_error&) {
      s.exec("ROLLBACK TO SAVEPOINT optional");
    }
  }
  if (m.also != nullptr) m.also(s);
  for (const std::string& name : m.later(s.dialect())) {
    if (name.find("_trigrams") != std::string::npos && !has_extension(s, "pg_trgm")) continue;
    const Task& t = task_named(name);  // one this build knows
    s.exec(std::string("INSERT INTO inbox_upgrade (seq, task) SELECT (SELECT ") +
               (t.first ? "COALESCE(MIN(seq), 1) - 1" : "COALESCE(MAX(seq), 0) + 1") +
               " FROM inbox_upgrade), ? WHERE NOT EXISTS (SELECT 1 FROM inbox_upgrade WHERE task = ?)",
           {name, name});
  }
}

// The later work of a database that had no schema, whose tables are empty.
void run_all_now(Session& s) {
  for (const Row& r : s.query("SELECT task FROM inbox_upgrade ORDER BY seq")) run_now(s, task_named(r[0]));
  s.exec("DELETE FROM inbox_upgrade");
}

int64_t milliseconds(std::chrono::steady_clock::duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The schema's lock on PostgreSQL, waited for until deadline; an instance
// that waits says so once.
void lock_schema(Session& s, std::chrono::steady_clock::time_point deadline, bool& told) {
  if (s.dialect() != Dialect::Postgres) return;  // BEGIN IMMEDIATE took the file's
  if (s.query(std::string("SELECT pg_try_advisory_xact_lock(") + kMigrationLock + ")")[0][0] != "t") {
    if (!told) Log() << "snagpost-inbox: another instance is changing the database's schema; waiting for it\n";
    told = true;
    s.exec("SET LOCAL statement_timeout = " +
           std::to_string(milliseconds(deadline - std::chrono::steady_clock::now())));
    s.query(std::string("SELECT pg_advisory_xact_lock(") + kMigrationLock + ")");
  }
  s.exec("SET LOCAL statement_timeout = 0");
  s.exec(kStepLockTimeout);
  // Looked for first: IF NOT EXISTS alone tells the log at every start.
  if (s.query("SELECT to_regclass('inbox_schema')")[0][0].empty()) {
    s.exec("CREATE TABLE inbox_schema (version integer NOT NULL)");
  }
}

}  // namespace

std::vector<std::string> migration_step(int version, Dialect dialect) { return kMigrations[version - 1].step(dialect); }

void migrate(const std::function<void(const Work&)>& transaction) {
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + kSchemaWait;
  int first = -1;
  bool told = false, told_lock = false;
  for (;;) {
    bool done = false;
    try {
      transaction([&](Session& s) {
        lock_schema(s, deadline, told_lock);
        const int version = read_version(s);
        if (version > kSchemaVersion) {
          throw std::runtime_error("the database has schema version " + std::to_string(version) +
                                   ", newer than this service's " + std::to_string(kSchemaVersion));
        }
        if (first < 0) first = version;
        if (version == kSchemaVersion) {
          done = true;
          return;
        }
        run_step(s, kMigrations[version]);
        write_version(s, version + 1);
        if (first == 0 && version + 1 == kSchemaVersion) run_all_now(s);
      });
    } catch (const StoreUnavailable& e) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("the schema could not be changed within " + std::to_string(kSchemaWait.count()) +
                                 " s: another instance is changing it or a long transaction holds the reports (" +
                                 e.what() + ")");
      }
      if (!told) {
        Log() << "snagpost-inbox: the schema's change waits for the database's locks, trying again: " << e.what()
                  << "\n";
        told = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (done) break;
  }
  if (first >= 0 && first < kSchemaVersion) {
    Log() << "snagpost-inbox: the schema was changed from version " << first << " to " << kSchemaVersion << " in "
              << milliseconds(std::chrono::steady_clock::now() - began) << " ms\n";
  }
}

}  // namespace inbox

namespace inbox {
namespace {

struct Pending {
  std::string task;
  int64_t after = 0;
  bool found = false;
};

Pending next_task(Session& s) {
  Pending p;
  const std::vector<Row> r = s.query("SELECT task, after FROM inbox_upgrade ORDER BY seq LIMIT 1");
  if (!r.empty()) {
    p.task = r[0][0];
    p.after = std::stoll(r[0][1]);
    p.found = true;
  }
  return p;
}

// A batch's own limits: no statement timeout (a batch is short, but a busy
// server must not undo it), a lock wait that gives way to staff saves.
void batch_limits(Session& s) {
  if (s.dialect() != Dialect::Postgres) return;
  s.exec("SET LOCAL statement_timeout = 0");
  s.exec("SET LOCAL lock_timeout = '2s'");
}

void run_task(Store& store, Dialect dialect, const Pending& p, int64_t batch) {
  const Task& t = task_named(p.task);
  if (t.fill != nullptr) {
    store.upgrade([&](Session& s) {
      batch_limits(s);
      const int64_t reached = t.fill(s, p.after, batch);
      if (reached == p.after)
        s.exec("DELETE FROM inbox_upgrade WHERE task = ?", {p.task});
      else
        s.exec("UPDATE inbox_upgrade SET after = ? WHERE task = ?", {reached, p.task});
    });
  } else if (dialect == Dialect::Postgres) {
    // A build that was killed leaves its index behind, invalid; it is built anew.
    const std::string name = t.index().substr(0, t.index().find(' '));
    bool invalid = false;
    store.upgrade([&](Session& s) {
      invalid = !s.query("SELECT 1 FROM pg_index WHERE indexrelid = to_regclass(?) AND NOT indisvalid", {name}).empty();
    });
    if (invalid) store.upgrade_alone("DROP INDEX CONCURRENTLY IF EXISTS " + name);
    store.upgrade_alone(index_statement(t, true));
    store.upgrade([&](Session& s) { s.exec("DELETE FROM inbox_upgrade WHERE task = ?", {p.task}); });
  } else {
    store.upgrade([&](Session& s) {
      s.exec(index_statement(t, false));
      s.exec("DELETE FROM inbox_upgrade WHERE task = ?", {p.task});
    });
  }
}

}  // namespace

Upgrade upgrade_some(Store& store, int64_t batch) {
  Pending p;
  Dialect dialect = Dialect::Sqlite;
  bool ours = true;
  store.upgrade([&](Session& s) {
    dialect = s.dialect();
    // Session-wide, so it outlasts this transaction and the index built
    // outside any; it goes with the connection.
    if (dialect == Dialect::Postgres) {
      ours = s.query(std::string("SELECT pg_try_advisory_lock(") + kUpgradeLock + ")")[0][0] == "t";
    }
    if (ours) p = next_task(s);
  });
  if (!ours) return Upgrade::kElsewhere;
  if (p.found) run_task(store, dialect, p, batch);
  // Given back after each batch, so an instance that stops hands the work on.
  if (dialect == Dialect::Postgres) store.upgrade([](Session& s) { s.query("SELECT pg_advisory_unlock_all()"); });
  return p.found ? Upgrade::kWorked : Upgrade::kDone;
}

std::string upgrade_pending(Store& store) {
  std::string out;
  // On the reading connection: the upgrade's own is made only when there is work.
  store.read([&](Session& s) {
    for (const Row& r : s.query("SELECT task FROM inbox_upgrade ORDER BY seq")) out += (out.empty() ? "" : ", ") + r[0];
  });
  return out;
}

Upgrader::~Upgrader() { stop(std::chrono::milliseconds(500)); }

void Upgrader::start() {
  std::packaged_task<void()> work([this] { run(); });
  ended_ = work.get_future();
  thread_ = std::thread(std::move(work));
}

void Upgrader::run() {
  const auto began = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    // Between batches the posts have the store; a store that failed is
    // given a pause before the next try.
    std::chrono::milliseconds pause(2);
    try {
      if (!told) {
        const std::string pending = upgrade_pending(store_);
        if (pending.empty()) break;
        Log() << "snagpost-inbox: the schema's later work goes on in the background: " << pending << "\n";
        told = true;
      }
      const Upgrade done = upgrade_some(store_, batch_);
      if (done == Upgrade::kDone) {
        Log() << "snagpost-inbox: the schema's later work is done ("
                  << milliseconds(std::chrono::steady_clock::now() - began) << " ms)\n";
        break;
      }
      if (done == Upgrade::kElsewhere) pause = std::chrono::milliseconds(1000);
    } catch (const StoreUnavailable&) {
      pause = std::chrono::milliseconds(1000);
    } catch (const std::exception& e) {
      Log() << "snagpost-inbox: the schema's later work failed, trying again: " << e.what() << "\n";
      pause = std::chrono::milliseconds(10000);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
  }
  if (done_)
    done_([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return stopping_;
    });
}

void Upgrader::stop_soon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  store_.interrupt_upgrade();
}

bool Upgrader::stop(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return true;
  stop_soon();
  if (ended_.wait_for(wait) != std::future_status::ready) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

}  // namespace inbox
