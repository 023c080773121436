#include "packaging/archive.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <minizip/ioapi.h>
#include <minizip/zip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "packaging/archive_file.h"
#include "packaging/deflate_ahead.h"
#include "platform/platform.h"
#include "tests/support/ci.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"
#include "tests/support/zip_reader.h"

namespace {

using namespace testsupport;

// Bytes that compress like a log but are not all alike.
std::string log_text(std::size_t size, unsigned seed) {
  std::string out;
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    out += "2026-12-20 10:00:" + std::to_string(seed % 60) + " INFO id=" + std::to_string(seed) + " frame done\n";
  }
  out.resize(size);
  return out;
}

class ArchiveTest : public testing::Test {
 protected:
  struct Outcome {
    bool result;
    std::string zip_path;
    std::string out;
  };

  Outcome pack(const std::vector<std::string>& folders, const std::string& prefix = "game",
               const std::string& account = "player1", const packaging::PackOptions& options = {}) {
    ScopedCwd cwd(work());
    Outcome o;
    testing::internal::CaptureStdout();
    o.result = packaging::zip_log_folders(folders, prefix, account, o.zip_path, options);
    o.out = testing::internal::GetCapturedStdout();
    return o;
  }

  // Every entry carries exactly the archive settings of the product.
  static void expect_fixed_settings(const ZipArchive& zip) {
    EXPECT_EQ(zip.comment_length, 0);
    for (const ZipEntry& e : zip.entries) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.method, 8);
      EXPECT_EQ(e.local_method, 8);
      EXPECT_EQ(e.flags, 0);
      EXPECT_EQ(e.local_flags, 0);
      EXPECT_EQ(e.dos_time, 0);
      EXPECT_EQ(e.dos_date, 32);
      EXPECT_EQ(e.external_attributes, 0u);
      EXPECT_EQ(e.version_made_by, 0);
      EXPECT_EQ(e.version_needed, 20);
      EXPECT_EQ(e.local_version_needed, 20);
      EXPECT_EQ(e.extra_length, 0);
      EXPECT_EQ(e.local_extra_length, 0);
      EXPECT_EQ(e.comment_length, 0);
      EXPECT_EQ(e.local_name, e.name);
      EXPECT_TRUE(e.crc_ok);
    }
  }

  // A folder's entry comes before its contents, and its contents follow it
  // without anything else between (depth first).
  static void expect_depth_first(const ZipArchive& zip) {
    for (std::size_t i = 0; i < zip.entries.size(); ++i) {
      const std::string& name = zip.entries[i].name;
      if (name.back() != '\\') continue;
      std::size_t j = i + 1;
      while (j < zip.entries.size() && zip.entries[j].name.compare(0, name.size(), name) == 0) ++j;
      for (std::size_t k = j; k < zip.entries.size(); ++k) {
        EXPECT_NE(zip.entries[k].name.compare(0, name.size(), name), 0) << zip.entries[k].name << " after " << name;
      }
      for (std::size_t k = 0; k < i; ++k) {
        EXPECT_NE(zip.entries[k].name.compare(0, name.size(), name), 0) << zip.entries[k].name << " before " << name;
      }
    }
  }

  static Tree contents(const ZipArchive& zip) {
    Tree t;
    for (const ZipEntry& e : zip.entries) t[e.name] = e.name.back() == '\\' ? "<dir>" : e.data;
    return t;
  }

  static void expect_unzip_accepts(const std::string& zip_path) {
    ProcessResult r = run_process({"unzip", "-tq", zip_path});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  fs::path work() const { return dir_.path() / "work"; }
  fs::path logs(const std::string& name) const { return dir_.path() / "logs" / name; }
  void SetUp() override { fs::create_directories(work()); }
  TempDir dir_{"archive"};
};

