/*
 * Turns the bytes of a crash dump into a Minidump record and boils that down to a CrashSite. One
 * Reader does the parsing in a single pass: it checks the header, collects the stream directory,
 * fills in the system, modules, threads, memory ranges and exception, and last builds the crashing
 * thread's frames from them. That order matters, because the frames need the module list, the
 * processor architecture and the exception's context to be in place. Damage is written down as
 * lines of text beside whatever could still be read. The archive functions at the end find a .dmp
 * entry, inflate it within a budget and feed it to the same parser.
 */
#include "inbox/logs/minidump.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "common/utf8.h"
#include "inbox/logs/archive.h"

namespace inbox {
namespace {

// The stream types read here, as the format numbers them.
constexpr std::uint32_t kThreadList = 3, kModuleList = 4, kMemoryList = 5, kException = 6, kSystemInfo = 7;
constexpr std::uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr std::uint32_t kVersion = 0xA793;        // the low half of the header's version
// Sizes in bytes as laid out in the file. The directory and list entries are walked with these as
// strides, so they must match the format and not the size of a C++ struct.
constexpr std::size_t kHeader = 32, kDirectoryEntry = 12, kThread = 48, kModule = 108, kMemoryRange = 16;
constexpr std::size_t kExceptionStream = 168, kSystemInfoBytes = 56, kFixedFileInfo = 52;

std::string hex(std::uint64_t value) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// UTF-16LE as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of_utf16(std::string_view bytes) {
  std::string out;
  // Reads two bytes, so the index must leave room for i + 1; the loop's condition and the i + 3
  // test below keep to that. An odd last byte is ignored.
  const auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t c = unit(i);
    // A high surrogate counts only with a low one right after it. D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600, and the extra step of 2 keeps the low half from being read again
    // as a lone one.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    // Text ends at the first NUL, even when the stated length goes on.
    if (c == 0) break;
    // One to four bytes by the size of the code point. 0x1F600 takes the last branch and becomes
    // F0 9F 98 80.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The bytes at hand, read little-endian at checked offsets.
class Bytes {
 public:
  Bytes(std::string_view bytes, std::uint64_t whole) : bytes_(bytes), whole_(whole) {}
  // Whether [offset, offset + size) lies in what was read; when not, why.
  bool has(std::uint64_t offset, std::uint64_t size, std::string* why = nullptr) const {
    // Subtracts rather than adding offset and size, since a sum of two 64-bit values from the file
    // could wrap round and pass. The first test must come first, or the subtraction itself would
    // wrap.
    if (offset <= bytes_.size() && size <= bytes_.size() - offset) return true;
    // Tells a broken dump from one read only in part. With 400 bytes read of a file of 1000, 10
    // bytes at 500 lie past what was read, while 10 bytes at 995 lie past the file's end.
    if (why != nullptr) {
      *why = offset > whole_ || size > whole_ - offset ? "lies past the file's end (" + std::to_string(whole_) + " bytes)"
                                                       : "lies past the first " + std::to_string(bytes_.size()) +
                                                             " bytes, which were all that was read";
    }
    return false;
  }
  // These accessors check nothing themselves; the caller must have asked has() about the whole
  // range first. They build values byte by byte, so neither alignment nor the host's byte order
  // matters.
  std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8); }
  // The high half is widened before the shift; as a promoted int, a value of 0x8000 or more would
  // be shifted into the sign bit.
  std::uint32_t u32(std::uint64_t at) const { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; }
  std::uint64_t u64(std::uint64_t at) const { return u32(at) | static_cast<std::uint64_t>(u32(at + 4)) << 32; }
  std::string_view view(std::uint64_t at, std::size_t size) const { return bytes_.substr(at, size); }

 private:
  // Goes through unsigned char so that a byte of 0x80 or more is not sign-extended into the upper
  // bits.
  std::uint32_t byte(std::uint64_t at) const { return static_cast<unsigned char>(bytes_[at]); }
  std::string_view bytes_;
  std::uint64_t whole_;
};

