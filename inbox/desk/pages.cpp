#include "inbox/desk/pages.h"

#include "common/percent_encode.h"
#include "common/utf8.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string.h>

#include "inbox/desk/log_view.h"
#include "inbox/utc.h"


namespace inbox {
namespace {

// The stylesheet is the service's own (/style.css): the policy lets pages
// load styles from it alone, and nothing inline.
const char kHead[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=900\">"
    "<title>%TITLE%</title><link rel=\"stylesheet\" href=\"/style.css\"></head><body><nav><a href=\"/\">Reports</a>"
    "<a href=\"/groups\">Groups</a><a href=\"/overview\">Overview</a></nav>";

}  // namespace

std::string head(const std::string& title) {
  std::string h = kHead;
  boost::algorithm::replace_all(h, "%TITLE%", html_escape(title));
  return h;
}

std::string zone_form(const View& view, const std::string& back) {
  std::string h = "<form method=\"get\" action=\"/zone\" id=\"zone-form\"><input type=\"hidden\" name=\"back\" value=\"" +
                  html_escape(back) + "\"><label>Times in <select name=\"offset\" id=\"zone\">";
  for (int m = -12 * 60; m <= 14 * 60; m += 30) {
    h += "<option value=\"" + std::to_string(m) + "\"" + (m == view.zone_minutes ? " selected" : "") + ">" + zone_label(m) +
         "</option>";
  }
  return h + "</select></label> <button type=\"submit\" id=\"zone-button\">Keep</button></form>";
}

std::string input(const char* name, const char* label, const std::string& value, const char* type) {
  return std::string("<label>") + label + " <input type=\"" + type + "\" name=\"" + name + "\" id=\"" + name +
         "\" value=\"" + html_escape(value) + "\"></label>";
}

std::string state_select(const char* name, const std::string& selected, bool with_any) {
  std::string h = std::string("<select name=\"") + name + "\" id=\"" + name + "\">";
  if (with_any) h += "<option value=\"\">any state</option>";
  for (const char* state : kStates) {
    h += std::string("<option value=\"") + state + "\"" + (selected == state ? " selected" : "") + ">" + state +
         "</option>";
  }
  return h + "</select>";
}

namespace {

// The report's content arrives with "<br>" for its line breaks.
std::string content_html(const std::string& content) {
  std::string value = html_escape(content);
  boost::algorithm::replace_all(value, "&lt;br&gt;", "<br>");
  return value;
}

}  // namespace

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool parse_type_names(const std::string& text, std::map<std::string, std::string>& names, std::string& error) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const std::size_t colon = entry.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == entry.size()) {
      error = "\"" + entry + "\" is not number:name";
      return false;
    }
    names[entry.substr(0, colon)] = entry.substr(colon + 1);
    start = end + 1;
  }
  return true;
}

std::string zone_label(int minutes) {
  char text[32];
  const int a = minutes < 0 ? -minutes : minutes;
  std::snprintf(text, sizeof text, "UTC%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
  return minutes == 0 ? "UTC" : text;
}

std::string shown_time(const std::string& utc, const View& view) {
  std::tm t{};
  if (utc.size() < 19 || strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &t) == nullptr) {
    return "<time>" + html_escape(utc) + "</time>";
  }
  const std::time_t at = timegm(&t) + static_cast<std::time_t>(view.zone_minutes) * 60;
  std::tm local{};
  gmtime_r(&at, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return "<time datetime=\"" + html_escape(utc) + "\" title=\"" + html_escape(utc) + "\">" + text + "</time>";
}

std::string type_name(const std::string& type, const View& view) {
  const auto found = view.types.find(type);
  return found == view.types.end() ? type : found->second;
}

std::string page_links(int page, int pages, const std::function<std::string(int)>& href) {
  if (pages <= 1) return std::string();
  std::vector<int> shown{1};
  for (int n = std::max(2, page - 2); n <= std::min(pages, page + 2); ++n) shown.push_back(n);
  if (shown.back() != pages) shown.push_back(pages);
  std::string h = "<span class=\"pages\" id=\"pages\">";
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const int n = shown[k];
    if (k > 0 && n > shown[k - 1] + 1) h += "<span>\u2026</span> ";
    h += n == page ? "<b>" + std::to_string(n) + "</b> "
                   : "<a href=\"" + html_escape(href(n)) + "\">" + std::to_string(n) + "</a> ";
  }
  return h + "</span>";
}

