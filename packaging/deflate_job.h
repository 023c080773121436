// The compression a packing worker does: one entry's data, or one block of
// a large entry, as raw deflate with exactly the archive writer's
// parameters (level 6, 15 window bits, memory level 8, default strategy).
// A whole entry comes out byte for byte as minizip itself would deflate it.
#ifndef SNAGPOST_PACKAGING_DEFLATE_JOB_H_
#define SNAGPOST_PACKAGING_DEFLATE_JOB_H_

#include <cstdint>
#include <string>

namespace packaging {

struct Deflated {
  bool opened = false;  // the file could be read at all
  std::string data;     // raw deflate
  unsigned long crc = 0;
  uint64_t size = 0;    // bytes read
  int data_type = 0;    // zlib's judgement of the data: 1 for text
  bool final = false;   // the deflate stream ends here
};

// The whole file. A read error is taken for the end of the data.
Deflated deflate_file(const std::string& path);

// A whole file's bytes, up to 64 KiB, already in hand: byte for byte what
// deflate_file gives for a file that holds them.
Deflated deflate_contents(const std::string& contents);

// length bytes from offset, primed with the 32 KiB before it; ended with a
// sync flush (byte-aligned, the stream goes on) unless it is the last
// block or the file ends inside it, which end the stream.
Deflated deflate_block(const std::string& path, uint64_t offset, std::size_t length, bool last);

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_DEFLATE_JOB_H_
