#include "inbox/logs/failure_line.h"

#include <algorithm>
#include <stdexcept>

#include "inbox/logs/archive.h"
#include "inbox/logs/lines.h"

namespace inbox {
namespace {

// A line longer than this is judged by its start.
constexpr std::size_t kLineBytes = 64 * 1024;

// The lines of a stretch of text fed in pieces, judged by their level: the
// first FATAL one, and the first ERROR one before it.
class FailureLines {
 public:
  explicit FailureLines(const std::string& charset) : charset_(charset) {}

  // A new stretch: what was left of the last one is not a line of it.
  void restart() {
    pending_.clear();
    skipping_ = false;
  }
  // The unended line so far, taken out: it goes on in another stretch.
  std::string take_pending() {
    std::string out = skipping_ ? std::string() : std::move(pending_);
    restart();
    return out;
  }
  // True once a FATAL line is found; last: no more of the stretch follows.
  bool feed(const std::string& piece, bool last_piece) {
    pending_ += piece;
    std::size_t start = 0;
    for (;;) {
      std::size_t end = pending_.find('\n', start);
      const bool last = end == std::string::npos;
      if (last && (!last_piece || start >= pending_.size())) break;
      if (last) end = pending_.size();
      if (skipping_) {
        skipping_ = false;
        start = last ? end : end + 1;
        continue;
      }
      std::string line = pending_.substr(start, std::min(end - start, kLineBytes));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (judge(line, false)) return true;
      start = last ? end : end + 1;
    }
    pending_.erase(0, start);
    // A line with no end in sight is judged by its start, then skipped.
    if (skipping_) {
      pending_.clear();
    } else if (pending_.size() > kLineBytes) {
      if (judge(pending_.substr(0, kLineBytes), true)) return true;
      pending_.clear();
      skipping_ = true;
    }
    return false;
  }

  std::optional<std::string> fatal;
  std::string first_error;

 private:
  bool judge(const std::string& line, bool cut) {
    const Level level = level_of(line);
    if (level == Level::Fatal) fatal = decode_text(line, charset_, cut);
    if (level == Level::Error && first_error.empty()) first_error = decode_text(line, charset_, cut);
    return fatal.has_value();
  }

  const std::string& charset_;
  std::string pending_;
  bool skipping_ = false;
};

}  // namespace

std::optional<std::string> first_failure_line(const std::string& archive, const std::string& charset,
                                              const ReadBudget& budget, const std::function<bool()>& stop) {
  const auto listing = list_archive(archive, 1000, 512 * 1024);
  if (!listing) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + budget.time;
  FailureLines lines(charset);
  std::size_t inflated = 0;
  bool spent = false;
  for (std::size_t index = 0; index < listing->entries.size() && !spent; ++index) {
    EntryStream entry(archive, index);
    if (!entry.ok()) continue;
    lines.restart();
    // An entry's start is read line by line; past budget.scanned bytes of
    // it, only its last budget.scanned bytes are kept, read once it ends.
    std::size_t head = budget.scanned;
    std::string tail;
    bool first = true, more = true, binary = false, gap = false;
    while (more) {
      if ((stop && stop()) || inflated >= budget.inflated || std::chrono::steady_clock::now() >= deadline) {
        spent = true;
        break;
      }
      std::string piece;
      try {
        more = entry.next(piece);
      } catch (const std::runtime_error&) {
        more = false;  // a damaged entry: judged by what could be read
      }
      inflated += piece.size();
      if (first && !piece.empty()) {
        binary = looks_binary(piece.substr(0, 4096));
        if (binary) break;
        first = false;
      }
      if (head > 0) {
        const std::size_t take = std::min(piece.size(), head);
        head -= take;
        const bool ended = !more && take == piece.size();
        if (lines.feed(piece.substr(0, take), ended)) return lines.fatal;
        if (head == 0 && !ended) tail = lines.take_pending() + piece.substr(take);
        continue;
      }
      tail += piece;
      if (tail.size() > 2 * budget.scanned) {
        tail.erase(0, tail.size() - budget.scanned);
        gap = true;
      }
    }
    if (binary || spent || tail.empty()) continue;
    // The tail kept starts inside a line when some of the text was passed.
    if (gap) {
      const std::size_t end = tail.find('\n');
      tail.erase(0, end == std::string::npos ? tail.size() : end + 1);
    }
    lines.restart();
    if (lines.feed(tail, true)) return lines.fatal;
  }
  return lines.first_error;
}

}  // namespace inbox
