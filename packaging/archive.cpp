#include "packaging/archive.h"

#include <boost/filesystem.hpp>
#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <optional>

#include "common/stdio_file.h"
#include "packaging/archive_file.h"
#include "packaging/base_name.h"
#include "packaging/deflate_ahead.h"
#include "packaging/deflate_job.h"
#include "packaging/staging.h"
#include "packaging/worker_count.h"
#include "packaging/worker_pool.h"
#include "packaging/zip64_repair.h"
#include "platform/platform.h"

namespace fs = boost::filesystem;

namespace packaging {
namespace {

constexpr std::size_t kBlockSize = 16384;

// Whether an entry of this size needs Zip64 sizes, without which they wrap
// and the archive is corrupt. Deflate can make data larger (random data
// just under 4 GiB comes out over it), so what counts is zlib's bound on
// the compressed size for the writer's own parameters.
bool needs_zip64(boost::uintmax_t size) {
  if (size >= 0xFFFFFFFFu) return true;
  // The bound is under 1.2 times the input: below 2 GiB no stream is needed.
  if (size < 0x7FFFFFF0u) return false;
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return true;
  const uLong bound = deflateBound(&z, static_cast<uLong>(size));
  deflateEnd(&z);
  // uLong has 32 bits on Windows, where a bound past it wraps below size.
  return bound >= 0xFFFFFFFFu || bound < size;
}

// Entry names use the backslash whatever the platform's separator.
std::string entry_name(const std::string& root, const std::string& full) {
  std::string rel = full.substr(root.size());
  if (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) rel.erase(0, 1);
  for (char& c : rel) {
    if (c == '/') c = '\\';
  }
  return rel;
}

// General-purpose bit 11: the entry name is UTF-8.
constexpr unsigned long kUtf8NameFlag = 0x800;

// Starts an entry. Deflated by minizip itself, as the one-thread writer
// has it (and as a failed entry is left); or raw, for data that a worker
// has deflated already. minizip marks an entry as text where zlib judged
// its data so: a raw entry gets that mark, text, from the worker's zlib.
bool start_entry(zipFile archive, const std::string& name, bool zip64, bool raw = false, bool text = false) {
  zip_fileinfo info = {};
  info.internal_fa = text ? 1 : 0;
  std::string stored;
  bool marked = false;
  const unsigned long flags = platform::archive_entry_name(name, stored, &marked) ? kUtf8NameFlag : 0;
  // The log is kept, under a name that says what could not be stored.
  if (marked) std::fprintf(stderr, "snagpost: a log's name holds what no archive name can; stored as %s\n", stored.c_str());
  // What zipOpenNewFileInZip64 passes, with the raw switch and the name's flag.
  return zipOpenNewFileInZip4_64(archive, stored.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                                 0, flags, zip64 ? 1 : 0) == ZIP_OK;
}

zipFile open_archive(const std::string& path) {
  zlib_filefunc64_def functions;
  fill_archive_file_functions(&functions);
  return zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
}

bool write_data(zipFile archive, const std::string& data) {
  for (std::size_t at = 0; at < data.size(); at += kBlockSize) {
    const std::size_t n = std::min(kBlockSize, data.size() - at);
    if (zipWriteInFileInZip(archive, data.data() + at, static_cast<unsigned>(n)) != ZIP_OK) return false;
  }
  return true;
}

// The one-thread writer's entry: the file read in blocks into minizip,
// which deflates it.
bool add_file(zipFile archive, const std::string& name, const std::string& path, bool zip64) {
  if (!start_entry(archive, name, zip64)) return false;
  StdioFile in(platform::open_file(path, "rb"));
  // An entry left open here is finished, without data, when the archive closes.
  if (!in) return false;
  char block[kBlockSize];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, in.get())) > 0) {
    if (zipWriteInFileInZip(archive, block, static_cast<unsigned>(got)) != ZIP_OK) {
      zipCloseFileInZip(archive);
      return false;
    }
  }
  in.reset();
  return zipCloseFileInZip(archive) == ZIP_OK;
}

