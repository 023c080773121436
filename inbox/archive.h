// The log archive a report names, found in the FTP server's storage folder.
#ifndef SNAGPOST_INBOX_ARCHIVE_H_
#define SNAGPOST_INBOX_ARCHIVE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace inbox {

// The file that logurl ("ftp://host[:port]/path/name.zip") names below
// storage, or nothing when it names no file there. A path that would leave
// storage (.., links) names nothing.
std::optional<std::string> archive_path(const std::string& storage, const std::string& logurl);

struct ArchiveEntry {
  std::string name;
  uint64_t size = 0;
};

// The entries of a zip archive; nothing when it cannot be read.
std::optional<std::vector<ArchiveEntry>> list_archive(const std::string& path);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_ARCHIVE_H_
