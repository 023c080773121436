// The service's own lines on standard error: the access log and its
// diagnostics. They never block the thread that has something to say: a
// line goes into a bounded queue that a thread of its own writes out, and
// one that finds the queue full is dropped and counted, so a reader of
// standard error that stops (a full pipe, a stalled journal) slows no
// request and no stop.
#ifndef SNAGPOST_INBOX_LOG_H_
#define SNAGPOST_INBOX_LOG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace inbox {

// Queues line (a newline is added where it has none); false when it was
// dropped.
bool log_line(std::string line);
// Lines dropped since the start, for /metrics; once the writer has caught
// up it also writes a line saying how many it lost.
uint64_t log_lines_dropped();
// Gives the writer up to wait to write out what is queued; false when it
// did not (a reader that does not read).
bool log_drain(std::chrono::milliseconds wait);

// One line built like a stream, queued when it ends:
//   Log() << "snagpost-inbox: " << what;
class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log() { log_line(out_.str()); }
  template <typename T>
  Log& operator<<(const T& value) {
    out_ << value;
    return *this;
  }

 private:
  std::ostringstream out_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOG_H_
