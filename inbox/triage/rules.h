// The grouping rules as the grouper runs them: each pattern compiled once
// with RE2, which matches in time linear in the line and never backtracks,
// as patterns staff write run on every log line of every report.
#ifndef SNAGPOST_INBOX_TRIAGE_RULES_H_
#define SNAGPOST_INBOX_TRIAGE_RULES_H_

#include <memory>
#include <string>
#include <vector>

#include "inbox/logs/failure_line.h"
#include "inbox/store/rule_book.h"

namespace re2 {
class RE2;
}

namespace inbox {

// Whether a rule may be kept as given: a kind of "ignore" or "capture", a
// pattern RE2 takes within kMaxPatternBytes (and the memory it may use),
// one that captures when its kind is capture, a game and a note within
// their bounds. False with the reason, for the one who wrote it.
bool check_rule(const std::string& kind, const std::string& pattern, const std::string& game, const std::string& note,
                std::string& error);

// The enabled rules, compiled.
class RuleSet {
 public:
  explicit RuleSet(const std::vector<GroupingRule>& rules);
  ~RuleSet();
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // The rules of one game (its own, and those for every game), as the
  // reader of its logs asks them; lives as long as the set.
  class ForGame : public LineRules {
   public:
    ForGame(const RuleSet& set, std::string game) : set_(set), game_(std::move(game)) {}
    bool excluded(const std::string& line) const override;
    bool captures() const override;
    std::string capture(const std::string& line) const override;

   private:
    const RuleSet& set_;
    std::string game_;
  };
  ForGame for_game(const std::string& game) const { return ForGame(*this, game); }

 private:
  struct Compiled {
    std::string game;
    bool capture = false;
    std::unique_ptr<re2::RE2> pattern;
  };
  std::vector<Compiled> rules_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_TRIAGE_RULES_H_
