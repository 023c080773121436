// Where a game crashed, as a crash dump or a log line names it: what the
// groups key crashes by and the desk shows. Nothing here reads a file.
#ifndef SNAGPOST_INBOX_MODEL_CRASH_H_
#define SNAGPOST_INBOX_MODEL_CRASH_H_

#include <cstdint>
#include <string>
#include <vector>

namespace inbox {

// One frame of the crashing thread. Frames found by scanning the stack for
// addresses inside modules are guesses (scanned), not an unwound stack.
struct CrashFrame {
  std::string module;     // the module's file name, as "Game.exe"
  std::uint64_t offset = 0;  // the address less the module's base
  std::string function;   // from a linker map, when one was given
  std::uint64_t function_offset = 0;
  bool scanned = true;
  bool own = false;  // in one of the game's own modules (the main module's folder)
};

struct CrashSite {
  std::uint32_t code = 0;  // the exception code, as 0xC0000005
  std::string code_name;   // "EXCEPTION_ACCESS_VIOLATION"; empty when unknown
  std::string module;      // the faulting module's file name; empty outside every module
  std::uint64_t offset = 0;
  std::vector<CrashFrame> frames;  // top first
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_MODEL_CRASH_H_
