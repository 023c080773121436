// The log upload against a real vsftpd on 127.0.0.1.
#include <gtest/gtest.h>

#include <clocale>
#include <random>

#include "app/reporter.h"
#include "tests/support/ci.h"
#include "tests/support/ftp_server.h"
#include "tests/support/process.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;

// The fixture for uploads through Reporter. make_archive() writes a local file, upload() sends it
// and returns both the printout and the address meant for the report, and lines() builds the
// expected printout. Tests then compare three places: the output, the server's folders and the
// local disk. A new FtpServer is made for each test.
class UploadTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = FtpServer::unavailable_reason();
    if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI("no FTP daemon here: " << reason);
    server_.reset(new FtpServer());
    Reporter::instance();
  }
  // Google Test calls this after a skipped or failed SetUp() too, so release() can run without an
  // instance() before it.
  void TearDown() override { Reporter::release(); }

  std::string make_archive(const std::string& name, const std::string& bytes = "PK\x05\x06 archive bytes") {
    const fs::path path = dir_.path() / name;
    write_file(path, bytes);
    return path.string();
  }

  struct Outcome {
    std::string out;
    std::string log_file_url;
  };

  // A successful upload deletes the local file, so a test that uploads in a loop has to call
  // make_archive() again in each round.
  Outcome upload(const std::string& zip_path, const std::string& ftp, const std::string& account = FtpServer::kUser,
                 const std::string& password = FtpServer::kPassword, const std::string& backup = "") {
    // The address starts out as "left over" so that a test expecting an empty one proves that the
    // upload cleared it, and not merely that nobody wrote to it.
    Outcome o{"", "left over"};
    testing::internal::CaptureStdout();
    Reporter::instance()->upload_log_file(zip_path, ftp, account, password, backup, o.log_file_url, 30);
    o.out = testing::internal::GetCapturedStdout();
    return o;
  }

  // The middle holds the result line, or nothing when no transfer was run.
  static std::string lines(const std::string& zip, const std::string& ftp, const std::string& middle) {
    return "Upload log folder start, folder[" + zip + "], ftp[" + ftp + "].\n" + middle +
           "Upload log folder finish, folder[" + zip + "], ftp[" + ftp + "].\n";
  }

  TempDir dir_{"upload"};
  std::unique_ptr<FtpServer> server_;
};

// The folders a and b come from the address alone; the test does not create them on the server.
// The 300000 bytes are compared whole, so a short file would not pass.
TEST_F(UploadTest, StoresTheArchiveBelowTheFolderPathAndDeletesIt) {
  const std::string bytes(300000, 'z');
  const std::string zip = make_archive("game-p1-PC-log-42.zip", bytes);
  const std::string ftp = server_->address() + "/a/b";
  Outcome o = upload(zip, ftp);
  EXPECT_EQ(o.out, lines(zip, ftp, "ftp upload result[0].\n"));
  EXPECT_EQ(read_file(server_->user_root() / "a/b/game-p1-PC-log-42.zip"), bytes);
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_EQ(o.log_file_url, "ftp://" + ftp + "/game-p1-PC-log-42.zip");
  EXPECT_NE(server_->protocol_log().find("USER logftp"), std::string::npos);
}

// One of the two being empty is enough to drop both: the first round has a password without an
// account, the second an account without a password.
TEST_F(UploadTest, EmptyAccountOrPasswordLogsInAnonymously) {
  for (const auto& login : {std::make_pair(std::string(), std::string(FtpServer::kPassword)),
                            std::make_pair(std::string(FtpServer::kUser), std::string())}) {
    const std::string zip = make_archive("anon.zip");
    Outcome o = upload(zip, server_->address() + "/pub/in", login.first, login.second);
    EXPECT_EQ(o.out, lines(zip, server_->address() + "/pub/in", "ftp upload result[0].\n"));
    // Looking below the anonymous root shows in each round which login was used; the protocol log
    // at the end covers both rounds together.
    EXPECT_TRUE(fs::exists(server_->anonymous_root() / "pub/in/anon.zip"));
    // Removed so that the second round cannot pass on the file the first one stored.
    fs::remove(server_->anonymous_root() / "pub/in/anon.zip");
  }
  EXPECT_NE(server_->protocol_log().find("USER anonymous"), std::string::npos);
}

