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
  bool utf8 = false;  // general purpose bit 11: the name is UTF-8, whatever the archive's code page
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

// Where one entry's data lies in its archive, and what the archive's
// directory says of it: what a line index is checked against and reads by.
struct EntryPlace {
  uint64_t data_offset = 0;  // of the first byte of its (compressed) data
  uint64_t compressed = 0, size = 0;
  uint32_t crc = 0;
  int method = 0;  // 0 stored, 8 deflated
};
// Nothing for an entry that is not there, is encrypted or is compressed
// some other way.
std::optional<EntryPlace> entry_place(const std::string& archive, uint64_t index);

// An entry's name as text: UTF-8 when the archive flags it so, else from
// the code page of the archive's names.
std::string entry_name_text(const std::string& name, bool utf8, const std::string& charset);

// The whole of one entry in pieces, for its download.
class EntryStream {
 public:
  EntryStream(const std::string& archive, uint64_t index);
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  bool name_utf8() const { return name_utf8_; }
  uint64_t size() const { return size_; }  // as the archive says
  // Appends the next piece; false after the last (or at damage).
  bool next(std::string& out);

 private:
  void* zip_ = nullptr;
  bool ok_ = false;
  std::string name_;
  bool name_utf8_ = false;
  uint64_t size_ = 0;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOGS_ARCHIVE_H_