TEST_F(ArchiveTest, PacksTheStagedTreeWithTheFixedSettings) {
  const Tree game{{"client.log", log_text(100000, 1)}, {"empty.log", ""}, {"block.log", log_text(16384, 2)},
                  {"block1.log", log_text(16385, 3)},  {"old", "<dir>"},  {"crash/dump.dmp", std::string(5000, '\0')},
                  {"crash/deep/er/x.txt", "x"}};
  make_tree(logs("Logs"), game);
  make_tree(logs("Launcher"), {{"launcher.log", log_text(3000, 4)}});
  const Tree before = snapshot(dir_.path() / "logs");

  Outcome o = pack({logs("Logs").string(), logs("Launcher").string()});
  ASSERT_TRUE(o.result);

  const std::string base = "game-player1-" + platform::computer_name() + "-log-";
  const std::string staging = (fs::canonical(work()) / base).string();
  ASSERT_EQ(o.zip_path.compare(0, staging.size(), staging), 0) << o.zip_path;
  const std::string tick = o.zip_path.substr(staging.size(), o.zip_path.size() - staging.size() - 4);
  ASSERT_TRUE(std::regex_match(tick, std::regex("[0-9]+"))) << o.zip_path;
  EXPECT_EQ(o.zip_path.substr(o.zip_path.size() - 4), ".zip");
  EXPECT_EQ(o.out, "Zip log folder start, folder[" + staging + tick + "], name[" + base + tick +
                       "].\nZip log folder finish, result[1].\n");
  EXPECT_FALSE(fs::exists(staging + tick)) << "staging folder left behind";
  EXPECT_EQ(snapshot(dir_.path() / "logs"), before);

  ZipArchive zip = read_zip(o.zip_path);
  expect_fixed_settings(zip);
  expect_depth_first(zip);
  Tree expected{{"Launcher\\", "<dir>"}, {"Launcher\\launcher.log", log_text(3000, 4)},
                {"Logs\\", "<dir>"}};
  for (const auto& e : game) {
    std::string n = "Logs\\" + e.first;
    for (char& c : n) if (c == '/') c = '\\';
    expected[e.second == "<dir>" ? n + "\\" : n] = e.second;
  }
  expected["Logs\\crash\\"] = "<dir>";
  expected["Logs\\crash\\deep\\"] = "<dir>";
  expected["Logs\\crash\\deep\\er\\"] = "<dir>";
  EXPECT_EQ(contents(zip), expected);
  expect_unzip_accepts(o.zip_path);
}

TEST_F(ArchiveTest, NothingStagedGivesAnEmptyArchiveAndTrue) {
  Outcome o = pack({"", logs("missing").string()});
  ASSERT_TRUE(o.result);
  EXPECT_TRUE(read_zip(o.zip_path).entries.empty());
  // unzip knows a well-formed archive without entries by its own warning;
  // a broken one would lack the end of central directory instead.
  ProcessResult listing = run_process({"unzip", "-l", o.zip_path});
  EXPECT_NE((listing.out + listing.err).find("zipfile is empty"), std::string::npos) << listing.out << listing.err;
  EXPECT_NE(o.out.find("Zip log folder finish, result[1].\n"), std::string::npos);
  EXPECT_EQ(fs::directory_iterator(work())->path().string(), o.zip_path) << "only the archive is left";
}

TEST_F(ArchiveTest, TrailingSeparatorPutsContentsAtTheTop) {
  make_tree(logs("Logs"), {{"top.log", "t"}, {"sub/in.log", "i"}});
  Outcome o = pack({logs("Logs").string() + "/"});
  ASSERT_TRUE(o.result);
  EXPECT_EQ(contents(read_zip(o.zip_path)), (Tree{{"top.log", "t"}, {"sub\\", "<dir>"}, {"sub\\in.log", "i"}}));
  expect_unzip_accepts(o.zip_path);
}

TEST_F(ArchiveTest, NameStaysOneElementOfTheWorkingDirectory) {
  make_tree(logs("Logs"), {{"a.log", "a"}});
  Outcome o = pack({logs("Logs").string()}, "../../escape/" + std::string(300, 'p'), "a/b\\c");
  ASSERT_TRUE(o.result);
  EXPECT_EQ(fs::path(o.zip_path).parent_path(), fs::canonical(work()));
  EXPECT_LE(fs::path(o.zip_path).filename().string().size(), 255u);
  EXPECT_TRUE(fs::exists(o.zip_path));
  EXPECT_EQ(fs::path(o.zip_path).filename().string().substr(0, 12), ".._.._escape");
}

