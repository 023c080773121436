/*
 * Keeps the groups of reports and their counts in the store, for the grouping pass and for changes
 * made by hand. Placing turns a signature into a group, moves the report's counts there and then
 * rewrites the report's row. A group carries its totals, its span and its counts by day and
 * version, and the lists read those instead of the reports. Whatever changes a report's group_id
 * must therefore adjust them in the same transaction. Placing, merging, splitting and regrouping
 * first take one lock shared by all instances.
 */
#include "inbox/triage/groups.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "inbox/store/sql.h"

namespace inbox {
namespace {

// group_of reads these columns by position, so the two must change together. The text stops before
// WHERE for callers to add their own.
constexpr const char* kGroupColumns =
    "SELECT id, signature, title, game, logline, state, assignee, note, reports, players, first_seen, last_seen,"
    " first_version, merged_into, last_event FROM report_groups";

// Empty text reads as 0, which stands for no group or no event here; text that does not start with
// a number makes std::stoll throw.
int64_t number(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

// Instances that share a PostgreSQL database place reports one at a time:
// two passes over the same reports would wait on each other's rows. Any
// fixed number, the same in every instance.
constexpr const char* kPlacingLock = "7365761";

// Waits for the placing lock (a hand change, which is short); true at once
// on SQLite, where one process writes at a time anyway.
void lock_placing(Session& s) {
  // The lock belongs to the transaction: PostgreSQL frees it at commit or rollback, so nothing
  // here unlocks it, and it has to be taken inside a write.
  if (s.dialect() == sql::Dialect::Postgres) s.query(std::string("SELECT pg_advisory_xact_lock(") + kPlacingLock + ")");
}

// The placing lock if it is free: a pass that finds another instance
// placing leaves the work to it.
bool try_lock_placing(Session& s) {
  if (s.dialect() != sql::Dialect::Postgres) return true;
  // Returns at once either way; PostgreSQL writes a true boolean as t.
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
  return g;
}

// The group a signature goes to: a merge's target before the group of that
// signature. A merge points every alias of the merged group at its target
// (see merge), so the target found is never a merged group itself.
int64_t group_for(Session& s, const Placement& p) {
  // Once group 7 with signature A is merged into 9, A has both an alias to 9 and its old row 7.
  // The alias must win, or new reports would land in the merged group. 0 means neither exists.
  const auto found = s.query("SELECT COALESCE((SELECT group_id FROM group_aliases WHERE signature = ?),"
                             " (SELECT id FROM report_groups WHERE signature = ?), 0)",
                             {p.signature, p.signature});
  const int64_t id = number(found[0][0]);
  if (id != 0) return id;
  // The first report gives the group its title, game and line; move_counts adds the counts. The
  // placing lock keeps another instance from inserting the same signature meanwhile.
  return s.insert("INSERT INTO report_groups (signature, title, game, logline) VALUES (?, ?, ?, ?)",
                  {p.signature, p.title, p.game, p.logline});
}

// A report as it stood before a move, with what its counts are filed under. group is 0 while it
// has not been placed.
struct Member {
  int64_t group = 0;
  bool pinned = false;
  std::string player, received, version, type, game;
};

// Read afresh for each placement, so a report that comes twice in a batch starts from where the
// first one put it. The columns follow Member's order.
std::optional<Member> member(Session& s, int64_t report) {
  auto r = s.query("SELECT group_id, pinned, playername, received, gameversion, type, gamename FROM reports WHERE id = ?",
                   {report});
  if (r.empty()) return std::nullopt;
  return Member{number(r[0][0]), r[0][1] == "1", r[0][2], r[0][3], r[0][4], r[0][5], r[0][6]};
}

// A report placed for the first time joins the overview's day counts.
void count_day(Session& s, const Member& m) {
  const std::string day = m.received.substr(0, 10);
  // The three kinds make three different keys; PostgreSQL refuses an upsert that touches one row
  // twice. place calls this only for a report without a group, so a regroup does not count it
  // again.
  s.exec("INSERT INTO day_counts (day, kind, value, reports) VALUES (?, 'version', ?, 1), (?, 'type', ?, 1),"
         " (?, 'game', ?, 1) ON CONFLICT (day, kind, value) DO UPDATE SET reports = day_counts.reports + 1",
         {day, m.version, day, m.type, day, m.game});
}

// Whether the group has a report of this player other than except, which is how move_counts tells
// a player's only report there.
bool has_player(Session& s, int64_t group, const std::string& player, int64_t except) {
  return !s.query("SELECT 1 FROM reports WHERE group_id = ? AND playername = ? AND id <> ? LIMIT 1",
                  {group, player, except})
              .empty();
}

// The first and last report's times and the first one's version, from the
// group's own reports (an index walk at each end).
void refresh_span(Session& s, int64_t group) {
  auto first = s.query("SELECT received, gameversion FROM reports WHERE group_id = ? ORDER BY received, id LIMIT 1", {group});
  auto last = s.query("SELECT received FROM reports WHERE group_id = ? ORDER BY received DESC, id DESC LIMIT 1", {group});
  // A group left without reports gets three empty texts, and move_counts takes an empty first_seen
  // to mean that there is no span yet.
  s.exec("UPDATE report_groups SET first_seen = ?, first_version = ?, last_seen = ? WHERE id = ?",
         {first.empty() ? std::string() : first[0][0], first.empty() ? std::string() : first[0][1],
          last.empty() ? std::string() : last[0][0], group});
}

// Steps the count of one day or version by one; only delta's sign matters. Placeholders cannot
// stand for table and column names, so those are joined in and must be literals from the code.
void count(Session& s, const char* table, const char* key, int64_t group, const std::string& value, int delta) {
  const std::string t = table, k = key;
  if (delta > 0) {
    s.exec("INSERT INTO " + t + " (group_id, " + k + ", reports) VALUES (?, ?, 1) ON CONFLICT (group_id, " + k +
               ") DO UPDATE SET reports = " + t + ".reports + 1",
           {group, value});
  } else {
    s.exec("UPDATE " + t + " SET reports = reports - 1 WHERE group_id = ? AND " + k + " = ?", {group, value});
    // A row at zero has to go: find's version filter matches by the row's existence and would list
    // the group under a version it no longer has.
    s.exec("DELETE FROM " + t + " WHERE group_id = ? AND " + k + " = ? AND reports <= 0", {group, value});
  }
}

// Moves one report's counts between groups; the caller sets the report's
// group_id in the same transaction. A report that joins a group can only
// widen its span; one that leaves may narrow it, which its remaining
// reports tell once the report is gone from them.
void move_counts(Session& s, int64_t report, const Member& m, int64_t to) {
  // A player with another report in the old group still counts there. Of three reports by P, P and
  // Q, moving one of P's leaves two players, moving Q's leaves one.
  if (m.group != 0) {
    const bool other = has_player(s, m.group, m.player, report);
    s.exec("UPDATE report_groups SET reports = reports - 1, players = players - ? WHERE id = ?",
           {int64_t(other ? 0 : 1), m.group});
    count(s, "group_days", "day", m.group, m.received.substr(0, 10), -1);
    count(s, "group_versions", "version", m.group, m.version, -1);
  }
  const bool known = has_player(s, to, m.player, report);
  // Every expression in an UPDATE sees the row's old values, so first_version can test first_seen
  // although both are set here. For a group first seen on 2024-05-03, a report of 2024-05-01
  // replaces both and leaves last_seen alone.
  s.exec("UPDATE report_groups SET reports = reports + 1, players = players + ?,"
         " first_version = CASE WHEN first_seen = '' OR ? < first_seen THEN ? ELSE first_version END,"
         " first_seen = CASE WHEN first_seen = '' OR ? < first_seen THEN ? ELSE first_seen END,"
         " last_seen = CASE WHEN ? > last_seen THEN ? ELSE last_seen END WHERE id = ?",
         {int64_t(known ? 0 : 1), m.received, m.version, m.received, m.received, m.received, m.received, to});
  count(s, "group_days", "day", to, m.received.substr(0, 10), 1);
  count(s, "group_versions", "version", to, m.version, 1);
}

// A group's counts from its reports, after reports moved in bulk.
void recount(Session& s, int64_t group) {
  // Counts from the reports' group_id, so the bulk move has to be done first.
  s.exec("UPDATE report_groups SET reports = (SELECT COUNT(*) FROM reports WHERE group_id = ?),"
         " players = (SELECT COUNT(DISTINCT playername) FROM reports WHERE group_id = ?) WHERE id = ?",
         {group, group, group});
  // The inserts below have no conflict clause, so the old rows must go first. A group without
  // reports ends up with no rows in either table.
  for (const char* t : {"group_days", "group_versions"}) s.exec(std::string("DELETE FROM ") + t + " WHERE group_id = ?", {group});
  s.exec("INSERT INTO group_days (group_id, day, reports) SELECT group_id, substr(received, 1, 10), COUNT(*)"
         " FROM reports WHERE group_id = ? GROUP BY group_id, substr(received, 1, 10)",
         {group});
  s.exec("INSERT INTO group_versions (group_id, version, reports) SELECT group_id, gameversion, COUNT(*)"
         " FROM reports WHERE group_id = ? GROUP BY group_id, gameversion",
         {group});
  refresh_span(s, group);
}

// Adds to a group's history and keeps the new id on the group. change compares that id with what a
// page has seen, so a change made without an event would slip past its stale check.
int64_t add_event(Session& s, int64_t group, const std::string& at, const std::string& who, const std::string& kind,
                  const std::string& value) {
  const int64_t id = s.insert("INSERT INTO group_events (group_id, at, who, kind, value) VALUES (?, ?, ?, ?, ?)",
                              {group, at, who, kind, value});
  s.exec("UPDATE report_groups SET last_event = ? WHERE id = ?", {id, group});
  return id;
}

// Oldest first, and only ids above after: a page's last seen id gives what it missed.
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
  // PostgreSQL rejects an empty IN list.
  if (groups.empty()) return;
  std::string in = "(";
  Values ids;
  for (const GroupRow& g : groups) {
    in += ids.empty() ? "?" : ", ?";
    ids.push_back(g.id);
  }
  in += ")";
  // These pointers lead into groups, which must not grow or be reordered while they are in use.
  std::map<int64_t, GroupRow*> by_id;
  for (GroupRow& g : groups) {
    by_id[g.id] = &g;
    g.days.assign(static_cast<std::size_t>(days), 0);
  }
  for (const Row& r : s.query("SELECT group_id, version, reports FROM group_versions WHERE group_id IN " + in, ids)) {
    by_id[number(r[0])]->versions.emplace_back(r[1], number(r[2]));
  }
  for (GroupRow& g : groups) {
    // The arguments are swapped to put the newest first: 1.10, 1.9, 1.2.
    std::sort(g.versions.begin(), g.versions.end(),
              [](const auto& a, const auto& b) { return version_less(b.first, a.first); });
  }
  // Without a ten-character date the versions are filled all the same and the days stay at zero.
  if (today.size() != 10 || days <= 0) return;
  // The days before today, as text: the day table's keys.
  std::vector<std::string> keys;
  {
    std::tm t{};
    t.tm_year = std::stoi(today.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(today.substr(5, 2)) - 1;
    t.tm_mday = std::stoi(today.substr(8, 2));
    t.tm_hour = 12;
    // timegm and gmtime_r both work in UTC, so a step of 86400 seconds is one calendar day: three
    // days up to 2024-03-01 give 2024-02-28, 2024-02-29 and 2024-03-01, today last.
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
    // The query has no upper end, so a day after today may come back; it is not among the keys and
    // is passed over.
    const auto at = std::find(keys.begin(), keys.end(), r[1]);
    if (at != keys.end()) by_id[number(r[0])]->days[static_cast<std::size_t>(at - keys.begin())] = number(r[2]);
  }
}

}  // namespace

// The match is exact, case included.
bool is_state(const std::string& state) {
  return std::any_of(std::begin(kStates), std::end(kStates), [&](const char* s) { return state == s; });
}

// Compares runs of digits as numbers and other characters one by one, so 1.9 comes before 1.10.
bool version_less(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string x = a.substr(i, ei - i), y = b.substr(j, ej - j);
      // Without leading zeros the longer run is the larger number, and runs of one length compare
      // as text, so no run can overflow an integer. For zeros alone find_first_not_of gives npos,
      // which min cuts to the run's length: 0 and 00 both become empty and equal.
      x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
      y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // At least one side is used up here, so this holds only when b has something left: 1.2 comes
  // before 1.2.1, while 1.01 and 1.1 are equal.
  return a.size() - i < b.size() - j;
}

// Rows come by id, so a caller walks a long list by passing the last id it got as after.
// Grouper::pass does this for settled 1, where reports still waiting would otherwise fill the
// first page each time.
std::vector<Unplaced> GroupBook::unplaced(int settled, int64_t after, int limit) {
  std::vector<Unplaced> out;
  store_.read([&](Session& s) {
    for (const Row& r : s.query("SELECT id, gamename, title, logurl, received, settled FROM reports"
                                " WHERE settled = ? AND id > ? ORDER BY settled, id LIMIT ?",
                                {int64_t(settled), after, int64_t(limit)})) {
      out.push_back(Unplaced{number(r[0]), r[1], r[2], r[3], r[4], static_cast<int>(number(r[5]))});
    }
  });
  return out;
}

// Files a batch in one transaction. False means another instance held the lock and nothing was
// written; an empty batch gives true, so the caller goes on.
bool GroupBook::place(const std::vector<Placement>& placements) {
  if (placements.empty()) return true;
  bool placed = false;
  store_.write([&](Session& s) {
    if (!try_lock_placing(s)) return;
    placed = true;
    for (const Placement& p : placements) {
      const auto m = member(s, p.report);
      if (!m) continue;
      int64_t to = m->group;
      // A pinned report keeps its group even when it was split out after the batch was read; just
      // its signature and settled are written.
      if (!m->pinned) {
        to = group_for(s, p);
        if (m->group == 0) count_day(s, *m);
        if (to != m->group) move_counts(s, p.report, *m, to);
      }
      s.exec("UPDATE reports SET group_id = ?, signature = ?, settled = ? WHERE id = ?",
             {to, p.signature, int64_t(p.settled), p.report});
      if (to != m->group && m->group != 0) refresh_span(s, m->group);
    }
  });
  return placed;
}

std::vector<GroupRow> GroupBook::find(const GroupQuery& q, int64_t& total) {
  std::vector<GroupRow> out;
  store_.read([&](Session& s) {
    // Emptied and merged groups are left out. Each condition adds its value to v in the same step,
    // because placeholders are filled in order; the count and the page share both.
    std::string where = " WHERE reports > 0 AND merged_into = 0";
    Values v;
    if (!q.text.empty()) {
      where += " AND " + sql::like(s.dialect(), "title");
      v.push_back(sql::contains(q.text));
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
    if (!q.new_in.empty()) {
      where += " AND first_version = ?";
      v.push_back(q.new_in);
    }
    if (!q.version.empty()) {
      where += " AND id IN (SELECT group_id FROM group_versions WHERE version = ?)";
      v.push_back(q.version);
    }
    total = number(s.query("SELECT COUNT(*) FROM report_groups" + where, v)[0][0]);
    // The sort is chosen from fixed texts, with last_seen for an unknown one. id breaks ties, so
    // that equal rows keep one order from page to page.
    const std::string order = q.sort == "count" ? "reports DESC, id DESC"
                              : q.sort == "first" ? "first_seen DESC, id DESC"
                                                  : "last_seen DESC, id DESC";
    const int64_t per_page = q.per_page < 1 ? 50 : q.per_page;
    Values page = v;
    page.push_back(per_page);
    // Pages start at 1 and anything lower is taken as 1: page 3 at 50 a page skips 100 rows.
    page.push_back(((q.page < 1 ? 1 : q.page) - 1) * per_page);
    for (const Row& r : s.query(std::string(kGroupColumns) + where + " ORDER BY " + order + " LIMIT ? OFFSET ?", page)) {
      out.push_back(group_of(r));
    }
    fill_details(s, out, q.today, q.days);
  });
  return out;
}

// Looks by id alone, so a merged group is found too, and its merged_into tells where its reports
// went.
std::optional<GroupRow> GroupBook::get(int64_t id, const std::string& today, int days) {
  std::vector<GroupRow> out;
  store_.read([&](Session& s) {
    for (const Row& r : s.query(std::string(kGroupColumns) + " WHERE id = ?", {id})) out.push_back(group_of(r));
    fill_details(s, out, today, days);
  });
  if (out.empty()) return std::nullopt;
  return out[0];
}

std::vector<GroupEvent> GroupBook::events(int64_t group) {
  std::vector<GroupEvent> out;
  store_.read([&](Session& s) { out = events_of(s, group, 0); });
  return out;
}

// Saves what was given, each changed field with its own event. The outcome stays as constructed
// when the group is missing or merged.
ChangeResult GroupBook::change(int64_t group, const Change& c) {
  ChangeResult result;
  store_.write([&](Session& s) {
    // The row is locked for the transaction, so of two saves made from one
    // page the second sees the first's event.
    const std::string lock = s.dialect() == sql::Dialect::Postgres ? " FOR UPDATE" : "";
    auto row = s.query("SELECT last_event, state, assignee FROM report_groups WHERE id = ? AND merged_into = 0" + lock,
                       {group});
    if (row.empty()) return;
    // A page that has seen event 12 while last_event is 14 saves nothing and gets the group's
    // events after 12 back. Without seen there is no such check.
    if (c.seen && number(row[0][0]) > *c.seen) {
      result.outcome = ChangeResult::Stale;
      result.since = events_of(s, group, *c.seen);
      return;
    }
    // A value equal to the stored one is skipped, so saving an unchanged form leaves no event and
    // does not make other pages stale.
    if (c.state && *c.state != row[0][1]) {
      s.exec("UPDATE report_groups SET state = ? WHERE id = ?", {*c.state, group});
      add_event(s, group, c.at, c.who, "state", *c.state);
    }
    if (c.assignee && *c.assignee != row[0][2]) {
      s.exec("UPDATE report_groups SET assignee = ? WHERE id = ?", {*c.assignee, group});
      add_event(s, group, c.at, c.who, "assignee", *c.assignee);
    }
    // An empty note means none was given, and the old one stays.
    if (!c.note.empty()) {
      s.exec("UPDATE report_groups SET note = ? WHERE id = ?", {c.note, group});
      add_event(s, group, c.at, c.who, "note", c.note);
    }
    result.outcome = ChangeResult::Saved;
  });
  return result;
}

// Moves from's reports and leaves it as an empty row pointing at into. False, with nothing
// changed, when the two are the same or either is missing or already merged, which keeps merges
// from forming a ring.
bool GroupBook::merge(int64_t from, int64_t into, const std::string& who, const std::string& at) {
  if (from == into) return false;
  bool merged = false;
  store_.write([&](Session& s) {
    lock_placing(s);
    auto a = s.query("SELECT signature FROM report_groups WHERE id = ? AND merged_into = 0", {from});
    auto b = s.query("SELECT signature FROM report_groups WHERE id = ? AND merged_into = 0", {into});
    if (a.empty() || b.empty()) return;
    // Pinned reports move as well, and stay pinned.
    s.exec("UPDATE reports SET group_id = ? WHERE group_id = ?", {into, from});
    // Earlier aliases follow: if A already led to 7, merging 7 into 9 must turn A to 9, or
    // group_for would return 7.
    s.exec("UPDATE group_aliases SET group_id = ? WHERE group_id = ?", {into, from});
    s.exec("INSERT INTO group_aliases (signature, group_id) VALUES (?, ?)"
           " ON CONFLICT (signature) DO UPDATE SET group_id = excluded.group_id",
           {a[0][0], into});
    s.exec("UPDATE report_groups SET merged_into = ? WHERE id = ?", {into, from});
    recount(s, from);
    recount(s, into);
    add_event(s, from, at, who, "merge", "merged into group " + std::to_string(into));
    add_event(s, into, at, who, "merge", "group " + std::to_string(from) + " merged into this one");
    merged = true;
  });
  return merged;
}

// Gives a report a pinned group of its own and returns that group's id. A report already pinned
// returns the group it is in, so a repeated call makes no second one; nullopt means there is no
// such report.
std::optional<int64_t> GroupBook::split(int64_t report, const std::string& who, const std::string& at) {
  std::optional<int64_t> made;
  store_.write([&](Session& s) {
    lock_placing(s);
    const auto m = member(s, report);
    if (!m) return;
    if (m->pinned) {
      made = m->group;  // split out already
      return;
    }
    auto r = s.query("SELECT gamename, title FROM reports WHERE id = ?", {report});
    // The report's id makes the signature its own, so two reports split from one group get two
    // groups.
    const int64_t id = s.insert("INSERT INTO report_groups (signature, title, game, logline) VALUES (?, ?, ?, '')",
                                {"split\x1f" + std::to_string(report), r[0][1], r[0][0]});
    move_counts(s, report, *m, id);
    // pinned keeps place and regroup from moving the report, and settled 2 takes it out of the
    // lists Grouper asks for, 0 and 1.
    s.exec("UPDATE reports SET group_id = ?, pinned = 1, settled = 2 WHERE id = ?", {id, report});
    if (m->group != 0) refresh_span(s, m->group);
    if (m->group != 0) add_event(s, m->group, at, who, "split", "report " + std::to_string(report) + " split out");
    add_event(s, id, at, who, "split", "report " + std::to_string(report) + " split out of group " +
                                           std::to_string(m->group));
    made = id;
  });
  return made;
}

// Oldest day first; a day without counts has no entry rather than a zero.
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
    // Both ends are included. An empty to becomes 9999, which as text sorts after the dates of
    // earlier years and so leaves the range open. Equal sums are ordered by value.
    for (const Row& r : s.query("SELECT value, SUM(reports) FROM day_counts WHERE kind = ? AND day >= ? AND day <= ?"
                                " GROUP BY value ORDER BY 2 DESC, 1 LIMIT ?",
                                {kind, from, to.empty() ? std::string("9999") : to, int64_t(limit)})) {
      out.emplace_back(r[0], number(r[1]));
    }
  });
  return out;
}

