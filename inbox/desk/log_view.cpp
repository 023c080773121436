#include "inbox/desk/log_view.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "inbox/text/words.h"

namespace inbox {

namespace {

// Whether a line's text holds needle (ASCII-lowered), found as the line is
// shown: decoded, without escapes, lowered.
class Finder {
 public:
  Finder(std::string needle, std::string charset)
      : needle_(std::move(needle)),
        charset_(std::move(charset)),
        ascii_(std::all_of(needle_.begin(), needle_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {}
  bool empty() const { return needle_.empty(); }
  bool in_text(const std::string& text) const { return ascii_lower(text).find(needle_) != std::string::npos; }
  // The same answer from the line's bytes, decoding only the lines that may
  // hold it: every code page offered writes ASCII as itself and nothing
  // else as ASCII, so an ASCII needle is in the text only where it is in
  // the bytes, escapes aside.
  bool in_line(std::string_view raw, bool cut) {
    static const Table table;
    lowered_.resize(raw.size());
    unsigned char seen = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(raw[i]);
      lowered_[i] = table.lower[c];
      seen |= table.kind[c];
    }
    const bool escaped = (seen & kEscape) != 0, plain = seen == 0;
    if (plain || (ascii_ && !escaped)) {
      const bool there = std::string_view(lowered_).find(needle_) != std::string_view::npos;
      if (plain || !there) return there;
    }
    return in_text(without_escapes(decode_text(std::string(raw), charset_, cut)));
  }

 private:
  static constexpr unsigned char kEscape = 1, kOther = 2;  // ESC; NUL or not ASCII
  struct Table {
    char lower[256];
    unsigned char kind[256];
    Table() {
      for (int c = 0; c < 256; ++c) {
        lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        kind[c] = c == 0x1b ? kEscape : c == 0 || c >= 0x80 ? kOther : 0;
      }
    }
  };
  std::string needle_, charset_;
  bool ascii_;
  std::string lowered_;  // the line's bytes, ASCII lowered, kept for the next line
};

// The page: from a line on, or the entry's end, of the lines at the
// level asked for.
struct Pager {
  const ScanRequest& request;
  LogScan& scan;
  Finder& finder;
  std::deque<LogLine> ring;  // the end of the entry, for the default view
  std::size_t ring_bytes = 0, page_bytes = 0;
  bool full = false;

