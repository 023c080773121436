// A Windows minidump ("MDMP") as a player's game wrote it on a crash, read
// from the format's documented structures: the header and its stream
// directory, the exception, the modules with their versions and debug
// ids, the system, the threads and the crashing thread's stack. Only what
// the streams point to is read, every offset and size is checked against
// the bytes at hand, every count is capped; a damaged dump gives what
// could be read and says what was wrong.
#ifndef SNAGPOST_INBOX_LOGS_MINIDUMP_H_
#define SNAGPOST_INBOX_LOGS_MINIDUMP_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inbox/logs/failure_line.h"
#include "inbox/model/crash.h"

namespace inbox {

// What one dump's reading may cost.
struct DumpLimits {
  std::size_t streams = 256;
  std::size_t modules = 1024;
  std::size_t threads = 4096;
  std::size_t memory_ranges = 65536;
  std::size_t stack_bytes = 512 * 1024;  // of the crashing thread's stack, scanned from its stack pointer
  std::size_t frames = 64;
  std::size_t name_bytes = 1024;  // a module's or a PDB's name
};

struct DumpModule {
  std::string name;  // the path as the dump has it, UTF-8
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  std::uint32_t time_stamp = 0;  // the image's link time (PE TimeDateStamp)
  std::string version;           // "2.4.0.17", from its VS_FIXEDFILEINFO; empty without one
  std::string debug_id;          // CodeView RSDS: GUID and age, 33 hex digits; empty without one
  std::string pdb;               // the CodeView record's PDB name
  bool own = false;              // in the main module's folder: the game's own
};

struct DumpThread {
  std::uint32_t id = 0;
  std::uint64_t stack_start = 0;
  std::uint32_t stack_size = 0;
  std::uint32_t stack_rva = 0;
  std::uint32_t context_size = 0, context_rva = 0;
};

struct Minidump {
  bool is_minidump = false;  // the signature and version were right
  std::uint32_t time_stamp = 0;
  // The system.
  std::string cpu;  // "x86", "amd64", "arm", "arm64", or the architecture's number
  std::string os;   // "Windows 10.0.19045", with a service pack where named
  std::uint32_t processors = 0;
  // The exception.
  bool has_exception = false;
  std::uint32_t thread_id = 0;
  std::uint32_t code = 0;
  std::string code_name;  // for the well-known codes
  std::uint64_t address = 0;
  std::string access;  // an access violation's "read of 0x...", "write of 0x..."
  std::vector<DumpModule> modules;
  std::uint64_t modules_total = 0;  // as the list says, past the cap too
  std::vector<DumpThread> threads;
  std::uint64_t threads_total = 0;
  // The crashing thread's frames, top first: the instruction pointer, then
  // the addresses inside modules its stack holds, scanned (not unwound).
  std::vector<CrashFrame> frames;
  std::uint64_t stack_pointer = 0;
  std::size_t stack_scanned = 0;  // bytes
  // What was wrong, one line each, in reading order.
  std::vector<std::string> damage;
};

// The dump in bytes, of a file of whole_size bytes (more than bytes.size()
// when only its start could be read).
Minidump read_minidump(std::string_view bytes, std::uint64_t whole_size, const DumpLimits& limits = DumpLimits{});
inline Minidump read_minidump(std::string_view bytes) { return read_minidump(bytes, bytes.size()); }

// The exception code's name, empty when it is not one of the well-known.
std::string exception_name(std::uint32_t code);

// The module holding address, or nullptr.
const DumpModule* module_at(const Minidump& dump, std::uint64_t address);

// Where the dump says the game crashed: code, faulting module+offset and
// frames; nothing when it holds no exception.
std::optional<CrashSite> crash_site_of(const Minidump& dump);

// A dump entry read out of an archive: at most bytes of it are inflated.
struct ArchiveDump {
  std::string entry;  // its name in the archive
  std::uint64_t index = 0;
  std::uint64_t size = 0;  // as the archive says
  Minidump dump;
};
// The first entry named *.dmp of an archive, read within budget (its
// inflated bytes and time; the dump's own bytes at most dump_bytes); nothing
// when there is none or the archive cannot be read.
std::optional<ArchiveDump> read_archive_dump(const std::string& archive, const ReadBudget& budget = ReadBudget{},
                                             const std::function<bool()>& stop = nullptr,
                                             std::size_t dump_bytes = 64u << 20);

// The crash site of an archive's first dump, for grouping.
std::optional<CrashSite> crash_site_of_archive(const std::string& archive, const ReadBudget& budget = ReadBudget{},
                                               const std::function<bool()>& stop = nullptr);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOGS_MINIDUMP_H_
