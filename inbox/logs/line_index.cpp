/*
 * Indexes the lines of one zip entry so that a range of them can be read without inflating
 * everything before it, and keeps such indexes as files in a bounded folder. LineIndexes::get
 * loads a stored index that matches the archive's present state, or builds one in a single pass
 * over the entry and saves it. lines_between then takes the nearest recorded line start, and read
 * resumes inflating at the last point at or before it. Building and reading both cut lines with
 * LineSplitter, so their line numbers agree. A null index means that none can be had, while
 * failures during reading are thrown.
 */
#include "inbox/logs/line_index.h"

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace inbox {

// Lines may span calls: the unended part waits in pending_ until its newline comes. The sink gets
// each line without its line end, at most cap_ bytes of it, and the offset of its first byte; when
// it returns false the rest of data is not looked at.
bool LineSplitter::feed(const char* data, std::size_t size, const Sink& sink) {
  std::size_t pos = 0;
  while (pos < size) {
    const void* found = std::memchr(data + pos, '\n', size - pos);
    const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
    bool go = true;
    if (found && pending_.empty() && !over_) {
      // The whole line is in data: given from there, not copied.
      std::size_t length = end - pos;
      if (length > 0 && data[end - 1] == '\r') --length;
      const bool cut = length > cap_;
      go = sink(std::string_view(data + pos, cut ? cap_ : length), cut, start_);
    } else {
      const std::size_t part = end - pos;
      // One byte more than cap_ is kept, so that a carriage return at the end can still be told
      // from text. With cap_ 4, "abcd\r" fits and becomes "abcd", not cut; "abcdef" keeps 5 bytes,
      // sets over_ and is given as "abcd", cut.
      const std::size_t room = pending_.size() < cap_ + 1 ? cap_ + 1 - pending_.size() : 0;
      pending_.append(data + pos, std::min(part, room));
      if (part > room) over_ = true;
      if (found) {
        std::size_t length = pending_.size();
        if (!over_ && length > 0 && pending_[length - 1] == '\r') --length;
        const bool cut = over_ || length > cap_;
        go = sink(std::string_view(pending_.data(), cut ? cap_ : length), cut, start_);
        pending_.clear();
        over_ = false;
      }
    }
    // Offsets count all bytes, also those dropped from a long line, and move on before a stop is
    // obeyed, so start_ stays the true position of the next line in the entry's text.
    at_ += end - pos + (found ? 1 : 0);
    if (found) start_ = at_;
    pos = end + (found ? 1 : 0);
    if (!go) return false;
  }
  return true;
}

// Gives the last line when the text does not end in a newline; text that does end in one yields no
// extra empty line. A carriage return at the very end stays, as no newline follows it.
void LineSplitter::finish(const Sink& sink) {
  if (pending_.empty() && !over_) return;
  const bool cut = over_ || pending_.size() > cap_;
  sink(std::string_view(pending_.data(), std::min(pending_.size(), cap_)), cut, start_);
  pending_.clear();
  over_ = false;
}

Level line_level(std::string_view raw, bool cut, const std::string& charset) {
  // Most lines are ASCII without escapes: they are their own text.
  const bool plain = std::all_of(raw.begin(), raw.end(), [](char c) { return c > 0 && c != '\x1b'; });
  const std::string bytes(raw);
  return level_of(plain ? bytes : without_escapes(decode_text(bytes, charset, cut)));
}

namespace {

// parsed refuses a file that does not begin with these eight bytes, so changing any of them makes
// get rebuild the stored indexes.
constexpr char kMagic[8] = {'S', 'N', 'G', 'L', 'I', 'X', '\0', '\1'};
// Deflate data can refer back at most this far, so this much earlier output is all that is needed
// to resume in the middle.
constexpr std::size_t kWindow = 32768;
constexpr std::size_t kPiece = 1 << 16;

// f is null when the file cannot be opened; users check it before reading.
struct File {
  FILE* f;
  explicit File(const std::string& path) : f(std::fopen(path.c_str(), "rb")) {}
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

struct Inflater {
  z_stream strm{};
  Inflater() {
    // Negative window bits mean raw deflate, which is how zip entries are stored: no zlib header
    // and no checksum at the end. 15 allows the full 32 KiB window.
    if (inflateInit2(&strm, -15) != Z_OK) throw std::runtime_error("no memory to inflate");
  }
  ~Inflater() { inflateEnd(&strm); }
};

void seek(FILE* f, uint64_t at) {
  if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) throw std::runtime_error("the archive cannot be read");
}

// Reads the rest of an entry's compressed data, a piece at a time.
std::size_t refill(FILE* f, unsigned char* in, uint64_t& left) {
  // A short read is passed on as it is. Nothing read is an error, also when left is already 0, so
  // callers ask only while left is above 0.
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, kPiece));
  const std::size_t got = want ? std::fread(in, 1, want, f) : 0;
  if (got == 0) throw std::runtime_error("the archive ends inside the entry");
  left -= got;
  return got;
}

