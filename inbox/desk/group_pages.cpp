/*
 * Turns already loaded group data into HTML strings: a filterable list of groups, the page of one
 * group, and that same page again when a triage save was refused. Nothing here fetches or changes
 * data; the small helpers return fragments which the render functions join between the page head
 * and the closing tags. One group's page is built by group_body, which takes the triage form as
 * finished markup, so render_group can fill it from the group and render_stale from what was
 * entered. Text is clipped first and escaped after, so that a cut never lands inside an entity.
 * Daily counts are read oldest first, with the last entry standing for today.
 */
#include "inbox/desk/group_pages.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/percent_encode.h"
#include "inbox/desk/pages.h"

namespace inbox {
namespace {

// Joins at most the given number of versions and adds an ellipsis when more exist: five versions
// with a limit of 3 give three names and then the ellipsis. The joined text is escaped once at the
// end, so the names must go in raw; escaping them earlier too would show entities to the reader.
std::string versions_text(const GroupRow& g, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < g.versions.size() && i < most; ++i) {
    out += (i ? ", " : "") + (g.versions[i].first.empty() ? std::string("(none)") : clip(g.versions[i].first, 40));
  }
  if (g.versions.size() > most) out += ", \u2026";
  return html_escape(out);
}

// A group's title, or that it has none: never an empty link.
std::string title_text(const std::string& title, std::size_t most) {
  return title.empty() ? std::string("<i class=\"untitled\">(no title)</i>") : html_escape(clip(title, most));
}

// The name and the text for no choice go into the markup as they are, so callers must pass
// literals that need no escaping; the staff names are escaped. The first option has an empty
// value, which is how the form says that nobody is chosen.
std::string staff_select(const char* name, const std::string& selected, const std::vector<std::string>& staff,
                         const char* none) {
  std::string h = std::string("<select name=\"") + name + "\" id=\"" + name + "\"><option value=\"\">" + none + "</option>";
  for (const std::string& s : staff) {
    h += "<option value=\"" + html_escape(s) + "\"" + (s == selected ? " selected" : "") + ">" + html_escape(s) +
         "</option>";
  }
  return h + "</select>";
}

// Puts one history entry into words. The chosen wording goes into the list item as markup, so each
// branch has to escape the event's value itself. A kind without a branch of its own still appears,
// as its bare value, and an empty assignee value means that the assignment was removed.
std::string event_text(const GroupEvent& e, const View& view) {
  std::string what;
  if (e.kind == "state") what = "set the state to \u201C" + html_escape(e.value) + "\u201D";
  else if (e.kind == "regressed") what = "reopened it: a report of version " + html_escape(e.value) + " came, regressed";
  else if (e.kind == "reopened") what = "reopened it: " + html_escape(e.value);
  else if (e.kind == "assignee") what = e.value.empty() ? "took the assignment off" : "assigned it to " + html_escape(e.value);
  else if (e.kind == "note") what = "noted: <q class=\"event-note\">" + html_escape(e.value) + "</q>";
  else what = html_escape(e.value);
  return "<li class=\"event\" data-kind=\"" + html_escape(e.kind) + "\">" + shown_time(e.at, view) + " " +
         html_escape(e.who) + " " + what + "</li>";
}

// Serves both the list's filter and the triage form. Only the filter asks for the empty "any
// state" option; in the triage form an empty state would not be one of the group's states.
std::string group_state_select(const std::string& selected, bool with_any = false) {
  std::string h = "<select name=\"state\" id=\"state\">";
  if (with_any) h += "<option value=\"\">any state</option>";
  for (const char* state : kGroupStates) {
    h += std::string("<option value=\"") + state + "\"" + (selected == state ? " selected" : "") + ">" + state +
         "</option>";
  }
  return h + "</select>";
}

// The form with what it shows: the group as it is, or what a refused save
// had entered.
std::string triage_form(const GroupPage& p, const std::string& state, const std::string& assignee,
                        const std::string& note, int64_t seen, const std::string& fixed_in,
                        const std::string& ignore_until) {
  const std::string id = std::to_string(p.group.id);
  // The hidden seen field sends back the last event known when the form was drawn, so a save
  // carries the point in the history it was based on. Both callers pass the group's current last
  // event, also after a refusal, so that the next save starts from the newer history.
  return "<form method=\"post\" action=\"/groups/" + id + "/events\" id=\"triage\"><input type=\"hidden\" name=\"csrf\" " +
         "value=\"" + html_escape(p.csrf) + "\"><input type=\"hidden\" name=\"seen\" value=\"" + std::to_string(seen) +
         "\"><label>State " + group_state_select(state) + "</label> <label>fixed in version <input name=\"fixed_in\" " +
         "id=\"fixed-in\" size=\"10\" maxlength=\"" + std::to_string(kMaxVersionBytes) + "\" value=\"" +
         html_escape(fixed_in) + "\"></label> <label>ignored until <input type=\"date\" name=\"ignore_until\" " +
         "id=\"ignore-until\" value=\"" + html_escape(ignore_until) + "\"></label> <label>or for <input " +
         "name=\"ignore_more\" id=\"ignore-more\" inputmode=\"numeric\" size=\"6\"> more reports</label> " +
         "<label>Assigned to " +
         staff_select("assignee", assignee, p.staff, "nobody") + "</label> <label>Note <textarea name=\"note\" " +
         "id=\"note\" maxlength=\"" + std::to_string(kMaxNoteBytes) + "\" rows=\"2\" cols=\"60\">" + html_escape(note) +
         "</textarea></label> <button type=\"submit\" id=\"save-group\">Save</button></form>";
}

// The day n days before today (YYYY-MM-DD).
std::string day_before(const std::string& today, int n) {
  std::tm t{};
  // Anything but ten characters that parse as a date gives an empty string. The charts then still
  // draw their bars and counts, only with blank day labels.
  if (today.size() != 10 || strptime(today.c_str(), "%Y-%m-%d", &t) == nullptr) return std::string();
  t.tm_hour = 12;
  // Both conversions work in UTC, where days have no daylight saving shifts, so taking off 86400
  // seconds for each day lands on the right date. Month ends come out by themselves: one day
  // before the first of March in a leap year is the 29th of February. With n as 0 the result is
  // today.
  const std::time_t at = timegm(&t) - static_cast<std::time_t>(n) * 86400;
  std::tm d{};
  gmtime_r(&at, &d);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &d);
  return text;
}

