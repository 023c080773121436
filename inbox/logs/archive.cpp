/*
 * Finds the zip a log URL names below the storage folder and reads it through minizip: its
 * listing, the place of one entry's data, and one entry's content in pieces. Entries are picked by
 * their position in the archive's directory, the order list_archive returns them in, and
 * open_entry walks to that position for both entry_place and EntryStream. It hands over an open
 * handle that its caller must close. What cannot be found or opened comes back as an empty result
 * or a false ok(), while damage met during streaming is thrown.
 */
#include "inbox/logs/archive.h"

#include <boost/filesystem.hpp>
#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/utf8.h"
#include "inbox/logs/lines.h"

namespace fs = boost::filesystem;

namespace inbox {

std::optional<std::string> archive_path(const std::string& storage, const std::string& logurl) {
  const std::string scheme = "ftp://";
  if (storage.empty() || logurl.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  const std::size_t slash = logurl.find('/', scheme.size());
  if (slash == std::string::npos) return std::nullopt;
  const fs::path relative(logurl.substr(slash + 1));
  for (const fs::path& part : relative) {
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  }
  boost::system::error_code ec;
  const fs::path root = fs::canonical(storage, ec);
  if (ec) return std::nullopt;
  // canonical resolves links and fails for a path that does not exist, so a missing file ends here
  // with ec set.
  const fs::path file = fs::canonical(root / relative, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  // Links inside the storage folder must not lead out of it.
  const std::string r = root.string() + "/";
  // The slash at the end of r matters: with a root of /srv/logs, a file in /srv/logs-old would
  // pass a comparison without it.
  if (file.string().compare(0, r.size(), r) != 0) return std::nullopt;
  return file.string();
}

namespace {

// minizip will not open an archive without entries: nothing but its end
// record, which is what the tool makes of log folders with nothing in them.
bool is_empty_zip(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char end[22] = {};
  if (!in.read(end, sizeof end)) return false;
  const auto byte = [&end](int i) { return static_cast<unsigned char>(end[i]); };
  // The record's last two bytes are the length of the archive's comment, low byte first: 5 and 1
  // give 5 + 256 = 261.
  const unsigned comment = byte(20) | byte(21) << 8;
  boost::system::error_code ec;
  // The zeroed bytes hold the disk numbers, the entry counts and the directory's size and offset.
  // The file must also be just this record and its comment, so an archive with anything before the
  // record does not count as empty.
  return std::memcmp(end, "PK\x05\x06", 4) == 0 && std::all_of(end + 4, end + 20, [](char c) { return c == 0; }) &&
         fs::file_size(path, ec) == sizeof end + comment;
}

}  // namespace

// Reaching either cap ends the listing early but is no error, and total still tells the full
// count. An error on the way drops what was already gathered.
std::optional<ArchiveListing> list_archive(const std::string& path, std::size_t max_entries,
                                           std::size_t max_name_bytes) {
  unzFile zip = unzOpen64(path.c_str());
  if (zip == nullptr) {
    if (is_empty_zip(path)) return ArchiveListing{};
    return std::nullopt;
  }
  ArchiveListing listing;
  unz_global_info64 global{};
  int rc = unzGetGlobalInfo64(zip, &global);
  listing.total = global.number_entry;
  // minizip reads the end record as an entry when there is none.
  if (rc == UNZ_OK) rc = listing.total == 0 ? UNZ_END_OF_LIST_OF_FILE : unzGoToFirstFile(zip);
  std::string name;
  std::size_t name_bytes = 0;
  while (rc == UNZ_OK && listing.entries.size() < max_entries) {
    unz_file_info64 info{};
    // Asked twice for each entry: first without buffers, to learn the name's length, then again to
    // fill a string of that length.
    rc = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) break;
    name_bytes += info.size_filename;
    // The first entry is kept however long its name is. With a bound of 10 and two names of 6
    // bytes, the second brings the sum to 12 and is left out.
    if (name_bytes > max_name_bytes && !listing.entries.empty()) break;
    // Sized from the header, not cut at a buffer's end or at a NUL.
    name.assign(info.size_filename, '\0');
    rc = unzGetCurrentFileInfo64(zip, &info, &name[0], static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) break;
    listing.entries.push_back(ArchiveEntry{name, info.uncompressed_size, (info.flag & 0x800) != 0});
    rc = unzGoToNextFile(zip);
  }
  unzClose(zip);
  // UNZ_OK here means a cap stopped the loop, and the end-of-list code that the entries ran out.
  if (rc != UNZ_OK && rc != UNZ_END_OF_LIST_OF_FILE) return std::nullopt;
  return listing;
}

namespace {

// Opens the archive at entry index and the entry's data; nullptr when
// either cannot be had.
unzFile open_entry(const std::string& archive, uint64_t index, unz_file_info64& info, std::string& name,
                   bool raw = false) {
  unzFile zip = unzOpen64(archive.c_str());
  if (zip == nullptr) return nullptr;
  unz_global_info64 global{};
  int rc = unzGetGlobalInfo64(zip, &global);
  // Checked before the walk, so an index past the end fails at once; this also covers an archive
  // with no entries.
  if (rc == UNZ_OK && index >= global.number_entry) rc = UNZ_END_OF_LIST_OF_FILE;
  if (rc == UNZ_OK) rc = unzGoToFirstFile(zip);
  for (uint64_t i = 0; rc == UNZ_OK && i < index; ++i) rc = unzGoToNextFile(zip);
  if (rc == UNZ_OK) rc = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc == UNZ_OK) {
    name.assign(info.size_filename, '\0');
    rc = unzGetCurrentFileInfo64(zip, &info, &name[0], static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
  }
  // A raw open sets up no decompression, which is enough for entry_place: it wants the data's
  // position, not the data.
  if (rc == UNZ_OK) rc = raw ? unzOpenCurrentFile2(zip, nullptr, nullptr, 1) : unzOpenCurrentFile(zip);
  if (rc != UNZ_OK) {
    unzClose(zip);
    return nullptr;
  }
  return zip;
}

std::string unzip_error(int rc) {
  switch (rc) {
    case UNZ_CRCERROR: return "its checksum does not match its data";
    case Z_DATA_ERROR: return "its compressed data is invalid";
    case UNZ_ERRNO: return "the archive could not be read";
    default: return "minizip error " + std::to_string(rc);
  }
}

}  // namespace

std::optional<EntryPlace> entry_place(const std::string& archive, uint64_t index) {
  unz_file_info64 info{};
  std::string name;
  unzFile zip = open_entry(archive, index, info, name, true);
  if (zip == nullptr) return std::nullopt;
  EntryPlace place;
  // Asked while the entry is open and before anything is read, so the position is that of the
  // data's first byte, past the local header.
  place.data_offset = unzGetCurrentFileZStreamPos64(zip);
  place.compressed = info.compressed_size;
  place.size = info.uncompressed_size;
  place.crc = static_cast<uint32_t>(info.crc);
  place.method = static_cast<int>(info.compression_method);
  unzCloseCurrentFile(zip);
  unzClose(zip);
  if ((info.flag & 1) != 0 || (place.method != 0 && place.method != Z_DEFLATED)) return std::nullopt;
  return place;
}

std::string entry_name_text(const std::string& name, bool utf8, const std::string& charset) {
  return utf8 ? utf8::validate(name) : decode_text(name, charset);
}

// info starts zeroed, so size_ is 0 and name_utf8_ false when the archive cannot be opened or has
// no such entry.
EntryStream::EntryStream(const std::string& archive, uint64_t index) {
  unz_file_info64 info{};
  zip_ = open_entry(archive, index, info, name_);
  ok_ = zip_ != nullptr;
  size_ = info.uncompressed_size;
  name_utf8_ = (info.flag & 0x800) != 0;
}

// Closes a stream that was left early or threw on a read; one read to its end has already set zip_
// to null.
EntryStream::~EntryStream() {
  if (zip_ != nullptr) {
    unzCloseCurrentFile(zip_);
    unzClose(zip_);
  }
}

bool EntryStream::next(std::string& out) {
  if (!ok_) return false;
  char piece[65536];
  const int got = unzReadCurrentFile(zip_, piece, sizeof piece);
  if (got > 0) {
    out.append(piece, static_cast<std::size_t>(got));
    return true;
  }
  // A damaged entry is not passed off as whole: the stream stops short,
  // also when only the checksum at its end tells of the damage.
  if (got < 0) throw std::runtime_error("the entry " + name_ + " is damaged: " + unzip_error(got));
  // minizip compares the checksum when an entry that was read to its end is closed, so this result
  // has to be looked at. The handle is closed and cleared before the throw below, which keeps the
  // destructor from closing it again.
  const int closed = unzCloseCurrentFile(zip_);
  unzClose(zip_);
  zip_ = nullptr;
  ok_ = false;
  if (closed != UNZ_OK) throw std::runtime_error("the entry " + name_ + " is damaged: " + unzip_error(closed));
  return false;
}

}  // namespace inbox
