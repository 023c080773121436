/*
 * Turns raw log bytes into UTF-8 for display and judges how grave a line is, keeping no state
 * between calls. Bytes that are already valid UTF-8 stay as they are; others go through iconv from
 * a named code page, and the result is validated again. The charset suggestion tries real
 * decodings on a sample of at most 64 KiB and falls back on the configured name. Level detection
 * works on whole words, so escapes have to be removed first: in "\x1b[31mERROR" the word would be
 * "31mERROR", which matches nothing.
 */
#include "inbox/logs/lines.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "common/iconv_utf8.h"
#include "common/utf8.h"

namespace inbox {

// The first entry doubles as the fallback of decode_text for a name not listed here, so the order
// matters.
const char* const kLogCharsets[6] = {"WINDOWS-1252", "GBK", "SHIFT_JIS", "EUC-KR", "WINDOWS-1251", "BIG5"};

bool looks_binary(const std::string& head) {
  const std::size_t n = std::min<std::size_t>(head.size(), 4096);
  std::size_t controls = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(head[i]);
    if (c == 0) return true;
    // ESC is let through with the whitespace controls, because coloured console output is full of
    // it.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) ++controls;
  }
  // More than a tenth must be controls: of 4096 bytes, 410 make a dump and 409 do not. An empty
  // head gives 0 > 0 and counts as text.
  return controls * 10 > n;
}

// The length of bytes without an incomplete UTF-8 sequence at its end.
std::size_t without_cut_character(const std::string& bytes) {
  // Three steps back are enough, since the longest UTF-8 sequence has four bytes and an incomplete
  // one at most three.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // The lead byte tells how many bytes the character needs. For "a" E2 82 it is found at back =
    // 2 and needs 3, so the length is 1; with AC added, back is 3 and everything stays.
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

std::string decode_text(const std::string& bytes, const std::string& charset, bool cut) {
  // Text cut at a cap may end inside a character: that alone is no reason
  // to take it for another code page, and the half character goes.
  const std::string body = cut ? bytes.substr(0, without_cut_character(bytes)) : bytes;
  const std::string valid = utf8::validate(body);
  if (valid == body) return valid;
  const bool known = std::any_of(std::begin(kLogCharsets), std::end(kLogCharsets),
                                 [&](const char* c) { return boost::algorithm::iequals(c, charset); });
  // All of bytes is converted, not body: the trimming followed UTF-8 rules, which mean nothing in
  // another code page. If iconv gives nothing, the validated UTF-8 is returned with its
  // replacements.
  const auto converted = iconv_to_utf8(bytes, known ? charset.c_str() : kLogCharsets[0]);
  return converted ? utf8::validate(*converted) : valid;
}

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
  // Without a newline the whole sample is tried. The newline byte is a safe place to cut, as it is
  // never the second byte of a GBK or Shift-JIS character.
  const std::string whole = line_end == std::string::npos ? sample : sample.substr(0, line_end + 1);
  std::vector<std::string> order{"GBK", "SHIFT_JIS"};
  if (boost::algorithm::iequals(configured, "SHIFT_JIS")) std::swap(order[0], order[1]);
  if (std::find_if(order.begin(), order.end(), [&](const std::string& c) { return boost::algorithm::iequals(c, configured); }) !=
          order.end() && decodes_cleanly(whole, configured.c_str())) {
    return configured;
  }
  // A configured name outside the pair, such as WINDOWS-1252, also gets here and yields to
  // whichever of the two decodes without a replacement character.
  for (const std::string& c : order) {
    if (decodes_cleanly(whole, c.c_str())) return c;
  }
  return configured;
}

std::string names_charset(const std::vector<std::string>& names, const std::string& configured) {
  std::string all;
  // The newline after each name keeps the last one in the test, as suggested_charset drops what
  // follows the final line end.
  for (const std::string& name : names) all += name + "\n";
  return suggested_charset(all, configured);
}

const char* known_charset(const std::string& name) {
  for (const char* c : kLogCharsets) {
    if (boost::algorithm::iequals(c, name)) return c;
  }
  return nullptr;
}

namespace {

// ASCII, as the C locale has it: a word of a log line is never a word of
// another script, and the locale's facets cost more than the line.
bool word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

Level word_level(std::string_view lower) {
  if (lower == "fatal" || lower == "critical") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  return Level::None;
}

Level letter_level(char c) {
  switch (c) {
    case 'F': return Level::Fatal;
    case 'E': return Level::Error;
    case 'W': return Level::Warn;
    default: return Level::None;
  }
}

}  // namespace

Level level_of(const std::string& line) {
  Level found = Level::None;
  for (std::size_t i = 0; i < line.size();) {
    if (!word_char(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && word_char(line[end])) ++end;
    const std::size_t size = end - i;
    const char before = i > 0 ? line[i - 1] : ' ';
    const char after = end < line.size() ? line[end] : ' ';
    // The marks must match on both sides, so "[E]" is a field and "[E)" is not.
    const bool bracketed = (before == '[' && after == ']') || (before == '<' && after == '>') ||
                           (before == '(' && after == ')') || (before == '|' && after == '|');
    Level level = Level::None;
    if (size == 1) {
      // "[E]", and logcat's "E/Tag": the letter stands alone at a field's start.
      const bool slash = after == '/' && (i == 0 || before == ' ' || before == '\t') && end + 1 < line.size() &&
                         std::isalpha(static_cast<unsigned char>(line[end + 1]));
      if (bracketed || slash) level = letter_level(line[i]);
    } else if (size <= 8) {
      // Eight bytes hold the longest level word, "critical"; the size test above keeps longer
      // words out of the buffer.
      char lower[8];
      bool capitals = true;
      for (std::size_t k = 0; k < size; ++k) {
        const char c = line[i + k];
        capitals = capitals && !(c >= 'a' && c <= 'z');
        lower[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      const Level named = word_level(std::string_view(lower, size));
      // "Error: disk" counts for its colon and "ERROR" for its capitals, while "an error occurred"
      // has neither. "errors=0" fails earlier, because the whole word is "errors".
      if (named != Level::None && (capitals || bracketed || after == ':')) level = named;
    }
    // Relies on the enum's order, None to Fatal: the gravest word wins wherever it stands, and
    // nothing can outrank Fatal.
    if (level > found) found = level;
    if (found == Level::Fatal) break;
    i = end;
  }
  return found;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    default: return "";
  }
}

std::string without_escapes(const std::string& line) {
  if (line.find('\x1b') == std::string::npos) return line;
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\x1b') {
      out += line[i++];
      continue;
    }
    ++i;
    if (i < line.size() && line[i] == '[') {  // CSI: parameters, then one final byte
      ++i;
      while (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x20 && static_cast<unsigned char>(line[i]) <= 0x3F) ++i;
      while (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x20 && static_cast<unsigned char>(line[i]) <= 0x2F) ++i;
      // The final byte goes too, so "\x1b[31mERROR" becomes "ERROR". A sequence broken off by the
      // line's end simply vanishes.
      if (i < line.size()) ++i;
    } else if (i < line.size() && line[i] == ']') {  // OSC: up to BEL or ESC backslash
      const std::size_t bel = line.find('\a', i);
      const std::size_t st = line.find("\x1b\\", i);
      const std::size_t end = std::min(bel, st);
      // npos is the largest value, so min picks the nearer terminator that exists. BEL takes one
      // byte, ESC backslash two; with neither, the rest of the line is dropped.
      i = end == std::string::npos ? line.size() : end + (end == bel ? 1 : 2);
    } else if (i < line.size()) {
      ++i;  // a two-byte escape
    }
  }
  return out;
}

}  // namespace inbox
