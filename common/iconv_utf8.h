// Text of a named code page as UTF-8 through the C library's iconv (POSIX
// only): a byte that starts no character there becomes U+FFFD, so no text
// is dropped for its encoding.
#ifndef SNAGPOST_COMMON_ICONV_UTF8_H_
#define SNAGPOST_COMMON_ICONV_UTF8_H_

#include <iconv.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/utf8.h"

// Nothing when iconv does not know codeset.
inline std::optional<std::string> iconv_to_utf8(const std::string& text, const char* codeset) {
  iconv_t cd = iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char buffer[4096];
  while (in_left > 0) {
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    const size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ or EINVAL: one byte that starts no character of the code page.
    out += utf8::kReplacement;
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

#endif  // SNAGPOST_COMMON_ICONV_UTF8_H_
