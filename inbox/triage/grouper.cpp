#include "inbox/triage/grouper.h"

#include <ctime>
#include <iostream>

#include "inbox/desk/archive.h"
#include "inbox/desk/log_view.h"
#include "inbox/store/search.h"
#include "inbox/triage/signature.h"

namespace inbox {
namespace {

// A line longer than this is judged by its start.
constexpr std::size_t kLineBytes = 64 * 1024;

std::string utc_seconds_ago(std::chrono::seconds ago) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(ago.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

namespace {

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

Grouper::~Grouper() { stop(std::chrono::milliseconds(500)); }

Placement Grouper::placement(const Unplaced& r) {
  Placement p;
  try {
    p = read_placement(r);
  } catch (const std::exception& e) {
    // One report's archive must not hold up the others: it is grouped by its title.
    std::cerr << "snagpost-inbox: report " << r.id << "'s archive could not be read for grouping: " << e.what() << "\n";
    p = Placement{};
    p.signature = signature(r.game, r.title, "");
  }
  p.report = r.id;
  p.title = r.title;
  p.game = r.game;
  p.logurl = r.logurl;
  p.read_settled = r.settled;
  return p;
}

Placement Grouper::read_placement(const Unplaced& r) {
  Placement p;
  p.settled = 2;
  std::optional<std::string> path;
  if (!r.logurl.empty() && !config_.storage.empty()) path = archive_path(config_.storage, r.logurl);
  // A pass stopping for the service's end leaves a long archive half read;
  // its batch is not placed (see pass) and waits for the next start.
  const auto line =
      path ? first_failure_line(*path, config_.log_charset, config_.read, [this] { return stopping(); }) : std::nullopt;
  if (line) {
    p.logline = *line;
  } else if (!r.logurl.empty() && !config_.storage.empty() && r.received > utc_seconds_ago(config_.archive_wait)) {
    p.settled = 1;  // by its title until the archive is there
  }
  p.signature = signature(r.game, r.title, p.logline);
  return p;
}

std::size_t Grouper::pass() {
  // The search words of the reports posted since, off their posts' path:
  // a few batches a pass, so grouping goes on under any load.
  words_behind_ = false;
  for (int round = 0; round < kWordRounds && !stopping(); ++round) {
    words_behind_ = sql::fill_pending_words(book_.store(), kWordBatch) == static_cast<std::size_t>(kWordBatch);
    if (!words_behind_) break;
  }
  std::size_t placed = 0;
  std::vector<Placement> batch;
  for (const Unplaced& r : book_.unplaced(0, 0, config_.batch)) batch.push_back(placement(r));
  if (stopping() || !book_.place(batch)) return 0;
  placed += batch.size();
  const auto now = std::chrono::steady_clock::now();
  if (now - retried_ >= config_.retry_every) {
    retried_ = now;
    int64_t after = 0;
    for (;;) {
      const std::vector<Unplaced> waiting = book_.unplaced(1, after, config_.batch);
      batch.clear();
      for (const Unplaced& r : waiting) {
        Placement p = placement(r);
        if (p.settled == 2) batch.push_back(std::move(p));
      }
      if (stopping() || !book_.place(batch)) break;
      placed += batch.size();
      if (waiting.size() < static_cast<std::size_t>(config_.batch)) break;
      after = waiting.back().id;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
  }
  return placed;
}

bool Grouper::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void Grouper::start() { thread_ = std::thread([this] { run(); }); }

void Grouper::run() {
  for (;;) {
    bool full = false;
    try {
      full = pass() >= static_cast<std::size_t>(config_.batch) || words_behind_;
    } catch (const std::exception& e) {
      std::cerr << "snagpost-inbox: grouping reports failed, trying again: " << e.what() << "\n";
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!full) wake_.wait_for(lock, config_.interval, [this] { return stopping_; });
    if (stopping_) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  wake_.notify_all();
}

bool Grouper::stop(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  if (!wake_.wait_for(lock, wait, [this] { return ended_; })) {
    lock.unlock();
    thread_.detach();
    return false;
  }
  lock.unlock();
  thread_.join();
  return true;
}

}  // namespace inbox
