// Windows file names are UTF-16 that need not be well formed: a surrogate
// without its partner is a legal character of a name there, and UTF-8
// cannot hold it. Inside the program such a name is WTF-8: UTF-8 that also
// writes a lone surrogate in the three-byte form UTF-8 leaves out, so the
// name still reaches its file. Text for people and for the wire is UTF-8
// proper: utf8::validate turns those three bytes into U+FFFD.
//
// Written here rather than taken from a library: the system's converters
// and the standard's refuse lone surrogates, which is the point.
#ifndef SNAGPOST_COMMON_WTF8_H_
#define SNAGPOST_COMMON_WTF8_H_

#include <cstddef>
#include <cstdio>
#include <string>

#include "common/utf8.h"

namespace wtf8 {

inline bool is_high(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

inline void append_code_point(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 units (wchar_t on Windows) as WTF-8: pairs as their code point,
// a lone surrogate in three bytes.
template <class Unit>
std::string from_utf16(const Unit* units, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned u = static_cast<unsigned>(units[i]) & 0xFFFF;
    if (is_high(u) && i + 1 < n && is_low(static_cast<unsigned>(units[i + 1]) & 0xFFFF)) {
      const unsigned low = static_cast<unsigned>(units[i + 1]) & 0xFFFF;
      append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else {
      append_code_point(out, u);
    }
  }
  return out;
}

// Length of the three bytes at p that write a surrogate, or 0.
inline std::size_t surrogate_length(const unsigned char* p, std::size_t n) {
  return n >= 3 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xBF && (p[2] & 0xC0) == 0x80 ? 3 : 0;
}

// WTF-8 (so UTF-8 too) as UTF-16 units; a byte that starts nothing
// well formed becomes U+FFFD.
template <class Unit>
std::basic_string<Unit> to_utf16(const char* text, std::size_t n) {
  std::basic_string<Unit> out;
  out.reserve(n);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < n;) {
    std::size_t len = utf8::sequence_length(p + i, n - i);
    if (len == 0) len = surrogate_length(p + i, n - i);
    if (len == 0) {
      out += static_cast<Unit>(0xFFFD);
      ++i;
      continue;
    }
    unsigned cp = len == 1 ? p[i] : p[i] & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    if (cp >= 0x10000) {
      out += static_cast<Unit>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<Unit>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<Unit>(cp);
    }
    i += len;
  }
  return out;
}

// The name with each lone surrogate spelled "(U+D83D)", so that it can be
// stored as UTF-8 and says what it stood for; true when it held one.
inline bool mark_lone_surrogates(std::string& name) {
  std::string out;
  bool marked = false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name.data());
  for (std::size_t i = 0; i < name.size();) {
    if (surrogate_length(p + i, name.size() - i) == 3) {
      const unsigned u = ((p[i] & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      char spelled[16];
      std::snprintf(spelled, sizeof spelled, "(U+%04X)", u);
      out += spelled;
      marked = true;
      i += 3;
    } else {
      out += name[i++];
    }
  }
  if (marked) name = out;
  return marked;
}

}  // namespace wtf8

#endif  // SNAGPOST_COMMON_WTF8_H_
