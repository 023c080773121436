/*
 * Checks how FTP addresses are built from a folder address and a file name: which bytes are
 * escaped, which stay, and when an address counts as having a host.
 */
#include "common/percent_encode.h"
#include "upload/ftp_upload.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlTest, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("game-p1_PC.01~log-5000.zip"), "game-p1_PC.01~log-5000.zip");
  EXPECT_EQ(percent_encode("a#b?c%d e/f@g:h"), "a%23b%3Fc%25d%20e%2Ff%40g%3Ah");
  // Escaping works on bytes, not characters: one three-byte UTF-8 character gives three escapes,
  // and the control byte 01 keeps its leading zero.
  EXPECT_EQ(percent_encode("\xE4\xB8\xAD\x01"), "%E4%B8%AD%01");
}

TEST(UrlTest, AddressesPutTheNameBehindTheFtpAddress) {
  // This form leaves the name as it is, space and # included; transfer_url below escapes both.
  EXPECT_EQ(upload::log_address("host:2121/a/b", "n #1.zip"), "ftp://host:2121/a/b/n #1.zip");
  // The folders are text: what they hold lands in exactly the folder given.
  const struct {
    const char* ftp;
    const char* url;
  } cases[] = {
      {"host:2121/a/b", "ftp://host:2121/a/b/n%20%231.zip"},
      {"host", "ftp://host/n%20%231.zip"},
      {"[::1]:2121/logs", "ftp://[::1]:2121/logs/n%20%231.zip"},
      {"host/build#12/logs", "ftp://host/build%2312/logs/n%20%231.zip"},
      {"host/game logs", "ftp://host/game%20logs/n%20%231.zip"},
      {"host/a?b/100%/x", "ftp://host/a%3Fb/100%25/x/n%20%231.zip"},
      {"host/\xE6\x97\xA5\xE5\xBF\x97", "ftp://host/%E6%97%A5%E5%BF%97/n%20%231.zip"},
      {"host/a-b_c.d~e", "ftp://host/a-b_c.d~e/n%20%231.zip"},
  };
  // Slashes stay separators and the host part keeps its colons and brackets, while a % in a folder
  // becomes %25 rather than starting an escape.
  for (const auto& c : cases) EXPECT_EQ(upload::transfer_url(c.ftp, "n #1.zip"), c.url) << c.ftp;
}

TEST(UrlTest, AnAddressNeedsAHostBeforeItsFirstSlash) {
  EXPECT_TRUE(upload::has_host("127.0.0.1"));
  EXPECT_TRUE(upload::has_host("127.0.0.1:21/logs"));
  EXPECT_FALSE(upload::has_host(""));
  EXPECT_FALSE(upload::has_host("/logs"));
}

}  // namespace
