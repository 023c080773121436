/*
 * Builds the report search page as one HTML string: filter form, day presets, count with export
 * links, table and pager. The form is filled from the Query passed in, and the sort, preset,
 * export and page links are written from that Query by query_string, so a search keeps its filters
 * from link to link. Query strings hold bare ampersands and are escaped where they enter an
 * attribute. The total is lowered to the query's cap before pages are counted, so that step must
 * stay ahead of the pager.
 */
#include "inbox/desk/pages.h"

#include "inbox/utc.h"

namespace inbox {

std::string render_list(const std::vector<StoredReport>& rows, int64_t total, const Query& query, const View& view) {
  std::string h = head("Reports");
  h += "<h1>Reports</h1><form method=\"get\" action=\"/\" id=\"filters\">" +
       input("player", "Player", query.player) + input("title", "Title", query.title) +
       input("text", "Words", query.text) + input("type", "Type", type_name(query.type, view)) +
       input("game", "Game", query.game) + input("version", "Game version", query.version) +
       input("from", "From", query.from, "date") + input("to", "To", query.to, "date") + "<label>State " +
       state_select("state", query.state, true) + "</label> <label><input type=\"checkbox\" name=\"logs\" id=\"logs\" " +
       "value=\"1\"" + (query.has_logs ? " checked" : "") + "> has logs</label> <label>Per page <select name=\"per_page\" " +
       "id=\"per_page\">";
  for (int n : {25, 50, 100, 200}) {
    h += "<option" + std::string(query.per_page == n ? " selected" : "") + ">" + std::to_string(n) + "</option>";
  }
  h += "</select></label>";
  // The form submits only its own fields, so the order chosen in the table's heads would be lost
  // on a new search without these hidden ones.
  if (query.sort != "received") h += "<input type=\"hidden\" name=\"sort\" value=\"" + html_escape(query.sort) + "\">";
  if (query.ascending) h += "<input type=\"hidden\" name=\"dir\" value=\"asc\">";
  // One player's reports stay one player's as the other filters change.
  std::string player;
  // The first dereference asks whether the filter is set, the second takes its value: a filter set
  // to an empty string still counts.
  for (const auto& exact : {std::make_pair("player_id", &query.player_id), std::make_pair("account", &query.account)}) {
    if (!*exact.second) continue;
    h += std::string("<input type=\"hidden\" name=\"") + exact.first + "\" value=\"" + html_escape(**exact.second) +
         "\">";
    player += std::string(player.empty() ? "" : ", ") + (exact.first == std::string("account") ? "account " : "id ") +
              html_escape(**exact.second);
  }
  h += " <button type=\"submit\" id=\"search\">Search</button></form>";
  if (!player.empty())
    h += "<p id=\"one-player\">One player's reports: " + player + " <a href=\"/\">all players</a></p>";
  // Days as the staff member's zone counts them are close enough to UTC's
  // for a preset; the filter is on the stored UTC day.
  h += "<p id=\"presets\">Received: ";
  // The number is how many days back the search starts; today is one of the days, so "7 days"
  // starts 6 back.
  for (const auto& preset : {std::pair<int, const char*>{0, "today"}, {6, "7 days"}, {29, "30 days"}}) {
    Query q = query;
    q.from = utc(preset.first, "%Y-%m-%d");
    q.to.clear();
    h += "<a class=\"preset\" href=\"/" + html_escape(query_string(q, 1)) + "\">" + preset.second + "</a> ";
  }
  h += "</p>";
  const std::string filters = query_string(query, 1);
  // With a cap of 1000 and a total of 1001 the page says "more than 1000 reports" and, at 50 a
  // page, links 20 pages. A cap of 0 leaves the total as it is.
  const bool more = query.count_cap > 0 && total > query.count_cap;
  if (more) total = query.count_cap;
  h += "<p id=\"count\">" + std::string(more ? "more than " : "") + std::to_string(total) + " reports</p><p>Export this search: <a id=\"export-csv\" " +
       "href=\"/export.csv" + html_escape(filters) + "\">CSV</a> <a id=\"export-json\" href=\"/export.json" +
       html_escape(filters) + "\">JSON</a></p>";
  h += reports_table(rows, view, &query);
  // Rounds up: 101 reports at 50 a page are (101 + 49) / 50 = 3 pages, and none are 0 pages.
  // per_page must not be 0.
  const int pages = static_cast<int>((total + query.per_page - 1) / query.per_page);
  if (rows.empty() && query.page > 1 && pages > 0) {
    h += "<p><span id=\"past-end\">Page " + std::to_string(query.page) + " is past the end of this search.</span> " +
         "<a id=\"last-page\" href=\"/" + html_escape(query_string(query, pages)) + "\">Go to the last page, " +
         std::to_string(pages) + "</a></p>";
  }
  h += pager(query.page, pages, [&](int n) { return "/" + query_string(query, n); });
  return h + zone_form(view, "/" + query_string(query, query.page)) + "</body></html>";
}

}  // namespace inbox