TEST_F(UploadTest, UrlCharactersInTheNameCannotMoveTheArchive) {
  // Read as part of a URL, this name would end at the '#' and leave just "p", and %20 would turn
  // into a space. The file must keep all of these characters, and the reported address carries
  // them unescaped.
  const std::string name = "p#1 a?b%20c-log-9.zip";
  const std::string zip = make_archive(name);
  Outcome o = upload(zip, server_->address());
  EXPECT_EQ(o.out, lines(zip, server_->address(), "ftp upload result[0].\n"));
  EXPECT_TRUE(fs::exists(server_->user_root() / name));
  EXPECT_EQ(o.log_file_url, "ftp://" + server_->address() + "/" + name);
}

// The folders of the address are text: the archive lands in exactly the
// folder given, and the report names it as given.
TEST_F(UploadTest, UrlCharactersInTheFoldersNameFolders) {
  for (const std::string folders : {"build#12/logs", "game logs", "a?b/100%/x", "\xE6\x97\xA5\xE5\xBF\x97 2026"}) {
    SCOPED_TRACE(folders);
    // The bytes differ from round to round, so a file stored for another folder is not mistaken
    // for this one.
    const std::string zip = make_archive("p1-log-7.zip", "bytes of " + folders);
    const std::string ftp = server_->address() + "/" + folders;
    Outcome o = upload(zip, ftp);
    EXPECT_EQ(o.out, lines(zip, ftp, "ftp upload result[0].\n"));
    EXPECT_EQ(read_file(server_->user_root() / folders / "p1-log-7.zip"), "bytes of " + folders);
    EXPECT_EQ(o.log_file_url, "ftp://" + ftp + "/p1-log-7.zip");
  }
  EXPECT_FALSE(fs::exists(server_->user_root() / "build")) << "the folder path ended at the '#'";
}

TEST_F(UploadTest, NonAsciiNameIsStoredInUtf8) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "zh_CN.GBK") == nullptr) SNAGPOST_SKIP_OUTSIDE_CI("zh_CN.GBK is not installed");
  const std::string gbk_name = "\xD6\xD0\xCE\xC4-log-1.zip";  // "中文" in GBK
  const std::string zip = make_archive(gbk_name);
  Outcome o = upload(zip, server_->address());
  // Restored before the checks, so the file names below are compared under the locale the test
  // started with.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_NE(o.out.find("ftp upload result[0].\n"), std::string::npos);
  // The two GBK pairs D6 D0 and CE C4 become three UTF-8 bytes each; the ASCII rest of the name
  // stays as it was.
  EXPECT_TRUE(fs::exists(server_->user_root() / "\xE4\xB8\xAD\xE6\x96\x87-log-1.zip"));
  // The report's address keeps the code page's bytes; the whole report becomes UTF-8 later.
  EXPECT_EQ(o.log_file_url, "ftp://" + server_->address() + "/" + gbk_name);
}

// A failure leaves the same local state as a success: the archive is deleted and the backup file
// set aside. What differs is the result number and the address, which must be empty so that the
// report does not point to a file that never arrived.
TEST_F(UploadTest, FailedTransferDeletesTheArchiveAndNamesNoAddress) {
  const std::string down = "127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    // In libcurl's numbering 7 means that no connection could be made and 67 that the login was
    // refused.
    std::string ftp, password, result;
  } cases[] = {{down, FtpServer::kPassword, "7"}, {server_->address(), "wrong-password", "67"}};
  for (const Case& c : cases) {
    const std::string zip = make_archive("failed.zip");
    // Written anew in each round, because the round before has moved it to backup.dat.bk.
    write_file(dir_.path() / "backup.dat", "backup");
    Outcome o = upload(zip, c.ftp, FtpServer::kUser, c.password, (dir_.path() / "backup.dat").string());
    EXPECT_EQ(o.out, lines(zip, c.ftp, "ftp upload result[" + c.result + "].\n"));
    EXPECT_EQ(o.out.find("wrong-password"), std::string::npos);
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_EQ(o.log_file_url, "");
    EXPECT_EQ(read_file(dir_.path() / "backup.dat.bk"), "backup");
  }
}

