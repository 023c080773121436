// The log archive: the staged log folders written into one zip file in the
// working directory with minizip over zlib. Entry names are relative to the
// staging folder with backslash separators; every entry is deflated at
// zlib's default level with a fixed, zero time stamp.
#ifndef SNAGPOST_PACKAGING_ARCHIVE_H_
#define SNAGPOST_PACKAGING_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/platform.h"
#include <string>
#include <vector>

#include "packaging/deflate_job.h"

namespace packaging {

// How the archive is packed. With one thread every entry is deflated in
// turn by the writer itself; with more, workers deflate entries at once
// and the writer adds them in the same order, so the archive is byte for
// byte the one-thread archive, except that files over split_threshold are
// deflated in blocks, each primed with the 32 KiB before it (a valid entry,
// within a fraction of a percent of the size). In a whole pack with more
// than one thread, the workers that copy a file into the staging folder
// deflate it there and then, within half the budget of output held, and a
// staged file goes as soon as its data has been read.
struct PackOptions {
  unsigned threads = 1;
  // With more than one thread: how many workers take tasks at the start
  // (0: all), and whether that follows the idle cores while packing.
  unsigned active = 0;
  bool follow_idle = false;
  platform::WorkerClass floor = platform::WorkerClass::Floor;  // the first worker's class
  uint64_t split_threshold = 4u << 20;
  std::size_t block_size = 1u << 20;
  uint64_t budget_per_thread = 4u << 20;  // input bytes in flight, per worker
  // What a worker runs for one block of a large file; another function
  // stands in to make a block fail.
  std::function<Deflated(Deflater& deflater, const std::string& path, uint64_t offset, std::size_t length,
                         bool last)>
      deflate_block = [](Deflater& deflater, const std::string& path, uint64_t offset, std::size_t length,
                         bool last) { return deflater.block(path, offset, length, last); };
  // What runs on a worker between a file's staging copy and its deflate
  // (a test makes the staged file vanish there).
  std::function<void(const std::string& staged)> between_copy_and_deflate;
};

// Names the archive, stages log_folders beside it, writes the staging
// folder into it and removes the staging folder; prints the start and
// finish lines. zip_path receives the archive's path before it is created.
// True when every staged folder and file went into the archive. After
// false, a partly written archive stays, readable, at zip_path. Lets no
// exception out.
bool zip_log_folders(const std::vector<std::string>& log_folders, const std::string& zip_prefix,
                     const std::string& account, std::string& zip_path, const PackOptions& options = PackOptions());

// Adds every folder and file below current (root, or a folder below it) to
// the open minizip archive, depth first, a folder before its contents.
// False at the first entry that fails, after which nothing more is added.
// A failing listing advance throws, after the entries before it are written.
bool add_folder_to_zip(const std::string& root, const std::string& current, void* archive,
                       const PackOptions& options = PackOptions());

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_ARCHIVE_H_
