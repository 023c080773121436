// The Windows process set-up, apart from the other platform calls because
// it needs Boost.Filesystem's library.
// <codecvt> is deprecated, not gone: it is the standard's UTF-8 <-> UTF-16
// conversion, and Boost's own UTF-8 facet encodes each half of a surrogate
// pair apart, which breaks every emoji in a file name.
#define _SILENCE_CXX17_CODECVT_HEADER_DEPRECATION_WARNING
#include <boost/filesystem/path.hpp>

#include <codecvt>
#include <cstdio>
#include <locale>

#include "platform/platform.h"
#include "platform/platform_win32.h"

namespace platform {

void use_utf8_paths() {
  boost::filesystem::path::imbue(std::locale(std::locale(), new std::codecvt_utf8_utf16<wchar_t>));
}

void init_process() {
  // The C runtime has no line buffering (_IOLBF is full buffering here):
  // unbuffered output is what lets a launcher see each line as it comes.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  use_utf8_paths();
}

}  // namespace platform
