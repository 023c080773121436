/*
 * Exercises the platform layer on Linux by comparing its results with what the C library, /proc
 * and Boost.Filesystem report for the same thing. The text tests depend on the process-wide
 * locale, so they hold a ScopedLocale for as long as they call the conversion functions, and skip
 * outside CI when the GBK locale is missing. The file tests build real files, links and FIFOs in a
 * temporary folder, then check both the contents and the refusals.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <fstream>
#include <map>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ci.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = boost::filesystem;

// Switches the process's locale for one test and restores it.
class ScopedLocale {
 public:
  // The name is copied into a string before the switch, because a later setlocale may overwrite
  // the buffer the returned pointer refers to. When the requested locale is missing, setlocale
  // returns null and leaves the current one in force, so callers must check ok() before relying on
  // the code page.
  explicit ScopedLocale(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

// The ansi bytes are read in the code page of the named locale; utf8 is the exact result expected,
// replacement marks included.
struct ConversionCase {
  const char* locale;
  std::string ansi;
  std::string utf8;
};

class ConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, SameCharactersInUtf8) {
  ScopedLocale locale(GetParam().locale);
  if (!locale.ok()) SNAGPOST_SKIP_OUTSIDE_CI("locale " << GetParam().locale << " is not installed (scripts/install-deps.sh)");
  EXPECT_EQ(platform::ansi_to_utf8(GetParam().ansi), GetParam().utf8);
}

// A broken sequence yields one U+FFFD (EF BF BD) for each of its bytes, not one for the whole: E4
// B8 AD FF E4 B8 gives one character, a mark for FF and two for the cut-off E4 B8. Bytes after it
// still count, so the parenthesis after a lone C3 survives. Literals are split before a "b"
// because a hex escape would otherwise take that letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    CodePages, ConversionTest,
    testing::Values(
        ConversionCase{"C", "plain ASCII", "plain ASCII"},
        // The C locale counts as UTF-8: valid sequences pass, broken ones are marked.
        ConversionCase{"C", "\xC3\xA4 \xC3(", "\xC3\xA4 \xEF\xBF\xBD("},
        ConversionCase{"C.UTF-8", "\xE4\xB8\xAD\xFF\xE4\xB8", "\xE4\xB8\xAD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Past U+10FFFF, a surrogate and an overlong form are no characters.
        ConversionCase{"C.UTF-8", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        ConversionCase{"C.UTF-8", "\xED\xA0\x80|\xE0\x80\xAF|\xF4\x8F\xBF\xBF",
                       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xF4\x8F\xBF\xBF"},
        ConversionCase{"zh_CN.GBK", "\xD6\xD0\xCE\xC4 ok", "\xE4\xB8\xAD\xE6\x96\x87 ok"},
        // 0x5C as the second byte of a character is no backslash.
        ConversionCase{"zh_CN.GBK", "\x81\x5C", "\xE4\xB9\x97"},
        ConversionCase{"zh_CN.GBK", "a\xFF" "b\xD6", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}));

TEST(PlatformTest, LongTextConvertsWhole) {
  ScopedLocale locale("zh_CN.GBK");
  if (!locale.ok()) SNAGPOST_SKIP_OUTSIDE_CI("zh_CN.GBK is not installed");
  std::string ansi, utf8;
  // 40000 bytes go in and 60000 must come out, so a conversion that stops at a fixed buffer or
  // splits a character between two chunks would show here.
  for (int i = 0; i < 20000; ++i) {
    ansi += "\xD6\xD0";
    utf8 += "\xE4\xB8\xAD";
  }
  EXPECT_EQ(platform::ansi_to_utf8(ansi), utf8);
}

TEST(PlatformTest, CharLengthFollowsTheCodePage) {
  {
    ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    EXPECT_EQ(platform::char_length("\xE4\xB8\xAD", 3), 3u);
    // A character cut off by the end of the text counts as one byte, so a caller stepping through
    // it still moves forward.
    EXPECT_EQ(platform::char_length("\xE4\xB8", 2), 1u);
    EXPECT_EQ(platform::char_length("a", 1), 1u);
  }
  ScopedLocale locale("zh_CN.GBK");
  if (!locale.ok()) SNAGPOST_SKIP_OUTSIDE_CI("zh_CN.GBK is not installed");
  // The length of two lets a scan for backslashes step over the 5C inside this character, while
  // the lone backslash below counts as one.
  EXPECT_EQ(platform::char_length("\x81\x5C", 2), 2u);
  EXPECT_EQ(platform::char_length("\\", 1), 1u);
}

TEST(PlatformTest, ComputerNameIsTheHostName) {
  char host[256] = {};
  // The last byte stays zero, since gethostname need not terminate a name it had to cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(platform::computer_name(), std::string(host).substr(0, 127));
}

TEST(PlatformTest, TickCountIsMillisecondsSinceBoot) {
  std::ifstream uptime("/proc/uptime");
  double seconds = 0;
  uptime >> seconds;
  // The tick count has 32 bits and wraps after about 49.7 days, so the uptime is reduced the same
  // way: 4300000 seconds are 4300000000 ms, which leaves 5032704.
  const std::uint64_t expected = static_cast<std::uint64_t>(seconds * 1000) % (std::uint64_t{1} << 32);
  const std::uint32_t tick = platform::tick_count();
  // The two clocks are read one after the other, hence the two seconds of tolerance; as doubles,
  // their difference can be negative without wrapping.
  EXPECT_NEAR(static_cast<double>(tick), static_cast<double>(expected), 2000.0);
}

TEST(PlatformTest, ExecutableDirIsAbsolute) {
  const std::string dir = platform::executable_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir[0], '/');
}

}  // namespace

namespace {

TEST(PlatformTest, CopyFileKeepsBytesAndPermissionsAndRefusesNonFiles) {
  testsupport::TempDir dir("copy");
  const std::string from = (dir.path() / "ro.log").string();
  std::string bytes(200000, '\0');
  // Multiples of 7 modulo 256 run through all byte values, zero and line breaks included, so a
  // copy that treats the data as text would differ.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  testsupport::write_file(from, bytes);
  chmod(from.c_str(), 0444);
  const std::string to = (dir.path() / "copy.log").string();
  ASSERT_TRUE(platform::copy_file(from, to));
  EXPECT_EQ(testsupport::read_file(to), bytes);
  struct stat st {};
  ASSERT_EQ(stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  // A small file's bytes come with its copy; a larger one's do not.
  std::optional<std::string> kept;
  testsupport::write_file(dir.path() / "small.log", "small");
  ASSERT_TRUE(platform::copy_file((dir.path() / "small.log").string(), (dir.path() / "small-copy.log").string(), kept));
  EXPECT_EQ(kept, std::optional<std::string>("small"));
  EXPECT_EQ(testsupport::read_file(dir.path() / "small-copy.log"), "small");
  ASSERT_TRUE(platform::copy_file(from, (dir.path() / "large-copy.log").string(), kept));
  // The string still held "small" from the call before, so this also shows that a large copy
  // clears it.
  EXPECT_FALSE(kept);
  EXPECT_EQ(testsupport::read_file(dir.path() / "large-copy.log"), bytes);

  // Over an existing file, a missing source, a FIFO (without blocking), a folder.
  testsupport::write_file(dir.path() / "old.log", std::string(500000, 'x'));
  // The old file is longer than the source, 500000 bytes against 200000, so a copy that did not
  // truncate it would leave a tail of x behind.
  ASSERT_TRUE(platform::copy_file(to, (dir.path() / "old.log").string()));
  EXPECT_EQ(testsupport::read_file(dir.path() / "old.log"), bytes);
  EXPECT_FALSE(platform::copy_file((dir.path() / "missing").string(), (dir.path() / "m").string()));
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nothing has the FIFO open for writing, so an ordinary blocking open for reading would hang the
  // test here.
  EXPECT_FALSE(platform::copy_file(fifo, (dir.path() / "f").string()));
  EXPECT_FALSE(platform::copy_file(dir.str(), (dir.path() / "d").string()));
}

// What the listing alone tells: a folder and a file by name, anything else
// (a link, a FIFO) left for the caller to look at; and in the order a
// directory iterator meets the entries.
TEST(PlatformTest, FolderListingTellsFoldersFromFilesAndLeavesTheRestUnsaid) {
  testsupport::TempDir dir("list");
  fs::create_directory(dir.path() / "sub");
  testsupport::write_file(dir.path() / "a.log", "a");
  fs::create_symlink(dir.path() / "sub", dir.path() / "to-sub");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // With the five entries above this makes 305, enough for a sorted or otherwise rearranged
  // listing to stand out from the iterator's order.
  for (int i = 0; i < 300; ++i) testsupport::write_file(dir.path() / ("f" + std::to_string(i)), "");

  std::vector<platform::FolderEntry> entries;
  bool complete = false;
  ASSERT_TRUE(platform::list_folder(dir.str(), entries, complete));
  EXPECT_TRUE(complete);
  std::vector<std::string> iterated;
  for (fs::directory_iterator it(dir.path()); it != fs::directory_iterator(); ++it) {
    iterated.push_back(it->path().filename().string());
  }
  std::vector<std::string> listed;
  std::map<std::string, platform::FolderEntry::Kind> kinds;
  for (const platform::FolderEntry& e : entries) {
    listed.push_back(e.name);
    kinds[e.name] = e.kind;
    EXPECT_FALSE(e.size) << "a size would have taken a look at " << e.name;
  }
  // Comparing whole vectors checks order, omissions and duplicates together, and that "." and ".."
  // are left out, as the iterator skips them.
  EXPECT_EQ(listed, iterated);
  using Kind = platform::FolderEntry::Kind;
  EXPECT_EQ(kinds.at("sub"), Kind::Folder);
  EXPECT_EQ(kinds.at("a.log"), Kind::File);
  // A link is told as itself, not as its target, even where the target is a folder; a caller that
  // wants to follow it must look for itself.
  EXPECT_EQ(kinds.at("to-sub"), Kind::Other);
  EXPECT_EQ(kinds.at("dangling"), Kind::Other);
  EXPECT_EQ(kinds.at("fifo"), Kind::Other);

  ASSERT_TRUE(platform::list_folder((dir.path() / "sub").string(), entries, complete));
  // The vector still held the larger folder's entries, so a listing must replace what it is given,
  // not append to it.
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(platform::list_folder((dir.path() / "missing").string(), entries, complete));
  EXPECT_FALSE(platform::list_folder((dir.path() / "a.log").string(), entries, complete));
}

}  // namespace
