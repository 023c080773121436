// A big log on the desk: its line index on real files (the same lines as a
// whole read, rebuilt when damaged or stale, evicted past its bound), the
// end view's true last line, the log lane beside the other pages, and
// entry names in the code page their archive was packed in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "inbox/desk/log_view.h"
#include "inbox/logs/line_index.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/inbox_process.h"
#include "tests/inbox/zip_fixture.h"
#include "tests/support/process.h"

namespace testsupport {
namespace {

using inbox::Level;
using inbox::LineIndexes;
using inbox::LineIndexLimits;
using inbox::LogScan;
using inbox::ScanRequest;

// A game's log, made fast: levels as a game writes them, Windows line
// ends, an escaped line, a GBK line and one past any cap, and no '\n' after
// its last line.
std::string game_log(std::size_t bytes) {
  static const char* const kLevels[] = {"INFO", "INFO", "DEBUG", "WARN", "INFO", "ERROR", "INFO", "INFO"};
  std::string log;
  log.reserve(bytes + 256);
  char line[160];
  for (unsigned n = 1; log.size() < bytes; ++n) {
    const unsigned h = n * 2654435761u;
    const int size = std::snprintf(line, sizeof line, "2026-12-01 10:%02u:%02u.%03u [%s] [T%u] frame %u rendered in %ums\r\n",
                                   h % 60, (h >> 8) % 60, (h >> 16) % 1000, kLevels[(h >> 24) % 8], (h >> 4) % 16, n,
                                   (h >> 12) % 90);
    log.append(line, static_cast<std::size_t>(size));
    if (n % 5000 == 0) log += "\x1b[31m[ERR\x1b[0mOR] coloured\r\n";
    if (n % 7919 == 0) log += "\xC8\xD5\xD6\xBE [WARN] \xCD\xF8\xC2\xE7 needle\r\n";  // 日志 [WARN] 网络, in GBK
    if (n % 20011 == 0) log += "[E] long " + std::string(3000, 'x') + " needle\n";
  }
  return log + "2026-12-01 23:59:59.999 [FATAL] the very last line";
}

// Indexes in the test's folder, an access point every span bytes.
LineIndexLimits limits_in(const TempDir& dir, uint64_t span = 1 << 20) {
  LineIndexLimits limits;
  limits.folder = (dir.path() / "index").string();
  limits.span = span;
  return limits;
}

std::string zip_of(const TempDir& dir, const std::string& name, const std::string& text) {
  const fs::path path = dir.path() / (name + ".zip");
  stored_entry_zip({{"Logs/game.log", text}}, path);
  return path.string();
}

void expect_same(const LogScan& a, const LogScan& b, const std::string& what) {
  EXPECT_EQ(a.lines, b.lines) << what;
  EXPECT_EQ(a.charset, b.charset) << what;
  EXPECT_EQ(a.marked, b.marked) << what;
  EXPECT_EQ(a.marked_count, b.marked_count) << what;
  EXPECT_EQ(a.found, b.found) << what;
  EXPECT_EQ(a.first_found, b.first_found) << what;
  EXPECT_EQ(a.end_view, b.end_view) << what;
  ASSERT_EQ(a.page.size(), b.page.size()) << what;
  for (std::size_t i = 0; i < a.page.size(); ++i) {
    const auto &x = a.page[i], &y = b.page[i];
    ASSERT_TRUE(x.number == y.number && x.text == y.text && x.cut == y.cut && x.level == y.level && x.hit == y.hit)
        << what << ": line " << x.number << " \"" << x.text << "\" against " << y.number << " \"" << y.text << "\"";
  }
}

TEST(LineIndexTest, ActionsReadTheSameLinesWithAndWithoutTheIndex) {
  TempDir dir("line-index");
  const std::string text = game_log(1200u << 10);
  const std::string deflated = zip_of(dir, "game", text);
  const fs::path stored_zip = dir.path() / "stored.zip";
  // The same log stored, not deflated: read by offset.
  write_file(dir.path() / "stored.py", "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED)\n"
                                       "z.write(sys.argv[2],'game.log')\nz.close()\n");
  write_file(dir.path() / "game.log", text);
  run_process({"python3", (dir.path() / "stored.py").string(), stored_zip.string(), (dir.path() / "game.log").string()});
  const LineIndexLimits limits = limits_in(dir, 64 << 10);  // many access points in a small log
  LineIndexes indexes(limits);
  const struct {
    const char* what;
    std::size_t from;
    std::string find;
    Level at_least;
    std::string charset;
    std::size_t page_lines;
  } cases[] = {
      {"the end", 0, "", Level::None, "", 2000},
      {"the start", 1, "", Level::None, "", 2000},
      {"a page in the middle", 9001, "", Level::None, "", 2000},
      {"a page at an index line", 64 * 300 + 1, "", Level::None, "", 100},
      {"past the end", 1u << 29, "", Level::None, "", 2000},
      {"errors at the end", 0, "", Level::Error, "", 2000},
      {"fatal only", 0, "", Level::Fatal, "", 2000},
      {"warnings from a line", 6789, "", Level::Warn, "", 500},
      {"find ASCII in any case", 0, "NEEDLE", Level::None, "", 2000},
      {"find across an escape", 1, "error] col", Level::None, "", 2000},
      {"find in GBK text", 0, "\xE7\xBD\x91\xE7\xBB\x9C", Level::None, "GBK", 2000},
      {"find, errors, from a line", 777, "rendered in 4", Level::Error, "", 300},
      {"a small end page", 0, "", Level::None, "SHIFT_JIS", 7},
  };
  for (const std::string& archive : {deflated, stored_zip.string()}) {
    for (const auto& c : cases) {
      ScanRequest request;
      request.from = c.from;
      request.find = c.find;
      request.at_least = c.at_least;
      request.charset = c.charset;
      request.page_lines = c.page_lines;
      request.line_bytes = 1000;  // the long lines are cut
      const auto whole = inbox::scan_entry(archive, 0, request);
      const auto indexed = inbox::scan_entry(archive, 0, request, &indexes);
      ASSERT_TRUE(whole && indexed);
      expect_same(*indexed, *whole, std::string(c.what) + " in " + archive);
      EXPECT_TRUE(fs::exists(indexes.file_of(archive, 0, indexed->charset, 1000))) << c.what;
    }
  }
}

TEST(LineIndexTest, AThirtyMegabyteLogEndsWithItsLastLine) {
  TempDir dir("line-index");
  const std::string text = game_log(30u << 20);
  const std::string archive = zip_of(dir, "game", text);
  const LineIndexLimits limits = limits_in(dir);
  LineIndexes indexes(limits);
  ScanRequest request;
  const auto first = inbox::scan_entry(archive, 0, request, &indexes);
  ASSERT_TRUE(first);
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  EXPECT_EQ(first->lines, lines);
  ASSERT_FALSE(first->page.empty());
  EXPECT_EQ(first->page.back().number, lines);
  EXPECT_EQ(first->page.back().text, "2026-12-01 23:59:59.999 [FATAL] the very last line");
  EXPECT_TRUE(first->end_view);
  const auto kept = indexes.get(archive, 0, first->charset, request.line_bytes);
  ASSERT_TRUE(kept);
  EXPECT_GE(kept->points.size(), 25u) << "an access point about every MiB";
  EXPECT_LT(fs::file_size(indexes.file_of(archive, 0, first->charset, request.line_bytes)), limits.max_entry_bytes);
  // A page deep inside, read from its access point, is the log's own lines.
  request.from = lines / 2;
  request.page_lines = 3;
  const auto middle = inbox::scan_entry(archive, 0, request, &indexes);
  ASSERT_TRUE(middle && middle->page.size() == 3);
  std::size_t at = 0;
  for (std::size_t n = 1; n < lines / 2; ++n) at = text.find('\n', at) + 1;
  EXPECT_EQ(middle->page[0].text + "\r\n", text.substr(at, text.find('\n', at) - at + 1));
  // A find over all of it, read in parts at once, counts every hit once.
  std::size_t hits = 0, first_hit = 0, number = 1;
  for (std::size_t from = 0; from < text.size(); ++number) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    if (std::string_view(text).substr(from, end - from).find("needle") != std::string_view::npos) {
      ++hits;
      if (first_hit == 0) first_hit = number;
    }
    from = end + 1;
  }
  request.from = 0;
  request.find = "NEEDLE";
  const auto found = inbox::scan_entry(archive, 0, request, &indexes);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->found, hits);
  EXPECT_EQ(found->first_found, first_hit);
  EXPECT_GT(hits, 50u);
}