// The walk hands entries over in archive order; workers deflate files
// (large ones in blocks) at once; entries are written strictly in that
// order. What is in flight is bounded by a budget of input bytes, so the
// writer never holds more than that waiting for an earlier entry.
//
// Inside a whole pack (zip_log_folders) the workers are the staging copy's,
// files may come deflated ahead, and a staged file is removed as soon as
// its data has been read, so that the removal of the staging folder at the
// end finds little left to do.
class Packer {
 public:
  Packer(zipFile archive, const PackOptions& options, WorkerPool& pool, DeflateAhead* ahead = nullptr,
         bool remove_read = false)
      : archive_(archive),
        options_(options),
        pool_(pool),
        ahead_(ahead),
        remove_read_(remove_read && pool.threads() > 0),
        budget_(pool.threads() > 0 ? options.budget_per_thread * pool.threads() : 0) {}

  ~Packer() { flush_removals(); }

  // False once an entry has failed: the walk stops there.
  bool folder(const std::string& name) {
    if (failed_) return false;
    Piece piece;
    piece.name = name;
    piece.folder = true;
    return queue(std::move(piece));
  }

  // listed: the file's size, where the listing gave it.
  bool file(const std::string& name, const std::string& path, std::optional<uint64_t> listed = std::nullopt) {
    if (failed_) return false;
    if (ahead_ != nullptr) {
      // Deflated ahead: its size is the one deflated, and at most the
      // largest deflated whole, so it needs neither Zip64 nor a look at
      // the file.
      std::optional<Deflated> ready = ahead_->take(path, listed);
      if (ready) {
        Piece piece;
        piece.name = name;
        piece.first = piece.last = true;
        piece.bytes = ready->data.size();
        piece.ready = std::move(ready);
        if (remove_read_) remove_later(path);
        return queue(std::move(piece));
      }
    }
    boost::system::error_code ec;
    const uint64_t size = listed ? *listed : fs::file_size(path, ec);
    const bool zip64 = !ec && needs_zip64(size);
    if (pool_.threads() == 0) {
      // One thread: the file streams through minizip's own deflate, in
      // the memory of one block whatever its size.
      Piece piece;
      piece.name = name;
      piece.path = path;
      piece.zip64 = zip64;
      piece.direct = true;
      return queue(std::move(piece));
    }
    const bool split = !ec && size > options_.split_threshold;
    if (!split) {
      Piece piece;
      piece.name = name;
      piece.zip64 = zip64;
      piece.first = piece.last = true;
      piece.bytes = ec ? 0 : size;
      const bool remove = remove_read_;
      piece.result = pool_.run<Deflated>([path, remove](Deflater& deflater) {
        Deflated d = deflater.file(path);
        if (remove && d.opened) platform::remove_file(path);
        return d;
      });
      return queue(std::move(piece));
    }
    for (uint64_t offset = 0; offset < size; offset += options_.block_size) {
      Piece piece;
      piece.name = name;
      piece.zip64 = zip64;
      piece.first = offset == 0;
      piece.last = offset + options_.block_size >= size;
      piece.bytes = std::min<uint64_t>(options_.block_size, size - offset);
      if (!make_room(piece.bytes)) return false;
      const std::size_t length = static_cast<std::size_t>(piece.bytes);
      const bool last = piece.last;
      // The task holds its own copy of the block function: after a failure
      // the writer stops and goes while blocks given out still run.
      piece.result = pool_.run<Deflated>([deflate = options_.deflate_block, path, offset, length, last](
                                             Deflater& deflater) { return deflate(deflater, path, offset, length, last); });
      if (!queue(std::move(piece))) return false;
    }
    return true;
  }

  // Writes what is queued; false at the first entry that fails.
  bool finish() {
    while (!failed_ && !pending_.empty()) write_front();
    return !failed_;
  }

 private:
  struct Piece {
    std::string name;
    std::string path;  // for a direct piece
    bool folder = false, direct = false, zip64 = false, first = false, last = false;
    uint64_t bytes = 0;
    std::optional<Deflated> ready;  // deflated ahead; else the result to wait for
    std::future<Deflated> result;
  };

