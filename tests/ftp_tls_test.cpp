// What each TLS setting asks of a transfer to the log server, where it is
// set: under wine, Schannel checks no certificate of its own accord, so a
// server test there cannot show that Windows refuses an unknown authority.
// Run on Linux and in the Windows build.
#include <gtest/gtest.h>

#include "upload/ftp_tls.h"

namespace {

TEST(FtpTlsOptionsTest, EverySettingButOffChecksTheServer) {
  using Tls = upload::FtpLogin::Tls;
  const struct {
    Tls tls;
    std::string ca_file;
    long use_ssl;
  } cases[] = {
      {Tls::Try, "", CURLUSESSL_TRY},
      {Tls::Require, "", CURLUSESSL_ALL},
      {Tls::Require, "C:\\Studio\\ca.pem", CURLUSESSL_ALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca_file);
    const upload::TlsOptions o = upload::tls_options(upload::FtpLogin{"a", "p", c.tls, c.ca_file});
    EXPECT_EQ(o.use_ssl, c.use_ssl);
    EXPECT_EQ(o.ftp_ssl_auth, static_cast<long>(CURLFTPAUTH_TLS));
    EXPECT_EQ(o.verify_peer, 1) << "the certificate is checked";
    EXPECT_EQ(o.verify_host, 2) << "and the name in it";
    EXPECT_EQ(o.ssl_options, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)) << "nothing but missing revocation lists forgiven";
    EXPECT_EQ(o.ca_file, c.ca_file) << "the system's store unless an authority is named";
  }
  const upload::TlsOptions off = upload::tls_options(upload::FtpLogin{"a", "p", Tls::Off, "C:\\ca.pem"});
  EXPECT_EQ(off.use_ssl, static_cast<long>(CURLUSESSL_NONE));
}

}  // namespace
