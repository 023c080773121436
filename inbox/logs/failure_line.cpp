#include "inbox/logs/failure_line.h"

#include <algorithm>
#include <stdexcept>

#include <re2/re2.h>

#include "inbox/logs/archive.h"
#include "inbox/logs/lines.h"
#include "inbox/logs/minidump.h"

namespace inbox {
namespace {

// A line longer than this is judged by its start.
constexpr std::size_t kLineBytes = 64 * 1024;

// The lines of a stretch of text fed in pieces, judged by what they say:
// a crash site, a rule's capture, the first FATAL and ERROR lines.
class FailureLines {
 public:
  FailureLines(const std::string& charset, const LineRules* rules) : charset_(charset), rules_(rules) {}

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
  // True once a crash site is found; last: no more of the stretch follows.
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

  FailureRead read;

 private:
  // True once a crash site is found: nothing later ranks above it.
  bool judge(const std::string& line, bool cut) {
    std::optional<std::string> text;
    auto decoded = [&]() -> const std::string& {
      if (!text) text = decode_text(line, charset_, cut);
      return *text;
    };
    // Every site line holds "+0x": the pattern runs on those alone.
    if (line.find("+0x") != std::string::npos) {
      if (auto site = crash_site_of_line(decoded())) {
        read.site = std::move(site);
        read.site_line = decoded();
        return true;
      }
    }
    if (rules_ && read.capture.empty() && rules_->captures()) {
      read.capture = rules_->capture(decoded());
      if (!read.capture.empty()) read.capture_line = decoded();
    }
    const Level level = level_of(line);
    std::string& slot = level == Level::Fatal ? read.fatal : read.error;
    if (level >= Level::Error && slot.empty() && !(rules_ && rules_->excluded(decoded()))) slot = decoded();
    return false;
  }

  const std::string& charset_;
  const LineRules* rules_;
  std::string pending_;
  bool skipping_ = false;
};

}  // namespace

std::optional<FailureRead> read_failure(const std::string& archive, const std::string& charset,
                                        const ReadBudget& budget, const std::function<bool()>& stop,
                                        const LineRules* rules) {
  const auto listing = list_archive(archive, 1000, 512 * 1024);
  if (!listing) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + budget.time;
  FailureLines lines(charset, rules);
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
        if (lines.feed(piece.substr(0, take), ended)) return lines.read;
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
    if (lines.feed(tail, true)) return lines.read;
  }
  return lines.read;
}

std::optional<std::string> first_failure_line(const std::string& archive, const std::string& charset,
                                              const ReadBudget& budget, const std::function<bool()>& stop) {
  const auto read = read_failure(archive, charset, budget, stop);
  if (!read) return std::nullopt;
  // A site line is a failure line by its level like any other.
  if (read->site && level_of(read->site_line) == Level::Fatal) return read->site_line;
  if (!read->fatal.empty()) return read->fatal;
  if (read->site && level_of(read->site_line) == Level::Error && read->error.empty()) return read->site_line;
  return read->error;
}

namespace {

// The exception codes the dump reader names (see exception_name): a log
// line that names one by its name is read as its code.
constexpr std::uint32_t kNamedCodes[] = {
    0x80000003, 0x80000004, 0x80000002, 0xC0000005, 0xC0000006, 0xC0000008, 0xC000001D, 0xC0000025,
    0xC0000026, 0xC000008C, 0xC000008D, 0xC000008E, 0xC000008F, 0xC0000090, 0xC0000091, 0xC0000092,
    0xC0000093, 0xC0000094, 0xC0000095, 0xC0000096, 0xC00000FD, 0xC0000374, 0xC0000409, 0xC0000417,
    0xE06D7363};

std::uint32_t code_of(const std::string& name) {
  for (std::uint32_t code : kNamedCodes) {
    if (exception_name(code) == name) return code;
  }
  return 0;
}

}  // namespace

std::optional<CrashSite> crash_site_of_line(const std::string& line) {
  // Fixed patterns, compiled once; RE2 runs in time linear in the line.
  static const RE2 module(R"(([A-Za-z0-9_.\-]{1,200}\.(?i:exe|dll))\+0x([0-9A-Fa-f]{1,16})\b)");
  static const RE2 name(R"(\b((?:EXCEPTION|STATUS)_[A-Z_]{3,60})\b)");
  static const RE2 code(R"(\b0x([CcEe8][0-9A-Fa-f]{7})\b)");
  std::string module_name, offset, code_text;
  if (!RE2::PartialMatch(line, module, &module_name, &offset)) return std::nullopt;
  CrashSite site;
  if (RE2::PartialMatch(line, name, &site.code_name)) site.code = code_of(site.code_name);
  if (site.code == 0 && RE2::PartialMatch(line, code, &code_text)) {
    site.code = static_cast<std::uint32_t>(std::stoul(code_text, nullptr, 16));
    site.code_name = exception_name(site.code);
  }
  if (site.code == 0) return std::nullopt;
  site.module = module_name;
  site.offset = std::stoull(offset, nullptr, 16);
  return site;
}

}  // namespace inbox