std::string clip(const std::string& text, std::size_t max_chars) {
  const std::string valid = utf8::validate(text);
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < valid.size(); ++chars) {
    if (chars == max_chars) return valid.substr(0, pos) + "\xE2\x80\xA6";  // …
    pos += utf8::char_length(valid.data() + pos, valid.size() - pos);
  }
  return valid;
}

std::string query_string(const Query& q, int page) {
  std::string s;
  if (q.sort != "received") s += "?sort=" + percent_encode(q.sort);
  if (q.ascending) s += std::string(s.empty() ? "?" : "&") + "dir=asc";
  const std::pair<const char*, const std::string*> params[] = {
      {"player", &q.player}, {"title", &q.title}, {"text", &q.text}, {"type", &q.type}, {"game", &q.game},
      {"version", &q.version}, {"from", &q.from}, {"to", &q.to}, {"state", &q.state}};
  for (const auto& p : params) {
    if (!p.second->empty()) s += std::string(s.empty() ? "?" : "&") + p.first + "=" + percent_encode(*p.second);
  }
  if (q.has_logs) s += std::string(s.empty() ? "?" : "&") + "logs=1";
  if (q.per_page != 50) s += std::string(s.empty() ? "?" : "&") + "per_page=" + std::to_string(q.per_page);
  if (page > 1) s += std::string(s.empty() ? "?" : "&") + "page=" + std::to_string(page);
  return s;
}

std::string reports_table(const std::vector<StoredReport>& rows, const View& view, const Query* sorting,
                          const std::string& path) {
  // A head sorts by its column; the column sorted by turns it around.
  auto head = [&](const char* key, const char* label) {
    if (sorting == nullptr) return std::string("<th>") + label + "</th>";
    Query q = *sorting;
    const bool current = q.sort == key;
    q.ascending = current ? !q.ascending : false;
    q.sort = key;
    return std::string("<th><a class=\"sort\" href=\"") + html_escape(path + query_string(q, 1)) + "\">" + label +
           (current ? (sorting->ascending ? " \u25B2" : " \u25BC") : "") + "</a></th>";
  };
  std::string h = "<table id=\"reports\"><tr>" + head("received", "#") + head("received", "Received") +
                  head("player", "Player") + head("game", "Game") + head("type", "Type") + head("title", "Title") +
                  head("state", "State") + "</tr>";
  for (const StoredReport& r : rows) {
    const std::string link = "<a class=\"report-link\" href=\"/reports/" + std::to_string(r.id) + "\">";
    auto cell = [&r](const char* member) { return html_escape(clip(r.fields.at(member), kListValueChars)); };
    h += "<tr><td>" + link + std::to_string(r.id) + "</a></td><td>" + shown_time(r.received, view) + "</td><td>" +
         cell("playername") + "</td><td>" + cell("gamename") + "</td><td>" +
         html_escape(clip(type_name(r.fields.at("type"), view), kListValueChars)) + "</td><td>" + link + cell("title") +
         "</a></td><td class=\"state\">" + html_escape(r.state) + "</td></tr>";
  }
  return h + "</table>";
}