TEST_F(UploadTest, BackupFileIsSetAsideReplacingAnOlderOne) {
  struct Case {
    std::string backup;
    // The order matters, as the rounds share one folder. The third must run while no game.dat.bk
    // exists; it leaves one holding "new", which the fourth first overwrites with "old" to show
    // that the older copy is replaced.
    bool exists, older;
  } cases[] = {{"", false, false}, {"missing.dat", false, false}, {"game.dat", true, false}, {"game.dat", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup + (c.older ? " with older .bk" : ""));
    const fs::path backup = c.backup.empty() ? fs::path() : dir_.path() / c.backup;
    if (c.exists) write_file(backup, "new");
    if (c.older) write_file(backup.string() + ".bk", "old");
    Outcome o = upload(make_archive("b.zip"), server_->address(), FtpServer::kUser, FtpServer::kPassword,
                       backup.string());
    EXPECT_NE(o.out.find("ftp upload result[0].\n"), std::string::npos);
    if (c.exists) {
      EXPECT_FALSE(fs::exists(backup));
      EXPECT_EQ(read_file(backup.string() + ".bk"), "new");
    } else {
      EXPECT_FALSE(fs::exists(dir_.path() / "missing.dat.bk"));
    }
  }
}

TEST_F(UploadTest, ArchiveAlreadyGoneRunsNoTransferAndPrintsNoError) {
  const std::string zip = (dir_.path() / "gone.zip").string();
  Outcome o = upload(zip, server_->address());
  // Just the start and finish lines: without an archive there is no result line, not even one with
  // an error number.
  EXPECT_EQ(o.out, lines(zip, server_->address(), ""));
  EXPECT_EQ(o.log_file_url, "");
}

TEST_F(UploadTest, AddressWithoutHostIsNeverHandedToTheNetwork) {
  for (const std::string ftp : {"", "/logs"}) {
    const std::string zip = make_archive("secret-account-PC-log-1.zip");
    Outcome o = upload(zip, ftp);
    // 3 is libcurl's number for a malformed URL. The archive is still deleted, as after other
    // failures.
    EXPECT_EQ(o.out, lines(zip, ftp, "ftp upload result[3].\n"));
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_EQ(o.log_file_url, "");
  }
}

// The servers an upload that was cut goes on to: every FTP daemon we
// support at its default settings, and servers without SIZE or APPE.
struct ResumeCase {
  std::string name;
  // The cases with a pyftpd_mode carry Vsftpd here as a filler, so this field alone does not tell
  // which server is running.
  FtpDaemon daemon;
  std::string pyftpd_mode;  // a pyftpdlib server in this mode instead of a daemon
};

// Google Test finds this by the argument's type, so it has to stay in the namespace of ResumeCase.
// Without it a failing test would print the case as raw bytes.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

// Runs the same deliveries against different servers. SetUp() starts either a daemon or a script
// server and reduces both to address_ and root_, so the tests can plant files below root_, call
// deliver() and read the result back without knowing which one is behind it.
class ResumeTest : public testing::TestWithParam<ResumeCase> {
 protected:
  void SetUp() override {
    const ResumeCase& c = GetParam();
    if (c.pyftpd_mode.empty()) {
      const std::string reason = FtpServer::unavailable_reason(c.daemon);
      if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI("no " << daemon_name(c.daemon) << " here: " << reason);
      daemon_ = FtpServer::make(c.daemon);
      address_ = daemon_->address();
      root_ = daemon_->user_root();
    } else {
      if (access("/usr/lib/python3/dist-packages/pyftpdlib", F_OK) != 0) {
        SNAGPOST_SKIP_OUTSIDE_CI("pyftpdlib is not installed (python3-pyftpdlib)");
      }
      script_.reset(new ScriptServer("pyftpd.py", c.pyftpd_mode));
      address_ = script_->address();
      root_ = script_->dir() / "store";
    }
    Reporter::instance();
    // The fixed seed gives the same bytes on each run. Random content matters: an append at the
    // wrong offset would go unnoticed in a file of equal bytes.
    std::mt19937 random(11);
    archive_.resize(3 << 20);
    for (char& ch : archive_) ch = static_cast<char>(random());
    write_file(dir_.path() / kName, archive_);
  }
  void TearDown() override { Reporter::release(); }

