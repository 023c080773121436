/*
 * Checks how log folders are copied into a staging folder and how that folder is removed again.
 * Tests build small trees below a temporary folder, run the packaging functions on them and
 * compare snapshots, in which "<dir>" marks a folder and any other string is a file's content.
 * Besides plain copies they cover name clashes, links, unreadable entries and the rule that names
 * the subfolder.
 */
#include "packaging/staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace {

using namespace testsupport;

class StagingTest : public testing::Test {
 protected:
  fs::path logs(const std::string& name) const { return dir_.path() / "logs" / name; }
  fs::path staging() const { return dir_.path() / "stage"; }
  // Takes a snapshot of the sources before and after staging, so each test that goes through here
  // also proves that the originals were left alone.
  void stage(const std::vector<std::string>& folders) {
    const Tree before = snapshot(dir_.path() / "logs");
    packaging::stage_log_folders(folders, staging().string());
    EXPECT_EQ(snapshot(dir_.path() / "logs"), before) << "a log folder was changed";
  }
  TempDir dir_{"staging"};
};

TEST_F(StagingTest, MirrorsEachFolderUnderItsFinalElement) {
  // The 70000 bytes exceed 64 KiB, so a copy working with a buffer of that size needs more than
  // one round.
  make_tree(logs("Game/Logs"), {{"a.log", "alpha"}, {"sub/b.log", std::string(70000, 'b')}, {"empty", "<dir>"},
                                {"sub/deeper/none", "<dir>"}, {"zero.log", ""}});
  // The length is given because the first byte is NUL: without it the string would end there and
  // be empty.
  make_tree(logs("Crash"), {{"dump.bin", std::string("\0\x01\xFF", 3)}});
  stage({logs("Game/Logs").string(), logs("Crash").string()});
  EXPECT_EQ(snapshot(staging()),
            (Tree{{"Logs", "<dir>"}, {"Logs/a.log", "alpha"}, {"Logs/sub", "<dir>"},
                  {"Logs/sub/b.log", std::string(70000, 'b')}, {"Logs/empty", "<dir>"},
                  {"Logs/sub/deeper", "<dir>"}, {"Logs/sub/deeper/none", "<dir>"}, {"Logs/zero.log", ""},
                  {"Crash", "<dir>"}, {"Crash/dump.bin", std::string("\0\x01\xFF", 3)}}));
}