// The index file is never taken on trust: whatever is wrong with it, the
// next read builds it anew and reads right.
TEST(LineIndexTest, ADamagedStaleOrTruncatedIndexIsRebuilt) {
  TempDir dir("line-index");
  const std::string text = game_log(1u << 20);
  const std::string archive = zip_of(dir, "game", text);
  LineIndexes indexes(limits_in(dir, 32 << 10));
  const std::string file = indexes.file_of(archive, 0, "WINDOWS-1252", 65536);
  ASSERT_TRUE(indexes.get(archive, 0, "WINDOWS-1252", 65536));
  const std::string good = read_file(file);
  const struct {
    const char* what;
    std::function<void()> harm;
  } harms[] = {
      {"cut in half", [&] { write_file(file, good.substr(0, good.size() / 2)); }},
      {"empty", [&] { write_file(file, ""); }},
      {"a byte flipped", [&] {
         std::string bad = good;
         bad[bad.size() - 100] ^= 0x55;
         write_file(file, bad);
       }},
      {"garbage", [&] { write_file(file, std::string(5000, '\xff')); }},
      {"its checksum mended over a wrong count", [&] {
         // A body that checks out but whose line starts run past the entry.
         std::string bad = good;
         for (std::size_t i = bad.size() / 3; i < bad.size() / 3 + 64; ++i) bad[i] = '\x7f';
         const std::string body = bad.substr(20);
         const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
         for (int i = 0; i < 4; ++i) bad[16 + i] = static_cast<char>(crc >> (8 * i) & 0xFF);
         write_file(file, bad);
       }},
      {"the archive rewritten with other lines", [&] {
         stored_entry_zip({{"Logs/game.log", text + "\none more line [ERROR]"}}, archive);
       }},
  };
  ScanRequest request;
  for (const auto& h : harms) {
    h.harm();
    const auto whole = inbox::scan_entry(archive, 0, request);
    const auto indexed = inbox::scan_entry(archive, 0, request, &indexes);
    ASSERT_TRUE(whole && indexed) << h.what;
    expect_same(*indexed, *whole, h.what);
    const auto again = indexes.get(archive, 0, "WINDOWS-1252", 65536);
    ASSERT_TRUE(again) << h.what;
    EXPECT_EQ(again->lines, whole->lines) << h.what;
  }
  // Only the archive's size and time changed: stale too.
  const std::string prior = read_file(file);
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
  ASSERT_TRUE(indexes.get(archive, 0, "WINDOWS-1252", 65536));
  EXPECT_NE(read_file(file), prior);
}

