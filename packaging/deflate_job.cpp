#include "packaging/deflate_job.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>

#include "common/stdio_file.h"
#include "platform/platform.h"

namespace packaging {
namespace {

constexpr std::size_t kReadBlock = 1 << 16;
constexpr std::size_t kWindow = 1 << 15;

}  // namespace

Deflater::~Deflater() {
  if (ready_) deflateEnd(&z_);
}

z_stream& Deflater::reset() {
  if (!ready_) {
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("zlib could not be set up");
    }
    ready_ = true;
  } else {
    deflateReset(&z_);
  }
  return z_;
}

void Deflater::feed(const char* input, std::size_t size, int flush, std::string& out) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
  z_.avail_in = static_cast<uInt>(size);
  char buffer[kReadBlock];
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buffer);
    z_.avail_out = sizeof buffer;
    const int rc = deflate(&z_, flush);
    out.append(buffer, sizeof buffer - z_.avail_out);
    if (rc == Z_STREAM_END) return;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
    if (z_.avail_in == 0 && z_.avail_out != 0) return;
  }
}

Deflated Deflater::file(const std::string& path) {
  Deflated d;
  StdioFile in(platform::open_file(path, "rb"));
  if (!in) return d;
  // Read straight into the block: no buffer of the C library's to fill
  // and copy, nor its look at the file's size first.
  std::setvbuf(in.get(), nullptr, _IONBF, 0);
  d.opened = true;
  z_stream& z = reset();
  d.crc = crc32(0, nullptr, 0);
  char block[kReadBlock];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, in.get())) > 0) {
    d.crc = crc32(d.crc, reinterpret_cast<const Bytef*>(block), static_cast<uInt>(got));
    d.size += got;
    feed(block, got, Z_NO_FLUSH, d.data);
  }
  feed(nullptr, 0, Z_FINISH, d.data);
  d.data_type = z.data_type;
  d.final = true;
  return d;
}

Deflated Deflater::contents(const std::string& bytes) {
  // file() feeds a file of up to one read block in a single call, and so
  // does this.
  if (bytes.size() > kReadBlock) throw std::invalid_argument("more than one read block");
  Deflated d;
  d.opened = true;
  z_stream& z = reset();
  d.crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  d.size = bytes.size();
  if (!bytes.empty()) feed(bytes.data(), bytes.size(), Z_NO_FLUSH, d.data);
  feed(nullptr, 0, Z_FINISH, d.data);
  d.data_type = z.data_type;
  d.final = true;
  return d;
}

Deflated Deflater::block(const std::string& path, uint64_t offset, std::size_t length, bool last) {
  Deflated d;
  std::string input;
  d.opened = platform::read_at(path, offset, length, input);
  z_stream& z = reset();
  if (offset > 0) {
    std::string window;
    const uint64_t back = offset < kWindow ? offset : kWindow;
    // Primed with what comes before, the block compresses as if it went on
    // from there; without it, it is merely a little larger.
    if (platform::read_at(path, offset - back, static_cast<std::size_t>(back), window) && window.size() == back) {
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(window.data()), static_cast<uInt>(window.size()));
    }
  }
  d.size = input.size();
  d.crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()));
  d.final = last || input.size() < length;
  feed(input.data(), input.size(), d.final ? Z_FINISH : Z_SYNC_FLUSH, d.data);
  d.data_type = z.data_type;
  return d;
}

}  // namespace packaging
