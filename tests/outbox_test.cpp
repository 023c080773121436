// The outbox's own rules, on real folders, with the transfers replaced by
// functions that answer as a server would: what is an entry and what is
// not, what a planted entry can make it do, each entry's own tries, the
// limits, the record, and the order of the syncs that make an entry
// outlive a power loss.
#include "outbox/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <sstream>

#include "platform/platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace {

using namespace testsupport;

feedback::PostOutcome answer(long status, int code = 0) {
  feedback::PostOutcome o;
  o.code = code;
  o.status = status;
  return o;
}

class OutboxRulesTest : public testing::Test {
 protected:
  void SetUp() override {
    box_ = outbox::Outbox::open(dir_.str(), errors_);
    ASSERT_TRUE(box_) << errors_.str();
    transfers_.post = [this](const std::string& api, const std::string& document, const std::string& key) {
      posts_.push_back(api + " " + document + " " + key);
      return post_answer_;
    };
    transfers_.upload = [this](const std::string& path, const std::string& name, const std::string& ftp) {
      uploads_.push_back(ftp + " " + name + " " + read_file(path));
      return upload_result_;
    };
    transfers_.now = [this] { return now_; };
  }

  fs::path folder() const { return dir_.path() / outbox::kFolder; }

  // An entry as a run keeps it: made days_ago days ago, with an archive of
  // bytes when given.
  std::string keep(int days_ago, const std::string& bytes = "", const std::string& api = "http://127.0.0.1:9/f") {
    outbox::Record r;
    r.key = platform::random_hex(16);
    r.created = static_cast<long long>(now_) - days_ago * 86400LL;
    r.api = api;
    r.ftp = "127.0.0.1:9/logs";
    r.document = "{\"logurl\":\"\"}";
    std::string zip;
    if (!bytes.empty()) {
      r.state = outbox::Record::State::Upload;
      zip = (work_.path() / ("p-" + std::to_string(counter_++) + "-log-1.zip")).string();
      write_file(zip, bytes);
      r.document_with_log = "{\"logurl\":\"ftp://127.0.0.1:9/logs/a.zip\"}";
    }
    const std::unique_ptr<outbox::Entry> entry = box_->keep(zip, r, errors_);
    EXPECT_TRUE(entry) << errors_.str();
    return entry ? entry->name() : std::string();
  }

  outbox::Record record(const std::string& name) {
    outbox::Record r;
    EXPECT_TRUE(outbox::from_json(read_file(folder() / name / "record.json"), r));
    return r;
  }
  void rewrite(const std::string& name, const outbox::Record& r) {
    ASSERT_TRUE(platform::write_durably((folder() / name / "record.json").string(), outbox::to_json(r)));
  }

  int deliver(const outbox::Limits& limits = outbox::Limits()) {
    return box_->deliver_pending(limits, transfers_, errors_);
  }

  TempDir dir_{"outbox"}, work_{"outbox-work"};
  std::ostringstream errors_;
  std::unique_ptr<outbox::Outbox> box_;
  outbox::Outbox::Transfers transfers_;
  std::vector<std::string> posts_, uploads_;
  feedback::PostOutcome post_answer_ = answer(200);
  int upload_result_ = 0;
  std::time_t now_ = std::time(nullptr);
  int counter_ = 0;
};

