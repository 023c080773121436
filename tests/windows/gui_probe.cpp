// A GUI-subsystem program with the tool's entry: it writes what the scanner
// made of its command line to %SNAGPOST_PROBE_OUT%, opens the console,
// shows the closing message, and notes when that was closed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/command_line_args.h"
#include "platform/platform.h"
#include "platform/platform_win32.h"

namespace {

void append(const std::string& path, const std::string& text) {
  FILE* f = platform::open_file(path, "ab");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const char* out = std::getenv("SNAGPOST_PROBE_OUT");
  if (out == nullptr) return 1;
  const std::string text = platform::command_line_utf8();
  CommandLineArgs args;
  args.parse(text);
  std::string report = "line[" + text + "]\n";
  for (const auto& option : args.options()) report += option.first + "=[" + option.second + "]\n";
  report += std::string("console[") + (platform::open_console() ? "opened" : "none") + "]\n";
  append(out, report + "waiting\n");
  platform::show_closing_message();
  append(out, "closed\n");
  return 0;
}
