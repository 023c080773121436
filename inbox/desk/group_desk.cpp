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

Response see(const std::string& location) {
  Response r = json_error(303, "see " + location);
  r.headers.emplace_back("Location", location);
  return r;
}

bool digits(const std::string& text, std::size_t most = 18) {
  return !text.empty() && text.size() <= most &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

nlohmann::json group_json(const GroupRow& g) {
  nlohmann::json versions = nlohmann::json::array();
  for (const auto& v : g.versions) versions.push_back({{"version", v.first}, {"reports", v.second}});
  return {{"id", g.id},           {"title", g.title},           {"game", g.game},
          {"failure_line", g.logline}, {"state", g.state},      {"assignee", g.assignee},
          {"note", g.note},       {"reports", g.reports},       {"players", g.players},
          {"first_seen", g.first_seen}, {"last_seen", g.last_seen}, {"first_version", g.first_version},
          {"versions", versions}, {"days", g.days},             {"last_event", g.last_event}};
}

// A listed group's JSON, with its count in the version and period asked for.
nlohmann::json listed_json(const GroupRow& g) {
  nlohmann::json j = group_json(g);
  if (g.counted >= 0) j["counted"] = g.counted;
  return j;
}

nlohmann::json event_json(const GroupEvent& e) {
  return {{"id", e.id}, {"at", e.at}, {"who", e.who}, {"kind", e.kind}, {"value", e.value}};
}

}  // namespace

bool Desk::group_query(const Call& call, GroupQuery& q, std::string& assignee_shown, Response& refusal) {
  const Target& t = call.target;
  q.text = t.param("text");
  q.game = t.param("game");
  q.version = t.param("version");
  q.new_in = t.param("new_in");
  q.state = t.param("state");
  assignee_shown = t.param("assignee");
  q.assignee = assignee_shown == "me" ? call.who : assignee_shown;
  const std::string sort = t.param("sort");
  q.sort = sort == "count" || sort == "first" || sort == "id" ? sort : "last";
  if (t.has("cursor")) {
    Cursor c;
    if (!decode_cursor(t.param("cursor"), "groups", q.sort, c) || (q.sort == "count" && !digits(c.key))) {
      refusal = json_error(400, "the cursor is not one this list gave for this order");
      return false;
    }
    q.after = std::make_pair(c.key, c.id);
  }
  Query paging;
  std::string error;
  query_of(t, paging, error);
  q.page = paging.page;
  q.per_page = paging.per_page;
  q.today = utc(0, "%Y-%m-%d");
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
  if (!group_query(call, q, shown, refusal)) return false;
  rows = groups_.find(q, total);
  return true;
}

bool Desk::change_of(const Call& call, const std::string& state, const std::string& note, Change& c,
                     Response& refusal) {
  if (!state.empty()) {
    if (!is_state(state)) {
      refusal = json_error(400, "a state is one of: new, in progress, done");
      return false;
    }
    c.state = state;
  }
  if (note.size() > kMaxNoteBytes) {
    refusal = json_error(400, "a note is UTF-8 text of at most " + std::to_string(kMaxNoteBytes) + " bytes");
    return false;
  }
  c.note = note;
  c.who = call.who;
  c.at = utc();
  return true;
}

Response Desk::groups(const Call& call) {
  GroupQuery q;
  std::string shown;
  Response refusal;
  int64_t total = 0;
  std::vector<GroupRow> rows;
  if (!find_groups(call, q, shown, total, rows, refusal)) return refusal;
  return html_reply(render_groups(rows, total, q, shown, config_.staff, view_of(call)));
}

