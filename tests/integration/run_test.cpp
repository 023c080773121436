// Whole runs of the snagpost binary, against real servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>

#include <functional>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "tests/support/ci.h"
#include "tests/support/ftp_server.h"
#include "tests/support/http_recorder.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"
#include "tests/support/zip_reader.h"

namespace {

using namespace testsupport;

// Position is the contract here: echo() and the value vectors of the tests pair up with these
// names by index. The third line prints log_path although the option is called log, which is why
// the option test keeps its own names for the first five.
const char* const kEchoNames[] = {"api",     "ftp",         "log_path", "backup_file", "zip_prefix",
                                  "email",   "qq",          "phone",    "content",     "account",
                                  "gameid",  "playerid",    "heroid",   "report_type", "source",
                                  "launcher_version", "game_version", "game_name", "title", "game_mode"};

// The twenty echo lines, for values in echo order.
std::string echo(const std::vector<std::string>& values) {
  // at() throws std::out_of_range when fewer than twenty values are given, so a short list fails
  // the test instead of comparing fewer lines.
  std::string out;
  for (std::size_t i = 0; i < 20; ++i) out += std::string(kEchoNames[i]) + "[" + values.at(i) + "]\n";
  return out;
}

// A line counts once its newline is there: "a\nb" gives just "a", so output cut off in the middle
// of its last line shows up as a missing line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// What a terminal shows while child runs on it (at most 30 s), then what is
// left on it; on_screen sees the screen so far after each read, to answer.
// The child is killed if it has not ended by then; master is closed.
std::string watch_terminal(int master, pid_t child, int& status,
                           const std::function<void(const std::string&)>& on_screen = nullptr) {
  std::string screen;
  // -1 means the child has not been reaped. It survives a timeout, so callers tell a killed child
  // from one that ended by checking for it.
  status = -1;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    pollfd p{master, POLLIN, 0};
    char buffer[4096];
    // The short wait keeps the loop turning while the terminal is quiet, so the child's end and
    // the 30 s limit are noticed within about 20 ms. A failed read adds nothing; on Linux the
    // master reports an error once the other side is closed.
    if (poll(&p, 1, 20) > 0) {
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got > 0) screen.append(buffer, static_cast<std::size_t>(got));
    }
    // Called on each turn, also when nothing new arrived, and with the whole screen so far, so a
    // callback that answers a prompt has to remember that it did.
    if (on_screen) on_screen(screen);
    if (waitpid(child, &status, WNOHANG) == child) break;
    // Puts the marker back after a waitpid that found the child still running, as both loops and
    // the timeout branch depend on it.
    status = -1;
  }
  // The child can end with output still in the terminal's buffer, so reading goes on until 50 ms
  // pass in silence or a read fails. After a timeout status is -1 and this loop is skipped.
  for (ssize_t got; status != -1;) {  // what is left on the terminal
    char buffer[4096];
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0 || (got = ::read(master, buffer, sizeof buffer)) <= 0) break;
    screen.append(buffer, static_cast<std::size_t>(got));
  }
  if (status == -1) {
    // Kill, then reap, so no zombie outlives the test. The wait status is thrown away to leave -1
    // for the caller.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  ::close(master);
  return screen;
}

// The program's runs, for the Linux build and the players' Windows exe
// under wine alike.
class RunTest : public testing::TestWithParam<Program> {
 protected:
  const Program& program() const { return GetParam(); }
  // The run starts in work(), so relative options such as -log=logs resolve there and leftovers
  // can be found by looking at that one folder.
  RunOptions in_work(std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.cwd = work().string();
    o.env = std::move(env);
    o.timeout_seconds = 60;
    return o;
  }
  ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    return run_program(program(), args, in_work(std::move(env)));
  }
  fs::path work() const { return dir_.path() / "work"; }
  void SetUp() override { fs::create_directories(work()); }
  // An address for runs whose upload or post is meant to fail quickly on this machine instead of
  // reaching a server.
  const std::string closed_ftp_ = "127.0.0.1:" + std::to_string(closed_port());
  TempDir dir_{"run"};
};

// The empty first argument leaves the test names without a prefix, so the program's name alone
// tells the variants apart.
INSTANTIATE_TEST_SUITE_P(, RunTest, testing::ValuesIn(Program::all()),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name(); });