TEST_F(ArchiveTest, LinkCycleInALogFolderStillPacks) {
  make_tree(logs("Logs"), {{"a.log", "a"}});
  fs::create_directory_symlink(logs("Logs"), logs("Logs/loop"));
  Outcome o = pack({logs("Logs").string()});
  ASSERT_TRUE(o.result);
  EXPECT_EQ(contents(read_zip(o.zip_path)), (Tree{{"Logs\\", "<dir>"}, {"Logs\\a.log", "a"}}));
  expect_unzip_accepts(o.zip_path);
}

TEST_F(ArchiveTest, UnwritableWorkingDirectoryGivesFalseAndNoArchive) {
  make_tree(logs("Logs"), {{"a.log", "a"}});
  fs::path cwd = work() / "gone";
  fs::create_directories(cwd);
  Outcome o;
  {
    ScopedCwd in(cwd);
    // A folder nobody may write to; for root, which writes anywhere, one
    // that no longer exists.
    if (geteuid() == 0) fs::remove(cwd); else fs::permissions(cwd, fs::owner_read | fs::owner_exe);
    testing::internal::CaptureStdout();
    o.result = packaging::zip_log_folders({logs("Logs").string()}, "g", "a", o.zip_path);
    o.out = testing::internal::GetCapturedStdout();
  }
  EXPECT_FALSE(o.result);
  EXPECT_FALSE(fs::exists(o.zip_path));
  EXPECT_NE(o.out.find("Zip log folder finish, result[0].\n"), std::string::npos);
  EXPECT_EQ(o.out.find("Remove temp folder error"), std::string::npos);
}

// The walk stops at the first file that cannot be opened, leaving its
// entry without data, and the parallel writer leaves the very same archive.
TEST_F(ArchiveTest, EntryThatCannotBeOpenedStopsTheWalkAndKeepsTheArchiveReadable) {
  const fs::path root = dir_.path() / "staged";
  make_tree(root, {{"a", "<dir>"}, {"a/first.log", log_text(300000, 9)}, {"b/later.log", "later"}});
  for (int i = 0; i < 40; ++i) write_file(root / "a" / ("f" + std::to_string(i) + ".log"), log_text(20000, i));
  fs::create_symlink(root / "nowhere", root / "a" / "unopenable.log");
  std::string one_thread;
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const std::string zip_path = (work() / ("partial-" + std::to_string(threads) + ".zip")).string();
    zipFile archive = zipOpen(zip_path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(archive, nullptr);
    packaging::PackOptions options;
    options.threads = threads;
    EXPECT_FALSE(packaging::add_folder_to_zip(root.string(), root.string(), archive, options));
    zipClose(archive, nullptr);

    ZipArchive zip = read_zip(zip_path);
    expect_fixed_settings(zip);
    Tree got = contents(zip);
    EXPECT_EQ(got.at("a\\"), "<dir>");
    EXPECT_EQ(got.at("a\\unopenable.log"), "");
    EXPECT_EQ(zip.entries.back().name, "a\\unopenable.log") << "nothing is added after the failing entry";
    expect_unzip_accepts(zip_path);
    if (threads == 1) one_thread = read_file(zip_path);
    else EXPECT_TRUE(read_file(zip_path) == one_thread) << "the parallel writer left another archive";
  }
}

