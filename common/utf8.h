// UTF-8 checks shared by both sides of the platform layer: Unicode's table
// of well-formed byte sequences (no overlong forms, no surrogates, nothing
// past U+10FFFF). Library converters let some of those through, so text is
// checked here.
#ifndef SNAGPOST_COMMON_UTF8_H_
#define SNAGPOST_COMMON_UTF8_H_

#include <cstddef>
#include <string>

namespace utf8 {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence at p (of at most n bytes), or 0 when
// none starts there.
inline std::size_t sequence_length(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (len > n || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// The text with every byte that starts no well-formed sequence replaced
// by U+FFFD; well-formed text comes back unchanged.
inline std::string validate(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t len = sequence_length(p + pos, text.size() - pos);
    if (len == 0) {
      out += kReplacement;
      ++pos;
    } else {
      out.append(text, pos, len);
      pos += len;
    }
  }
  return out;
}

// Byte length of the character at text[0]; 1 for a byte that starts none.
inline std::size_t char_length(const char* text, std::size_t n) {
  if (n == 0) return 0;
  const std::size_t len = sequence_length(reinterpret_cast<const unsigned char*>(text), n);
  return len == 0 ? 1 : len;
}

}  // namespace utf8

#endif  // SNAGPOST_COMMON_UTF8_H_
