// A log entry's lines without reading it all again: where every 64th line
// starts, which lines are warnings or worse, and access points into its
// deflate stream (the inflater's state and its 32 KiB window every MiB of
// output, as zlib's zran example keeps them), so a page anywhere in a
// 30 MB log is a seek and at most a MiB of inflating away. The indexes
// live in a folder of their own, bounded in all and per entry, the least
// recently used going first; each is checked against its archive (size,
// time, the entry's place and checksum) and its own checksum before use,
// and built anew when it does not match.
#ifndef SNAGPOST_INBOX_LOGS_LINE_INDEX_H_
#define SNAGPOST_INBOX_LOGS_LINE_INDEX_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "inbox/logs/archive.h"
#include "inbox/logs/lines.h"

namespace inbox {

// Cuts bytes into lines at '\n' (and the '\r' before it): each line is
// given with at most cap of its bytes, cut when it went on past them, and
// where it starts in the stream. Memory stays at the cap, however long a
// line is. The sink returns false to stop.
class LineSplitter {
 public:
  using Sink = std::function<bool(std::string_view line, bool cut, uint64_t start)>;
  explicit LineSplitter(std::size_t cap, uint64_t start = 0) : cap_(cap), start_(start), at_(start) {}
  bool feed(const char* data, std::size_t size, const Sink& sink);
  // The last line, when the bytes did not end with '\n'.
  void finish(const Sink& sink);

 private:
  std::size_t cap_;
  uint64_t start_, at_;  // the current line's start, and the bytes fed so far
  std::string pending_;  // the current line's first cap + 1 bytes
  bool over_ = false;    // it went on past them
};

// A line's level as the viewer judges it: the text decoded from charset,
// without escapes.
Level line_level(std::string_view raw, bool cut, const std::string& charset);

struct LineIndex {
  // What it was built from.
  std::string archive;
  uint64_t archive_size = 0;
  int64_t archive_time = 0;  // nanoseconds
  uint64_t entry = 0;
  EntryPlace place;
  std::string charset;
  uint64_t line_bytes = 0;
  // What it holds.
  uint64_t lines = 0;
  uint32_t every = 64;
  std::vector<uint64_t> starts;    // of lines 1, every + 1, 2 * every + 1, ...
  std::vector<uint32_t> leveled;   // (line << 2) | Level, for each line of Warn or worse, in order
  struct Point {
    uint64_t out = 0, in = 0;  // offsets in the entry's data and its compressed data
    int bits = 0;              // of the byte before in, still to be read
    std::string window;        // the 32 KiB of output before out
  };
  std::vector<Point> points;

  static Level level(uint32_t leveled) { return static_cast<Level>(leveled & 3); }
  static uint64_t number(uint32_t leveled) { return leveled >> 2; }
  // The entry's data from offset on, in pieces, until sink returns false;
  // throws std::runtime_error when the archive does not hold what the
  // index says.
  void read(uint64_t offset, const std::function<bool(const char*, std::size_t)>& sink) const;
  // Lines first to last (1-based, both included; past the end: to the
  // end), each with its number, until sink returns false.
  using LineSink = std::function<bool(uint64_t number, std::string_view line, bool cut)>;
  void lines_between(uint64_t first, uint64_t last, const LineSink& sink) const;
};

struct LineIndexLimits {
  std::string folder;                   // empty: no indexes
  uint64_t max_bytes = 1024ull << 20;   // of all indexes together
  uint64_t max_entry_bytes = 32 << 20;  // of one; an entry whose index would be larger has none
  uint64_t span = 1 << 20;              // output between access points
  uint32_t every = 64;                  // lines between kept line starts
};

class LineIndexes {
 public:
  explicit LineIndexes(LineIndexLimits limits);
  // The index of an entry read with charset, each line at most line_bytes:
  // loaded, or built now when there is none that matches the archive as it
  // is. Nothing without a folder, for a damaged entry, or one whose index
  // would pass the bound.
  std::shared_ptr<const LineIndex> get(const std::string& archive, uint64_t entry, const std::string& charset,
                                       std::size_t line_bytes);
  // The index file a key is kept in (for tests that damage it).
  std::string file_of(const std::string& archive, uint64_t entry, const std::string& charset,
                      std::size_t line_bytes) const;

 private:
  std::shared_ptr<const LineIndex> load(const std::string& file, const LineIndex& want) const;
  std::shared_ptr<LineIndex> build(LineIndex want) const;
  void save(const std::string& file, const LineIndex& index);
  void evict(const std::string& keep);

  LineIndexLimits limits_;
  std::mutex building_[16];  // one build of a key at a time, by the key's hash
  std::mutex evicting_;
  // The entries that have no index (damaged, or past the bound), by their
  // file and their archive's size and time: not built again for each page.
  std::mutex failed_mutex_;
  std::map<std::string, std::pair<uint64_t, int64_t>> failed_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOGS_LINE_INDEX_H_
