// The staff desk's handlers: the report list and its search, the overview,
// one report with its archive and logs, the triage form and the export.
// Each takes a call that passed its route's rules and may block on the
// store or an archive, so it runs on the work pool.
#ifndef SNAGPOST_INBOX_DESK_DESK_H_
#define SNAGPOST_INBOX_DESK_DESK_H_

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inbox/desk/pages.h"
#include "inbox/http/router.h"
#include "inbox/logs/line_index.h"
#include "inbox/store/store.h"
#include "inbox/store/group_book.h"

namespace inbox {

struct DeskConfig {
  std::string storage;                      // the FTP server's storage folder; empty: archives not shown
  std::string log_charset = "WINDOWS-1252";  // the players' ANSI code page, for logs that are not UTF-8
  std::vector<std::string> staff;           // the named tokens' names: who a group can be assigned to
  std::map<std::string, std::string> types;  // report types' names
  LineIndexLimits line_index;                // where the logs' line indexes are kept; no folder: none
};

class Desk {
 public:
  Desk(Store& store, GroupBook& groups, DeskConfig config)
      : store_(store), groups_(groups), config_(std::move(config)), indexes_(new LineIndexes(config_.line_index)) {}

  Response list(const Call& call);         // GET /
  Response api_reports(const Call& call);  // GET /api/reports
  Response export_csv(const Call& call) { return export_search(call, true); }
  Response export_json(const Call& call) { return export_search(call, false); }
  Response overview(const Call& call);
  Response report(const Call& call);      // GET /reports/{n}
  Response set_state(const Call& call);   // POST /reports/{n}/state
  Response archive(const Call& call);     // GET /reports/{n}/archive
  Response entry(const Call& call);       // GET /reports/{n}/entries/{n}
  Response entry_raw(const Call& call);   // GET /reports/{n}/entries/{n}/raw
  Response split(const Call& call);       // POST /reports/{n}/split
  Response zone(const Call& call);        // GET /zone: keeps the zone offset in a cookie

  Response groups(const Call& call);        // GET /groups
  Response group(const Call& call);         // GET /groups/{n}
  Response group_events(const Call& call);  // POST /groups/{n}/events, from the group's page
  Response merge(const Call& call);         // POST /groups/{n}/merge
  Response api_report(const Call& call);    // GET /api/reports/{n}
  Response api_groups(const Call& call);    // GET /api/groups
  Response api_group(const Call& call);     // GET /api/groups/{n}
  Response api_group_events(const Call& call);  // POST /api/groups/{n}/events

 private:
  Response export_search(const Call& call, bool csv);
  bool list_page(const Call& call, Query& query, int64_t& total, std::vector<StoredReport>& rows, Response& refusal);
  // The report a call names and its archive's file; the refusal when
  // either is not there.
  std::optional<Response> with_archive(const Call& call, std::optional<StoredReport>& report,
                                       std::optional<std::string>& path);

  // How the call's staff member sees times and types.
  View view_of(const Call& call) const;
  // The groups a call's filters ask for; false with the refusal.
  bool group_query(const Call& call, GroupQuery& query, std::string& assignee_shown, Response& refusal);
  // And the groups it finds, with their count.
  bool find_groups(const Call& call, GroupQuery& query, std::string& assignee_shown, int64_t& total,
                   std::vector<GroupRow>& rows, Response& refusal);
  // A change as the form or the API gives it; false with the refusal.
  bool change_of(const Call& call, const std::string& state, const std::string& note, Change& change,
                 Response& refusal);

  Store& store_;
  GroupBook& groups_;
  DeskConfig config_;
  std::unique_ptr<LineIndexes> indexes_;
};

// A report as the API and the JSON export give it, each text cut to
// clip_chars characters when that is not 0.
// types: the report types' names, each beside its code as "type_name".
nlohmann::json report_json(const StoredReport& report, std::size_t clip_chars,
                           const std::map<std::string, std::string>& types = {});

// The search a list's address asks for; false with a reason when a filter
// is malformed.
bool query_of(const Target& target, Query& query, std::string& error);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_DESK_DESK_H_
