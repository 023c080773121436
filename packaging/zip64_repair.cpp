/*
 * Finds the end record by searching the archive's tail backwards, takes the entry count and
 * directory offset from it or from its Zip64 counterpart, then walks the central records in order.
 * For a record with a Zip64 field, the true sizes and offset are worked out first, then compared
 * with the local header they point to. Differences are overwritten in place, so no byte moves and
 * later offsets stay valid. The first failure ends the walk, and entries handled before it keep
 * their changes.
 */
#include "packaging/zip64_repair.h"

#include <minizip/ioapi.h>

#include <cstdint>

#include "platform/platform.h"

namespace packaging {
namespace {

// The bytes from at to at + width must exist. Without the unsigned cast, a byte of 0x80 or more
// could sign-extend and spoil the higher bits.
uint64_t little_endian(const std::string& bytes, std::size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string as_little_endian(uint64_t value, int width) {
  std::string bytes(static_cast<std::size_t>(width), '\0');
  for (int i = 0; i < width; ++i, value >>= 8) bytes[i] = static_cast<char>(value & 0xFF);
  return bytes;
}

// Reads and writes at offsets through minizip's own 64-bit file functions.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& path) {
    fill_fopen64_filefunc(&io_);
    stream_ = platform::open_file(path, "r+b");
  }
  ~ArchiveFile() {
    if (stream_ != nullptr) io_.zclose_file(io_.opaque, stream_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  bool ok() const { return stream_ != nullptr; }
  uint64_t size() {
    io_.zseek64_file(io_.opaque, stream_, 0, ZLIB_FILEFUNC_SEEK_END);
    return io_.ztell64_file(io_.opaque, stream_);
  }
  bool read(uint64_t at, std::size_t length, std::string& out) {
    out.assign(length, '\0');
    // Each read and write seeks first, which is also what a C stream needs when it switches
    // between the two. A short read counts as a failure.
    return io_.zseek64_file(io_.opaque, stream_, at, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
           io_.zread_file(io_.opaque, stream_, &out[0], static_cast<uLong>(length)) == length;
  }
  bool write(uint64_t at, const std::string& bytes) {
    return io_.zseek64_file(io_.opaque, stream_, at, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
           io_.zwrite_file(io_.opaque, stream_, bytes.data(), static_cast<uLong>(bytes.size())) == bytes.size();
  }

 private:
  zlib_filefunc64_def io_;
  void* stream_ = nullptr;
};

// The value of the Zip64 field (tag 1) in extra at the start of the field's
// data, or npos when there is none.
std::size_t zip64_field(const std::string& extra, std::size_t min_length) {
  // Each block is a 2-byte tag, a 2-byte length and its data: a first block with 9 data bytes
  // moves at to 13. A length that overruns extra ends the loop.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const uint64_t length = little_endian(extra, at + 2, 2);
    if (little_endian(extra, at, 2) == 1 && length >= min_length && at + 4 + length <= extra.size()) return at + 4;
    at += 4 + length;
  }
  return std::string::npos;
}

// Fixes the local header of one central record at offset at; advances at.
bool repair_entry(ArchiveFile& file, uint64_t& at) {
  std::string central, extra, local;
  if (!file.read(at, 46, central) || little_endian(central, 0, 4) != 0x02014b50) return false;
  uint64_t compressed = little_endian(central, 20, 4), uncompressed = little_endian(central, 24, 4);
  uint64_t offset = little_endian(central, 42, 4);
  const std::size_t name = little_endian(central, 28, 2), extra_length = little_endian(central, 30, 2);
  if (!file.read(at + 46 + name, extra_length, extra)) return false;
  // Advanced before the early returns below, so an entry that needs no repair still leaves at on
  // the next record.
  at += 46 + name + extra_length + little_endian(central, 32, 2);
  std::size_t field = zip64_field(extra, 0);
  if (field == std::string::npos) return true;
  // The Zip64 field holds, in this order, each value whose fixed field is full.
  if (uncompressed == 0xFFFFFFFFu) uncompressed = little_endian(extra, field, 8), field += 8;
  // If only the compressed size is full, it sits at the start of the field, because field has not
  // moved.
  if (compressed == 0xFFFFFFFFu) compressed = little_endian(extra, field, 8), field += 8;
  if (offset == 0xFFFFFFFFu) offset = little_endian(extra, field, 8);

  std::string header, local_extra;
  if (!file.read(offset, 30, header) || little_endian(header, 0, 4) != 0x04034b50) return false;
  // The name length comes from the local header itself, since this position depends on the local
  // layout.
  const uint64_t local_extra_at = offset + 30 + little_endian(header, 26, 2);
  if (!file.read(local_extra_at, little_endian(header, 28, 2), local_extra)) return false;
  const std::size_t sizes = zip64_field(local_extra, 16);
  if (sizes == std::string::npos) return true;
  const std::string full = as_little_endian(0xFFFFFFFFu, 4) + as_little_endian(0xFFFFFFFFu, 4);
  const std::string values = as_little_endian(uncompressed, 8) + as_little_endian(compressed, 8);
  if (header.compare(18, 8, full) == 0 && local_extra.compare(sizes, 16, values) == 0) return true;
  return file.write(offset + 18, full) && file.write(local_extra_at + sizes, values);
}

}  // namespace

bool repair_local_zip64_sizes(const std::string& path) {
  ArchiveFile file(path);
  if (!file.ok()) return false;
  const uint64_t size = file.size();
  if (size < 22) return false;
  // 65557 is the 22-byte end record plus the longest comment its 16-bit length allows, 65535.
  const uint64_t tail_at = size > 65557 ? size - 65557 : 0;
  std::string tail;
  if (!file.read(tail_at, static_cast<std::size_t>(size - tail_at), tail)) return false;
  std::size_t end = tail.size() - 22;
  while (little_endian(tail, end, 4) != 0x06054b50) {
    // Tested before the decrement, because end is unsigned and would wrap.
    if (end == 0) return false;
    --end;
  }
  uint64_t count = little_endian(tail, end + 10, 2), at = little_endian(tail, end + 16, 4);
  // A Zip64 locator takes the 20 bytes just before the end record, and its bytes 8 to 15 hold the
  // offset of the Zip64 end record.
  if (end >= 20 && little_endian(tail, end - 20, 4) == 0x07064b50) {
    std::string end64;
    if (!file.read(little_endian(tail, end - 20 + 8, 8), 56, end64) || little_endian(end64, 0, 4) != 0x06064b50) {
      return false;
    }
    count = little_endian(end64, 32, 8);
    at = little_endian(end64, 48, 8);
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (!repair_entry(file, at)) return false;
  }
  return true;
}

}  // namespace packaging
