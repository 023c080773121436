// The fault matrix: broken servers and hostile log folders. Every run ends
// with exit code 0 within its time limits, prints the stages' own lines,
// leaves the log folders as they were, and never shows the FTP password.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/ci.h"
#include "tests/support/ftp_server.h"
#include "tests/support/http_recorder.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"
#include "tests/support/zip_reader.h"

namespace {

using namespace testsupport;

const std::string kPassword = FtpServer::kPassword;

bool has_line(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

// Bytes that do not compress (a megabyte unless told): they fill a small
// disk and take a while to send.
std::string log_noise(std::size_t size = 1 << 20) {
  std::string out(size, '\0');
  unsigned x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// What every fault case shares, for the Linux build and the Windows exe
// under wine alike: the logs, the launch, and one run with its checks.
class FaultBase : public testing::Test {
 protected:
  explicit FaultBase(Program program) : program_(std::move(program)) {}
  void SetUp() override {
    fs::create_directories(work());
    make_tree(logs(), {{"client.log", "ok\n"}});
  }

  const Program& program() const { return program_; }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path logs() const { return dir_.path() / "logs"; }

  // How the launcher starts the tool; a test may change it before run().
  struct Launch {
    std::string log;             // the -log value
    fs::path cwd;                // the working directory
    bool login_in_env = true;    // else the settings file gives the login
    bool stdout_closed = false;  // the launcher stopped reading at once
  };

  // One run of the tool; checks what holds for every fault.
  ProcessResult run(const std::string& api, const std::string& ftp, std::map<std::string, std::string> env = {},
                    double limit_seconds = 30, bool logs_may_change = false) {
    if (launch_.login_in_env) {
      env["SNAGPOST_FTP_ACCOUNT"] = FtpServer::kUser;
      env["SNAGPOST_FTP_PASSWORD"] = kPassword;
    }
    const Tree before = snapshot(logs());
    RunOptions o;
    o.cwd = launch_.cwd.string();
    o.env = env;
    o.timeout_seconds = limit_seconds + 30;
    o.stdout_closed = launch_.stdout_closed;
    ProcessResult r = run_program(program_, {"-api=" + api, "-ftp=" + ftp, "-log=" + launch_.log, "-account=p1"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(r.seconds, limit_seconds) << "ran past its limits";
    if (!launch_.stdout_closed) {
      EXPECT_NE(r.out.find("Finish commit feedback, api[" + api + "]"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    EXPECT_EQ(r.err.find(kPassword), std::string::npos);
    if (!logs_may_change) EXPECT_EQ(snapshot(logs()), before) << "a log folder was changed";
    return r;
  }

  const Program program_;
  TempDir dir_{"fault"};
  Launch launch_{program_.path(logs()), work()};
  const std::string closed_ = "127.0.0.1:" + std::to_string(closed_port());
};

std::string program_name(const testing::TestParamInfo<Program>& info) { return info.param.name(); }

class FaultTest : public FaultBase, public testing::WithParamInterface<Program> {
 protected:
  FaultTest() : FaultBase(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(, FaultTest, testing::ValuesIn(Program::all()), program_name);

TEST_P(FaultTest, FtpServerThatNeverAnswersIsBoundedByTheUploadLimit) {
  ScriptServer silent("broken_ftp.py", "silent");
  HttpRecorder http("ok");
  ProcessResult r = run(http.url(), silent.address(), {{"SNAGPOST_FTP_TIMEOUT", "2"}}, 15);
  EXPECT_TRUE(has_line(r.out, "ftp upload result[28].")) << r.out;
  EXPECT_EQ(nlohmann::json::parse(http.requests().at(0).body).at("logurl"), "");
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_P(FaultTest, FtpConnectionDroppedDuringTheTransfer) {
  ScriptServer dropping("broken_ftp.py", "drop");
  HttpRecorder http("ok");
  make_tree(logs(), {{"big.dmp", log_noise()}});
  ProcessResult r = run(http.url(), dropping.address() + "/logs", {{"SNAGPOST_FTP_TIMEOUT", "10"}}, 20);
  EXPECT_NE(r.out.find("ftp upload result["), std::string::npos);
  EXPECT_FALSE(has_line(r.out, "ftp upload result[0].")) << r.out;
  EXPECT_EQ(nlohmann::json::parse(http.requests().at(0).body).at("logurl"), "");
  EXPECT_TRUE(fs::is_empty(work()));
}

struct HttpFault {
  std::string mode;
  std::string reply_lines;  // what the run prints of the reply
};

class HttpFaultTest : public FaultBase, public testing::WithParamInterface<std::tuple<Program, HttpFault>> {
 protected:
  HttpFaultTest() : FaultBase(std::get<0>(GetParam())) {}
  const HttpFault& fault() const { return std::get<1>(GetParam()); }
};

TEST_P(HttpFaultTest, PostEndsWithinItsLimit) {
  std::string api = "http://" + closed_ + "/feedback";
  std::unique_ptr<HttpRecorder> http;
  if (fault().mode != "down") {
    http.reset(new HttpRecorder(fault().mode));
    api = http->url();
  }
  ProcessResult r = run(api, closed_, {{"SNAGPOST_HTTP_TIMEOUT", "2"}, {"SNAGPOST_HTTP_CONNECT_TIMEOUT", "2"}}, 10);
  const std::size_t commit = r.out.find("Commit info[");
  const std::size_t finish = r.out.find("Finish commit feedback");
  ASSERT_NE(commit, std::string::npos);
  const std::string replies = r.out.substr(r.out.find('\n', commit) + 1, finish - r.out.find('\n', commit) - 1);
  if (fault().mode == "trickle") {
    // Cut off by the limit after a few of its one-byte pieces.
    EXPECT_GE(replies.size(), std::string("Submit feedback result[x].\n").size());
    EXPECT_LT(replies.size(), 20 * std::string("Submit feedback result[x].\n").size());
    for (std::size_t at = 0; at < replies.size(); at += 27) EXPECT_EQ(replies.substr(at, 27), "Submit feedback result[x].\n");
  } else {
    EXPECT_EQ(replies, fault().reply_lines);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Services, HttpFaultTest,
    testing::Combine(testing::ValuesIn(Program::all()),
                     testing::Values(HttpFault{"down", ""}, HttpFault{"silent", ""}, HttpFault{"trickle", ""},
                                     HttpFault{"error", "Submit feedback result[internal error: database unavailable].\n"})),
    [](const testing::TestParamInfo<std::tuple<Program, HttpFault>>& info) {
      return std::get<0>(info.param).name() + "_" + std::get<1>(info.param).mode;
    });

// Runs against a real FTP daemon and returns the archive it stored.
class LogTreeFaultBase : public FaultBase {
 protected:
  using FaultBase::FaultBase;
  void SetUp() override {
    FaultBase::SetUp();
    const std::string reason = FtpServer::unavailable_reason();
    if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI("no FTP daemon here: " << reason);
    ftp_.reset(new FtpServer());
  }

  ZipArchive run_and_fetch(double limit_seconds = 60, bool logs_may_change = false,
                           std::map<std::string, std::string> env = {}) {
    HttpRecorder http("ok");
    const Tree cwd_before = snapshot(launch_.cwd);
    ProcessResult r = run(http.url(), ftp_->address(), env, limit_seconds, logs_may_change);
    if (!launch_.stdout_closed) {
      EXPECT_TRUE(has_line(r.out, "Zip log folder finish, result[1].")) << r.out;
      EXPECT_TRUE(has_line(r.out, "ftp upload result[0].")) << r.out;
    }
    EXPECT_EQ(snapshot(launch_.cwd), cwd_before) << "staging folder or archive left behind";
    const std::vector<fs::path> stored = ftp_->stored();
    if (stored.size() != 1) throw std::runtime_error("no archive on the server: " + r.out + r.err);
    EXPECT_EQ(nlohmann::json::parse(http.requests().at(0).body).at("logurl"),
              "ftp://" + ftp_->address() + "/" + stored[0].filename().string());
    ProcessResult test = run_process({"unzip", "-tq", stored[0].string()});
    EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
    EXPECT_EQ(read_file(stored[0]).find(kPassword), std::string::npos);
    EXPECT_EQ(http.requests().at(0).body.find(kPassword), std::string::npos);
    ZipArchive zip = read_zip(stored[0].string());
    fs::remove(stored[0]);
    return zip;
  }

  static std::size_t count_files(const ZipArchive& zip) {
    std::size_t n = 0;
    for (const ZipEntry& e : zip.entries) n += e.name.back() != '\\';
    return n;
  }

  std::unique_ptr<FtpServer> ftp_;
};

class LogTreeFaultTest : public LogTreeFaultBase, public testing::WithParamInterface<Program> {
 protected:
  LogTreeFaultTest() : LogTreeFaultBase(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(, LogTreeFaultTest, testing::ValuesIn(Program::all()), program_name);

TEST_P(LogTreeFaultTest, TenThousandSmallFiles) {
  Tree tree;
  for (int i = 0; i < 10000; ++i) tree["d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".log"] = "line " + std::to_string(i);
  make_tree(logs(), tree);
  ZipArchive zip = run_and_fetch(120);
  EXPECT_EQ(count_files(zip), 10001u);  // and client.log
  EXPECT_EQ(zip.entries.size(), 10012u);  // and logs\\ and its ten folders
}

TEST_P(LogTreeFaultTest, VeryDeepFolderTree) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  make_tree(logs(), {{deep + "bottom.log", "found"}});
  ZipArchive zip = run_and_fetch();
  std::string name = "logs\\";
  for (int i = 0; i < 200; ++i) name += "d\\";
  EXPECT_EQ(zip.entries.back().name, name + "bottom.log");
  EXPECT_EQ(zip.entries.back().data, "found");
}

TEST_P(LogTreeFaultTest, LinkCycle) {
  fs::create_directories(logs() / "sub");
  fs::create_directory_symlink(logs(), logs() / "sub" / "up");
  ZipArchive zip = run_and_fetch();
  EXPECT_EQ(zip.entries.size(), 3u);  // logs\, logs\client.log, logs\sub\ (in listing order)
}

TEST_P(LogTreeFaultTest, OddFileNames) {
  // The name on disk, and its entry's name where code page 936 holds it
  // (GBK, as archives made on Chinese systems always had it).
  std::vector<std::pair<std::string, std::string>> names = {
      {"-rf.log", ""}, {"--help", ""}, {"a b.log", ""}, {" lead space", ""},
      {"\xE6\x97\xA5\xE5\xBF\x97.log", "\xC8\xD5\xD6\xBE.log"}, {"semi;colon.log", ""},
      {"emoji\xF0\x9F\x98\x80.log", ""}};
  // Names that only Linux has: bytes that are no text, and a quote.
  if (!program().windows()) names.insert(names.end(), {{"\xFF\xFE bytes.log", ""}, {"quote\"d.log", ""}});
  for (const auto& n : names) write_file(logs() / n.first, "name " + n.first);
  ZipArchive zip = run_and_fetch();
  std::map<std::string, std::string> got;
  for (const ZipEntry& e : zip.entries) got[e.name] = e.data;
  for (const auto& [name, in_gbk] : names) {
    const std::string entry = program().code_page() == 936 && !in_gbk.empty() ? in_gbk : name;
    EXPECT_EQ(got["logs\\" + entry], "name " + name) << name;
  }
}

TEST_P(LogTreeFaultTest, LogsThatChangeWhileTheyAreStaged) {
  Tree tree;
  for (int i = 0; i < 300; ++i) tree["old/f" + std::to_string(i) + ".log"] = std::string(2000, 'o');
  make_tree(logs(), tree);
  std::atomic<bool> stop{false};
  std::thread game([&] {
    // The game goes on writing: one log grows, others come and go.
    for (int i = 0; !stop; ++i) {
      std::ofstream(logs() / "growing.log", std::ios::app) << "frame " << i << "\n";
      const fs::path vanishing = logs() / "old" / ("f" + std::to_string(i % 300) + ".log");
      boost::system::error_code ec;
      if (i % 2) fs::remove(vanishing, ec); else write_file(vanishing, "again");
    }
  });
  ZipArchive zip;
  EXPECT_NO_THROW(zip = run_and_fetch(60, true));
  stop = true;
  game.join();
  for (const ZipEntry& e : zip.entries) EXPECT_TRUE(e.crc_ok) << e.name;
}

// A small file system as the working directory: first too small for the
// staging copy of one log, then too small for the archive beside it.
TEST_P(LogTreeFaultTest, WorkingDirectoryFull) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  if (mount("tmpfs", work().c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  struct Unmount {
    fs::path dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{work()};

  // The dump does not fit: it is missing from the archive, never cut short.
  make_tree(logs(), {{"big.dmp", log_noise(9 << 20)}, {"small.log", "s"}});
  ZipArchive zip = run_and_fetch();
  Tree got;
  for (const ZipEntry& e : zip.entries) got[e.name] = e.data;
  EXPECT_EQ(got, (Tree{{"logs\\", ""}, {"logs\\client.log", "ok\n"}, {"logs\\small.log", "s"}}));

  // The staged dump fits, the archive beside it does not: no upload, and
  // the report names no archive. The dump is large enough to be deflated
  // in blocks, so its staged copy stays until the archive is closed
  // whatever the number of workers; smaller staged files may go as soon as
  // they are read and leave room for the archive.
  fs::remove(logs() / "big.dmp");
  write_file(logs() / "mid.dmp", log_noise(5 << 20));
  HttpRecorder http("ok");
  ProcessResult r = run(http.url(), ftp_->address());
  EXPECT_TRUE(has_line(r.out, "Zip log folder finish, result[0].")) << r.out;
  EXPECT_EQ(r.out.find("Upload log folder"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(http.requests().at(0).body).at("logurl"), "");
  EXPECT_TRUE(fs::is_empty(ftp_->user_root()));
}

}  // namespace

// Log folders that hold the working directory, lead to it through a link,
// or are named relative to it: each log is archived once, under the name of
// the folder it lives in, and nothing outside the staging folder is written
// (run() compares the whole tree, working directory included).
struct OverlapCase {
  std::string name;
  Tree tree;          // below the fixture's log root
  std::vector<std::pair<std::string, std::string>> links;  // link -> target, below the log root
  std::string cwd;    // below the log root
  std::string log;    // the -log value; "<root>/" stands for the log root
  Tree entries;       // the archive: entry name -> data, "" for folders
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class OverlapTest : public LogTreeFaultBase, public testing::WithParamInterface<std::tuple<Program, OverlapCase>> {
 protected:
  OverlapTest() : LogTreeFaultBase(std::get<0>(GetParam())) {}
};

TEST_P(OverlapTest, EachLogIsArchivedOnceAndNothingIsOverwritten) {
  const OverlapCase& c = std::get<1>(GetParam());
  fs::remove(logs() / "client.log");
  make_tree(logs(), c.tree);
  for (const auto& link : c.links) fs::create_directory_symlink(link.second, logs() / link.first);
  launch_.cwd = logs() / c.cwd;
  launch_.log = c.log;
  const std::string root = "<root>/";
  if (launch_.log.compare(0, root.size(), root) == 0) launch_.log = program().path(logs() / c.log.substr(root.size()));
  Tree got;
  for (const ZipEntry& e : run_and_fetch().entries) got[e.name] = e.data;
  EXPECT_EQ(got, c.entries);
}

// Every case for every program but the links for Windows: wine shows a
// Linux link as a reparse point of the Linux kind, which Windows never
// makes and the file library does not follow.
std::vector<std::tuple<Program, OverlapCase>> for_each_program(const std::vector<OverlapCase>& cases) {
  std::vector<std::tuple<Program, OverlapCase>> out;
  for (const Program& program : Program::all()) {
    for (const OverlapCase& c : cases) {
      if (!program.windows() || c.links.empty()) out.emplace_back(program, c);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, OverlapTest,
    testing::ValuesIn(for_each_program({
        {"dot_dot",
                    {{"parent/keep.txt", "parent's"}, {"parent/other/o.txt", "o"}, {"parent/bin/keep.txt", "bin's"}},
                    {}, "parent/bin", "..",
                    {{"parent\\", ""}, {"parent\\keep.txt", "parent's"}, {"parent\\other\\", ""},
                     {"parent\\other\\o.txt", "o"}, {"parent\\bin\\", ""}, {"parent\\bin\\keep.txt", "bin's"}}},
        {"dot", {{"game/keep.txt", "k"}}, {}, "game", ".", {{"game\\", ""}, {"game\\keep.txt", "k"}}},
        {"trailing_dot_dot", {{"game/keep.txt", "k"}, {"game/Logs/a.log", "a"}}, {}, "game", "Logs/..",
                    {{"game\\", ""}, {"game\\keep.txt", "k"}, {"game\\Logs\\", ""}, {"game\\Logs\\a.log", "a"}}},
        {"cwd_inside_the_log_folder", {{"game/a.log", "a"}, {"game/sub/b.log", "b"}}, {}, "game/sub",
                    "<root>/game",
                    {{"game\\", ""}, {"game\\a.log", "a"}, {"game\\sub\\", ""}, {"game\\sub\\b.log", "b"}}},
        {"cwd_reached_through_a_link", {{"game/a.log", "a"}, {"launcher/keep.txt", "k"}},
                    {{"game/to-launcher", "../launcher"}}, "launcher", "<root>/game",
                    {{"game\\", ""}, {"game\\a.log", "a"}, {"game\\to-launcher\\", ""},
                     {"game\\to-launcher\\keep.txt", "k"}}}})),
    [](const testing::TestParamInfo<std::tuple<Program, OverlapCase>>& info) {
      return std::get<0>(info.param).name() + "_" + std::get<1>(info.param).name;
    });

// A launcher that stops reading at once: the stages still run, clean up
// and post, and the exit code is 0.
TEST_P(LogTreeFaultTest, ReaderThatClosesStandardOutput) {
  launch_.stdout_closed = true;
  ZipArchive zip = run_and_fetch();
  EXPECT_EQ(zip.entries.size(), 2u);  // logs\ and logs\client.log
}

// A settings file as Windows Notepad saves it, with a UTF-8 byte-order
// mark before the first key.
TEST_P(LogTreeFaultTest, SettingsFileWithAByteOrderMark) {
  launch_.login_in_env = false;
  const fs::path conf = dir_.path() / "snagpost.conf";
  write_file(conf, "\xEF\xBB\xBF" "ftp_password = " + kPassword + "\r\nftp_account = " + FtpServer::kUser + "\r\n");
  ZipArchive zip = run_and_fetch(60, false, {{"SNAGPOST_CONFIG", program().path(conf)}});
  EXPECT_EQ(zip.entries.size(), 2u);
}
