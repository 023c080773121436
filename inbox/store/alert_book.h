// The alerts' SQL: what has happened to the groups that staff asked to be
// told of, and the queue of webhook calls that tell them. Both stores;
// several instances on one PostgreSQL database each look, and a mark or a
// cursor moved in the same transaction as the queueing makes sure only one
// of them queues an alert.
#ifndef SNAGPOST_INBOX_STORE_ALERT_BOOK_H_
#define SNAGPOST_INBOX_STORE_ALERT_BOOK_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "inbox/store/session.h"

namespace inbox {

// A group as an alert describes it.
struct AlertGroup {
  int64_t id = 0;
  std::string title, game, logline, state, first_seen, last_seen, first_version;
  int64_t reports = 0, players = 0;
};

// Something staff are told of: "new_group" (a group first seen lately
// that has reached a count), "regression" (a fixed group took a report of
// a version at or past its fix; version is that report's) or "spike" (the
// last hour's reports of a group against its usual rate).
struct Happening {
  std::string kind;
  AlertGroup group;
  std::string version;
  int64_t last_hour = 0;
  double usual_per_hour = 0;
};

// A queued call.
struct QueuedAlert {
  int64_t id = 0;
  std::string target;  // which webhook: a digest of its address, never the address
  std::string body;
  int64_t attempts = 0;
  std::string made_at;
  std::string next_at;
};

namespace alert_book {

// Groups first seen at or after since with at least reports reports, not
// told of before: marked told, at most limit of them.
std::vector<Happening> new_groups(Session& s, const std::string& since, int64_t reports, int limit,
                                  const std::string& now);

// The group events kinds lists since the last look, each as a regression;
// a first look starts at the newest event, so a history is not told again.
std::vector<Happening> regressions(Session& s, int limit);

// The times a look for spikes goes by: UTC times as stored, days as
// "YYYY-MM-DD".
struct Window {
  std::string now, hour_ago;
  std::string today, week_ago;  // days
  std::string quiet_since;      // a group told of a spike since then is not told again
};

// The reports received since then a group, of the newest scan at most:
// read apart from the marks' transaction, so posts do not wait for it.
std::map<int64_t, int64_t> recent_counts(Session& s, const std::string& since, int scan);

// Of the groups recent counts, those with at least min_reports and at
// least factor times their usual hourly rate over the week before today. A
// group first seen today has no usual rate yet (a new group is told of as
// such).
std::vector<Happening> spikes(Session& s, const Window& w, const std::map<int64_t, int64_t>& recent,
                              int64_t min_reports, double factor);

int64_t pending(Session& s);
void queue(Session& s, const std::string& target, const std::string& kind, int64_t group, const std::string& body,
           const std::string& now);

// Up to limit calls due at now, each taken by this instance until lease
// (a call whose instance died is due again then); another instance that
// took one first keeps it.
std::vector<QueuedAlert> take_due(Session& s, const std::string& now, const std::string& lease, int limit);
void delivered(Session& s, int64_t id);
void retry_at(Session& s, int64_t id, const std::string& next_at, const std::string& error);
void drop(Session& s, int64_t id);

}  // namespace alert_book
}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_ALERT_BOOK_H_
