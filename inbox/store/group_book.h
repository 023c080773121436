// The group book: the groups of reports that tell of one problem, with
// their triage and its history, kept in the store beside the reports, and
// the SQL that keeps them. What puts a report in a group is the grouper's
// (triage/); it places reports here, and the desk and the API read groups
// and change them.
#ifndef SNAGPOST_INBOX_STORE_GROUP_BOOK_H_
#define SNAGPOST_INBOX_STORE_GROUP_BOOK_H_

#include <cstdint>
#include <map>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "inbox/store/store.h"

namespace inbox {

struct GroupRow {
  int64_t id = 0;
  std::string signature;
  std::string title;    // the first report's title, as a player wrote it
  std::string game;
  std::string logline;  // the first report's failure line, as logged
  std::string state = "new";
  std::string assignee;
  std::string note;     // the latest note
  int64_t reports = 0;
  int64_t players = 0;  // distinct player names
  std::string first_seen, last_seen;
  std::string first_version;  // of the first report
  int64_t merged_into = 0;
  int64_t last_event = 0;     // the newest event's id: what a page saw
  std::vector<std::pair<std::string, int64_t>> versions;  // newest version first
  std::vector<int64_t> days;  // reports a day, the last days' oldest first (see GroupQuery::days)
  int64_t counted = -1;       // its reports in the query's version and period; -1: no such filter
};

struct GroupEvent {
  int64_t id = 0;
  int64_t group = 0;
  std::string at, who, kind, value;  // kind: state, assignee, note, merge, split
};

struct GroupQuery {
  std::string text;      // a part of the title or of the crash text (failure line, dump)
  std::string game;      // substring of the game name
  std::string version;   // a version it was reported in; counted (and sorted by count) in it
  // The period counted: a day (YYYY-MM-DD, the days from it on) or a
  // time (ISO UTC, the reports received from it on); empty for all.
  std::string since;
  std::string period;    // as the desk was asked: 24h, 7d, 30d, or empty / all
  std::string new_in;    // the version it was first reported in
  std::string state;
  std::string assignee;  // exact staff name
  std::string sort = "last";  // last (seen), count, first (seen), id (newest group first)
  // Keyset paging (the API's cursor): the groups after this sort key (a
  // count as its digits) and id, in the sort's order.
  std::optional<std::pair<std::string, int64_t>> after;
  int page = 1;
  int per_page = 50;
  std::string today;     // YYYY-MM-DD: the sparkline's last day
  int days = 14;
};

// Where the grouper put a report, and what it read of the report to say
// so: a report whose logurl or settled changed since is left for the next
// pass to read again.
struct Placement {
  int64_t report = 0;
  std::string signature, title, game, logline;
  // What the report's crash is searched by: its failure line (and a dump's
  // modules and exception), at most kCrashTextBytes; the report's words are
  // made again when it changes.
  std::string crash;
  int settled = 2;  // 1: by title for now, its archive awaited; 2: for good
  std::string logurl;
  int read_settled = 0;
};

constexpr std::size_t kCrashTextBytes = 4096;

// A report the grouper has yet to place.
struct Unplaced {
  int64_t id = 0;
  std::string game, title, logurl, received;
  int settled = 0;  // 3: set aside, as placing it failed (see place)
};

struct Change {
  std::optional<std::string> state;
  std::optional<std::string> assignee;
  std::string note;               // added when not empty
  std::optional<int64_t> seen;    // the last event the change was made from
  std::string who, at;
};

struct ChangeResult {
  enum Outcome { Saved, Stale, NoGroup } outcome = NoGroup;
  std::vector<GroupEvent> since;  // for Stale: the events made meanwhile
};

// Every method is one transaction, and throws StoreUnavailable as the
// store does.
class GroupBook {
 public:
  explicit GroupBook(Store& store) : store_(store) {}
  Store& store() { return store_; }

  // Reports at settled (0 or 1) with ids over after, oldest first.
  std::vector<Unplaced> unplaced(int settled, int64_t after, int limit);
  // False when another instance is placing reports now, and these were left.
  // A report that cannot be placed is set aside with the reason, alone: the
  // others are placed, and later passes do not try it again until a regroup.
  bool place(const std::vector<Placement>& placements);

  std::vector<GroupRow> find(const GroupQuery& query, int64_t& total);
  // A group's sort key in query's order, as GroupQuery::after takes it.
  static std::string sort_key(const GroupQuery& query, const GroupRow& group);
  std::optional<GroupRow> get(int64_t id, const std::string& today, int days = 14);
  std::vector<GroupEvent> events(int64_t group);
  // The groups of ids as their rows hold them, without counts a day or a
  // version: for lists of reports that name their groups.
  std::map<int64_t, GroupRow> briefs(const std::vector<int64_t>& ids);
  ChangeResult change(int64_t group, const Change& change);
  // Moves from's reports into into for good: a report that would go to
  // from goes to into, re-grouping included. False when either is not
  // there, or they are one.
  bool merge(int64_t from, int64_t into, const std::string& who, const std::string& at);
  // Takes a report out of its group into one of its own, where it stays;
  // the new group's id.
  std::optional<int64_t> split(int64_t report, const std::string& who, const std::string& at);
  // The overview's counts, of the reports placed so far: reports a day
  // from a day on; the most frequent values of a kind ("version", "type",
  // "game") and the largest groups between two days (empty to: no end),
  // each group with its count in the period as reports.
  std::vector<std::pair<std::string, int64_t>> day_totals(const std::string& from);
  std::vector<std::pair<std::string, int64_t>> top(const std::string& kind, const std::string& from,
                                                   const std::string& to, int limit);
  std::vector<GroupRow> top_groups(const std::string& from, const std::string& to, int limit);

  // Has every report that was not split out placed anew, as after a change
  // of how signatures are made; in batches, until stopping says so.
  void regroup(const std::function<bool()>& stopping = {});

 private:
  Store& store_;
};

// The schema's later work that counts the groups made before their reports
// were counted per version and day: the groups after id after, a batch's
// worth; the last id done, after when none was left.
int64_t fill_version_days(Session& s, int64_t after, int64_t batch);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_GROUP_BOOK_H_
