// The log server over TLS: a real vsftpd with a certificate of a studio's
// own authority, behind a relay that keeps what crosses the line on the
// control connection.
#include <gtest/gtest.h>

#include "tests/support/ci.h"
#include "tests/support/ftp_server.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace {

using namespace testsupport;

class FtpTlsTest : public testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    const std::string reason = FtpServer::unavailable_reason();
    if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI("no FTP daemon here: " << reason);
    if (access("/usr/bin/openssl", X_OK) != 0) SNAGPOST_SKIP_OUTSIDE_CI("openssl is not installed");
    // The studio's authority, the server's certificate for 127.0.0.1 from
    // it, and an authority that has nothing to do with it.
    const std::string d = certs_.str();
    write_file(certs_.path() / "san.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
                                   d + "/ca.pem", "-days", "2", "-subj", "/CN=Studio CA"},
          {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
           "/CN=localhost"},
          {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-CAcreateserial",
           "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/san.cnf"},
          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/other.key", "-out", d + "/other.pem",
           "-days", "2", "-subj", "/CN=Someone Else"}}) {
      std::vector<std::string> argv{"/usr/bin/openssl"};
      argv.insert(argv.end(), step.begin(), step.end());
      const ProcessResult r = run_process(argv);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    ftp_.reset(new FtpServer({"ssl_enable=YES", "rsa_cert_file=" + d + "/server.pem",
                              "rsa_private_key_file=" + d + "/server.key", "ssl_ciphers=HIGH", "require_ssl_reuse=NO",
                              "force_local_logins_ssl=NO", "force_local_data_ssl=NO"}));
    relay_.start({"/usr/bin/python3", std::string(SNAGPOST_TEST_SERVERS) + "/ftp_relay.py", "--target",
                  std::to_string(ftp_->port()), "--cut-after", "1000000000000", "--dir", relay_dir_.str(), "--log",
                  (relay_dir_.path() / "control.log").string()},
                 (relay_dir_.path() / "relay.out").string());
    ASSERT_TRUE(wait_for_file((relay_dir_.path() / "port").string(), 20));
    port_ = read_file(relay_dir_.path() / "port");
    make_tree(work_.path() / "Logs", {{"client.log", "over TLS"}});
  }

  ProcessResult run(const std::string& tls, const std::string& ca, const std::string& host) {
    RunOptions o;
    o.cwd = work_.str();
    o.env = {{"SNAGPOST_FTP_PASSWORD", FtpServer::kPassword}, {"SNAGPOST_FTP_TLS", tls},
             {"SNAGPOST_CA_FILE", ca.empty() ? ca : GetParam().path(ca)}};
    return run_program(GetParam(),
                       {"-api=http://127.0.0.1:" + std::to_string(closed_port()) + "/feedback",
                        "-ftp=" + host + ":" + port_ + "/logs", "-log=Logs", "-account=p1"},
                       o);
  }

  TempDir certs_{"certs"}, relay_dir_{"relay"}, work_{"tls-run"};
  std::unique_ptr<FtpServer> ftp_;
  Child relay_;
  std::string port_;
};

INSTANTIATE_TEST_SUITE_P(, FtpTlsTest, testing::ValuesIn(Program::all()),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name(); });

TEST_P(FtpTlsTest, TheLoginAndTheArchiveCrossTheLineOnlyUnderTls) {
  const bool windows = GetParam().windows();
  const std::string ca = certs_.str() + "/ca.pem", other = certs_.str() + "/other.pem";
  const struct {
    const char* tls;
    std::string ca;
    std::string host;
    const char* result;
    bool stored, clear;  // the archive stored; the password seen in clear text
  } cases[] = {
      {"require", ca, "localhost", "0", true, false},
      {"try", ca, "localhost", "0", true, false},
      // Misspelt: asks for TLS all the same, and says so.
      {"Require", ca, "localhost", "0", true, false},
      {"tls please", other, "localhost", "60", false, false},
      // Another authority: the certificate does not check out, and nothing
      // is sent after AUTH TLS.
      {"require", other, "localhost", "60", false, false},
      {"try", other, "localhost", "60", false, false},
      // As always: plain FTP, which the relay reads.
      {"off", "", "localhost", "0", true, true},
      // No authority named: the system's store, which does not hold the
      // studio's. Wine's Schannel checks no certificate of its own accord,
      // so on Windows this is tested where the options are set.
      {"require", "", "localhost", windows ? nullptr : "60", false, false},
      // A server named by its address: OpenSSL matches the certificate's
      // address; the Windows libcurl's check of a named authority matches
      // only host names, so there the name must be given.
      {"require", ca, "127.0.0.1", windows ? "60" : "0", !windows, false},
  };
  for (const auto& c : cases) {
    if (c.result == nullptr) continue;
    SCOPED_TRACE(std::string(c.tls) + " " + c.ca + " " + c.host);
    fs::remove_all(ftp_->user_root() / "logs");
    fs::remove(relay_dir_.path() / "control.log");
    const ProcessResult r = run(c.tls, c.ca, c.host);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(std::string("ftp upload result[") + c.result + "]."), std::string::npos) << r.out;
    EXPECT_EQ(fs::exists(ftp_->user_root() / "logs") && !ftp_->stored("logs").empty(), c.stored);
    const std::string seen = read_file(relay_dir_.path() / "control.log");
    EXPECT_EQ(seen.find(FtpServer::kPassword) != std::string::npos, c.clear) << seen.substr(0, 200);
    const bool known = std::string(c.tls) == "off" || std::string(c.tls) == "try" || std::string(c.tls) == "require";
    EXPECT_EQ(r.err.find("SNAGPOST_FTP_TLS takes off, try or require; require is used") != std::string::npos, !known)
        << r.err;
    if (std::string(c.tls) != "off") {
      EXPECT_EQ(seen.compare(0, 8, "AUTH TLS"), 0) << "TLS first, before anything else: " << seen.substr(0, 40);
      EXPECT_EQ(seen.find("USER "), std::string::npos);
      EXPECT_EQ(seen.find("STOR "), std::string::npos);
    }
  }
}

}  // namespace
