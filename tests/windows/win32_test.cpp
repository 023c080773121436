// The Win32 platform layer on Windows APIs (run under wine here, once with
// the ANSI code page 936 and once with 1252). Text inside is UTF-8 whatever
// the code page; only archive entry names depend on it.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "packaging/worker_count.h"
#include "packaging/worker_pool.h"
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "feedback/document.h"
#include "packaging/base_name.h"
#include "platform/platform.h"
#include "platform/platform_win32.h"
#include "tests/support/worker_meeting.h"

namespace {

using platform::utf8_to_wide;
using platform::wide_to_utf8;

const char kEmojiName[] = "emoji\xF0\x9F\x98\x80.txt";      // emoji😀.txt
const char kHangulName[] = "\xED\x95\x9C\xEA\xB8\x80.txt";  // 한글.txt
const char kChineseName[] = "\xE6\x97\xA5\xE5\xBF\x97.log";  // 日志.log, in GBK C8 D5 D6 BE

void remove_tree(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE listing = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (listing != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(path); else DeleteFileW(path.c_str());
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
  }
  RemoveDirectoryW(folder.c_str());
}

// A fresh folder below the temporary folder, removed with what is in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag) {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    path_ = wide_to_utf8(temp) + "snagpost-" + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount());
    CreateDirectoryW(utf8_to_wide(path_).c_str(), nullptr);
  }
  ~TempFolder() { remove_tree(platform::long_path_w(path_)); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

void write(const std::string& path, const std::string& bytes) {
  FILE* f = platform::open_file(path, "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string read(const std::string& path) {
  FILE* f = platform::open_file(path, "rb");
  if (f == nullptr) return "<missing>";
  std::string out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, got);
  std::fclose(f);
  return out;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(platform::long_path_w(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(Win32CommandLineTest, TailAfterTheProgramNameInUtf8) {
  const struct {
    const wchar_t* line;
    const char* tail;
  } cases[] = {
      {L"snagpost.exe -a=1", "-a=1"},
      {L"\"C:\\Program Files\\Game\\snagpost.exe\"  -title=\"x y\"", "-title=\"x y\""},
      {L"\"C:\\Spiel \u00C4\\snagpost.exe\"\t-account=\U0001F600x -title=\uD55C\uAE00",
       "-account=\xF0\x9F\x98\x80x -title=\xED\x95\x9C\xEA\xB8\x80"},
      {L"snagpost.exe", ""},
      {L"\"unterminated name", ""},
      {L"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wide_to_utf8(platform::command_line_tail(c.line)), c.tail);
}

TEST(Win32TextTest, TextInsideIsUtf8WhateverTheCodePage) {
  EXPECT_EQ(platform::ansi_to_utf8(kEmojiName), kEmojiName);
  EXPECT_EQ(platform::ansi_to_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(platform::char_length("\xF0\x9F\x98\x80", 4), 4u);
  // A byte that starts no character is judged alone, so what follows it is
  // judged too: no separator slips into the archive's name.
  EXPECT_EQ(packaging::archive_base_name("\x81/", "\x81:\x81?", "PC", 2), "\x81_-\x81_\x81_-PC-log-2");
  std::string hangul;
  for (int i = 0; i < 100; ++i) hangul += "\xED\x95\x9C";
  const std::string name = packaging::archive_base_name(hangul, "", "PC", 7);
  EXPECT_LE(name.size(), packaging::kMaxBaseName);
  EXPECT_EQ(platform::ansi_to_utf8(name), name) << "the cut split a character";
  FeedbackInfo info;
  info.title = "\xED\x95\x9C\xEA\xB8\x80";
  info.content = feedback::escape_content(platform::ansi_to_utf8("\xF0\x9F\x98\x80\r\n"));
  const std::string doc = feedback::format_document(info, "", platform::ansi_to_utf8);
  EXPECT_NE(doc.find("\"title\":\"\xED\x95\x9C\xEA\xB8\x80\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"content\":\"\xF0\x9F\x98\x80<br>\""), std::string::npos) << doc;
}

TEST(Win32TextTest, ArchiveEntryNamesKeepTheCodePageWhereItHoldsThem) {
  struct Case {
    std::string name;
    std::string stored_936, stored_1252;  // empty: UTF-8 with the flag
  } cases[] = {
      {"Logs\\client.log", "Logs\\client.log", "Logs\\client.log"},
      {std::string("Logs\\") + kChineseName, "Logs\\\xC8\xD5\xD6\xBE.log", ""},
      {"caf\xC3\xA9.log", "caf\xA8\xA6.log", "caf\xE9.log"},
      {kEmojiName, "", ""},
      {kHangulName, "", ""},
  };
  const UINT acp = GetACP();
  ASSERT_TRUE(acp == 936 || acp == 1252) << "code page " << acp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& expected = acp == 936 ? c.stored_936 : c.stored_1252;
    std::string stored;
    const bool utf8 = platform::archive_entry_name(c.name, stored);
    EXPECT_EQ(utf8, expected.empty());
    EXPECT_EQ(stored, expected.empty() ? c.name : expected);
  }
}

// A name with a lone surrogate, legal on NTFS: it reaches its file through
// the program's text and the file library, and its archive entry says what
// it could not store. Wine cannot make such a file (its names are UTF-8 on
// the Linux side), so the conversions are tested here, not a whole pack.
TEST(Win32TextTest, ANameWithALoneSurrogateKeepsItsFileAndSpellsItOutInTheArchive) {
  platform::use_utf8_paths();  // as the program's start does
  const std::wstring wide = L"Logs\\bad\xD83D.log";
  const std::string inside = wide_to_utf8(wide);
  EXPECT_EQ(utf8_to_wide(inside), wide);
  const boost::filesystem::path through_the_library(inside);
  EXPECT_EQ(through_the_library.wstring(), wide);
  EXPECT_EQ((through_the_library.parent_path() / "x").string(), "Logs\\x");
  EXPECT_EQ(through_the_library.filename().string(), wide_to_utf8(L"bad\xD83D.log"));
  std::string stored;
  bool marked = false;
  EXPECT_EQ(platform::archive_entry_name(inside, stored, &marked), false);
  EXPECT_TRUE(marked);
  EXPECT_EQ(stored, "Logs\\bad(U+D83D).log");
  // What goes over the wire is UTF-8 proper, the surrogate's bytes replaced.
  const std::string wire = platform::ansi_to_utf8(inside);
  EXPECT_EQ(wire.find("\xED\xA0"), std::string::npos);
  EXPECT_EQ(wire.substr(0, 11), "Logs\\bad\xEF\xBF\xBD");
}

TEST(Win32PlatformTest, ComputerNameIsTheSystemsNetbiosName) {
  wchar_t name[128] = {};
  DWORD size = sizeof name / sizeof name[0];
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(platform::computer_name(), wide_to_utf8(name));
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

TEST(Win32CopyTest, NamesOutsideTheCodePageBytesAndTheReadOnlyAttribute) {
  TempFolder dir("copy");
  const std::string folder = dir / "dir\xF0\x9F\x98\x80";
  ASSERT_TRUE(CreateDirectoryW(utf8_to_wide(folder).c_str(), nullptr));
  for (const char* name : {kEmojiName, kHangulName, kChineseName}) {
    SCOPED_TRACE(name);
    const std::string from = folder + "\\" + name;
    write(from, std::string("log of ") + name);
    SetFileAttributesW(utf8_to_wide(from).c_str(), FILE_ATTRIBUTE_READONLY);
    const std::string to = dir / (std::string("copy-") + name);
    ASSERT_TRUE(platform::copy_file(from, to));
    EXPECT_EQ(read(to), std::string("log of ") + name);
    EXPECT_NE(GetFileAttributesW(utf8_to_wide(to).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    SetFileAttributesW(utf8_to_wide(from).c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW(utf8_to_wide(to).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  EXPECT_FALSE(platform::copy_file(folder, dir / "folder-copy"));
}

// The game's current log, open for writing with read sharing. Wine's
// CopyFileW shares write access and copies it anyway; on Windows it fails
// with a sharing violation, so the shared copy is checked directly too.
TEST(Win32CopyTest, LogHeldOpenForWritingIsCopiedWhole) {
  TempFolder dir("open");
  const std::string log = dir / "client.log";
  const std::string text(100000, 'L');
  HANDLE game = CreateFileW(utf8_to_wide(log).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(game, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  WriteFile(game, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
  FlushFileBuffers(game);

  EXPECT_TRUE(platform::copy_file(log, dir / "by-copy.log"));
  EXPECT_EQ(read(dir / "by-copy.log"), text);
  EXPECT_TRUE(platform::copy_shared(platform::long_path_w(log), platform::long_path_w(dir / "shared.log")));
  EXPECT_EQ(read(dir / "shared.log"), text);
  CloseHandle(game);

  // Locked against every reader: missing, and nothing is left in its place.
  HANDLE locked = CreateFileW(utf8_to_wide(log).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(platform::copy_file(log, dir / "locked.log"));
  EXPECT_FALSE(platform::copy_shared(platform::long_path_w(log), platform::long_path_w(dir / "locked2.log")));
  EXPECT_FALSE(exists(dir / "locked.log"));
  EXPECT_FALSE(exists(dir / "locked2.log"));
  CloseHandle(locked);
}

// Two log folders with a file of the same name: a later copy that fails
// leaves the earlier one whole; one that succeeds replaces it, read-only
// as CopyFileW leaves it; no partial copy stays behind.
TEST(Win32CopyTest, ALaterCopyReplacesTheEarlierOnlyWhenWhole) {
  TempFolder dir("later");
  const std::string earlier = dir / "earlier.log";
  const std::string later = dir / "later.log";
  const std::string staged = dir / "staged.log";
  write(earlier, "from the earlier folder");
  write(later, "from the later folder");
  SetFileAttributesW(utf8_to_wide(earlier).c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(platform::copy_file(earlier, staged));
  HANDLE locked = CreateFileW(utf8_to_wide(later).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(platform::copy_file(later, staged));
  CloseHandle(locked);
  EXPECT_EQ(read(staged), "from the earlier folder");
  EXPECT_FALSE(exists(platform::partial_copy_name(staged)));
  EXPECT_TRUE(platform::copy_file(later, staged));
  EXPECT_EQ(read(staged), "from the later folder");
  EXPECT_FALSE(exists(platform::partial_copy_name(staged)));
  SetFileAttributesW(utf8_to_wide(earlier).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A folder below base whose path is over 300 characters long.
std::string make_deep_folder(const std::string& base) {
  std::string deep = base;
  while (deep.size() < 300) {
    deep += "\\" + std::string(40, 'd');
    EXPECT_TRUE(CreateDirectoryW(platform::long_path_w(deep).c_str(), nullptr)) << GetLastError();
  }
  return deep;
}

TEST(Win32CopyTest, StagedPathOverTwoHundredSixtyCharacters) {
  TempFolder dir("long");
  const std::string deep = make_deep_folder(dir.path());
  const std::string from = deep + "\\" + kEmojiName;
  write(from, "deep log");
  const std::string to = deep + "\\staged-" + std::string(kHangulName);
  ASSERT_GT(to.size(), 260u);
  ASSERT_TRUE(platform::copy_file(from, to));
  EXPECT_EQ(read(to), "deep log");
  EXPECT_EQ(platform::long_path("rel\\x").substr(0, 4), "\\\\?\\");
  EXPECT_EQ(platform::long_path(""), "");
  EXPECT_EQ(wide_to_utf8(platform::long_path_w("\\\\server\\share\\a")), "\\\\?\\UNC\\server\\share\\a");
}

// The listing gives names in UTF-8, folders apart from files, and a file's
// size (past 4 GiB too) without a further look; below a path over 260
// characters as well.
TEST(Win32PlatformTest, FolderListingGivesKindsAndSizes) {
  TempFolder dir("list");
  const std::string deep = make_deep_folder(dir.path());
  ASSERT_TRUE(CreateDirectoryW(platform::long_path_w(deep + "\\sub").c_str(), nullptr));
  write(deep + "\\" + kEmojiName, "12345");
  HANDLE big = CreateFileW(platform::long_path_w(deep + "\\big.dmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(big, INVALID_HANDLE_VALUE);
  LARGE_INTEGER end;
  end.QuadPart = (5LL << 30) + 7;
  ASSERT_TRUE(SetFilePointerEx(big, end, nullptr, FILE_BEGIN) && SetEndOfFile(big));
  CloseHandle(big);

  std::vector<platform::FolderEntry> entries;
  bool complete = false;
  ASSERT_TRUE(platform::list_folder(deep, entries, complete));
  EXPECT_TRUE(complete);
  std::map<std::string, platform::FolderEntry> by_name;
  for (const platform::FolderEntry& e : entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 3u);
  using Kind = platform::FolderEntry::Kind;
  EXPECT_EQ(by_name.at("sub").kind, Kind::Folder);
  EXPECT_EQ(by_name.at(kEmojiName).kind, Kind::File);
  EXPECT_EQ(by_name.at(kEmojiName).size, std::optional<std::uint64_t>(5));
  EXPECT_EQ(by_name.at("big.dmp").size, std::optional<std::uint64_t>((5ULL << 30) + 7));
  ASSERT_TRUE(platform::list_folder(deep + "\\sub", entries, complete));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(platform::list_folder(deep + "\\missing", entries, complete));
  // An empty path names no folder, not the working one, whatever it holds.
  wchar_t saved[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(utf8_to_wide(dir.path()).c_str()));
  write(dir / "game.exe", "secret");
  EXPECT_FALSE(platform::list_folder("", entries, complete));
  EXPECT_TRUE(entries.empty());
  SetCurrentDirectoryW(saved);
}

TEST(Win32PlatformTest, ExecutableDirHoldsThisProgram) {
  const std::string dir = platform::executable_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(exists(dir + "\\win32_tests.exe"));
}

}  // namespace

// The packing workers' class. Real Windows shows background mode as the
// lowest priority of the thread's class; where the mode is refused (wine
// refuses it) a worker falls back to the floor's priority, the lowest of the
// normal ones.
TEST(Win32WorkerClassTest, WorkersAskForBackgroundModeAndTheFloorRunsAtTheLowestNormalPriority) {
  std::atomic<int> background{0}, below_normal{0}, other{0};
  {
    packaging::WorkerPool pool(3);
    for (const auto& p :
         testsupport::meet_on_workers<int>(pool, 3, [] { return GetThreadPriority(GetCurrentThread()); })) {
      ASSERT_TRUE(p) << "a worker never came";
      const int priority = *p;
      if (priority == THREAD_PRIORITY_IDLE) ++background;
      else if (priority == THREAD_PRIORITY_LOWEST) ++below_normal;
      else ++other;
    }
  }
  std::printf("workers in background mode: %d, at the floor's priority: %d\n", background.load(), below_normal.load());
  EXPECT_EQ(other, 0);
  EXPECT_GE(below_normal, 1) << "the floor worker, at the lowest priority of the normal class";
  // Probed on a thread of its own: does this system take background mode?
  bool takes_background = false;
  std::thread([&] { takes_background = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) &&
                                       GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_IDLE; }).join();
  EXPECT_EQ(background, takes_background ? 2 : 0);
  platform::CpuTimes a, b;
  ASSERT_TRUE(platform::cpu_times(a));
  Sleep(20);
  ASSERT_TRUE(platform::cpu_times(b));
  EXPECT_GE(b.total, a.total);
  EXPECT_GE(b.idle, a.idle);
  const unsigned workers = packaging::idle_workers(8, std::chrono::milliseconds(20));
  EXPECT_GE(workers, 1u);
  EXPECT_LE(workers, 8u);
}

// Workers that deflate, ended again and again: each worker's stream is made
// and ended by the pool on the worker's own stack. Ended by the Windows
// runtime as the thread exits (a thread-local stream), the stream's memory
// could already be gone, and about one pack in ten crashed so.
TEST(Win32WorkerPoolTest, WorkersThatDeflateEndWithoutAFault) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "frame " + std::to_string(i * 7919 % 100003) + " ok\n";
  TempFolder dir("pool");
  write(dir / "game.log", text);
  for (int round = 0; round < 100; ++round) {
    packaging::WorkerPool pool(8);
    std::vector<std::future<packaging::Deflated>> done;
    for (int i = 0; i < 16; ++i) {
      done.push_back(pool.run<packaging::Deflated>(
          [&dir, i](packaging::Deflater& deflater) { return deflater.block(dir / "game.log", i << 16, 1 << 16, false); }));
    }
    for (auto& d : done) ASSERT_EQ(d.get().size, 1u << 16);
  }
}

namespace {

// The outbox's files on Windows: a durable write replaces the old bytes
// whole past 260 characters too, what the user makes is the user's own
// (and no reparse point), and the key comes from BCryptGenRandom.
TEST(Win32DurableTest, DurableWritesPrivateFoldersAndTheRandomKey) {
  TempFolder dir("durable");
  std::string deep = dir.path();
  while (deep.size() < 300) {
    deep += "\\a-folder-of-the-player-s-profile";
    ASSERT_TRUE(CreateDirectoryW(platform::long_path_w(deep).c_str(), nullptr));
  }
  const std::string box = deep + "\\snagpost-outbox";
  ASSERT_TRUE(platform::make_private_folder(box));
  EXPECT_TRUE(platform::is_private(box, true));
  EXPECT_FALSE(platform::is_private(box, false)) << "a folder is no file";
  const std::string record = box + "\\record.json";
  ASSERT_TRUE(platform::write_durably(record, "first"));
  ASSERT_TRUE(platform::write_durably(record, "second, longer"));
  EXPECT_EQ(read(record), "second, longer");
  EXPECT_EQ(read(record + ".new"), "<missing>");
  EXPECT_TRUE(platform::is_private(record, false));
  EXPECT_TRUE(platform::rename_durably(box, deep + "\\moved"));
  EXPECT_EQ(read(deep + "\\moved\\record.json"), "second, longer");
  const std::string key = platform::random_hex(16), other = platform::random_hex(16);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_NE(key, other);
}

}  // namespace
