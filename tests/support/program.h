// The program a black-box test starts: this build's Linux binary, or the
// players' Windows snagpost.exe run under wine with one of the ANSI code
// pages players have (936 and 1252). The cases are the same for each; what
// differs is how the program is started, how it writes a path and how its
// lines end, and this says how.
#ifndef SNAGPOST_TESTS_SUPPORT_PROGRAM_H_
#define SNAGPOST_TESTS_SUPPORT_PROGRAM_H_

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class Program {
 public:
  // The Linux build, and the Windows builds where this build was given one
  // (SNAGPOST_WINDOWS_BUILD) and wine is installed.
  static std::vector<Program> all();
  static Program linux_build();
  // Why the Windows program cannot run here, or empty when it can.
  static std::string windows_unavailable();
  // The Windows build's folder (its tests' programs are below it).
  static std::string windows_build();

  const std::string& name() const { return name_; }
  bool windows() const { return windows_; }
  // The ANSI code page the Windows program runs with; 0 on Linux.
  int code_page() const { return code_page_; }

  // How the program writes a path of this machine, and takes one: the
  // path itself, or under wine its drive form ("Z:\tmp\x").
  std::string path(const fs::path& host) const;
  // The separator it joins a folder and a name with.
  char separator() const { return windows_ ? '\\' : '/'; }
  // The computer's name as the program gets it.
  std::string computer_name() const;
  // Its standard output in Linux's line ends (Windows' C runtime writes
  // "\r\n"; every such line end is checked).
  std::string lines(const std::string& raw) const;

  // The argv and environment that start the program with the command-line
  // text a launcher would pass for args (one text; an argument holding a
  // space is quoted). line_file: where the Windows text is put.
  std::vector<std::string> argv(const std::vector<std::string>& args, const fs::path& line_file) const;
  std::map<std::string, std::string> env() const;
  // The same with an empty settings file (made in scratch), so that one
  // beside a developer's build cannot leak into a test.
  std::map<std::string, std::string> env_without_settings(const fs::path& scratch) const;
  // The same, for a launcher that starts the program from a GUI: no
  // console, so that -console opens one; it presses the closing message's
  // OK after seconds_open and records the console's screens in
  // screen_file. Windows only.
  std::vector<std::string> dialog_argv(const std::vector<std::string>& args, const fs::path& line_file,
                                       int seconds_open, const fs::path& screen_file) const;

 private:
  friend class WindowsDesktop;
  std::string name_;
  bool windows_ = false;
  int code_page_ = 0;
  std::string exe_;
  std::string locale_;
  std::string prefix_;
};

// gtest's name for a test of this program.
inline void PrintTo(const Program& program, std::ostream* out) { *out << program.name(); }

// Runs the program with args to its end, as run_process does; its output
// in Linux's line ends. The settings file is /dev/null (NUL) unless the
// test names one.
ProcessResult run_program(const Program& program, const std::vector<std::string>& args,
                          const RunOptions& options = RunOptions());

// Starts the program as a Child (for tests that kill it or watch it run).
void start_program(Child& child, const Program& program, const std::vector<std::string>& args,
                   const std::string& log_path, std::map<std::string, std::string> env = {},
                   const std::string& cwd = std::string());

// A desktop for a Windows program's windows (the console that -console
// opens, the closing message box): an X server of its own (Xvfb), and a
// wine prefix of the program's code page kept for such runs, held by one
// test at a time. Wine's desktop takes its display from the first program
// of a prefix's session, so a session begun without a display would never
// show a window.
class WindowsDesktop {
 public:
  // Why there can be none here, or empty when there can.
  static std::string unavailable();
  explicit WindowsDesktop(const Program& program);
  ~WindowsDesktop();
  WindowsDesktop(const WindowsDesktop&) = delete;
  WindowsDesktop& operator=(const WindowsDesktop&) = delete;
  // The program as it runs on this desktop.
  const Program& program() const { return program_; }
  // Its environment there (DISPLAY, an empty settings file).
  std::map<std::string, std::string> env() const;

 private:
  Program program_;
  TempDir dir_{"desktop"};
  std::string display_;
  Child server_;
  int lock_ = -1;
};

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_PROGRAM_H_