TEST(LineIndexTest, TheDiskBoundEvictsTheLeastRecentlyUsed) {
  TempDir dir("line-index");
  std::vector<std::string> archives;
  for (int i = 0; i < 5; ++i) archives.push_back(zip_of(dir, "a" + std::to_string(i), game_log(400u << 10)));
  LineIndexLimits limits = limits_in(dir, 16 << 10);
  {
    LineIndexes probe(limits);
    ASSERT_TRUE(probe.get(archives[0], 0, "WINDOWS-1252", 65536));
  }
  const uint64_t one = fs::file_size(LineIndexes(limits).file_of(archives[0], 0, "WINDOWS-1252", 65536));
  limits.max_bytes = one * 3 + one / 2;  // room for three
  LineIndexes indexes(limits);
  auto kept = [&](int i) { return fs::exists(indexes.file_of(archives[i], 0, "WINDOWS-1252", 65536)); };
  for (int i : {0, 1, 2, 0, 3}) ASSERT_TRUE(indexes.get(archives[i], 0, "WINDOWS-1252", 65536));
  EXPECT_TRUE(kept(0) && kept(2) && kept(3));
  EXPECT_FALSE(kept(1)) << "the least recently used went";
  uint64_t total = 0;
  for (const auto& f : fs::directory_iterator(limits.folder)) total += fs::file_size(f.path());
  EXPECT_LE(total, limits.max_bytes);
  // An erased archive's index goes at the next sweep: it holds its lines.
  fs::remove(archives[2]);
  ASSERT_TRUE(indexes.get(archives[1], 0, "WINDOWS-1252", 65536));
  EXPECT_FALSE(kept(2));
  EXPECT_TRUE(kept(0) && kept(1) && kept(3));
  // An entry whose index would pass the bound for one has none, and is
  // read whole, right.
  limits.max_entry_bytes = 2000;
  LineIndexes small(limits);
  EXPECT_FALSE(small.get(archives[4], 0, "WINDOWS-1252", 65536));
  EXPECT_FALSE(fs::exists(small.file_of(archives[4], 0, "WINDOWS-1252", 65536)));
  ScanRequest request;
  const auto whole = inbox::scan_entry(archives[4], 0, request);
  const auto bounded = inbox::scan_entry(archives[4], 0, request, &small);
  ASSERT_TRUE(whole && bounded);
  expect_same(*bounded, *whole, "over the bound");
}