// Where a piece of data lies: its length and its offset from the start of the file, both straight
// from the dump and unchecked until has() or stream() is asked.
struct Location {
  std::uint32_t size = 0, rva = 0;
};

// Holds the state of one parse. It keeps references to the limits and to the Minidump it fills, so
// both must outlive it, and read() is meant to run once, since it appends to the lists.
class Reader {
 public:
  Reader(std::string_view bytes, std::uint64_t whole, const DumpLimits& limits, Minidump& dump)
      : b_(bytes, whole), limits_(limits), d_(dump) {}

  void read() {
    std::string why;
    // Header faults end the parse here, before is_minidump is set; later faults leave the flag
    // true and only add to the damage.
    if (!b_.has(0, kHeader, &why)) return wrong("the header " + why);
    if (b_.u32(0) != kSignature) return wrong("this is not a minidump: it does not start with MDMP");
    if ((b_.u32(4) & 0xFFFF) != kVersion) return wrong("the header's version is not the minidump format's");
    d_.is_minidump = true;
    const std::uint32_t streams = b_.u32(8), directory = b_.u32(12);
    d_.time_stamp = b_.u32(20);
    if (streams == 0) return wrong("the stream directory is empty");
    // Widened to 64 bits so that count times the entry size cannot overflow in the checks below.
    std::uint64_t count = streams;
    if (count > limits_.streams) {
      wrong("the directory lists " + std::to_string(streams) + " streams; the first " +
            std::to_string(limits_.streams) + " are read");
      count = limits_.streams;
    }
    if (!b_.has(directory, count * kDirectoryEntry, &why)) {
      // As many whole entries as are there.
      wrong("the stream directory " + why);
      // Counts up from zero while one more whole entry fits. With the directory at 32 and 100
      // bytes at hand, 68 bytes are left and 5 entries of 12 are kept.
      count = 0;
      while (count < streams && count < limits_.streams && b_.has(directory, (count + 1) * kDirectoryEntry)) ++count;
    }
    std::vector<std::pair<std::uint32_t, Location>> found;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = directory + i * kDirectoryEntry;
      // An entry is the stream's type, then its size, then its offset.
      found.emplace_back(b_.u32(at), Location{b_.u32(at + 4), b_.u32(at + 8)});
    }
    // The modules first: the exception and the stack are told by them.
    const auto first = [&found](std::uint32_t type) -> const Location* {
      // When a type is listed twice, the first entry wins and later ones are ignored.
      for (const auto& f : found) {
        if (f.first == type) return &f.second;
      }
      return nullptr;
    };
    // The system information sets arch_, which frames() needs for the word size and for finding
    // the stack pointer. A missing stream is skipped without a damage line.
    if (const Location* l = first(kSystemInfo)) system_info(*l);
    if (const Location* l = first(kModuleList)) modules(*l);
    if (const Location* l = first(kThreadList)) threads(*l);
    if (const Location* l = first(kMemoryList)) memory_list(*l);
    if (const Location* l = first(kException)) exception(*l);
    // Without an exception there is no crashing thread to follow, so frames stays empty while
    // modules and threads are still reported.
    if (!d_.has_exception) return;
    frames();
  }

 private:
  void wrong(const std::string& what) { d_.damage.push_back(what); }

  // A stream's location checked against the bytes and the least it must hold.
  bool stream(const Location& l, std::size_t least, const char* name) {
    std::string why;
    // Callers read fixed offsets below least without further checks, so least must cover the
    // furthest field they touch.
    if (l.size < least) {
      wrong(std::string("the ") + name + " is " + std::to_string(l.size) + " bytes, too short for what it holds");
      return false;
    }
    if (!b_.has(l.rva, l.size, &why)) {
      wrong(std::string("the ") + name + " " + why);
      return false;
    }
    return true;
  }

  // A list stream: its count, and each entry that can be read, by offset.
  template <typename Each>
  void each_entry(const Location& l, std::size_t entry, std::size_t cap, const char* name, std::uint64_t& total,
                  Each each) {
    // Entries start after the 4-byte count. The callback gets an offset at which one whole entry
    // is known to be readable, because list() has checked the stream and cut the number to what
    // fits.
    const std::uint64_t n = list(l, entry, cap, name, total);
    for (std::uint64_t i = 0; i < n; ++i) each(l.rva + 4ull + i * entry);
  }
  std::uint64_t list(const Location& l, std::size_t entry, std::size_t cap, const char* name, std::uint64_t& total) {
    if (!stream(l, 4, name)) return 0;
    // Keeps the number the list claims, before any cut, so a reader can see how many there were
    // said to be.
    total = b_.u32(l.rva);
    // Whole entries only: a module list of 328 bytes holds (328 - 4) / 108 = 3. If it claims 5,
    // the damage line gives both numbers and 3 are read.
    std::uint64_t fits = (l.size - 4) / entry;
    std::uint64_t n = std::min<std::uint64_t>(total, cap);
    if (total > fits) {
      wrong(std::string("the ") + name + " says " + std::to_string(total) + " entries but holds " +
            std::to_string(fits));
      n = std::min(n, fits);
    }
    // Can come on top of the line above: a claim of 5000 with room for 2000 and a cap of 1024
    // gives two damage lines and 1024 entries.
    if (total > cap) wrong(std::string("the ") + name + " holds " + std::to_string(total) + "; the first " +
                           std::to_string(cap) + " are read");
    return n;
  }

  void system_info(const Location& l) {
    if (!stream(l, kSystemInfoBytes, "system information")) return;
    const std::uint64_t at = l.rva;
    const std::uint16_t arch = b_.u16(at);
    switch (arch) {
      case 0: d_.cpu = "x86"; break;
      case 5: d_.cpu = "arm"; break;
      case 9: d_.cpu = "amd64"; break;
      case 12: d_.cpu = "arm64"; break;
      // An unlisted architecture keeps its number, so 6 becomes "architecture 6".
      default: d_.cpu = "architecture " + std::to_string(arch);
    }
    // Kept as a number for stack_pointer() and frames(). If this stream is absent or too short,
    // arch_ stays 0xFFFF, which means 8-byte words and no stack pointer.
    arch_ = arch;
    d_.processors = static_cast<unsigned char>(b_.view(at + 6, 1)[0]);
    d_.os = "Windows " + std::to_string(b_.u32(at + 8)) + "." + std::to_string(b_.u32(at + 12)) + "." +
            std::to_string(b_.u32(at + 16));
    // The name lies outside this stream, so string_at() checks its range on its own.
    const std::string service_pack = string_at(b_.u32(at + 24), "service pack's name");
    if (!service_pack.empty()) d_.os += " " + service_pack;
  }

  // A MINIDUMP_STRING: its length in bytes, then UTF-16LE; empty for rva 0.
  std::string string_at(std::uint32_t rva, const char* name) {
    if (rva == 0) return std::string();
    std::string why;
    if (!b_.has(rva, 4, &why)) {
      wrong(std::string("a ") + name + " " + why);
      return std::string();
    }
    // Drops an odd byte, leaving whole UTF-16 units.
    std::uint32_t length = b_.u32(rva) & ~1u;
    // The limit counts UTF-16 units here, two bytes each: 1024 allows 2048 bytes.
    const std::uint32_t cap = static_cast<std::uint32_t>(limits_.name_bytes * 2);
    if (length > cap) length = cap;  // a name is cut, not refused
    // Checked after the cut, so a wildly long length can still yield the start of the name if
    // those bytes are there.
    if (!b_.has(rva + 4ull, length, &why)) {
      wrong(std::string("a ") + name + " " + why);
      return std::string();
    }
    return utf8::validate(utf8_of_utf16(b_.view(rva + 4ull, length)));
  }

  void modules(const Location& l) {
    each_entry(l, kModule, limits_.modules, "module list", d_.modules_total, [this](std::uint64_t at) {
      DumpModule m;
      m.base = b_.u64(at);
      m.size = b_.u32(at + 8);
      m.time_stamp = b_.u32(at + 16);
      // Read before codeview() is called, which puts this name into its damage lines.
      m.name = string_at(b_.u32(at + 20), "module's name");
      const std::uint64_t info = at + 24;
      // The version block is used only when it opens with its signature; otherwise version stays
      // empty.
      if (b_.u32(info) == 0xFEEF04BD) {
        const std::uint32_t ms = b_.u32(info + 8), ls = b_.u32(info + 12);
        m.version = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) +
                    "." + std::to_string(ls & 0xFFFF);
      }
      codeview(Location{b_.u32(info + kFixedFileInfo), b_.u32(info + kFixedFileInfo + 4)}, m);
      d_.modules.push_back(std::move(m));
    });
    // The main module is the first; the game's own are those beside it.
    if (!d_.modules.empty()) {
      // The folder must match exactly, so a module in a subfolder is not counted as the game's
      // own. If the main module's name has no folder, nothing can be compared and only that module
      // is marked.
      const std::string folder = folder_of(d_.modules.front().name);
      for (DumpModule& m : d_.modules) m.own = !folder.empty() && folder_of(m.name) == folder;
      if (folder.empty()) d_.modules.front().own = true;
    }
  }

  static std::string folder_of(const std::string& path) {
    const std::size_t cut = path.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
    // Lowercased because Windows paths ignore case, and the same folder may be spelt differently
    // from one module to the next.
    for (char& c : folder) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folder;
  }

  // A CodeView record of the RSDS form: GUID, age, PDB name.
  void codeview(const Location& l, DumpModule& m) {
    // A module without a record is normal and leaves no damage line.
    if (l.size == 0) return;
    std::string why;
    // The fixed part is 24 bytes: signature 4, GUID 16, age 4. The size test runs first, so an
    // empty why afterwards means the record was too short.
    if (l.size < 24 || !b_.has(l.rva, l.size, &why)) {
      wrong("the CodeView record of " + m.name + " " + (why.empty() ? "is too short" : why));
      return;
    }
    if (b_.u32(l.rva) != 0x53445352) return;  // "RSDS"; older forms carry no GUID
    char id[40];
    // The GUID's first three fields are little-endian numbers, its last eight bytes are printed in
    // stored order. That makes 32 digits, and the age follows without leading zeros, so an age of
    // 1 gives 33.
    std::snprintf(id, sizeof id, "%08X%04X%04X", b_.u32(l.rva + 4), b_.u16(l.rva + 8), b_.u16(l.rva + 10));
    m.debug_id = id;
    for (int k = 0; k < 8; ++k) {
      std::snprintf(id, sizeof id, "%02X", static_cast<unsigned char>(b_.view(l.rva + 12ull + k, 1)[0]));
      m.debug_id += id;
    }
    std::snprintf(id, sizeof id, "%X", b_.u32(l.rva + 20));
    m.debug_id += id;
    // The name takes the rest of the record. It is cut at a NUL if there is one, and otherwise
    // runs to the record's end or the limit.
    std::string_view name = b_.view(l.rva + 24ull, std::min<std::size_t>(l.size - 24, limits_.name_bytes));
    name = name.substr(0, name.find('\0'));
    m.pdb = utf8::validate(std::string(name));
  }

  void threads(const Location& l) {
    each_entry(l, kThread, limits_.threads, "thread list", d_.threads_total, [this](std::uint64_t at) {
      // Id, then past suspend count, priority class, priority and TEB,
      // the stack's descriptor and the context's location.
      d_.threads.push_back(
          DumpThread{b_.u32(at), b_.u64(at + 24), b_.u32(at + 32), b_.u32(at + 36), b_.u32(at + 40), b_.u32(at + 44)});
    });
  }

  void memory_list(const Location& l) {
    std::uint64_t total = 0;
    each_entry(l, kMemoryRange, limits_.memory_ranges, "memory list", total, [this](std::uint64_t at) {
      // Keeps only where each range starts in memory and where its bytes lie in the file; frames()
      // looks here when the thread does not place its own stack.
      memory_.push_back({b_.u64(at), Location{b_.u32(at + 8), b_.u32(at + 12)}});
    });
  }

  void exception(const Location& l) {
    if (!stream(l, kExceptionStream, "exception stream")) return;
    const std::uint64_t at = l.rva;
    d_.has_exception = true;
    d_.thread_id = b_.u32(at);
    d_.code = b_.u32(at + 8);
    d_.code_name = exception_name(d_.code);
    d_.address = b_.u64(at + 24);
    const std::uint32_t parameters = b_.u32(at + 32);
    // For an access violation the first parameter says what was attempted and the second at which
    // address. The count is tested so that unused slots are not reported.
    if (d_.code == 0xC0000005 && parameters >= 2) {
      const std::uint64_t kind = b_.u64(at + 40), where = b_.u64(at + 48);
      d_.access = std::string(kind == 0 ? "read of " : kind == 1 ? "write to " : kind == 8 ? "execution at " : "access to ") +
                  hex(where);
    }
    // Only remembered here; its range is checked when stack_pointer() reads it.
    context_ = Location{b_.u32(at + 160), b_.u32(at + 164)};
  }

  // The crashing thread's stack pointer from its context: the exception's
  // own, else the thread's.
  std::optional<std::uint64_t> stack_pointer(const DumpThread* thread) {
    // A context that is empty, too small or out of reach is passed over for the next one. Only
    // amd64 and x86 are known here; for the others nothing is returned and the scan starts at the
    // stack's low end.
    for (const Location& c : {context_, thread ? Location{thread->context_size, thread->context_rva} : Location{}}) {
      if (c.size == 0) continue;
      if (arch_ == 9 && c.size >= 0x100 && b_.has(c.rva, 0x100)) return b_.u64(c.rva + 0x98ull);
      if (arch_ == 0 && c.size >= 0xCC && b_.has(c.rva, 0xCC)) return b_.u32(c.rva + 0xC4ull);
    }
    return std::nullopt;
  }

  void frames() {
    const DumpModule* faulting = module_at(d_, d_.address);
    // Pushed whatever happens next, so a dump with an exception has at least this frame, even when
    // no module holds the address or the stack is lost.
    d_.frames.push_back(frame_of(d_.address, faulting, false));
    const DumpThread* thread = nullptr;
    for (const DumpThread& t : d_.threads) {
      // No break: should two threads share an id, the last one is used.
      if (t.id == d_.thread_id) thread = &t;
    }
    if (thread == nullptr) {
      // With no threads read at all, this adds no damage line and the faulting address is the only
      // frame.
      if (!d_.threads.empty()) wrong("the crashing thread " + std::to_string(d_.thread_id) + " is not in the thread list");
      return;
    }
    // Its stack: as the thread's descriptor places it, else a range of the
    // memory list that holds the stack's start.
    std::uint64_t start = thread->stack_start;
    Location stack{thread->stack_size, thread->stack_rva};
    if (stack.size == 0 || stack.rva == 0) {
      for (const auto& m : memory_) {
        if (m.first <= start && start - m.first < m.second.size) {
          // Skips the part of the range below the stack's start. A range at 0x1000 of size 0x500
          // and file offset 0x200, with start at 0x1100, gives 0x400 bytes at file offset 0x300.
          stack = Location{static_cast<std::uint32_t>(m.second.size - (start - m.first)),
                           static_cast<std::uint32_t>(m.second.rva + (start - m.first))};
        }
      }
    }
    std::string why;
    if (stack.size == 0) return wrong("the crashing thread's stack is not in the dump");
    if (!b_.has(stack.rva, stack.size, &why)) return wrong("the crashing thread's stack " + why);
    // 4 bytes for x86 and arm, 8 for the rest, an unknown architecture included.
    const std::size_t word = arch_ == 0 || arch_ == 5 ? 4 : 8;
    std::uint64_t from = 0;
    if (const auto sp = stack_pointer(thread)) {
      d_.stack_pointer = *sp;
      // The stack grows down, so what lies below the pointer is no longer in use and is skipped.
      // The distance is rounded down to a word: 0xC becomes 8 with 8-byte words. A pointer outside
      // the saved stack is recorded, but the scan then starts at 0.
      if (*sp >= start && *sp - start < stack.size) from = (*sp - start) & ~static_cast<std::uint64_t>(word - 1);
    }
    // Limits the scan from its starting point, not from the stack's start: with 0x100000 bytes, a
    // start of 0x20000 and the default limit of 0x80000, it ends at 0xA0000.
    const std::uint64_t end = std::min<std::uint64_t>(stack.size, from + limits_.stack_bytes);
    // Stops before a partial last word. The frame limit counts the faulting address pushed above.
    for (std::uint64_t at = from; at + word <= end && d_.frames.size() < limits_.frames; at += word) {
      const std::uint64_t value = word == 8 ? b_.u64(stack.rva + at) : b_.u32(stack.rva + at);
      // Any word that falls inside a module counts, so leftovers of finished calls and plain data
      // can appear among the real return addresses; the scanned mark tells these frames from the
      // first.
      if (const DumpModule* m = module_at(d_, value)) d_.frames.push_back(frame_of(value, m, true));
    }
    d_.stack_scanned = static_cast<std::size_t>(end > from ? end - from : 0);
  }

  static CrashFrame frame_of(std::uint64_t address, const DumpModule* m, bool scanned) {
    CrashFrame f;
    f.scanned = scanned;
    if (m != nullptr) {
      const std::size_t cut = m->name.find_last_of("\\/");
      f.module = cut == std::string::npos ? m->name : m->name.substr(cut + 1);
      // Relative to the module's base, so it does not change with where the module was loaded:
      // 0x140001234 in a module at 0x140000000 gives 0x1234. Without a module the name stays empty
      // and the offset is the full address.
      f.offset = address - m->base;
      f.own = m->own;
    } else {
      f.offset = address;
    }
    return f;
  }

  Bytes b_;
  // References to the caller's objects; read_minidump() builds and uses the Reader in one
  // expression, so they stay valid.
  const DumpLimits& limits_;
  Minidump& d_;
  std::uint16_t arch_ = 0xFFFF;
  Location context_;
  std::vector<std::pair<std::uint64_t, Location>> memory_;
};

}  // namespace

