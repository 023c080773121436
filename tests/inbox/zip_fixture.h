// Zip archives for the inbox's tests, made by another implementation than
// ours.
#ifndef SNAGPOST_TESTS_INBOX_ZIP_FIXTURE_H_
#define SNAGPOST_TESTS_INBOX_ZIP_FIXTURE_H_

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

inline std::string stored_entry_zip(const std::vector<std::pair<std::string, std::string>>& entries, const fs::path& path) {
  // Written with Python's zipfile: a deflated archive as any tool makes it.
  std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
  for (const auto& e : entries) {
    write_file(path.string() + "." + std::to_string(&e - &entries[0]), e.second);
    script += "z.write(sys.argv[1]+'." + std::to_string(&e - &entries[0]) + "', " + nlohmann::json(e.first).dump() + ")\n";
  }
  script += "z.close()\n";
  write_file(path.string() + ".py", script);
  run_process({"python3", path.string() + ".py", path.string()});
  return read_file(path);
}

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_INBOX_ZIP_FIXTURE_H_
