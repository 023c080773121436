/*
 * Reads an archive from its back: the end record gives the place and number of the central
 * headers, and each of those leads to a local header and the entry's data. The data runs through
 * zlib piece by piece, so a large entry need not fit in memory unless its bytes are kept. Reads of
 * the file go through one range-checked class, so an offset or length that points outside the file
 * throws instead of giving short data.
 */
#include "tests/support/zip_reader.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

// Zip numbers are little-endian: the bytes 50 4B give 0x4B50. The wider readers are built on this
// one, so its bounds check covers them too.
uint16_t u16(const std::string& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("truncated zip");
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32(const std::string& b, std::size_t at) {
  return static_cast<uint32_t>(u16(b, at)) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}
uint64_t u64(const std::string& b, std::size_t at) {
  return static_cast<uint64_t>(u32(b, at)) | static_cast<uint64_t>(u32(b, at + 4)) << 32;
}

class File {
 public:
  explicit File(const std::string& path) : in_(path, std::ios::binary) {
    if (!in_) throw std::runtime_error("cannot open " + path);
    in_.seekg(0, std::ios::end);
    size_ = static_cast<uint64_t>(in_.tellg());
  }
  uint64_t size() const { return size_; }
  std::string read(uint64_t at, uint64_t length) {
    // Written as a subtraction because at + length could wrap around with 64-bit values taken from
    // the archive; size_ - at cannot, once at is known to be within the file.
    if (at > size_ || length > size_ - at) throw std::runtime_error("read past the end of the zip");
    std::string out(static_cast<std::size_t>(length), '\0');
    in_.seekg(static_cast<std::streamoff>(at));
    in_.read(&out[0], static_cast<std::streamsize>(length));
    if (!in_) throw std::runtime_error("read error");
    return out;
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

// Replaces the 32-bit fields that say "see the Zip64 field" by its values,
// in the order the format gives them.
void apply_zip64(const std::string& extra, ZipEntry& e, uint64_t& local_offset) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t tag = u16(extra, at), length = u16(extra, at + 2);
    if (tag == 0x0001) {
      e.zip64 = true;
      // The Zip64 field holds values just for the marked fields, packed without gaps, so the
      // position moves on only after one is read. With both sizes marked the offset is at byte 16
      // of the values; with neither, at byte 0.
      std::size_t field = at + 4;
      if (e.uncompressed_size == 0xFFFFFFFFu) e.uncompressed_size = u64(extra, field), field += 8;
      if (e.compressed_size == 0xFFFFFFFFu) e.compressed_size = u64(extra, field), field += 8;
      if (local_offset == 0xFFFFFFFFu) local_offset = u64(extra, field);
    }
    at += 4 + length;
  }
}

// Inflates (or reads, when stored) the entry's data in pieces, checking its
// size and CRC; keeps the bytes only when asked.
void read_data(File& file, uint64_t at, ZipEntry& e, bool keep) {
  constexpr uint64_t kPiece = 1 << 16;
  uLong crc = crc32(0, nullptr, 0);
  uint64_t produced = 0;
  // Both methods hand their output to this, so the CRC and the size are those of the uncompressed
  // bytes.
  auto take = [&](const char* bytes, std::size_t n) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(n));
    produced += n;
    if (keep) e.data.append(bytes, n);
  };
  if (e.method == 0) {
    for (uint64_t done = 0; done < e.compressed_size; done += kPiece) {
      const std::string piece = file.read(at + done, std::min(kPiece, e.compressed_size - done));
      take(piece.data(), piece.size());
    }
  } else if (e.method == 8) {
    z_stream z{};
    // Negative window bits select raw deflate with a 32 KB window: zip data has no zlib header or
    // trailer.
    if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    int rc = Z_OK;
    // Outlives each round of the loop because zlib reads from it in place; it is refilled only
    // when avail_in is zero.
    std::string piece;
    char out[kPiece];
    for (uint64_t done = 0; rc != Z_STREAM_END;) {
      if (z.avail_in == 0) {
        if (done >= e.compressed_size) break;
        piece = file.read(at + done, std::min(kPiece, e.compressed_size - done));
        done += piece.size();
        z.next_in = reinterpret_cast<Bytef*>(&piece[0]);
        z.avail_in = static_cast<uInt>(piece.size());
      }
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) break;
      take(out, sizeof out - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("bad deflate stream in " + e.name);
  } else {
    throw std::runtime_error("unknown method in " + e.name);
  }
  if (produced != e.uncompressed_size) throw std::runtime_error("wrong size of " + e.name);
  // Unlike a wrong size, a wrong CRC does not throw; the caller has to look at crc_ok.
  e.crc_ok = crc == e.crc;
}

}  // namespace

