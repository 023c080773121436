/*
 * Checks how archive_base_name joins three parts and a tick into one name, which bytes it
 * replaces, and how it keeps to kMaxBaseName. The last two tests change the process-wide locale,
 * since character boundaries depend on it, and put the old one back before checking the name.
 */
#include "tests/support/ci.h"
#include "packaging/base_name.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

using packaging::archive_base_name;
using packaging::kMaxBaseName;

TEST(BaseNameTest, FourPartsInTheirOrder) {
  EXPECT_EQ(archive_base_name("game", "player1", "PC01", 5000), "game-player1-PC01-log-5000");
  EXPECT_EQ(archive_base_name("", "", "", 0), "---log-0");
  EXPECT_EQ(archive_base_name("p", "a", "c", 4294967295u), "p-a-c-log-4294967295");
}

TEST(BaseNameTest, SeparatorsAndForbiddenBytesBecomeUnderscores) {
  EXPECT_EQ(archive_base_name("../up", "a\\b/c:d*e?f\"g<h>i|j", "pc\x01\x1f", 7),
            ".._up-a_b_c_d_e_f_g_h_i_j-pc__-log-7");
  // Dots, spaces, '#', '%' and bytes above 0x7F are ordinary name text.
  EXPECT_EQ(archive_base_name(". #%", "\xE4\xB8\xAD", "x", 1), ". #%-\xE4\xB8\xAD-x-log-1");
}

TEST(BaseNameTest, LongHeadIsShortenedAndTheTickKept) {
  // The head is cut from its end, so the eight bytes of "-log-123" survive while the second and
  // third parts vanish.
  const std::string name = archive_base_name(std::string(300, 'p'), "acct", "pc", 123);
  EXPECT_EQ(name.size(), kMaxBaseName);
  EXPECT_EQ(name, std::string(kMaxBaseName - 8, 'p') + "-log-123");
}

TEST(BaseNameTest, ShortenedOnACharacterBoundary) {
  const char* saved = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string it returned.
  std::string restore = saved;
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  std::string prefix;
  for (int i = 0; i < 100; ++i) prefix += "\xE4\xB8\xAD";  // three bytes each
  const std::string name = archive_base_name(prefix, "", "", 1);
  std::setlocale(LC_ALL, restore.c_str());
  const std::string tail = "-log-1";
  ASSERT_LE(name.size(), kMaxBaseName);
  const std::string head = name.substr(0, name.size() - tail.size());
  EXPECT_EQ(name.substr(head.size()), tail);
  EXPECT_EQ(head.size() % 3, 0u) << "a character was cut";
  // A three-byte character that does not fit wastes at most two bytes, so a larger gap means too
  // much was cut.
  EXPECT_GT(head.size(), kMaxBaseName - tail.size() - 3);
}

TEST(BaseNameTest, DoubleByteTrailBytesAreNotSeparators) {
  std::string restore = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "zh_CN.GBK") == nullptr) SNAGPOST_SKIP_OUTSIDE_CI("zh_CN.GBK is not installed");
  // 0x81 0x5C is one character whose second byte is the backslash's.
  const std::string name = archive_base_name("\x81\x5C", "a\\", "\x81|", 2);
  std::setlocale(LC_ALL, restore.c_str());
  // Only the backslash after 'a' is a character of its own; 0x5C and 0x7C after 0x81 are second
  // bytes and stay.
  EXPECT_EQ(name, "\x81\x5C-a_-\x81|-log-2");
}

}  // namespace
