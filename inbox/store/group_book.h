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
#include <map>
#include <set>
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
  std::string state = "new";  // one of kGroupStates
  std::string fixed_in;       // fixed: the version that fixed it ("" when not said)
  std::string regressed_in;   // regressed: the version of the report that reopened it
  std::string ignore_until;   // ignored: YYYY-MM-DD, the last day it stays ignored ("" none)
  int64_t ignore_reports = 0; // ignored: reopened once it holds this many reports (0 none)
  bool kept = false;          // staff merged groups or moved reports into it, or triaged it (see GroupBook::place)
  std::string assignee;
  std::string note;     // the latest note
  int64_t reports = 0;
  int64_t players = 0;  // distinct player names
  std::string first_seen, last_seen;
  std::string first_version;  // of the first report
  int64_t merged_into = 0;
  int64_t last_event = 0;     // the newest event's id: what a page saw
  std::string kind;           // crash, rule, fatal, error, feedback; empty for a first version's group
  int64_t signature_version = 1;
  std::vector<std::pair<std::string, int64_t>> versions;  // newest version first
  std::vector<int64_t> days;  // reports a day, the last days' oldest first (see GroupQuery::days)
  int64_t counted = -1;       // its reports in the query's version and period; -1: no such filter
};

struct GroupEvent {
  int64_t id = 0;
  int64_t group = 0;
  // kind, and what value holds:
  //   state      the state set by staff, as state_text words it ("fixed in 2.4.1")
  //   regressed  a report of version value came into the fixed group (who: the inbox)
  //   reopened   an ignored group's term passed: value says which (who: the inbox)
  //   assignee, note, merge, move, split: what staff did, as text
  std::string at, who, kind, value;
};

// The regroup as a task of the schema's later work (see GroupBook::regroup_later),
// and its batch: the reports with ids in (after, after + batch] that are not
// pinned are marked to be placed anew; the id reached, or after when no
// report is beyond it.
constexpr const char* kRegroupTask = "regroup";
constexpr int64_t kRegroupBatch = 5000;
int64_t mark_regroup_batch(Session& s, int64_t after, int64_t batch);

// Who the events the inbox itself writes are by.
constexpr const char* kInboxWho = "snagpost-inbox";

// A group's state as people read it: "fixed in 2.4.1", "regressed in
// 2.4.2", "ignored until 2027-01-05", "ignored until it has 40 reports".
std::string state_text(const GroupRow& group);

// A group like another, for merging: the same failure line, or a title
// close by trigram similarity (score, 0 to 1).
struct SimilarGroup {
  GroupRow group;
  std::string why;  // "failure line" or "title"
  double score = 0;
};
// The candidates a group's similar ones are picked from: its game's most
// recently seen groups; the titles' least similarity.
constexpr int kSimilarCandidates = 1000;
constexpr double kSimilarTitles = 0.3;
// How many groups one merge joins at most.
constexpr std::size_t kMaxMerged = 100;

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
  std::string kind;      // "failure": every kind but feedback; "feedback"; empty: all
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
  std::string kind;           // of the signature (see triage/signature.h)
  int signature_version = 1;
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
  std::string type;
};

struct Change {
  std::optional<std::string> state;
  // With state: "fixed" in this version, "ignored" until this day or
  // until this many more reports came.
  std::string fixed_in, ignore_until;
  int64_t ignore_more = 0;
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
  //
  // Where a report goes: a pinned one (moved or split out by staff) stays
  // in its group; one in a kept group (one staff merged groups into, moved
  // a report into, or changed the state, assignee or note of) stays there too, and its signature
  // joins that group, taken from any group that is not kept, so reports
  // with it come there; any other goes to the group its signature names
  // in group_signatures, made when there is none. A report placed for the
  // first time reopens its group as the workflow says: a fixed group
  // regresses when the report's version is at or after the fixed one (any
  // version when none was said), an ignored group reopens when its day
  // passed or its count is reached; each with an event.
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
  // Joins the groups from into the group into, for good: their reports and
  // signatures are into's, into is kept (see place), and each of from
  // records it was merged into into, whose page its address goes on to.
  // False, merging none, when a group is not there or merged already, into
  // is among from, or from is empty or longer than kMaxMerged.
  bool merge(const std::vector<int64_t>& from, int64_t into, const std::string& who, const std::string& at);
  bool merge(int64_t from, int64_t into, const std::string& who, const std::string& at) {
    return merge(std::vector<int64_t>{from}, into, who, at);
  }
  // Moves a report into another group, pinned there (no regroup takes it
  // out), the group kept. False when either is not there or the group was
  // merged.
  bool move(int64_t report, int64_t into, const std::string& who, const std::string& at);
  // Groups like this one that staff may want to merge into it, at most
  // limit, the same failure line first, then by title similarity (both
  // stores score titles alike: pg_trgm's similarity on PostgreSQL, the same
  // measure in trigram_similarity on SQLite), among kSimilarCandidates.
  std::vector<SimilarGroup> similar(int64_t group, int limit = 10);
  // The states of groups in words (state_text), by id: the states a page
  // of reports shows, each its group's.
  std::map<int64_t, std::string> state_texts(const std::set<int64_t>& groups);
  // Reopens the ignored groups whose last day is before today (YYYY-MM-DD),
  // each with an event; how many.
  std::size_t reopen_ignored(const std::string& today);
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

  // The regroup, after a change of how signatures are made: every report
  // that is not pinned is sent to be placed anew, in batches of ids, each
  // a short transaction; the grouper then places them as place says, so
  // reports in kept groups stay together with their new signatures and
  // pinned ones stay where staff put them, while the other groups are made
  // afresh from the new signatures.
  //
  // regroup_later is the one to call when a grouping rule changes: it
  // queues the regroup as a task of the schema's later work (a row in
  // inbox_upgrade that records how far it came), which the grouper's
  // passes work off a batch each between their placements, and which a
  // restart resumes (the upgrader does it before the grouper starts). A
  // regroup queued while one is under way starts that one again.
  void regroup_later();
  // One batch of a queued regroup; false when none is queued.
  bool regroup_some(int64_t batch = kRegroupBatch);
  // A regroup at once (--regroup at start): queued, then worked off until
  // done or stopping says so; what is left is done as above.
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
