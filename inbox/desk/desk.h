// The staff desk's handlers: the report list and its search, the overview,
// one report with its archive and logs, the triage form and the export.
// Each takes a call that passed its route's rules and may block on the
// store or an archive, so it runs on the work pool.
#ifndef SNAGPOST_INBOX_DESK_DESK_H_
#define SNAGPOST_INBOX_DESK_DESK_H_

#include <optional>
#include <string>
#include <vector>

#include "inbox/routes.h"
#include "inbox/store/store.h"

namespace inbox {

struct DeskConfig {
  std::string storage;                      // the FTP server's storage folder; empty: archives not shown
  std::string log_charset = "WINDOWS-1252";  // the players' ANSI code page, for logs that are not UTF-8
};

class Desk {
 public:
  Desk(Store& store, DeskConfig config) : store_(store), config_(std::move(config)) {}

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

 private:
  Response export_search(const Call& call, bool csv);
  bool list_page(const Call& call, Query& query, int64_t& total, std::vector<StoredReport>& rows, Response& refusal);
  // The report a call names and its archive's file; the refusal when
  // either is not there.
  std::optional<Response> with_archive(const Call& call, std::optional<StoredReport>& report,
                                       std::optional<std::string>& path);

  Store& store_;
  DeskConfig config_;
};

// The search a list's address asks for; false with a reason when a filter
// is malformed.
bool query_of(const Target& target, Query& query, std::string& error);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_DESK_DESK_H_