std::string render_list(const std::vector<StoredReport>& rows, int64_t total, const Query& query, const View& view) {
  std::string h = head("Reports");
  h += "<h1>Reports</h1><form method=\"get\" action=\"/\" id=\"filters\">" +
       input("player", "Player", query.player) + input("title", "Title", query.title) +
       input("text", "Words", query.text) + input("type", "Type", query.type) +
       input("game", "Game", query.game) + input("version", "Game version", query.version) +
       input("from", "From", query.from, "date") + input("to", "To", query.to, "date") + "<label>State " +
       state_select("state", query.state, true) + "</label> <label><input type=\"checkbox\" name=\"logs\" id=\"logs\" " +
       "value=\"1\"" + (query.has_logs ? " checked" : "") + "> has logs</label> <label>Per page <select name=\"per_page\" " +
       "id=\"per_page\">";
  for (int n : {25, 50, 100, 200}) {
    h += "<option" + std::string(query.per_page == n ? " selected" : "") + ">" + std::to_string(n) + "</option>";
  }
  h += "</select></label>";
  if (query.sort != "received") h += "<input type=\"hidden\" name=\"sort\" value=\"" + html_escape(query.sort) + "\">";
  if (query.ascending) h += "<input type=\"hidden\" name=\"dir\" value=\"asc\">";
  h += " <button type=\"submit\" id=\"search\">Search</button></form>";
  // Days as the staff member's zone counts them are close enough to UTC's
  // for a preset; the filter is on the stored UTC day.
  h += "<p id=\"presets\">Received: ";
  for (const auto& preset : {std::pair<int, const char*>{0, "today"}, {6, "7 days"}, {29, "30 days"}}) {
    Query q = query;
    q.from = utc(preset.first, "%Y-%m-%d");
    q.to.clear();
    h += "<a class=\"preset\" href=\"/" + html_escape(query_string(q, 1)) + "\">" + preset.second + "</a> ";
  }
  h += "</p>";
  const std::string filters = query_string(query, 1);
  const bool more = query.count_cap > 0 && total > query.count_cap;
  if (more) total = query.count_cap;
  h += "<p id=\"count\">" + std::string(more ? "more than " : "") + std::to_string(total) + " reports</p><p>Export this search: <a id=\"export-csv\" " +
       "href=\"/export.csv" + html_escape(filters) + "\">CSV</a> <a id=\"export-json\" href=\"/export.json" +
       html_escape(filters) + "\">JSON</a></p>";
  h += reports_table(rows, view, &query) + "<p>";
  const int pages = static_cast<int>((total + query.per_page - 1) / query.per_page);
  if (rows.empty() && query.page > 1 && pages > 0) {
    h += "<span id=\"past-end\">Page " + std::to_string(query.page) + " is past the end of this search. </span>" +
         "<a id=\"last-page\" href=\"/" + html_escape(query_string(query, pages)) + "\">Go to the last page, " +
         std::to_string(pages) + "</a>";
  }
  if (query.page > 1) {
    h += "<a id=\"newer\" href=\"/" + html_escape(query_string(query, query.page - 1)) + "\">previous</a> ";
  }
  h += page_links(query.page, pages, [&](int n) { return "/" + query_string(query, n); });
  if (query.page < pages) {
    h += " <a id=\"older\" href=\"/" + html_escape(query_string(query, query.page + 1)) + "\">next</a>";
  }
  return h + "</p>" + zone_form(view, "/" + query_string(query, query.page)) + "</body></html>";
}