  // Staged files whose data is in hand go in batches to the workers, whose
  // removals then run beside the writing.
  void remove_later(const std::string& path) {
    removals_.push_back(path);
    if (removals_.size() >= 64) flush_removals();
  }

  void flush_removals() {
    if (removals_.empty()) return;
    pool_.post([paths = std::move(removals_)] {
      for (const std::string& p : paths) platform::remove_file(p);
    });
    removals_.clear();
  }

  bool make_room(uint64_t bytes) {
    while (!failed_ && !pending_.empty() && in_flight_ + bytes > budget_) write_front();
    return !failed_;
  }

  bool queue(Piece piece) {
    if (!make_room(piece.bytes)) return false;
    in_flight_ += piece.bytes;
    pending_.push_back(std::move(piece));
    return make_room(0);
  }

  void write_front() {
    Piece piece = std::move(pending_.front());
    pending_.pop_front();
    in_flight_ -= piece.bytes;
    if (!write(piece)) failed_ = true;
  }

  bool write(Piece& piece) {
    if (piece.folder) return start_entry(archive_, piece.name + '\\', false) && zipCloseFileInZip(archive_) == ZIP_OK;
    if (piece.direct) return add_file(archive_, piece.name, piece.path, piece.zip64);
    if (!piece.first && entry_ended_) return true;  // the file ended early: its later blocks hold nothing
    Deflated d;
    try {
      d = piece.ready ? std::move(*piece.ready) : piece.result.get();
    } catch (...) {
      // A worker failed. A first piece is a file that could not be read;
      // a later one ends its entry where its data stops: the blocks before
      // it end in a sync flush, so an empty final block makes the deflate
      // stream whole, and the entry holds what came before the failure.
      // Nothing after it is written.
      if (piece.first) {
        start_entry(archive_, piece.name, piece.zip64);
        return false;
      }
      static const char kEmptyFinalBlock[] = {0x03, 0x00};
      zipWriteInFileInZip(archive_, kEmptyFinalBlock, sizeof kEmptyFinalBlock);
      zipCloseFileInZipRaw64(archive_, size_, crc_);
      return false;
    }
    if (piece.first) {
      // A file that cannot be opened: its entry is started and left open,
      // and closing the archive finishes it without data.
      if (!d.opened) {
        start_entry(archive_, piece.name, piece.zip64);
        return false;
      }
      if (!start_entry(archive_, piece.name, piece.zip64, true, d.data_type == Z_TEXT)) return false;
      crc_ = d.crc;
      size_ = d.size;
    } else {
      crc_ = crc32_combine(crc_, d.crc, static_cast<z_off_t>(d.size));
      size_ += d.size;
    }
    if (!write_data(archive_, d.data)) {
      zipCloseFileInZipRaw64(archive_, size_, crc_);
      return false;
    }
    entry_ended_ = d.final;
    if (!d.final && !piece.last) return true;
    return zipCloseFileInZipRaw64(archive_, size_, crc_) == ZIP_OK;
  }

  zipFile archive_;
  PackOptions options_;
  WorkerPool& pool_;
  DeflateAhead* const ahead_;
  const bool remove_read_;
  std::vector<std::string> removals_;
  const uint64_t budget_;
  std::deque<Piece> pending_;
  uint64_t in_flight_ = 0;
  bool failed_ = false;
  bool entry_ended_ = false;
  unsigned long crc_ = 0;
  uint64_t size_ = 0;
};

// The walk of one folder, in listing order, a folder before its contents.
// A listing that breaks off throws once what came before it is written.
bool walk(const std::string& root, const std::string& current, Packer& packer) {
  std::vector<platform::FolderEntry> entries;
  bool complete = true;
  if (!platform::list_folder(current, entries, complete)) return true;
  for (platform::FolderEntry& entry : entries) {
    const std::string full = (fs::path(current) / entry.name).string();
    const std::string name = entry_name(root, full);
    bool folder = entry.kind == platform::FolderEntry::Kind::Folder;
    if (entry.kind == platform::FolderEntry::Kind::Other) {
      // A link is walked as what it leads to.
      boost::system::error_code ec;
      folder = fs::is_directory(fs::status(full, ec));
    }
    if (folder) {
      if (!packer.folder(name) || !walk(root, full, packer)) return false;
    } else if (!packer.file(name, full, entry.kind == platform::FolderEntry::Kind::File ? entry.size : std::nullopt)) {
      return false;
    }
  }
  if (!complete) {
    throw fs::filesystem_error("listing broke off", current,
                               boost::system::errc::make_error_code(boost::system::errc::io_error));
  }
  return true;
}