// The time is in nanoseconds: 12 s and 5 ns give 12000000005. On failure it is -1 and size is left
// as it was.
int64_t modified(const std::string& path, uint64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  size = static_cast<uint64_t>(st.st_size);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The index's bytes, little-endian, each read checked against the end.
struct Writer {
  std::string out;
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  }
  // The length goes first, so a text may hold any byte, NUL included.
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out += s;
  }
};

struct Reader {
  // A reference, not a copy: the string must outlive the Reader.
  const std::string& in;
  std::size_t at = 0;
  void need(std::size_t n) const {
    // at does not pass the end, because each move of it is checked here first; the subtraction
    // therefore cannot wrap.
    if (in.size() - at < n) throw std::runtime_error("the index ends early");
  }
  uint64_t get(int bytes) {
    need(static_cast<std::size_t>(bytes));
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += static_cast<std::size_t>(bytes);
    return v;
  }
  uint32_t u32() { return static_cast<uint32_t>(get(4)); }
  uint64_t u64() { return get(8); }
  std::string text() {
    const uint32_t n = u32();
    need(n);
    std::string s = in.substr(at, n);
    at += n;
    return s;
  }
  // A count of items of item_bytes each, no more than what is left.
  uint64_t count(std::size_t item_bytes) {
    const uint64_t n = u64();
    // Checked before anything is allocated for the items: with 100 bytes left and items of 8, a
    // count of 13 is refused, as only 12 fit.
    if (n > (in.size() - at) / item_bytes) throw std::runtime_error("the index's count is past its end");
    return n;
  }
};

// charset and line_bytes belong to the source because levels are judged on the decoded, cut line;
// other values could give the same bytes other levels.
bool same_source(const LineIndex& a, const LineIndex& b) {
  return a.archive == b.archive && a.archive_size == b.archive_size && a.archive_time == b.archive_time &&
         a.entry == b.entry && a.place.data_offset == b.place.data_offset && a.place.compressed == b.place.compressed &&
         a.place.size == b.place.size && a.place.crc == b.place.crc && a.place.method == b.place.method &&
         a.charset == b.charset && a.line_bytes == b.line_bytes;
}

// parsed reads these fields back in the same order, so both must change together. The archive's
// name has to stay first, since archive_there reads it without the rest.
std::string serialized(const LineIndex& x) {
  Writer w;
  w.text(x.archive);
  w.u64(x.archive_size);
  w.u64(static_cast<uint64_t>(x.archive_time));
  w.u64(x.entry);
  w.u64(x.place.data_offset);
  w.u64(x.place.compressed);
  w.u64(x.place.size);
  w.u32(x.place.crc);
  w.u32(static_cast<uint32_t>(x.place.method));
  w.text(x.charset);
  w.u64(x.line_bytes);
  w.u64(x.lines);
  w.u32(x.every);
  w.u64(x.starts.size());
  for (uint64_t s : x.starts) w.u64(s);
  w.u64(x.leveled.size());
  for (uint32_t l : x.leveled) w.u32(l);
  w.u64(x.points.size());
  for (const LineIndex::Point& p : x.points) {
    w.u64(p.out);
    w.u64(p.in);
    w.u32(static_cast<uint32_t>(p.bits));
    // packed_size goes into compress2 as the room there is and comes back as the length used.
    uLongf packed_size = compressBound(static_cast<uLong>(p.window.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &packed_size, reinterpret_cast<const Bytef*>(p.window.data()),
                  static_cast<uLong>(p.window.size()), Z_BEST_SPEED) != Z_OK) {
      throw std::runtime_error("a window could not be compressed");
    }
    packed.resize(packed_size);
    // The unpacked length is stored beside the packed window, so that parsed can size its buffer
    // and tell a window that unpacks to another length.
    w.u32(static_cast<uint32_t>(p.window.size()));
    w.text(packed);
  }
  std::string file(kMagic, sizeof kMagic);
  Writer head;
  // The body's length and checksum follow the magic bytes, which makes a header of 8 + 8 + 4 = 20
  // bytes.
  head.u64(w.out.size());
  head.u32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(w.out.data()), static_cast<uInt>(w.out.size()))));
  return file + head.out + w.out;
}