  LogLine line(std::size_t number, std::string_view raw, bool cut) const {
    LogLine line;
    line.number = number;
    line.cut = cut;
    line.text = without_escapes(decode_text(std::string(raw), scan.charset, cut));
    line.level = level_of(line.text);
    line.hit = !finder.empty() && finder.in_text(line.text);
    return line;
  }
  // False once the page is full.
  bool place(LogLine line) {
    if (line.level < request.at_least) return !full;
    if (request.from > 0) {
      if (line.number < request.from || full) return !full;
      page_bytes += line.text.size();
      scan.page.push_back(std::move(line));
      full = scan.page.size() >= request.page_lines || page_bytes >= request.page_bytes;
      return !full;
    }
    ring_bytes += line.text.size();
    ring.push_back(std::move(line));
    while (ring.size() > request.page_lines || (ring_bytes > request.page_bytes && ring.size() > 1)) {
      ring_bytes -= ring.front().text.size();
      ring.pop_front();
      scan.end_view = true;
    }
    return true;
  }
  void done() {
    if (request.from == 0) scan.page.assign(std::make_move_iterator(ring.begin()), std::make_move_iterator(ring.end()));
  }
};

// The hits of the whole entry: inflating it is most of a find's time, so
// a big entry is read in parts at once, each from its own access point
// (a few threads for a moment, within the log lane's job).
void find_all(const LineIndex& index, const Finder& finder, LogScan& scan) {
  constexpr uint64_t kPartBytes = 4 << 20;
  constexpr uint64_t kMaxParts = 4;
  const uint64_t parts = std::max<uint64_t>(1, std::min(kMaxParts, index.place.size / kPartBytes));
  std::vector<uint64_t> firsts{1};  // each part's first line, then the line past the end
  for (uint64_t p = 1; p < parts; ++p) {
    const auto at = std::lower_bound(index.starts.begin(), index.starts.end(), index.place.size * p / parts);
    const uint64_t line = static_cast<uint64_t>(at - index.starts.begin()) * index.every + 1;
    if (line > firsts.back() && line <= index.lines) firsts.push_back(line);
  }
  firsts.push_back(index.lines + 1);
  struct Part {
    std::size_t found = 0, first = 0;
    std::exception_ptr error;
  };
  std::vector<Part> results(firsts.size() - 1);
  auto run = [&](std::size_t p) {
    Finder own = finder;
    try {
      index.lines_between(firsts[p], firsts[p + 1] - 1, [&](uint64_t n, std::string_view raw, bool cut) {
        if (own.in_line(raw, cut)) {
          ++results[p].found;
          if (results[p].first == 0) results[p].first = n;
        }
        return true;
      });
    } catch (...) {
      results[p].error = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t p = 1; p < results.size(); ++p) threads.emplace_back(run, p);
  run(0);
  for (std::thread& t : threads) t.join();
  for (const Part& part : results) {
    if (part.error) std::rethrow_exception(part.error);
    scan.found += part.found;
    if (scan.first_found == 0) scan.first_found = part.first;
  }
}

// The scan of an indexed entry: the counts and marks from the index, the
// hits from one pass that decodes only what may hold them, and the page
// from the nearest access point.
void scan_indexed(const LineIndex& index, const ScanRequest& request, Finder& finder, LogScan& scan) {
  scan.lines = index.lines;
  std::vector<uint64_t> shown;  // with a level asked for: the lines at it that the page may take
  uint64_t qualifying = 0;
  for (uint32_t l : index.leveled) {
    const uint64_t n = LineIndex::number(l);
    if (LineIndex::level(l) >= Level::Error) {
      ++scan.marked_count;
      if (scan.marked.size() < request.max_marked) scan.marked.push_back(n);
    }
    if (request.at_least == Level::None || LineIndex::level(l) < request.at_least) continue;
    ++qualifying;
    if (request.from == 0 || (n >= request.from && shown.size() < request.page_lines)) shown.push_back(n);
  }
  if (!finder.empty()) find_all(index, finder, scan);
  Pager pager{request, scan, finder};
  uint64_t first = request.from, last = index.lines;
  if (request.at_least != Level::None) {
    if (request.from == 0 && shown.size() > request.page_lines) shown.erase(shown.begin(), shown.end() - request.page_lines);
    if (shown.empty()) return;
    first = shown.front();
    last = shown.back();
    scan.end_view = request.from == 0 && qualifying > shown.size();
  } else if (request.from == 0) {
    first = index.lines > request.page_lines ? index.lines - request.page_lines + 1 : 1;
    scan.end_view = first > 1;
  }
  auto next = shown.begin();
  index.lines_between(first, last, [&](uint64_t n, std::string_view raw, bool cut) {
    if (request.at_least != Level::None) {
      if (next == shown.end() || *next != n) return true;
      ++next;
    }
    return pager.place(pager.line(n, raw, cut));
  });
  pager.done();
}

}  // namespace

std::optional<LogScan> scan_entry(const std::string& archive, uint64_t index, const ScanRequest& request,
                                  LineIndexes* indexes) {
  EntryStream entry(archive, index);
  if (!entry.ok()) return std::nullopt;
  LogScan scan;
  scan.name = entry.name();
  scan.name_utf8 = entry.name_utf8();
  scan.size = entry.size();
  std::string piece;
  bool more = true;
  try {
    while (more && piece.empty()) more = entry.next(piece);
  } catch (const std::runtime_error& e) {
    scan.damaged = true;
    scan.damage = e.what();
    more = false;
  }
  scan.head = piece.substr(0, 4096);
  scan.charset = request.charset.empty() ? suggested_charset(piece, request.configured) : request.charset;
  if (looks_binary(scan.head)) {
    scan.binary = true;
    return scan;
  }
  Finder finder(ascii_lower(request.find), scan.charset);
  if (indexes != nullptr && !scan.damaged) {
    try {
      const auto kept = indexes->get(archive, index, scan.charset, request.line_bytes);
      if (kept && kept->lines > 0) {
        scan_indexed(*kept, request, finder, scan);
        return scan;
      }
    } catch (const std::runtime_error&) {
      // The archive changed under the index: it is read the slow way.
      scan.page.clear();
      scan.marked.clear();
      scan.lines = scan.marked_count = scan.found = scan.first_found = 0;
      scan.end_view = false;
    }
  }
  Pager pager{request, scan, finder};
  LineSplitter splitter(request.line_bytes);
  const LineSplitter::Sink take = [&](std::string_view raw, bool cut, uint64_t) {
    LogLine line = pager.line(++scan.lines, raw, cut);
    if (line.level >= Level::Error) {
      ++scan.marked_count;
      if (scan.marked.size() < request.max_marked) scan.marked.push_back(line.number);
    }
    if (line.hit) {
      ++scan.found;
      if (scan.first_found == 0) scan.first_found = line.number;
    }
    pager.place(std::move(line));
    return true;
  };
  try {
    splitter.feed(piece.data(), piece.size(), take);
    while (more) {
      piece.clear();
      more = entry.next(piece);
      splitter.feed(piece.data(), piece.size(), take);
    }
  } catch (const std::runtime_error& e) {
    scan.damaged = true;
    scan.damage = e.what();
  }
  splitter.finish(take);
  if (scan.lines == 0) take("", false, 0);
  pager.done();
  return scan;
}

std::string hex_view(const std::string& bytes) {
  std::string out;
  char cell[32];
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    std::snprintf(cell, sizeof cell, "%08zx  ", at);
    out += cell;
    std::string printable;
    for (std::size_t i = at; i < at + 16; ++i) {
      if (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::snprintf(cell, sizeof cell, "%02x ", c);
        out += cell;
        printable += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
      } else {
        out += "   ";
      }
    }
    out += " " + printable + "\n";
  }
  return out;
}

}  // namespace inbox
