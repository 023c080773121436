// The log upload against a real vsftpd on 127.0.0.1.
#include <gtest/gtest.h>

#include <clocale>

#include "app/reporter.h"
#include "tests/support/ci.h"
#include "tests/support/ftp_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;

class UploadTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = FtpServer::unavailable_reason();
    if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI("no FTP daemon here: " << reason);
    server_.reset(new FtpServer());
    Reporter::instance();
  }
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

  Outcome upload(const std::string& zip_path, const std::string& ftp, const std::string& account = FtpServer::kUser,
                 const std::string& password = FtpServer::kPassword, const std::string& backup = "") {
    Outcome o{"", "left over"};
    testing::internal::CaptureStdout();
    Reporter::instance()->upload_log_file(zip_path, ftp, account, password, backup, o.log_file_url, 30);
    o.out = testing::internal::GetCapturedStdout();
    return o;
  }

  static std::string lines(const std::string& zip, const std::string& ftp, const std::string& middle) {
    return "Upload log folder start, folder[" + zip + "], ftp[" + ftp + "].\n" + middle +
           "Upload log folder finish, folder[" + zip + "], ftp[" + ftp + "].\n";
  }

  TempDir dir_{"upload"};
  std::unique_ptr<FtpServer> server_;
};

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

TEST_F(UploadTest, EmptyAccountOrPasswordLogsInAnonymously) {
  for (const auto& login : {std::make_pair(std::string(), std::string(FtpServer::kPassword)),
                            std::make_pair(std::string(FtpServer::kUser), std::string())}) {
    const std::string zip = make_archive("anon.zip");
    Outcome o = upload(zip, server_->address() + "/pub/in", login.first, login.second);
    EXPECT_EQ(o.out, lines(zip, server_->address() + "/pub/in", "ftp upload result[0].\n"));
    EXPECT_TRUE(fs::exists(server_->anonymous_root() / "pub/in/anon.zip"));
    fs::remove(server_->anonymous_root() / "pub/in/anon.zip");
  }
  EXPECT_NE(server_->protocol_log().find("USER anonymous"), std::string::npos);
}

TEST_F(UploadTest, UrlCharactersInTheNameCannotMoveTheArchive) {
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
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_NE(o.out.find("ftp upload result[0].\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(server_->user_root() / "\xE4\xB8\xAD\xE6\x96\x87-log-1.zip"));
  // The report's address keeps the code page's bytes; the whole report becomes UTF-8 later.
  EXPECT_EQ(o.log_file_url, "ftp://" + server_->address() + "/" + gbk_name);
}

TEST_F(UploadTest, FailedTransferDeletesTheArchiveAndNamesNoAddress) {
  const std::string down = "127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string ftp, password, result;
  } cases[] = {{down, FtpServer::kPassword, "7"}, {server_->address(), "wrong-password", "67"}};
  for (const Case& c : cases) {
    const std::string zip = make_archive("failed.zip");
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
  EXPECT_EQ(o.out, lines(zip, server_->address(), ""));
  EXPECT_EQ(o.log_file_url, "");
}

TEST_F(UploadTest, AddressWithoutHostIsNeverHandedToTheNetwork) {
  for (const std::string ftp : {"", "/logs"}) {
    const std::string zip = make_archive("secret-account-PC-log-1.zip");
    Outcome o = upload(zip, ftp);
    EXPECT_EQ(o.out, lines(zip, ftp, "ftp upload result[3].\n"));
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_EQ(o.log_file_url, "");
  }
}

}  // namespace