// Only labels the code; an unlisted one gives an empty string, and the number itself stays in
// Minidump::code.
std::string exception_name(std::uint32_t code) {
  switch (code) {
    case 0x80000003: return "EXCEPTION_BREAKPOINT";
    case 0x80000004: return "EXCEPTION_SINGLE_STEP";
    case 0x80000002: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case 0xC0000005: return "EXCEPTION_ACCESS_VIOLATION";
    case 0xC0000006: return "EXCEPTION_IN_PAGE_ERROR";
    case 0xC0000008: return "EXCEPTION_INVALID_HANDLE";
    case 0xC000001D: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000025: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case 0xC0000026: return "EXCEPTION_INVALID_DISPOSITION";
    case 0xC000008C: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008D: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case 0xC000008E: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case 0xC000008F: return "EXCEPTION_FLT_INEXACT_RESULT";
    case 0xC0000090: return "EXCEPTION_FLT_INVALID_OPERATION";
    case 0xC0000091: return "EXCEPTION_FLT_OVERFLOW";
    case 0xC0000092: return "EXCEPTION_FLT_STACK_CHECK";
    case 0xC0000093: return "EXCEPTION_FLT_UNDERFLOW";
    case 0xC0000094: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000095: return "EXCEPTION_INT_OVERFLOW";
    case 0xC0000096: return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xC00000FD: return "EXCEPTION_STACK_OVERFLOW";
    case 0xC0000374: return "STATUS_HEAP_CORRUPTION";
    case 0xC0000409: return "STATUS_STACK_BUFFER_OVERRUN";
    case 0xC0000417: return "STATUS_INVALID_CRUNTIME_PARAMETER";
    // The code MSVC's runtime raises for a C++ throw.
    case 0xE06D7363: return "C++ exception";
    default: return std::string();
  }
}