// The index a file holds, checked whole: its checksum, and every offset,
// count and order against the entry it says it is of.
std::shared_ptr<LineIndex> parsed(const std::string& file) {
  if (file.size() < sizeof kMagic + 12 || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return nullptr;
  Reader head{file, sizeof kMagic};
  const uint64_t size = head.u64();
  const uint32_t crc = head.u32();
  const std::string body = file.substr(head.at);
  // Length and checksum are compared before any field is read, so a shortened or altered file ends
  // here. Later faults give null or a throw from Reader; load treats both as no index.
  if (size != body.size() ||
      crc != crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))) {
    return nullptr;
  }
  auto x = std::make_shared<LineIndex>();
  Reader r{body};
  x->archive = r.text();
  x->archive_size = r.u64();
  x->archive_time = static_cast<int64_t>(r.u64());
  x->entry = r.u64();
  x->place.data_offset = r.u64();
  x->place.compressed = r.u64();
  x->place.size = r.u64();
  x->place.crc = r.u32();
  x->place.method = static_cast<int>(r.u32());
  x->charset = r.text();
  x->line_bytes = r.u64();
  x->lines = r.u64();
  x->every = r.u32();
  // Both later code and the check of starts below divide by every.
  if (x->every == 0 || x->line_bytes == 0) return nullptr;
  x->starts.resize(r.count(8));
  for (uint64_t& s : x->starts) s = r.u64();
  x->leveled.resize(r.count(4));
  for (uint32_t& l : x->leveled) l = r.u32();
  // A point takes at least 24 bytes before its packed window (8 + 8 + 4 + 4), which bounds the
  // loop by the file's size.
  const uint64_t points = r.count(24);
  for (uint64_t i = 0; i < points; ++i) {
    LineIndex::Point p;
    p.out = r.u64();
    p.in = r.u64();
    p.bits = static_cast<int>(r.u32());
    const uint32_t window = r.u32();
    const std::string packed = r.text();
    if (window > kWindow) return nullptr;
    p.window.assign(window, '\0');
    uLongf got = window;
    if (window > 0 && (uncompress(reinterpret_cast<Bytef*>(&p.window[0]), &got, reinterpret_cast<const Bytef*>(packed.data()),
                                  static_cast<uLong>(packed.size())) != Z_OK ||
                       got != window)) {
      return nullptr;
    }
    x->points.push_back(std::move(p));
  }
  if (r.at != body.size()) return nullptr;
  const uint64_t lines_kept = x->lines == 0 ? 0 : (x->lines - 1) / x->every + 1;
  if (x->starts.size() != lines_kept || !std::is_sorted(x->starts.begin(), x->starts.end()) ||
      (!x->starts.empty() && (x->starts.front() != 0 || x->starts.back() > x->place.size))) {
    return nullptr;
  }
  // Line numbers must lie from 1 to lines and rise strictly, so that no line is listed twice.
  for (std::size_t i = 0; i < x->leveled.size(); ++i) {
    const uint64_t n = LineIndex::number(x->leveled[i]);
    if (n == 0 || n > x->lines || (i > 0 && n <= LineIndex::number(x->leveled[i - 1]))) return nullptr;
  }
  // The first point must be the entry's very start: read relies on there being a point at or
  // before any offset.
  if (x->points.empty() || x->points[0].out != 0 || x->points[0].in != 0 || x->points[0].bits != 0) return nullptr;
  for (std::size_t i = 0; i < x->points.size(); ++i) {
    const LineIndex::Point& p = x->points[i];
    // Leftover bits need a byte before p.in to take them from. Later points must move forward in
    // the output and carry a window, without which inflating could not resume there.
    if (p.bits < 0 || p.bits > 7 || p.out > x->place.size || p.in > x->place.compressed || (p.bits > 0 && p.in == 0) ||
        (i > 0 && (p.out <= x->points[i - 1].out || p.in < x->points[i - 1].in || p.window.empty()))) {
      return nullptr;
    }
  }
  return x;
}

