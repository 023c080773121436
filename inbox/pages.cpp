/*
 * Builds the staff desk's two HTML pages, the report list with its search form and the single
 * report, as strings from data the caller has already fetched. Text from reports is escaped on its
 * way in, and the list's values are cut to length before that. Both pages start from a shared head
 * that leaves the body open, and each closes it itself. Nothing is kept between calls.
 */
#include "inbox/pages.h"

#include "common/percent_encode.h"
#include "common/utf8.h"

#include <boost/algorithm/string/replace.hpp>


namespace inbox {
namespace {

const char kHead[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%TITLE%</title><style>"
    "body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
    "td,th{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top}"
    "form input{margin-right:.5em}</style></head><body>";

std::string head(const std::string& title) {
  std::string h = kHead;
  boost::algorithm::replace_all(h, "%TITLE%", html_escape(title));
  return h;
}

// Carries the search over to the next page's link. The page size is not carried.
std::string query_string(const Query& q, int page) {
  return "?player=" + percent_encode(q.player) + "&title=" + percent_encode(q.title) +
         "&type=" + percent_encode(q.type) + "&game=" + percent_encode(q.game) + "&page=" + std::to_string(page);
}

// The name serves as the id too. It and the label go in unescaped, so they must be plain literals,
// as render_list's are.
std::string input(const char* name, const char* label, const std::string& value) {
  return std::string("<label>") + label + " <input name=\"" + name + "\" id=\"" + name + "\" value=\"" +
         html_escape(value) + "\"></label>";
}

}  // namespace

// Works one character at a time, so an ampersand it has just written is not escaped again. Both
// quotes are covered, so the result also fits a quoted attribute. Escaping a text twice would show
// the entities to the reader.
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

// Counts characters, not bytes, and adds the ellipsis only when something is cut: with a limit of
// 3, abc comes back whole and abcd as abc and the ellipsis, one character over the limit.
std::string clip(const std::string& text, std::size_t max_chars) {
  const std::string valid = utf8::validate(text);
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < valid.size(); ++chars) {
    if (chars == max_chars) return valid.substr(0, pos) + "\xE2\x80\xA6";  // …
    pos += utf8::char_length(valid.data() + pos, valid.size() - pos);
  }
  return valid;
}

std::string render_list(const std::vector<StoredReport>& rows, int64_t total, const Query& query) {
  std::string h = head("Reports");
  h += "<h1>Reports</h1><form method=\"get\" action=\"/\">" + input("player", "Player", query.player) +
       input("title", "Title", query.title) + input("type", "Type", query.type) + input("game", "Game", query.game) +
       "<button type=\"submit\" id=\"search\">Search</button></form>";
  h += "<p id=\"count\">" + std::to_string(total) + " reports</p>";
  h += "<table id=\"reports\"><tr><th>#</th><th>Received</th><th>Player</th><th>Game</th><th>Type</th>"
       "<th>Title</th></tr>";
  for (const StoredReport& r : rows) {
    const std::string link = "<a class=\"report-link\" href=\"/reports/" + std::to_string(r.id) + "\">";
    // Clipped before escaping, as a cut afterwards could fall inside an entity. at() throws when a
    // report lacks the member, so even an empty one must be in the map.
    auto cell = [&r](const char* member) { return html_escape(clip(r.fields.at(member), kListValueChars)); };
    h += "<tr><td>" + link + std::to_string(r.id) + "</a></td><td>" + html_escape(r.received) + "</td><td>" +
         cell("playername") + "</td><td>" + cell("gamename") + "</td><td>" + cell("type") + "</td><td>" + link +
         cell("title") + "</a></td></tr>";
  }
  h += "</table><p>";
  // Rounds up: with 50 a page, 101 reports give 150 / 50 = 3 pages and 100 give 149 / 50 = 2. No
  // reports give 0, so no older link. per_page must not be 0.
  const int pages = static_cast<int>((total + query.per_page - 1) / query.per_page);
  if (query.page > 1) h += "<a id=\"newer\" href=\"/" + query_string(query, query.page - 1) + "\">newer</a> ";
  if (query.page < pages) h += "<a id=\"older\" href=\"/" + query_string(query, query.page + 1) + "\">older</a>";
  return h + "</p></body></html>";
}

std::string render_report(const StoredReport& report, const std::optional<ArchiveListing>& archive,
                          const std::string& archive_note) {
  std::string h = head("Report " + std::to_string(report.id));
  h += "<p><a href=\"/\">All reports</a></p><h1>Report " + std::to_string(report.id) + ": " +
       html_escape(report.fields.at("title")) + "</h1><table id=\"fields\">";
  h += "<tr><th>received</th><td>" + html_escape(report.received) + "</td></tr><tr><th>sender</th><td>" +
       html_escape(report.sender) + "</td></tr>";
  for (const char* member : kMembers) {
    // Escaped first, so that only the exact lower-case break tag in content is turned back; other
    // tags stay text.
    std::string value = html_escape(report.fields.at(member));
    // The tool sends line breaks as "<br>", which escaping has turned into text.
    if (std::string(member) == "content") boost::algorithm::replace_all(value, "&lt;br&gt;", "<br>");
    h += std::string("<tr><th>") + member + "</th><td id=\"field-" + member + "\">" + value + "</td></tr>";
  }
  if (report.extra_json != "{}") {
    h += "<tr><th>other members</th><td>" + html_escape(report.extra_json) + "</td></tr>";
  }
  h += "</table><h2>Log archive</h2>";
  if (archive) {
    h += "<p><a id=\"download\" href=\"/reports/" + std::to_string(report.id) +
         "/archive\">Download the archive</a></p><table id=\"entries\"><tr><th>Entry</th><th>Size</th></tr>";
    for (const ArchiveEntry& e : archive->entries) {
      // An archive's entry names need not be UTF-8, which the page declares, so they are validated
      // before escaping.
      h += "<tr><td>" + html_escape(utf8::validate(e.name)) + "</td><td>" + std::to_string(e.size) + "</td></tr>";
    }
    h += "</table>";
    // The listing may hold fewer entries than the archive: 250 in all with 200 listed gives "and
    // 50 more". The numbers are unsigned, so total must not be below the listed count.
    const uint64_t more = archive->total - archive->entries.size();
    h += archive->total == 0 ? "<p id=\"more\">The archive holds no entries.</p>"
         : more > 0          ? "<p id=\"more\">and " + std::to_string(more) + " more</p>"
                             : "";
  } else {
    h += "<p id=\"no-archive\">" + html_escape(archive_note) + "</p>";
  }
  return h + "</body></html>";
}

}  // namespace inbox
