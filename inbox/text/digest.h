// The digests that stand for texts: a document's dedupe key, a group's
// signature, a long value's index key.
#ifndef SNAGPOST_INBOX_TEXT_DIGEST_H_
#define SNAGPOST_INBOX_TEXT_DIGEST_H_

#include <string>

namespace inbox {

// The SHA-256 of bytes, in lower-case hex.
std::string sha256_hex(const std::string& bytes);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_TEXT_DIGEST_H_