class LogReadDeskTest : public BackendTest {
 protected:
  // The service with a storage folder, its index folder in the test's.
  std::unique_ptr<Inbox> start(const TempDir& storage, std::vector<std::string> flags = {}) {
    flags.push_back("--db=" + database());
    flags.push_back("--storage=" + storage.str());
    flags.push_back("--log-index=" + (dir_.path() / "log-index").string());
    return std::unique_ptr<Inbox>(new Inbox(flags));
  }
  void post(const Inbox& inbox, const std::string& zip, int times = 1) {
    for (int i = 0; i < times; ++i) {
      nlohmann::json doc = nlohmann::json::parse(kDocument);
      doc["logurl"] = "ftp://h/" + zip;
      ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);
    }
  }
};

// A long log opens where it ends: the report page links to the end view's
// end, which is the log's last line.
TEST_P(LogReadDeskTest, ALongLogOpensAtItsTrueLastLine) {
  TempDir storage("storage");
  std::string log;
  for (int n = 1; n <= 5000; ++n) log += "12:00:00 INFO frame " + std::to_string(n) + "\r\n";
  log += "12:00:01 FATAL crash in the render thread\r\n";
  for (int n = 0; n < 30; ++n) log += "12:00:01 INFO   at frame " + std::to_string(n) + "\r\n";
  stored_entry_zip({{"Logs/game.log", log}}, storage.path() / "logs.zip");
  auto inbox = start(storage);
  post(*inbox, "logs.zip");
  const HttpReply report = inbox->get("/reports/1");
  std::smatch link;
  ASSERT_TRUE(std::regex_search(report.body, link, std::regex("class=\"entry-link\" href=\"([^\"]+)\"")));
  EXPECT_EQ(link[1].str().substr(link[1].str().size() - 4), "#end") << "the link opens the log at its end";
  const std::string entry = link[1].str().substr(0, link[1].str().find('#'));
  for (int pass = 0; pass < 2; ++pass) {  // building its index, and by it
    const std::string page = inbox->get(entry).body;
    const std::size_t last = page.rfind("<tr id=\"L");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(page.substr(last, 14), "<tr id=\"L5031\"") << "the log's last line is the page's";
    EXPECT_NE(page.find("at frame 29"), std::string::npos);
    const std::size_t end = page.find("id=\"end\"");
    EXPECT_TRUE(end != std::string::npos && end > last) << "what #end names follows the last line";
  }
}

