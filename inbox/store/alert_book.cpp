/*
 * Finds the report groups worth an alert and keeps the queue of messages to send. new_groups,
 * regressions and spikes each record what they tell, as a mark or a moved cursor, so that later
 * looks and other instances do not repeat it; spikes works on the counts from recent_counts. A
 * message enters through queue, is leased by take_due, and is then settled by delivered, retry_at
 * or drop. Times are compared as text, so callers must pass them in one format that sorts by time.
 */
#include "inbox/store/alert_book.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace inbox {
namespace alert_book {
namespace {

// group_of reads these by position, so the two must change together.
const char kGroupColumns[] =
    "id, title, game, logline, state, first_seen, last_seen, first_version, reports, players";

AlertGroup group_of(const Row& r, std::size_t at = 0) {
  AlertGroup g;
  g.id = std::stoll(r[at]);
  g.title = r[at + 1];
  g.game = r[at + 2];
  g.logline = r[at + 3];
  g.state = r[at + 4];
  g.first_seen = r[at + 5];
  g.last_seen = r[at + 6];
  g.first_version = r[at + 7];
  g.reports = std::stoll(r[at + 8]);
  g.players = std::stoll(r[at + 9]);
  return g;
}

// The where text goes into the SQL as it is, so it must be fixed text with its values bound. It
// may carry ORDER BY and LIMIT as well, as in new_groups.
std::vector<AlertGroup> groups(Session& s, const std::string& where, const Values& values) {
  std::vector<AlertGroup> out;
  for (const Row& r : s.query(std::string("SELECT ") + kGroupColumns + " FROM report_groups WHERE " + where, values))
    out.push_back(group_of(r));
  return out;
}

// Whether this transaction set the mark; another instance's mark stands.
bool mark(Session& s, int64_t group, const std::string& kind, const std::string& now) {
  return s.exec("INSERT INTO alert_marks (group_id, kind, at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                {group, kind, now}) == 1;
}

// Days from a stored time's day to day (both "YYYY-MM-DD..."); 0 for text
// that is no day.
int64_t days_between(const std::string& from, const std::string& to) {
  auto day = [](const std::string& text, std::time_t& out) {
    std::tm tm{};
    if (text.size() < 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3)
      return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Read as UTC, where a day is 86400 seconds. In local time a change to summer time would make
    // a day of 23 hours, which the division below would round down to 0. The clock time is
    // ignored: from "2024-05-01T23:59" to "2024-05-02" is 1 day.
    out = timegm(&tm);
    return true;
  };
  std::time_t a = 0, b = 0;
  if (!day(from, a) || !day(to, b) || b < a) return 0;
  return static_cast<int64_t>((b - a) / 86400);
}

}  // namespace

// Takes unmerged groups first seen since the given time that have enough reports and no mark yet.
// Groups beyond the limit stay unmarked, so a later look can still find them while they match.
std::vector<Happening> new_groups(Session& s, const std::string& since, int64_t reports, int limit,
                                  const std::string& now) {
  std::vector<Happening> out;
  for (AlertGroup& g : groups(s,
                              "first_seen >= ? AND reports >= ? AND merged_into = 0 AND NOT EXISTS (SELECT 1 FROM "
                              "alert_marks m WHERE m.group_id = report_groups.id AND m.kind = 'new_group') "
                              "ORDER BY id LIMIT ?",
                              {since, reports, static_cast<int64_t>(limit)})) {
    // Another instance may have marked the group after the query above; whoever inserts the mark
    // tells it.
    if (!mark(s, g.id, "new_group", now)) continue;
    Happening h;
    h.kind = "new_group";
    h.group = std::move(g);
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<Happening> regressions(Session& s, int limit) {
  std::vector<Happening> out;
  const std::vector<Row> cursor = s.query("SELECT value FROM alert_cursor WHERE name = 'events'");
  if (cursor.empty()) {
    // The first look only sets the cursor to the newest event, or 0 when there is none, so old
    // regressions are not told. SQLite needs the WHERE true, or it would read ON CONFLICT as the
    // ON of a join.
    s.exec("INSERT INTO alert_cursor (name, value) SELECT 'events', COALESCE(MAX(id), 0) FROM group_events WHERE true "
           "ON CONFLICT DO NOTHING");
    return out;
  }
  // With the cursor at 40, a limit of 100 and no gaps in the ids, events 41 to 140 are read and
  // the cursor moves to 140, even if none is a regression.
  const int64_t after = std::stoll(cursor[0][0]);
  // Events of every kind are read past, a bounded number a look.
  const std::vector<Row> events =
      s.query("SELECT id, group_id, kind, value FROM group_events WHERE id > ? ORDER BY id LIMIT ?",
              {after, static_cast<int64_t>(limit)});
  if (events.empty()) return out;
  // Moved from where this look read it: an instance that looked at the
  // same events meanwhile moved it first, and this one tells nothing.
  if (s.exec("UPDATE alert_cursor SET value = ? WHERE name = 'events' AND value = ?",
             {std::stoll(events.back()[0]), after}) != 1)
    return out;
  for (const Row& e : events) {
    if (e[2] != "regressed") continue;
    // Gives nothing when the group's row is gone.
    for (AlertGroup& g : groups(s, "id = ?", {std::stoll(e[1])})) {
      Happening h;
      h.kind = "regression";
      h.group = std::move(g);
      h.version = e[3];
      out.push_back(std::move(h));
    }
  }
  return out;
}

// Counts reports per group among the newest scan rows only, which bounds the cost: when more have
// arrived since the given time, the older ones are not counted.
std::map<int64_t, int64_t> recent_counts(Session& s, const std::string& since, int scan) {
  std::map<int64_t, int64_t> recent;
  for (const Row& r : s.query("SELECT group_id FROM reports WHERE received >= ? AND group_id > 0 "
                              "ORDER BY received DESC LIMIT ?",
                              {since, static_cast<int64_t>(scan)}))
    ++recent[std::stoll(r[0])];
  return recent;
}

// Compares each group's recent count with its usual hourly rate and tells those that reach factor
// times it. The cheap min_reports test comes first and spares the queries for quiet groups.
std::vector<Happening> spikes(Session& s, const Window& w, const std::map<int64_t, int64_t>& recent,
                              int64_t min_reports, double factor) {
  std::vector<Happening> out;
  for (const auto& [id, count] : recent) {
    if (count < min_reports) continue;
    std::vector<AlertGroup> found = groups(s, "id = ? AND merged_into = 0", {id});
    if (found.empty()) continue;
    // The usual rate: over the days before today the group was known, a
    // week at most.
    const std::string from = std::max(w.week_ago, found[0].first_seen.substr(0, 10));
    const int64_t days = days_between(from, w.today);
    // A group first seen today has no earlier day to compare with, and the division below would be
    // by zero.
    if (days < 1) continue;
    const int64_t before = std::stoll(
        s.query("SELECT COALESCE(SUM(reports), 0) FROM group_days WHERE group_id = ? AND day >= ? AND day < ?",
                {id, from, w.today})[0][0]);
    // 48 reports over 2 days make 1 an hour, so with a factor of 5 a count of 5 is told and 4 is
    // not. With no earlier reports in those days the rate is 0, and min_reports alone decides.
    const double usual = static_cast<double>(before) / static_cast<double>(days * 24);
    if (static_cast<double>(count) < factor * usual) continue;
    // Told once a quiet time: a group that stays high is not told again
    // every look.
    if (s.exec("UPDATE alert_marks SET at = ? WHERE group_id = ? AND kind = 'spike' AND at < ?",
               {w.now, id, w.quiet_since}) != 1 &&
        !mark(s, id, "spike", w.now))
      continue;
    // Reached when an old mark was moved to now or a first one was made. A mark no older than
    // quiet_since lets neither statement change a row.
    Happening h;
    h.kind = "spike";
    h.group = std::move(found[0]);
    h.last_hour = count;
    h.usual_per_hour = usual;
    out.push_back(std::move(h));
  }
  return out;
}

// Counts leased messages and those waiting for a retry too.
int64_t pending(Session& s) { return std::stoll(s.query("SELECT COUNT(*) FROM alert_queue")[0][0]); }

// next_at starts as now, so the message is due at once.
void queue(Session& s, const std::string& target, const std::string& kind, int64_t group, const std::string& body,
           const std::string& now) {
  s.exec("INSERT INTO alert_queue (target, kind, group_id, body, made_at, next_at) VALUES (?, ?, ?, ?, ?, ?)",
         {target, kind, group, body, now, now});
}

// Moves next_at on to the lease time, which hides the message from other takers until then. If the
// sender dies before settling it, the message falls due again, so it can be sent twice.
std::vector<QueuedAlert> take_due(Session& s, const std::string& now, const std::string& lease, int limit) {
  std::vector<QueuedAlert> out;
  for (const Row& r : s.query("SELECT id, target, body, attempts, made_at, next_at FROM alert_queue "
                              "WHERE next_at <= ? ORDER BY next_at, id LIMIT ?",
                              {now, static_cast<int64_t>(limit)})) {
    QueuedAlert a;
    a.id = std::stoll(r[0]);
    a.target = r[1];
    a.body = r[2];
    // The row was read before the update below adds one, so this matches the stored count and
    // includes the try about to be made.
    a.attempts = std::stoll(r[3]) + 1;
    a.made_at = r[4];
    a.next_at = r[5];
    // Succeeds only while next_at is still the value read, so of two instances that saw the same
    // row one gets it. The returned next_at is that old value, not the lease.
    if (s.exec("UPDATE alert_queue SET next_at = ?, attempts = attempts + 1 WHERE id = ? AND next_at = ?",
               {lease, a.id, a.next_at}) == 1)
      out.push_back(std::move(a));
  }
  return out;
}

void delivered(Session& s, int64_t id) { s.exec("DELETE FROM alert_queue WHERE id = ?", {id}); }

// Replaces the lease with the time of the next try. The attempt was already counted in take_due,
// and the error is cut to 500 bytes.
void retry_at(Session& s, int64_t id, const std::string& next_at, const std::string& error) {
  s.exec("UPDATE alert_queue SET next_at = ?, error = ? WHERE id = ?", {next_at, error.substr(0, 500), id});
}

// Deletes the row just as delivered does, so no trace of the message or its last error stays in
// the queue.
void drop(Session& s, int64_t id) { delivered(s, id); }

}  // namespace alert_book
}  // namespace inbox
