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

namespace inbox {

// The code pages the viewer offers for text that is not UTF-8.
extern const char* const kLogCharsets[6];

struct EntryHead {
  std::string name;
  uint64_t size = 0;     // as the archive says
  std::string bytes;     // the first bytes, at most the cap
  bool cut = false;      // the entry goes on past the cap
  bool damaged = false;  // reading stopped at an error
  std::string damage;    // what went wrong, for the page
};

// The start of entry index (0-based, archive order) of the archive, at
// most cap bytes; nothing when the archive cannot be opened or has no such
// entry. A damaged entry gives what could be read before the damage.
std::optional<EntryHead> read_entry_head(const std::string& archive, uint64_t index, std::size_t cap);

// The whole of one entry in pieces, for its download.
class EntryStream {
 public:
  EntryStream(const std::string& archive, uint64_t index);
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Appends the next piece; false after the last (or at damage).
  bool next(std::string& out);

 private:
  void* zip_ = nullptr;
  bool ok_ = false;
  std::string name_;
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

// Offset, sixteen bytes in hex and their printable characters, a line each.
std::string hex_view(const std::string& bytes);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOG_VIEW_H_