// Six reads of a big log at once, and a queue of them, hold up no other
// page: the log lane has its own threads. The group page answers while
// most of the log reads still wait, where the shared pool had it wait for
// all of them (a hang bound, not a speed).
TEST_P(LogReadDeskTest, TheLogLaneKeepsOtherPagesAnswering) {
  TempDir storage("storage");
  stored_entry_zip({{"Logs/game.log", game_log(3u << 20)}}, storage.path() / "logs.zip");
  auto inbox = start(storage, {"--no-log-index", "--log-threads=1", "--log-queue=64", "--pool-threads=2"});
  post(*inbox, "logs.zip");
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  const int kReads = 12;
  for (int i = 0; i < kReads; ++i) {
    readers.emplace_back([&, i] {
      inbox->get("/reports/1/entries/0?find=frame+" + std::to_string(i));
      ++done;
    });
  }
  // Once one read is done the others are queued behind it, one at a time.
  for (int i = 0; i < 3000 && done.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start_time = std::chrono::steady_clock::now();
  const HttpReply groups = inbox->get("/groups");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  const int finished = done.load();
  for (auto& r : readers) r.join();
  EXPECT_EQ(groups.status, 200);
  EXPECT_LT(finished, kReads / 2) << "the group page waited for the log reads (" << seconds << " s)";
  EXPECT_LT(seconds, 30.0);
}

// Names without the UTF-8 flag are read in the code page that reads them
// all: an archive packed on a Chinese Windows has GBK names. The page
// offers another code page, and the flag wins over both.
TEST_P(LogReadDeskTest, GbkEntryNamesReadRight) {
  TempDir storage("storage");
  // Python writes non-ASCII names as UTF-8 and flags them: the GBK bytes
  // go in over ASCII stand-ins of the same length, unflagged.
  write_file(storage.path() / "pack.py",
             "import zipfile,sys\n"
             "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
             "z.writestr('@@@@/game.log','ok [ERROR] one\\n')\n"
             "z.writestr('@@@@/####.log','two\\n')\n"
             "z.writestr('\\u65e5\\u5fd7/utf8.log','three\\n')\n"
             "z.close()\n"
             "b=open(sys.argv[1],'rb').read()\n"
             "b=b.replace(b'@@@@','\\u65e5\\u5fd7'.encode('cp936')).replace(b'####','\\u7f51\\u7edc'.encode('cp936'))\n"
             "open(sys.argv[1],'wb').write(b)\n");
  run_process({"python3", (storage.path() / "pack.py").string(), (storage.path() / "gbk.zip").string()});
  auto inbox = start(storage);
  post(*inbox, "gbk.zip");
  const std::string page = inbox->get("/reports/1").body;
  EXPECT_NE(page.find(">\xE6\x97\xA5\xE5\xBF\x97/game.log</a>"), std::string::npos) << page.substr(page.find("entries"), 1500);
  EXPECT_NE(page.find(">\xE6\x97\xA5\xE5\xBF\x97/utf8.log</a>"), std::string::npos) << "the flagged name as UTF-8";
  EXPECT_NE(page.find("<option selected>GBK</option>"), std::string::npos);
  const std::string entry = inbox->get("/reports/1/entries/0").body;
  EXPECT_NE(entry.find("<h1 id=\"entry-name\">\xE6\x97\xA5\xE5\xBF\x97/game.log</h1>"), std::string::npos);
  // Read in another code page on request: Big5 reads these bytes as other characters.
  const std::string big5 = inbox->get("/reports/1?names=BIG5").body;
  EXPECT_EQ(big5.find(">\xE6\x97\xA5\xE5\xBF\x97/game.log</a>"), std::string::npos);
  EXPECT_NE(big5.find("<option selected>BIG5</option>"), std::string::npos);
  EXPECT_NE(big5.find(">\xE6\x97\xA5\xE5\xBF\x97/utf8.log</a>"), std::string::npos) << "the flag wins";
  EXPECT_NE(big5.find("href=\"/reports/1/entries/0?names=BIG5#end\""), std::string::npos) << "the log keeps the choice";
  const std::string big5_entry = inbox->get("/reports/1/entries/0?names=BIG5").body;
  EXPECT_EQ(big5_entry.find("<h1 id=\"entry-name\">\xE6\x97\xA5\xE5\xBF\x97/game.log</h1>"), std::string::npos);
  EXPECT_NE(big5_entry.find("name=\"names\" value=\"BIG5\""), std::string::npos);
  // A code page not offered is not used: the detected one is.
  const std::string odd = inbox->get("/reports/1?names=UTF-7").body;
  EXPECT_NE(odd.find("<option selected>GBK</option>"), std::string::npos);
}

SNAGPOST_BACKENDS(LogReadDeskTest);

}  // namespace
}  // namespace testsupport
