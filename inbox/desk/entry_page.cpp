/*
 * Renders one archive entry as a whole HTML page from a finished LogScan and the request behind
 * it. Binary data gets a hex view of its first bytes and returns early. A text log gets a search
 * form, links to its first error and first hit, the table of lines, and a pager above and below
 * it. Two lambdas, link and at, build the addresses that must keep the reader's choices. Line
 * numbers start at 1, so 0 can stand for no such line, and the error links need scan.marked in
 * ascending order.
 */
#include "inbox/desk/pages.h"

#include <boost/algorithm/string/predicate.hpp>

#include "common/percent_encode.h"
#include "common/utf8.h"

namespace inbox {

// scan and request must belong together: the page states the request's line_bytes and find as
// facts about the scan's lines, and steps back by its page_lines.
std::string render_entry(const StoredReport& report, uint64_t index, const LogScan& scan, const ScanRequest& request) {
  const std::string id = std::to_string(report.id);
  const std::string base = "/reports/" + id + "/entries/" + std::to_string(index);
  const std::string name = entry_name_text(scan.name, scan.name_utf8, request.names);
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
  // An empty name means no level filter: link leaves the parameter out, and the "all" option,
  // whose value is empty too, is the one selected.
  const char* level = level_name(request.at_least);
  // Every link keeps the search, the code page and the level filter.
  auto link = [&](std::size_t from, std::size_t anchor) {
    std::string q = "?from=" + std::to_string(from);
    if (!request.find.empty()) q += "&find=" + percent_encode(request.find);
    q += "&charset=" + percent_encode(scan.charset);
    if (*level) q += std::string("&level=") + level;
    if (request.names_chosen) q += "&names=" + percent_encode(request.names);
    return html_escape(base + q) + (anchor ? "#L" + std::to_string(anchor) : std::string());
  };
  // A line's link: its page starts a few lines before it, for context.
  auto at = [&](std::size_t n) { return link(n > 10 ? n - 10 : 1, n); };
  // A GET form replaces the address's query with its own fields, so a chosen names value has to
  // travel as a hidden input or the next search would lose it.
  h += "<form method=\"get\" action=\"" + base + "\" id=\"find-form\"><label>Find <input name=\"find\" id=\"find\" " +
       "maxlength=\"" + std::to_string(kMaxFindBytes) + "\" value=\"" + html_escape(request.find) +
       "\"></label> " +
       (request.names_chosen ? "<input type=\"hidden\" name=\"names\" value=\"" + html_escape(request.names) + "\"> "
                             : std::string()) +
       "<label>Code page <select name=\"charset\" id=\"charset\">";
  for (const char* c : kLogCharsets) {
    h += std::string("<option") + (boost::algorithm::iequals(c, scan.charset) ? " selected" : "") + ">" + c + "</option>";
  }
  h += "</select></label> <label>Lines <select name=\"level\" id=\"level\">";
  // The first element spells out the pair type, and the braced ones after it are converted to
  // that.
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
  // front() is read only when marked_count is not zero, so a scan that counts marked lines must
  // also list at least the first of them.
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
    // lower_bound finds the first marked line not below n, so the one before it is strictly
    // smaller. With 5, 20 and 40 marked, 20 gives 5, 30 gives 20, and 5 gives 0 for none.
    auto it = std::lower_bound(scan.marked.begin(), scan.marked.end(), n);
    return it == scan.marked.begin() ? 0 : *(it - 1);
  };
  auto next_marked = [&](std::size_t n) -> std::size_t {
    // upper_bound finds the first marked line strictly above n: with the same three, 20 and 30
    // both give 40, and 40 gives 0. The line asked about need not be marked, so the pager can ask
    // with a page's first and last lines.
    auto it = std::upper_bound(scan.marked.begin(), scan.marked.end(), n);
    return it == scan.marked.end() ? 0 : *it;
  };
  std::string rows;
  for (const LogLine& line : scan.page) {
    const std::string n = std::to_string(line.number);
    std::string classes = level_name(line.level);
    if (line.level >= Level::Error) classes += " marked";
    if (line.hit) classes += " found";
    // When the level has no name, " found" comes first and its leading space is cut. A line with
    // no classes keeps an empty string and gets no class attribute.
    if (!classes.empty() && classes[0] == ' ') classes.erase(0, 1);
    std::string nav;
    if (line.level >= Level::Error) {
      if (const std::size_t p = previous_marked(line.number)) nav += "<a class=\"previous-marked\" href=\"" + at(p) + "\" title=\"previous error, line " + std::to_string(p) + "\">\u2191</a>";
      if (const std::size_t x = next_marked(line.number)) nav += "<a class=\"next-marked\" href=\"" + at(x) + "\" title=\"next error, line " + std::to_string(x) + "\">\u2193</a>";
    }
    // A cut at a byte count can fall inside a multi-byte UTF-8 character, so a cut line goes
    // through utf8::validate first; whole lines are shown as they are.
    const std::string shown = line.cut ? utf8::validate(line.text) : line.text;
    rows += "<tr id=\"L" + n + "\"" + (classes.empty() ? "" : " class=\"" + classes + "\"") +
            "><td class=\"n\"><a href=\"#L" + n + "\">" + n + "</a></td><td class=\"nav\">" + nav + "</td><td class=\"t\">" +
            html_escape(shown) + (line.cut ? " <em>(line cut at " + std::to_string(request.line_bytes) + " bytes)</em>" : "") +
            "</td></tr>";
  }
  // The lower pager is made by cutting this opening tag off by its length and putting another in
  // front, so the two literals must stay the same.
  std::string pager = "<p id=\"pager\">";
  if (scan.page.empty()) {
    pager += "No lines here; this log has " + std::to_string(scan.lines) + " lines. <a id=\"page-first\" href=\"" +
             link(1, 0) + "\">Go to line 1</a>";
  } else {
    const std::size_t first = scan.page.front().number, last = scan.page.back().number;
    pager += "Lines " + std::to_string(first) + "\u2013" + std::to_string(last) + " of " + std::to_string(scan.lines) + ".";
    if (first > 1) {
      // The comparison keeps the unsigned subtraction from wrapping. With 2000 lines to a page,
      // first 2501 goes back to 501 and first 1500 goes back to 1.
      const std::size_t back = first > request.page_lines ? first - request.page_lines : 1;
      pager += " <a id=\"page-previous\" href=\"" + link(back, 0) + "\">previous lines</a>";
    }
    if (last < scan.lines) pager += " <a id=\"page-next\" href=\"" + link(last + 1, 0) + "\">next lines</a>";
    if (!scan.end_view && last < scan.lines) {
      const std::string end = request.names_chosen ? base + "?names=" + percent_encode(request.names) : base;
      pager += " <a id=\"page-end\" href=\"" + html_escape(end) + "#end\">the end</a>";
    }
    // The errors beyond this page.
    if (const std::size_t p = previous_marked(first)) pager += " <a id=\"previous-marked\" href=\"" + at(p) + "\">previous error</a>";
    if (const std::size_t x = next_marked(last)) pager += " <a id=\"next-marked\" href=\"" + at(x) + "\">next error</a>";
  }
  pager += "</p>";
  // The end view's links come with #end: the page opens at its last line,
  // where the crash is, not 2,000 lines above it.
  const std::string pager_below = std::string(scan.end_view ? "<p id=\"end\">" : "<p>") +
                                  pager.substr(std::string("<p id=\"pager\">").size());
  return h + "<p>" + links + "</p>" + pager + "<table id=\"lines\">" + rows + "</table>" + pager_below + "</body></html>";
}

}  // namespace inbox