// One decimal place is enough for chart coordinates: a slot of 42.857 units is written as 42.9.
std::string decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A group's reports a day as bars on a numbered scale, and the same
// counts as a table beside it for whoever does not see the chart.
std::string day_counts(const std::vector<int64_t>& days, const std::string& today) {
  // The floor of 1 keeps the divisions below valid when there are no days or every count is 0; the
  // bars then have no height on a scale from 0 to 1.
  const int64_t most = std::max<int64_t>(1, days.empty() ? 1 : *std::max_element(days.begin(), days.end()));
  // The plot lies inside the 650 by 160 view box: 40 units on the left hold the scale's numbers,
  // and the baseline at 8 + 120 = 128 leaves 32 below for the day labels. Changing one of these
  // means checking the view box as well.
  const double left = 40, top = 8, width = 600, height = 120;
  const double slot = days.empty() ? 0 : width / static_cast<double>(days.size());
  const std::size_t n = days.size();
  // The chart takes its accessible name from the caption of the table below, so the caption's id
  // has to stay the same as the one named here.
  std::string h = "<div class=\"counts\"><svg id=\"day-chart\" viewBox=\"0 0 650 160\" width=\"650\" height=\"160\" "
                  "role=\"img\" aria-labelledby=\"day-caption\">";
  // The scale: 0, the middle where it is a whole number, the most.
  std::vector<int64_t> ticks{0, most};
  if (most % 2 == 0 && most > 2) ticks.insert(ticks.begin() + 1, most / 2);
  for (int64_t t : ticks) {
    // SVG counts y downwards, so the height is taken off the baseline: with a most of 10, the
    // count 10 lies at 8, 5 at 68 and 0 at 128.
    const double y = top + height - height * static_cast<double>(t) / static_cast<double>(most);
    h += "<line class=\"grid\" x1=\"" + decimal(left) + "\" x2=\"" + decimal(left + width) + "\" y1=\"" + decimal(y) +
         "\" y2=\"" + decimal(y) + "\"/><text class=\"tick\" x=\"" + decimal(left - 6) + "\" y=\"" + decimal(y + 4) +
         "\" text-anchor=\"end\">" + std::to_string(t) + "</text>";
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double hgt = height * static_cast<double>(days[i]) / static_cast<double>(most);
    // The index runs from the oldest day, so the distance to today runs the other way: of 14 days,
    // index 0 is 13 days back and index 13 is today.
    const std::string day = day_before(today, static_cast<int>(n - 1 - i));
    // Each bar fills the middle 80 percent of its slot. With 30 days a slot is 20 units wide, so
    // the first bar starts at 42 and is 16 wide.
    h += "<rect class=\"bar\" x=\"" + decimal(left + slot * static_cast<double>(i) + slot * 0.1) + "\" y=\"" +
         decimal(top + height - hgt) + "\" width=\"" + decimal(slot * 0.8) + "\" height=\"" + decimal(hgt) +
         "\" data-count=\"" + std::to_string(days[i]) + "\"><title>" + html_escape(day) + ": " + std::to_string(days[i]) +
         "</title></rect>";
  }
  // Labels only the first, middle and last day, so that they don't run into each other. With no
  // days, n - 1 wraps round to a huge number, and the break must come before it is used. A single
  // day makes all three the same index, drawn on the same spot.
  for (std::size_t i : {std::size_t(0), n / 2, n - 1}) {
    if (n == 0) break;
    h += "<text class=\"tick day\" x=\"" + decimal(left + slot * (static_cast<double>(i) + 0.5)) + "\" y=\"" +
         decimal(top + height + 18) + "\" text-anchor=\"middle\">" + html_escape(day_before(today, static_cast<int>(n - 1 - i))) +
         "</text>";
  }
  h += "</svg><div class=\"scroll\"><table id=\"day-counts\"><caption id=\"day-caption\">Reports a day, the last " +
       std::to_string(n) + " days</caption><tr><th scope=\"col\">Day</th><th scope=\"col\">Reports</th></tr>";
  // The table lists the newest day first, the reverse of the chart. The test takes one off after
  // comparing, which lets an unsigned index reach 0 and stop, and skips the loop when there are no
  // days.
  for (std::size_t i = n; i-- > 0;) {
    h += "<tr><th scope=\"row\">" + html_escape(day_before(today, static_cast<int>(n - 1 - i))) + "</th><td>" +
         std::to_string(days[i]) + "</td></tr>";
  }
  return h + "</table></div></div>";
}

