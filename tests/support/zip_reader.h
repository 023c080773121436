// An independent reader of zip archives for tests: it parses the raw local
// and central headers itself (no minizip), Zip64 records included, and
// inflates the data with zlib, checking every CRC.
#ifndef SNAGPOST_TESTS_SUPPORT_ZIP_READER_H_
#define SNAGPOST_TESTS_SUPPORT_ZIP_READER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ZipEntry {
  std::string name;
  // Central directory record; the sizes as the Zip64 field gives them where
  // there is one.
  uint16_t version_made_by = 0, version_needed = 0, flags = 0, method = 0, dos_time = 0, dos_date = 0;
  uint32_t crc = 0, external_attributes = 0;
  uint64_t compressed_size = 0, uncompressed_size = 0;
  uint16_t internal_attributes = 0, extra_length = 0, comment_length = 0;
  bool zip64 = false;  // the central record carries a Zip64 extra field
  // Local header, which must agree.
  uint16_t local_version_needed = 0, local_flags = 0, local_method = 0, local_extra_length = 0;
  std::string local_name;
  std::string data;  // inflated; empty unless asked for
  bool crc_ok = false;
};

struct ZipArchive {
  std::vector<ZipEntry> entries;
  uint16_t comment_length = 0;
};

// Throws std::runtime_error on anything malformed. Every entry is inflated
// and its CRC checked, streaming; with keep_data its bytes are kept too.
ZipArchive read_zip(const std::string& path, bool keep_data = true);

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_ZIP_READER_H_
