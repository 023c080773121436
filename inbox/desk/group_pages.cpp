#include "inbox/desk/group_pages.h"

#include <algorithm>
#include <cstdio>

#include "common/percent_encode.h"
#include "inbox/desk/pages.h"

namespace inbox {
namespace {

std::string versions_text(const GroupRow& g, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < g.versions.size() && i < most; ++i) {
    out += (i ? ", " : "") + (g.versions[i].first.empty() ? std::string("(none)") : clip(g.versions[i].first, 40));
  }
  if (g.versions.size() > most) out += ", \u2026";
  return html_escape(out);
}

std::string staff_select(const char* name, const std::string& selected, const std::vector<std::string>& staff,
                         const char* none) {
  std::string h = std::string("<select name=\"") + name + "\" id=\"" + name + "\"><option value=\"\">" + none + "</option>";
  for (const std::string& s : staff) {
    h += "<option value=\"" + html_escape(s) + "\"" + (s == selected ? " selected" : "") + ">" + html_escape(s) +
         "</option>";
  }
  return h + "</select>";
}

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

std::string group_body(const GroupPage& p, const std::string& form) {
  const GroupRow& g = p.group;
  const std::string id = std::to_string(g.id);
  std::string h = "<h1 id=\"group-title\">Group " + id + ": " + html_escape(clip(g.title, kListValueChars)) + "</h1>";
  h += "<table id=\"group-facts\"><tr><th>game</th><td>" + html_escape(g.game) + "</td></tr>";
  if (!g.logline.empty()) h += "<tr><th>failure line</th><td id=\"logline\"><code>" + html_escape(clip(g.logline, 500)) + "</code></td></tr>";
  h += "<tr><th>reports</th><td id=\"group-count\">" + std::to_string(g.reports) + "</td></tr><tr><th>players</th><td>" +
       std::to_string(g.players) + "</td></tr><tr><th>first seen</th><td>" + shown_time(g.first_seen, p.view) + " in " +
       html_escape(g.first_version) + "</td></tr><tr><th>last seen</th><td>" + shown_time(g.last_seen, p.view) + "</td></tr>" +
       "<tr><th>versions</th><td id=\"group-versions\">" + versions_text(g, 20) + "</td></tr><tr><th>last 14 days</th><td>" +
       sparkline(g.days, p.today) + "</td></tr><tr><th>state</th><td id=\"group-state\" data-state=\"" +
       html_escape(g.state) + "\">" + html_escape(state_text(g)) +
       "</td></tr><tr><th>assigned to</th><td id=\"group-assignee\">" +
       (g.assignee.empty() ? std::string("nobody") : html_escape(g.assignee)) + "</td></tr></table>";
  h += "<h2>Triage</h2>" + form;
  h += "<form method=\"post\" action=\"/groups/" + id + "/merge\" id=\"merge\"><input type=\"hidden\" name=\"csrf\" " +
       "value=\"" + html_escape(p.csrf) + "\"><label>Merge this group into group <input name=\"into\" id=\"into\" " +
       "inputmode=\"numeric\" size=\"8\"></label> <button type=\"submit\" id=\"merge-button\">Merge</button></form>";
  h += "<h2>Similar groups</h2>";
  if (p.similar.empty()) h += "<p id=\"similar-none\">None found.</p>";
  else h += "<table id=\"similar\"><tr><th>#</th><th>Problem</th><th>Reports</th><th>Alike by</th><th></th></tr>";
  for (const SimilarGroup& s : p.similar) {
    const std::string other = std::to_string(s.group.id);
    char score[16];
    std::snprintf(score, sizeof score, "%.2f", s.score);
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
  h += "<p id=\"count\">" + std::to_string(p.total) + " reports</p>" + reports_table(p.reports, p.view) + "<p>";
  const int pages = static_cast<int>((p.total + p.query.per_page - 1) / p.query.per_page);
  auto link = [&](int page) {
    Query q = p.query;
    q.group = 0;
    return html_escape("/groups/" + id + query_string(q, page));
  };
  if (p.query.page > 1) h += "<a id=\"newer\" href=\"" + link(p.query.page - 1) + "\">newer</a> ";
  h += page_links(p.query.page, pages, [&](int n) {
    Query q = p.query;
    q.group = 0;
    return "/groups/" + id + query_string(q, n);
  });
  if (p.query.page < pages) h += " <a id=\"older\" href=\"" + link(p.query.page + 1) + "\">older</a>";
  return h + "</p>";
}

}  // namespace

std::string sparkline(const std::vector<int64_t>& days, const std::string& today) {
  const int64_t most = days.empty() ? 0 : *std::max_element(days.begin(), days.end());
  const double bar = 5, height = 16;
  std::string h = "<svg class=\"spark\" width=\"" + std::to_string(static_cast<int>(bar * days.size())) +
                  "\" height=\"16\" role=\"img\" aria-label=\"reports a day, the last " + std::to_string(days.size()) +
                  " days to " + html_escape(today) + "\">";
  char number[32];
  for (std::size_t i = 0; i < days.size(); ++i) {
    const double hgt = most == 0 ? 0 : std::max(1.0, height * static_cast<double>(days[i]) / static_cast<double>(most));
    std::snprintf(number, sizeof number, "%.1f", height - hgt);
    const std::string y = number;
    std::snprintf(number, sizeof number, "%.1f", hgt);
    h += "<rect x=\"" + std::to_string(static_cast<int>(i * bar)) + "\" y=\"" + y + "\" width=\"4\" height=\"" + number +
         "\" data-count=\"" + std::to_string(days[i]) + "\"><title>" + std::to_string(days[i]) + "</title></rect>";
  }
  return h + "</svg>";
}

std::string groups_query_string(const GroupQuery& q, const std::string& assignee_shown, int page) {
  std::string s;
  const std::pair<const char*, const std::string*> params[] = {
      {"text", &q.text}, {"game", &q.game}, {"version", &q.version}, {"new_in", &q.new_in},
      {"state", &q.state}, {"assignee", &assignee_shown}};
  for (const auto& p : params) {
    if (!p.second->empty()) s += std::string(s.empty() ? "?" : "&") + p.first + "=" + percent_encode(*p.second);
  }
  if (q.sort != "last") s += std::string(s.empty() ? "?" : "&") + "sort=" + percent_encode(q.sort);
  if (q.per_page != 50) s += std::string(s.empty() ? "?" : "&") + "per_page=" + std::to_string(q.per_page);
  if (page > 1) s += std::string(s.empty() ? "?" : "&") + "page=" + std::to_string(page);
  return s;
}

std::string render_groups(const std::vector<GroupRow>& groups, int64_t total, const GroupQuery& q,
                          const std::string& assignee_shown, const std::vector<std::string>& staff, const View& view,
                          const std::string& csrf) {
  std::string h = head("Groups");
  h += "<h1>Groups</h1><form method=\"get\" action=\"/groups\" id=\"filters\">" + input("text", "Title", q.text) +
       input("game", "Game", q.game) + input("version", "Seen in version", q.version) +
       input("new_in", "New in version", q.new_in) + "<label>State " + group_state_select(q.state, true) +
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
  h += "</select></label> <button type=\"submit\" id=\"search\">Show</button></form>";
  // The selected groups are merged by a form of their own, which each
  // row's box belongs to.
  h += "<form method=\"post\" action=\"/groups/merge\" id=\"bulk-merge\"><input type=\"hidden\" name=\"csrf\" value=\"" +
       html_escape(csrf) + "\"><label>Merge the selected groups into group <input name=\"into\" id=\"bulk-into\" " +
       "inputmode=\"numeric\" size=\"8\"></label> <button type=\"submit\" id=\"bulk-merge-button\">Merge</button></form>";
  h += "<p id=\"count\">" + std::to_string(total) + " groups</p><table id=\"groups\"><tr><th></th><th>#</th><th>Problem</th>" +
       "<th>Reports</th><th>Players</th><th>First seen</th><th>Last seen</th><th>Versions</th><th>Last 14 days</th>" +
       "<th>State</th><th>Assigned to</th></tr>";
  for (const GroupRow& g : groups) {
    const std::string link = "<a class=\"group-link\" href=\"/groups/" + std::to_string(g.id) + "\">";
    h += "<tr><td><input type=\"checkbox\" name=\"group\" form=\"bulk-merge\" class=\"select-group\" value=\"" +
         std::to_string(g.id) + "\"></td><td>" + link + std::to_string(g.id) + "</a></td><td>" + link +
         html_escape(clip(g.title, 120)) + "</a>" +
         (g.logline.empty() ? std::string() : "<br><small><code>" + html_escape(clip(g.logline, 160)) + "</code></small>") +
         "<br><small>" + html_escape(g.game) + "</small></td><td class=\"group-count\">" + std::to_string(g.reports) +
         "</td><td>" + std::to_string(g.players) + "</td><td>" + shown_time(g.first_seen, view) + "</td><td>" +
         shown_time(g.last_seen, view) + "</td><td>" + versions_text(g, 3) + "</td><td>" + sparkline(g.days, q.today) +
         "</td><td class=\"state\">" + html_escape(state_text(g)) + "</td><td class=\"assignee\">" + html_escape(g.assignee) +
         "</td></tr>";
  }
  h += "</table><p>";
  const int pages = static_cast<int>((total + q.per_page - 1) / q.per_page);
  if (q.page > 1) h += "<a id=\"newer\" href=\"/groups" + html_escape(groups_query_string(q, assignee_shown, q.page - 1)) + "\">previous</a> ";
  h += page_links(q.page, pages, [&](int n) { return "/groups" + groups_query_string(q, assignee_shown, n); });
  if (q.page < pages) h += " <a id=\"older\" href=\"/groups" + html_escape(groups_query_string(q, assignee_shown, q.page + 1)) + "\">next</a>";
  return h + "</p>" + zone_form(view, "/groups" + groups_query_string(q, assignee_shown, q.page)) + "</body></html>";
}

std::string render_group(const GroupPage& p) {
  const GroupRow& g = p.group;
  return head("Group " + std::to_string(g.id)) + group_body(p, triage_form(p, g.state, g.assignee, "", g.last_event, g.fixed_in, g.ignore_until)) +
         "</body></html>";
}

std::string render_stale(const GroupPage& p, const std::vector<GroupEvent>& since, const Change& attempted) {
  const GroupRow& g = p.group;
  std::string h = head("Group " + std::to_string(g.id) + ": not saved");
  h += "<div class=\"note\" id=\"stale\"><p>Not saved: this group changed since the page was loaded.</p><ol class=\"events\">";
  for (const GroupEvent& e : since) h += event_text(e, p.view);
  h += "</ol><p>Your change is in the form below; save it again if it still holds.</p></div>";
  return h + group_body(p, triage_form(p, attempted.state.value_or(g.state), attempted.assignee.value_or(g.assignee),
                                       attempted.note, g.last_event, attempted.state ? attempted.fixed_in : g.fixed_in,
                                       attempted.state ? attempted.ignore_until : g.ignore_until)) +
         "</body></html>";
}

}  // namespace inbox
