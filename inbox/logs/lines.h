// What a log's lines say: their text as UTF-8 whatever the code page they
// were written in, and their level, the same for the staff's viewer and for
// the grouper that looks for a report's failure line.
#ifndef SNAGPOST_INBOX_LOGS_LINES_H_
#define SNAGPOST_INBOX_LOGS_LINES_H_

#include <cstddef>
#include <string>
#include <vector>

namespace inbox {

// The code pages the viewer offers for text that is not UTF-8.
extern const char* const kLogCharsets[6];

// The code page to offer first for an entry that starts with head: one of
// GBK and Shift-JIS when the head is not UTF-8 and decodes in it without a
// fault (configured first, when it is one of them), else configured.
std::string suggested_charset(const std::string& head, const std::string& configured);

// The same for an archive's entry names, those without the UTF-8 flag,
// judged together: the code page that decodes them all cleanly.
std::string names_charset(const std::vector<std::string>& names, const std::string& configured);

// The name of kLogCharsets that name is, in any case; nullptr for another.
const char* known_charset(const std::string& name);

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

// The length of bytes without an incomplete UTF-8 sequence at its end.
std::size_t without_cut_character(const std::string& bytes);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOGS_LINES_H_
