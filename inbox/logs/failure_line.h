// A report's failure line, read out of its log archive for grouping: the
// line a game wrote when it failed, within a budget of bytes and time.
#ifndef SNAGPOST_INBOX_LOGS_FAILURE_LINE_H_
#define SNAGPOST_INBOX_LOGS_FAILURE_LINE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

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

// The first FATAL line of an archive's text entries, else the first ERROR
// line, as the log has it (empty when there is none), of what budget lets
// it read; nothing when the archive cannot be read. Stops early, with what
// it found, once stop says so or the budget is spent.
std::optional<std::string> first_failure_line(const std::string& archive, const std::string& charset,
                                              const ReadBudget& budget = ReadBudget{},
                                              const std::function<bool()>& stop = nullptr);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOGS_FAILURE_LINE_H_