  // Goes straight to deliver_archive() to get the result as a number. The printout is captured and
  // dropped, and the tests do the asserting, since a fatal assertion cannot be used in a function
  // that returns a value.
  int deliver(const std::string& address) {
    const upload::FtpLogin login{FtpServer::kUser, FtpServer::kPassword};
    upload::TransferLimits limits;
    limits.timeout_seconds = 30;
    testing::internal::CaptureStdout();
    const int result =
        upload::deliver_archive((dir_.path() / kName).string(), kName, address + "/logs", login, limits, true);
    testing::internal::GetCapturedStdout();
    return result;
  }
  // The name under which an unfinished archive lies on the server, here p1-PC-log-5.zip.part.
  std::string part() const { return std::string(kName) + ".part"; }

  static constexpr const char* kName = "p1-PC-log-5.zip";
  TempDir dir_{"resume"};
  // One of these two is set and the other stays null; the tests use that to tell a daemon from a
  // script server.
  std::unique_ptr<FtpServer> daemon_;
  std::unique_ptr<ScriptServer> script_;
  std::string address_;
  fs::path root_;
  std::string archive_;
};

// A part of the archive on the server, as a cut upload leaves it: the
// delivery makes it the archive, under its name, with no part left.
TEST_P(ResumeTest, ACutUploadEndsAsTheWholeArchiveUnderItsName) {
  // Plants the first 1048576 of 3145728 bytes, which leaves two thirds for the delivery to add.
  write_file(root_ / "logs" / part(), archive_.substr(0, 1 << 20));
  // The test process created these files; handing them to the user ftp lets a server that works as
  // that user append to, rename and replace them.
  run_process({"chown", "-R", "ftp", (root_ / "logs").string()});
  ASSERT_EQ(deliver(address_), 0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both archives of 3 MiB on a
  // mismatch.
  EXPECT_TRUE(read_file(root_ / "logs" / kName) == archive_) << "the archive, byte for byte";
  EXPECT_FALSE(fs::exists(root_ / "logs" / part()));
  // What the daemons' logs say: vsftpd went on with APPE; proftpd refused
  // it (451) and got the archive whole.
  const std::string log = daemon_ ? daemon_->protocol_log() : std::string();
  // The check for daemon_ is needed: the pyftpdlib cases also say Vsftpd but have no protocol log,
  // so they would fail the search for APPE.
  if (GetParam().daemon == FtpDaemon::Vsftpd && daemon_) {
    EXPECT_NE(log.find("APPE " + part()), std::string::npos) << log.substr(0, 3000);
  } else if (GetParam().daemon == FtpDaemon::Proftpd) {
    EXPECT_NE(log.find("APPE " + part() + " -> 451"), std::string::npos) << log.substr(0, 3000);
    EXPECT_NE(log.find("STOR " + part() + " -> 226"), std::string::npos) << log.substr(0, 3000);
  }
}

// A file of the archive's name and size that is not the archive (zeros):
// same size is not the same bytes; the archive replaces it.
TEST_P(ResumeTest, AFileOfTheSameNameAndSizeIsNotTakenForTheArchive) {
  write_file(root_ / "logs" / kName, std::string(archive_.size(), '\0'));
  run_process({"chown", "-R", "ftp", (root_ / "logs").string()});
  ASSERT_EQ(deliver(address_), 0);
  EXPECT_TRUE(read_file(root_ / "logs" / kName) == archive_);
  // The archive itself there: it stays.
  ASSERT_EQ(deliver(address_), 0);
  // The second delivery finds the right bytes already in place and must still return 0 and leave
  // them unchanged.
  EXPECT_TRUE(read_file(root_ / "logs" / kName) == archive_);
}

// The names become test names, which may not contain a dash; hence no_size beside the script's
// mode no-size.
INSTANTIATE_TEST_SUITE_P(Servers, ResumeTest,
                         testing::Values(ResumeCase{"vsftpd", FtpDaemon::Vsftpd, ""},
                                         // At its defaults proftpd refuses APPE (451) and to overwrite.
                                         ResumeCase{"proftpd", FtpDaemon::Proftpd, ""},
                                         ResumeCase{"pure_ftpd", FtpDaemon::PureFtpd, ""},
                                         ResumeCase{"pyftpdlib", FtpDaemon::Vsftpd, "plain"},
                                         ResumeCase{"no_size", FtpDaemon::Vsftpd, "no-size"},
                                         ResumeCase{"no_appe", FtpDaemon::Vsftpd, "no-appe"}),
                         [](const testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

// A data connection cut that the server takes for the end of the file
// (pyftpdlib answers 226): the run checks what the server holds, sends it
// again whole, and only then does the report name the archive.
TEST(TruncatedUploadTest, WhatTheServerHoldsIsCheckedBeforeTheReportNamesIt) {
  if (access("/usr/lib/python3/dist-packages/pyftpdlib", F_OK) != 0) {
    SNAGPOST_SKIP_OUTSIDE_CI("pyftpdlib is not installed (python3-pyftpdlib)");
  }
  ScriptServer server("pyftpd.py", "plain");
  TempDir relay_dir("relay");
  // Declared after relay_dir, so it is destroyed first and the relay's folder outlives it.
  Child relay;
  // The relay cuts at 1048576 bytes, a third of the 3 MiB archive, so the server is left with a
  // file that is clearly too short.
  relay.start({"/usr/bin/python3", std::string(SNAGPOST_TEST_SERVERS) + "/ftp_relay.py", "--target",
               std::to_string(server.port()), "--cut-after", "1048576", "--truncate", "--dir", relay_dir.str()},
              (relay_dir.path() / "relay.log").string());
  // The port is not known beforehand: the relay writes it to a file, which has to be there before
  // the address can be built. Reporter::instance() comes later, so stopping here leaves nothing to
  // release.
  ASSERT_TRUE(wait_for_file((relay_dir.path() / "port").string(), 20));
  const std::string relayed = "127.0.0.1:" + read_file(relay_dir.path() / "port");
  TempDir dir("truncated");
  std::string archive(3 << 20, '\0');
  std::mt19937 random(5);
  for (char& c : archive) c = static_cast<char>(random());
  const std::string zip = (dir.path() / "p1-PC-log-9.zip").string();
  write_file(zip, archive);
  Reporter::instance();
  std::string url;
  testing::internal::CaptureStdout();
  Reporter::instance()->upload_log_file(zip, relayed, FtpServer::kUser, FtpServer::kPassword, "", url, 30);
  const std::string out = testing::internal::GetCapturedStdout();
  // There is no fixture to do this, so the release stands before the checks.
  Reporter::release();
  const fs::path stored = server.dir() / "store" / "p1-PC-log-9.zip";
  // Two endings are accepted, as long as the report and the server agree: no address and no file
  // under the archive's name, or an address and the whole archive behind it.
  if (url.empty()) {
    EXPECT_FALSE(fs::exists(stored)) << "named nowhere, and not there under its name";
  } else {
    // The address names the relay's port, not the server's, because the report repeats the address
    // it was given.
    EXPECT_EQ(url, "ftp://" + relayed + "/p1-PC-log-9.zip");
    EXPECT_TRUE(read_file(stored) == archive)
        << "the report names an archive the server holds " << fs::file_size(stored) << " bytes of";
  }
  EXPECT_NE(out.find("ftp upload result[0]."), std::string::npos) << out;
}

}  // namespace
