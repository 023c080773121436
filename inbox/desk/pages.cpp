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


namespace inbox {
namespace {

const char kHead[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%TITLE%</title><style>"
    "body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
    "td,th{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top}"
    "form input{margin-right:.5em}nav a{margin-right:1em}"
    "#lines td.n{text-align:right;color:#888;user-select:none}#lines td.t{white-space:pre-wrap;font-family:monospace}"
    "#lines tr.marked td.t{background:#fde2e2}#lines tr.found td.t{background:#fff3b0}#lines td{border:0;padding:0 8px}"
    ".note{background:#eef;padding:4px 8px}.bar{fill:#4a7bd0}.bar-label{font-size:10px}"
    ".spark rect{fill:#4a7bd0}#lines tr.warn td.t{background:#fff0d9}.events li{margin:.2em 0}"
    "</style></head><body><nav><a href=\"/\">Reports</a><a href=\"/groups\">Groups</a>"
    "<a href=\"/overview\">Overview</a></nav>";

}  // namespace

std::string head(const std::string& title) {
  std::string h = kHead;
  boost::algorithm::replace_all(h, "%TITLE%", html_escape(title));
  return h;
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

std::string reports_table(const std::vector<StoredReport>& rows) {
  std::string h = "<table id=\"reports\"><tr><th>#</th><th>Received</th><th>Player</th><th>Game</th><th>Type</th>"
                  "<th>Title</th><th>State</th></tr>";
  for (const StoredReport& r : rows) {
    const std::string link = "<a class=\"report-link\" href=\"/reports/" + std::to_string(r.id) + "\">";
    auto cell = [&r](const char* member) { return html_escape(clip(r.fields.at(member), kListValueChars)); };
    h += "<tr><td>" + link + std::to_string(r.id) + "</a></td><td>" + html_escape(r.received) + "</td><td>" +
         cell("playername") + "</td><td>" + cell("gamename") + "</td><td>" + cell("type") + "</td><td>" + link +
         cell("title") + "</a></td><td class=\"state\">" + html_escape(r.state) + "</td></tr>";
  }
  return h + "</table>";
}

std::string render_list(const std::vector<StoredReport>& rows, int64_t total, const Query& query) {
  std::string h = head("Reports");
  h += "<h1>Reports</h1><form method=\"get\" action=\"/\" id=\"filters\">" +
       input("player", "Player", query.player) + input("title", "Title", query.title) +
       input("text", "Words", query.text) + input("type", "Type", query.type) +
       input("game", "Game", query.game) + input("version", "Game version", query.version) +
       input("from", "From", query.from, "date") + input("to", "To", query.to, "date") + "<label>State " +
       state_select("state", query.state, true) + "</label> <label><input type=\"checkbox\" name=\"logs\" id=\"logs\" " +
       "value=\"1\"" + (query.has_logs ? " checked" : "") + "> has logs</label> " +
       "<button type=\"submit\" id=\"search\">Search</button></form>";
  const std::string filters = query_string(query, 1);
  h += "<p id=\"count\">" + std::to_string(total) + " reports</p><p>Export this search: <a id=\"export-csv\" " +
       "href=\"/export.csv" + html_escape(filters) + "\">CSV</a> <a id=\"export-json\" href=\"/export.json" +
       html_escape(filters) + "\">JSON</a></p>";
  h += reports_table(rows) + "<p>";
  const int pages = static_cast<int>((total + query.per_page - 1) / query.per_page);
  if (rows.empty() && query.page > 1 && pages > 0) {
    h += "<span id=\"past-end\">Page " + std::to_string(query.page) + " is past the end of this search. </span>" +
         "<a id=\"last-page\" href=\"/" + html_escape(query_string(query, pages)) + "\">Go to the last page, " +
         std::to_string(pages) + "</a>";
  }
  if (query.page > 1) {
    h += "<a id=\"newer\" href=\"/" + html_escape(query_string(query, query.page - 1)) + "\">newer</a> ";
  }
  if (query.page < pages) {
    h += "<a id=\"older\" href=\"/" + html_escape(query_string(query, query.page + 1)) + "\">older</a>";
  }
  return h + "</p></body></html>";
}

std::string render_report(const StoredReport& report, const std::optional<ArchiveListing>& archive,
                          const std::string& archive_note, const std::string& csrf) {
  std::string h = head("Report " + std::to_string(report.id));
  h += "<p><a href=\"/\">All reports</a></p><h1>Report " + std::to_string(report.id) + ": " +
       html_escape(report.fields.at("title")) + "</h1><table id=\"fields\">";
  h += "<tr><th>received</th><td>" + html_escape(report.received) + "</td></tr><tr><th>sender</th><td>" +
       html_escape(report.sender) + "</td></tr>";
  for (const char* member : kMembers) {
    const std::string& text = report.fields.at(member);
    const std::string value = std::string(member) == "content" ? content_html(text) : html_escape(text);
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
      const std::string name = html_escape(decode_text(e.name, kLogCharsets[0]));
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

namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string render_entry(const StoredReport& report, uint64_t index, const EntryHead& entry, const std::string& charset,
                         const std::string& find, int first_line) {
  const std::string id = std::to_string(report.id);
  const std::string base = "/reports/" + id + "/entries/" + std::to_string(index);
  const std::string name = decode_text(entry.name, charset);
  std::string h = head(name + " of report " + id);
  h += "<p><a href=\"/reports/" + id + "\">Report " + id + "</a></p><h1 id=\"entry-name\">" + html_escape(name) +
       "</h1><p id=\"entry-size\">" + std::to_string(entry.size) + " bytes. <a id=\"entry-download\" href=\"" + base +
       "/raw\">Download this entry</a></p>";
  if (entry.damaged) h += "<p class=\"note\" id=\"damaged\">This entry is damaged: " + html_escape(entry.damage) + "</p>";
  if (looks_binary(entry.bytes)) {
    const std::string first = entry.bytes.substr(0, 4096);
    h += "<p>Binary data; its first " + std::to_string(first.size()) + " bytes:</p><pre id=\"hex\">" +
         html_escape(hex_view(first)) + "</pre>";
    return h + "</body></html>";
  }
  h += "<form method=\"get\" action=\"" + base + "\" id=\"find-form\"><label>Find <input name=\"find\" id=\"find\" " +
       "maxlength=\"" + std::to_string(kMaxFindBytes) + "\" value=\"" + html_escape(find) +
       "\"></label> <label>Code page <select name=\"charset\" id=\"charset\">";
  for (const char* c : kLogCharsets) {
    h += std::string("<option") + (boost::algorithm::iequals(c, charset) ? " selected" : "") + ">" + c + "</option>";
  }
  h += "</select></label> <button type=\"submit\" id=\"find-button\">Show</button></form>";
  if (entry.cut) {
    h += "<p class=\"note\" id=\"cut\">Only the first " + std::to_string(entry.bytes.size()) + " of " +
         std::to_string(entry.size) + " bytes are shown. <a href=\"" + base + "/raw\">Download the whole entry</a>.</p>";
  }
  const std::string text = decode_text(entry.bytes, charset, entry.cut);
  // One pass over the text: every line is looked at once, and the search
  // is memmem's (linear) on text lowered once, so the work is the log's
  // length whatever is searched for.
  const std::string lowered = find.empty() ? std::string() : ascii_lower(text);
  const std::string needle = ascii_lower(find);
  struct Line {
    std::size_t start, length;
    bool marked, hit;
  };
  std::vector<Line> page;
  std::size_t number = 0, first_marked = 0, first_found = 0, found = 0, page_bytes = 0;
  const std::size_t first = static_cast<std::size_t>(std::max(1, first_line));
  std::size_t last_on_page = 0;
  for (std::size_t start = 0; start < text.size() || number == 0;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t length = end - start;
    if (length > 0 && text[start + length - 1] == '\r') --length;
    ++number;
    const bool marked = is_marked(text.substr(start, std::min(length, kShownLineBytes)));
    const bool hit = !needle.empty() && length >= needle.size() &&
                     memmem(lowered.data() + start, length, needle.data(), needle.size()) != nullptr;
    if (marked && first_marked == 0) first_marked = number;
    if (hit && first_found == 0) first_found = number;
    found += hit;
    if (number >= first && page.size() < kPageLines && page_bytes < kPageBytes) {
      page.push_back(Line{start, length, marked, hit});
      page_bytes += std::min(length, kShownLineBytes);
      last_on_page = number;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  const std::size_t total_lines = number;
  // The first line of the page that holds line n, were pages cut at every
  // kPageLines lines from line 1.
  auto at = [&](std::size_t n) {
    const std::size_t page_start = (n - 1) / kPageLines * kPageLines + 1;
    return html_escape(base + "?line=" + std::to_string(page_start) + (find.empty() ? "" : "&find=" + percent_encode(find)) +
                       "&charset=" + percent_encode(charset)) + "#L" + std::to_string(n);
  };
  std::string rows;
  std::size_t n = first;
  for (const Line& line : page) {
    const std::string number_text = std::to_string(n);
    const bool cut_line = line.length > kShownLineBytes;
    std::string shown = text.substr(line.start, std::min(line.length, kShownLineBytes));
    if (cut_line) shown = utf8::validate(shown);
    rows += "<tr id=\"L" + number_text + "\"" + (line.hit ? " class=\"found\"" : line.marked ? " class=\"marked\"" : "") +
            "><td class=\"n\"><a href=\"#L" + number_text + "\">" + number_text + "</a></td><td class=\"t\">" +
            html_escape(shown) + (cut_line ? " <em>(line cut at " + std::to_string(kShownLineBytes) + " bytes)</em>" : "") +
            "</td></tr>";
    ++n;
  }
  std::string links = first_marked ? "<a id=\"first-marked\" href=\"" + at(first_marked) +
                                         "\">First line with an error: " + std::to_string(first_marked) + "</a>"
                                   : "<span id=\"first-marked\">No line with an error.</span>";
  if (!find.empty()) {
    links += found ? " <a id=\"first-found\" href=\"" + at(first_found) + "\">" + std::to_string(found) +
                         " lines hold \u201C" + html_escape(find) + "\u201D; the first is " +
                         std::to_string(first_found) + "</a>"
                   : " <span id=\"first-found\">No line holds \u201C" + html_escape(find) + "\u201D.</span>";
  }
  std::string pager = "<p id=\"pager\">";
  if (page.empty()) {
    pager += "This log has " + std::to_string(total_lines) + " lines. <a id=\"page-first\" href=\"" + at(1) +
             "\">Go to line 1</a>";
  } else {
    pager += "Lines " + std::to_string(first) + "\u2013" + std::to_string(last_on_page) + " of " +
             std::to_string(total_lines) + ".";
    if (first > 1) {
      const std::size_t back = first > kPageLines ? first - kPageLines : 1;
      pager += " <a id=\"page-previous\" href=\"" + html_escape(base + "?line=" + std::to_string(back) +
                                                              (find.empty() ? "" : "&find=" + percent_encode(find)) +
                                                              "&charset=" + percent_encode(charset)) +
               "\">previous lines</a>";
    }
    if (last_on_page < total_lines) {
      pager += " <a id=\"page-next\" href=\"" + html_escape(base + "?line=" + std::to_string(last_on_page + 1) +
                                                          (find.empty() ? "" : "&find=" + percent_encode(find)) +
                                                          "&charset=" + percent_encode(charset)) +
               "\">next lines</a>";
    }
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
  h += "<svg id=\"chart\" width=\"100%\" style=\"max-width:900px\" viewBox=\"0 0 900 240\" role=\"img\" "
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
      h += "<tr><td><a href=\"/" + html_escape(filter) + "\">" +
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