// Whether the archive an index file names is still there: its name is
// the body's first field, read alone.
bool archive_there(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  // These 24 bytes are the 20 of the header and the 4 of the name's length, at which the Reader
  // starts. The checksum is not verified here, hence the bound on the length below.
  std::string head(sizeof kMagic + 16, '\0');
  if (!in.read(&head[0], static_cast<std::streamsize>(head.size()))) return false;
  Reader r{head, sizeof kMagic + 12};
  const uint32_t size = r.u32();
  if (size > 64 * 1024) return false;
  std::string archive(size, '\0');
  if (!in.read(&archive[0], static_cast<std::streamsize>(size))) return false;
  boost::system::error_code ec;
  return fs::exists(archive, ec);
}

// Padded to eight digits, so the two checksums in an index's file name keep fixed places.
std::string hex(uint32_t v) {
  char cell[16];
  std::snprintf(cell, sizeof cell, "%08x", v);
  return cell;
}

}  // namespace

// Gives the entry's text from offset to its end, in pieces, until sink returns false. An offset at
// or past the end gives nothing.
void LineIndex::read(uint64_t offset, const std::function<bool(const char*, std::size_t)>& sink) const {
  File file(archive);
  if (file.f == nullptr) throw std::runtime_error("the archive cannot be opened");
  if (offset >= place.size) return;
  std::vector<unsigned char> in(kPiece), out(kPiece);
  if (place.method == 0) {
    // Stored data is the text itself, so an offset in one is an offset in the other and no point
    // is needed.
    seek(file.f, place.data_offset + offset);
    uint64_t left = place.size - offset;
    while (left > 0) {
      const std::size_t got = refill(file.f, out.data(), left);
      if (!sink(reinterpret_cast<const char*>(out.data()), got)) return;
    }
    return;
  }
  // Finds the first point past offset and steps back one. With points at 0, 1000000 and 2000000,
  // an offset of 1500000 starts at 1000000, and the 500000 bytes in between are inflated but not
  // given.
  const auto after = std::upper_bound(points.begin(), points.end(), offset,
                                      [](uint64_t at, const Point& p) { return at < p.out; });
  const Point& p = *(after - 1);
  Inflater z;
  // A deflate block can begin inside a byte. Its first p.bits bits are then the high bits of the
  // byte before p.in, so reading starts one byte earlier.
  const uint64_t from = p.in - (p.bits ? 1 : 0);
  seek(file.f, place.data_offset + from);
  uint64_t left = place.compressed - from;
  if (p.bits) {
    const int c = std::getc(file.f);
    if (c == EOF) throw std::runtime_error("the archive ends inside the entry");
    --left;
    // Hands the inflater just those bits: with 3 bits and a byte of 0xB4, 0xB4 >> 5 = 5. This has
    // to come before any whole byte of input.
    inflatePrime(&z.strm, p.bits, c >> (8 - p.bits));
  }
  // The data after the point may refer back to output from before it, which was not produced in
  // this run; the window stands in for it.
  if (!p.window.empty() &&
      inflateSetDictionary(&z.strm, reinterpret_cast<const Bytef*>(p.window.data()), static_cast<uInt>(p.window.size())) != Z_OK) {
    throw std::runtime_error("the index's window does not fit");
  }
  uint64_t at = p.out;
  for (;;) {
    if (z.strm.avail_in == 0 && left > 0) {
      z.strm.avail_in = static_cast<uInt>(refill(file.f, in.data(), left));
      z.strm.next_in = in.data();
    }
    z.strm.next_out = out.data();
    z.strm.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z.strm, Z_NO_FLUSH);
    const std::size_t made = out.size() - z.strm.avail_out;
    // Z_BUF_ERROR alone only says that no progress was possible, which more input can cure. It is
    // fatal once nothing was made and no input is left, where the loop would otherwise turn
    // forever.
    if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && made == 0 && left == 0)) {
      throw std::runtime_error("the entry's data is invalid");
    }
    if (at + made > offset) {
      // Drops what lies before offset. With at 1000000, made 65536 and offset 1050000, 50000 bytes
      // are skipped and 15536 given.
      const std::size_t skip = offset > at ? static_cast<std::size_t>(offset - at) : 0;
      if (!sink(reinterpret_cast<const char*>(out.data()) + skip, made - skip)) return;
    }
    at += made;
    if (rc == Z_STREAM_END || at >= place.size) return;
  }
}

