#include "packaging/archive.h"

#include <boost/filesystem.hpp>
#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <cstdio>

#include "common/stdio_file.h"
#include "packaging/base_name.h"
#include "packaging/staging.h"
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

bool start_entry(zipFile archive, const std::string& name, bool zip64) {
  zip_fileinfo info = {};
  std::string stored;
  const unsigned long flags = platform::archive_entry_name(name, stored) ? kUtf8NameFlag : 0;
  // What zipOpenNewFileInZip64 passes, with the name's flag added.
  return zipOpenNewFileInZip4_64(archive, stored.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0, flags,
                                 zip64 ? 1 : 0) == ZIP_OK;
}

// minizip's own file functions, but opened through the platform layer, so
// the archive's path is never cut down to what the ANSI code page holds.
voidpf ZCALLBACK open_archive_file(voidpf, const void* filename, int mode) {
  const char* how = (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ ? "rb"
                    : (mode & ZLIB_FILEFUNC_MODE_EXISTING) != 0                             ? "r+b"
                                                                                            : "wb";
  return platform::open_file(static_cast<const char*>(filename), how);
}

zipFile open_archive(const std::string& path) {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = open_archive_file;
  return zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
}

bool add_file(zipFile archive, const std::string& name, const fs::path& file) {
  boost::system::error_code ec;
  const boost::uintmax_t size = fs::file_size(file, ec);
  if (!start_entry(archive, name, !ec && needs_zip64(size))) return false;
  StdioFile in(platform::open_file(file.string(), "rb"));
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

bool add_folder_to_zip(const std::string& root, const std::string& current, void* archive) {
  boost::system::error_code ec;
  fs::directory_iterator it(current, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); ++it) {
    const fs::path& entry = it->path();
    const std::string full = entry.string();
    const std::string name = entry_name(root, full);
    if (fs::is_directory(entry, ec)) {
      if (!start_entry(archive, name + '\\', false) || zipCloseFileInZip(archive) != ZIP_OK) return false;
      if (!add_folder_to_zip(root, full, archive)) return false;
    } else if (!add_file(archive, name, entry)) {
      return false;
    }
  }
  return true;
}

bool zip_log_folders(const std::vector<std::string>& log_folders, const std::string& zip_prefix,
                     const std::string& account, std::string& zip_path) {
  bool result = false;
  const std::string computer = platform::computer_name();
  try {
    boost::system::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    const std::string base = archive_base_name(zip_prefix, account, computer, platform::tick_count());
    const std::string staging = (cwd / base).string();
    // The form the file-system calls take; the lines show the usual one.
    const std::string staging_path = platform::long_path(staging);
    stage_log_folders(log_folders, staging_path);
    zip_path = staging + ".zip";
    std::printf("Zip log folder start, folder[%s], name[%s].\n", staging.c_str(), base.c_str());
    {
      OpenArchive archive(zip_path);
      if (archive.get() != nullptr) {
        result = add_folder_to_zip(staging_path, staging_path, archive.get());
        result = archive.close() && result;
        // Only an archive of 4 GiB or more can hold an entry with Zip64 sizes.
        boost::system::error_code size_error;
        if (fs::file_size(platform::long_path(zip_path), size_error) >= 0xFFFFFFFFu && !size_error) {
          result = repair_local_zip64_sizes(zip_path) && result;
        }
      }
    }
    remove_staging_folder(staging_path);
  } catch (...) {
    // The staging folder stays for inspection; the result so far stands.
  }
  std::printf("Zip log folder finish, result[%d].\n", result ? 1 : 0);
  return result;
}

}  // namespace packaging