// Byte for byte the one-thread archive, whatever the tree's shape: sizes
// around the read and deflate buffers, text and noise, deep and empty
// folders, many small files, names outside ASCII.
TEST_F(ArchiveTest, ParallelArchiveIsByteIdentical) {
  Tree tree{{"empty.log", ""}, {"one.log", "x"}, {"old", "<dir>"}, {"deep/er/est/x.txt", log_text(5000, 1)},
            {"\xE6\x97\xA5\xE5\xBF\x97.log", log_text(70000, 2)}};
  for (std::size_t size : {16383u, 16384u, 16385u, 65535u, 65536u, 65537u, 1000000u, 4000000u}) {
    tree["sizes/text-" + std::to_string(size) + ".log"] = log_text(size, static_cast<unsigned>(size));
    std::string noise(size, '\0');
    unsigned x = static_cast<unsigned>(size);
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    tree["sizes/noise-" + std::to_string(size) + ".dmp"] = noise;
  }
  for (int i = 0; i < 300; ++i) tree["many/f" + std::to_string(i % 7) + "/" + std::to_string(i) + ".log"] = log_text(i * 13, i);
  // Small logs, most of them deflated while later ones are still copied.
  for (int i = 0; i < 2000; ++i) {
    const std::string folder = i % 3 == 0 ? "" : "small/s" + std::to_string(i % 5) + (i % 2 ? "/deeper/" : "/");
    tree[folder + "small-" + std::to_string(i) + ".log"] = log_text(4096, 1000 + i);
  }
  make_tree(logs("Logs"), tree);
  make_tree(logs("Other"), {{"a.log", log_text(100, 3)}});
  std::string expected;
  // The last run holds little deflated ahead: the writer deflates the rest.
  const std::vector<std::pair<unsigned, uint64_t>> runs{{1, 4u << 20}, {2, 4u << 20}, {4, 4u << 20}, {15, 4u << 20}, {4, 16384}};
  for (const auto& [threads, budget] : runs) {
    SCOPED_TRACE(std::to_string(threads) + " threads, budget " + std::to_string(budget));
    packaging::PackOptions options;
    options.threads = threads;
    options.budget_per_thread = budget;
    // However many workers the machine lets in, and when.
    options.follow_idle = threads > 1;
    options.active = threads == 15 ? 1 : 0;
    Outcome o = pack({logs("Logs").string(), logs("Other").string()}, "game", "player1", options);
    ASSERT_TRUE(o.result);
    const std::string bytes = read_file(o.zip_path);
    if (threads == 1) {
      expected = bytes;
      expect_fixed_settings(read_zip(o.zip_path));
    } else {
      EXPECT_EQ(bytes.size(), expected.size());
      EXPECT_TRUE(bytes == expected) << "the archive differs from the one-thread archive";
    }
    fs::remove(o.zip_path);
  }
}

// While later files are still being copied, earlier ones are deflated:
// the failure rules of the copy hold all the same. A staged file that
// vanishes between its copy and its deflate is not in the archive; a later
// log folder's copy that fails leaves the earlier folder's file, never an
// entry deflated from something else.
TEST_F(ArchiveTest, DeflatingDuringTheCopyKeepsTheCopysFailureRules) {
  make_tree(logs("A/Logs"), {{"same.log", "from A"}, {"keep.log", log_text(5000, 1)}, {"gone.log", "gone"}});
  make_tree(logs("B/Logs"), {{"other.log", log_text(7000, 2)}, {"replaced.log", "from B"}});
  make_tree(logs("A/Logs"), {{"replaced.log", "from A"}});
  fs::create_symlink("/proc/self/mem", logs("B/Logs/same.log"));
  for (int i = 0; i < 200; ++i) write_file(logs("B/Logs") / ("n" + std::to_string(i) + ".log"), log_text(3000, i));
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    packaging::PackOptions options;
    options.threads = threads;
    std::atomic<int> vanished{0};
    options.between_copy_and_deflate = [&vanished](const std::string& staged) {
      if (fs::path(staged).filename() == "gone.log" && fs::remove(staged)) ++vanished;
    };
    Outcome o = pack({logs("A/Logs").string(), logs("B/Logs").string()}, "game", "player1", options);
    EXPECT_TRUE(o.result) << o.out;
    const Tree got = contents(read_zip(o.zip_path));
    EXPECT_EQ(got.at("Logs\\same.log"), "from A");
    EXPECT_EQ(got.at("Logs\\replaced.log"), "from B");
    EXPECT_EQ(got.at("Logs\\keep.log"), log_text(5000, 1));
    EXPECT_EQ(got.at("Logs\\n199.log"), log_text(3000, 199));
    if (threads > 1) {
      EXPECT_EQ(vanished, 1);
      EXPECT_EQ(got.count("Logs\\gone.log"), 0u);
    }
    EXPECT_EQ(got.size(), threads > 1 ? 205u : 206u);
    fs::remove(o.zip_path);
  }
}