const DumpModule* module_at(const Minidump& dump, std::uint64_t address) {
  for (const DumpModule& m : dump.modules) {
    // Subtracting the base avoids an overflow in base + size for a module near the top of the
    // address space. The end is exclusive, a module of size 0 holds nothing, and the first match
    // in list order wins.
    if (address >= m.base && address - m.base < m.size) return &m;
  }
  return nullptr;
}

Minidump read_minidump(std::string_view bytes, std::uint64_t whole_size, const DumpLimits& limits) {
  Minidump dump;
  // The whole size is raised to at least the bytes given, so a size stated too small cannot make
  // bytes at hand look past the file's end.
  Reader(bytes, std::max<std::uint64_t>(whole_size, bytes.size()), limits, dump).read();
  return dump;
}

std::optional<CrashSite> crash_site_of(const Minidump& dump) {
  if (!dump.has_exception) return std::nullopt;
  CrashSite site;
  site.code = dump.code;
  site.code_name = dump.code_name;
  // read_minidump() leaves a first frame whenever it sets has_exception; the other branch serves a
  // Minidump filled in some other way.
  if (!dump.frames.empty()) {
    site.module = dump.frames.front().module;
    site.offset = dump.frames.front().offset;
  } else {
    site.offset = dump.address;
  }
  site.frames = dump.frames;
  return site;
}

