// Plays the game launcher: starts gui_probe.exe with the exact command-line
// text in %SNAGPOST_PROBE_LINE% (CreateProcess, as a launcher does), waits
// for the closing message box, checks that the probe is waiting on it,
// presses OK after SECONDS_OPEN, and checks that the probe then ends.
// Prints one line per step; exit code 0 when every step held.
// Usage: launcher PROBE_EXE [SECONDS_OPEN]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int seconds_open = argc > 2 ? std::atoi(argv[2]) : 0;
  const char* line = std::getenv("SNAGPOST_PROBE_LINE");
  std::string command = std::string("gui_probe.exe ") + (line != nullptr ? line : "");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // DETACHED_PROCESS: a launcher is a GUI program, so the tool starts
  // without a console and AllocConsole has one to make.
  if (!CreateProcessA(argv[1], &command[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                      &process)) {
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
