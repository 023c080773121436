// Reading one log out of a report's archive for the staff's viewer: the
// entry is inflated in memory, piece by piece, never unpacked to disk; its
// text is decoded from UTF-8 or the reporter's ANSI code page, and lines
// that tell of a failure are found.
#ifndef SNAGPOST_INBOX_LOG_VIEW_H_
#define SNAGPOST_INBOX_LOG_VIEW_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <deque>

#include "inbox/logs/archive.h"
#include "inbox/logs/line_index.h"
#include "inbox/logs/lines.h"

namespace inbox {

struct LogLine {
  std::size_t number = 0;
  std::string text;  // decoded, without escapes, at most the line cap
  bool cut = false;  // the line went on past the cap
  Level level = Level::None;
  bool hit = false;  // holds the text searched for
};

struct ScanRequest {
  std::size_t from = 0;   // the page's first line; 0: all of a short entry, the end of a long one
  std::string find;       // ASCII letters in either case
  Level at_least = Level::None;  // only lines of this level or worse on the page
  std::string charset;    // for lines that are not UTF-8; empty: suggested_charset's of configured
  std::string configured = "WINDOWS-1252";
  std::string names;      // the code page of the archive's names without the UTF-8 flag
  bool names_chosen = false;  // by staff, not detected: the page's links keep it
  std::size_t page_lines = 2000;
  std::size_t page_bytes = 1 << 20;
  std::size_t line_bytes = 64 * 1024;
  std::size_t max_marked = 100000;  // the marked lines' numbers kept for links
};

// One entry read through once, streamed: a page of its lines, and of all of
// it the line count, the lines that tell of a failure and the search hits.
struct LogScan {
  std::string name;
  bool name_utf8 = false;  // the archive flags the name as UTF-8
  uint64_t size = 0;
  std::string charset;       // what the lines were decoded with
  bool binary = false;
  std::string head;          // the first 4 KiB, for a dump's hex view
  bool damaged = false;
  std::string damage;
  std::vector<LogLine> page;
  std::size_t lines = 0;
  std::vector<std::size_t> marked;  // ERROR and FATAL lines' numbers, the first max_marked
  std::size_t marked_count = 0;
  std::size_t first_found = 0, found = 0;
  bool end_view = false;     // the page is the entry's end, chosen for a long entry
};
// With indexes, an entry that has one (or gets one now) is read by it: the
// same scan, without reading all of it again.
std::optional<LogScan> scan_entry(const std::string& archive, uint64_t index, const ScanRequest& request,
                                  LineIndexes* indexes = nullptr);

// Offset, sixteen bytes in hex and their printable characters, a line each.
std::string hex_view(const std::string& bytes);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOG_VIEW_H_