// Lines count from 1, and a first of 0 is taken as 1. A last beyond the end simply reads to the
// end.
void LineIndex::lines_between(uint64_t first, uint64_t last, const LineSink& sink) const {
  first = std::max<uint64_t>(first, 1);
  if (first > lines || last < first) return;
  // With every at 1000 and first 2500, kept is 2 and number starts at 2001; the 499 lines up to
  // 2499 are split and counted but not given to sink.
  const uint64_t kept = (first - 1) / every;
  uint64_t number = kept * every + 1;
  LineSplitter splitter(line_bytes, starts[kept]);
  bool stopped = false;
  const LineSplitter::Sink each = [&](std::string_view line, bool cut, uint64_t) {
    // The walk ends when the line after last turns up. The assignment inside the return both notes
    // the stop and gives the false that ends it.
    if (number > last) return !(stopped = true);
    const bool go = number < first || sink(number, line, cut);
    ++number;
    return go || !(stopped = true);
  };
  read(starts[kept], [&](const char* data, std::size_t size) { return splitter.feed(data, size, each); });
  // Only text read to its end can have a last line without a newline left to give.
  if (!stopped) splitter.finish(each);
}

LineIndexes::LineIndexes(LineIndexLimits limits) : limits_(std::move(limits)) {
  // evict spares the file just written, so a single index must not be larger than the whole folder
  // may be.
  limits_.max_entry_bytes = std::min(limits_.max_entry_bytes, limits_.max_bytes);
}

std::string LineIndexes::file_of(const std::string& archive, uint64_t entry, const std::string& charset,
                                 std::size_t line_bytes) const {
  // The NULs keep fields apart: without them entry 1 with a charset starting with 2 would run
  // together like entry 12.
  const std::string key = archive + '\0' + std::to_string(entry) + '\0' + charset + '\0' + std::to_string(line_bytes);
  const auto* bytes = reinterpret_cast<const Bytef*>(key.data());
  const auto n = static_cast<uInt>(key.size());
  // Two keys can still share a name. load compares the stored source with the wanted one, so such
  // a file counts as a miss and is replaced.
  return (fs::path(limits_.folder) / (hex(static_cast<uint32_t>(crc32(0, bytes, n))) +
                                      hex(static_cast<uint32_t>(adler32(1, bytes, n))) + ".lix"))
      .string();
}

std::shared_ptr<const LineIndex> LineIndexes::get(const std::string& archive, uint64_t entry, const std::string& charset,
                                                  std::size_t line_bytes) {
  if (limits_.folder.empty()) return nullptr;
  LineIndex want;
  want.archive = archive;
  want.entry = entry;
  want.charset = charset;
  want.line_bytes = line_bytes;
  want.every = limits_.every;
  // Taken before the entry is read: if the archive is replaced meanwhile, the index carries the
  // old time and a later call does not match it.
  want.archive_time = modified(archive, want.archive_size);
  const auto place = entry_place(archive, entry);
  if (want.archive_time < 0 || !place) return nullptr;
  want.place = *place;
  const std::string file = file_of(archive, entry, charset, line_bytes);
  // A failure is remembered for this size and time only, so a changed archive is tried again.
  const std::pair<uint64_t, int64_t> version{want.archive_size, want.archive_time};
  {
    std::lock_guard<std::mutex> lock(failed_mutex_);
    const auto failed = failed_.find(file);
    if (failed != failed_.end() && failed->second == version) return nullptr;
  }
  // Callers wanting the same index wait here for the one building it, then load what it saved.
  // There are 16 locks for all files, so unrelated ones may at times wait for each other.
  std::lock_guard<std::mutex> lock(building_[std::hash<std::string>()(file) % 16]);
  if (auto kept = load(file, want)) {
    // Its use is what keeps it from eviction.
    ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
    return kept;
  }
  std::shared_ptr<LineIndex> built;
  try {
    built = build(want);
  } catch (const std::runtime_error&) {
    built = nullptr;
  }
  boost::system::error_code ec;
  if (!built) {
    // A stored index that no longer matches is of no use once its replacement could not be built.
    fs::remove(file, ec);
    std::lock_guard<std::mutex> failed_lock(failed_mutex_);
    // Bounds the memory for failures; forgetting them costs only another attempt at each.
    if (failed_.size() >= 4096) failed_.clear();
    failed_[file] = version;
    return nullptr;
  }
  // Saving may fail without a word. The caller still gets the index, and the next call builds it
  // again.
  save(file, *built);
  return built;
}