TEST_F(OutboxRulesTest, OnlyAnAbsoluteFolderOfTheUsersOwnIsAnOutbox) {
  std::ostringstream errors;
  EXPECT_FALSE(outbox::Outbox::open(".", errors));
  EXPECT_NE(errors.str().find("outbox_dir . is not an absolute path; the outbox is off"), std::string::npos);
  EXPECT_FALSE(outbox::Outbox::open("", errors));
  // A folder others may read is not the user's alone.
  TempDir shared("outbox-shared");
  fs::create_directories(shared.path() / outbox::kFolder);
  ::chmod((shared.path() / outbox::kFolder).c_str(), 0755);
  errors.str("");
  EXPECT_FALSE(outbox::Outbox::open(shared.str(), errors));
  EXPECT_NE(errors.str().find("nobody else may read"), std::string::npos) << errors.str();
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The game's folder as the outbox folder: its folders are no entries,
// whatever their names, and count against no limit.
TEST_F(OutboxRulesTest, FoldersThatAreNoEntriesAreNeverTouched) {
  make_tree(dir_.path(), {{"Saves/slot1.sav", "progress"}, {"r-000000000001-00000000000000aa/x", "y"}});
  make_tree(folder(), {{"Saves/slot1.sav", "progress"}, {"r-000000000001-0000000000000zzz/x", "y"}});
  const std::string real = keep(20, "archive bytes");
  outbox::Limits limits;
  limits.max_reports = 1;
  limits.max_bytes = 4096;
  EXPECT_EQ(deliver(limits), 1) << errors_.str();
  EXPECT_EQ(read_file(dir_.path() / "Saves/slot1.sav"), "progress");
  EXPECT_EQ(read_file(folder() / "Saves/slot1.sav"), "progress");
  EXPECT_TRUE(fs::exists(dir_.path() / "r-000000000001-00000000000000aa/x"));
  EXPECT_TRUE(fs::exists(folder() / "r-000000000001-0000000000000zzz/x"));
  EXPECT_EQ(errors_.str().find("dropped"), std::string::npos) << errors_.str();
  EXPECT_EQ(uploads_.size(), 1u);
}

// A planted entry can name no file outside its folder, no link, and
// nothing that is not the user's own: it is set aside unsent.
TEST_F(OutboxRulesTest, APlantedEntrySendsNothingAndTouchesNothing) {
  write_file(work_.path() / "secret.txt", "the player's secret");
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry, outbox::Record& r)> plant;
  } cases[] = {
      {"archive outside", [&](const fs::path&, outbox::Record& r) { r.archive = "../../secret.txt"; }},
      {"archive a link",
       [&](const fs::path& e, outbox::Record& r) {
         fs::remove(e / r.archive);
         fs::create_symlink(work_.path() / "secret.txt", e / r.archive);
       }},
      {"record others may read",
       [&](const fs::path& e, outbox::Record&) { ::chmod((e / "record.json").c_str(), 0644); }},
      {"folder others may enter", [&](const fs::path& e, outbox::Record&) { ::chmod(e.c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = keep(0, "archive bytes");
    outbox::Record r = record(name);
    c.plant(folder() / name, r);
    if (std::string(c.name) == "archive outside") {
      write_file(folder() / name / "record.json", outbox::to_json(r));
      ::chmod((folder() / name / "record.json").c_str(), 0600);
    }
    posts_.clear();
    uploads_.clear();
    errors_.str("");
    deliver();
    EXPECT_TRUE(uploads_.empty()) << uploads_.at(0);
    EXPECT_EQ(read_file(work_.path() / "secret.txt"), "the player's secret");
    if (std::string(c.name) == "archive a link") {
      EXPECT_NE(errors_.str().find("is not the one kept"), std::string::npos) << errors_.str();
    } else {
      EXPECT_TRUE(posts_.empty());
      EXPECT_TRUE(fs::exists(folder() / (".set-aside-" + name))) << errors_.str();
      EXPECT_NE(errors_.str().find("set aside"), std::string::npos);
    }
  }
}

// Entry A's log server is gone, entry B's service is back: B goes, A
// waits for its own next try; addresses that can never work are dropped.
TEST_F(OutboxRulesTest, EachEntryHasItsOwnTriesAndOneThatCannotBeSentHoldsUpNoOther) {
  const std::string a = keep(2, "A's archive");
  const std::string b = keep(1);
  upload_result_ = 7;  // A's log server refuses connections
  post_answer_ = answer(0, 7);
  // A's own post first (its document need not wait for its archive), then B's.
  EXPECT_EQ(deliver(), 0);
  EXPECT_EQ(record(a).tries, 1);
  EXPECT_EQ(record(b).tries, 1);
  post_answer_ = answer(200);
  now_ += 30;  // A and B are not due yet
  EXPECT_EQ(deliver(), 0);
  now_ += 31;
  posts_.clear();
  EXPECT_EQ(deliver(), 1);
  EXPECT_FALSE(fs::exists(folder() / b));
  outbox::Record ra = record(a);
  EXPECT_EQ(ra.tries, 2);
  EXPECT_TRUE(ra.posted) << "A's document went without its archive";
  EXPECT_EQ(ra.next_try, static_cast<long long>(now_) + 120);

  // Never: a log server address without a host, a service without an address.
  const std::string no_host = keep(0, "archive");
  outbox::Record r = record(no_host);
  r.ftp = "/logs";
  rewrite(no_host, r);
  const std::string no_api = keep(0, "", "");
  upload_result_ = 3;
  post_answer_ = answer(0, 3);
  errors_.str("");
  now_ += 1000;
  deliver();
  EXPECT_FALSE(fs::exists(folder() / no_api));
  EXPECT_NE(errors_.str().find("ftp[/logs] of the pending report " + no_host + " can never be reached"),
            std::string::npos)
      << errors_.str();
  EXPECT_NE(errors_.str().find("refused the pending report " + no_api), std::string::npos);
}

// What the service answers decides: only 2xx delivers, "not now" waits,
// any other 4xx is a "no" that drops the entry with a line.
TEST_F(OutboxRulesTest, OnlyA2xxDeliversAndA4xxDrops) {
  const struct {
    long status;
    bool stays;
  } cases[] = {{200, false}, {204, false}, {308, true}, {401, false}, {403, false},
               {404, false}, {408, true},  {429, true}, {500, true},  {503, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string name = keep(0);
    post_answer_ = answer(c.status);
    errors_.str("");
    deliver();
    EXPECT_EQ(fs::exists(folder() / name), c.stays);
    const bool dropped = errors_.str().find("refused the pending report") != std::string::npos;
    EXPECT_EQ(dropped, !c.stays && c.status >= 400) << errors_.str();
    if (c.stays) fs::remove_all(folder() / name);
  }
}

// Age counts from the entry's own record, and only once a delivery has
// tried it: one kept under a clock 20 days back still gets its try.
TEST_F(OutboxRulesTest, AnEntryNeverTriedIsNeverDroppedForAge) {
  const std::string old = keep(20, "archive");
  EXPECT_EQ(deliver(), 1) << errors_.str();
  EXPECT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(errors_.str(), "");
  // Tried and failed, and past the age: dropped.
  const std::string tried = keep(20);
  outbox::Record r = record(tried);
  r.tries = 3;
  rewrite(tried, r);
  deliver();
  EXPECT_FALSE(fs::exists(folder() / tried));
  EXPECT_NE(errors_.str().find(tried + " (older than outbox_max_days)"), std::string::npos) << errors_.str();
  // Kept under a clock that was ahead: it ages from now.
  const std::string ahead = keep(-30);
  post_answer_ = answer(503);
  deliver();
  EXPECT_EQ(record(ahead).created, static_cast<long long>(now_));
}

// A record is JSON, written whole: line breaks in the addresses stay in
// them; one that does not parse is set aside with one line.
TEST_F(OutboxRulesTest, TheRecordKeepsEveryByteAndABrokenOneIsSetAside) {
  outbox::Record r;
  r.key = std::string(32, 'a');
  r.api = "http://127.0.0.1:9/f\r\narchive=x";
  r.ftp = "h\xD6\xD0st\r";
  r.document = "{\"title\":\"\xE6\x97\xA5\"}";
  r.state = outbox::Record::State::Upload;
  r.archive = "p-a-PC-log-1.zip";
  r.archive_size = 7;
  r.archive_crc32 = 0xFFFFFFFFu;
  r.document_with_log = "{}";
  outbox::Record back;
  ASSERT_TRUE(outbox::from_json(outbox::to_json(r), back));
  EXPECT_EQ(back.api, r.api);
  EXPECT_EQ(back.ftp, r.ftp);
  EXPECT_EQ(back.document, r.document);
  EXPECT_EQ(back.archive_crc32, r.archive_crc32);
  for (const char* name : {"../x.zip", "a/b.zip", "a\\b.zip", "C:x.zip", "x.txt", ".zip"}) {
    r.archive = name;
    EXPECT_FALSE(outbox::from_json(outbox::to_json(r), back)) << name;
  }
  const std::string broken = keep(0);
  write_file(folder() / broken / "record.json", "state=post\r\napi=http://127.0.0.1:9/\r\n");
  ::chmod((folder() / broken / "record.json").c_str(), 0600);
  deliver();
  EXPECT_TRUE(posts_.empty());
  EXPECT_NE(errors_.str().find(broken + " has no record that can be read; it is set aside"), std::string::npos)
      << errors_.str();
  const std::string lines = errors_.str();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

// An archive cut short by a power loss (whole entry, empty file): it is
// never sent for the report's, and the report goes on without it.
TEST_F(OutboxRulesTest, AnArchiveThatIsNotTheOneKeptIsNotSent) {
  const std::string name = keep(0, "the archive's bytes");
  outbox::Record r = record(name);
  write_file(folder() / name / r.archive, "");
  ::chmod((folder() / name / r.archive).c_str(), 0600);
  EXPECT_EQ(deliver(), 1);
  EXPECT_TRUE(uploads_.empty());
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0], r.api + " " + r.document + " " + r.key) << "the document without the archive's address";
}

// The limits hold when an entry is kept too: the run prunes with room for
// its own; an entry another process works on is never dropped under it.
TEST_F(OutboxRulesTest, LimitsDropTheOldestButNoEntryInUse) {
  const std::string oldest = keep(3, std::string(60000, 'a')), older = keep(2, std::string(60000, 'b')),
                    recent = keep(1, "c");
  const std::intptr_t held = platform::lock_file((folder() / ("." + oldest + ".lock")).string());
  ASSERT_NE(held, -1);
  outbox::Limits limits;
  limits.max_reports = 2;
  limits.max_bytes = 1 << 20;
  box_->prune(limits, errors_);
  EXPECT_TRUE(fs::exists(folder() / oldest)) << "in use";
  EXPECT_FALSE(fs::exists(folder() / older));
  platform::unlock_file(held);
  limits.max_bytes = 30000;
  errors_.str("");
  box_->prune(limits, errors_);
  EXPECT_FALSE(fs::exists(folder() / oldest));
  EXPECT_TRUE(fs::exists(folder() / recent));
  EXPECT_NE(errors_.str().find(oldest + " (over outbox_max_mib)"), std::string::npos) << errors_.str();
}

// A half-kept entry is taken over only once its writer is gone (its lock
// free), whatever the clock says; then it is kept, not lost.
TEST_F(OutboxRulesTest, AHalfKeptEntryIsFinishedOnlyOnceItsWriterIsGone) {
  const std::string name = keep(30, "archive bytes");
  const std::intptr_t writer = platform::lock_file((folder() / ("." + name + ".lock")).string());
  ASSERT_NE(writer, -1);
  fs::rename(folder() / name, folder() / (".partial-" + name));
  box_->prune(outbox::Limits(), errors_);
  EXPECT_TRUE(fs::exists(folder() / (".partial-" + name))) << "its writer still writes it";
  platform::unlock_file(writer);
  box_->prune(outbox::Limits(), errors_);
  EXPECT_TRUE(fs::exists(folder() / name)) << errors_.str();
  EXPECT_EQ(deliver(), 1);
  EXPECT_EQ(uploads_.size(), 1u);
}

// A removal that fails half-way (a virus scanner holding a file; here a
// folder the user may not change): the entry was retired by a rename
// first, so it is never sent again, and goes once it can.
TEST_F(OutboxRulesTest, ARemovalCutShortSendsNothingAgain) {
  if (geteuid() == 0) GTEST_SKIP() << "root removes every file; run_unprivileged.sh runs this as nobody";
  const std::string name = keep(0, "archive bytes");
  make_tree(folder() / name / "held", {{"by-the-scanner", "x"}});
  ::chmod((folder() / name / "held").c_str(), 0500);
  EXPECT_EQ(deliver(), 1);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_TRUE(fs::exists(folder() / (".retired-" + name + "/held/by-the-scanner"))) << "the removal was cut short";
  EXPECT_EQ(deliver(), 0);
  EXPECT_EQ(posts_.size(), 1u) << "a retired entry is not sent again";
  ::chmod((folder() / (".retired-" + name) / "held").c_str(), 0700);
  deliver();
  EXPECT_FALSE(fs::exists(folder() / (".retired-" + name))) << "cleared once it can be";
}

// A retired entry (its removal cut short) is never sent again.
TEST_F(OutboxRulesTest, ARetiredEntryIsNeverSentAgain) {
  const std::string name = keep(0, "archive bytes");
  fs::rename(folder() / name, folder() / (".retired-" + name));
  EXPECT_EQ(deliver(), 0);
  EXPECT_TRUE(posts_.empty());
  EXPECT_FALSE(fs::exists(folder() / (".retired-" + name))) << "cleared";
}

// Keeping is durable in this order: each file synced before its rename,
// the folder synced after it. No file system here drops unsynced writes,
// so the order is checked where the calls are made.
TEST_F(OutboxRulesTest, KeepingSyncsEachFileBeforeItsRenameAndEachFolderAfter) {
  std::vector<std::string> steps;
  platform::record_durable_steps(
      [](const std::string& step, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(step); },
      &steps);
  // The first keep, in an outbox that is made for it.
  fs::remove(folder());
  box_ = outbox::Outbox::open(dir_.str(), errors_);
  ASSERT_TRUE(box_) << errors_.str();
  const std::string name = keep(0, "archive bytes");
  platform::record_durable_steps(nullptr, nullptr);
  const std::string partial = (folder() / (".partial-" + name)).string();
  const std::string entry = (folder() / name).string();
  const std::string archive = record(name).archive;
  // The outbox's own folder, then the record, in its own folder renamed
  // into place whole; then the archive moved in and named by the record at
  // once, and synced.
  const std::vector<std::string> expected = {
      "sync_folder " + dir_.str(),
      "sync_file " + partial + "/record.json.new",
      "rename " + partial + "/record.json.new " + partial + "/record.json",
      "sync_folder " + partial,
      "rename " + partial + " " + entry,
      "sync_folder " + folder().string(),
      "sync_file " + entry + "/record.json.new",
      "rename " + entry + "/record.json.new " + entry + "/record.json",
      "sync_folder " + entry,
      "sync_file " + entry + "/" + archive,
      "sync_folder " + entry,
  };
  EXPECT_EQ(steps, expected);
}

}  // namespace
