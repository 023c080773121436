/*
 * Draws the overview page: an SVG chart of reports per day and tables of the most frequent values,
 * each linked to the reports behind it. chart_bars does the geometry alone, in a plane that starts
 * at 0, and render_overview moves it down and writes the markup. The from and to dates fill the
 * period form and narrow the tables' default links; the chart takes its days as they are given.
 */
#include "inbox/desk/pages.h"

#include <cstdio>
#include <algorithm>

#include "common/percent_encode.h"

namespace inbox {

// Each day gets an equal slot, with the bar in its middle 80 percent and the largest count at full
// height. Counts 5 and 10 in 900 by 200 give slots of 450; the first bar has x 45, width 360,
// height 100 and y 100.
std::vector<Bar> chart_bars(const std::vector<std::pair<std::string, int64_t>>& days, double width, double height) {
  std::vector<Bar> bars;
  int64_t most = 0;
  for (const auto& d : days) most = std::max(most, d.second);
  const double slot = days.empty() ? 0 : width / static_cast<double>(days.size());
  for (std::size_t i = 0; i < days.size(); ++i) {
    Bar b;
    b.day = days[i].first;
    b.count = days[i].second;
    // With no reports on any day the division would be by zero, so the bars are flat.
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
    // The 20 leaves room above the tallest bar for its count. Bars therefore end at 200 + 20 =
    // 220, where the axis line below is drawn; change these together.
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
    // The count stands 3 units above its bar's top, as 17 is to 20. A day without reports gets no
    // label but keeps its link and title.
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
      // Joined with bare ampersands, since the whole address is escaped once where it is written
      // into the link.
      const std::string filter = "?" + top.parameter + "=" + percent_encode(row.first) +
                                 (from.empty() ? "" : "&from=" + percent_encode(from)) +
                                 (to.empty() ? "" : "&to=" + percent_encode(to));
      // The row's index, from its address in the vector. hrefs may be shorter than rows: a row
      // without an address of its own links to the report list filtered by its value.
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

}  // namespace inbox
