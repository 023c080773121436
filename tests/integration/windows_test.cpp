// The Windows side's own programs under wine, with each code page: the
// Win32 platform layer's tests, the settings file beside an executable in
// a folder no code page holds, and a launcher starting a GUI program with
// an exact UTF-16 command line, whose console opens and whose closing
// message holds it until OK is pressed.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "tests/support/ci.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;

// In CI the players' program is tested too: its build and wine must be here.
TEST(WindowsProgramTest, IsBuiltAndWineCanRunIt) {
  const std::string reason = Program::windows_unavailable();
  if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI(reason);
  for (const Program& program : Program::all()) {
    if (!program.windows()) continue;
    const ProcessResult r = run_program(program, {"-api=", "-ftp="});
    EXPECT_EQ(r.exit_code, 0) << program.name() << ": " << r.out << r.err;
    EXPECT_NE(r.out.find("Finish commit feedback, api[], log_file_url[].\n"), std::string::npos) << r.out;
  }
}

std::vector<Program> windows_programs() {
  std::vector<Program> out = Program::all();
  out.erase(std::remove_if(out.begin(), out.end(), [](const Program& p) { return !p.windows(); }), out.end());
  return out;
}

class WindowsSideTest : public testing::TestWithParam<Program> {
 protected:
  const Program& program() const { return GetParam(); }
  std::string test_program(const std::string& name) const {
    return program().path(fs::path(Program::windows_build()) / "tests" / "windows" / name);
  }
  RunOptions wine(std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    o.env = program().env();
    for (const auto& [name, value] : env) o.env[name] = value;
    o.timeout_seconds = 180;
    return o;
  }
  TempDir dir_{"windows-side"};
};

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WindowsSideTest);
INSTANTIATE_TEST_SUITE_P(, WindowsSideTest, testing::ValuesIn(windows_programs()),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name(); });

TEST_P(WindowsSideTest, PlatformLayerTestsPass) {
  const ProcessResult r =
      run_process({"wine", test_program("win32_tests.exe")},
                  wine({{"SNAGPOST_EXPECTED_COMPUTER_NAME", program().computer_name()}, {"TMP", program().path(dir_.path())},
                        {"TEMP", program().path(dir_.path())}}));
  EXPECT_EQ(r.exit_code, 0) << r.out.substr(r.out.size() > 20000 ? r.out.size() - 20000 : 0) << r.err;
}

TEST_P(WindowsSideTest, SettingsAreFoundBesideTheExecutableInAFolderNoCodePageHolds) {
  const fs::path install = dir_.path() / "Игра 😀 게임";
  fs::create_directories(install);
  fs::copy_file(fs::path(Program::windows_build()) / "tests" / "windows" / "settings_probe.exe",
                install / "settings_probe.exe");
  write_file(install / "snagpost.conf", "\xEF\xBB\xBF" "ftp_account = studio-\xED\x95\x9C\n");
  const fs::path out = dir_.path() / "settings.txt";
  const ProcessResult r = run_process({"wine", program().path(install / "settings_probe.exe"), program().path(out)}, wine());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(out), "dir[" + program().path(install) + "]\naccount[studio-한]\n");
}

// A launcher starts the GUI entry with an exact UTF-16 command line; it
// opens a console, shows "Report finish!" and waits until OK is pressed.
TEST_P(WindowsSideTest, GuiEntryTakesTheLaunchersLineAndWaitsForOk) {
  const std::string reason = WindowsDesktop::unavailable();
  if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI(reason);
  WindowsDesktop desktop(program());
  const std::string line =
      "-console -api=svc/a -content=\"two words -x\" /Log=\"C:\\a b\\logs;D:\\c\" -account=😀x -title=\"한글 제목\" tail";
  write_file(dir_.path() / "line", line);
  const fs::path out = dir_.path() / "probe.txt";
  RunOptions o = wine();
  o.env = desktop.env();
  o.env["SNAGPOST_PROBE_OUT"] = program().path(out);
  const ProcessResult r = run_process({"wine", test_program("launcher.exe"), test_program("gui_probe.exe"),
                                       program().path(dir_.path() / "line"), "dialog", "1"},
                                      o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(out), "line[" + line + "]\n"
                            "account=[😀x]\n"
                            "api=[svc/a]\n"
                            "console=[1]\n"
                            "content=[two words -x]\n"
                            "log=[C:\\a b\\logs;D:\\c]\n"
                            "title=[한글 제목]\n"
                            "console[opened]\n"
                            "waiting\n"
                            "closed\n");
}

}  // namespace
