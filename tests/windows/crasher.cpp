// A program that crashes on purpose, for the inbox's crash-dump tests: an
// unhandled-exception filter writes a minidump of the process with
// MiniDumpWriteDump, then the program faults a few calls deep in a
// function of its own. Usage: crasher.exe <dump path>.
#include <windows.h>

// After windows.h, whose types it uses.
#include <dbghelp.h>

#include <cstdio>

namespace {

wchar_t dump_path[MAX_PATH];

LONG WINAPI write_dump(EXCEPTION_POINTERS* pointers) {
  HANDLE file = CreateFileW(dump_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return EXCEPTION_EXECUTE_HANDLER;
  MINIDUMP_EXCEPTION_INFORMATION exception{GetCurrentThreadId(), pointers, FALSE};
  const BOOL written =
      MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &exception, nullptr, nullptr);
  CloseHandle(file);
  std::fprintf(stderr, written ? "dump written\n" : "MiniDumpWriteDump failed: %lu\n", GetLastError());
  // Ends the process without the system's own crash dialog.
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// Neither inlined nor cloned, so that each is a frame and a function of the
// map.
extern "C" __attribute__((noipa)) void crasher_fault(volatile int* target) { *target = 42; }
extern "C" __attribute__((noipa)) void crasher_middle(int depth) {
  if (depth > 0)
    crasher_middle(depth - 1);
  else
    crasher_fault(nullptr);
  asm volatile("");  // keeps the calls from becoming jumps
}
extern "C" __attribute__((noipa)) void crasher_start() {
  crasher_middle(2);
  asm volatile("");
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crasher.exe <dump path>\n");
    return 2;
  }
  lstrcpynW(dump_path, argv[1], MAX_PATH);
  SetUnhandledExceptionFilter(write_dump);
  crasher_start();
  return 0;
}
