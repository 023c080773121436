#include "tests/support/zip_reader.h"

#include <zlib.h>

#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

uint16_t u16(const std::string& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("truncated zip");
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32(const std::string& b, std::size_t at) {
  return static_cast<uint32_t>(u16(b, at)) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}

std::string inflate_raw(const std::string& in, std::size_t expected) {
  std::string out(expected, '\0');
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.total_out != expected) throw std::runtime_error("bad deflate stream");
  return out;
}

}  // namespace

ZipArchive read_zip(const std::string& path) {
  const std::string b = read_file(path);
  if (b.size() < 22) throw std::runtime_error("too short for a zip");
  std::size_t eocd = b.size() - 22;
  while (u32(b, eocd) != 0x06054b50) {
    if (eocd == 0) throw std::runtime_error("no end of central directory");
    --eocd;
  }
  ZipArchive archive;
  const uint16_t count = u16(b, eocd + 10);
  std::size_t at = u32(b, eocd + 16);
  archive.comment_length = u16(b, eocd + 20);
  for (uint16_t i = 0; i < count; ++i) {
    if (u32(b, at) != 0x02014b50) throw std::runtime_error("bad central header");
    ZipEntry e;
    e.version_made_by = u16(b, at + 4);
    e.version_needed = u16(b, at + 6);
    e.flags = u16(b, at + 8);
    e.method = u16(b, at + 10);
    e.dos_time = u16(b, at + 12);
    e.dos_date = u16(b, at + 14);
    e.crc = u32(b, at + 16);
    e.compressed_size = u32(b, at + 20);
    e.uncompressed_size = u32(b, at + 24);
    const uint16_t name_length = u16(b, at + 28);
    e.extra_length = u16(b, at + 30);
    e.comment_length = u16(b, at + 32);
    e.internal_attributes = u16(b, at + 36);
    e.external_attributes = u32(b, at + 38);
    const uint32_t local = u32(b, at + 42);
    e.name = b.substr(at + 46, name_length);
    at += 46 + name_length + e.extra_length + e.comment_length;

    if (u32(b, local) != 0x04034b50) throw std::runtime_error("bad local header");
    e.local_version_needed = u16(b, local + 4);
    e.local_flags = u16(b, local + 6);
    e.local_method = u16(b, local + 8);
    const uint16_t local_name_length = u16(b, local + 26);
    e.local_extra_length = u16(b, local + 28);
    e.local_name = b.substr(local + 30, local_name_length);
    const std::size_t data_at = local + 30 + local_name_length + e.local_extra_length;
    if (data_at + e.compressed_size > b.size()) throw std::runtime_error("entry data past the end");
    const std::string raw = b.substr(data_at, e.compressed_size);
    e.data = e.method == 8 ? inflate_raw(raw, e.uncompressed_size) : raw;
    e.crc_ok = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())) == e.crc;
    archive.entries.push_back(e);
  }
  return archive;
}

}  // namespace testsupport
