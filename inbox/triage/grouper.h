// The background pass that places reports in groups. A report is placed
// by its title at once, and for good once its archive can be read (the
// archive is uploaded before the report is posted, but the FTP server may
// show it later) or it has waited archive_wait for it. Never on a post's
// path: reading an archive takes as long as the archive is big.
#ifndef SNAGPOST_INBOX_TRIAGE_GROUPER_H_
#define SNAGPOST_INBOX_TRIAGE_GROUPER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <memory>
#include <thread>

#include "inbox/logs/failure_line.h"
#include "inbox/store/group_book.h"
#include "inbox/store/rule_book.h"
#include "inbox/triage/rules.h"

namespace inbox {

struct GrouperConfig {
  std::string storage;                       // the FTP storage folder; empty: no archives
  std::string log_charset = "WINDOWS-1252";  // for logs that are not UTF-8
  std::chrono::milliseconds interval{1000};  // between passes when nothing waits
  std::chrono::seconds archive_wait{600};
  std::chrono::seconds retry_every{30};      // how often awaited archives are looked for
  int batch = 200;  // a transaction's reports: short, so posts beside it do not wait
  ReadBudget read;
};

class Grouper {
 public:
  Grouper(GroupBook& book, GrouperConfig config) : book_(book), rule_book_(book.store()), config_(std::move(config)) {}
  ~Grouper();
  Grouper(const Grouper&) = delete;
  Grouper& operator=(const Grouper&) = delete;

  void start();
  // False when the pass did not end within wait (a stalled store): its
  // thread is left for the process to end.
  bool stop(std::chrono::milliseconds wait);
  // One round: the reports not placed yet, and those whose archive was
  // awaited when it is time to look again; now and then the ignored groups
  // whose day passed are reopened. How many were placed.
  std::size_t pass();

 private:
  Placement placement(const Unplaced& report);
  Placement read_placement(const Unplaced& report);
  // The rules as they are now, compiled again after a change; and the
  // reports regrouped by them once, in batches, after every change.
  void follow_rules();
  bool stopping();
  void run();

  // Reports' search words made a pass, as batches of a bounded size (a
  // report's text is up to 320 KiB).
  static constexpr int kWordBatch = 100;
  static constexpr int kWordRounds = 20;

  GroupBook& book_;
  RuleBook rule_book_;
  const GrouperConfig config_;
  std::unique_ptr<RuleSet> rules_ = std::make_unique<RuleSet>(std::vector<GroupingRule>{});
  int64_t rules_version_ = -1;  // of the rules compiled
  bool words_behind_ = false;  // the last pass left reports without words
  bool regrouping_ = false;    // the last pass did a batch of a queued regroup
  std::chrono::steady_clock::time_point retried_{};
  std::chrono::steady_clock::time_point reopened_{};  // ignored groups last looked at
  static constexpr std::chrono::seconds kReopenEvery{60};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_TRIAGE_GROUPER_H_