std::shared_ptr<const LineIndex> LineIndexes::load(const std::string& file, const LineIndex& want) const {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  in.seekg(0, std::ios::end);
  // A failed tellg gives -1, which becomes 0 here; an empty file does not pass the length check in
  // parsed.
  const auto size = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  if (size > limits_.max_entry_bytes) return nullptr;
  in.seekg(0);
  std::string bytes(size, '\0');
  if (!in.read(&bytes[0], static_cast<std::streamsize>(size))) return nullptr;
  try {
    auto x = parsed(bytes);
    // every is compared as well, so changing that setting rebuilds stored indexes.
    if (!x || !same_source(*x, want) || x->every != want.every) return nullptr;
    return x;
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// One pass gathers the line starts, the lines of level Warn and above, and the points to resume
// at. It gives null when the index would be too large or the data does not agree with the
// archive's directory.
std::shared_ptr<LineIndex> LineIndexes::build(LineIndex want) const {
  auto x = std::make_shared<LineIndex>(std::move(want));
  File file(x->archive);
  if (file.f == nullptr) return nullptr;
  // The entry's start, all zero and without a window: the point that read falls back on.
  x->points.push_back(LineIndex::Point{});
  LineSplitter splitter(x->line_bytes);
  bool over = false;
  // What the index will take on disk, near enough, against its bound.
  auto bytes = [&] { return x->starts.size() * 8 + x->leveled.size() * 4 + x->points.size() * (kWindow / 2); };
  const LineSplitter::Sink each = [&](std::string_view line, bool cut, uint64_t start) {
    const uint64_t n = ++x->lines;
    if ((n - 1) % x->every == 0) x->starts.push_back(start);
    const Level level = line_level(line, cut, x->charset);
    if (level >= Level::Warn) x->leveled.push_back(static_cast<uint32_t>(n << 2) | static_cast<uint32_t>(level));
    over = n >= (1u << 30) - 1 || bytes() > limits_.max_entry_bytes;
    return !over;
  };
  uLong crc = crc32(0, nullptr, 0);
  uint64_t made = 0;
  std::string window;  // the output's last 32 KiB, and up to as much again before it
  // All output passes through here, so checksum, length, window and lines cover the same bytes.
  auto take = [&](const unsigned char* data, std::size_t size) {
    crc = crc32(crc, data, static_cast<uInt>(size));
    made += size;
    window.append(reinterpret_cast<const char*>(data), size);
    // Trimmed only above 64 KiB, so the bytes are not moved for every small piece.
    if (window.size() > 2 * kWindow) window.erase(0, window.size() - kWindow);
    return splitter.feed(reinterpret_cast<const char*>(data), size, each);
  };
  std::vector<unsigned char> in(kPiece), out(kPiece);
  seek(file.f, x->place.data_offset);
  uint64_t left = x->place.compressed;
  if (x->place.method == 0) {
    while (left > 0 && !over) {
      const std::size_t got = refill(file.f, out.data(), left);
      take(out.data(), got);
    }
  } else {
    Inflater z;
    uint64_t consumed = 0, last = 0;
    for (int rc = Z_OK; rc != Z_STREAM_END && !over;) {
      if (z.strm.avail_in == 0 && left > 0) {
        z.strm.avail_in = static_cast<uInt>(refill(file.f, in.data(), left));
        z.strm.next_in = in.data();
      }
      z.strm.next_out = out.data();
      z.strm.avail_out = static_cast<uInt>(out.size());
      const uInt had = z.strm.avail_in;
      // Stopping at each block's end, where the inflater's state is
      // just its position and window.
      rc = inflate(&z.strm, Z_BLOCK);
      // The data ran out without an end mark: no input left and nothing made. Without this check
      // the loop would not end.
      const bool stuck = rc == Z_BUF_ERROR && left == 0 && z.strm.avail_in == 0 && z.strm.avail_out == out.size();
      if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) || stuck) return nullptr;
      consumed += had - z.strm.avail_in;
      take(out.data(), out.size() - z.strm.avail_out);
      // Stops data that inflates to more than the directory states, without waiting for its end.
      if (made > x->place.size) return nullptr;
      // Bit 128 of data_type says that a block has just ended, bit 64 that it is the last one,
      // after which there is nothing to resume. With a span of 1 MiB and the last point at 3 MiB,
      // the next is the first block end at or past 4 MiB.
      if (rc != Z_STREAM_END && (z.strm.data_type & 128) && !(z.strm.data_type & 64) && made - last >= limits_.span) {
        LineIndex::Point p;
        p.out = made;
        // Includes a byte that was only partly used; the low three bits of data_type count its
        // unused bits, which read takes from the byte before p.in.
        p.in = consumed;
        p.bits = z.strm.data_type & 7;
        // Early in the entry there may be less than 32 KiB of output, and then the window is all
        // of it.
        p.window = window.substr(window.size() > kWindow ? window.size() - kWindow : 0);
        x->points.push_back(std::move(p));
        last = made;
      }
    }
  }
  if (over) return nullptr;
  // The last unended line is counted only here and can itself reach the bound, so over is tested
  // once more below.
  splitter.finish(each);
  // A damaged entry is read the slow way, which tells where it broke.
  if (over || made != x->place.size || crc != x->place.crc) return nullptr;
  return x;
}

