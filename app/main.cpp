// Entry: command line -> one report run -> exit code 0, always.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line_args.h"
#include "app/run.h"
#include "app/settings.h"
#include "platform/platform.h"

namespace {

int run(const std::string& command_line) {
  platform::init_process();
  const Settings settings = load_settings(platform::executable_dir(), std::getenv, std::cerr);
  run_report(command_line, settings);
  return 0;
}

}  // namespace

#ifdef _WIN32
#include <windows.h>

#include "platform/platform_win32.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // WinMain's own text is in the ANSI code page, which turns every other
  // character (an emoji in a title, a Korean name) into '?'.
  return run(platform::command_line_utf8());
}
#else
int main(int argc, char** argv) {
  return run(join_arguments(std::vector<std::string>(argv + 1, argv + argc)));
}
#endif
