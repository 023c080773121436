// Crash dumps for the inbox's tests: a small one written here, field by
// field, from the minidump format's documented structures (so each case of
// damage can be aimed at a field), and real ones that the Windows build's
// crashing program writes with MiniDumpWriteDump under wine.
#ifndef SNAGPOST_TESTS_INBOX_DUMP_FIXTURE_H_
#define SNAGPOST_TESTS_INBOX_DUMP_FIXTURE_H_

#include <cstdint>
#include <string>

#include "tests/support/ci.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// Where the small dump's parts are, for damaging them.
struct SmallDumpLayout {
  std::size_t module_entry = 0;     // the module list's directory entry
  std::size_t exception_entry = 0;  // the exception stream's directory entry
  std::size_t module_list = 0, thread_list = 0, stack = 0;
};

class DumpWriter {
 public:
  void u16(uint16_t v) {
    for (int k = 0; k < 2; ++k) out += static_cast<char>(v >> (8 * k));
  }
  void u32(uint32_t v) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>(v >> (8 * k));
  }
  void u64(uint64_t v) {
    for (int k = 0; k < 8; ++k) out += static_cast<char>(v >> (8 * k));
  }
  void set32(std::size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>(v >> (8 * k));
  }
  void set64(std::size_t at, uint64_t v) {
    for (int k = 0; k < 8; ++k) out[at + k] = static_cast<char>(v >> (8 * k));
  }
  void zeros(std::size_t n) { out.append(n, '\0'); }
  // A MINIDUMP_STRING of ASCII text; its offset.
  uint32_t name(const std::string& text) {
    const auto at = static_cast<uint32_t>(out.size());
    u32(static_cast<uint32_t>(text.size() * 2));
    for (char c : text) u16(static_cast<unsigned char>(c));
    u16(0);
    return at;
  }
  std::string out;
};

// An amd64 dump of three modules (two beside Game.exe, one system), one
// thread whose stack holds return addresses, and an access violation.
inline std::string small_dump(SmallDumpLayout* layout = nullptr) {
  DumpWriter w;
  SmallDumpLayout at;
  const uint32_t streams = 5;
  w.u32(0x504D444D);
  w.u32(0xA793);
  w.u32(streams);
  w.u32(32);
  w.u32(0);
  w.u32(0x5f5e1234);
  w.u64(0);
  const std::size_t directory = w.out.size();
  w.zeros(12 * streams);
  auto entry = [&](int i, uint32_t type, std::size_t rva, std::size_t size) {
    w.set32(directory + 12 * i, type);
    w.set32(directory + 12 * i + 4, static_cast<uint32_t>(size));
    w.set32(directory + 12 * i + 8, static_cast<uint32_t>(rva));
  };
  // System information: amd64, Windows 10.0.19045.
  std::size_t start = w.out.size();
  w.u16(9);
  w.u16(6);
  w.u16(0);
  w.out += '\x08';
  w.out += '\x01';
  w.u32(10);
  w.u32(0);
  w.u32(19045);
  w.u32(2);
  w.u32(0);  // no service pack
  w.zeros(56 - (w.out.size() - start));
  entry(0, 7, start, 56);
  // The modules' names and CodeView record come first, then the list.
  const uint32_t names[3] = {w.name("C:\\Games\\Demo\\Game.exe"), w.name("C:\\Games\\Demo\\engine.dll"),
                             w.name("C:\\windows\\system32\\ntdll.dll")};
  const auto codeview = static_cast<uint32_t>(w.out.size());
  w.u32(0x53445352);
  w.u32(0x01234567);
  w.u16(0x89AB);
  w.u16(0xCDEF);
  for (int k = 0; k < 8; ++k) w.out += static_cast<char>(0x11 * k);
  w.u32(2);
  w.out += std::string("Game.pdb") + '\0';
  const auto codeview_size = static_cast<uint32_t>(w.out.size() - codeview);
  const uint64_t bases[3] = {0x140000000ull, 0x180000000ull, 0x7FF800000000ull};
  const uint32_t sizes[3] = {0x10000, 0x20000, 0x100000};
  at.module_list = w.out.size();
  w.u32(3);
  for (int i = 0; i < 3; ++i) {
    w.u64(bases[i]);
    w.u32(sizes[i]);
    w.u32(0);
    w.u32(0x5f5e1234);
    w.u32(names[i]);
    // VS_FIXEDFILEINFO: 2.4.0.17 for the game.
    w.u32(i == 0 ? 0xFEEF04BD : 0);
    w.u32(0x10000);
    w.u32(2 << 16 | 4);
    w.u32(0 << 16 | 17);
    w.zeros(52 - 16);
    w.u32(i == 0 ? codeview_size : 0);
    w.u32(i == 0 ? codeview : 0);
    w.zeros(8 + 16);
  }
  at.module_entry = directory + 12;
  entry(1, 4, at.module_list, w.out.size() - at.module_list);
  // The stack: a word below the stack pointer, then return addresses and
  // a word that is none.
  const uint64_t stack_start = 0x1000000;
  at.stack = w.out.size();
  const uint64_t words[] = {0x140001111ull, 0, 0x180001234ull, 0x1234, 0x140002000ull, 0x7FF800001000ull, 0, 0};
  for (uint64_t v : words) w.u64(v);
  const std::size_t stack_size = w.out.size() - at.stack;
  // The exception's context: amd64's CONTEXT, with Rsp and Rip.
  const std::size_t context = w.out.size();
  w.zeros(0x4D0);
  w.set64(context + 0x98, stack_start + 16);
  w.set64(context + 0xF8, 0x140001050ull);
  at.thread_list = w.out.size();
  w.u32(1);
  w.u32(7);  // the thread's id
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.u64(0);
  w.u64(stack_start);
  w.u32(static_cast<uint32_t>(stack_size));
  w.u32(static_cast<uint32_t>(at.stack));
  w.u32(0x4D0);
  w.u32(static_cast<uint32_t>(context));
  entry(2, 3, at.thread_list, w.out.size() - at.thread_list);
  // The exception: a write to 0x10 at Game.exe+0x1050.
  start = w.out.size();
  w.u32(7);
  w.u32(0);
  w.u32(0xC0000005);
  w.u32(0);
  w.u64(0);
  w.u64(0x140001050ull);
  w.u32(2);
  w.u32(0);
  w.u64(1);
  w.u64(0x10);
  w.zeros(13 * 8);
  w.u32(0x4D0);
  w.u32(static_cast<uint32_t>(context));
  at.exception_entry = directory + 36;
  entry(3, 6, start, w.out.size() - start);
  // The memory list: the stack again, as a writer lists it.
  start = w.out.size();
  w.u32(1);
  w.u64(stack_start);
  w.u32(static_cast<uint32_t>(stack_size));
  w.u32(static_cast<uint32_t>(at.stack));
  entry(4, 5, start, w.out.size() - start);
  if (layout != nullptr) *layout = at;
  return w.out;
}

