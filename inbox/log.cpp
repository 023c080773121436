#include "inbox/log.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace inbox {
namespace {

// A diagnostic quotes what it was given (a database's message, a peer's
// address); past this it is cut, so one line cannot take the whole queue.
constexpr std::size_t kMaxLine = 16 * 1024;

class Writer {
 public:
  Writer() {
    // Never joined: a thread blocked on a reader that does not read would
    // hold the process's exit, and a queued line is not worth that.
    std::thread([this] { run(); }).detach();
  }

  bool add(std::string line) {
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_bytes_ + line.size() > max_bytes_) {
      ++dropped_;
      return false;
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    wake_.notify_one();
    return true;
  }

  uint64_t dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

  bool drain(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, wait, [this] { return queue_.empty() && !writing_; });
  }

 private:
  void run() {
    std::string out;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        writing_ = false;
        if (queue_.empty()) idle_.notify_all();
        wake_.wait(lock, [this] { return !queue_.empty(); });
        out.clear();
        while (!queue_.empty() && out.size() < 64 * 1024) {
          out += queue_.front();
          queued_bytes_ -= queue_.front().size();
          queue_.pop_front();
        }
        // The reader has caught up with what was queued: say what it lost.
        if (queue_.empty() && dropped_ > reported_) {
          out += "snagpost-inbox: " + std::to_string(dropped_ - reported_) +
                 " log lines were dropped: standard error was not read in time\n";
          reported_ = dropped_;
        }
        writing_ = true;
      }
      write_all(out);
    }
  }

  // Blocks for as long as the reader does not read; only this thread waits.
  static void write_all(const std::string& out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        ::poll(&p, 1, -1);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // closed or broken: the line is lost, nothing else can be done
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  const std::size_t max_bytes_ = 1 << 20;
  uint64_t dropped_ = 0;
  uint64_t reported_ = 0;
  bool writing_ = false;
};

Writer& writer() {
  // Made once and never destroyed, for the reason its thread is never joined.
  static Writer* const w = new Writer;
  return *w;
}

}  // namespace

bool log_line(std::string line) { return writer().add(std::move(line)); }

uint64_t log_lines_dropped() { return writer().dropped(); }

bool log_drain(std::chrono::milliseconds wait) { return writer().drain(wait); }

}  // namespace inbox