// What a terminal does, which only the Linux build meets.
class TerminalTest : public testing::Test {
 protected:
  fs::path work() const { return dir_.path() / "work"; }
  void SetUp() override { fs::create_directories(work()); }
  const std::string closed_ftp_ = "127.0.0.1:" + std::to_string(closed_port());
  TempDir dir_{"terminal"};
};

TEST_P(RunTest, EmptyCommandLineRunsEveryStageWithEmptyValues) {
  ProcessResult r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = split_lines(r.out);
  // Twenty echo lines, then two for packing (20 and 21), three for the upload (22 to 24) and three
  // for the post (25 to 27). The checks below index into this layout, so a new output line shifts
  // them.
  ASSERT_EQ(lines.size(), 28u) << r.out;
  EXPECT_EQ(r.out.substr(0, echo(std::vector<std::string>(20, "")).size()), echo(std::vector<std::string>(20, "")));
  // The archive's name begins with prefix, dash, account, dash; with both empty that leaves "--"
  // before the computer name. canonical() resolves links in the temporary path, so the comparison
  // also holds where that path is reached through one.
  const std::string staging =
      program().path(fs::canonical(work())) + program().separator() + "--" + program().computer_name() + "-log-";
  const std::string start = "Zip log folder start, folder[" + staging;
  // Only the start is compared, since the text after "-log-" is not fixed by this test.
  EXPECT_EQ(lines[20].substr(0, start.size()), start);
  EXPECT_EQ(lines[21], "Zip log folder finish, result[1].");
  // The empty archive is "uploaded" to an empty address: never to the network.
  EXPECT_EQ(lines[22].substr(0, 32), "Upload log folder start, folder[");
  EXPECT_EQ(lines[23], "ftp upload result[3].");
  EXPECT_EQ(lines[25], "Start commit feedback, api[], log_file_url[].");
  // 21 is the length of the expected text, which ends just after the first key, so this also pins
  // email as the first key of the report.
  EXPECT_EQ(lines[26].substr(0, 21), "Commit info[{\"email\":");
  EXPECT_EQ(lines[27], "Finish commit feedback, api[], log_file_url[].");
  EXPECT_TRUE(fs::is_empty(work())) << "archive or staging folder left behind";
}

TEST_P(RunTest, EveryOptionIsEchoedAndReachesTheReport) {
  HttpRecorder http("ok");
  // Values in echo order. Neither folder a nor b nor game.dat exists in work(), so the run also
  // shows that packing succeeds with nothing to collect.
  const std::vector<std::string> values = {
      http.url(), closed_ftp_, "a;;b;", "game.dat", "pre", "p@x.org", "12345", "555-1", "two words\tand more",
      "player1", "7", "1001", "3", "2", "launcher", "1.0.2", "1.4", "Demo", "Crash\"x", "pvp"};
  // A console, which a terminal stands in for on Linux, is the console
  // test's: here the lines are read from a pipe.
  std::vector<std::string> args;
  if (!program().windows()) args.push_back("-console=0");
  const char* const names[] = {"api", "ftp", "log", "backup_file", "zip_prefix"};
  // Even positions get a capital first letter and odd ones stay as they are: -Api, -ftp, -Log,
  // -backup_file, -Zip_prefix and so on.
  for (std::size_t i = 0; i < 20; ++i) {
    const std::string name = i < 5 ? names[i] : kEchoNames[i];
    // Upper case names are the same options.
    args.push_back("-" + (i % 2 ? name : std::string(1, static_cast<char>(std::toupper(name[0]))) + name.substr(1)) +
                   "=" + values[i]);
  }
  ProcessResult r = run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The echo shows values as they were given, tab and empty folder parts included; the changes
  // made for the report are checked on the posted JSON further down.
  EXPECT_EQ(r.out.substr(0, echo(values).size()), echo(values));
  EXPECT_NE(r.out.find("Zip log folder finish, result[1].\n"), std::string::npos);
  EXPECT_NE(r.out.find("ftp upload result[7].\n"), std::string::npos);
  // An exact match, so a stray warning on standard error fails the test too.
  if (!program().windows()) EXPECT_EQ(r.err, "Report finish!\n");

  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto j = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(j.at("email"), "p@x.org");
  // The account option travels under the key playername.
  EXPECT_EQ(j.at("playername"), "player1");
  // The quote has to be escaped in the body, or the parse above would already have thrown.
  EXPECT_EQ(j.at("title"), "Crash\"x");
  // One tab becomes two spaces in the report.
  EXPECT_EQ(j.at("content"), "two words  and more");
  // The upload to the closed port failed, so there is no archive to name.
  EXPECT_EQ(j.at("logurl"), "");
}

