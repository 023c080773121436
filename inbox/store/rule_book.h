// The grouping rules staff keep, with the history of every change, and the
// count of changes that the grouper regroups the reports after. What a
// rule's pattern means is the grouper's (triage/rules.h); here it is text.
#ifndef SNAGPOST_INBOX_STORE_RULE_BOOK_H_
#define SNAGPOST_INBOX_STORE_RULE_BOOK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inbox/store/store.h"

namespace inbox {

// kind "ignore": a line the pattern finds is never a failure line; kind
// "capture": the pattern's first group, where it matches a line, is the
// report's signature. game empty: for every game.
struct GroupingRule {
  int64_t id = 0;
  std::string game;
  std::string kind;
  std::string pattern;
  std::string note;
  bool enabled = true;
  std::string created_by, created_at, changed_by, changed_at;
};

// One change of a rule: what it was set to, as a JSON object of the fields changed.
struct RuleEvent {
  int64_t id = 0;
  int64_t rule = 0;
  std::string at, who, change;
};

// The bounds of what a rule holds, the same for the desk and the API.
constexpr std::size_t kMaxRules = 100;
constexpr std::size_t kMaxPatternBytes = 500;
constexpr std::size_t kMaxRuleGameBytes = 200;
constexpr std::size_t kMaxRuleNoteBytes = 1000;
constexpr std::size_t kMaxRuleHistory = 200;  // the events a rule's history shows, newest

class RuleBook {
 public:
  explicit RuleBook(Store& store) : store_(store) {}

  std::vector<GroupingRule> list();
  std::optional<GroupingRule> get(int64_t id);
  // Its id; nothing when kMaxRules are there already.
  std::optional<int64_t> add(const GroupingRule& rule, const std::string& who, const std::string& at);
  // The fields given are set; false when there is no such rule. An event
  // is kept, and the regroup asked for, only when something changed.
  bool update(int64_t id, const std::optional<std::string>& game, const std::optional<std::string>& kind,
              const std::optional<std::string>& pattern, const std::optional<std::string>& note,
              const std::optional<bool>& enabled, const std::string& who, const std::string& at);
  std::vector<RuleEvent> history(int64_t id);

  // How many changes the rules have had, and how many of them the reports
  // were regrouped after: the grouper regroups while they differ.
  std::pair<int64_t, int64_t> versions();
  void regrouped(int64_t version);

 private:
  Store& store_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_RULE_BOOK_H_
