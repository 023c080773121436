#include "inbox/store/group_book.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <set>

#include "inbox/log.h"
#include "inbox/store/sql.h"
#include "inbox/text/digest.h"
#include "inbox/text/trigrams.h"
#include "inbox/utc.h"

namespace inbox {
namespace {

constexpr const char* kGroupColumns =
    "SELECT id, signature, title, game, logline, state, assignee, note, reports, players, first_seen, last_seen,"
    " first_version, merged_into, last_event, kept, fixed_in, regressed_in, ignore_until, ignore_reports"
    ", kind, signature_version FROM report_groups";

int64_t number(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

// Instances that share a PostgreSQL database place reports one at a time:
// two passes over the same reports would wait on each other's rows. Any
// fixed number, the same in every instance.
constexpr const char* kPlacingLock = "7365761";

// Waits for the placing lock (a hand change, which is short); true at once
// on SQLite, where one process writes at a time anyway.
void lock_placing(Session& s) {
  if (s.dialect() == sql::Dialect::Postgres) s.query(std::string("SELECT pg_advisory_xact_lock(") + kPlacingLock + ")");
}

// The placing lock if it is free: a pass that finds another instance
// placing leaves the work to it.
bool try_lock_placing(Session& s) {
  if (s.dialect() != sql::Dialect::Postgres) return true;
  return s.query(std::string("SELECT pg_try_advisory_xact_lock(") + kPlacingLock + ")")[0][0] == "t";
}

GroupRow group_of(const Row& r) {
  GroupRow g;
  g.id = number(r[0]);
  g.signature = r[1];
  g.title = r[2];
  g.game = r[3];
  g.logline = r[4];
  g.state = r[5];
  g.assignee = r[6];
  g.note = r[7];
  g.reports = number(r[8]);
  g.players = number(r[9]);
  g.first_seen = r[10];
  g.last_seen = r[11];
  g.first_version = r[12];
  g.merged_into = number(r[13]);
  g.last_event = number(r[14]);
  g.kept = r[15] == "1";
  g.fixed_in = r[16];
  g.regressed_in = r[17];
  g.ignore_until = r[18];
  g.ignore_reports = number(r[19]);
  g.kind = r[20];
  g.signature_version = number(r[21]);
  return g;
}

// "(?, ?, ?)": n placeholders.
std::string marks(std::size_t n) {
  std::string out = "(";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out + ")";
}

// "(VALUES (...), (...)) AS v" for rows of width columns: typed, as
// PostgreSQL takes untyped parameters for text; its columns are v.column1...
std::string values_of(std::size_t rows, const std::vector<const char*>& types) {
  std::string out = "(VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    out += r == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < types.size(); ++c) {
      if (c > 0) out += ", ";
      out += std::string("CAST(? AS ") + types[c] + ")";
    }
    out += ")";
  }
  return out + ") AS v";
}

struct Member {
  int64_t id = 0;
  int64_t group = 0;
  bool pinned = false;
  std::string player, received, version, type, game, logurl;
  int settled = 0;
  std::string title, signature;
};

// The batch's reports as they are now, locked on PostgreSQL until the
// transaction ends, so a logurl filled in meanwhile waits for the placement
// and then sends its report to be placed again.
std::map<int64_t, Member> members(Session& s, const std::vector<int64_t>& ids) {
  std::map<int64_t, Member> out;
  if (ids.empty()) return out;
  Values v(ids.begin(), ids.end());
  const std::string lock = s.dialect() == sql::Dialect::Postgres ? " FOR UPDATE" : "";
  for (const Row& r : s.query("SELECT id, group_id, pinned, playername, received, gameversion, type, gamename, logurl,"
                              " settled, title, signature FROM reports WHERE id IN " +
                                  marks(ids.size()) + lock,
                              v)) {
    out[number(r[0])] = Member{number(r[0]), number(r[1]), r[2] == "1", r[3], r[4],
                               r[5],         r[6],         r[7],        r[8], static_cast<int>(number(r[9])),
                               r[10],        r[11]};
  }
  return out;
}

// Reports put into groups: where each goes, and what it is marked.
struct Move {
  const Member* member = nullptr;
  int64_t to = 0;
  std::string signature;
  int settled = 2;
  bool pin = false;
  const std::string* crash = nullptr;  // the crash text placed; none: kept as it is
};

// Whether each (group, player) has a report.
std::vector<bool> present(Session& s, const std::vector<std::pair<int64_t, std::string>>& pairs) {
  std::vector<bool> out;
  if (pairs.empty()) return out;
  Values v;
  for (const auto& p : pairs) {
    v.push_back(p.first);
    v.push_back(p.second);
  }
  const auto rows = s.query("SELECT EXISTS (SELECT 1 FROM reports WHERE group_id = v.column1 AND " +
                                sql::indexed("playername") + " = " + sql::indexed("v.column2") +
                                " AND playername = v.column2) FROM " + values_of(pairs.size(), {"bigint", "text"}),
                            v);
  for (const Row& r : rows) out.push_back(r[0] == "1" || r[0] == "t");
  return out;
}

// Adds deltas to a count table, each keyed by its first columns' values
// (of width in all), in one statement; the rows of the first key column's
// values that reach 0 go.
void add_counts(Session& s, const std::string& table, const std::string& columns, const std::string& conflict,
                const std::map<std::vector<std::string>, int64_t>& deltas, std::size_t width) {
  Values v, fell;
  std::set<std::string> firsts;
  std::size_t rows = 0;
  for (const auto& d : deltas) {
    if (d.second == 0) continue;
    for (const std::string& k : d.first) v.push_back(k);
    v.push_back(d.second);
    ++rows;
    if (d.second < 0 && firsts.insert(d.first[0]).second) fell.push_back(d.first[0]);
  }
  if (rows == 0) return;
  std::string list;
  for (std::size_t r = 0; r < rows; ++r) list += (r == 0 ? "" : ", ") + marks(width + 1);
  s.exec("INSERT INTO " + table + " (" + columns + ", reports) VALUES " + list + " ON CONFLICT (" + conflict +
             ") DO UPDATE SET reports = " + table + ".reports + excluded.reports",
         v);
  if (fell.empty()) return;
  const std::string first = columns.substr(0, columns.find(','));
  s.exec("DELETE FROM " + table + " WHERE " + first + " IN " + marks(fell.size()) + " AND reports <= 0", fell);
}

// The overview's counts of reports placed for the first time, kept in the
// transaction that places them.
void count_days(Session& s, const std::vector<const Member*>& first) {
  std::map<std::vector<std::string>, int64_t> deltas;
  for (const Member* m : first) {
    const std::string day = m->received.substr(0, 10);
    for (const auto& kv :
         {std::make_pair("version", &m->version), std::make_pair("type", &m->type), std::make_pair("game", &m->game)}) {
      ++deltas[{day, kv.first, sha256_hex(*kv.second), *kv.second}];
    }
  }
  add_counts(s, "day_counts", "day, kind, value_key, value", "day, kind, value_key", deltas, 4);
}

// The first and last report's times and the first one's version of
// groups, from their own reports (index walks at each end).
void refresh_spans(Session& s, const std::vector<int64_t>& groups) {
  if (groups.empty()) return;
  const std::string first = " FROM reports WHERE group_id = report_groups.id ORDER BY received, id LIMIT 1), '')";
  s.exec("UPDATE report_groups SET first_seen = COALESCE((SELECT received" + first +
             ", first_version = COALESCE((SELECT gameversion" + first +
             ", last_seen = COALESCE((SELECT received FROM reports WHERE group_id = report_groups.id"
             " ORDER BY received DESC, id DESC LIMIT 1), '') WHERE id IN " +
             marks(groups.size()),
         Values(groups.begin(), groups.end()));
}

// text cut to at most bytes, between characters.
std::string cut_text(const std::string& text, std::size_t bytes) {
  std::size_t n = std::min(text.size(), bytes);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Puts reports into their groups with a few statements for all of them,
// the groups' counts moved along: reports and players, days and versions,
// and the overview's for a report placed for the first time.
void move_all(Session& s, const std::vector<Move>& moves) {
  if (moves.empty()) return;
  std::vector<std::pair<int64_t, std::string>> pairs;
  std::vector<const Member*> first;
  std::map<int64_t, int64_t> reports;
  std::map<std::vector<std::string>, int64_t> days, versions, version_days;
  for (const Move& m : moves) {
    const Member& r = *m.member;
    if (r.group == 0) first.push_back(&r);
    if (m.to == r.group) continue;
    const std::string day = r.received.substr(0, 10), version_key = sha256_hex(r.version);
    if (r.group != 0) {
      pairs.emplace_back(r.group, r.player);
      --reports[r.group];
      --days[{std::to_string(r.group), day}];
      --versions[{std::to_string(r.group), version_key, r.version}];
      --version_days[{std::to_string(r.group), version_key, day}];
    }
    pairs.emplace_back(m.to, r.player);
    ++reports[m.to];
    ++days[{std::to_string(m.to), day}];
    ++versions[{std::to_string(m.to), version_key, r.version}];
    ++version_days[{std::to_string(m.to), version_key, day}];
  }
  const std::vector<bool> before = present(s, pairs);
  Values v;
  for (const Move& m : moves) {
    v.push_back(m.member->id);
    v.push_back(m.to);
    v.push_back(m.signature);
    v.push_back(int64_t(m.settled));
    v.push_back(int64_t(m.pin ? 1 : 0));
    v.push_back(m.crash != nullptr ? cut_text(*m.crash, kCrashTextBytes) : std::string());
    v.push_back(int64_t(m.crash != nullptr ? 1 : 0));
  }
  // New crash text is searched for once the background pass has made the
  // report's words again with it.
  s.exec(
      "UPDATE reports SET group_id = v.column2, signature = v.column3, settled = v.column4,"
      " pinned = v.column5, set_aside = '',"
      " words_pending = CASE WHEN v.column7 = 1 AND crash_text <> v.column6 THEN 1 ELSE words_pending END,"
      " crash_text = CASE WHEN v.column7 = 1 THEN v.column6 ELSE crash_text END FROM " +
          values_of(moves.size(), {"bigint", "bigint", "text", "bigint", "bigint", "text", "bigint"}) +
          " WHERE reports.id = v.column1",
      v);
  count_days(s, first);
  if (reports.empty()) return;
  const std::vector<bool> after = present(s, pairs);
  // A player is new to a group, or gone from it, once however many of
  // their reports moved.
  std::map<int64_t, int64_t> players;
  std::set<std::pair<int64_t, std::string>> seen;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (seen.insert(pairs[i]).second) players[pairs[i].first] += int64_t(after[i]) - int64_t(before[i]);
  }
  Values g;
  std::vector<int64_t> touched;
  for (const auto& r : reports) {
    g.push_back(r.first);
    g.push_back(r.second);
    g.push_back(players[r.first]);
    touched.push_back(r.first);
  }
  s.exec("UPDATE report_groups SET reports = reports + v.column2, players = players + v.column3 FROM " +
             values_of(reports.size(), {"bigint", "bigint", "bigint"}) + " WHERE report_groups.id = v.column1",
         g);
  add_counts(s, "group_days", "group_id, day", "group_id, day", days, 2);
  add_counts(s, "group_versions", "group_id, version_key, version", "group_id, version_key", versions, 3);
  add_counts(s, "group_version_days", "group_id, version_key, day", "group_id, version_key, day", version_days, 3);
  refresh_spans(s, touched);
}

// The groups that signatures go to, made where there is none yet. A merge
// gives every signature of the merged groups to its target (see merge), so
// the group found is never a merged one. Keyed by the signatures' hashes,
// whose size no title or log line changes.
std::map<std::string, int64_t> groups_for(Session& s, const std::vector<const Placement*>& placements) {
  std::map<std::string, int64_t> out;  // by signature
  std::map<std::string, const Placement*> keys;
  for (const Placement* p : placements) keys.emplace(sha256_hex(p->signature), p);
  if (keys.empty()) return out;
  Values v;
  for (const auto& k : keys) v.push_back(k.first);
  std::map<std::string, int64_t> found;
  for (const Row& r :
       s.query("SELECT signature_key, group_id FROM group_signatures WHERE signature_key IN " + marks(keys.size()), v)) {
    found[r[0]] = number(r[1]);
  }
  // A group of the signature's own that has no row there (a database
  // that lost one) is taken as it is, or the group it was merged into.
  Values lost;
  for (const auto& k : keys) {
    if (found.count(k.first) == 0) lost.push_back(k.first);
  }
  if (!lost.empty()) {
    for (const Row& r : s.query("SELECT signature_key, CASE WHEN merged_into = 0 THEN id ELSE merged_into END"
                                " FROM report_groups WHERE signature_key IN " + marks(lost.size()),
                                lost)) {
      found[r[0]] = number(r[1]);
      s.exec("INSERT INTO group_signatures (signature_key, group_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
             {r[0], number(r[1])});
    }
  }
  Values made;
  std::vector<std::string> missing_keys;
  for (const auto& k : keys) {
    if (found.count(k.first) != 0) continue;
    missing_keys.push_back(k.first);
    for (const std::string* t :
         {&k.first, &k.second->signature, &k.second->title, &k.second->game, &k.second->logline, &k.second->kind}) {
      made.push_back(*t);
    }
    made.push_back(cut_text(k.second->crash, kCrashTextBytes));
    made.push_back(int64_t(k.second->signature_version));
  }
  const std::size_t missing = missing_keys.size();
  // A group of the first version that a signature of today finds (a title's,
  // whose signature is as it was) takes today's kind and version.
  std::map<std::pair<std::string, int64_t>, Values> older;
  for (const auto& k : keys) {
    const auto f = found.find(k.first);
    if (f != found.end() && !k.second->kind.empty()) {
      older[{k.second->kind, k.second->signature_version}].push_back(f->second);
    }
  }
  for (auto& o : older) {
    Values v{o.first.first, o.first.second};
    v.insert(v.end(), o.second.begin(), o.second.end());
    s.exec("UPDATE report_groups SET kind = ?, signature_version = ? WHERE kind = '' AND id IN " +
               marks(o.second.size()),
           v);
  }
  if (missing > 0) {
    std::string list;
    for (std::size_t i = 0; i < missing; ++i) list += (i == 0 ? "" : ", ") + marks(8);
    for (const Row& r : s.query("INSERT INTO report_groups (signature_key, signature, title, game, logline, kind,"
                                " crash_text, signature_version) VALUES " +
                                    list + " RETURNING signature_key, id",
                                made)) {
      found[r[0]] = number(r[1]);
    }
    Values owned;
    for (const std::string& key : missing_keys) {
      owned.push_back(key);
      owned.push_back(found.at(key));
    }
    std::string rows;
    for (std::size_t i = 0; i < missing; ++i) rows += (i == 0 ? "" : ", ") + marks(2);
    s.exec("INSERT INTO group_signatures (signature_key, group_id) VALUES " + rows, owned);
  }
  for (const auto& k : keys) out[k.second->signature] = found.at(k.first);
  return out;
}

// The per version and day counts of groups (group_id <where>) from their
// reports.
std::string version_days_of(sql::Dialect d, const std::string& where) {
  return "INSERT INTO group_version_days (group_id, version_key, day, reports) SELECT group_id, " +
         sql::hashed(d, "gameversion") + ", substr(received, 1, 10), COUNT(*) FROM reports WHERE group_id " + where +
         " GROUP BY group_id, gameversion, substr(received, 1, 10)";
}

// A group's counts from its reports, after reports moved in bulk.
void recount(Session& s, int64_t group) {
  s.exec("UPDATE report_groups SET reports = (SELECT COUNT(*) FROM reports WHERE group_id = ?),"
         " players = (SELECT COUNT(DISTINCT playername) FROM reports WHERE group_id = ?) WHERE id = ?",
         {group, group, group});
  for (const char* t : {"group_days", "group_versions", "group_version_days"}) {
    s.exec(std::string("DELETE FROM ") + t + " WHERE group_id = ?", {group});
  }
  s.exec("INSERT INTO group_days (group_id, day, reports) SELECT group_id, substr(received, 1, 10), COUNT(*)"
         " FROM reports WHERE group_id = ? GROUP BY group_id, substr(received, 1, 10)",
         {group});
  s.exec("INSERT INTO group_versions (group_id, version_key, version, reports) SELECT group_id, " +
             sql::hashed(s.dialect(), "gameversion") +
             ", gameversion, COUNT(*)"
             " FROM reports WHERE group_id = ? GROUP BY group_id, gameversion",
         {group});
  s.exec(version_days_of(s.dialect(), "= ?"), {group});
  refresh_spans(s, {group});
}

int64_t add_event(Session& s, int64_t group, const std::string& at, const std::string& who, const std::string& kind,
                  const std::string& value) {
  const int64_t id = s.insert("INSERT INTO group_events (group_id, at, who, kind, value) VALUES (?, ?, ?, ?, ?)",
                              {group, at, who, kind, value});
  // Never back: of two transactions, the one whose event is numbered
  // first may write it last.
  s.exec("UPDATE report_groups SET last_event = CASE WHEN last_event > ? THEN last_event ELSE ? END WHERE id = ?",
         {id, id, group});
  return id;
}

std::vector<GroupEvent> events_of(Session& s, int64_t group, int64_t after) {
  std::vector<GroupEvent> out;
  for (const Row& r : s.query("SELECT id, group_id, at, who, kind, value FROM group_events WHERE group_id = ? AND id > ?"
                              " ORDER BY id",
                              {group, after})) {
    out.push_back(GroupEvent{number(r[0]), number(r[1]), r[2], r[3], r[4], r[5]});
  }
  return out;
}

// The versions and the sparkline's days of the groups on a page.
void fill_details(Session& s, std::vector<GroupRow>& groups, const std::string& today, int days) {
  if (groups.empty()) return;
  std::string in = "(";
  Values ids;
  for (const GroupRow& g : groups) {
    in += ids.empty() ? "?" : ", ?";
    ids.push_back(g.id);
  }
  in += ")";
  std::map<int64_t, GroupRow*> by_id;
  for (GroupRow& g : groups) {
    by_id[g.id] = &g;
    g.days.assign(static_cast<std::size_t>(days), 0);
  }
  for (const Row& r : s.query("SELECT group_id, version, reports FROM group_versions WHERE group_id IN " + in, ids)) {
    by_id[number(r[0])]->versions.emplace_back(r[1], number(r[2]));
  }
  for (GroupRow& g : groups) {
    std::sort(g.versions.begin(), g.versions.end(),
              [](const auto& a, const auto& b) { return version_less(b.first, a.first); });
  }
  if (today.size() != 10 || days <= 0) return;
  // The days before today, as text: the day table's keys.
  std::vector<std::string> keys;
  {
    std::tm t{};
    t.tm_year = std::stoi(today.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(today.substr(5, 2)) - 1;
    t.tm_mday = std::stoi(today.substr(8, 2));
    t.tm_hour = 12;
    const std::time_t noon = timegm(&t);
    for (int back = days - 1; back >= 0; --back) {
      const std::time_t at = noon - static_cast<std::time_t>(back) * 86400;
      std::tm d{};
      gmtime_r(&at, &d);
      char text[16];
      std::strftime(text, sizeof text, "%Y-%m-%d", &d);
      keys.emplace_back(text);
    }
  }
  Values v = ids;
  v.push_back(keys.front());
  for (const Row& r : s.query("SELECT group_id, day, reports FROM group_days WHERE group_id IN " + in + " AND day >= ?", v)) {
    const auto at = std::find(keys.begin(), keys.end(), r[1]);
    if (at != keys.end()) by_id[number(r[0])]->days[static_cast<std::size_t>(at - keys.begin())] = number(r[2]);
  }
}

}  // namespace

std::string state_text(const GroupRow& g) {
  if (g.state == "fixed") return g.fixed_in.empty() ? g.state : "fixed in " + g.fixed_in;
  if (g.state == "regressed") return g.regressed_in.empty() ? g.state : "regressed in " + g.regressed_in;
  if (g.state == "ignored") {
    std::string out = g.state;
    if (!g.ignore_until.empty()) out += " until " + g.ignore_until;
    if (g.ignore_reports > 0) {
      out += std::string(g.ignore_until.empty() ? "" : " or") + " until it has " + std::to_string(g.ignore_reports) +
             " reports";
    }
    return out;
  }
  return g.state;
}

int64_t fill_version_days(Session& s, int64_t after, int64_t batch) {
  // Under the placing lock, so no report moves between a group's reports
  // being counted and its counts being written; by groups, a tenth of a
  // batch of reports, as each brings its reports.
  lock_placing(s);
  std::vector<int64_t> ids;
  for (const Row& r : s.query("SELECT id FROM report_groups WHERE id > ? ORDER BY id LIMIT ?",
                              {after, std::max<int64_t>(1, batch / 10)})) {
    ids.push_back(number(r[0]));
  }
  if (ids.empty()) return after;
  const Values v(ids.begin(), ids.end());
  s.exec("DELETE FROM group_version_days WHERE group_id IN " + marks(ids.size()), v);
  s.exec(version_days_of(s.dialect(), "IN " + marks(ids.size())), v);
  return ids.back();
}

std::vector<Unplaced> GroupBook::unplaced(int settled, int64_t after, int limit) {
  std::vector<Unplaced> out;
  store_.read([&](Session& s) {
    for (const Row& r : s.query("SELECT id, gamename, title, logurl, received, settled, type FROM reports"
                                " WHERE settled = ? AND id > ? ORDER BY settled, id LIMIT ?",
                                {int64_t(settled), after, int64_t(limit)})) {
      out.push_back(Unplaced{number(r[0]), r[1], r[2], r[3], r[4], static_cast<int>(number(r[5])), r[6]});
    }
  });
  return out;
}

namespace {

// A reason as stored: short, and cut between characters.
std::string reason_of(const std::string& what) { return cut_text(what, 500); }

// Of groups, those staff joined (see GroupBook::place).
std::set<int64_t> kept_of(Session& s, const std::set<int64_t>& groups) {
  std::set<int64_t> out;
  if (groups.empty()) return out;
  for (const Row& r : s.query("SELECT id FROM report_groups WHERE kept = 1 AND merged_into = 0 AND id IN " +
                                  marks(groups.size()),
                              Values(groups.begin(), groups.end()))) {
    out.insert(number(r[0]));
  }
  return out;
}

// Signatures joined to kept groups: taken from a group that is not kept,
// left where a kept group has them already. The first of a signature's
// joins wins.
void join_signatures(Session& s, const std::map<std::string, int64_t>& joins) {
  if (joins.empty()) return;
  Values v;
  std::string rows;
  for (const auto& j : joins) {
    rows += (v.empty() ? "" : ", ") + marks(2);
    v.push_back(j.first);
    v.push_back(j.second);
  }
  s.exec("INSERT INTO group_signatures (signature_key, group_id) VALUES " + rows +
             " ON CONFLICT (signature_key) DO UPDATE SET group_id = excluded.group_id WHERE NOT EXISTS"
             " (SELECT 1 FROM report_groups g WHERE g.id = group_signatures.group_id AND g.kept = 1)",
         v);
}

void set_group_state(Session& s, int64_t group, const std::string& state) {
  s.exec("UPDATE report_groups SET state = ?, regressed_in = '', ignore_until = '', ignore_reports = 0 WHERE id = ?",
         {state, group});
}

// The workflow's answer to reports placed for the first time: a fixed
// group that took a report of its fixed version or later regresses, in
// the highest such version; an ignored group whose day passed or whose
// count was reached is new again.
void reopen(Session& s, const std::vector<Move>& moves, const std::string& at) {
  std::map<int64_t, std::vector<const std::string*>> arrived;
  for (const Move& m : moves) {
    if (m.member->group == 0) arrived[m.to].push_back(&m.member->version);
  }
  if (arrived.empty()) return;
  Values ids;
  for (const auto& a : arrived) ids.push_back(a.first);
  const std::string today = at.substr(0, 10);
  for (const Row& r : s.query("SELECT id, state, fixed_in, ignore_until, ignore_reports, reports FROM report_groups"
                              " WHERE state IN ('fixed', 'ignored') AND id IN " +
                                  marks(ids.size()),
                              ids)) {
    const int64_t group = number(r[0]);
    if (r[1] == "fixed") {
      const std::string* worst = nullptr;
      for (const std::string* version : arrived.at(group)) {
        if (!r[2].empty() && compare_versions(*version, r[2]) < 0) continue;
        if (worst == nullptr || compare_versions(*version, *worst) > 0) worst = version;
      }
      if (worst == nullptr) continue;
      set_group_state(s, group, "regressed");
      s.exec("UPDATE report_groups SET regressed_in = ? WHERE id = ?", {*worst, group});
      add_event(s, group, at, kInboxWho, "regressed", *worst);
      continue;
    }
    std::string why;
    if (!r[3].empty() && r[3] < today) why = "the day " + r[3] + " passed";
    else if (number(r[4]) > 0 && number(r[5]) >= number(r[4])) why = "it has " + r[5] + " reports";
    if (why.empty()) continue;
    set_group_state(s, group, "new");
    add_event(s, group, at, kInboxWho, "reopened", why);
  }
}

// Places the reports that are as the grouper read them; the rest wait for
// the next pass.
void place_all(Session& s, const std::vector<Placement>& placements) {
  std::vector<int64_t> ids;
  for (const Placement& p : placements) ids.push_back(p.report);
  const std::map<int64_t, Member> now = members(s, ids);
  std::vector<const Placement*> current;
  std::set<int64_t> groups;
  for (const Placement& p : placements) {
    const auto m = now.find(p.report);
    if (m == now.end() || m->second.logurl != p.logurl || m->second.settled != p.read_settled) continue;
    current.push_back(&p);
    if (m->second.group != 0 && !m->second.pinned) groups.insert(m->second.group);
  }
  const std::set<int64_t> kept = kept_of(s, groups);
  std::vector<const Placement*> loose;
  std::map<std::string, int64_t> joins;
  for (const Placement* p : current) {
    const Member& m = now.at(p->report);
    if (m.pinned) continue;
    if (kept.count(m.group) != 0)
      joins.emplace(sha256_hex(p->signature), m.group);
    else
      loose.push_back(p);
  }
  join_signatures(s, joins);
  const std::map<std::string, int64_t> to = groups_for(s, loose);
  std::vector<Move> moves;
  for (const Placement* p : current) {
    const Member& m = now.at(p->report);
    const bool stays = m.pinned || kept.count(m.group) != 0;
    moves.push_back(Move{&m, stays ? m.group : to.at(p->signature), p->signature, p->settled, m.pinned, &p->crash});
  }
  move_all(s, moves);
  reopen(s, moves, utc());
}

}  // namespace

bool GroupBook::place(const std::vector<Placement>& placements) {
  if (placements.empty()) return true;
  bool placed = false;
  try {
    store_.write([&](Session& s) {
      if (!try_lock_placing(s)) return;
      placed = true;
      place_all(s, placements);
    });
    return placed;
  } catch (const StoreUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    if (placements.size() > 1) {
      // One report the store refuses must not hold the others: each alone,
      // and the one that fails again is set aside.
      for (const Placement& p : placements) {
        if (!place({p})) return false;
      }
      return true;
    }
    const Placement& p = placements[0];
    Log() << "snagpost-inbox: report " << p.report << " could not be placed in a group, set aside: " << e.what();
    store_.write([&](Session& s) {
      s.exec("UPDATE reports SET settled = 3, set_aside = ? WHERE id = ? AND settled = ? AND logurl = ?",
             {reason_of(e.what()), p.report, int64_t(p.read_settled), p.logurl});
    });
    return true;
  }
}

namespace {

// A groups list's sort column (descending, id breaking ties); none for the
// order by id alone.
const char* group_sort_column(const GroupQuery& q) {
  return q.sort == "count" ? "reports" : q.sort == "first" ? "first_seen" : q.sort == "id" ? nullptr : "last_seen";
}

}  // namespace

std::string GroupBook::sort_key(const GroupQuery& q, const GroupRow& g) {
  const char* column = group_sort_column(q);
  if (column == nullptr) return "";
  const bool counted = !q.since.empty() || !q.version.empty();  // within them (see find)
  return column == std::string("reports")      ? std::to_string(counted ? g.counted : g.reports)
         : column == std::string("first_seen") ? g.first_seen
                                               : g.last_seen;
}

std::vector<GroupRow> GroupBook::find(const GroupQuery& q, int64_t& total) {
  std::vector<GroupRow> out;
  store_.read([&](Session& s) {
    std::string where = " WHERE reports > 0 AND merged_into = 0";
    Values v;
    if (!q.text.empty()) {
      // The title's part, or its crash text's (the first report's, whose
      // failure line the group's reports share, being in their signature):
      // a scan of the groups alone, where the reports' words of a common
      // one would join most reports.
      where += " AND (" + sql::like(s.dialect(), "title") + " OR " + sql::like(s.dialect(), "logline") + " OR " +
               sql::like(s.dialect(), "crash_text") + ")";
      v.insert(v.end(), 3, sql::contains(q.text));
    }
    if (!q.game.empty()) {
      where += " AND " + sql::like(s.dialect(), "game");
      v.push_back(sql::contains(q.game));
    }
    if (!q.state.empty()) {
      where += " AND state = ?";
      v.push_back(q.state);
    }
    if (!q.assignee.empty()) {
      where += " AND assignee = ?";
      v.push_back(q.assignee);
    }
    if (q.kind == "feedback") where += " AND kind = 'feedback'";
    if (q.kind == "failure") where += " AND kind IN ('crash', 'rule', 'fatal', 'error')";
    if (!q.new_in.empty()) {
      where += " AND first_version = ?";
      v.push_back(q.new_in);
    }
    // What a group counts within the version and period asked for: its
    // groups alone are listed, by that count when sorted by count.
    std::string counted;
    Values within;
    const std::string version_key = sha256_hex(q.version);
    if (q.since.size() > 10) {
      counted = "SELECT group_id, COUNT(*) AS n FROM reports WHERE received >= ? AND group_id <> 0" +
                std::string(q.version.empty() ? "" : " AND gameversion = ?") + " GROUP BY group_id";
      within.push_back(q.since);
      if (!q.version.empty()) within.push_back(q.version);
    } else if (!q.since.empty() && !q.version.empty()) {
      counted = "SELECT group_id, SUM(reports) AS n FROM group_version_days WHERE version_key = ? AND day >= ?"
                " GROUP BY group_id";
      within = {version_key, q.since};
    } else if (!q.since.empty()) {
      counted = "SELECT group_id, SUM(reports) AS n FROM group_days WHERE day >= ? GROUP BY group_id";
      within = {q.since};
    } else if (!q.version.empty()) {
      counted = "SELECT group_id, reports AS n FROM group_versions WHERE version_key = ?";
      within = {version_key};
    }
    const std::string from =
        counted.empty() ? " FROM report_groups" : " FROM report_groups JOIN (" + counted + ") c ON c.group_id = id";
    if (!counted.empty()) where += " AND c.n > 0";
    v.insert(v.begin(), within.begin(), within.end());
    total = number(s.query("SELECT COUNT(*)" + from + where, v)[0][0]);
    const char* column = group_sort_column(q);
    const bool count = column != nullptr && column == std::string("reports");
    const std::string key = column == nullptr ? std::string()
                            : count           ? (counted.empty() ? "reports" : "c.n")
                                              : sql::bytewise(s.dialect(), column);
    const std::string order = (key.empty() ? std::string() : key + " DESC, ") + "id DESC";
    Values page = v;
    if (q.after) {
      // After the cursor's group: what arrives meanwhile shifts nothing.
      if (key.empty()) {
        where += " AND id < ?";
      } else {
        where += " AND (" + key + " < ? OR (" + key + " = ? AND id < ?))";
        for (int i = 0; i < 2; ++i) {
          if (count)
            page.push_back(number(q.after->first));
          else
            page.push_back(q.after->first);
        }
      }
      page.push_back(q.after->second);
    }
    const int64_t per_page = q.per_page < 1 ? 50 : q.per_page;
    page.push_back(per_page);
    page.push_back(q.after ? 0 : ((q.page < 1 ? 1 : q.page) - 1) * per_page);
    std::string select = kGroupColumns;
    select = select.substr(0, select.find(" FROM ")) + (counted.empty() ? "" : ", c.n") + from;
    for (const Row& r : s.query(select + where + " ORDER BY " + order + " LIMIT ? OFFSET ?", page)) {
      out.push_back(group_of(r));
      if (!counted.empty()) out.back().counted = number(r.back());
    }
    fill_details(s, out, q.today, q.days);
  });
  return out;
}

std::optional<GroupRow> GroupBook::get(int64_t id, const std::string& today, int days) {
  std::vector<GroupRow> out;
  store_.read([&](Session& s) {
    for (const Row& r : s.query(std::string(kGroupColumns) + " WHERE id = ?", {id})) out.push_back(group_of(r));
    fill_details(s, out, today, days);
  });
  if (out.empty()) return std::nullopt;
  return out[0];
}

std::map<int64_t, GroupRow> GroupBook::briefs(const std::vector<int64_t>& ids) {
  std::map<int64_t, GroupRow> out;
  const std::set<int64_t> wanted(ids.begin(), ids.end());
  if (wanted.empty()) return out;
  store_.read([&](Session& s) {
    for (const Row& r : s.query(std::string(kGroupColumns) + " WHERE id IN " + marks(wanted.size()),
                                Values(wanted.begin(), wanted.end()))) {
      GroupRow g = group_of(r);
      out[g.id] = g;
    }
  });
  return out;
}

std::vector<GroupEvent> GroupBook::events(int64_t group) {
  std::vector<GroupEvent> out;
  store_.read([&](Session& s) { out = events_of(s, group, 0); });
  return out;
}

ChangeResult GroupBook::change(int64_t group, const Change& c) {
  ChangeResult result;
  store_.write([&](Session& s) {
    // The row is locked for the transaction, so of two saves made from one
    // page the second sees the first's event.
    const std::string lock = s.dialect() == sql::Dialect::Postgres ? " FOR UPDATE" : "";
    auto row = s.query(std::string(kGroupColumns) + " WHERE id = ? AND merged_into = 0" + lock, {group});
    if (row.empty()) return;
    const GroupRow now = group_of(row[0]);
    bool saved = false;
    if (c.seen && now.last_event > *c.seen) {
      result.outcome = ChangeResult::Stale;
      result.since = events_of(s, group, *c.seen);
      return;
    }
    if (c.state) {
      // The state with its terms: fixed in which version, ignored until
      // when; a regressed group set regressed again stays as it is.
      GroupRow next = now;
      if (*c.state != now.state || *c.state == "fixed" || *c.state == "ignored") {
        next.state = *c.state;
        next.fixed_in = *c.state == "fixed" ? c.fixed_in : "";
        next.regressed_in = *c.state == "regressed" ? now.regressed_in : "";
        next.ignore_until = *c.state == "ignored" ? c.ignore_until : "";
        next.ignore_reports = *c.state == "ignored" && c.ignore_more > 0 ? now.reports + c.ignore_more : 0;
        // The form of an ignored group says its count as it is, not anew.
        if (*c.state == "ignored" && now.state == "ignored" && c.ignore_more == 0) next.ignore_reports = now.ignore_reports;
      }
      if (state_text(next) != state_text(now)) {
        s.exec("UPDATE report_groups SET state = ?, fixed_in = ?, regressed_in = ?, ignore_until = ?,"
               " ignore_reports = ? WHERE id = ?",
               {next.state, next.fixed_in, next.regressed_in, next.ignore_until, next.ignore_reports, group});
        add_event(s, group, c.at, c.who, "state", state_text(next));
        saved = true;
      }
    }
    if (c.assignee && *c.assignee != now.assignee) {
      s.exec("UPDATE report_groups SET assignee = ? WHERE id = ?", {*c.assignee, group});
      add_event(s, group, c.at, c.who, "assignee", *c.assignee);
      saved = true;
    }
    if (!c.note.empty()) {
      s.exec("UPDATE report_groups SET note = ? WHERE id = ?", {c.note, group});
      add_event(s, group, c.at, c.who, "note", c.note);
      saved = true;
    }
    // Staff's triage is theirs as much as a merge: the group is kept, so
    // no regroup leaves it empty.
    if (saved) s.exec("UPDATE report_groups SET kept = 1 WHERE id = ?", {group});
    result.outcome = ChangeResult::Saved;
  });
  return result;
}

bool GroupBook::merge(const std::vector<int64_t>& from_list, int64_t into, const std::string& who,
                      const std::string& at) {
  const std::set<int64_t> from(from_list.begin(), from_list.end());
  if (from.empty() || from_list.size() > kMaxMerged || from.count(into) != 0) return false;
  bool merged = false;
  store_.write([&](Session& s) {
    lock_placing(s);
    // Every row locked before any event is numbered, as a save locks its
    // group's row first, and in the order of their ids, as every merge
    // locks them.
    std::set<int64_t> all = from;
    all.insert(into);
    const std::string lock = s.dialect() == sql::Dialect::Postgres ? " FOR UPDATE" : "";
    const Values ids(all.begin(), all.end());
    const auto found =
        s.query("SELECT id FROM report_groups WHERE merged_into = 0 AND id IN " + marks(all.size()) + " ORDER BY id" + lock,
                ids);
    if (found.size() != all.size()) return;
    const Values merged_ids(from.begin(), from.end());
    Values to_into{into};
    to_into.insert(to_into.end(), merged_ids.begin(), merged_ids.end());
    const std::string in = marks(from.size());
    s.exec("UPDATE reports SET group_id = ? WHERE group_id IN " + in, to_into);
    s.exec("UPDATE group_signatures SET group_id = ? WHERE group_id IN " + in, to_into);
    // Groups merged into these before go on to into too.
    Values chain = to_into;
    chain.insert(chain.end(), merged_ids.begin(), merged_ids.end());
    s.exec("UPDATE report_groups SET merged_into = ? WHERE merged_into IN " + in + " OR id IN " + in, chain);
    s.exec("UPDATE report_groups SET kept = 1 WHERE id = ?", {into});
    for (int64_t f : from) {
      recount(s, f);
      add_event(s, f, at, who, "merge", "merged into group " + std::to_string(into));
    }
    recount(s, into);
    for (int64_t f : from) add_event(s, into, at, who, "merge", "group " + std::to_string(f) + " merged into this one");
    merged = true;
  });
  return merged;
}

bool GroupBook::move(int64_t report, int64_t into, const std::string& who, const std::string& at) {
  bool moved = false;
  store_.write([&](Session& s) {
    lock_placing(s);
    const std::string lock = s.dialect() == sql::Dialect::Postgres ? " FOR UPDATE" : "";
    if (s.query("SELECT id FROM report_groups WHERE id = ? AND merged_into = 0" + lock, {into}).empty()) return;
    const auto found = members(s, {report});
    if (found.empty()) return;
    const Member& m = found.begin()->second;
    // Settled as it was: a report not placed yet is read by the grouper
    // still, which leaves it here.
    move_all(s, {Move{&m, into, m.signature, m.settled, true}});
    s.exec("UPDATE report_groups SET kept = 1 WHERE id = ?", {into});
    moved = true;
    if (m.group == into) return;
    if (m.group != 0)
      add_event(s, m.group, at, who, "move", "report " + std::to_string(report) + " moved to group " + std::to_string(into));
    add_event(s, into, at, who, "move",
              "report " + std::to_string(report) + " moved here from group " + std::to_string(m.group));
  });
  return moved;
}

namespace {

// What a signature says of the failure: what follows its game and title,
// the failure line folded, so that times and numbers do not count.
std::string failure_part(const std::string& signature) {
  const std::size_t game = signature.find('\x1f');
  const std::size_t title = game == std::string::npos ? game : signature.find('\x1f', game + 1);
  return title == std::string::npos ? std::string() : signature.substr(title + 1);
}

}  // namespace

std::vector<SimilarGroup> GroupBook::similar(int64_t group, int limit) {
  std::vector<SimilarGroup> out;
  store_.read([&](Session& s) {
    const auto self = s.query(std::string(kGroupColumns) + " WHERE id = ?", {group});
    if (self.empty()) return;
    const GroupRow g = group_of(self[0]);
    // The same candidates on both stores: the game's most recently seen.
    const std::string candidates = std::string(kGroupColumns) +
                                   " WHERE game = ? AND merged_into = 0 AND reports > 0 AND id <> ?"
                                   " ORDER BY last_seen DESC, id DESC LIMIT ?";
    const bool postgres = s.dialect() == sql::Dialect::Postgres;
    const std::string statement =
        postgres ? "SELECT c.*, similarity(c.title, CAST(? AS text)) FROM (" + candidates + ") AS c" : candidates;
    Values v;
    if (postgres) v.push_back(g.title);
    for (const Value& x : Values{g.game, group, int64_t(kSimilarCandidates)}) v.push_back(x);
    for (const Row& r : s.query(statement, v)) {
      SimilarGroup c{group_of(r), "", 0};
      c.score = postgres ? std::stod(r.back()) : trigram_similarity(g.title, c.group.title);
      if (!g.logline.empty() && (c.group.logline == g.logline || (!failure_part(g.signature).empty() &&
                                                                  failure_part(c.group.signature) == failure_part(g.signature))))
        c.why = "failure line";
      else if (c.score >= kSimilarTitles) c.why = "title";
      else continue;
      out.push_back(std::move(c));
    }
  });
  std::sort(out.begin(), out.end(), [](const SimilarGroup& a, const SimilarGroup& b) {
    if ((a.why == "failure line") != (b.why == "failure line")) return a.why == "failure line";
    if (a.score != b.score) return a.score > b.score;
    return a.group.id < b.group.id;
  });
  if (out.size() > static_cast<std::size_t>(std::max(limit, 0))) out.resize(static_cast<std::size_t>(std::max(limit, 0)));
  return out;
}

std::map<int64_t, std::string> GroupBook::state_texts(const std::set<int64_t>& groups) {
  std::map<int64_t, std::string> out;
  if (groups.empty()) return out;
  store_.read([&](Session& s) {
    for (const Row& r :
         s.query(std::string(kGroupColumns) + " WHERE id IN " + marks(groups.size()), Values(groups.begin(), groups.end()))) {
      const GroupRow g = group_of(r);
      out[g.id] = state_text(g);
    }
  });
  return out;
}

std::size_t GroupBook::reopen_ignored(const std::string& today) {
  std::size_t reopened = 0;
  store_.write([&](Session& s) {
    const std::string at = utc();
    for (const Row& r : s.query("SELECT id, ignore_until FROM report_groups WHERE state = 'ignored' AND"
                                " ignore_until <> '' AND ignore_until < ? AND merged_into = 0 LIMIT 1000",
                                {today})) {
      set_group_state(s, number(r[0]), "new");
      add_event(s, number(r[0]), at, kInboxWho, "reopened", "the day " + r[1] + " passed");
      ++reopened;
    }
  });
  return reopened;
}

std::optional<int64_t> GroupBook::split(int64_t report, const std::string& who, const std::string& at) {
  std::optional<int64_t> made;
  store_.write([&](Session& s) {
    lock_placing(s);
    const auto found = members(s, {report});
    if (found.empty()) return;
    const Member& m = found.begin()->second;
    if (m.pinned) {
      made = m.group;  // split out already
      return;
    }
    const std::string signature = "split\x1f" + std::to_string(report);
    const int64_t id = s.insert(
        "INSERT INTO report_groups (signature_key, signature, title, game, logline)"
        " VALUES (?, ?, ?, ?, '')",
        {sha256_hex(signature), signature, m.title, m.game});
    // A report split before it was placed joins the overview's counts here.
    move_all(s, {Move{&m, id, signature, 2, true}});
    if (m.group != 0) add_event(s, m.group, at, who, "split", "report " + std::to_string(report) + " split out");
    add_event(s, id, at, who, "split",
              "report " + std::to_string(report) + " split out of group " + std::to_string(m.group));
    made = id;
  });
  return made;
}

std::vector<std::pair<std::string, int64_t>> GroupBook::day_totals(const std::string& from) {
  std::vector<std::pair<std::string, int64_t>> out;
  store_.read([&](Session& s) {
    // Every report is counted once under each kind: the types' counts are all of them.
    for (const Row& r : s.query("SELECT day, SUM(reports) FROM day_counts WHERE kind = 'type' AND day >= ?"
                                " GROUP BY day ORDER BY day",
                                {from})) {
      out.emplace_back(r[0], number(r[1]));
    }
  });
  return out;
}

std::vector<std::pair<std::string, int64_t>> GroupBook::top(const std::string& kind, const std::string& from,
                                                             const std::string& to, int limit) {
  std::vector<std::pair<std::string, int64_t>> out;
  store_.read([&](Session& s) {
    for (const Row& r : s.query("SELECT value, SUM(reports) FROM day_counts WHERE kind = ? AND day >= ? AND day <= ?"
                                " GROUP BY value ORDER BY 2 DESC, " +
                                    sql::bytewise(s.dialect(), "value") + " LIMIT ?",
                                {kind, from, to.empty() ? std::string("9999") : to, int64_t(limit)})) {
      out.emplace_back(r[0], number(r[1]));
    }
  });
  return out;
}

std::vector<GroupRow> GroupBook::top_groups(const std::string& from, const std::string& to, int limit) {
  std::vector<GroupRow> out;
  store_.read([&](Session& s) {
    for (const Row& r : s.query("SELECT g.id, g.title, SUM(d.reports) FROM group_days d JOIN report_groups g"
                                " ON g.id = d.group_id WHERE d.day >= ? AND d.day <= ? AND g.merged_into = 0"
                                " GROUP BY g.id, g.title ORDER BY 3 DESC, 1 LIMIT ?",
                                {from, to.empty() ? std::string("9999") : to, int64_t(limit)})) {
      GroupRow g;
      g.id = number(r[0]);
      g.title = r[1];
      g.reports = number(r[2]);
      out.push_back(g);
    }
  });
  return out;
}

int64_t mark_regroup_batch(Session& s, int64_t after, int64_t batch) {
  // By ranges of ids, each a short transaction of its own: one statement
  // over a million reports passes the store's statement time-out, and
  // posts wait for a batch at most.
  if (s.query("SELECT id FROM reports WHERE id > ? ORDER BY id LIMIT 1", {after}).empty()) return after;
  lock_placing(s);
  s.exec("UPDATE reports SET settled = 0 WHERE id > ? AND id <= ? AND pinned = 0 AND settled <> 0",
         {after, after + batch});
  return after + batch;
}

void GroupBook::regroup_later() {
  store_.write([](Session& s) {
    // A regroup under way starts again: the reports it marked were placed
    // by the rule before.
    if (s.exec("UPDATE inbox_upgrade SET after = 0 WHERE task = ?", {std::string(kRegroupTask)}) > 0) return;
    s.exec("INSERT INTO inbox_upgrade (seq, task) SELECT COALESCE(MAX(seq), 0) + 1, ? FROM inbox_upgrade",
           {std::string(kRegroupTask)});
  });
}

bool GroupBook::regroup_some(int64_t batch) {
  bool queued = false;
  // Looked for on a reading connection first: the grouper asks every pass.
  store_.read([&](Session& s) {
    queued = !s.query("SELECT 1 FROM inbox_upgrade WHERE task = ?", {std::string(kRegroupTask)}).empty();
  });
  if (!queued) return false;
  queued = false;
  store_.write([&](Session& s) {
    const auto row = s.query("SELECT after FROM inbox_upgrade WHERE task = ?", {std::string(kRegroupTask)});
    if (row.empty()) return;
    queued = true;
    const int64_t after = number(row[0][0]), reached = mark_regroup_batch(s, after, batch);
    if (reached == after)
      s.exec("DELETE FROM inbox_upgrade WHERE task = ?", {std::string(kRegroupTask)});
    else
      s.exec("UPDATE inbox_upgrade SET after = ? WHERE task = ?", {reached, std::string(kRegroupTask)});
  });
  return queued;
}

void GroupBook::regroup(const std::function<bool()>& stopping) {
  regroup_later();
  while (!(stopping && stopping()) && regroup_some(kRegroupBatch)) {
  }
}

}  // namespace inbox