inline SmallDumpLayout small_dump_layout() {
  SmallDumpLayout at;
  small_dump(&at);
  return at;
}

inline std::string crasher_map() { return Program::windows_build() + "/tests/windows/crasher.map"; }

// Why the crashing program cannot run here, or empty.
inline std::string crasher_unavailable() {
#if !SNAGPOST_WINDOWS_TESTS_ON
  return "this build leaves the Windows program's cases to another (SNAGPOST_WINDOWS_TESTS=OFF)";
#else
  const std::string why = Program::windows_unavailable();
  if (!why.empty()) return why;
  if (!fs::exists(Program::windows_build() + "/tests/windows/crasher.exe"))
    return "no crasher.exe in the Windows build";
  return std::string();
#endif
}

// A dump the crashing program wrote under wine, made once a run; empty,
// with why, when it cannot be made here.
inline std::string real_dump(std::string& why) {
  static std::string made, reason;
  static bool tried = false;
  if (!tried) {
    tried = true;
    reason = crasher_unavailable();
    if (reason.empty()) {
      Program windows;
      for (const Program& p : Program::all()) {
        if (p.windows() && p.code_page() == 1252) windows = p;
      }
      static TempDir dir("crash");
      const fs::path dump = dir.path() / "crash.dmp";
      RunOptions o;
      o.env = windows.env();
      o.timeout_seconds = 120;
      const ProcessResult r =
          run_process({"wine", Program::windows_build() + "/tests/windows/crasher.exe", windows.path(dump)}, o);
      made = fs::exists(dump) ? read_file(dump) : std::string();
      if (made.empty())
        reason = "the crashing program wrote no dump: exit " + std::to_string(r.exit_code) + ", " + r.err;
    }
  }
  why = reason;
  return made;
}

}  // namespace testsupport

// Skips a test that needs a real dump, with why: always in a build that
// leaves the Windows program's cases to another, elsewhere only outside CI.
#define SNAGPOST_SKIP_WITHOUT_REAL_DUMP(why)          \
  do {                                                \
    if (!SNAGPOST_WINDOWS_TESTS_ON) GTEST_SKIP() << why; \
    SNAGPOST_SKIP_OUTSIDE_CI(why);                    \
  } while (0)

#endif  // SNAGPOST_TESTS_INBOX_DUMP_FIXTURE_H_