// A group's reports a version, newest version first, each a link to them.
std::string version_counts(const GroupRow& g) {
  constexpr std::size_t kShown = 50;
  std::string h = "<table id=\"version-counts\"><caption>Reports a version</caption><tr><th scope=\"col\">Version</th>"
                  "<th scope=\"col\">Reports</th></tr>";
  // Rows keep the order of the group's versions; nothing is sorted here, so newest first depends
  // on how that list was filled. With 53 versions, 50 rows are shown and the line after the table
  // says 3 more.
  for (std::size_t i = 0; i < g.versions.size() && i < kShown; ++i) {
    const auto& v = g.versions[i];
    // The version is encoded for the URL first, and the whole address is then escaped for the
    // attribute. The link carries the full version even where the visible text is clipped to 40
    // characters.
    h += "<tr><th scope=\"row\"><a href=\"" + html_escape("/groups/" + std::to_string(g.id) + "?version=" +
                                                           percent_encode(v.first)) + "\">" +
         (v.first.empty() ? std::string("(none)") : html_escape(clip(v.first, 40))) + "</a></th><td>" +
         std::to_string(v.second) + "</td></tr>";
  }
  h += "</table>";
  if (g.versions.size() > kShown) h += "<p>and " + std::to_string(g.versions.size() - kShown) + " more versions</p>";
  return h;
}