TEST_P(RunTest, GarbageIsToleratedAndEchoedAsAbsent) {
  // A Windows command line holds at most 32,767 characters.
  const std::size_t longest = program().windows() ? 30000 : 100000;
  // Two command lines: one of malformed or unknown options, one a single very long argument made
  // of dashes.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"\"", "-", "--", "/", "=", "-=", "x y", "\xFF\xFE", "-\"a", "-api"},
        std::vector<std::string>{std::string(longest, '-')}}) {
    ProcessResult r = run(args);
    ASSERT_EQ(r.exit_code, 0);
    std::vector<std::string> values(20, "");
    // Only the first list ends in -api, so its echo starts with api[1] and has nineteen empty
    // values after it; the second list expects twenty empty ones.
    if (args.back() == "-api") values[0] = "1";  // a bare option has the value 1
    EXPECT_EQ(r.out.substr(0, echo(values).size()), echo(values));
  }
}

// Where nothing can be created: a working directory removed under the run
// (Linux: wine would start such a program in C:\windows instead), and a full
// disk.
TEST_P(RunTest, FailedPackSkipsTheUploadButNotThePost) {
  HttpRecorder http("ok");
  std::vector<std::string> places{"full disk"};
  if (!program().windows()) places.push_back("removed");
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    // Written anew for each place, outside the working directory, so the check at the end of the
    // round can show that it kept its name.
    write_file(dir_.path() / "game.dat", "keep");
    const fs::path cwd = work() / place;
    fs::create_directories(cwd);
    // The word after the script becomes $0 and the folder $1; shift drops the folder, leaving the
    // program's own command in "$@". exec replaces the shell, so the exit code is the program's.
    // The quotes matter because "full disk" holds a space.
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd.string()};
    struct Unmount {
      fs::path dir;
      // Runs on an early return from an ASSERT as well, so the mount does not outlive its round.
      // dir stays empty where nothing was mounted. MNT_DETACH lets go of the mount even if
      // something still uses it.
      ~Unmount() {
        if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
      }
    } unmount;
    if (place == "removed") {
      // Entering the folder before removing it leaves the process in a directory without a name,
      // where no file can be created.
      argv[2] = "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"";
    } else {
      if (geteuid() != 0) SNAGPOST_SKIP_OUTSIDE_CI("mounting a small file system needs root");
      ASSERT_EQ(mount("tmpfs", cwd.c_str(), "tmpfs", 0, "size=64k"), 0);
      unmount.dir = cwd;
      std::FILE* filler = std::fopen((cwd / "filler").c_str(), "wb");
      ASSERT_NE(filler, nullptr);
      // Flushing after each byte brings the write error out at the first byte that does not fit;
      // with buffering alone the loop would learn of it later.
      while (std::fputc('x', filler) != EOF && std::fflush(filler) == 0) {
      }
      std::fclose(filler);
    }
    // The logs lie outside the crippled folder and can be read, so what fails is creating the
    // output.
    make_tree(dir_.path() / "logs", {{"a.log", std::string(200000, 'a')}});
    for (const std::string& arg :
         program().argv({"-api=" + http.url(), "-ftp=" + closed_ftp_, "-log=" + program().path(dir_.path() / "logs"),
                         "-backup_file=" + program().path(dir_.path() / "game.dat")},
                        dir_.path() / "line")) {
      argv.push_back(arg);
    }
    // No working directory is set here, because the shell command changes into it.
    RunOptions o;
    o.env = program().env_without_settings(dir_.path());
    ProcessResult r = run_process(argv, o);
    // The command is a shell, so this goes through run_process, and the program's output is passed
    // through lines() by hand before it is compared.
    r.out = program().lines(r.out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Zip log folder finish, result[0].\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Upload log folder"), std::string::npos);
    // Without an archive the backup file keeps its name, unlike after a failed upload, where it
    // becomes game.dat.bk.
    EXPECT_EQ(read_file(dir_.path() / "game.dat"), "keep");
  }
  // One post for each place, counted after the loop because both rounds share the recorder.
  ASSERT_EQ(http.requests().size(), places.size());
  for (const auto& request : http.requests()) EXPECT_EQ(nlohmann::json::parse(request.body).at("logurl"), "");
}