Response Desk::group(const Call& call) {
  GroupPage page;
  const auto g = groups_.get(std::stoll(call.captures[0]), utc(0, "%Y-%m-%d"), kGroupPageDays);
  if (!g) return json_error(404, "no such group");
  // A merged group's address goes on to the group it is part of now.
  if (g->merged_into != 0) return see("/groups/" + std::to_string(g->merged_into));
  std::string error;
  if (!query_of(call.target, page.query, error)) return json_error(400, error);
  page.query.group = g->id;
  page.group = *g;
  page.events = groups_.events(g->id);
  page.reports = store_.find(page.query, page.total, kListValueChars);
  page.staff = config_.staff;
  page.csrf = call.form_token;
  page.today = utc(0, "%Y-%m-%d");
  page.view = view_of(call);
  return html_reply(render_group(page));
}

Response Desk::group_events(const Call& call) {
  const int64_t id = std::stoll(call.captures[0]);
  Change c;
  Response refusal;
  if (!change_of(call, call.form.param("state"), call.form.param("note"), c, refusal)) {
    return refusal;
  }
  const std::string assignee = call.form.param("assignee");
  if (!assignee.empty() && std::find(config_.staff.begin(), config_.staff.end(), assignee) == config_.staff.end()) {
    return json_error(400, "a group is assigned to one of the staff names the service's tokens give");
  }
  c.assignee = assignee;
  const std::string seen = call.form.param("seen");
  if (!digits(seen)) return json_error(400, "the form does not say which page it came from; reload it");
  c.seen = std::stoll(seen);
  const ChangeResult result = groups_.change(id, c);
  if (result.outcome == ChangeResult::NoGroup) return json_error(404, "no such group");
  if (result.outcome == ChangeResult::Saved) return see("/groups/" + std::to_string(id));
  GroupPage page;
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
  if (!groups_.merge(from, std::stoll(into), call.who, utc())) {
    return json_error(404, "both groups must be there, be two and not be merged already");
  }
  return see("/groups/" + into);
}

Response Desk::split(const Call& call) {
  const auto id = groups_.split(std::stoll(call.captures[0]), call.who, utc());
  if (!id) return json_error(404, "no such report");
  return see("/groups/" + std::to_string(*id));
}

Response Desk::api_report(const Call& call) {
  std::string error;
  if (!only_params(call.target, {}, error)) return json_error(400, error);
  auto report = store_.get(std::stoll(call.captures[0]));
  if (!report) return json_error(404, "no such report");
  seen_by(call, *report);
  if (auto busy = contact_seen(call, "/api/reports/" + call.captures[0])) return *busy;
  return json_reply(report_json(*report, 0, config_.types, sees_contact(call)));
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
                   {"text", "game", "version", "period", "new_in", "state", "assignee", "sort", "per_page", "cursor"},
                   error)) {
    return json_error(400, error);
  }
  if (!find_groups(call, q, shown, total, rows, refusal)) return refusal;
  nlohmann::json list = nlohmann::json::array();
  for (const GroupRow& g : rows) list.push_back(listed_json(g));
  nlohmann::json body = {{"total", total}, {"per_page", q.per_page}, {"groups", list}};
  if (rows.size() == static_cast<std::size_t>(q.per_page)) {
    const std::string base = groups_query_string(q, shown, 1);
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
  if (g->merged_into != 0) body["merged_into"] = g->merged_into;
  return json_reply(body);
}

Response Desk::api_group_events(const Call& call) {
  std::string error;
  if (!only_params(call.target, {}, error)) return json_error(400, error);
  const auto body = json_object(call);
  if (!body) return json_error(400, "the body is one JSON object");
  nlohmann::json in = *body;
  auto text = [&in](const char* key, std::string& out) {
    if (!in.contains(key)) return true;
    if (!in[key].is_string()) return false;
    out = in[key].get<std::string>();
    return true;
  };
  std::string state, assignee, note;
  if (!text("state", state) || !text("assignee", assignee) || !text("note", note)) {
    return json_error(400, "state, assignee and note are strings");
  }
  Change c;
  Response refusal;
  if (!change_of(call, state, note, c, refusal)) return refusal;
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
  return api_group(call);
}

}  // namespace inbox
