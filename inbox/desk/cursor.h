// The API's keyset cursors: where the next page of a list starts, as the
// sort key and the id of the last row sent, in the order the list was
// asked in. Opaque to tools (hex text), checked when it comes back: a
// cursor of another list or order, or one that was changed, is refused.
#ifndef SNAGPOST_INBOX_DESK_CURSOR_H_
#define SNAGPOST_INBOX_DESK_CURSOR_H_

#include <cstdint>
#include <string>

namespace inbox {

// A cursor's text is at most this long: a key of 200 characters and more.
constexpr std::size_t kMaxCursorChars = 2048;

struct Cursor {
  std::string list;   // "reports", "groups"
  std::string order;  // the sort and its direction, as the list names them
  int64_t id = 0;
  std::string key;  // the last row's sort key; empty where the order is by id
};

std::string encode_cursor(const Cursor& cursor);

// False when text is not a cursor of this list and order.
bool decode_cursor(const std::string& text, const std::string& list, const std::string& order, Cursor& cursor);

// The first n characters of UTF-8 text: a sort key as both stores cut it
// (substr counts characters).
std::string first_chars(const std::string& text, std::size_t n);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_DESK_CURSOR_H_
