// The Win32 platform layer on Windows APIs (run under wine here). The
// code-page cases need the process's ANSI code page to be 936 (wine with
// LC_ALL=zh_CN.GBK); they skip, saying so, under any other.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "feedback/document.h"
#include "packaging/base_name.h"
#include "platform/platform.h"

namespace {

bool code_page_936() { return GetACP() == 936; }

TEST(Win32PlatformTest, CodePage936BecomesUtf8) {
  if (!code_page_936()) GTEST_SKIP() << "ANSI code page is " << GetACP() << ", not 936";
  EXPECT_EQ(platform::ansi_to_utf8("\xD6\xD0\xCE\xC4 ok"), "\xE4\xB8\xAD\xE6\x96\x87 ok");
  EXPECT_EQ(platform::ansi_to_utf8("\x81\x5C"), "\xE4\xB9\x97");  // a trail byte of 0x5C
  std::string long_text, long_utf8;
  for (int i = 0; i < 10000; ++i) {
    long_text += "\xD6\xD0";
    long_utf8 += "\xE4\xB8\xAD";
  }
  EXPECT_EQ(platform::ansi_to_utf8(long_text), long_utf8);
  EXPECT_EQ(platform::char_length("\x81\x5C", 2), 2u);
  EXPECT_EQ(platform::char_length("\\", 1), 1u);
}

TEST(Win32PlatformTest, ReportDocumentArrivesInUtf8) {
  if (!code_page_936()) GTEST_SKIP() << "ANSI code page is " << GetACP() << ", not 936";
  FeedbackInfo info;
  info.title = "\xD6\xD0\xCE\xC4";
  info.content = feedback::escape_content(platform::ansi_to_utf8("\xB1\xED\x5C\r\n"));
  const std::string doc = feedback::format_document(info, "", platform::ansi_to_utf8);
  EXPECT_NE(doc.find("\"title\":\"\xE4\xB8\xAD\xE6\x96\x87\""), std::string::npos) << doc;
  // 0xB1 0xED is one character; the 0x5C after it is a backslash of its own.
  EXPECT_NE(doc.find("\"content\":\"" + platform::ansi_to_utf8("\xB1\xED") + "\\\\<br>\""), std::string::npos) << doc;
}

TEST(Win32PlatformTest, BaseNameKeepsDoubleByteCharactersWhole) {
  if (!code_page_936()) GTEST_SKIP() << "ANSI code page is " << GetACP() << ", not 936";
  EXPECT_EQ(packaging::archive_base_name("\x81\x5C", "a\\", "PC", 2), "\x81\x5C-a_-PC-log-2");
}

TEST(Win32PlatformTest, ComputerNameIsTheSystemsNetbiosName) {
  char name[128] = {};
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_EQ(platform::computer_name(), name);
  EXPECT_FALSE(platform::computer_name().empty());
  const char* expected = std::getenv("SNAGPOST_EXPECTED_COMPUTER_NAME");
  if (expected != nullptr) EXPECT_EQ(platform::computer_name(), expected);
}

TEST(Win32PlatformTest, TickCountIsMillisecondsSinceStart) {
  const std::uint32_t first = platform::tick_count();
  Sleep(50);
  const std::uint32_t second = platform::tick_count();
  const std::uint64_t system = GetTickCount64();
  // The count moves in steps of the system timer (about 16 ms), and a busy
  // machine may stretch the sleep.
  EXPECT_GE(second - first, 25u);
  EXPECT_LT(second - first, 30000u);
  EXPECT_LE((system - second) % (1ull << 32), 1000u) << "not the system's milliseconds since start";
}

TEST(Win32PlatformTest, ConsoleProgramAlreadyHasAConsole) {
  // As on Windows, AllocConsole fails for a console program; nothing changes.
  if (GetConsoleWindow() == nullptr && GetStdHandle(STD_OUTPUT_HANDLE) == nullptr) GTEST_SKIP() << "no console";
  EXPECT_FALSE(platform::open_console());
}

TEST(Win32PlatformTest, CopyFileCarriesBytesAndTheReadOnlyAttribute) {
  char dir[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, dir);
  const std::string from = std::string(dir) + "snagpost-ro.log";
  const std::string to = std::string(dir) + "snagpost-copy.log";
  SetFileAttributesA(to.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(to.c_str());
  SetFileAttributesA(from.c_str(), FILE_ATTRIBUTE_NORMAL);
  FILE* f = std::fopen(from.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("log line\n", f);
  std::fclose(f);
  SetFileAttributesA(from.c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(platform::copy_file(from, to));
  EXPECT_NE(GetFileAttributesA(to.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_FALSE(platform::copy_file(dir, to + "2"));
  SetFileAttributesA(from.c_str(), FILE_ATTRIBUTE_NORMAL);
  SetFileAttributesA(to.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(from.c_str());
  DeleteFileA(to.c_str());
}

TEST(Win32PlatformTest, ExecutableDirHoldsThisProgram) {
  const std::string dir = platform::executable_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(GetFileAttributesA((dir + "\\win32_tests.exe").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
