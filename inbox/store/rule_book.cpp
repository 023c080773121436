/*
 * Reads and changes the grouping rules through the store's sessions, with each write's statements
 * run together in one unit of work. Adding or updating a rule also records an event holding the
 * changed fields as JSON, and raises rules_version when the change affects grouping. The grouper
 * compares that count with regrouped_version, both read by versions(), and reports a finished pass
 * through regrouped(). Rows come back as text, so small helpers turn them into rules by column
 * position.
 */
#include "inbox/store/rule_book.h"

#include <nlohmann/json.hpp>

namespace inbox {
namespace {

// rule_of reads these by position, so a column added or moved here must be changed there too.
constexpr const char* kRuleColumns =
    "SELECT id, game, kind, pattern, note, enabled, created_by, created_at, changed_by, changed_at FROM grouping_rules";

// Empty text counts as 0; text that does not start with a number makes stoll throw.
int64_t number(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

GroupingRule rule_of(const Row& r) {
  return GroupingRule{number(r[0]), r[1], r[2], r[3], r[4], r[5] == "1", r[6], r[7], r[8], r[9]};
}

// regroup: the change is one of how reports group (a note's is not).
void add_event(Session& s, int64_t rule, const std::string& who, const std::string& at, const nlohmann::json& change,
               bool regroup = true) {
  s.insert("INSERT INTO grouping_rule_events (rule_id, at, who, change) VALUES (?, ?, ?, ?)",
           {rule, at, who, change.dump()});
  // A relative increment in the same write as the rule's change, so the grouper does not see one
  // without the other.
  if (regroup) s.exec("UPDATE grouping_state SET rules_version = rules_version + 1 WHERE id = 1");
}

}  // namespace

std::vector<GroupingRule> RuleBook::list() {
  std::vector<GroupingRule> out;
  store_.read([&](Session& s) {
    for (const Row& r : s.query(std::string(kRuleColumns) + " ORDER BY id LIMIT ?", {int64_t(kMaxRules)})) {
      out.push_back(rule_of(r));
    }
  });
  return out;
}

std::optional<GroupingRule> RuleBook::get(int64_t id) {
  std::optional<GroupingRule> out;
  store_.read([&](Session& s) {
    for (const Row& r : s.query(std::string(kRuleColumns) + " WHERE id = ?", {id})) out = rule_of(r);
  });
  return out;
}

std::optional<int64_t> RuleBook::add(const GroupingRule& rule, const std::string& who, const std::string& at) {
  std::optional<int64_t> id;
  store_.write([&](Session& s) {
    // The state's row locked first, so two adds at once do not both pass the count.
    s.exec("UPDATE grouping_state SET rules_version = rules_version WHERE id = 1");
    // Disabled rules count too: with 100 stored, the id stays empty and nothing is inserted.
    if (number(s.query("SELECT COUNT(*) FROM grouping_rules")[0][0]) >= static_cast<int64_t>(kMaxRules)) return;
    id = s.insert(
        "INSERT INTO grouping_rules (game, kind, pattern, note, enabled, created_by, created_at, changed_by,"
        " changed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {rule.game, rule.kind, rule.pattern, rule.note, int64_t(rule.enabled ? 1 : 0), who, at, who, at});
    add_event(s, *id, who, at,
              {{"created", true},
               {"game", rule.game},
               {"kind", rule.kind},
               {"pattern", rule.pattern},
               {"note", rule.note},
               {"enabled", rule.enabled}});
  });
  return id;
}

bool RuleBook::update(int64_t id, const std::optional<std::string>& game, const std::optional<std::string>& kind,
                      const std::optional<std::string>& pattern, const std::optional<std::string>& note,
                      const std::optional<bool>& enabled, const std::string& who, const std::string& at) {
  bool found = false;
  store_.write([&](Session& s) {
    // On PostgreSQL the row stays locked until the write ends, so two updates at once cannot both
    // record the same old value. SQLite has no FOR UPDATE and lets one writer in at a time.
    const std::string lock = s.dialect() == sql::Dialect::Postgres ? " FOR UPDATE" : "";
    const auto rows = s.query(std::string(kRuleColumns) + " WHERE id = ?" + lock, {id});
    if (rows.empty()) return;
    // Set before any comparison, so an update that changes nothing still returns true.
    found = true;
    const GroupingRule now = rule_of(rows[0]);
    nlohmann::json change = nlohmann::json::object();
    auto set = [&](const char* column, const std::optional<std::string>& to, const std::string& was) {
      // An absent value leaves the field alone, while an empty string is a value and clears it.
      if (!to || *to == was) return;
      // A placeholder cannot stand for a column name, so it is joined in; it comes only from the
      // literals passed below.
      s.exec(std::string("UPDATE grouping_rules SET ") + column + " = ? WHERE id = ?", {*to, id});
      change[column] = {{"from", was}, {"to", *to}};
    };
    set("game", game, now.game);
    set("kind", kind, now.kind);
    set("pattern", pattern, now.pattern);
    set("note", note, now.note);
    if (enabled && *enabled != now.enabled) {
      s.exec("UPDATE grouping_rules SET enabled = ? WHERE id = ?", {int64_t(*enabled ? 1 : 0), id});
      change["enabled"] = {{"from", now.enabled}, {"to", *enabled}};
    }
    // Without a difference, changed_by and changed_at keep naming the last real change.
    if (change.empty()) return;
    s.exec("UPDATE grouping_rules SET changed_by = ?, changed_at = ? WHERE id = ?", {who, at, id});
    // A note alone gives size 1 and contains "note", so no regroup; note and pattern give size 2,
    // and enabled alone lacks "note", so both ask for one.
    add_event(s, id, who, at, change, change.size() > 1 || !change.contains("note"));
  });
  return found;
}

std::vector<RuleEvent> RuleBook::history(int64_t id) {
  std::vector<RuleEvent> out;
  store_.read([&](Session& s) {
    for (const Row& r : s.query("SELECT id, rule_id, at, who, change FROM grouping_rule_events WHERE rule_id = ?"
                                " ORDER BY id DESC LIMIT ?",
                                {id, int64_t(kMaxRuleHistory)})) {
      out.push_back(RuleEvent{number(r[0]), number(r[1]), r[2], r[3], r[4]});
    }
  });
  return out;
}

std::pair<int64_t, int64_t> RuleBook::versions() {
  std::pair<int64_t, int64_t> out{0, 0};
  store_.read([&](Session& s) {
    // Without the state's row both stay 0, which reads as nothing to regroup.
    for (const Row& r : s.query("SELECT rules_version, regrouped_version FROM grouping_state WHERE id = 1")) {
      out = {number(r[0]), number(r[1])};
    }
  });
  return out;
}

void RuleBook::regrouped(int64_t version) {
  // Never back: a regroup that ends after a later one's does not undo it.
  store_.write([&](Session& s) {
    // After 7 is stored, a late 5 fails 7 < 5 and changes nothing. The version passed is the one
    // the pass started from: if rules_version reached 8 meanwhile, storing 7 leaves them different
    // and another pass follows.
    s.exec("UPDATE grouping_state SET regrouped_version = ? WHERE id = 1 AND regrouped_version < ?",
           {version, version});
  });
}

}  // namespace inbox
