// Plays the game launcher under wine: starts a program with the exact
// UTF-16 command-line text whose UTF-8 form is in LINE_FILE
// (CreateProcessW, as a launcher does; the line follows the program's name)
// and returns the program's exit code.
//
//   launcher EXE LINE_FILE
//     the program shares the launcher's standard handles (a launcher that
//     reads the progress lines from a pipe).
//   launcher EXE LINE_FILE dialog SECONDS_OPEN [SCREEN_FILE]
//     the program starts without a console, as from a GUI launcher (with
//     the launcher's handles), so that -console has one to open; the
//     launcher waits for the closing
//     message box, checks that the program waits on it, presses OK after
//     SECONDS_OPEN and checks that the program then ends. Meanwhile it
//     reads the console the program opened, every 50 ms, and appends each
//     new screen's text to SCREEN_FILE. One line per step on its output;
//     exit code 0 when every step held (and the program's exit code was 0).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/platform_win32.h"

namespace {

std::string read_line_file(const char* path) {
  std::string line;
  if (FILE* f = platform::open_file(path, "rb")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) line.append(buffer, got);
    std::fclose(f);
  }
  return line;
}

// The text of the console screen of the program, or empty when it has none
// (yet).
std::string console_screen(DWORD process) {
  FreeConsole();
  if (!AttachConsole(process)) {
    return std::string();
  }
  std::string text;
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (screen != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(screen, &info)) {
    const SHORT width = info.dwSize.X;
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
      std::wstring cells(static_cast<std::size_t>(width), L' ');
      DWORD read = 0;
      ReadConsoleOutputCharacterW(screen, &cells[0], static_cast<DWORD>(width), COORD{0, row}, &read);
      cells.resize(read);
      cells.erase(cells.find_last_not_of(L' ') + 1);
      text += platform::wide_to_utf8(cells) + "\n";
    }
  }
  if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
  FreeConsole();
  return text;
}

void append(const char* path, const std::string& text) {
  if (path == nullptr) return;
  if (FILE* f = platform::open_file(path, "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool dialog_mode = argc > 3 && std::string(argv[3]) == "dialog";
  const int seconds_open = argc > 4 ? std::atoi(argv[4]) : 0;
  const char* screen_file = argc > 5 ? argv[5] : nullptr;
  const std::wstring exe = platform::utf8_to_wide(argv[1]);
  const std::wstring name = exe.substr(exe.find_last_of(L"\\/") + 1);
  std::wstring command = name + L" " + platform::utf8_to_wide(read_line_file(argv[2]));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The launcher's own standard handles, as a launcher that reads the
  // progress lines gives its pipes. DETACHED_PROCESS for a GUI launcher:
  // the tool starts without a console, and AllocConsole has one to make.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  const DWORD flags = dialog_mode ? DETACHED_PROCESS : 0;
  if (!CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup,
                      &process)) {
    std::printf("start failed %lu\n", GetLastError());
    return 1;
  }
  if (!dialog_mode) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
  }

  HWND dialog = nullptr;
  std::string last_screen;
  for (int i = 0; i < 2400 && dialog == nullptr; ++i) {
    dialog = FindWindowW(nullptr, L"INFO");
    if (screen_file != nullptr) {
      const std::string screen = console_screen(process.dwProcessId);
      if (!screen.empty() && screen != last_screen) append(screen_file, screen + "\f\n");
      last_screen = screen;
    }
    if (dialog == nullptr) Sleep(50);
  }
  if (dialog == nullptr) {
    std::puts("no dialog");
    TerminateProcess(process.hProcess, 1);
    return 1;
  }
  const bool waiting = WaitForSingleObject(process.hProcess, 500) == WAIT_TIMEOUT;
  std::printf("dialog found; program waiting: %s\n", waiting ? "yes" : "no");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(seconds_open * 1000));
  PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  const bool ended = WaitForSingleObject(process.hProcess, 15000) == WAIT_OBJECT_0;
  std::printf("program ended after OK: %s\n", ended ? "yes" : "no");
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  return waiting && ended && code == 0 ? 0 : 1;
}