TEST_F(StagingTest, NothingIsStagedForMissingEmptyOrFileEntries) {
  make_tree(logs(""), {{"plain.txt", "x"}, {"EmptyLogs", "<dir>"}});
  testing::internal::CaptureStdout();
  // The entries are a missing path, an empty string, a plain file and a folder with nothing in it.
  // Neither staging them nor the removal that follows may print anything.
  stage({logs("missing").string(), "", logs("plain.txt").string(), logs("EmptyLogs").string()});
  packaging::remove_staging_folder(staging().string());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(StagingTest, SameFinalElementSharesOneFolderAndTheLaterWins) {
  make_tree(dir_.path() / "logs/A/Logs", {{"same.log", "from A"}, {"only-a.log", "a"}});
  make_tree(dir_.path() / "logs/B/Logs", {{"same.log", "from B"}, {"only-b.log", "b"}});
  // The order of the list decides: B comes after A, so its same.log replaces the one from A, while
  // the files found in just one folder are both kept.
  stage({(dir_.path() / "logs/A/Logs").string(), (dir_.path() / "logs/B/Logs").string()});
  EXPECT_EQ(snapshot(staging()), (Tree{{"Logs", "<dir>"}, {"Logs/same.log", "from B"}, {"Logs/only-a.log", "a"},
                                       {"Logs/only-b.log", "b"}}));
}

// A later copy that fails leaves the earlier one whole, whether it fails
// at its start (nothing to open) or once begun: /proc/self/mem opens as a
// regular file and fails its first read, as a failing disk does.
TEST_F(StagingTest, UncopyableLaterEntryLeavesTheEarlierCopy) {
  for (const fs::path& later : {dir_.path() / "nowhere", fs::path("/proc/self/mem")}) {
    SCOPED_TRACE(later.string());
    fs::remove_all(dir_.path() / "logs");
    fs::remove_all(staging());
    make_tree(dir_.path() / "logs/A/Logs", {{"same.log", "from A"}});
    fs::create_directories(dir_.path() / "logs/B/Logs");
    fs::create_symlink(later, dir_.path() / "logs/B/Logs/same.log");
    // The outcome must be the same with one thread and with four. The call is made directly
    // because stage() takes no thread count.
    for (unsigned threads : {1u, 4u}) {
      // Clears the result of the previous thread count, so that each run has to produce the
      // earlier copy itself.
      fs::remove_all(staging());
      packaging::stage_log_folders({(dir_.path() / "logs/A/Logs").string(), (dir_.path() / "logs/B/Logs").string()},
                                   staging().string(), threads);
      EXPECT_EQ(snapshot(staging()), (Tree{{"Logs", "<dir>"}, {"Logs/same.log", "from A"}})) << threads << " threads";
    }
  }
}

TEST_F(StagingTest, TrailingSeparatorLandsInTheStagingFolderItself) {
  make_tree(logs("Logs"), {{"top.log", "t"}, {"sub/inner.log", "i"}, {"sub/e", "<dir>"}});
  // With the slash the entry has no final element, so top.log lands at the top of the staging
  // folder and not under Logs.
  stage({logs("Logs").string() + "/"});
  EXPECT_EQ(snapshot(staging()),
            (Tree{{"top.log", "t"}, {"sub", "<dir>"}, {"sub/inner.log", "i"}, {"sub/e", "<dir>"}}));
}

TEST_F(StagingTest, FolderLinkBackToAnAncestorIsNotEnteredAgain) {
  make_tree(logs("Logs"), {{"a.log", "a"}, {"sub/b.log", "b"}});
  // This link leads from Logs/sub back up to Logs. Following it would never end, and the expected
  // tree has no entry for it, not even an empty folder.
  fs::create_directory_symlink(logs("Logs"), logs("Logs/sub/loop"));
  fs::create_directory_symlink(logs("Logs/sub"), logs("Logs/again"));
  stage({logs("Logs").string()});
  // The link to sub is no cycle from the top and is followed once.
  EXPECT_EQ(snapshot(staging()), (Tree{{"Logs", "<dir>"}, {"Logs/a.log", "a"}, {"Logs/sub", "<dir>"},
                                       {"Logs/sub/b.log", "b"}, {"Logs/again", "<dir>"}, {"Logs/again/b.log", "b"}}));
}

TEST_F(StagingTest, UncopyableEntriesAreSilentlyMissing) {
  make_tree(logs("Logs"), {{"good.log", "g"}});
  // The target does not exist, so there is nothing to open. The good file beside it must still
  // arrive.
  fs::create_symlink(logs("nowhere"), logs("Logs/dangling.log"));
  testing::internal::CaptureStdout();
  stage({logs("Logs").string()});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(snapshot(staging()), (Tree{{"Logs", "<dir>"}, {"Logs/good.log", "g"}}));
}

TEST_F(StagingTest, UnreadableFileIsMissingFromTheCopy) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  make_tree(logs("Logs"), {{"good.log", "g"}, {"secret.log", "s"}});
  fs::permissions(logs("Logs/secret.log"), fs::no_perms);
  stage({logs("Logs").string()});
  EXPECT_EQ(snapshot(staging()), (Tree{{"Logs", "<dir>"}, {"Logs/good.log", "g"}}));
}

// The staging subfolder is named after the folder an entry leads to.
TEST(StagedNameTest, FinalElementOfTheFolderTheEntryLeadsTo) {
  // Relative entries start from /home/parent/work, the second argument below. ".." leads to
  // /home/parent and gives "parent", while "../../.." climbs to the root, which has no name, and
  // gives "".
  const struct {
    const char* entry;
    const char* name;
  } cases[] = {
      {"/games/Demo/Logs", "Logs"}, {"Logs", "Logs"}, {"..", "parent"}, {".", "work"}, {"Logs/..", "work"},
      {"Logs/.", "Logs"}, {"a/./b/../c", "c"}, {"../../..", ""}, {"/", ""}, {"/..", ""},
      // Empty entries and a trailing separator stage into the staging folder itself.
      {"", ""}, {"/games/Demo/Logs/", ""}, {"Logs/../", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packaging::staged_name(c.entry, "/home/parent/work"), c.name) << "entry " << c.entry;
  }
}

TEST_F(StagingTest, RemovalTakesTheWholeStagingFolder) {
  make_tree(staging(), {{"a/b/c.log", "x"}, {"d", "<dir>"}});
  // On Linux, deleting a file depends on the permissions of its folder, so a read-only file must
  // not stop the removal.
  fs::permissions(staging() / "a/b/c.log", fs::owner_read);
  testing::internal::CaptureStdout();
  packaging::remove_staging_folder(staging().string());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(StagingTest, RemovalErrorIsPrintedAndWhatRemainsStays) {
  if (geteuid() == 0) GTEST_SKIP() << "root may remove from any folder";
  make_tree(staging(), {{"locked/c.log", "x"}});
  // The folder can be listed and entered but not written to, so c.log cannot be unlinked and the
  // removal fails with a permission error.
  fs::permissions(staging() / "locked", fs::owner_read | fs::owner_exe);
  testing::internal::CaptureStdout();
  packaging::remove_staging_folder(staging().string());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Remove temp folder error[Permission denied].\n");
  EXPECT_TRUE(fs::exists(staging() / "locked/c.log"));
}

}  // namespace