std::string render_report(const StoredReport& report, const std::optional<ArchiveListing>& archive,
                          const std::string& archive_note, const std::string& csrf, const std::string& charset,
                          const View& view) {
  std::string h = head("Report " + std::to_string(report.id));
  h += "<p><a href=\"/\">All reports</a></p><h1>Report " + std::to_string(report.id) + ": " +
       html_escape(report.fields.at("title")) + "</h1><table id=\"fields\">";
  h += "<tr><th>received</th><td>" + shown_time(report.received, view) + "</td></tr><tr><th>sender</th><td>" +
       html_escape(report.sender) + "</td></tr>";
  for (const char* member : kMembers) {
    const std::string& text = report.fields.at(member);
    const std::string value = std::string(member) == "content" ? content_html(text)
                              : std::string(member) == "type" && type_name(text, view) != text
                                  ? html_escape(type_name(text, view) + " (" + text + ")")
                                  : html_escape(text);
    h += std::string("<tr><th>") + member + "</th><td id=\"field-" + member + "\">" + value + "</td></tr>";
  }
  if (report.extra_json != "{}") {
    h += "<tr><th>other members</th><td>" + html_escape(report.extra_json) + "</td></tr>";
  }
  const std::string id = std::to_string(report.id);
  h += "</table><p>";
  if (report.group_id != 0) {
    const std::string group = std::to_string(report.group_id);
    h += "<a id=\"group-link\" href=\"/groups/" + group + "\">Its group, " + group + "</a> ";
  } else {
    h += "<span id=\"group-link\">Not grouped yet.</span> ";
  }
  const std::string& player = report.fields.at("playername");
  if (!player.empty()) {
    h += "<a id=\"player-link\" href=\"/?player=" + html_escape(percent_encode(player)) +
         "\">This player's reports</a>";
  }
  h += "</p>";
  if (report.group_id != 0) {
    h += "<form method=\"post\" action=\"/reports/" + id + "/split\" id=\"split\"><input type=\"hidden\" " +
         "name=\"csrf\" value=\"" + html_escape(csrf) + "\"><button type=\"submit\" id=\"split-button\">" +
         "Split this report out of its group</button></form>";
  }
  h += "<h2>Triage</h2><form method=\"post\" action=\"/reports/" + id + "/state\" id=\"triage\">" +
       "<input type=\"hidden\" name=\"csrf\" value=\"" + html_escape(csrf) + "\"><label>State " +
       state_select("state", report.state, false) + "</label> <label>Note <textarea name=\"note\" id=\"note\" " +
       "maxlength=\"" + std::to_string(kMaxNoteBytes) + "\" rows=\"2\" cols=\"60\">" + html_escape(report.note) +
       "</textarea></label> <button type=\"submit\" id=\"save-state\">Save</button></form>";
  h += "<p id=\"state-now\">" + html_escape(report.state) +
       (report.changed_at.empty() ? std::string()
                                  : ", set by " + html_escape(report.changed_by) + " at " + html_escape(report.changed_at)) +
       "</p>";
  h += "<h2>Log archive</h2>";
  if (archive) {
    h += "<p><a id=\"download\" href=\"/reports/" + std::to_string(report.id) +
         "/archive\">Download the archive</a></p><table id=\"entries\"><tr><th>Entry</th><th>Size</th></tr>";
    for (std::size_t k = 0; k < archive->entries.size(); ++k) {
      const ArchiveEntry& e = archive->entries[k];
      const std::string name = html_escape(decode_text(e.name, charset));
      const bool folder = !e.name.empty() && (e.name.back() == '\\' || e.name.back() == '/');
      h += "<tr><td>" + (folder ? name : "<a class=\"entry-link\" href=\"/reports/" + id + "/entries/" +
                                               std::to_string(k) + "\">" + name + "</a>") +
           "</td><td>" + std::to_string(e.size) + "</td></tr>";
    }
    h += "</table>";
    const uint64_t more = archive->total - archive->entries.size();
    h += archive->total == 0 ? "<p id=\"more\">The archive holds no entries.</p>"
         : more > 0          ? "<p id=\"more\">and " + std::to_string(more) + " more</p>"
                             : "";
  } else {
    h += "<p id=\"no-archive\">" + html_escape(archive_note) + "</p>";
  }
  return h + "</body></html>";
}