// Lays out the page shared by the normal and the refused view. The form goes in unescaped, so it
// must be finished markup, and the facts table shows the group's stored values whatever the form
// holds.
std::string group_body(const GroupPage& p, const std::string& form) {
  const GroupRow& g = p.group;
  const std::string id = std::to_string(g.id);
  std::string h = "<h1 id=\"group-title\">Group " + id + ": " + title_text(g.title, kListValueChars) + "</h1>";
  h += "<table id=\"group-facts\"><tr><th>game</th><td>" + html_escape(g.game) + "</td></tr>";
  // What the group is keyed by, and by which version of the signature.
  h += "<tr><th>signature</th><td id=\"group-kind\">" + html_escape(g.kind.empty() ? std::string("title and failure line") : g.kind) +
       " (version " + std::to_string(g.signature_version) + ")</td></tr>";
  if (!g.logline.empty()) h += "<tr><th>failure line</th><td id=\"logline\"><code>" + html_escape(clip(g.logline, 500)) + "</code></td></tr>";
  h += "<tr><th>reports</th><td id=\"group-count\">" + std::to_string(g.reports) + "</td></tr><tr><th>players</th><td>" +
       std::to_string(g.players) + "</td></tr><tr><th>first seen</th><td>" + shown_time(g.first_seen, p.view) + " in " +
       html_escape(g.first_version) + "</td></tr><tr><th>last seen</th><td>" + shown_time(g.last_seen, p.view) + "</td></tr>" +
       "<tr><th>versions</th><td id=\"group-versions\">" + versions_text(g, 20) + "</td></tr><tr><th>last 14 days</th><td>" +
       sparkline(std::vector<int64_t>(g.days.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(14, g.days.size())),
                                      g.days.end()),
                 p.today) +
       "</td></tr><tr><th>state</th><td id=\"group-state\" data-state=\"" + html_escape(g.state) + "\">" +
       html_escape(state_text(g)) +
       "</td></tr><tr><th>assigned to</th><td id=\"group-assignee\">" +
       (g.assignee.empty() ? std::string("nobody") : html_escape(g.assignee)) + "</td></tr></table>";
  h += "<h2>Counts</h2><div class=\"counts-row\">" + day_counts(g.days, p.today) + version_counts(g) + "</div>";
  h += "<h2>Triage</h2>" + form;
  // In a merge address the group in the path is the one that goes away, and the field "into" names
  // the one that stays. Here this group is in the path and the reader types the target.
  h += "<form method=\"post\" action=\"/groups/" + id + "/merge\" id=\"merge\"><input type=\"hidden\" name=\"csrf\" " +
       "value=\"" + html_escape(p.csrf) + "\"><label>Merge this group into group <input name=\"into\" id=\"into\" " +
       "inputmode=\"numeric\" size=\"8\"></label> <button type=\"submit\" id=\"merge-button\">Merge</button></form>";
  h += "<h2>Similar groups</h2>";
  // The table is opened only when there are similar groups, and the closing tag after the loop
  // depends on the same condition; the two must change together.
  if (p.similar.empty()) h += "<p id=\"similar-none\">None found.</p>";
  else h += "<table id=\"similar\"><tr><th>#</th><th>Problem</th><th>Reports</th><th>Alike by</th><th></th></tr>";
  for (const SimilarGroup& s : p.similar) {
    const std::string other = std::to_string(s.group.id);
    char score[16];
    // The score is shown only for groups found alike by title, so 0.8333 reads as "title (0.83)";
    // other reasons appear as their own text.
    std::snprintf(score, sizeof score, "%.2f", s.score);
    // These buttons merge the opposite way from the form above: the similar group is in the path,
    // and this group is sent as "into", so the reader stays with the group being looked at.
    h += "<tr class=\"similar-group\" data-group=\"" + other + "\"><td><a href=\"/groups/" + other + "\">" + other +
         "</a></td><td>" + html_escape(clip(s.group.title, 120)) + "</td><td>" + std::to_string(s.group.reports) +
         "</td><td>" + (s.why == "title" ? "title (" + std::string(score) + ")" : html_escape(s.why)) +
         "</td><td><form method=\"post\" action=\"/groups/" + other + "/merge\" class=\"merge-similar\">" +
         "<input type=\"hidden\" name=\"csrf\" value=\"" + html_escape(p.csrf) + "\"><input type=\"hidden\" " +
         "name=\"into\" value=\"" + id + "\"><button type=\"submit\">Merge into this group</button></form></td></tr>";
  }
  if (!p.similar.empty()) h += "</table>";
  h += "<h2>History</h2><ol class=\"events\" id=\"events\">";
  for (const GroupEvent& e : p.events) h += event_text(e, p.view);
  if (p.events.empty()) h += "<li>Nothing yet.</li>";
  // The group's reports, with the list's filters.
  h += "</ol><h2>Reports</h2><form method=\"get\" action=\"/groups/" + id + "\" id=\"report-filters\">" +
       input("text", "Words", p.query.text) + input("player", "Player", p.query.player) +
       input("version", "Game version", p.query.version) + input("from", "From", p.query.from, "date") +
       input("to", "To", p.query.to, "date") + "<button type=\"submit\" id=\"filter-reports\">Show</button></form>";
  // The total counts the reports over all pages, while the table holds just the ones handed in for
  // this page.
  h += "<p id=\"count\">" + std::to_string(p.total) + " reports</p>" + reports_table(p.reports, p.view);
  // Rounds up: with 50 a page, 100 reports make 2 pages, 101 make 3 and none make 0. The page size
  // must not be 0, as it is the divisor.
  const int pages = static_cast<int>((p.total + p.query.per_page - 1) / p.query.per_page);
  h += pager(p.query.page, pages, [&](int n) {
    Query q = p.query;
    // The path already names the group, so it is cleared in the copy before the filters become a
    // query string. The page's own query stays untouched for the next link.
    q.group = 0;
    return "/groups/" + id + query_string(q, n);
  });
  return h;
}

}  // namespace

