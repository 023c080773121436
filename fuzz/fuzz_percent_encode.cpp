// A percent-encoded name holds only unreserved bytes and %XX, and decodes
// back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/percent_encode.h"

namespace {

// Takes upper-case digits only, so an encoder that wrote "%2f" for "%2F" would be caught here too.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string encoded = percent_encode(in);
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      // Both digits must exist: "%2" at the end aborts, while for "%2F" the last index, 2, is
      // still below the size, 3.
      if (i + 2 >= encoded.size()) std::abort();
      // "%2F" gives 2 * 16 + 15 = 47, the byte of "/".
      decoded.push_back(static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2])));
      i += 2;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~') {
      decoded.push_back(c);
    } else {
      std::abort();
    }
  }
  if (decoded != in) std::abort();
  return 0;
}