std::string render_entry(const StoredReport& report, uint64_t index, const LogScan& scan, const ScanRequest& request) {
  const std::string id = std::to_string(report.id);
  const std::string base = "/reports/" + id + "/entries/" + std::to_string(index);
  const std::string name = decode_text(scan.name, scan.charset);
  std::string h = head(name + " of report " + id);
  h += "<p><a href=\"/reports/" + id + "\">Report " + id + "</a></p><h1 id=\"entry-name\">" + html_escape(name) +
       "</h1><p id=\"entry-size\">" + std::to_string(scan.size) + " bytes. <a id=\"entry-download\" href=\"" + base +
       "/raw\">Download this entry</a></p>";
  if (scan.damaged) h += "<p class=\"note\" id=\"damaged\">This entry is damaged: " + html_escape(scan.damage) + "</p>";
  if (scan.binary) {
    h += "<p>Binary data; its first " + std::to_string(scan.head.size()) + " bytes:</p><pre id=\"hex\">" +
         html_escape(hex_view(scan.head)) + "</pre>";
    return h + "</body></html>";
  }
  const char* level = level_name(request.at_least);
  // Every link keeps the search, the code page and the level filter.
  auto link = [&](std::size_t from, std::size_t anchor) {
    std::string q = "?from=" + std::to_string(from);
    if (!request.find.empty()) q += "&find=" + percent_encode(request.find);
    q += "&charset=" + percent_encode(scan.charset);
    if (*level) q += std::string("&level=") + level;
    return html_escape(base + q) + (anchor ? "#L" + std::to_string(anchor) : std::string());
  };
  // A line's link: its page starts a few lines before it, for context.
  auto at = [&](std::size_t n) { return link(n > 10 ? n - 10 : 1, n); };
  h += "<form method=\"get\" action=\"" + base + "\" id=\"find-form\"><label>Find <input name=\"find\" id=\"find\" " +
       "maxlength=\"" + std::to_string(kMaxFindBytes) + "\" value=\"" + html_escape(request.find) +
       "\"></label> <label>Code page <select name=\"charset\" id=\"charset\">";
  for (const char* c : kLogCharsets) {
    h += std::string("<option") + (boost::algorithm::iequals(c, scan.charset) ? " selected" : "") + ">" + c + "</option>";
  }
  h += "</select></label> <label>Lines <select name=\"level\" id=\"level\">";
  for (const auto& l : {std::pair<const char*, const char*>{"", "all"}, {"warn", "warnings and worse"},
                        {"error", "errors and worse"}, {"fatal", "fatal only"}}) {
    h += std::string("<option value=\"") + l.first + "\"" + (std::string(level) == l.first ? " selected" : "") + ">" +
         l.second + "</option>";
  }
  h += "</select></label> <label>From line <input name=\"from\" id=\"from\" size=\"8\" inputmode=\"numeric\" value=\"" +
       (request.from > 0 ? std::to_string(request.from) : std::string()) + "\"></label> " +
       "<button type=\"submit\" id=\"find-button\">Show</button></form>";
  if (scan.end_view && !scan.page.empty()) {
    h += "<p class=\"note\" id=\"end-view\">This log has " + std::to_string(scan.lines) + " lines; its end is shown, " +
         "where a crash is. <a id=\"log-start\" href=\"" + link(1, 0) + "\">Go to the start</a></p>";
  }
  std::string links = scan.marked_count ? "<a id=\"first-marked\" href=\"" + at(scan.marked.front()) +
                                               "\">First line with an error: " + std::to_string(scan.marked.front()) +
                                               "</a> (" + std::to_string(scan.marked_count) + " in all)"
                                         : "<span id=\"first-marked\">No line with an error.</span>";
  if (!request.find.empty()) {
    links += scan.found ? " <a id=\"first-found\" href=\"" + at(scan.first_found) + "\">" + std::to_string(scan.found) +
                              " lines hold \u201C" + html_escape(request.find) + "\u201D; the first is " +
                              std::to_string(scan.first_found) + "</a>"
                        : " <span id=\"first-found\">No line holds \u201C" + html_escape(request.find) + "\u201D.</span>";
  }
  // The marked lines before and after a line, over the whole entry.
  auto previous_marked = [&](std::size_t n) -> std::size_t {
    auto it = std::lower_bound(scan.marked.begin(), scan.marked.end(), n);
    return it == scan.marked.begin() ? 0 : *(it - 1);
  };
  auto next_marked = [&](std::size_t n) -> std::size_t {
    auto it = std::upper_bound(scan.marked.begin(), scan.marked.end(), n);
    return it == scan.marked.end() ? 0 : *it;
  };
  std::string rows;
  for (const LogLine& line : scan.page) {
    const std::string n = std::to_string(line.number);
    std::string classes = level_name(line.level);
    if (line.level >= Level::Error) classes += " marked";
    if (line.hit) classes += " found";
    if (!classes.empty() && classes[0] == ' ') classes.erase(0, 1);
    std::string nav;
    if (line.level >= Level::Error) {
      if (const std::size_t p = previous_marked(line.number)) nav += "<a class=\"previous-marked\" href=\"" + at(p) + "\" title=\"previous error, line " + std::to_string(p) + "\">\u2191</a>";
      if (const std::size_t x = next_marked(line.number)) nav += "<a class=\"next-marked\" href=\"" + at(x) + "\" title=\"next error, line " + std::to_string(x) + "\">\u2193</a>";
    }
    const std::string shown = line.cut ? utf8::validate(line.text) : line.text;
    rows += "<tr id=\"L" + n + "\"" + (classes.empty() ? "" : " class=\"" + classes + "\"") +
            "><td class=\"n\"><a href=\"#L" + n + "\">" + n + "</a></td><td class=\"nav\">" + nav + "</td><td class=\"t\">" +
            html_escape(shown) + (line.cut ? " <em>(line cut at " + std::to_string(request.line_bytes) + " bytes)</em>" : "") +
            "</td></tr>";
  }
  std::string pager = "<p id=\"pager\">";
  if (scan.page.empty()) {
    pager += "No lines here; this log has " + std::to_string(scan.lines) + " lines. <a id=\"page-first\" href=\"" +
             link(1, 0) + "\">Go to line 1</a>";
  } else {
    const std::size_t first = scan.page.front().number, last = scan.page.back().number;
    pager += "Lines " + std::to_string(first) + "\u2013" + std::to_string(last) + " of " + std::to_string(scan.lines) + ".";
    if (first > 1) {
      const std::size_t back = first > request.page_lines ? first - request.page_lines : 1;
      pager += " <a id=\"page-previous\" href=\"" + link(back, 0) + "\">previous lines</a>";
    }
    if (last < scan.lines) pager += " <a id=\"page-next\" href=\"" + link(last + 1, 0) + "\">next lines</a>";
    if (!scan.end_view && last < scan.lines) pager += " <a id=\"page-end\" href=\"" + html_escape(base) + "\">the end</a>";
    // The errors beyond this page.
    if (const std::size_t p = previous_marked(first)) pager += " <a id=\"previous-marked\" href=\"" + at(p) + "\">previous error</a>";
    if (const std::size_t x = next_marked(last)) pager += " <a id=\"next-marked\" href=\"" + at(x) + "\">next error</a>";
  }
  pager += "</p>";
  const std::string pager_below = "<p>" + pager.substr(std::string("<p id=\"pager\">").size());
  return h + "<p>" + links + "</p>" + pager + "<table id=\"lines\">" + rows + "</table>" + pager_below + "</body></html>";
}