// Ranks groups by their reports within the given days, so reports holds that sum and not the
// group's total. Apart from it just id and title are filled.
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

// Marks reports for placing again; later passes do the moving. group_id is kept, so until then
// each report stays in its group and the counts still hold.
void GroupBook::regroup(const std::function<bool()>& stopping) {
  // By ranges of ids, each a short transaction of its own: one statement
  // over a million reports passes the store's statement time-out, and
  // posts wait for a batch at most.
  constexpr int64_t kBatch = 5000;
  int64_t last = 0;
  store_.read([&](Session& s) { last = number(s.query("SELECT COALESCE(MAX(id), 0) FROM reports")[0][0]); });
  // With a highest id of 12000 the batches are 1 to 5000, 5001 to 10000 and 10001 to 15000. A stop
  // is noticed between batches and leaves the finished ones marked.
  for (int64_t after = 0; after < last && !(stopping && stopping()); after += kBatch) {
    store_.write([after](Session& s) {
      // Taken anew for each batch and freed at its commit, so a pass can place reports in between.
      lock_placing(s);
      s.exec("UPDATE reports SET settled = 0 WHERE id > ? AND id <= ? AND pinned = 0 AND settled <> 0",
             {after, after + kBatch});
    });
  }
}

}  // namespace inbox
