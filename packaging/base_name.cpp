#include "packaging/base_name.h"

#include <cstring>

#include "platform/platform.h"

namespace packaging {
namespace {

bool forbidden_in_name(unsigned char c) { return c < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr; }

// Length of the longest prefix of text that is whole characters and at most max bytes.
std::size_t whole_chars_within(const std::string& text, std::size_t max) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = platform::char_length(text.data() + pos, text.size() - pos);
    if (pos + len > max) break;
    pos += len;
  }
  return pos;
}

}  // namespace

std::string sanitize_name_part(const std::string& part) {
  std::string out;
  out.reserve(part.size());
  std::size_t pos = 0;
  while (pos < part.size()) {
    std::size_t len = platform::char_length(part.data() + pos, part.size() - pos);
    // A trail byte of a double-byte character may look like '\' or '|';
    // only single-byte characters are judged.
    if (len == 1 && forbidden_in_name(static_cast<unsigned char>(part[pos]))) {
      out.push_back('_');
    } else {
      out.append(part, pos, len);
    }
    pos += len;
  }
  return out;
}

std::string archive_base_name(const std::string& prefix, const std::string& account, const std::string& computer,
                              std::uint32_t tick) {
  std::string head = sanitize_name_part(prefix) + '-' + sanitize_name_part(account) + '-' +
                     sanitize_name_part(computer);
  const std::string tail = "-log-" + std::to_string(tick);
  if (head.size() + tail.size() > kMaxBaseName) {
    head.resize(whole_chars_within(head, kMaxBaseName - tail.size()));
  }
  return head + tail;
}

}  // namespace packaging