// Deflating during the copy only saves the writer work: when it throws (a
// result that finds no memory, say), the copy stands and the writer
// deflates that file itself.
TEST_F(ArchiveTest, ADeflateDuringTheCopyThatThrowsLeavesTheFileToTheWriter) {
  Tree tree;
  for (int i = 0; i < 100; ++i) tree["n" + std::to_string(i) + ".log"] = log_text(3000, i);
  make_tree(logs("Logs"), tree);
  packaging::PackOptions options;
  options.threads = 4;
  std::atomic<int> thrown{0};
  options.between_copy_and_deflate = [&thrown](const std::string& staged) {
    if (fs::path(staged).filename() == "n7.log") {
      ++thrown;
      throw std::bad_alloc();
    }
  };
  Outcome o = pack({logs("Logs").string()}, "game", "player1", options);
  EXPECT_EQ(thrown, 1);
  EXPECT_TRUE(o.result) << o.out;
  Tree got = contents(read_zip(o.zip_path));
  got.erase("Logs\\");
  Tree want;
  for (const auto& [name, data] : tree) want["Logs\\" + name] = data;
  EXPECT_EQ(got, want);
}

// Blocks still waiting for a worker when an earlier one fails run after the
// writer has given up and gone; they must need nothing of it.
TEST_F(ArchiveTest, BlocksLeftRunningAfterAFailureOutliveTheWriter) {
  const fs::path root = dir_.path() / "staged";
  make_tree(root, {{"big.dmp", log_text(9 << 20, 7)}});
  const std::string zip_path = (work() / "outlived.zip").string();
  zipFile archive = zipOpen(zip_path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(archive, nullptr);
  packaging::PackOptions options;
  options.threads = 4;
  std::atomic<int> late{0};
  options.deflate_block = [&late](packaging::Deflater& deflater, const std::string& path, uint64_t offset,
                                  std::size_t length, bool last) {
    if (offset == (1u << 20)) throw std::runtime_error("a worker failed");
    if (offset >= (2u << 20)) {
      // Keeps the workers busy until the writer has seen the failure.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ++late;
    }
    return deflater.block(path, offset, length, last);
  };
  EXPECT_FALSE(packaging::add_folder_to_zip(root.string(), root.string(), archive, options));
  EXPECT_EQ(late, 7) << "the pool runs every block it was given before it stops";
  zipClose(archive, nullptr);
  expect_unzip_accepts(zip_path);
}

// A worker that fails in the middle of a file split into blocks: the
// archive keeps everything before the failing entry whole, the failing
// entry holds the blocks before the failure as a valid stream, and
// nothing comes after it.
TEST_F(ArchiveTest, ABlockThatFailsEndsItsEntryWholeAndTheWalk) {
  const fs::path root = dir_.path() / "staged";
  const std::string dump = log_text(9 << 20, 6);
  make_tree(root, {{"a/first.log", log_text(50000, 1)}, {"b/big.dmp", dump}, {"c/later.log", log_text(50000, 2)}});
  const std::string zip_path = (work() / "failed-block.zip").string();
  zipFile archive = zipOpen(zip_path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(archive, nullptr);
  packaging::PackOptions options;
  options.threads = 4;
  const uint64_t failing = 4u << 20;
  options.deflate_block = [failing](packaging::Deflater& deflater, const std::string& path, uint64_t offset,
                                    std::size_t length, bool last) {
    if (offset == failing) throw std::runtime_error("a worker failed");
    return deflater.block(path, offset, length, last);
  };
  EXPECT_FALSE(packaging::add_folder_to_zip(root.string(), root.string(), archive, options));
  zipClose(archive, nullptr);

  expect_unzip_accepts(zip_path);
  const ZipArchive zip = read_zip(zip_path);
  ASSERT_FALSE(zip.entries.empty());
  EXPECT_EQ(zip.entries.back().name, "b\\big.dmp") << "nothing is added after the failing entry";
  for (const ZipEntry& e : zip.entries) {
    SCOPED_TRACE(e.name);
    if (e.name == "b\\big.dmp") {
      EXPECT_EQ(e.data.size(), failing);
      EXPECT_TRUE(e.data == dump.substr(0, failing)) << "the blocks before the failure";
    } else if (e.name == "a\\first.log") {
      EXPECT_EQ(e.data, log_text(50000, 1));
    } else if (e.name == "c\\later.log") {
      EXPECT_EQ(e.data, log_text(50000, 2));
    }
  }
}

// A large file is deflated in blocks on every core: another stream, still
// a valid entry of the right data, and hardly larger.
TEST_F(ArchiveTest, LargeFilesAreDeflatedInBlocks) {
  std::string dump = log_text(9 << 20, 4);
  unsigned x = 7;
  for (std::size_t i = 0; i < dump.size(); i += 3) dump[i] = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  make_tree(logs("Big"), {{"crash.dmp", dump}, {"small.log", log_text(50000, 5)}});
  uint64_t sizes[2] = {0, 0};
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    packaging::PackOptions options;
    options.threads = threads;
    Outcome o = pack({logs("Big").string()}, "game", "player1", options);
    ASSERT_TRUE(o.result);
    expect_unzip_accepts(o.zip_path);
    ZipArchive zip = read_zip(o.zip_path);
    expect_fixed_settings(zip);
    for (const ZipEntry& e : zip.entries) {
      if (e.name == "Big\\crash.dmp") {
        EXPECT_EQ(e.data, dump);
        sizes[threads == 1 ? 0 : 1] = e.compressed_size;
      }
    }
    fs::remove(o.zip_path);
  }
  ASSERT_GT(sizes[0], 0u);
  std::printf("crash.dmp: %llu bytes in one stream, %llu in blocks\n", static_cast<unsigned long long>(sizes[0]),
              static_cast<unsigned long long>(sizes[1]));
  EXPECT_NE(sizes[0], sizes[1]) << "not split";
  EXPECT_LT(static_cast<double>(sizes[1]), static_cast<double>(sizes[0]) * 1.01);
}

// The copy of an unreadable subfolder is made before its listing fails,
// so the archive shows the folder, empty. Root reads every folder: the
// unprivileged run covers this.
TEST_F(ArchiveTest, UnreadableSubfolderIsAnEmptyFolderEntry) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  make_tree(logs("Logs"), {{"a.log", "a"}, {"locked/secret.log", "s"}});
  fs::permissions(logs("Logs/locked"), fs::no_perms);
  Outcome o = pack({logs("Logs").string()});
  fs::permissions(logs("Logs/locked"), fs::owner_all);
  ASSERT_TRUE(o.result);
  ZipArchive zip = read_zip(o.zip_path);
  expect_fixed_settings(zip);
  EXPECT_EQ(contents(zip), (Tree{{"Logs\\", "<dir>"}, {"Logs\\a.log", "a"}, {"Logs\\locked\\", "<dir>"}}));
  expect_unzip_accepts(o.zip_path);
}

