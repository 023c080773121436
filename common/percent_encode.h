// Percent-encoding for text put into a URL: every byte but
// A-Z a-z 0-9 - . _ ~ becomes %XX, so the text cannot change where in the
// URL it lands.
#ifndef SNAGPOST_COMMON_PERCENT_ENCODE_H_
#define SNAGPOST_COMMON_PERCENT_ENCODE_H_

#include <string>

inline std::string percent_encode(const std::string& bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

#endif  // SNAGPOST_COMMON_PERCENT_ENCODE_H_
