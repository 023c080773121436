#include "inbox/desk/log_view.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/iconv_utf8.h"
#include "common/utf8.h"
#include "inbox/text/words.h"

namespace inbox {

namespace {

bool decodes_cleanly(const std::string& bytes, const char* charset) {
  const auto converted = iconv_to_utf8(bytes, charset);
  return converted && converted->find(utf8::kReplacement) == std::string::npos;
}

}  // namespace

std::string suggested_charset(const std::string& head, const std::string& configured) {
  const std::string sample = head.substr(0, without_cut_character(head.substr(0, 64 * 1024)));
  if (utf8::validate(sample) == sample) return configured;
  // Cut where a line ends, so no character is cut in two.
  const std::size_t line_end = sample.rfind('\n');
  const std::string whole = line_end == std::string::npos ? sample : sample.substr(0, line_end + 1);
  std::vector<std::string> order{"GBK", "SHIFT_JIS"};
  if (boost::algorithm::iequals(configured, "SHIFT_JIS")) std::swap(order[0], order[1]);
  if (std::find_if(order.begin(), order.end(), [&](const std::string& c) { return boost::algorithm::iequals(c, configured); }) !=
          order.end() && decodes_cleanly(whole, configured.c_str())) {
    return configured;
  }
  for (const std::string& c : order) {
    if (decodes_cleanly(whole, c.c_str())) return c;
  }
  return configured;
}

std::optional<LogScan> scan_entry(const std::string& archive, uint64_t index, const ScanRequest& request) {
  EntryStream entry(archive, index);
  if (!entry.ok()) return std::nullopt;
  LogScan scan;
  scan.name = entry.name();
  scan.size = entry.size();
  const std::string needle = ascii_lower(request.find);
  std::deque<LogLine> ring;  // the end of the entry, for the default view
  std::size_t ring_bytes = 0, page_bytes = 0;
  bool page_full = false;
  auto take = [&](const std::string& raw, bool cut) {
    LogLine line;
    line.number = ++scan.lines;
    line.cut = cut;
    line.text = without_escapes(decode_text(raw, scan.charset, cut));
    line.level = level_of(line.text);
    if (line.level >= Level::Error) {
      ++scan.marked_count;
      if (scan.marked.size() < request.max_marked) scan.marked.push_back(line.number);
    }
    if (!needle.empty() && ascii_lower(line.text).find(needle) != std::string::npos) {
      line.hit = true;
      ++scan.found;
      if (scan.first_found == 0) scan.first_found = line.number;
    }
    if (line.level < request.at_least) return;
    if (request.from > 0) {
      if (line.number < request.from || page_full) return;
      page_bytes += line.text.size();
      scan.page.push_back(std::move(line));
      page_full = scan.page.size() >= request.page_lines || page_bytes >= request.page_bytes;
    } else {
      ring_bytes += line.text.size();
      ring.push_back(std::move(line));
      while (ring.size() > request.page_lines || (ring_bytes > request.page_bytes && ring.size() > 1)) {
        ring_bytes -= ring.front().text.size();
        ring.pop_front();
        scan.end_view = true;
      }
    }
  };
  std::string pending;
  bool first = true, skipping = false;
  try {
    for (bool more = true; more;) {
      std::string piece;
      more = entry.next(piece);
      if (first && (!piece.empty() || !more)) {
        first = false;
        scan.head = piece.substr(0, 4096);
        scan.charset = request.charset.empty() ? suggested_charset(piece, request.configured) : request.charset;
        if (looks_binary(scan.head)) {
          scan.binary = true;
          return scan;
        }
      }
      pending += piece;
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = pending.find('\n', start);
        if (end == std::string::npos) break;
        std::size_t length = end - start;
        if (length > 0 && pending[start + length - 1] == '\r') --length;
        if (skipping) {
          skipping = false;
        } else {
          take(pending.substr(start, std::min(length, request.line_bytes)), length > request.line_bytes);
        }
        start = end + 1;
      }
      pending.erase(0, start);
      // A line with no end in sight: its start is the line, the rest is
      // skipped up to its end, so memory stays at the cap.
      if (skipping) {
        pending.clear();
      } else if (pending.size() > request.line_bytes) {
        take(pending.substr(0, request.line_bytes), true);
        pending.clear();
        skipping = true;
      }
    }
  } catch (const std::runtime_error& e) {
    scan.damaged = true;
    scan.damage = e.what();
  }
  if (!pending.empty() && !skipping) take(pending, false);
  if (scan.lines == 0) take("", false);
  if (request.from == 0) scan.page.assign(std::make_move_iterator(ring.begin()), std::make_move_iterator(ring.end()));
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