std::string render_error(unsigned status, const std::string& message) {
  return head("Error " + std::to_string(status)) + "<h1>Error " + std::to_string(status) + "</h1><p id=\"error\">" +
         html_escape(message) + "</p></body></html>";
}

std::vector<Bar> chart_bars(const std::vector<std::pair<std::string, int64_t>>& days, double width, double height) {
  std::vector<Bar> bars;
  int64_t most = 0;
  for (const auto& d : days) most = std::max(most, d.second);
  const double slot = days.empty() ? 0 : width / static_cast<double>(days.size());
  for (std::size_t i = 0; i < days.size(); ++i) {
    Bar b;
    b.day = days[i].first;
    b.count = days[i].second;
    b.height = most == 0 ? 0 : height * static_cast<double>(b.count) / static_cast<double>(most);
    b.x = slot * static_cast<double>(i) + slot * 0.1;
    b.width = slot * 0.8;
    b.y = height - b.height;
    bars.push_back(b);
  }
  return bars;
}

std::string render_overview(const std::vector<std::pair<std::string, int64_t>>& days, const std::vector<Top>& tops,
                            const std::string& from, const std::string& to) {
  std::string h = head("Overview");
  h += "<h1>Overview</h1><h2>Reports per day, last 30 days</h2>";
  const double width = 900, height = 200;
  char number[64];
  h += "<svg id=\"chart\" width=\"100%\" viewBox=\"0 0 900 240\" role=\"img\" "
       "aria-label=\"Reports per day\">";
  for (const Bar& b : chart_bars(days, width, height)) {
    std::snprintf(number, sizeof number, "%.1f", b.x);
    const std::string x = number;
    std::snprintf(number, sizeof number, "%.1f", b.y + 20);
    const std::string y = number;
    std::snprintf(number, sizeof number, "%.1f", b.width);
    const std::string w = number;
    std::snprintf(number, sizeof number, "%.1f", b.height);
    const std::string bar_height = number;
    const std::string count = std::to_string(b.count);
    h += "<a href=\"/?from=" + b.day + "&amp;to=" + b.day + "\"><rect class=\"bar\" data-day=\"" + b.day +
         "\" data-count=\"" + count + "\" x=\"" + x + "\" y=\"" + y + "\" width=\"" + w + "\" height=\"" +
         bar_height + "\"><title>" + b.day + ": " + count + "</title></rect></a>";
    if (b.count > 0) {
      h += "<text class=\"bar-label\" x=\"" + x + "\" y=\"" + std::to_string(static_cast<int>(b.y + 17)) + "\">" +
           count + "</text>";
    }
  }
  h += "<line x1=\"0\" y1=\"220.5\" x2=\"900\" y2=\"220.5\" stroke=\"#999\"/>";
  if (!days.empty()) {
    h += "<text class=\"bar-label\" x=\"0\" y=\"236\">" + days.front().first + "</text><text class=\"bar-label\" " +
         "x=\"830\" y=\"236\">" + days.back().first + "</text>";
  }
  h += "</svg><h2>Most frequent</h2><form method=\"get\" action=\"/overview\" id=\"period\">" +
       input("from", "From", from, "date") + input("to", "To", to, "date") +
       "<button type=\"submit\" id=\"period-button\">Show</button></form>";
  for (const Top& top : tops) {
    h += "<h3>" + html_escape(top.title) + "</h3><table class=\"top\" id=\"top-" + top.parameter + "\">";
    for (const auto& row : top.rows) {
      const std::string filter = "?" + top.parameter + "=" + percent_encode(row.first) +
                                 (from.empty() ? "" : "&from=" + percent_encode(from)) +
                                 (to.empty() ? "" : "&to=" + percent_encode(to));
      const std::size_t k = static_cast<std::size_t>(&row - &top.rows[0]);
      const std::string href = k < top.hrefs.size() ? top.hrefs[k] : "/" + filter;
      h += "<tr><td><a href=\"" + html_escape(href) + "\">" +
           html_escape(row.first.empty() ? "(none)" : clip(row.first, kListValueChars)) + "</a></td><td>" +
           std::to_string(row.second) + "</td></tr>";
    }
    h += "</table>";
  }
  return h + "</body></html>";
}

std::string csv_cell(const std::string& value) {
  std::string text = utf8::validate(value);
  // A cell that starts like a formula is run by spreadsheets: make it text.
  if (!text.empty() && text[0] != '\0' && std::strchr("=+-@\t\r", text[0]) != nullptr) text.insert(0, 1, '\'');
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string csv_header() {
  std::string line = "id,received,sender";
  for (const char* m : kMembers) line += std::string(",") + m;
  return line + ",state,note,changed_by,changed_at\r\n";
}

std::string csv_row(const StoredReport& r) {
  std::string line = std::to_string(r.id) + "," + csv_cell(r.received) + "," + csv_cell(r.sender);
  for (const char* m : kMembers) line += "," + csv_cell(r.fields.at(m));
  for (const std::string* v : {&r.state, &r.note, &r.changed_by, &r.changed_at}) line += "," + csv_cell(*v);
  return line + "\r\n";
}

}  // namespace inbox
