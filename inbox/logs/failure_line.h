// A report's failure line, read out of its log archive for grouping: the
// line a game wrote when it failed, within a budget of bytes and time.
#ifndef SNAGPOST_INBOX_LOGS_FAILURE_LINE_H_
#define SNAGPOST_INBOX_LOGS_FAILURE_LINE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "inbox/model/crash.h"

namespace inbox {

// What reading one archive for its failure line may cost. The line is near
// a log's start (a failure at start) or its end (the failure that ended
// the game): each text entry's first and last scanned bytes are read line
// by line, the rest only inflated, within inflated bytes and time in all.
struct ReadBudget {
  std::size_t scanned = 8u << 20;
  std::size_t inflated = 256u << 20;
  std::chrono::milliseconds time{2000};
};

// What judges a log's lines beyond their level: the staff's grouping
// rules, on each line as UTF-8.
class LineRules {
 public:
  virtual ~LineRules() = default;
  // A line that is never a failure line, whatever its level.
  virtual bool excluded(const std::string& line) const = 0;
  // Whether any rule takes a signature out of a line; capture is only
  // asked when one does.
  virtual bool captures() const = 0;
  // A rule's capture out of the line, empty when none matches.
  virtual std::string capture(const std::string& line) const = 0;
};

// What an archive's logs say of the failure, each as the log has it (in
// UTF-8), empty when there is none: the first line that names a crash site
// (an exception and module+offset) with that site, the first capture of a
// rule with its line, and the first FATAL and ERROR lines no rule excludes.
struct FailureRead {
  std::optional<CrashSite> site;
  std::string site_line;
  std::string capture, capture_line;
  std::string fatal, error;
};

// The failure read out of an archive's text entries within the budget (a
// site ends the read: nothing ranks above it); nothing when the archive
// cannot be read. Stops early, with what it found, once stop says so.
std::optional<FailureRead> read_failure(const std::string& archive, const std::string& charset,
                                        const ReadBudget& budget = ReadBudget{},
                                        const std::function<bool()>& stop = nullptr, const LineRules* rules = nullptr);

// The crash site a log line names: an exception, by its name
// ("EXCEPTION_ACCESS_VIOLATION") or its code ("0xC0000005"), and a
// module+offset ("Game.exe+0x3a4760"). Nothing when the line lacks either.
std::optional<CrashSite> crash_site_of_line(const std::string& line);

// The first FATAL line of an archive's text entries, else the first ERROR
// line, as the log has it (empty when there is none), of what budget lets
// it read; nothing when the archive cannot be read. Stops early, with what
// it found, once stop says so or the budget is spent.
std::optional<std::string> first_failure_line(const std::string& archive, const std::string& charset,
                                              const ReadBudget& budget = ReadBudget{},
                                              const std::function<bool()>& stop = nullptr);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOGS_FAILURE_LINE_H_