// Draws a small bar chart without a scale, relative to the busiest day in the list, so the bars of
// two groups can't be compared by height. The exact counts are in each bar's title.
std::string sparkline(const std::vector<int64_t>& days, const std::string& today) {
  const int64_t most = days.empty() ? 0 : *std::max_element(days.begin(), days.end());
  // A day takes 5 units, of which the bar fills 4, leaving a gap of 1; 14 days make the picture 70
  // wide.
  const double bar = 5, height = 16;
  std::string h = "<svg class=\"spark\" width=\"" + std::to_string(static_cast<int>(bar * days.size())) +
                  "\" height=\"16\" role=\"img\" aria-label=\"reports a day, the last " + std::to_string(days.size()) +
                  " days to " + html_escape(today) + "\">";
  char number[32];
  for (std::size_t i = 0; i < days.size(); ++i) {
    // A bar has at least 1 unit of height, so that one report beside a day of 1000 can still be
    // seen. A day without reports gets that same minimum, unless every day is 0; then all bars are
    // flat and the division is skipped.
    const double hgt = most == 0 ? 0 : std::max(1.0, height * static_cast<double>(days[i]) / static_cast<double>(most));
    std::snprintf(number, sizeof number, "%.1f", height - hgt);
    // The buffer is used again for the height, so y has to be copied out first. With 8 as the
    // most, a day of 2 is 4.0 high and starts at 12.0.
    const std::string y = number;
    std::snprintf(number, sizeof number, "%.1f", hgt);
    h += "<rect x=\"" + std::to_string(static_cast<int>(i * bar)) + "\" y=\"" + y + "\" width=\"4\" height=\"" + number +
         "\" data-count=\"" + std::to_string(days[i]) + "\"><title>" + std::to_string(days[i]) + "</title></rect>";
  }
  return h + "</svg>";
}

// Builds the list's address from its filters and leaves out what equals the default, so an
// unfiltered first page gives an empty string. A game "x" on page 2 gives "?game=x&page=2". The
// assignee comes in separately, as the filter shows it, so that "me" stays "me" in links. The
// values are encoded for a URL but not escaped for HTML.
std::string groups_query_string(const GroupQuery& q, const std::string& assignee_shown, int page) {
  std::string s;
  const std::pair<const char*, const std::string*> params[] = {
      {"text", &q.text}, {"game", &q.game}, {"version", &q.version}, {"new_in", &q.new_in},
      {"state", &q.state}, {"assignee", &assignee_shown}, {"kind", &q.kind}};
  for (const auto& p : params) {
    if (!p.second->empty()) s += std::string(s.empty() ? "?" : "&") + p.first + "=" + percent_encode(*p.second);
  }
  if (q.sort != "last") s += std::string(s.empty() ? "?" : "&") + "sort=" + percent_encode(q.sort);
  // The period is written only when a start time is set; without one the list counts all time,
  // whatever the period text says.
  if (!q.since.empty()) s += std::string(s.empty() ? "?" : "&") + "period=" + percent_encode(q.period);
  if (q.per_page != 50) s += std::string(s.empty() ? "?" : "&") + "per_page=" + std::to_string(q.per_page);
  if (page > 1) s += std::string(s.empty() ? "?" : "&") + "page=" + std::to_string(page);
  return s;
}