// Entries that need Zip64 sizes. Slow (deflates 4 GiB each), so opt-in.
class LargeArchiveTest : public ArchiveTest {
 protected:
  void SetUp() override {
    if (std::getenv("SNAGPOST_LARGE_TESTS") == nullptr) GTEST_SKIP() << "set SNAGPOST_LARGE_TESTS=1 to run";
    ArchiveTest::SetUp();
    fs::create_directories(logs("Big"));
  }
  void check(const Outcome& o, uint64_t size) {
    ASSERT_TRUE(o.result);
    ProcessResult r = run_process({"unzip", "-tq", o.zip_path}, RunOptions{"", {}, 900});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    ZipArchive zip = read_zip(o.zip_path, false);
    ASSERT_EQ(zip.entries.size(), 2u);
    EXPECT_EQ(zip.entries[1].uncompressed_size, size);
    EXPECT_TRUE(zip.entries[1].zip64);
    EXPECT_TRUE(zip.entries[1].crc_ok);
  }
};

TEST_F(LargeArchiveTest, FileOfFourGibibytesIsStoredWithZip64) {
  const uint64_t size = (uint64_t{1} << 32) + 100;
  {
    std::ofstream sparse((logs("Big") / "huge.dmp").string(), std::ios::binary);
    sparse.seekp(static_cast<std::streamoff>(size - 1));
    sparse.put('x');
  }
  check(pack({logs("Big").string()}), size);
}