TEST_P(RunTest, ProgressReachesAReaderWhileTheRunIsStillGoing) {
  HttpRecorder http("silent");
  Child child;
  const std::string out = (dir_.path() / "out").string();
  // The service does not answer, so the run hangs in its post for up to 20 s with its output going
  // to a file that can be read meanwhile.
  start_program(child, program(), {"-api=" + http.url(), "-ftp=" + closed_ftp_}, out,
                {{"SNAGPOST_HTTP_TIMEOUT", "20"}}, work().string());
  bool seen = false;
  // 500 turns of 20 ms are about 10 s, half the post's limit. A line held in a buffer until the
  // program exits would arrive too late to be seen here.
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = read_file(out).find("Commit info[") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen) << "the post hangs, yet its progress line has not arrived: " << read_file(out);
}

TEST_P(RunTest, SettingsAreNeverPrinted) {
  const std::string password = "Zq8Wv3Nx5Ty7Lp";
  // The third line is malformed on purpose: the complaint about it proves that the file was read,
  // so the searches for the login below mean something.
  write_file(dir_.path() / "snagpost.conf", "ftp_password = " + password + "\nftp_account = studio-acct\n"
                                            "bad line\n");
  // Upload and post both fail, which brings the error output of both stages into the search.
  ProcessResult r = run({"-ftp=" + closed_ftp_, "-api=http://" + closed_ftp_ + "/x"},
                        {{"SNAGPOST_CONFIG", program().path(dir_.path() / "snagpost.conf")}});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("snagpost.conf:3:"), std::string::npos) << r.err;
  for (const std::string& secret : {password, std::string("studio-acct")}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
  }
}

// "Report finish!" on a terminal: in the foreground the tool waits for
// Enter; put in the background by a shell, where reading the terminal would
// stop it for good, it writes the line to standard error and ends.
TEST_F(TerminalTest, ClosingMessageOnATerminal) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "foreground");
    const std::string err = (dir_.path() / "err").string();
    int master = -1;
    // The child leads a new session with this terminal as its controlling one, and its process
    // group starts in the foreground.
    const pid_t session = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(session, 0);
    if (session == 0) {
      // The session leader plays the shell that holds the terminal.
      signal(SIGTTIN, SIG_DFL);
      // An empty settings file, so the result does not depend on one set up on the machine.
      setenv("SNAGPOST_CONFIG", "/dev/null", 1);
      // _exit, not exit: this is a fork of the test program, whose exit handlers and buffered
      // output belong to the parent.
      if (chdir(work().c_str()) != 0) _exit(126);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // forkpty ties standard error to the terminal too; moving it to a file lets the test tell
      // which of the two received the closing line.
      dup2(err_fd, 2);
      const std::string closed = "-ftp=" + closed_ftp_;
      const char* const argv[] = {SNAGPOST_BINARY, "-console", "-api=", closed.c_str(), nullptr};
      // In the foreground there is no second fork: job is 0 and the session leader itself turns
      // into the tool. In the background the leader stays behind as the shell and waits.
      const pid_t job = background ? fork() : 0;
      if (job == 0) {
        // A process group of its own takes the tool out of the terminal's foreground group, which
        // remains the shell's.
        if (background) setpgid(0, 0);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
      }
      int status = 0;
      // WUNTRACED makes a stop count as news. Without it, a tool stopped for reading the terminal
      // would keep this wait going until watch_terminal kills the session.
      waitpid(job, &status, WUNTRACED);
      if (WIFSTOPPED(status)) kill(job, SIGKILL);
      // 99 stands for a tool that was stopped or killed, so the parent's check for exit code 0
      // fails.
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
    }
    bool answered = false;
    int status = -1;
    const std::string screen = watch_terminal(master, session, status, [&](const std::string& shown) {
      // The screen keeps the prompt once shown, so answered limits this to one Enter; it is set
      // only if the write went through.
      if (!background && !answered && shown.find("Press Enter") != std::string::npos) {
        answered = ::write(master, "\n", 1) == 1;
      }
    });
    // A status of -1 means the 30 s ran out, for example because the tool waited for an Enter that
    // did not come.
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << screen;
    EXPECT_NE(screen.find("Finish commit feedback"), std::string::npos) << screen;
    if (background) {
      EXPECT_EQ(screen.find("Press Enter"), std::string::npos);
      EXPECT_EQ(read_file(err), "Report finish!\n");
    } else {
      EXPECT_TRUE(answered);
      EXPECT_EQ(read_file(err), "");
    }
  }
}