ZipArchive read_zip(const std::string& path, bool keep_data) {
  File file(path);
  if (file.size() < 22) throw std::runtime_error("too short for a zip");
  // The end record is 22 bytes plus a comment of at most 65535, so it starts within the last 65557
  // bytes. For a file of 100000 bytes the tail begins at 34443.
  const uint64_t tail_at = file.size() > 65557 ? file.size() - 65557 : 0;
  const std::string tail = file.read(tail_at, file.size() - tail_at);
  // The last place the record can start, which is right when there is no comment; the search then
  // steps back a byte at a time.
  std::size_t eocd = tail.size() - 22;
  while (u32(tail, eocd) != 0x06054b50) {
    if (eocd == 0) throw std::runtime_error("no end of central directory");
    --eocd;
  }
  ZipArchive archive;
  uint64_t count = u16(tail, eocd + 10);
  uint64_t at = u32(tail, eocd + 16);
  archive.comment_length = u16(tail, eocd + 20);
  // A Zip64 locator, when there is one, is the 20 bytes just before the end record. It holds the
  // file offset of the Zip64 end record, whose 64-bit count and directory offset replace the short
  // ones.
  if (eocd >= 20 && u32(tail, eocd - 20) == 0x07064b50) {
    const std::string end64 = file.read(u64(tail, eocd - 20 + 8), 56);
    if (u32(end64, 0) != 0x06064b50) throw std::runtime_error("bad Zip64 end of central directory");
    count = u64(end64, 32);
    at = u64(end64, 48);
  }
  for (uint64_t i = 0; i < count; ++i) {
    const std::string h = file.read(at, 46);
    if (u32(h, 0) != 0x02014b50) throw std::runtime_error("bad central header");
    ZipEntry e;
    e.version_made_by = u16(h, 4);
    e.version_needed = u16(h, 6);
    e.flags = u16(h, 8);
    e.method = u16(h, 10);
    e.dos_time = u16(h, 12);
    e.dos_date = u16(h, 14);
    e.crc = u32(h, 16);
    e.compressed_size = u32(h, 20);
    e.uncompressed_size = u32(h, 24);
    const uint16_t name_length = u16(h, 28);
    e.extra_length = u16(h, 30);
    e.comment_length = u16(h, 32);
    e.internal_attributes = u16(h, 36);
    e.external_attributes = u32(h, 38);
    uint64_t local = u32(h, 42);
    e.name = file.read(at + 46, name_length);
    // Must come before local is used below, which may still hold the marker instead of an offset.
    apply_zip64(file.read(at + 46 + name_length, e.extra_length), e, local);
    // On to the next central header: a name of 8 bytes, an extra field of 20 and no comment make a
    // step of 74.
    at += 46 + name_length + e.extra_length + e.comment_length;

    const std::string l = file.read(local, 30);
    if (u32(l, 0) != 0x04034b50) throw std::runtime_error("bad local header");
    e.local_version_needed = u16(l, 4);
    e.local_flags = u16(l, 6);
    e.local_method = u16(l, 8);
    const uint16_t local_name_length = u16(l, 26);
    e.local_extra_length = u16(l, 28);
    e.local_name = file.read(local + 30, local_name_length);
    // The data starts after the local header's own name and extra field, whose lengths may differ
    // from the central ones. Method, sizes and CRC are taken from the central record.
    read_data(file, local + 30 + local_name_length + e.local_extra_length, e, keep_data);
    archive.entries.push_back(std::move(e));
  }
  return archive;
}

}  // namespace testsupport