// Closes the archive on every path, also when the walk throws, so what was
// written stays a readable archive.
class OpenArchive {
 public:
  explicit OpenArchive(const std::string& path) : archive_(open_archive(path)) {}
  ~OpenArchive() { close(); }
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;
  zipFile get() const { return archive_; }
  // False when the central directory could not be written: the archive
  // is then unreadable, whatever its entries were.
  bool close() {
    if (archive_ == nullptr) return true;
    const bool ok = zipClose(archive_, nullptr) == ZIP_OK;
    archive_ = nullptr;
    return ok;
  }

 private:
  zipFile archive_;
};

}  // namespace

namespace {

bool add_folder(const std::string& root, const std::string& current, Packer& packer) {
  bool walked = false;
  try {
    walked = walk(root, current, packer);
  } catch (...) {
    // The one-thread writer had written every entry before the failing
    // listing: so are they here.
    packer.finish();
    throw;
  }
  return packer.finish() && walked;
}

}  // namespace

bool add_folder_to_zip(const std::string& root, const std::string& current, void* archive,
                       const PackOptions& options) {
  WorkerPool pool(options.threads > 1 ? options.threads : 0, options.floor);
  Packer packer(static_cast<zipFile>(archive), options, pool);
  return add_folder(root, current, packer);
}

bool zip_log_folders(const std::vector<std::string>& log_folders, const std::string& zip_prefix,
                     const std::string& account, std::string& zip_path, const PackOptions& options) {
  bool result = false;
  const std::string computer = platform::computer_name();
  try {
    boost::system::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    const std::string base = archive_base_name(zip_prefix, account, computer, platform::tick_count());
    const std::string staging = (cwd / base).string();
    // The form the file-system calls take; the lines show the usual one.
    const std::string staging_path = platform::long_path(staging);
    {
      // One set of workers copies, deflates ahead, deflates and removes.
      // It ends (its tasks done) before what its tasks use.
      const unsigned threads = options.threads > 1 ? options.threads : 0;
      std::unique_ptr<DeflateAhead> ahead;
      if (threads > 0) {
        ahead = std::make_unique<DeflateAhead>(options.budget_per_thread * threads / 2, options.split_threshold,
                                               options.between_copy_and_deflate);
      }
      WorkerPool pool(threads, options.floor);
      if (options.active > 0) pool.set_active(options.active);
      std::unique_ptr<IdleFollower> follower;
      if (threads > 0 && options.follow_idle) follower = std::make_unique<IdleFollower>(pool);
      stage_log_folders(log_folders, staging_path, pool, ahead.get());
      zip_path = staging + ".zip";
      std::printf("Zip log folder start, folder[%s], name[%s].\n", staging.c_str(), base.c_str());
      OpenArchive archive(zip_path);
      if (archive.get() != nullptr) {
        {
          Packer packer(archive.get(), options, pool, ahead.get(), true);
          result = add_folder(staging_path, staging_path, packer);
        }
        result = archive.close() && result;
        // Only an archive of 4 GiB or more can hold an entry with Zip64 sizes.
        boost::system::error_code size_error;
        if (fs::file_size(platform::long_path(zip_path), size_error) >= 0xFFFFFFFFu && !size_error) {
          result = repair_local_zip64_sizes(zip_path) && result;
        }
      }
    }  // the workers have ended: every removal they were given is done
    remove_staging_folder(staging_path);
  } catch (...) {
    // The staging folder stays for inspection; the result so far stands.
  }
  std::printf("Zip log folder finish, result[%d].\n", result ? 1 : 0);
  return result;
}

}  // namespace packaging
