/*
 * Checks how load_settings combines defaults, a configuration file and environment variables, and
 * what it reports about bad input. Each test writes files into a temporary folder, fills a map
 * that plays the environment, and calls load, which passes both on together with an error stream.
 * The tests then compare the returned Settings and search the collected error text. The
 * environment wins over the file, and the file wins over the defaults.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::write_file;

class SettingsTest : public testing::Test {
 protected:
  Settings load(const std::string& dir = std::string()) {
    // The lookup behaves like getenv, with nullptr for a name that is not set, so the real
    // environment of the test run has no part in it. A returned pointer stays valid only while its
    // entry in env_ is unchanged.
    return load_settings(dir, [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    }, errors_);
  }
  TempDir dir_{"settings"};
  std::map<std::string, std::string> env_;
  // Messages pile up over repeated loads, so a test that looks at one load by itself clears this
  // first.
  std::ostringstream errors_;
};

TEST_F(SettingsTest, DefaultsWithoutFileOrEnvironment) {
  Settings s = load(dir_.str());
  EXPECT_EQ(s.ftp_account, "logftp");
  EXPECT_EQ(s.ftp_password, "");
  EXPECT_EQ(s.ftp_timeout, 1800);
  EXPECT_EQ(s.http_timeout, 120);
  EXPECT_EQ(s.http_connect_timeout, 30);
  EXPECT_EQ(s.ftp_connect_timeout, 30);
  EXPECT_EQ(s.deliver_timeout, 300);
  EXPECT_EQ(errors_.str(), "");
}

TEST_F(SettingsTest, FileBesideExecutableThenEnvironmentOverrides) {
  // The lines vary in form on purpose: a comment, blanks around names and values, and a CR before
  // one line end. " ftp_account = studio \r" must still give "studio".
  write_file(dir_.path() / "snagpost.conf",
             "# deployment\n ftp_account = studio \r\nftp_password=Ab12Cd34Ef56Gh\nftp_timeout=600\n"
             "http_timeout = 45\nhttp_connect_timeout=5\npack_threads = 3\nftp_tls = require\nca_file = /etc/ca.pem\n"
             "outbox_dir = /var/outbox\noutbox_max_reports = 7\noutbox_max_days = 3\noutbox_max_mib = 64\n"
             "ftp_connect_timeout = 12\ndeliver_timeout = 90\n");
  Settings s = load(dir_.str());
  EXPECT_EQ(s.ftp_tls, "require");
  EXPECT_EQ(s.ca_file, "/etc/ca.pem");
  EXPECT_EQ(s.outbox_dir, "/var/outbox");
  EXPECT_EQ(s.outbox_max_reports, 7);
  EXPECT_EQ(s.outbox_max_days, 3);
  EXPECT_EQ(s.outbox_max_mib, 64);
  EXPECT_EQ(s.ftp_connect_timeout, 12);
  EXPECT_EQ(s.deliver_timeout, 90);
  EXPECT_EQ(s.ftp_account, "studio");
  EXPECT_EQ(s.ftp_password, "Ab12Cd34Ef56Gh");
  EXPECT_EQ(s.ftp_timeout, 600);
  EXPECT_EQ(s.http_timeout, 45);
  EXPECT_EQ(s.http_connect_timeout, 5);
  EXPECT_EQ(s.pack_threads, 3u);

  // A variable that is set but empty still overrides, so the password from the file gives way to
  // "". FTP_TIMEOUT is not in the map, and the 600 from the file stays.
  env_ = {{"SNAGPOST_FTP_ACCOUNT", "other"}, {"SNAGPOST_FTP_PASSWORD", ""}, {"SNAGPOST_HTTP_TIMEOUT", "9"}};
  s = load(dir_.str());
  EXPECT_EQ(s.ftp_account, "other");
  EXPECT_EQ(s.ftp_password, "");
  EXPECT_EQ(s.http_timeout, 9);
  EXPECT_EQ(s.ftp_timeout, 600);
  EXPECT_EQ(errors_.str(), "");
}

TEST_F(SettingsTest, NamedFileWinsOverTheOneBesideTheExecutable) {
  write_file(dir_.path() / "snagpost.conf", "ftp_account=beside\n");
  write_file(dir_.path() / "named.conf", "ftp_account=named\n");
  env_["SNAGPOST_CONFIG"] = (dir_.path() / "named.conf").string();
  EXPECT_EQ(load(dir_.str()).ftp_account, "named");
}

TEST_F(SettingsTest, BadLinesAreNamedNeverTheirValuesAndDefaultsStand) {
  const std::string file = (dir_.path() / "snagpost.conf").string();
  write_file(file, "ftp_password Secret99Secret99\nftp_timeout=-5\nhttp_timeout=ten\ncolour=blue\n"
                   "http_connect_timeout=0\npack_threads=0\nftp_tls=maybe\noutbox_max_reports=0\n");
  // Both sources of this timeout are bad: the file has -5 and the environment a word, so the
  // default of 1800 is left.
  env_["SNAGPOST_FTP_TIMEOUT"] = "soon";
  Settings s = load(dir_.str());
  EXPECT_EQ(s.ftp_password, "");
  EXPECT_EQ(s.ftp_timeout, 1800);
  EXPECT_EQ(s.http_timeout, 120);
  EXPECT_EQ(s.http_connect_timeout, 30);
  const std::string errors = errors_.str();
  EXPECT_GE(s.pack_threads, 1u);
  EXPECT_EQ(s.outbox_max_reports, 50);
  // Each message must name the file and its line, as in "snagpost.conf:3:".
  for (const char* where : {":1:", ":2:", ":3:", ":4:", ":5:", ":6:", ":7:", ":8:"}) {
    EXPECT_NE(errors.find(file + where), std::string::npos) << where << " in " << errors;
  }
  EXPECT_NE(errors.find("SNAGPOST_FTP_TIMEOUT"), std::string::npos);
  // The secret repeats the same eight characters, so a message quoting just half of it is caught
  // too.
  EXPECT_EQ(errors.find("Secret99"), std::string::npos);
  EXPECT_EQ(errors.find("soon"), std::string::npos);
}

// A misspelt ftp_tls must not send the login in clear: any value but off
// and try asks for TLS, and says so.
TEST_F(SettingsTest, AnUnknownFtpTlsIsRequire) {
  const std::string file = (dir_.path() / "snagpost.conf").string();
  for (const char* value : {"Require", "maybe", "ON", "off ", ""}) {
    SCOPED_TRACE(value);
    write_file(file, std::string("ftp_tls=") + value + "\n");
    // Without this, a message left from the previous value could satisfy the search below.
    errors_.str("");
    // "off " is trimmed: off.
    EXPECT_EQ(load(dir_.str()).ftp_tls, std::string(value) == "off " ? "off" : "require");
    if (std::string(value) != "off ")
      EXPECT_NE(errors_.str().find(file + ":1: ftp_tls takes off, try or require; require is used"), std::string::npos)
          << errors_.str();
  }
  // With the file gone, the result can come only from the environment variable. "TRY" shows that
  // case matters there as well.
  boost::filesystem::remove(file);
  env_["SNAGPOST_FTP_TLS"] = "TRY";
  errors_.str("");
  EXPECT_EQ(load(dir_.str()).ftp_tls, "require");
  EXPECT_NE(errors_.str().find("SNAGPOST_FTP_TLS takes off, try or require; require is used"), std::string::npos);
}

TEST_F(SettingsTest, MissingNamedFileIsReported) {
  env_["SNAGPOST_CONFIG"] = (dir_.path() / "absent.conf").string();
  // A missing named file is reported, but loading goes on and returns the defaults.
  EXPECT_EQ(load(dir_.str()).ftp_account, "logftp");
  EXPECT_NE(errors_.str().find("absent.conf"), std::string::npos);
}

}  // namespace
