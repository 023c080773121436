// A fresh temporary folder per test, removed with everything in it.
#ifndef SNAGPOST_TESTS_SUPPORT_TEMP_DIR_H_
#define SNAGPOST_TESTS_SUPPORT_TEMP_DIR_H_

#include <boost/filesystem.hpp>

#include <string>

namespace testsupport {

namespace fs = boost::filesystem;

class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

// Changes the working directory for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir);
  ~ScopedCwd();

 private:
  fs::path saved_;
};

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_TEMP_DIR_H_
