/*
 * Gives minizip a set of stream callbacks that gather its output in memory and pass it to the file
 * in large pieces. Opening makes a BufferedFile, which minizip hands back to the later callbacks
 * as its stream, and closing writes out the rest and frees it. Seeking only moves position; the
 * next write decides whether the buffer can take the bytes or must first be flushed and restarted
 * there. A failed disk write sets a flag that stays set, so later writes are refused and the close
 * reports it.
 */
#include "packaging/archive_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace packaging {
namespace {

bool seek_to(std::FILE* f, uint64_t offset) { return platform::seek_file(f, static_cast<std::int64_t>(offset), SEEK_SET); }

// What minizip holds as its stream. The buffer holds the bytes from base
// to base + length that are not yet on disk; position is where minizip
// will read or write next.
struct BufferedFile {
  std::FILE* file = nullptr;
  std::vector<char> buffer;
  uint64_t base = 0;
  std::size_t length = 0;
  uint64_t position = 0;
  uint64_t written_end = 0;  // the end of what is on disk
  bool failed = false;

  bool flush() {
    if (length == 0) return !failed;
    // The explicit seek is needed because base may lie before bytes already on disk, when an
    // earlier part is being patched.
    if (!failed && (!seek_to(file, base) || std::fwrite(buffer.data(), 1, length, file) != length)) failed = true;
    written_end = std::max(written_end, base + length);
    length = 0;
    return !failed;
  }

  // After a seek back, the buffer may end before the data on disk does, so the larger end counts.
  uint64_t end() const { return std::max(written_end, base + length); }
};

BufferedFile* as_file(voidpf stream) { return static_cast<BufferedFile*>(stream); }

constexpr std::size_t kBufferSize = 1u << 20;

// Only ever a new archive: minizip reads nothing back when it creates one.
voidpf ZCALLBACK open_buffered(voidpf, const void* filename, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_CREATE) == 0) return nullptr;
  std::FILE* f = platform::open_file(static_cast<const char*>(filename), "wb");
  if (f == nullptr) return nullptr;
  // Only whole buffers go to the file: the C library need not copy them again.
  std::setvbuf(f, nullptr, _IONBF, 0);
  auto file = std::make_unique<BufferedFile>();
  file->file = f;
  file->buffer.resize(kBufferSize);
  return file.release();
}

uLong ZCALLBACK read_nothing(voidpf, voidpf, void*, uLong) { return 0; }

uLong ZCALLBACK write_buffered(voidpf, voidpf stream, const void* data, uLong size) {
  BufferedFile* file = as_file(stream);
  if (file->failed) return 0;
  const std::size_t capacity = file->buffer.size();
  // A position equal to base + length appends; one beyond it would leave a gap of stale bytes.
  // With base 0 and length 1000, 12 bytes at position 14 fit inside.
  const bool inside = file->position >= file->base && file->position <= file->base + file->length &&
                      file->position - file->base + size <= capacity;
  if (!inside) {
    if (!file->flush()) return 0;
    file->base = file->position;
  }
  // Such a write never counts as inside, so the buffer has already been flushed and the order on
  // disk holds.
  if (size > capacity) {
    if (!seek_to(file->file, file->position) || std::fwrite(data, 1, size, file->file) != size) {
      file->failed = true;
      return 0;
    }
    file->position += size;
    file->written_end = std::max(file->written_end, file->position);
    file->base = file->position;
    return size;
  }
  const std::size_t at = static_cast<std::size_t>(file->position - file->base);
  std::memcpy(file->buffer.data() + at, data, size);
  // A patch inside the buffer must not cut off what follows: 12 bytes at 14 leave a length of 1000
  // unchanged.
  file->length = std::max(file->length, at + static_cast<std::size_t>(size));
  file->position += size;
  return size;
}

ZPOS64_T ZCALLBACK tell_buffered(voidpf, voidpf stream) { return as_file(stream)->position; }

long ZCALLBACK seek_buffered(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  BufferedFile* file = as_file(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      file->position = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      file->position += offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_END:
      file->position = file->end() + offset;
      return 0;
    default:
      return -1;
  }
}

int ZCALLBACK close_buffered(voidpf, voidpf stream) {
  std::unique_ptr<BufferedFile> file(as_file(stream));
  // Flushed and closed in separate steps, so the file is closed even when the flush fails.
  const bool flushed = file->flush();
  const bool closed = std::fclose(file->file) == 0;
  return flushed && closed ? 0 : -1;
}

int ZCALLBACK error_buffered(voidpf, voidpf stream) {
  BufferedFile* file = as_file(stream);
  return file->failed || std::ferror(file->file) != 0 ? 1 : 0;
}

}  // namespace

void fill_archive_file_functions(zlib_filefunc64_def* functions) {
  functions->zopen64_file = open_buffered;
  functions->zread_file = read_nothing;
  functions->zwrite_file = write_buffered;
  functions->ztell64_file = tell_buffered;
  functions->zseek64_file = seek_buffered;
  functions->zclose_file = close_buffered;
  functions->zerror_file = error_buffered;
  functions->opaque = nullptr;
}

}  // namespace packaging