std::string render_groups(const std::vector<GroupRow>& groups, int64_t total, const GroupQuery& q,
                          const std::string& assignee_shown, const std::vector<std::string>& staff, const View& view,
                          const std::string& csrf) {
  std::string h = head("Groups");
  h += "<h1>Groups</h1><form method=\"get\" action=\"/groups\" id=\"filters\">" +
       input("text", "Title or crash", q.text) + input("game", "Game", q.game) +
       input("version", "Seen in version", q.version) + input("new_in", "New in version", q.new_in) + "<label>State " +
       group_state_select(q.state, true) +
       "</label> <label>Assigned to <select name=\"assignee\" id=\"assignee\"><option value=\"\">anyone</option>" +
       "<option value=\"me\"" + (assignee_shown == "me" ? " selected" : "") + ">me</option>";
  for (const std::string& s : staff) {
    h += "<option value=\"" + html_escape(s) + "\"" + (assignee_shown == s ? " selected" : "") + ">" + html_escape(s) +
         "</option>";
  }
  h += "</select></label> <label>Sort by <select name=\"sort\" id=\"sort\">";
  for (const auto& s : {std::pair<const char*, const char*>{"last", "last seen"}, {"count", "count"}, {"first", "first seen"}}) {
    h += std::string("<option value=\"") + s.first + "\"" + (q.sort == s.first ? " selected" : "") + ">" + s.second + "</option>";
  }
  h += "</select></label> <label>Counted in <select name=\"period\" id=\"period\">";
  for (const auto& p : {std::pair<const char*, const char*>{"all", "all time"}, {"24h", "the last 24 hours"},
                        {"7d", "the last 7 days"}, {"30d", "the last 30 days"}}) {
    // An empty start time selects "all time" even if the period holds something else, which
    // matches how the query string leaves the period out.
    const bool chosen = q.since.empty() ? std::string(p.first) == "all" : q.period == p.first;
    h += std::string("<option value=\"") + p.first + "\"" + (chosen ? " selected" : "") + ">" + p.second + "</option>";
  }
  h += "</select></label>";
  // The kind is chosen by the tabs and not by a field in this form, so it has to travel hidden, or
  // pressing Show would drop it.
  if (!q.kind.empty()) h += "<input type=\"hidden\" name=\"kind\" value=\"" + html_escape(q.kind) + "\">";
  h += " <button type=\"submit\" id=\"search\">Show</button></form>";
  // Failures (what broke) and feedback (what players wrote, no failure in
  // their logs) are listed apart: the first answer what hurts players most.
  h += "<p id=\"kinds\">";
  for (const auto& k : {std::pair<const char*, const char*>{"", "All"}, {"failure", "Crashes and failures"},
                        {"feedback", "Feedback"}}) {
    // Each tab keeps the other filters and changes only the kind. It starts at page 1, since a
    // page number from one list has no meaning in another. The tab in use is plain text instead of
    // a link.
    GroupQuery tab = q;
    tab.kind = k.first;
    const std::string href = "/groups" + groups_query_string(tab, assignee_shown, 1);
    h += q.kind == k.first ? std::string("<strong class=\"kind-tab\">") + k.second + "</strong> "
                           : "<a class=\"kind-tab\" id=\"kind-" + std::string(*k.first ? k.first : "all") +
                                 "\" href=\"" + html_escape(href) + "\">" + k.second + "</a> ";
  }
  h += "</p>";
  // The selected groups are merged by a form of their own, which each
  // row's box belongs to.
  h += "<form method=\"post\" action=\"/groups/merge\" id=\"bulk-merge\"><input type=\"hidden\" name=\"csrf\" value=\"" +
       html_escape(csrf) + "\"><label>Merge the selected groups into group <input name=\"into\" id=\"bulk-into\" " +
       "inputmode=\"numeric\" size=\"8\"></label> <button type=\"submit\" id=\"bulk-merge-button\">Merge</button></form>";
  h += "<p id=\"count\">" + std::to_string(total) + " groups</p><table id=\"groups\"><tr><th></th><th>#</th><th>Problem</th>" +
       "<th>Reports</th><th>Players</th><th>First seen</th><th>Last seen</th><th>Versions</th><th>Last 14 days</th>" +
       "<th>State</th><th>Assigned to</th></tr>";
  for (const GroupRow& g : groups) {
    // This is only the opening tag. It is used twice in a row, around the number and around the
    // title, and each use has to add its own closing tag.
    const std::string link = "<a class=\"group-link\" href=\"/groups/" + std::to_string(g.id) + "\">";
    // Within a version or period, its count there first, its whole count after.
    const std::string count = g.counted < 0 ? std::to_string(g.reports)
                                            : "<b>" + std::to_string(g.counted) + "</b> <small>of " +
                                                  std::to_string(g.reports) + "</small>";
    // The box's form attribute must match the id of the merge form above the table. Ticked boxes
    // then send their group numbers under the repeated name "group".
    h += "<tr data-kind=\"" + html_escape(g.kind) + "\"><td><input type=\"checkbox\" name=\"group\" form=\"bulk-merge\" class=\"select-group\" value=\"" +
         std::to_string(g.id) + "\"></td><td class=\"id\">" + link + std::to_string(g.id) +
         "</a></td><td class=\"problem\">" +
         (g.kind.empty() || g.kind == "feedback" ? std::string() : "<span class=\"kind\">" + html_escape(g.kind) + "</span> ") +
         link + title_text(g.title, 120) + "</a> <small class=\"game\">" +
         html_escape(g.game) + "</small>" +
         (g.logline.empty() ? std::string()
                            : "<div class=\"line\"><code>" + html_escape(clip(g.logline, 160)) + "</code></div>") +
         "</td><td class=\"group-count\">" + count + "</td><td>" + std::to_string(g.players) + "</td><td>" +
         shown_time(g.first_seen, view) + "</td><td>" + shown_time(g.last_seen, view) + "</td><td>" +
         versions_text(g, 3) + "</td><td>" + sparkline(g.days, q.today) + "</td><td class=\"state\">" +
         html_escape(state_text(g)) + "</td><td class=\"assignee\">" + html_escape(g.assignee) + "</td></tr>";
  }
  h += "</table>";
  const int pages = static_cast<int>((total + q.per_page - 1) / q.per_page);
  h += pager(q.page, pages, [&](int n) { return "/groups" + groups_query_string(q, assignee_shown, n); });
  return h + zone_form(view, "/groups" + groups_query_string(q, assignee_shown, q.page)) + "</body></html>";
}

