/*
 * Maps a report's ftp log address to a file in the local storage folder, and lists the entries of
 * such a zip file. Both functions answer nullopt when they can't give a full result.
 */
#include "inbox/archive.h"

#include <boost/filesystem.hpp>
#include <minizip/unzip.h>

namespace fs = boost::filesystem;

namespace inbox {

std::optional<std::string> archive_path(const std::string& storage, const std::string& logurl) {
  const std::string scheme = "ftp://";
  if (storage.empty() || logurl.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  // The host name is skipped unchecked; only the path behind it is looked up.
  const std::size_t slash = logurl.find('/', scheme.size());
  if (slash == std::string::npos) return std::nullopt;
  const fs::path relative(logurl.substr(slash + 1));
  for (const fs::path& part : relative) {
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  }
  boost::system::error_code ec;
  const fs::path root = fs::canonical(storage, ec);
  if (ec) return std::nullopt;
  // canonical() resolves links and fails for a file that does not exist.
  const fs::path file = fs::canonical(root / relative, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  // Links inside the storage folder must not lead out of it.
  const std::string r = root.string() + "/";
  // The slash at the end of r matters: without it, a folder "logs-old" beside the storage folder
  // "logs" would match too.
  if (file.string().compare(0, r.size(), r) != 0) return std::nullopt;
  return file.string();
}

std::optional<std::vector<ArchiveEntry>> list_archive(const std::string& path) {
  unzFile zip = unzOpen64(path.c_str());
  if (zip == nullptr) return std::nullopt;
  std::vector<ArchiveEntry> entries;
  int rc = unzGoToFirstFile(zip);
  while (rc == UNZ_OK) {
    unz_file_info64 info{};
    char name[4096] = {};
    // One byte less than the buffer, which starts zeroed, so a longer name is cut but still
    // terminated.
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    entries.push_back(ArchiveEntry{name, info.uncompressed_size});
    rc = unzGoToNextFile(zip);
  }
  unzClose(zip);
  // A failed read leaves the loop with rc still UNZ_OK, so a partly read list is refused here.
  if (rc != UNZ_END_OF_LIST_OF_FILE) return std::nullopt;
  return entries;
}

}  // namespace inbox