std::optional<ArchiveDump> read_archive_dump(const std::string& archive, const ReadBudget& budget,
                                             const std::function<bool()>& stop, std::size_t dump_bytes) {
  const auto listing = list_archive(archive, 1000, 512 * 1024);
  if (!listing) return std::nullopt;
  for (std::size_t index = 0; index < listing->entries.size(); ++index) {
    const std::string& name = listing->entries[index].name;
    // A name shorter than four characters becomes empty and so never matches. The lowercase copy
    // makes ".DMP" match too.
    std::string lower = name.size() >= 4 ? name.substr(name.size() - 4) : std::string();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != ".dmp") continue;
    // From here on this entry is the answer: an entry that fails to open or inflate is returned
    // with its damage, and no later .dmp entry is tried.
    ArchiveDump out;
    out.entry = name;
    out.index = index;
    out.size = listing->entries[index].size;
    // The clock starts after the listing, so only the inflating counts against the time.
    const auto deadline = std::chrono::steady_clock::now() + budget.time;
    const std::size_t cap = std::min(dump_bytes, budget.inflated);
    std::string bytes;
    std::string problem;
    EntryStream entry(archive, index);
    if (!entry.ok()) {
      problem = "the entry cannot be opened";
    } else {
      try {
        while (bytes.size() < cap) {
          // Stop and deadline are looked at between calls to next(), so a call under way is not
          // interrupted. What was read so far is still parsed.
          if ((stop && stop()) || std::chrono::steady_clock::now() >= deadline) {
            problem = "it was read for too long; only its first " + std::to_string(bytes.size()) + " bytes are read";
            break;
          }
          if (!entry.next(bytes)) break;
        }
      } catch (const std::runtime_error& e) {
        // Whatever bytes arrived before the failure are kept and parsed below.
        problem = e.what();
      }
    }
    // Taken before the cut to cap, so that offsets beyond the cut are reported as not read rather
    // than as past the file's end.
    const std::uint64_t whole = std::max<std::uint64_t>(out.size, bytes.size());
    if (bytes.size() > cap) bytes.resize(cap);
    out.dump = read_minidump(bytes, whole);
    // Put first because a read that ended early often explains the damage lines after it.
    if (!problem.empty()) out.dump.damage.insert(out.dump.damage.begin(), problem);
    return out;
  }
  return std::nullopt;
}

std::optional<CrashSite> crash_site_of_archive(const std::string& archive, const ReadBudget& budget,
                                               const std::function<bool()>& stop) {
  const auto dump = read_archive_dump(archive, budget, stop);
  // An empty result means either that no dump entry was found or, from the call below, that the
  // dump holds no exception.
  if (!dump) return std::nullopt;
  return crash_site_of(dump->dump);
}

}  // namespace inbox
