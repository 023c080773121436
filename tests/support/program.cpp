/*
 * Hides from black-box tests whether snagpost runs natively or as a Windows program under wine. A
 * Program supplies the argv, environment and path form for a run, and run_program and
 * start_program combine these with the process helpers. Asking for a Windows environment first
 * makes the wine prefix, under a file lock shared by all test processes. WindowsDesktop adds an
 * Xvfb display and holds the lock of a separate prefix for its whole life, so such tests take
 * turns.
 */
#include "tests/support/program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "app/command_line_args.h"

namespace testsupport {
namespace {

// Tries each PATH entry in turn. For "/bin:/usr/bin" the entries start at 0 and 5; after the
// second, start is 14, past the length of 13, and the loop ends.
bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Wine's settings for a test run: no debug output, no offer to install
// .NET or a browser engine, and the locale that gives the code page.
std::map<std::string, std::string> wine_env(const std::string& prefix, const std::string& locale) {
  return {{"WINEPREFIX", prefix},
          {"WINEDEBUG", "-all"},
          {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"LC_ALL", locale}};
}

// A prefix is made once, whole, by whichever test needs it first; the
// others wait on its lock. A wineserver killed while the first run was
// still setting a prefix up would leave it without the computer name.
void ensure_prefix(const std::string& prefix, const std::string& locale) {
  // This marker is written last, so once it exists the setup steps have been run and later calls
  // return without taking the lock.
  const std::string ready = prefix + "/.snagpost-ready";
  if (::access(ready.c_str(), F_OK) == 0) return;
  fs::create_directories(fs::path(prefix).parent_path());
  // The lock file lies beside the prefix, which may not exist yet. O_CLOEXEC keeps the wine
  // processes started below from inheriting the descriptor and holding the lock after it is closed
  // here.
  const int lock = ::open((prefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the wine prefix " + prefix);
  // Looked at again under the lock, because another process may have made the prefix while this
  // one waited.
  if (::access(ready.c_str(), F_OK) != 0) {
    RunOptions o;
    o.env = wine_env(prefix, locale);
    o.timeout_seconds = 300;
    run_process({"wine", "wineboot", "--init"}, o);
    // Waits for the prefix's wineserver to end, so the marker is not written while wine is still
    // working on the prefix.
    run_process({"wineserver", "-w"}, o);
    write_file(ready, "");
  }
  ::close(lock);
}

}  // namespace

// The environment variable overrides the path compiled in. Set but empty, it still counts as
// given, and windows_unavailable() then reports that there is no build.
std::string Program::windows_build() {
  const char* given = std::getenv("SNAGPOST_WINDOWS_BUILD");
  if (given != nullptr) return given;
  return SNAGPOST_WINDOWS_BUILD;
}

std::string Program::windows_unavailable() {
  const std::string build = windows_build();
  if (build.empty()) return "this build was not given a Windows build (SNAGPOST_WINDOWS_BUILD)";
  if (!fs::exists(fs::path(build) / "snagpost.exe")) return "no snagpost.exe in " + build;
  if (!on_path("wine")) return "wine is not installed";
  return std::string();
}

Program Program::linux_build() {
  Program p;
  p.name_ = "linux";
  p.exe_ = SNAGPOST_BINARY;
  return p;
}

std::vector<Program> Program::all() {
  std::vector<Program> programs{linux_build()};
  if (!windows_unavailable().empty()) return programs;
  const std::string build = windows_build();
  // Wine takes the ANSI code page from the locale's language and file
  // names from its codeset: zh_CN.UTF-8 gives 936 with names in UTF-8,
  // C.UTF-8 gives 1252.
  for (const auto& [code_page, locale] : {std::pair<int, const char*>{936, "zh_CN.UTF-8"}, {1252, "C.UTF-8"}}) {
    Program p;
    p.name_ = "windows_cp" + std::to_string(code_page);
    p.windows_ = true;
    p.code_page_ = code_page;
    p.exe_ = (fs::path(build) / "snagpost.exe").string();
    p.locale_ = locale;
    // One prefix for each code page, cp936 and cp1252, so sessions with different locales do not
    // share a wineserver.
    p.prefix_ = std::string(SNAGPOST_WINE_PREFIXES) + "/cp" + std::to_string(code_page);
    programs.push_back(p);
  }
  return programs;
}

// A relative path is made absolute against the test's working directory first, as a drive letter
// without a root would mean something else to Windows.
std::string Program::path(const fs::path& host) const {
  if (!windows_) return host.string();
  std::string drive = "Z:" + fs::absolute(host).string();
  for (char& c : drive) {
    if (c == '/') c = '\\';
  }
  return drive;
}

std::string Program::computer_name() const {
  char host[256] = {};
  // The last byte stays zero, so the name is terminated even if gethostname cuts it short.
  gethostname(host, sizeof host - 1);
  std::string name = host;
  if (!windows_) return name;
  // Wine's NetBIOS name: the host name's first label, in capitals, at most 15.
  name = name.substr(0, name.find('.')).substr(0, 15);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string Program::lines(const std::string& raw) const {
  if (!windows_) return raw;
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Drops a carriage return only directly before a newline: "a\r\nb\rc" becomes "a\nb\rc". A
    // stray one stays visible to the test.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out += raw[i];
  }
  return out;
}

// On Windows this also writes line_file, which must stay in place until the launcher has read it;
// on Linux line_file is ignored. The arguments travel as one text because a Windows program
// receives a single command line.
std::vector<std::string> Program::argv(const std::vector<std::string>& args, const fs::path& line_file) const {
  if (!windows_) {
    std::vector<std::string> argv{exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  write_file(line_file, join_arguments(args));
  return {"wine", windows_build() + "/tests/windows/launcher.exe", path(exe_), path(line_file)};
}

// The extra words are meant for the launcher, after its program and line file. On Linux they would
// reach snagpost itself as arguments.
std::vector<std::string> Program::dialog_argv(const std::vector<std::string>& args, const fs::path& line_file,
                                              int seconds_open, const fs::path& screen_file) const {
  std::vector<std::string> argv = this->argv(args, line_file);
  argv.insert(argv.end(), {"dialog", std::to_string(seconds_open), path(screen_file)});
  return argv;
}

// Not a plain getter: the first call for a prefix runs wine's setup, which may take minutes, and
// later callers wait for it.
std::map<std::string, std::string> Program::env() const {
  if (!windows_) return {};
  ensure_prefix(prefix_, locale_);
  return wine_env(prefix_, locale_);
}

// scratch must outlive the program's run, since the returned environment points into it.
std::map<std::string, std::string> Program::env_without_settings(const fs::path& scratch) const {
  std::map<std::string, std::string> env = this->env();
  write_file(scratch / "empty-settings.conf", "");
  env["SNAGPOST_CONFIG"] = path(scratch / "empty-settings.conf");
  return env;
}

ProcessResult run_program(const Program& program, const std::vector<std::string>& args, const RunOptions& options) {
  TempDir line("line");
  RunOptions o = options;
  // emplace leaves existing keys alone, so a variable the test set itself, SNAGPOST_CONFIG
  // included, wins over the defaults.
  for (const auto& [name, value] : program.env_without_settings(line.path())) o.env.emplace(name, value);
  ProcessResult r = run_process(program.argv(args, line.path() / "line"), o);
  r.out = program.lines(r.out);
  r.err = program.lines(r.err);
  return r;
}

// The child outlives this call, so its line file and empty settings file go beside the log instead
// of into a temporary directory. The log's folder must therefore last as long as the child needs
// them.
void start_program(Child& child, const Program& program, const std::vector<std::string>& args,
                   const std::string& log_path, std::map<std::string, std::string> env, const std::string& cwd) {
  for (const auto& [name, value] : program.env_without_settings(fs::path(log_path).parent_path())) {
    env.emplace(name, value);
  }
  child.start(program.argv(args, log_path + ".line"), log_path, env, cwd);
}

std::string WindowsDesktop::unavailable() { return on_path("Xvfb") ? std::string() : "Xvfb is not installed"; }

WindowsDesktop::WindowsDesktop(const Program& program) : program_(program) {
  // Changes only this copy of the program, so cp936 becomes cp936-desktop and runs without a
  // display keep their own session.
  program_.prefix_ += "-desktop";
  const std::map<std::string, std::string> wine = program_.env();  // the prefix, made once
  // Taken after env(), which locks this same file while it makes a new prefix. flock treats two
  // opens in one process as rivals, so the reverse order would wait on itself for ever.
  lock_ = ::open((program_.prefix_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + program_.prefix_);
  // Whatever session the last desktop left goes, with its display.
  RunOptions o;
  o.env = wine;
  run_process({"wineserver", "-k"}, o);
  run_process({"wineserver", "-w"}, o);
  // Xvfb writes the number of the display it took to the file descriptor
  // it is given, once it accepts connections.
  const fs::path ready = dir_.path() / "display";
  // The shell receives the file's path as $0 and opens it as descriptor 3. exec then puts Xvfb in
  // the shell's place, so the pid that server_ signals is Xvfb's own.
  server_.start({"/bin/sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>\"$0\"", ready.string()},
                (dir_.path() / "xvfb.log").string());
  // Looks up to 500 times, 20 ms apart, about ten seconds. read_file gives "" for a file not there
  // yet, so missing and empty both mean wait.
  for (int i = 0; i < 500 && read_file(ready).empty(); ++i) ::usleep(20000);
  std::string number = read_file(ready);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) throw std::runtime_error("Xvfb did not start: " + read_file(dir_.path() / "xvfb.log"));
  display_ = ":" + number;
}

// Wine's session ends before the display it draws on, and the lock goes last, so the next holder
// does not meet a session still closing.
WindowsDesktop::~WindowsDesktop() {
  RunOptions o;
  o.env = wine_env(program_.prefix_, program_.locale_);
  run_process({"wineserver", "-k"}, o);
  run_process({"wineserver", "-w"}, o);
  server_.stop();
  if (lock_ >= 0) ::close(lock_);
}

// DISPLAY is assigned last and replaces any earlier value.
std::map<std::string, std::string> WindowsDesktop::env() const {
  std::map<std::string, std::string> env = program_.env_without_settings(dir_.path());
  env["DISPLAY"] = display_;
  return env;
}

}  // namespace testsupport
