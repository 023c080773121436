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

namespace inbox {

// The code pages the viewer offers for text that is not UTF-8.
extern const char* const kLogCharsets[6];

// The whole of one entry in pieces, for its download.
class EntryStream {
 public:
  EntryStream(const std::string& archive, uint64_t index);
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  uint64_t size() const { return size_; }  // as the archive says
  // Appends the next piece; false after the last (or at damage).
  bool next(std::string& out);

 private:
  void* zip_ = nullptr;
  bool ok_ = false;
  std::string name_;
  uint64_t size_ = 0;
};

// Whether the start of an entry is a dump rather than text: a NUL byte,
// or many control bytes.
bool looks_binary(const std::string& head);

// The text as UTF-8: as it is when it is UTF-8, else from charset, a name
// of kLogCharsets (another name means the first); bytes that form no
// character become U+FFFD. cut: the bytes stop at a cap, so a character
// cut in two at their end is dropped.
std::string decode_text(const std::string& bytes, const std::string& charset, bool cut = false);

// A log line's level, by the token that logs write for it: FATAL, ERROR,
// WARN or WARNING as a word in capitals; the same words in any case as a
// field ("[Error]", "<warning>", "Error:"); and one-letter levels as
// "[E]" or "E/Tag" write them. Not by "error" anywhere: "errors=0" is no
// failure.
enum class Level { None, Warn, Error, Fatal };
Level level_of(const std::string& line);
// "warn", "error", "fatal" (and "" for None): as filters and classes name them.
const char* level_name(Level level);

// Whether a line tells of a failure: ERROR or FATAL.
inline bool is_marked(const std::string& line) { return level_of(line) >= Level::Error; }

// The line without terminal escapes (colours, cursor moves): logs written
// for a console carry them, and a page would show them as boxes.
std::string without_escapes(const std::string& line);

// The code page to offer first for an entry that starts with head: one of
// GBK and Shift-JIS when the head is not UTF-8 and decodes in it without a
// fault (configured first, when it is one of them), else configured.
std::string suggested_charset(const std::string& head, const std::string& configured);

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
  std::size_t page_lines = 2000;
  std::size_t page_bytes = 1 << 20;
  std::size_t line_bytes = 64 * 1024;
  std::size_t max_marked = 100000;  // the marked lines' numbers kept for links
};

// One entry read through once, streamed: a page of its lines, and of all of
// it the line count, the lines that tell of a failure and the search hits.
struct LogScan {
  std::string name;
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
std::optional<LogScan> scan_entry(const std::string& archive, uint64_t index, const ScanRequest& request);

// Offset, sixteen bytes in hex and their printable characters, a line each.
std::string hex_view(const std::string& bytes);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOG_VIEW_H_