// A person watching a terminal sees the upload's progress on one line
// rewritten in place; a launcher reading a pipe gets exactly the lines it
// always had.
TEST_P(RunTest, ProgressOnlyWhereAPersonWatches) {
  const std::string reason = FtpServer::unavailable_reason();
  if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI("no FTP daemon here: " << reason);
  if (program().windows() && !WindowsDesktop::unavailable().empty()) {
    SNAGPOST_SKIP_OUTSIDE_CI(WindowsDesktop::unavailable());
  }
  // Slow enough for the line to be seen on a console's screen, which holds
  // only what was last written.
  FtpServer ftp({"local_max_rate=8000000", "anon_max_rate=8000000"});
  // 3 MiB that deflate cannot shrink: at 8,000,000 bytes a second the upload takes about 0.4 s.
  std::string noise(3 << 20, '\0');
  unsigned x = 3;
  // The top byte is taken because the low bits of such a generator repeat after short periods and
  // would compress. Unsigned arithmetic wraps, so the sequence is the same on each run.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  make_tree(work() / "Logs", {{"crash.dmp", noise}});
  const std::string ftp_option = "-ftp=" + ftp.address() + "/logs";
  // Nothing needs to receive the report here; the test looks at the upload alone.
  const std::string api = "-api=http://127.0.0.1:" + std::to_string(closed_port()) + "/feedback";

  std::string screen;
  if (program().windows()) {
    // The console that -console opens, read by the launcher while it shows.
    WindowsDesktop desktop(program());
    RunOptions o;
    o.cwd = work().string();
    o.env = desktop.env();
    o.env["SNAGPOST_FTP_PASSWORD"] = FtpServer::kPassword;
    const fs::path screens = dir_.path() / "screens";
    const ProcessResult r = run_process(
        program().dialog_argv({"-console", "-log=Logs", ftp_option, api}, dir_.path() / "line", 0, screens), o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    screen = read_file(screens);
    EXPECT_NE(screen.find("Uploading "), std::string::npos) << screen.substr(0, 4000);
  } else {
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("SNAGPOST_CONFIG", "/dev/null", 1);
      setenv("SNAGPOST_FTP_PASSWORD", FtpServer::kPassword, 1);
      if (chdir(work().c_str()) != 0) _exit(126);
      const char* const argv[] = {SNAGPOST_BINARY, "-log=Logs", ftp_option.c_str(), api.c_str(), nullptr};
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    int status = -1;
    screen = watch_terminal(master, child, status);
    // The carriage return is what moves the cursor back to rewrite the line, so it is part of the
    // match.
    EXPECT_NE(screen.find("\rUploading "), std::string::npos) << screen.substr(0, 2000);
  }
  EXPECT_NE(screen.find("MB/s"), std::string::npos);
  EXPECT_NE(screen.find("ftp upload result[0]."), std::string::npos);

  // Clears the first upload and lays out the logs again, so the piped run starts from the same
  // state and differs in where its output goes.
  fs::remove_all(ftp.user_root() / "logs");
  make_tree(work() / "Logs", {{"crash.dmp", noise}});
  const ProcessResult piped = run({"-log=Logs", ftp_option, api}, {{"SNAGPOST_FTP_PASSWORD", FtpServer::kPassword}});
  EXPECT_NE(piped.out.find("ftp upload result[0]."), std::string::npos);
  EXPECT_EQ(piped.out.find("Uploading"), std::string::npos);
  EXPECT_EQ(piped.out.find('\r'), std::string::npos);
}

// The whole product: logs in, archive on the FTP server, report at the HTTP
// service naming it, nothing left behind, logs untouched, login kept secret.
TEST_P(RunTest, WholeRunFromLogsToReport) {
  const std::string reason = FtpServer::unavailable_reason();
  if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI("no FTP daemon here: " << reason);
  FtpServer ftp;
  HttpRecorder http("ok");
  // "<dir>" marks an empty folder in a Tree; it has to appear in the archive although it holds no
  // file.
  make_tree(work() / "a", {{"client.log", "line 1\nline 2\n"}, {"sub/empty", "<dir>"}});
  make_tree(work() / "b", {{"crash.dmp", std::string(40000, '\x7F')}});
  write_file(work() / "game.dat", "state");
  const Tree before = snapshot(work());

  // The empty parts of "a;;b;" must add nothing to the archive, and the test does not create
  // incoming/2026 on the server itself.
  ProcessResult r = run(
      {"-api=" + http.url(), "-ftp=" + ftp.address() + "/incoming/2026", "-log=a;;b;", "-backup_file=game.dat",
       "-zip_prefix=demo", "-account=player1", "-content=It crashed\r\nagain", "-title=Crash"},
      {{"SNAGPOST_FTP_ACCOUNT", FtpServer::kUser}, {"SNAGPOST_FTP_PASSWORD", FtpServer::kPassword}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("ftp upload result[0].\n"), std::string::npos) << r.out;

  const std::vector<fs::path> stored = ftp.stored("incoming/2026");
  ASSERT_EQ(stored.size(), 1u);
  const std::string name = stored[0].filename().string();
  // 13 characters: "demo-", then "player1-".
  EXPECT_EQ(name.substr(0, 13), "demo-player1-");
  Tree entries;
  for (const ZipEntry& e : read_zip(stored[0].string()).entries) entries[e.name] = e.data;
  // Entry names start at the log folder's own name, use backslashes, and end in one for a folder,
  // which has no data.
  EXPECT_EQ(entries, (Tree{{"a\\", ""}, {"a\\client.log", "line 1\nline 2\n"}, {"a\\sub\\", ""},
                           {"a\\sub\\empty\\", ""}, {"b\\", ""}, {"b\\crash.dmp", std::string(40000, '\x7F')}}));

  ASSERT_EQ(http.requests().size(), 1u);
  const std::string body = http.requests()[0].body;
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j.at("logurl"), "ftp://" + ftp.address() + "/incoming/2026/" + name);
  // A carriage return and newline together become a single <br>.
  EXPECT_EQ(j.at("content"), "It crashed<br>again");

  Tree after = snapshot(work());
  EXPECT_EQ(after.count("game.dat"), 0u);
  // operator[] adds an empty entry if the file is missing, so that case fails here as "" against
  // "state", and the erase below works either way.
  EXPECT_EQ(after["game.dat.bk"], "state");
  after.erase("game.dat.bk");
  // The renamed backup is the one permitted change; with it taken out of both sides, the rest must
  // match exactly.
  Tree logs_before = before;
  logs_before.erase("game.dat");
  EXPECT_EQ(after, logs_before) << "staging folder or archive left behind, or a log changed";

  for (const std::string& text : {r.out, r.err, body, read_file(stored[0])}) {
    EXPECT_EQ(text.find(FtpServer::kPassword), std::string::npos);
  }
}

// A failed upload still deletes the archive and sets the backup aside, and
// the report names no archive that the server does not hold.
TEST_P(RunTest, FailedUploadPostsAReportWithoutLogAddress) {
  const std::string reason = FtpServer::unavailable_reason();
  if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI("no FTP daemon here: " << reason);
  FtpServer ftp;
  HttpRecorder http("ok");
  struct Case {
    std::string name, ftp, password, result;
  } cases[] = {{"server down", closed_ftp_, FtpServer::kPassword, "7"},
               {"login refused", ftp.address(), "Wrong0Password", "67"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up again for each case, since the run before renamed game.dat.
    make_tree(work() / "logs", {{"a.log", "a"}});
    write_file(work() / "game.dat", "state");
    ProcessResult r = run({"-api=" + http.url(), "-ftp=" + c.ftp, "-log=logs", "-backup_file=game.dat"},
                          {{"SNAGPOST_FTP_PASSWORD", c.password}});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("ftp upload result[" + c.result + "].\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.password), std::string::npos);
    // The whole folder is compared, so a leftover archive or staging folder fails it as surely as
    // a missing backup.
    EXPECT_EQ(snapshot(work()), (Tree{{"logs", "<dir>"}, {"logs/a.log", "a"}, {"game.dat.bk", "state"}}));
    // Removed so that the next case must produce its own game.dat.bk and cannot pass on this one.
    fs::remove(work() / "game.dat.bk");
  }
  const auto requests = http.requests();
  // Both cases post to the same recorder, one report each.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(nlohmann::json::parse(request.body).at("logurl"), "");
}

}  // namespace