// Deflate makes random data a little larger: just under 4 GiB in, more
// than 4 GiB out, so the entry needs Zip64 although the file does not.
TEST_F(LargeArchiveTest, IncompressibleFileJustUnderFourGibibytes) {
  const uint64_t size = 4294967294u;
  {
    std::ofstream out((logs("Big") / "noise.dmp").string(), std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 88172645463325252u;
    for (uint64_t written = 0; written < size;) {
      for (uint64_t& v : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        v = x;
      }
      const uint64_t n = std::min<uint64_t>(block.size() * 8, size - written);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  check(pack({logs("Big").string()}), size);
}

}  // namespace

namespace {

// The archive's own write buffer against a plain model of a file: minizip
// writes on, goes back to patch a header (inside the buffer, or behind it
// on disk), and writes blocks larger than the buffer. Whatever the mix,
// the file holds what was written where it was written.
TEST(ArchiveFileTest, WritesAndSeeksLandWhereTheyWouldInAPlainFile) {
  testsupport::TempDir dir("archive-file");
  zlib_filefunc64_def functions;
  packaging::fill_archive_file_functions(&functions);
  const std::string path = (dir.path() / "a.zip").string();
  voidpf f = functions.zopen64_file(functions.opaque, path.c_str(),
                                    ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_CREATE);
  ASSERT_NE(f, nullptr);
  std::string model;
  uint64_t at = 0;
  unsigned seed = 7;
  auto next = [&seed](unsigned bound) { return ((seed = seed * 1103515245u + 12345u) >> 8 & 0xFFFFFF) % bound; };
  for (int step = 0; step < 400; ++step) {
    const unsigned kind = next(10);
    if (kind < 6) {
      // Mostly small writes, now and then one over the buffer's size.
      const std::size_t size = kind == 0 ? 1500000 + next(700000) : next(40000);
      std::string data(size, '\0');
      for (char& c : data) c = static_cast<char>(next(256));
      ASSERT_EQ(functions.zwrite_file(functions.opaque, f, data.data(), static_cast<uLong>(size)), size);
      if (model.size() < at + size) model.resize(at + size);
      model.replace(at, size, data);
      at += size;
    } else if (kind < 9) {
      // A header a little or a long way behind is patched, and the writing
      // goes on at the end.
      const uint64_t back = std::min<uint64_t>(at, kind == 6 ? next(64) : next(3000000));
      ASSERT_EQ(functions.zseek64_file(functions.opaque, f, at - back, ZLIB_FILEFUNC_SEEK_SET), 0);
      const std::size_t size = std::min<uint64_t>(back, 1 + next(30));
      const std::string patch(size, static_cast<char>('a' + next(26)));
      ASSERT_EQ(functions.zwrite_file(functions.opaque, f, patch.data(), static_cast<uLong>(size)), size);
      model.replace(at - back, size, patch);
      ASSERT_EQ(functions.ztell64_file(functions.opaque, f), at - back + size);
      ASSERT_EQ(functions.zseek64_file(functions.opaque, f, 0, ZLIB_FILEFUNC_SEEK_END), 0);
      at = model.size();
    } else {
      at = next(static_cast<unsigned>(model.size()) + 1);
      ASSERT_EQ(functions.zseek64_file(functions.opaque, f, at, ZLIB_FILEFUNC_SEEK_SET), 0);
    }
    ASSERT_EQ(functions.ztell64_file(functions.opaque, f), at);
  }
  ASSERT_EQ(functions.zclose_file(functions.opaque, f), 0);
  const std::string got = read_file(path);
  EXPECT_EQ(got.size(), model.size());
  EXPECT_TRUE(got == model);
}

// A disk that takes nothing: the buffer hides the failure from the write
// that fills it, never from the writes after it nor from the close, so
// minizip's entry or its zipClose fails and the archive is not taken for
// whole.
TEST(ArchiveFileTest, AWriteTheDiskRefusesShowsInLaterWritesAndTheClose) {
  if (!fs::exists("/dev/full")) SNAGPOST_SKIP_OUTSIDE_CI("this system has no /dev/full");
  zlib_filefunc64_def functions;
  packaging::fill_archive_file_functions(&functions);
  const int create = ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_CREATE;
  const std::string small(100, 'x'), large(3u << 20, 'y');
  voidpf f = functions.zopen64_file(functions.opaque, "/dev/full", create);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(functions.zwrite_file(functions.opaque, f, small.data(), 100), 100u) << "held in the buffer";
  EXPECT_EQ(functions.zwrite_file(functions.opaque, f, large.data(), static_cast<uLong>(large.size())), 0u);
  EXPECT_EQ(functions.zwrite_file(functions.opaque, f, small.data(), 100), 0u) << "the failure is kept";
  EXPECT_NE(functions.zerror_file(functions.opaque, f), 0);
  EXPECT_NE(functions.zclose_file(functions.opaque, f), 0);
  // Nothing but a buffered write: the close is where it shows.
  f = functions.zopen64_file(functions.opaque, "/dev/full", create);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(functions.zwrite_file(functions.opaque, f, small.data(), 100), 100u);
  EXPECT_NE(functions.zclose_file(functions.opaque, f), 0);
  // minizip on top: the archive's close says so.
  zipFile zip = zipOpen2_64("/dev/full", APPEND_STATUS_CREATE, nullptr, &functions);
  ASSERT_NE(zip, nullptr);
  zip_fileinfo info = {};
  ASSERT_EQ(zipOpenNewFileInZip(zip, "a.log", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6), ZIP_OK);
  zipWriteInFileInZip(zip, small.data(), 100);
  zipCloseFileInZip(zip);
  EXPECT_NE(zipClose(zip, nullptr), ZIP_OK);
  // Nor does it open an archive to read or to add to.
  EXPECT_EQ(functions.zopen64_file(functions.opaque, "/dev/full", ZLIB_FILEFUNC_MODE_READ), nullptr);
}

}  // namespace

namespace {

// What is deflated ahead is handed over once, only for the copy it was
// made from: a later copy, a failed one, a changed size or no room drop it.
TEST(DeflateAheadTest, AResultIsTakenOnceAndOnlyForTheCopyItCameFrom) {
  testsupport::TempDir dir("ahead");
  const std::string path = (dir.path() / "a.log").string();
  const std::string text = log_text(20000, 4);
  write_file(path, text);
  packaging::Deflater deflater;
  const packaging::Deflated whole = deflater.file(path);

  packaging::DeflateAhead roomy(1u << 20, 1u << 20);
  roomy.copied(path, true, deflater);
  EXPECT_GT(roomy.held(), 0u);
  std::optional<packaging::Deflated> d = roomy.take(path, text.size());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->data == whole.data);
  EXPECT_EQ(d->crc, whole.crc);
  EXPECT_EQ(roomy.held(), 0u);
  EXPECT_FALSE(roomy.take(path, text.size())) << "taken twice";
  // From the bytes the copy kept: the very same entry, the staged file unread.
  roomy.copied((dir.path() / "never-read.log").string(), true, deflater, text);
  d = roomy.take((dir.path() / "never-read.log").string(), text.size());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->data == whole.data);
  EXPECT_EQ(d->crc, whole.crc);
  EXPECT_EQ(d->data_type, whole.data_type);

  roomy.copied(path, true, deflater);
  EXPECT_FALSE(roomy.take(path, text.size() + 1)) << "the file has another size now";
  roomy.copied(path, true, deflater);
  roomy.copied(path, false, deflater);
  EXPECT_FALSE(roomy.take(path, text.size())) << "a failed copy may have left something else";

  // Full: a later copy of a file drops the file's earlier result even when
  // there is no room to deflate the new copy (of the same size).
  const std::string other = (dir.path() / "b.log").string();
  write_file(other, log_text(60000, 6));
  packaging::DeflateAhead tight(whole.data.size() + 1, 1u << 20);
  tight.copied(path, true, deflater);
  tight.copied(other, true, deflater);  // fits beside the first, and fills the room
  write_file(path, log_text(20000, 5));
  tight.copied(path, true, deflater);
  EXPECT_FALSE(tight.take(path, text.size())) << "the earlier copy's result outlived a later copy";
  EXPECT_TRUE(tight.take(other, 60000));

  packaging::DeflateAhead small(1u << 20, 100);
  small.copied(path, true, deflater);
  EXPECT_FALSE(small.take(path, text.size())) << "larger files are deflated in blocks";
}

}  // namespace
