// The Windows process set-up, apart from the other platform calls because
// it needs Boost.Filesystem's library.
#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <locale>

#include "platform/platform.h"
#include "platform/platform_win32.h"

namespace platform {

void use_utf8_paths() {
  boost::filesystem::path::imbue(std::locale(std::locale(), new boost::filesystem::detail::utf8_codecvt_facet));
}

void init_process() {
  // The C runtime has no line buffering (_IOLBF is full buffering here):
  // unbuffered output is what lets a launcher see each line as it comes.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  use_utf8_paths();
}

}  // namespace platform
