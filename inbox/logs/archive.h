// The log archive a report names, found in the FTP server's storage folder,
// and its zip entries, read in memory piece by piece, never unpacked to disk.
#ifndef SNAGPOST_INBOX_LOGS_ARCHIVE_H_
#define SNAGPOST_INBOX_LOGS_ARCHIVE_H_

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
  std::string name;  // whole, as stored: any bytes, NUL included
  uint64_t size = 0;
};

struct ArchiveListing {
  std::vector<ArchiveEntry> entries;  // the first ones, in archive order
  uint64_t total = 0;                 // how many the archive holds
};

// The first entries of a zip archive, at most max_entries of them and
// max_name_bytes of their names, and the count of all of them: memory that
// does not grow with the archive. Nothing when it cannot be read; an
// archive without entries has an empty listing.
std::optional<ArchiveListing> list_archive(const std::string& path, std::size_t max_entries,
                                           std::size_t max_name_bytes);

// The whole of one entry in pieces, for its download.
class EntryStream {
 public:
  EntryStream(const std::string& archive, uint64_t index);
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  uint64_t size() const { return size_; }  // as the archive says
  // Appends the next piece; false after the last (or at damage).
  bool next(std::string& out);

 private:
  void* zip_ = nullptr;
  bool ok_ = false;
  std::string name_;
  uint64_t size_ = 0;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOGS_ARCHIVE_H_
