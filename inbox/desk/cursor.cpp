/*
 * Packs a version mark, the list, its order, the last row's id and its sort key into hex text, and
 * unpacks that text only for the same list and order. The key comes last because it may itself
 * hold the separator byte.
 */
#include "inbox/desk/cursor.h"

#include <boost/algorithm/hex.hpp>

#include <algorithm>
#include <iterator>
#include <vector>

#include "common/utf8.h"

namespace inbox {
namespace {

constexpr char kSeparator = '\x1f';
constexpr const char* kVersion = "c1";

// Gives exactly the asked number of parts, or none when separators are too few; any further
// separators stay in the last part.
std::vector<std::string> split(const std::string& text, std::size_t parts) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (out.size() + 1 < parts) {
    const std::size_t cut = text.find(kSeparator, at);
    if (cut == std::string::npos) return {};
    out.push_back(text.substr(at, cut - at));
    at = cut + 1;
  }
  out.push_back(text.substr(at));  // the key, which may hold anything
  return out;
}

}  // namespace

std::string encode_cursor(const Cursor& c) {
  const std::string plain = std::string(kVersion) + kSeparator + c.list + kSeparator + c.order + kSeparator +
                            std::to_string(c.id) + kSeparator + c.key;
  std::string out;
  boost::algorithm::hex_lower(plain.begin(), plain.end(), std::back_inserter(out));
  return out;
}

bool decode_cursor(const std::string& text, const std::string& list, const std::string& order, Cursor& c) {
  if (text.empty() || text.size() > kMaxCursorChars || text.size() % 2 != 0) return false;
  std::string plain;
  try {
    boost::algorithm::unhex(text.begin(), text.end(), std::back_inserter(plain));
  } catch (const boost::algorithm::hex_decode_error&) {
    return false;
  }
  const std::vector<std::string> parts = split(plain, 5);
  if (parts.size() != 5 || parts[0] != kVersion || parts[1] != list || parts[2] != order) return false;
  const std::string& id = parts[3];
  // Eighteen digits are at most 999999999999999999, which fits int64_t, so stoll below cannot
  // overflow. Signs and spaces, which stoll would take, are refused.
  if (id.empty() || id.size() > 18 ||
      !std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  if (utf8::validate(parts[4]) != parts[4]) return false;
  // The cursor is written only after every check has passed, so a refusal leaves the caller's
  // value untouched.
  c.list = list;
  c.order = order;
  c.id = std::stoll(id);
  c.key = parts[4];
  return true;
}

std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < text.size() && chars < n; ++chars) {
    pos += utf8::char_length(text.data() + pos, text.size() - pos);
  }
  return text.substr(0, pos);
}

}  // namespace inbox
