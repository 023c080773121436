// The desk's handlers for groups, and the JSON API for tools.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "inbox/desk/cursor.h"
#include "inbox/desk/desk.h"
#include "inbox/desk/group_pages.h"
#include "inbox/desk/pages.h"
#include "inbox/utc.h"

namespace inbox {
namespace {

// Accepts ASCII digits alone: no sign, no space, not empty. Eighteen digits always fit an int64_t,
// so std::stoll cannot throw on a text that passed; on "abc" or on 20 digits it would.
bool digits(const std::string& text, std::size_t most = 18) {
  return !text.empty() && text.size() <= most &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The one JSON shape of a group, shared by the list, the single group, the similar groups and the
// answer to a merge, so a member changed here changes in all of them.
nlohmann::json group_json(const GroupRow& g) {
  nlohmann::json versions = nlohmann::json::array();
  for (const auto& v : g.versions) versions.push_back({{"version", v.first}, {"reports", v.second}});
  return {{"id", g.id},           {"title", g.title},           {"game", g.game},
          {"failure_line", g.logline}, {"state", g.state},      {"assignee", g.assignee},
          {"note", g.note},       {"reports", g.reports},       {"players", g.players},
          {"first_seen", g.first_seen}, {"last_seen", g.last_seen}, {"first_version", g.first_version},
          {"versions", versions}, {"days", g.days},             {"last_event", g.last_event},
          {"state_text", state_text(g)}, {"fixed_in", g.fixed_in}, {"regressed_in", g.regressed_in},
          {"ignore_until", g.ignore_until}, {"ignore_reports", g.ignore_reports}, {"kept", g.kept},
          {"kind", g.kind}, {"signature_version", g.signature_version}};
}

// A listed group's JSON, with its count in the version and period asked for.
nlohmann::json listed_json(const GroupRow& g) {
  nlohmann::json j = group_json(g);
  // A count below zero means none was made for this row, and the member is left out instead of
  // being sent as a negative number.
  if (g.counted >= 0) j["counted"] = g.counted;
  return j;
}

// Used for a group's history and for the events a stale change missed. The id is what a tool sends
// back as "seen".
nlohmann::json event_json(const GroupEvent& e) {
  return {{"id", e.id}, {"at", e.at}, {"who", e.who}, {"kind", e.kind}, {"value", e.value}};
}

}  // namespace

// Fills q from the address and stops at the first parameter it refuses. q may then be half filled,
// so callers use it only after true. The sort is settled before the cursor is decoded, because a
// cursor is good only for the order it was made in.
bool Desk::group_query(const Call& call, GroupQuery& q, std::string& assignee_shown, Response& refusal) {
  const Target& t = call.target;
  q.text = t.param("text");
  q.game = t.param("game");
  q.version = t.param("version");
  q.new_in = t.param("new_in");
  q.state = t.param("state");
  q.kind = t.param("kind");
  if (!q.kind.empty() && q.kind != "failure" && q.kind != "feedback") {
    refusal = json_error(400, "kind is failure or feedback");
    return false;
  }
  // assignee_shown keeps the word as it was given, "me" included, for the links made from this
  // query; q.assignee gets the staff member's name to search by.
  assignee_shown = t.param("assignee");
  q.assignee = assignee_shown == "me" ? call.who : assignee_shown;
  const std::string sort = t.param("sort");
  // A missing or unknown sort is not refused but becomes "last", so from here on q.sort is one of
  // four known words.
  q.sort = sort == "count" || sort == "first" || sort == "id" ? sort : "last";
  if (t.has("cursor")) {
    Cursor c;
    if (!decode_cursor(t.param("cursor"), "groups", q.sort, c) || (q.sort == "count" && !digits(c.key))) {
      refusal = json_error(400, "the cursor is not one this list gave for this order");
      return false;
    }
    q.after = std::make_pair(c.key, c.id);
  }
  // Only the page and its size are taken from this query; the groups' own filters were read above.
  Query paging;
  std::string error;
  query_of(t, paging, error);
  q.page = paging.page;
  q.per_page = paging.per_page;
  q.today = utc(0, "%Y-%m-%d");
  // Today counts as one of the days, so 7d goes back 6 and 30d goes back 29: on 10 March, 7d
  // covers 4 to 10 March.
  q.period = t.param("period");
  // The last 24 hours to the second, from the reports received in them;
  // longer periods by whole UTC days, today's included, from the groups'
  // day counts.
  if (q.period == "24h") q.since = utc(1);
  else if (q.period == "7d") q.since = utc(6, "%Y-%m-%d");
  else if (q.period == "30d") q.since = utc(29, "%Y-%m-%d");
  else if (!q.period.empty() && q.period != "all") {
    refusal = json_error(400, "period is one of 24h, 7d, 30d, all");
    return false;
  }
  // Runs after "me" was replaced, so the name searched for is what gets measured. kind, sort and
  // period are not listed, as the code above already holds them to fixed words.
  for (const std::string* f : {&q.text, &q.game, &q.version, &q.new_in, &q.state, &q.assignee}) {
    if (f->size() > kMaxFilterBytes) {
      refusal = json_error(400, "a filter is at most " + std::to_string(kMaxFilterBytes) + " bytes");
      return false;
    }
  }
  return true;
}

bool Desk::find_groups(const Call& call, GroupQuery& q, std::string& shown, int64_t& total, std::vector<GroupRow>& rows,
                       Response& refusal) {
  // On a refusal rows and total stay as the caller set them.
  if (!group_query(call, q, shown, refusal)) return false;
  rows = groups_.find(q, total);
  return true;
}

// Fills the state, note, who and time of a change; terms_of adds the terms, and the caller sets
// assignee and seen. An empty state leaves c.state as it was.
bool Desk::change_of(const Call& call, const std::string& state, const std::string& note, Change& c,
                     Response& refusal) {
  if (!state.empty()) {
    // "done" is what tools of the three states said for fixed.
    if (!is_group_state(state) && state != "done") {
      refusal = json_error(400, "a state is one of: new, in progress, fixed, ignored, regressed");
      return false;
    }
    c.state = state == "done" ? "fixed" : state;
  }
  if (note.size() > kMaxNoteBytes) {
    refusal = json_error(400, "a note is UTF-8 text of at most " + std::to_string(kMaxNoteBytes) + " bytes");
    return false;
  }
  c.note = note;
  // Who and when come from the call and the service's clock, not from anything the form or body
  // says.
  c.who = call.who;
  c.at = utc();
  return true;
}

// Checks all three terms before writing any, so a refusal leaves those in c untouched. An empty
// text means the term was not given, and an empty count becomes 0.
bool Desk::terms_of(const std::string& fixed_in, const std::string& until, const std::string& more, Change& c,
                    Response& refusal) {
  // The size test comes first because the indexing and substr after it need all ten characters.
  // Two-digit texts sort like their numbers, so months and days are compared as strings:
  // "2024-13-01" is refused. The day is held to 01 through 31 whatever the month.
  const bool day = until.size() == 10 && until[4] == '-' && until[7] == '-' && digits(until.substr(0, 4)) &&
                   digits(until.substr(5, 2)) && digits(until.substr(8, 2)) && until.substr(5, 2) >= "01" &&
                   until.substr(5, 2) <= "12" && until.substr(8, 2) >= "01" && until.substr(8, 2) <= "31";
  // Refuses control characters. Without the cast, bytes of UTF-8 text from 0x80 up would be
  // negative where char is signed, and would count as below 0x20.
  const bool plain = std::none_of(fixed_in.begin(), fixed_in.end(),
                                  [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; });
  if (fixed_in.size() > kMaxVersionBytes || !plain || (!until.empty() && !day) || (!more.empty() && !digits(more, 9))) {
    refusal = json_error(400, "fixed_in is a version of at most " + std::to_string(kMaxVersionBytes) +
                                  " bytes, ignore_until a day (YYYY-MM-DD), ignore_more a count of reports");
    return false;
  }
  c.fixed_in = fixed_in;
  c.ignore_until = until;
  c.ignore_more = more.empty() ? 0 : std::stoll(more);
  return true;
}

Response Desk::groups(const Call& call) {
  GroupQuery q;
  std::string shown;
  Response refusal;
  int64_t total = 0;
  std::vector<GroupRow> rows;
  if (!find_groups(call, q, shown, total, rows, refusal)) return refusal;
  return html_reply(render_groups(rows, total, q, shown, config_.staff, view_of(call), call.form_token));
}

Response Desk::group(const Call& call) {
  GroupPage page;
  // std::stoll throws on text that is no number or is too large, so the route's pattern must let
  // only fitting numbers into captures[0]. The other handlers here rely on this too.
  const auto g = groups_.get(std::stoll(call.captures[0]), utc(0, "%Y-%m-%d"), kGroupPageDays);
  if (!g) return json_error(404, "no such group");
  // A merged group's address goes on to the group it is part of now.
  if (g->merged_into != 0) return see("/groups/" + std::to_string(g->merged_into));
  std::string error;
  if (!query_of(call.target, page.query, error)) return json_error(400, error);
  // Set after query_of, so the reports listed are this group's whatever the address asked for.
  page.query.group = g->id;
  page.group = *g;
  page.events = groups_.events(g->id);
  page.similar = groups_.similar(g->id);
  page.reports = store_.find(page.query, page.total, kListValueChars);
  page.staff = config_.staff;
  page.csrf = call.form_token;
  page.today = utc(0, "%Y-%m-%d");
  page.view = view_of(call);
  return html_reply(render_group(page));
}

// Checks the form, tries the change and answers by the outcome. A saved change redirects to the
// group, so reloading does not post it again. A missing group is a 404. Otherwise the group has
// changed since the event in seen, and a 409 page shows what happened since along with the change
// that was tried.
Response Desk::group_events(const Call& call) {
  const int64_t id = std::stoll(call.captures[0]);
  Change c;
  Response refusal;
  // terms_of runs only once change_of has passed, so refusal belongs to the first check that
  // failed.
  if (!change_of(call, call.form.param("state"), call.form.param("note"), c, refusal) ||
      !terms_of(call.form.param("fixed_in"), call.form.param("ignore_until"), call.form.param("ignore_more"), c,
                refusal)) {
    return refusal;
  }
  const std::string assignee = call.form.param("assignee");
  if (!assignee.empty() && std::find(config_.staff.begin(), config_.staff.end(), assignee) == config_.staff.end()) {
    return json_error(400, "a group is assigned to one of the staff names the service's tokens give");
  }
  // Set even when empty, unlike in api_group_events, where a body without the member leaves it
  // unset.
  c.assignee = assignee;
  const std::string seen = call.form.param("seen");
  // The form must say the last event its page showed, since later events are told from that; the
  // API lets a tool leave it out.
  if (!digits(seen)) return json_error(400, "the form does not say which page it came from; reload it");
  c.seen = std::stoll(seen);
  const ChangeResult result = groups_.change(id, c);
  if (result.outcome == ChangeResult::NoGroup) return json_error(404, "no such group");
  if (result.outcome == ChangeResult::Saved) return see("/groups/" + std::to_string(id));
  GroupPage page;
  // Read after the change was turned down, so the page shows the group as it is now, not as the
  // form saw it.
  page.group = *groups_.get(id, utc(0, "%Y-%m-%d"), kGroupPageDays);
  page.query.group = id;
  page.events = groups_.events(id);
  page.reports = store_.find(page.query, page.total, kListValueChars);
  page.staff = config_.staff;
  page.csrf = call.form_token;
  page.today = utc(0, "%Y-%m-%d");
  page.view = view_of(call);
  return html_reply(render_stale(page, result.since, c), 409);
}

Response Desk::merge(const Call& call) {
  const std::string into = call.form.param("into");
  if (!digits(into)) return json_error(400, "merge into a group's number");
  const int64_t from = std::stoll(call.captures[0]);
  // One false stands for several causes, so the message lists all the conditions.
  if (!groups_.merge(from, std::stoll(into), call.who, utc())) {
    return json_error(404, "both groups must be there, be two and not be merged already");
  }
  // into holds nothing but digits by now, so it goes into the address as it was sent.
  return see("/groups/" + into);
}

Response Desk::split(const Call& call) {
  // Gives the id of the group to go to, or nothing when there is no such report.
  const auto id = groups_.split(std::stoll(call.captures[0]), call.who, utc());
  if (!id) return json_error(404, "no such report");
  return see("/groups/" + std::to_string(*id));
}

Response Desk::api_report(const Call& call) {
  std::string error;
  if (!only_params(call.target, {}, error)) return json_error(400, error);
  auto report = store_.get(std::stoll(call.captures[0]));
  if (!report) return json_error(404, "no such report");
  // The order matters: the group's state is filled in, the contact members are emptied for one who
  // may not see them, and the audit is told before the answer is built. If the audit cannot take
  // it, its refusal goes out in place of the report.
  with_group_state(*report);
  seen_by(call, *report);
  if (auto busy = contact_seen(call, "/api/reports/" + call.captures[0])) return *busy;
  return json_reply(report_json(*report, 0, config_.types, sees_contact(call)));
}

void Desk::with_group_state(StoredReport& report) {
  // Group 0 means the report is in none. Then, or when the group is not found, group_state stays
  // as it was.
  if (report.group_id == 0) return;
  if (const auto g = groups_.get(report.group_id, "", 0)) report.group_state = state_text(*g);
}

Response Desk::merge_many(const Call& call) {
  std::vector<int64_t> from;
  // The form repeats "group" for each one selected, so the parameters are walked one by one
  // instead of being asked for by name.
  for (const auto& p : call.form.params) {
    if (p.first != "group") continue;
    // The size is tested before adding, so the list never grows past kMaxMerged. The group merged
    // into counts towards that while it is among the selected.
    if (!digits(p.second) || from.size() >= kMaxMerged) {
      return json_error(400, "select at most " + std::to_string(kMaxMerged) + " groups by their numbers");
    }
    from.push_back(std::stoll(p.second));
  }
  const std::string into = call.form.param("into");
  if (!digits(into)) return json_error(400, "merge into a group's number");
  // The group merged into may be among those selected.
  from.erase(std::remove(from.begin(), from.end(), std::stoll(into)), from.end());
  // Selecting only group 7 and merging into 7 leaves an empty list and ends here.
  if (from.empty()) return json_error(400, "select the groups to merge");
  if (!groups_.merge(from, std::stoll(into), call.who, utc())) {
    return json_error(404, "every group must be there and not merged already");
  }
  return see("/groups/" + into);
}

Response Desk::move(const Call& call) {
  const std::string group = call.form.param("group");
  if (!digits(group)) return json_error(400, "move to a group's number");
  if (!groups_.move(std::stoll(call.captures[0]), std::stoll(group), call.who, utc())) {
    return json_error(404, "the report and the group must be there, the group not merged");
  }
  return see("/reports/" + call.captures[0]);
}

namespace {

// The body as one JSON object, or the refusal.
std::optional<Response> json_body(const Call& call, nlohmann::json& in) {
  // parse throws on malformed text, and the catch turns that into a 400.
  try {
    in = nlohmann::json::parse(call.request->body());
  } catch (const nlohmann::json::exception&) {
    return json_error(400, "the body is one JSON object");
  }
  // Text such as [1] or 5 is valid JSON and parses, but callers look members up by name, which
  // needs an object.
  if (!in.is_object()) return json_error(400, "the body is one JSON object");
  return std::nullopt;
}

// The type is tested first, so get never meets a string. Zero and negative numbers fail, as does
// 3.0, which is parsed as a floating-point number.
bool group_number(const nlohmann::json& v) { return v.is_number_integer() && v.get<int64_t>() > 0; }

}  // namespace

Response Desk::api_merge(const Call& call) {
  nlohmann::json in;
  if (auto refusal = json_body(call, in)) return *refusal;
  // The order of the tests matters: contains comes before each lookup, as [] on a JSON object that
  // is not const adds a missing member as null, and is_array comes before the list is measured and
  // walked.
  if (!in.contains("into") || !group_number(in["into"]) || !in.contains("groups") || !in["groups"].is_array() ||
      in["groups"].empty() || in["groups"].size() > kMaxMerged ||
      !std::all_of(in["groups"].begin(), in["groups"].end(), group_number)) {
    return json_error(400, "groups is a list of 1 to " + std::to_string(kMaxMerged) +
                               " group numbers and into a group number, not among them");
  }
  std::vector<int64_t> from;
  for (const auto& g : in["groups"]) from.push_back(g.get<int64_t>());
  const int64_t into = in["into"].get<int64_t>();
  // Stricter than merge_many, which drops the target from its list: a tool that names it among the
  // groups is refused.
  if (std::find(from.begin(), from.end(), into) != from.end()) {
    return json_error(400, "a group is not merged into itself");
  }
  if (!groups_.merge(from, into, call.who, utc())) {
    return json_error(404, "every group must be there and not merged already");
  }
  // Read again after the merge, so the answer shows the group as the merge left it.
  const auto g = groups_.get(into, utc(0, "%Y-%m-%d"));
  return json_reply(group_json(*g));
}

Response Desk::api_move(const Call& call) {
  nlohmann::json in;
  if (auto refusal = json_body(call, in)) return *refusal;
  if (!in.contains("group") || !group_number(in["group"])) return json_error(400, "group is a group number");
  if (!groups_.move(std::stoll(call.captures[0]), in["group"].get<int64_t>(), call.who, utc())) {
    return json_error(404, "the report and the group must be there, the group not merged");
  }
  // captures[0] is the report's number for both handlers, so the same call serves. The answer then
  // passes the same contact and audit steps as any other view of a report.
  return api_report(call);
}

Response Desk::api_similar(const Call& call) {
  const int64_t id = std::stoll(call.captures[0]);
  // Looked up only to tell a missing group from one that has nothing similar, which gets an empty
  // list.
  if (!groups_.get(id, "", 0)) return json_error(404, "no such group");
  nlohmann::json list = nlohmann::json::array();
  for (const SimilarGroup& s : groups_.similar(id)) {
    nlohmann::json g = group_json(s.group);
    g["why"] = s.why;
    g["score"] = s.score;
    list.push_back(g);
  }
  return json_reply({{"group", id}, {"similar", list}});
}

Response Desk::api_groups(const Call& call) {
  GroupQuery q;
  std::string shown;
  Response refusal;
  int64_t total = 0;
  std::vector<GroupRow> rows;
  std::string error;
  // No page numbers: a page is the groups after the last one sent.
  if (!only_params(call.target,
                   {"text", "game", "version", "period", "new_in", "state", "assignee", "kind", "sort", "per_page", "cursor"},
                   error)) {
    return json_error(400, error);
  }
  if (!find_groups(call, q, shown, total, rows, refusal)) return refusal;
  nlohmann::json list = nlohmann::json::array();
  for (const GroupRow& g : rows) list.push_back(listed_json(g));
  nlohmann::json body = {{"total", total}, {"per_page", q.per_page}, {"groups", list}};
  // A full page may have more after it; a shorter one is the last. With per_page 50 and exactly 50
  // groups in all, a next link is still given, and the page it leads to is empty and has none.
  // rows.back() needs a row, so per_page must be at least 1.
  if (rows.size() == static_cast<std::size_t>(q.per_page)) {
    const std::string base = groups_query_string(q, shown, 1);
    // Holds the list's name and order, which group_query checks when the cursor comes back, and
    // the last row's id and sort key, from which the next page goes on.
    const Cursor next{"groups", q.sort, rows.back().id, GroupBook::sort_key(q, rows.back())};
    body["next"] = "/api/groups" + base + (base.empty() ? "?" : "&") + "cursor=" + encode_cursor(next);
  }
  return json_reply(body);
}

Response Desk::api_group(const Call& call) {
  std::string error;
  if (!only_params(call.target, {}, error)) return json_error(400, error);
  const auto g = groups_.get(std::stoll(call.captures[0]), utc(0, "%Y-%m-%d"));
  if (!g) return json_error(404, "no such group");
  nlohmann::json body = group_json(*g);
  nlohmann::json events = nlohmann::json::array();
  for (const GroupEvent& e : groups_.events(g->id)) events.push_back(event_json(e));
  body["events"] = events;
  // A merged group is still answered here, with the number of the group it is part of now, where
  // the staff's page redirects instead.
  if (g->merged_into != 0) body["merged_into"] = g->merged_into;
  return json_reply(body);
}

// The counterpart of group_events for tools, sharing its checks through change_of and terms_of.
// Members may be left out, seen among them. A stale change is answered with a 409 and the events
// since as JSON, a saved one with the group as it is now.
Response Desk::api_group_events(const Call& call) {
  std::string error;
  if (!only_params(call.target, {}, error)) return json_error(400, error);
  const auto body = json_object(call);
  if (!body) return json_error(400, "the body is one JSON object");
  nlohmann::json in = *body;
  auto text = [&in](const char* key, std::string& out) {
    // False means only a member of the wrong type, null included. A missing member leaves out
    // empty, which the later checks take as not given.
    if (!in.contains(key)) return true;
    if (!in[key].is_string()) return false;
    out = in[key].get<std::string>();
    return true;
  };
  std::string state, assignee, note, fixed_in, until, more;
  if (!text("state", state) || !text("assignee", assignee) || !text("note", note) || !text("fixed_in", fixed_in) ||
      !text("ignore_until", until)) {
    return json_error(400, "state, assignee, note, fixed_in and ignore_until are strings");
  }
  if (in.contains("ignore_more")) {
    // Negative numbers and fractions are not unsigned integers and are refused. The cap is the
    // largest number of nine digits, the most terms_of takes, and the count goes on as text so the
    // form and the API share that check.
    if (!in["ignore_more"].is_number_unsigned() || in["ignore_more"].get<uint64_t>() > 999999999) {
      return json_error(400, "ignore_more is a count of reports");
    }
    more = std::to_string(in["ignore_more"].get<uint64_t>());
  }
  Change c;
  Response refusal;
  if (!change_of(call, state, note, c, refusal) || !terms_of(fixed_in, until, more, c, refusal)) return refusal;
  // Being there decides, not being empty: "assignee": "" sets an empty assignee, while a body
  // without the member leaves c.assignee alone.
  if (in.contains("assignee")) {
    if (!assignee.empty() && std::find(config_.staff.begin(), config_.staff.end(), assignee) == config_.staff.end()) {
      return json_error(400, "a group is assigned to one of the staff names the service's tokens give");
    }
    c.assignee = assignee;
  }
  if (in.contains("seen")) {
    if (!in["seen"].is_number_integer()) return json_error(400, "seen is the id of the last event the change was made from");
    c.seen = in["seen"].get<int64_t>();
  }
  const int64_t id = std::stoll(call.captures[0]);
  const ChangeResult result = groups_.change(id, c);
  if (result.outcome == ChangeResult::NoGroup) return json_error(404, "no such group");
  if (result.outcome == ChangeResult::Stale) {
    nlohmann::json since = nlohmann::json::array();
    for (const GroupEvent& e : result.since) since.push_back(event_json(e));
    return json_reply({{"error", "the group changed since the event given as seen"}, {"since", since}}, 409);
  }
  // Reads the group again, so the answer includes the change just made. Its own check for unknown
  // parameters already passed at the top of this handler, before anything was saved.
  return api_group(call);
}

}  // namespace inbox
