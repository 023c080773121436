#include "common/percent_encode.h"
#include "upload/ftp_upload.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlTest, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("game-p1_PC.01~log-5000.zip"), "game-p1_PC.01~log-5000.zip");
  EXPECT_EQ(percent_encode("a#b?c%d e/f@g:h"), "a%23b%3Fc%25d%20e%2Ff%40g%3Ah");
  EXPECT_EQ(percent_encode("\xE4\xB8\xAD\x01"), "%E4%B8%AD%01");
}

TEST(UrlTest, AddressesPutTheNameBehindTheFtpAddress) {
  EXPECT_EQ(upload::log_address("host:2121/a/b", "n #1.zip"), "ftp://host:2121/a/b/n #1.zip");
  EXPECT_EQ(upload::transfer_url("host:2121/a/b", "n #1.zip"), "ftp://host:2121/a/b/n%20%231.zip");
}

TEST(UrlTest, AnAddressNeedsAHostBeforeItsFirstSlash) {
  EXPECT_TRUE(upload::has_host("127.0.0.1"));
  EXPECT_TRUE(upload::has_host("127.0.0.1:21/logs"));
  EXPECT_FALSE(upload::has_host(""));
  EXPECT_FALSE(upload::has_host("/logs"));
}

}  // namespace
