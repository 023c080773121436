// The grouping rules on the desk and through the API: the list with a form
// for a new rule, one rule with its form and history, and their changes.
// Every change is checked (see check_rule) and kept with who made it; the
// grouper regroups the reports after it in the background.
#include <nlohmann/json.hpp>

#include "inbox/desk/desk.h"
#include "inbox/desk/pages.h"
#include "inbox/triage/rules.h"
#include "inbox/utc.h"

namespace inbox {
namespace {

// The list, the single rule and the answer to an added rule all use this, so a rule has the same
// members wherever the API shows it.
nlohmann::json rule_json(const GroupingRule& r) {
  return {{"id", r.id},
          {"game", r.game},
          {"kind", r.kind},
          {"pattern", r.pattern},
          {"note", r.note},
          {"enabled", r.enabled},
          {"created_by", r.created_by},
          {"created_at", r.created_at},
          {"changed_by", r.changed_by},
          {"changed_at", r.changed_at}};
}

nlohmann::json history_json(const std::vector<RuleEvent>& events) {
  nlohmann::json out = nlohmann::json::array();
  for (const RuleEvent& e : events) {
    // The change is stored as JSON text; parsing it puts it into the answer as a nested value and
    // not as a string full of escapes. The last argument turns exceptions off, so a bad entry does
    // not throw here.
    nlohmann::json change = nlohmann::json::parse(e.change, nullptr, false);
    out.push_back({{"id", e.id}, {"at", e.at}, {"who", e.who}, {"change", change}});
  }
  return out;
}

// A rule's fields as a form, for a new rule (id 0) or to edit one.
std::string rule_form(const GroupingRule& r, const std::string& csrf) {
  // The id alone decides what the form does: 0 posts to "/rules" and adds, while 7 posts to
  // "/rules/7" and edits that rule.
  const std::string action = r.id == 0 ? "/rules" : "/rules/" + std::to_string(r.id);
  std::string h = "<form method=\"post\" action=\"" + action + "\" id=\"" + (r.id == 0 ? "new-rule" : "edit-rule") +
                  "\"><input type=\"hidden\" name=\"csrf\" value=\"" + html_escape(csrf) + "\">" +
                  "<label>Kind <select name=\"kind\" id=\"rule-kind\">";
  // Each pair is the value that is sent and the words staff see. A kind that is not listed here
  // cannot be chosen on the desk, and a rule of such a kind would open with nothing marked as
  // selected.
  for (const auto& k : {std::pair<const char*, const char*>{"ignore", "never a failure line"},
                        {"capture", "its group is the signature"}}) {
    h += std::string("<option value=\"") + k.first + "\"" + (r.kind == k.first ? " selected" : "") + ">" + k.second +
         "</option>";
  }
  // maxlength is only the browser's limit and counts characters, not bytes, so text in other
  // scripts can pass it and still be too long in bytes. The rule is checked again when it is
  // saved.
  h += "</select></label> <label>Pattern (RE2) <input name=\"pattern\" id=\"rule-pattern\" size=\"60\" maxlength=\"" +
       std::to_string(kMaxPatternBytes) + "\" value=\"" + html_escape(r.pattern) + "\"></label> " +
       "<label>Game (empty: every game) <input name=\"game\" id=\"rule-game\" maxlength=\"" +
       std::to_string(kMaxRuleGameBytes) + "\" value=\"" + html_escape(r.game) + "\"></label> " +
       "<label>Note <input name=\"note\" id=\"rule-note\" maxlength=\"" + std::to_string(kMaxRuleNoteBytes) +
       "\" value=\"" + html_escape(r.note) +
       "\"></label> <label>Enabled <select name=\"enabled\" id=\"rule-enabled\">" + "<option value=\"1\"" +
       (r.enabled ? " selected" : "") + ">yes</option><option value=\"0\"" + (r.enabled ? "" : " selected") +
       ">no</option></select></label> <button type=\"submit\" id=\"rule-save\">" +
       (r.id == 0 ? "Add rule" : "Save rule") + "</button></form>";
  return h;
}

std::string render_rules(const std::vector<GroupingRule>& rules, const std::string& csrf, const View& view) {
  std::string h = head("Grouping rules");
  h += "<h1>Grouping rules</h1><p>A report's signature is what broke: a crash site, else a rule's capture, else the "
       "first FATAL line, else the first ERROR line that no rule marks as never a failure line. A change regroups "
       "the reports in the background.</p><table id=\"rules\"><tr><th>#</th><th>Kind</th><th>Pattern</th><th>Game</th>"
       "<th>Enabled</th><th>Note</th><th>Changed</th></tr>";
  for (const GroupingRule& r : rules) {
    const std::string link = "<a class=\"rule-link\" href=\"/rules/" + std::to_string(r.id) + "\">";
    h += "<tr><td>" + link + std::to_string(r.id) + "</a></td><td>" + html_escape(r.kind) + "</td><td><code>" +
         html_escape(r.pattern) + "</code></td><td>" +
         (r.game.empty() ? std::string("every game") : html_escape(r.game)) + "</td><td>" + (r.enabled ? "yes" : "no") +
         "</td><td>" + html_escape(r.note) + "</td><td>" + shown_time(r.changed_at, view) + " " +
         html_escape(r.changed_by) + "</td></tr>";
  }
  // The id is left at its default, which has to be 0 for rule_form to make the adding form. The
  // kind is set so that "ignore" is the one selected.
  GroupingRule blank;
  blank.kind = "ignore";
  return h + "</table><h2>New rule</h2>" + rule_form(blank, csrf) + "</body></html>";
}

// Editing and history share one page. A history entry's change is shown here as its stored JSON
// text, escaped, while the API parses it.
std::string render_rule(const GroupingRule& r, const std::vector<RuleEvent>& events, const std::string& csrf,
                        const View& view) {
  std::string h = head("Grouping rule " + std::to_string(r.id));
  h += "<h1>Grouping rule " + std::to_string(r.id) + "</h1>" + rule_form(r, csrf) +
       "<h2>History</h2><ul id=\"rule-history\">";
  for (const RuleEvent& e : events) {
    h += "<li class=\"rule-event\">" + shown_time(e.at, view) + " " + html_escape(e.who) + " <code>" +
         html_escape(e.change) + "</code></li>";
  }
  return h + "</ul><p><a href=\"/rules\">All rules</a></p></body></html>";
}

// The fields a change gives, checked with what they leave unchanged.
struct RuleFields {
  // An empty optional means the field was not sent and stays as it is; an empty string was sent
  // and is stored. So a game of "" makes the rule count for every game, while no game at all
  // leaves the rule's game alone.
  std::optional<std::string> game, kind, pattern, note;
  std::optional<bool> enabled;
};

// Checks the rule as it would be after the change, not just the fields sent. If only the kind
// changes to "capture", it is checked together with the pattern the rule already has.
bool checked(const RuleFields& f, const GroupingRule& now, std::string& error) {
  return check_rule(f.kind.value_or(now.kind), f.pattern.value_or(now.pattern), f.game.value_or(now.game),
                    f.note.value_or(now.note), error);
}

bool fields_of_form(const Call& call, RuleFields& f, std::string& error) {
  const Target& form = call.form;
  // Each name is paired with the place its value goes to, so a new text field needs only one more
  // pair. has tells a field left empty, which is stored as empty, from one that was not sent.
  for (auto field : {std::make_pair("game", &f.game), std::make_pair("kind", &f.kind),
                     std::make_pair("pattern", &f.pattern), std::make_pair("note", &f.note)}) {
    if (form.has(field.first)) *field.second = form.param(field.first);
  }
  // The form uses a select with 1 and 0 because an unticked checkbox sends nothing, which would
  // read here as "leave it as it is" and a rule could not be disabled.
  if (form.has("enabled")) {
    const std::string e = form.param("enabled");
    if (e != "0" && e != "1") {
      error = "enabled is 1 or 0";
      return false;
    }
    f.enabled = e == "1";
  }
  return true;
}

bool fields_of_json(const Call& call, RuleFields& f, std::string& error) {
  // With exceptions off, a body that does not parse gives a value that is not an object, so broken
  // JSON and a bare array or number get the same refusal.
  nlohmann::json in = nlohmann::json::parse(call.request->body(), nullptr, false);
  if (!in.is_object()) {
    error = "the body is one JSON object";
    return false;
  }
  for (auto field : {std::make_pair("game", &f.game), std::make_pair("kind", &f.kind),
                     std::make_pair("pattern", &f.pattern), std::make_pair("note", &f.note)}) {
    // A missing member is skipped, but a null is refused as not being a string. Members with other
    // names are ignored. On false some fields may already be filled in, so the caller must drop f.
    if (!in.contains(field.first)) continue;
    if (!in[field.first].is_string()) {
      error = std::string(field.first) + " is a string";
      return false;
    }
    *field.second = in[field.first].get<std::string>();
  }
  if (in.contains("enabled")) {
    // Only a JSON boolean is taken: 1 and "1" are refused here, although the form sends exactly
    // such text.
    if (!in["enabled"].is_boolean()) {
      error = "enabled is true or false";
      return false;
    }
    f.enabled = in["enabled"].get<bool>();
  }
  return true;
}

}  // namespace

Response Desk::rules(const Call& call) {
  return html_reply(render_rules(rules_.list(), call.form_token, view_of(call)));
}

Response Desk::rule(const Call& call) {
  // stoll throws on text that is no number or is too large, so the route must capture digits only.
  const auto r = rules_.get(std::stoll(call.captures[0]));
  if (!r) return json_error(404, "no such rule");
  return html_reply(render_rule(*r, rules_.history(r->id), call.form_token, view_of(call)));
}

// Saves for all four handlers, the desk's and the API's, adding and editing. id goes both ways: 0
// asks for a new rule and comes back as its id, and any other value names the rule to edit. An
// empty result means the rule was saved; otherwise the response is the refusal and nothing was
// changed.
std::optional<Response> Desk::save_rule(const Call& call, bool json, int64_t& id) {
  RuleFields f;
  std::string error;
  if (!(json ? fields_of_json(call, f, error) : fields_of_form(call, f, error))) return json_error(400, error);
  if (id == 0) {
    GroupingRule blank;
    // A new rule has nothing stored to fall back on, so a missing kind is checked as an empty one.
    // The code below reads *f.kind without a test, and so relies on check_rule refusing an empty
    // kind.
    blank.kind = f.kind.value_or("");
    if (!checked(f, blank, error)) return json_error(400, error);
    GroupingRule r;
    r.game = f.game.value_or("");
    r.kind = *f.kind;
    r.pattern = f.pattern.value_or("");
    r.note = f.note.value_or("");
    // A new rule is enabled unless the request says otherwise.
    r.enabled = f.enabled.value_or(true);
    // add gives nothing when the number of rules has reached kMaxRules; that is a conflict with
    // what is stored and not a mistake in the request, hence 409.
    const auto made = rules_.add(r, call.who, utc());
    if (!made) return json_error(409, "there are " + std::to_string(kMaxRules) + " rules already; edit or disable one");
    id = *made;
    return std::nullopt;
  }
  // The stored rule is needed to check the fields that were not sent. It is not written back:
  // update gets only the optionals, so a field left out is not overwritten with the copy read
  // here.
  const auto now = rules_.get(id);
  if (!now) return json_error(404, "no such rule");
  if (!checked(f, *now, error)) return json_error(400, error);
  if (!rules_.update(id, f.game, f.kind, f.pattern, f.note, f.enabled, call.who, utc())) {
    return json_error(404, "no such rule");
  }
  return std::nullopt;
}

Response Desk::add_rule(const Call& call) {
  int64_t id = 0;
  // save_rule puts the new rule's id into id, so the address below has to be built after it and
  // leads to the rule just made.
  if (auto refusal = save_rule(call, false, id)) return *refusal;
  return see("/rules/" + std::to_string(id));
}

Response Desk::edit_rule(const Call& call) {
  int64_t id = std::stoll(call.captures[0]);
  if (auto refusal = save_rule(call, false, id)) return *refusal;
  return see("/rules/" + std::to_string(id));
}

Response Desk::api_rules(const Call&) {
  nlohmann::json list = nlohmann::json::array();
  for (const GroupingRule& r : rules_.list()) list.push_back(rule_json(r));
  const auto versions = rules_.versions();
  // regrouped turns true once the second version has caught up with the first: 5 and 4 give false,
  // 5 and 5 give true. A client that changed a rule can ask again until it is true.
  return json_reply({{"rules", list}, {"regrouped", versions.second >= versions.first}});
}

Response Desk::api_rule(const Call& call) {
  const auto r = rules_.get(std::stoll(call.captures[0]));
  if (!r) return json_error(404, "no such rule");
  nlohmann::json body = rule_json(*r);
  body["history"] = history_json(rules_.history(r->id));
  return json_reply(body);
}

Response Desk::api_add_rule(const Call& call) {
  int64_t id = 0;
  if (auto refusal = save_rule(call, true, id)) return *refusal;
  // The rule is read back from the store and not built from the request, so the answer carries its
  // id, its defaults and who made it and when.
  nlohmann::json body = rule_json(*rules_.get(id));
  body["history"] = history_json(rules_.history(id));
  return json_reply(body, 201);
}

Response Desk::api_edit_rule(const Call& call) {
  int64_t id = std::stoll(call.captures[0]);
  if (auto refusal = save_rule(call, true, id)) return *refusal;
  // The answer is the one a plain read of the rule gives, history with the new change included.
  // api_rule reads the id from the same capture, so both routes must have it first.
  return api_rule(call);
}

}  // namespace inbox
