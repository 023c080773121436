// The compression a packing worker does: one entry's data, or one block of
// a large entry, as raw deflate with exactly the archive writer's
// parameters (level 6, 15 window bits, memory level 8, default strategy).
// A whole entry comes out byte for byte as minizip itself would deflate it.
#ifndef SNAGPOST_PACKAGING_DEFLATE_JOB_H_
#define SNAGPOST_PACKAGING_DEFLATE_JOB_H_

#include <zlib.h>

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

// One raw deflate stream, set up at its first job and reset for each next
// one (zlib's state is some 270 KB). Each packing worker owns one, made and
// ended by the pool on the worker's own stack: state that a thread's exit
// would end (thread-local objects) is ended there in an order the Windows
// runtime does not keep.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The whole file. A read error is taken for the end of the data.
  Deflated file(const std::string& path);

  // A whole file's bytes, up to 64 KiB, already in hand: byte for byte what
  // file() gives for a file that holds them.
  Deflated contents(const std::string& bytes);

  // length bytes from offset, primed with the 32 KiB before it; ended with
  // a sync flush (byte-aligned, the stream goes on) unless it is the last
  // block or the file ends inside it, which end the stream.
  Deflated block(const std::string& path, uint64_t offset, std::size_t length, bool last);

 private:
  z_stream& reset();
  // Runs deflate over input with flush until it has taken all of it and
  // said all it will for that flush.
  void feed(const char* input, std::size_t size, int flush, std::string& out);

  z_stream z_{};
  bool ready_ = false;
};

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_DEFLATE_JOB_H_
