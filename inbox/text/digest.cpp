/*
 * Hashes the bytes in one call and writes each digest byte as two digits, high half first: 32
 * bytes give 64 characters.
 */
#include "inbox/text/digest.h"

#include <openssl/sha.h>

namespace inbox {

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 0x0F];
  }
  return out;
}

}  // namespace inbox
