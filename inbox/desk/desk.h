// The staff desk's handlers: the report list and its search, the overview,
// one report with its archive and logs, the triage form and the export.
// Each takes a call that passed its route's rules and may block on the
// store or an archive, so it runs on the work pool.
#ifndef SNAGPOST_INBOX_DESK_DESK_H_
#define SNAGPOST_INBOX_DESK_DESK_H_

#include <nlohmann/json.hpp>

#include <initializer_list>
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
#include "inbox/store/rule_book.h"
#include "inbox/store/privacy.h"

namespace inbox {

// What a linker map's upload may hold.
constexpr std::size_t kMaxMapBytes = 32u << 20;

struct DeskConfig {
  std::string storage;                      // the FTP server's storage folder; empty: archives not shown
  std::string log_charset = "WINDOWS-1252";  // the players' ANSI code page, for logs that are not UTF-8
  std::vector<std::string> staff;           // the named tokens' names: who a group can be assigned to
  std::map<std::string, std::string> types;  // report types' names
  LineIndexLimits line_index;                // where the logs' line indexes are kept; no folder: none
  Privacy* privacy = nullptr;                // erasures; none: not offered
  AuditLog* audit = nullptr;                 // where staff actions are told; none: not audited
};

class Desk {
 public:
  Desk(Store& store, GroupBook& groups, DeskConfig config)
      : store_(store), groups_(groups), rules_(store), config_(std::move(config)), indexes_(new LineIndexes(config_.line_index)) {}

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
  Response merge_many(const Call& call);    // POST /groups/merge, from the groups page
  Response move(const Call& call);          // POST /reports/{n}/move
  Response api_merge(const Call& call);     // POST /api/groups/merge
  Response api_move(const Call& call);      // POST /api/reports/{n}/move
  Response api_similar(const Call& call);   // GET /api/groups/{n}/similar
  Response api_report(const Call& call);    // GET /api/reports/{n}
  Response api_groups(const Call& call);    // GET /api/groups
  Response api_group(const Call& call);     // GET /api/groups/{n}
  Response api_group_events(const Call& call);  // POST /api/groups/{n}/events
  Response upload_map(const Call& call);        // POST /api/maps: a build's linker map

  Response rules(const Call& call);         // GET /rules
  Response rule(const Call& call);          // GET /rules/{n}: its form and history
  Response add_rule(const Call& call);      // POST /rules
  Response edit_rule(const Call& call);     // POST /rules/{n}
  Response api_rules(const Call& call);     // GET /api/rules
  Response api_rule(const Call& call);      // GET /api/rules/{n}, with its history
  Response api_add_rule(const Call& call);  // POST /api/rules
  Response api_edit_rule(const Call& call);  // POST /api/rules/{n}: the fields given
  Response audit(const Call& call);       // GET /audit
  Response api_audit(const Call& call);   // GET /api/audit
  Response erase_form(const Call& call);  // GET /erase
  Response erase(const Call& call);       // POST /erase: the confirmation, then the erasure
  Response api_erase(const Call& call);   // POST /api/erase

 private:
  Response export_search(const Call& call, bool csv);
  bool list_page(const Call& call, Query& query, int64_t& total, std::vector<StoredReport>& rows, Response& refusal);
  // The report a call names and its archive's file; the refusal when
  // either is not there.
  std::optional<Response> with_archive(const Call& call, std::optional<StoredReport>& report,
                                       std::optional<std::string>& path);

  // The report's state is its group's: given to it for its page and the API.
  void with_group_state(StoredReport& report);
  // The archive's first crash dump, its frames named by the maps given.
  std::optional<DumpView> dump_of(const std::string& archive);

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
  // A state's terms (fixed in, ignored until a day or for more reports) into change; false with the refusal.
  bool terms_of(const std::string& fixed_in, const std::string& until, const std::string& more, Change& change,
                Response& refusal);

  // A rule made (id 0, set to the new one's) or changed from the form or
  // the JSON body; the refusal when it is not.
  std::optional<Response> save_rule(const Call& call, bool json, int64_t& id);
  // An action told to the audit; false when it could not be queued.
  bool audited(const Call& call, const std::string& action, const std::string& subject, const std::string& detail);
  // A view of players' contact details told to the audit; the refusal
  // when it cannot be, so none is shown unaudited. Nothing for a viewer,
  // who sees none.
  std::optional<Response> contact_seen(const Call& call, const std::string& subject, const std::string& detail = "");
  bool erase_player(const Call& call, Selector selector, const std::string& value, Removed& removed,
                    Response& refusal);

  Store& store_;
  GroupBook& groups_;
  RuleBook rules_;
  DeskConfig config_;
  std::unique_ptr<LineIndexes> indexes_;
};

// A report as the API and the JSON export give it, each text cut to
// clip_chars characters when that is not 0.
// types: the report types' names, each beside its code as "type_name".
// Without contact, the contact members are left out.
nlohmann::json report_json(const StoredReport& report, std::size_t clip_chars,
                           const std::map<std::string, std::string>& types = {}, bool contact = true);

// The handlers' answers, and the redirect after a form's post.
Response json_reply(const nlohmann::json& body, unsigned status = 200);
Response html_reply(std::string page, unsigned status = 200);
Response see(const std::string& location);
// A tool's body as one JSON object; nothing when it is not one.
std::optional<nlohmann::json> json_object(const Call& call);

// What the audit keeps of a list's or an export's view of contact
// details: the reports' ids, the filters' names; never the filters' text,
// which may be a player's name or address.
std::string shown_reports(const std::vector<StoredReport>& rows);
std::string filter_names(const Target& target);

// Whether a call's staff member may see players' contact details.
bool sees_contact(const Call& call);
// The report as call's staff member may see it: the contact members
// emptied for one who may not, so no page, export or answer can show them.
void seen_by(const Call& call, StoredReport& report);
void without_contact(StoredReport& report);

// The search a list's address asks for; false with a reason when a filter
// is malformed.
bool query_of(const Target& target, Query& query, std::string& error);

// False with the reason when the address holds a parameter not in known:
// the API refuses what it would otherwise ignore (a misspelt filter would
// list everything).
bool only_params(const Target& target, std::initializer_list<const char*> known, std::string& error);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_DESK_DESK_H_
