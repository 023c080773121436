// Plays the game launcher: starts gui_probe.exe with the exact UTF-16
// command-line text whose UTF-8 form is in the file %SNAGPOST_PROBE_LINE%
// (CreateProcessW, as a launcher does), waits for the closing message box,
// checks that the probe is waiting on it, presses OK after SECONDS_OPEN,
// and checks that the probe then ends.
// Prints one line per step; exit code 0 when every step held.
// Usage: launcher PROBE_EXE [SECONDS_OPEN]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/platform_win32.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int seconds_open = argc > 2 ? std::atoi(argv[2]) : 0;
  const char* line_file = std::getenv("SNAGPOST_PROBE_LINE");
  std::string line;
  if (FILE* f = line_file != nullptr ? platform::open_file(line_file, "rb") : nullptr) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) line.append(buffer, got);
    std::fclose(f);
  }
  std::wstring command = L"gui_probe.exe " + platform::utf8_to_wide(line);
  const std::wstring exe = platform::utf8_to_wide(argv[1]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // DETACHED_PROCESS: a launcher is a GUI program, so the tool starts
  // without a console and AllocConsole has one to make.
  if (!CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &process)) {
    std::printf("start failed %lu\n", GetLastError());
    return 1;
  }
  HWND dialog = nullptr;
  for (int i = 0; i < 600 && dialog == nullptr; ++i) {
    dialog = FindWindowW(nullptr, L"INFO");
    if (dialog == nullptr) Sleep(100);
  }
  if (dialog == nullptr) {
    std::puts("no dialog");
    TerminateProcess(process.hProcess, 1);
    return 1;
  }
  const bool waiting = WaitForSingleObject(process.hProcess, 500) == WAIT_TIMEOUT;
  std::printf("dialog found; probe waiting: %s\n", waiting ? "yes" : "no");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(seconds_open * 1000));
  PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  const bool ended = WaitForSingleObject(process.hProcess, 15000) == WAIT_OBJECT_0;
  std::printf("probe ended after OK: %s\n", ended ? "yes" : "no");
  return waiting && ended ? 0 : 1;
}
