#include "inbox/pages.h"

#include "common/percent_encode.h"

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

std::string query_string(const Query& q, int page) {
  return "?player=" + percent_encode(q.player) + "&title=" + percent_encode(q.title) +
         "&type=" + percent_encode(q.type) + "&game=" + percent_encode(q.game) + "&page=" + std::to_string(page);
}

std::string input(const char* name, const char* label, const std::string& value) {
  return std::string("<label>") + label + " <input name=\"" + name + "\" id=\"" + name + "\" value=\"" +
         html_escape(value) + "\"></label>";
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
    h += "<tr><td>" + link + std::to_string(r.id) + "</a></td><td>" + html_escape(r.received) + "</td><td>" +
         html_escape(r.fields.at("playername")) + "</td><td>" + html_escape(r.fields.at("gamename")) + "</td><td>" +
         html_escape(r.fields.at("type")) + "</td><td>" + link + html_escape(r.fields.at("title")) +
         "</a></td></tr>";
  }
  h += "</table><p>";
  const int pages = static_cast<int>((total + query.per_page - 1) / query.per_page);
  if (query.page > 1) h += "<a id=\"newer\" href=\"/" + query_string(query, query.page - 1) + "\">newer</a> ";
  if (query.page < pages) h += "<a id=\"older\" href=\"/" + query_string(query, query.page + 1) + "\">older</a>";
  return h + "</p></body></html>";
}

std::string render_report(const StoredReport& report, const std::optional<std::vector<ArchiveEntry>>& archive,
                          const std::string& archive_note) {
  std::string h = head("Report " + std::to_string(report.id));
  h += "<p><a href=\"/\">All reports</a></p><h1>Report " + std::to_string(report.id) + ": " +
       html_escape(report.fields.at("title")) + "</h1><table id=\"fields\">";
  h += "<tr><th>received</th><td>" + html_escape(report.received) + "</td></tr><tr><th>sender</th><td>" +
       html_escape(report.sender) + "</td></tr>";
  for (const char* member : kMembers) {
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
    for (const ArchiveEntry& e : *archive) {
      h += "<tr><td>" + html_escape(e.name) + "</td><td>" + std::to_string(e.size) + "</td></tr>";
    }
    h += "</table>";
  } else {
    h += "<p id=\"no-archive\">" + html_escape(archive_note) + "</p>";
  }
  return h + "</body></html>";
}

}  // namespace inbox