std::string render_group(const GroupPage& p) {
  const GroupRow& g = p.group;
  // The form starts from the group's stored values with an empty note.
  return head("Group " + std::to_string(g.id)) + group_body(p, triage_form(p, g.state, g.assignee, "", g.last_event, g.fixed_in, g.ignore_until)) +
         "</body></html>";
}

// Shows the events that came in between, then the group as it is now, with the refused entries
// kept in the form so that nothing typed there has to be repeated from memory.
std::string render_stale(const GroupPage& p, const std::vector<GroupEvent>& since, const Change& attempted) {
  const GroupRow& g = p.group;
  std::string h = head("Group " + std::to_string(g.id) + ": not saved");
  h += "<div class=\"note\" id=\"stale\"><p>Not saved: this group changed since the page was loaded.</p><ol class=\"events\">";
  for (const GroupEvent& e : since) h += event_text(e, p.view);
  h += "</ol><p>Your change is in the form below; save it again if it still holds.</p></div>";
  // A field that the change did not touch falls back to the group's current value, so a change of
  // the assignee alone shows the present state. A change that removed the assignee holds an empty
  // string, not an absent one, and so still selects "nobody". The version and the date follow the
  // state: once a state was entered, theirs are taken from the same attempt, even when empty, so
  // that one state's details aren't mixed with another's.
  return h + group_body(p, triage_form(p, attempted.state.value_or(g.state), attempted.assignee.value_or(g.assignee),
                                       attempted.note, g.last_event, attempted.state ? attempted.fixed_in : g.fixed_in,
                                       attempted.state ? attempted.ignore_until : g.ignore_until)) +
         "</body></html>";
}

}  // namespace inbox
