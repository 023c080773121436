// The Windows process set-up, apart from the other platform calls because
// it needs Boost.Filesystem's library.
#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <cwchar>
#include <locale>

#include "common/wtf8.h"
#include "platform/platform.h"
#include "platform/platform_win32.h"

namespace platform {
namespace {

// Boost.Filesystem's narrow paths as the program's text: WTF-8, so that a
// name with a lone surrogate converts both ways instead of throwing (which
// would end the walk of its folder). The standard's UTF-8 facet refuses
// such a name, and Boost's own encodes each half of a surrogate pair
// apart, which breaks every emoji in a file name. Boost converts a whole
// path in one call into room enough, so no state is kept between calls.
class Wtf8Paths : public std::codecvt<wchar_t, char, std::mbstate_t> {
 protected:
  result do_in(std::mbstate_t&, const char* from, const char* from_end, const char*& from_next, wchar_t* to,
               wchar_t* to_end, wchar_t*& to_next) const override {
    const std::wstring wide = wtf8::to_utf16<wchar_t>(from, static_cast<std::size_t>(from_end - from));
    from_next = from;
    to_next = to;
    if (wide.size() > static_cast<std::size_t>(to_end - to)) return partial;
    to_next = std::wmemcpy(to, wide.data(), wide.size()) + wide.size();
    from_next = from_end;
    return ok;
  }
  result do_out(std::mbstate_t&, const wchar_t* from, const wchar_t* from_end, const wchar_t*& from_next, char* to,
                char* to_end, char*& to_next) const override {
    const std::string narrow = wtf8::from_utf16(from, static_cast<std::size_t>(from_end - from));
    from_next = from;
    to_next = to;
    if (narrow.size() > static_cast<std::size_t>(to_end - to)) return partial;
    narrow.copy(to, narrow.size());
    to_next = to + narrow.size();
    from_next = from_end;
    return ok;
  }
  result do_unshift(std::mbstate_t&, char* to, char*, char*& to_next) const override {
    to_next = to;
    return noconv;
  }
  int do_encoding() const noexcept override { return 0; }
  bool do_always_noconv() const noexcept override { return false; }
  int do_length(std::mbstate_t&, const char* from, const char* from_end, std::size_t max) const override {
    // The bytes of the first max UTF-16 units, or all of them.
    std::size_t units = 0;
    const char* p = from;
    while (p < from_end && units < max) {
      const unsigned char c = static_cast<unsigned char>(*p);
      const int length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (from_end - p < length) break;
      units += length == 4 ? 2 : 1;
      p += length;
    }
    return static_cast<int>(p - from);
  }
  int do_max_length() const noexcept override { return 4; }
};

}  // namespace

void use_utf8_paths() { boost::filesystem::path::imbue(std::locale(std::locale(), new Wtf8Paths)); }

void init_process() {
  // The C runtime has no line buffering (_IOLBF is full buffering here):
  // unbuffered output is what lets a launcher see each line as it comes.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  use_utf8_paths();
}

}  // namespace platform
