/*
 * Gives tests scratch directories, whole-file reads and writes, and a temporary change of working
 * directory. TempDir and ScopedCwd undo their work in destructors, passing error codes to the
 * filesystem calls so that a failed cleanup does not throw.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir(const std::string& tag) {
  // Each % becomes a random hex digit, which keeps parallel tests apart.
  path_ = fs::temp_directory_path() / fs::unique_path("snagpost-" + tag + "-%%%%-%%%%-%%%%");
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  boost::system::error_code ec;
  // Tests make files read-only or unreadable; give the owner access back first.
  for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path.string(), std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A missing or unreadable file gives "", the same as an empty one; callers that poll rely on this.
std::string read_file(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The working directory belongs to the whole process, so other threads see the change too.
ScopedCwd::ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  boost::system::error_code ec;
  fs::current_path(saved_, ec);
}

}  // namespace testsupport