void LineIndexes::save(const std::string& file, const LineIndex& index) {
  const std::string bytes = serialized(index);
  // The bound checked while building was an estimate; this is the real size. load would refuse a
  // larger file anyway.
  if (bytes.size() > limits_.max_entry_bytes) return;
  boost::system::error_code ec;
  fs::create_directories(limits_.folder, ec);
  // The windows hold text of the logs, so the folder is closed to other users.
  fs::permissions(limits_.folder, fs::owner_all, ec);
  // Together with the process id this gives each write a file name of its own. The ".tmp" in that
  // name is how evict knows such files.
  static std::atomic<unsigned> made{0};
  // Written aside and renamed, so a reader sees the old file or the new,
  // never half of one.
  const std::string aside = file + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  {
    // The enclosing block closes the stream before the rename.
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      fs::remove(aside, ec);
      return;
    }
  }
  fs::rename(aside, file, ec);
  if (ec) {
    fs::remove(aside, ec);
    return;
  }
  evict(file);
}

// Sweeps the folder: first what has lost its purpose goes, then the longest unused indexes until
// the rest fits max_bytes. The lock keeps sweeps of this object from overlapping.
void LineIndexes::evict(const std::string& keep) {
  std::lock_guard<std::mutex> lock(evicting_);
  struct Kept {
    int64_t used;
    uint64_t size;
    fs::path path;
  };
  std::vector<Kept> kept;
  uint64_t total = 0;
  boost::system::error_code ec;
  const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 1000000000;
  for (fs::directory_iterator it(limits_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!fs::is_regular_file(path, ec)) continue;
    uint64_t size = 0;
    const int64_t used = modified(path.string(), size);
    if (used < 0) continue;
    const std::string name = path.filename().string();
    // A file left aside by a write that never ended.
    if (name.find(".tmp") != std::string::npos) {
      // A younger one may still be in the middle of being written, so it gets an hour.
      if (now - used > 3600ll * 1000000000) fs::remove(path, ec);
      continue;
    }
    if (path.extension() != ".lix") continue;
    // An index holds lines of its log: once the archive is gone (erased,
    // or past its retention), so is its index.
    if (!archive_there(path.string())) {
      fs::remove(path, ec);
      continue;
    }
    kept.push_back(Kept{used, size, path});
    total += size;
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
  for (const Kept& k : kept) {
    // Oldest use first: with a limit of 100 and sizes 50, 40 and 30, removing the oldest leaves 70
    // and the loop ends.
    if (total <= limits_.max_bytes) break;
    if (k.path.string() == keep) continue;
    fs::remove(k.path, ec);
    // A file that could not be removed still takes its room, so the next one is tried.
    if (!ec) total -= k.size;
  }
}

}  // namespace inbox
