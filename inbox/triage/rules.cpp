/*
 * Vets a grouping rule before it is kept, and runs the kept ones against log lines. check_rule and
 * the RuleSet constructor both build patterns through compile, so a pattern is judged under the
 * same options each time. The constructor fills rules_ once; ForGame then reads it through a
 * reference, filtering by kind and game at each question. Rules keep the order they were given in,
 * and the first usable capture wins.
 */
#include "inbox/triage/rules.h"

#include <re2/re2.h>

#include "common/utf8.h"

namespace inbox {
namespace {

// What one compiled pattern may use: RE2 gives up on a larger program
// rather than growing without end.
constexpr int64_t kPatternMemory = 1 << 20;

// Well-formed UTF-8 (the shared check: no overlong forms, no surrogates).
bool valid_utf8(const std::string& text) { return utf8::validate(text) == text; }

// A bad pattern does not throw: it comes back as an object whose ok() is false, so a caller must
// ask before matching.
std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMemory);
  return std::make_unique<re2::RE2>(pattern, options);
}

bool game_matches(const std::string& rule, const std::string& game) { return rule.empty() || rule == game; }

}  // namespace

bool check_rule(const std::string& kind, const std::string& pattern, const std::string& game, const std::string& note,
                std::string& error) {
  if (kind != "ignore" && kind != "capture") {
    error =
        "kind must be \"ignore\" (lines that are never a failure line) or \"capture\" (a pattern whose group is the "
        "signature)";
    return false;
  }
  if (pattern.empty() || pattern.size() > kMaxPatternBytes) {
    error = "pattern must be 1 to " + std::to_string(kMaxPatternBytes) + " bytes";
    return false;
  }
  if (game.size() > kMaxRuleGameBytes || note.size() > kMaxRuleNoteBytes) {
    error = "game must be at most " + std::to_string(kMaxRuleGameBytes) + " bytes and note at most " +
            std::to_string(kMaxRuleNoteBytes);
    return false;
  }
  if (!valid_utf8(pattern) || !valid_utf8(game) || !valid_utf8(note)) {
    error = "pattern, game and note must be UTF-8";
    return false;
  }
  const auto re = compile(pattern);
  if (!re->ok()) {
    error = "pattern is not a valid RE2 expression: " + re->error();
    return false;
  }
  // RE2 fails a match that asks for more groups than the pattern has, so without one the rule
  // would never capture. A (?:...) does not count.
  if (kind == "capture" && re->NumberOfCapturingGroups() < 1) {
    error = "a capture rule's pattern needs a group, as (...): what it captures is the signature";
    return false;
  }
  return true;
}

RuleSet::RuleSet(const std::vector<GroupingRule>& rules) {
  for (const GroupingRule& r : rules) {
    if (!r.enabled) continue;
    auto re = compile(r.pattern);
    // Checked when kept; one that no longer compiles (another RE2) is passed.
    if (!re->ok() || (r.kind == "capture" && re->NumberOfCapturingGroups() < 1)) continue;
    rules_.push_back(Compiled{r.game, r.kind == "capture", std::move(re)});
  }
}

// Defined here, where RE2 is a complete type: the header only declares it, and unique_ptr cannot
// delete an incomplete one.
RuleSet::~RuleSet() = default;

bool RuleSet::ForGame::excluded(const std::string& line) const {
  for (const Compiled& c : set_.rules_) {
    if (!c.capture && game_matches(c.game, game_) && re2::RE2::PartialMatch(line, *c.pattern)) return true;
  }
  return false;
}

bool RuleSet::ForGame::captures() const {
  for (const Compiled& c : set_.rules_) {
    if (c.capture && game_matches(c.game, game_)) return true;
  }
  return false;
}

std::string RuleSet::ForGame::capture(const std::string& line) const {
  for (const Compiled& c : set_.rules_) {
    if (!c.capture || !game_matches(c.game, game_)) continue;
    std::string captured;
    // Only the first group is read. A match that leaves it empty falls through to the next rule:
    // "x=(\d*)" on "x=" matches but captures nothing.
    if (re2::RE2::PartialMatch(line, *c.pattern, &captured) && !captured.empty()) return captured;
  }
  return "";
}

}  // namespace inbox
