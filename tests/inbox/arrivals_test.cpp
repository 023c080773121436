// SQLite's posts arrive in a table of their own before the reports (see
// SqliteStore): what a post acknowledged there is to the reads and writes
// after it, to another store on the file, to an upgrade and to the version
// before.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "inbox/store/migrations.h"
#include "inbox/store/privacy.h"
#include "inbox/store/store.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/incoming.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::string count(const std::string& path, const std::string& sql) { return testsupport::sqlite_value(path, sql); }

// A background pass's transaction (a grouper's batch, an upgrade's index
// build) that holds the writer longer than a read waits for it, begun
// right after the post, before the mover's quiet time is over.
std::thread hold_writer(inbox::Store& store, std::chrono::milliseconds hold, std::atomic<bool>& inside) {
  std::thread t([&store, hold, &inside] {
    const inbox::BehindArrivals behind;
    store.write([&](inbox::Session&) {
      inside = true;
      std::this_thread::sleep_for(hold);
    });
  });
  while (!inside) std::this_thread::yield();
  return t;
}

TEST(ArrivalsTest, AnAcknowledgedReportIsReadWhileABackgroundPassWrites) {
  testsupport::TempDir dir("arrivals");
  const std::string path = (dir.path() / "r.db").string();
  std::unique_ptr<inbox::Store> store = inbox::open_store(path);
  const inbox::AddResult posted = store->add_all({testsupport::incoming("acknowledged")});
  ASSERT_TRUE(posted.committed) << posted.error;
  const int64_t id = *posted.ids[0];
  std::atomic<bool> inside{false};
  std::thread pass = hold_writer(*store, 700ms, inside);
  const bool got = store->get(id).has_value();
  int64_t total = 0;
  store->find(inbox::Query{}, total);
  pass.join();
  EXPECT_TRUE(got) << "report " << id << " was answered 200, yet get() does not find it";
  EXPECT_EQ(total, 1) << "find() lists " << total << " of the 1 report acknowledged";
}

TEST(ArrivalsTest, AnErasureRemovesAReportThatIsStillArriving) {
  testsupport::TempDir dir("arrivals");
  const std::string path = (dir.path() / "r.db").string();
  std::unique_ptr<inbox::Store> store = inbox::open_store(path);
  inbox::Incoming in = testsupport::incoming("eve's crash");
  in.report.fields["email"] = "eve@x.example";
  const inbox::AddResult posted = store->add_all({in});
  ASSERT_TRUE(posted.committed) << posted.error;
  std::atomic<bool> inside{false};
  std::thread pass = hold_writer(*store, 700ms, inside);
  inbox::Privacy privacy(*store, [](const std::string&) { return inbox::Forgot::Removed; });
  const inbox::Removed removed = privacy.erase(inbox::Selector::Email, "eve@x.example");
  pass.join();
  // The mover files what arrived once the pass is done.
  std::this_thread::sleep_for(300ms);
  store.reset();
  EXPECT_EQ(removed.reports, 1) << "the erasure reported " << removed.reports << " reports removed";
  EXPECT_EQ(count(path, "SELECT count(*) FROM reports WHERE email = 'eve@x.example'") + "+" +
                count(path, "SELECT count(*) FROM arrivals WHERE email = 'eve@x.example'"),
            "0+0")
      << "the player's report outlived her erasure (reports+arrivals)";
}

// Another process holds the file's write lock while a post is still
// arriving: a read neither hangs nor fails, and lists it once the lock goes.
TEST(ArrivalsTest, AReadUnderAnotherProcesssLockGoesOnAndTheReportIsListedAfter) {
  testsupport::TempDir dir("arrivals");
  const std::string path = (dir.path() / "r.db").string();
  std::unique_ptr<inbox::Store> store = inbox::open_store(path);
  const inbox::AddResult posted = store->add_all({testsupport::incoming("held")});
  ASSERT_TRUE(posted.committed) << posted.error;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  int64_t total = -1;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(store->find(inbox::Query{}, total));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "the read waited for the lock";
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  store->find(inbox::Query{}, total);
  EXPECT_EQ(total, 1);
  EXPECT_TRUE(store->get(*posted.ids[0]).has_value());
}

// A second store on the file (another instance of the service) has posts
// arriving; this one's read after its own post must see it.
TEST(ArrivalsTest, AReadSeesItsOwnPostWhileAnotherStoresPostsArrive) {
  testsupport::TempDir dir("arrivals");
  const std::string path = (dir.path() / "r.db").string();
  std::unique_ptr<inbox::Store> a = inbox::open_store(path);
  std::unique_ptr<inbox::Store> b = inbox::open_store(path);
  std::vector<inbox::Incoming> many;
  for (int i = 0; i < 3000; ++i) many.push_back(testsupport::incoming("b " + std::to_string(i)));
  const inbox::AddResult theirs = b->add_all(many);
  ASSERT_TRUE(theirs.committed) << theirs.error;
  const inbox::AddResult mine = a->add_all({testsupport::incoming("a's own")});
  ASSERT_TRUE(mine.committed) << mine.error;
  const int64_t id = *mine.ids[0];
  const bool got = a->get(id).has_value();
  const std::string left = count(path, "SELECT count(*) FROM arrivals");
  EXPECT_TRUE(got) << "report " << id << " was answered 200 by this store, yet its get() does not find it ("
                   << left << " still arriving)";
}

}  // namespace


namespace {

void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// A file of an older version whose later work had not yet built the keys'
// unique index (a restart in the middle of it): its keyed reports have no
// prefix. A retry of one of them arrives again; the index is built while
// it is still arriving. Every report posted after must still be listed.
TEST(ArrivalsTest, OneArrivalTheReportsRefuseDoesNotHoldBackAllLaterPosts) {
  testsupport::TempDir dir("arrivals");
  const std::string path = (dir.path() / "r.db").string();
  inbox::Incoming keyed = testsupport::incoming("keyed before step 15");
  keyed.key = std::string(64, 'a');
  keyed.digest = keyed.base_digest = "d1";
  int64_t first = 0;
  {
    std::unique_ptr<inbox::Store> store = inbox::open_store(path);
    first = *store->add_all({keyed}).ids[0];
  }
  run_sql(path,
          "UPDATE reports SET post_key_prefix = 0;"
          "INSERT INTO inbox_upgrade (seq, task) VALUES (1, 'index reports_post_key'), (2, 'key prefixes'),"
          " (3, 'index reports_post_key_prefix'), (4, 'drop reports_post_key');");
  std::unique_ptr<inbox::Store> store = inbox::open_store(path);
  const inbox::AddResult again = store->add_all({keyed});
  ASSERT_TRUE(again.committed) << again.error;
  // Not asserted: the retry's own id (a second report under the key, as
  // before the arrivals too).
  std::printf("the retry's id: %lld (first %lld)\n", static_cast<long long>(*again.ids[0]),
              static_cast<long long>(first));
  inbox::upgrade_some(*store, 1000);  // the unique index, built at once
  const inbox::AddResult later = store->add_all({testsupport::incoming("posted after")});
  ASSERT_TRUE(later.committed) << later.error;
  const bool got = store->get(*later.ids[0]).has_value();
  EXPECT_TRUE(got) << "report " << *later.ids[0] << " was answered 200, yet get() does not find it ("
                   << count(path, "SELECT count(*) FROM arrivals") << " still arriving)";
}

}  // namespace

namespace {

// The instance of the version before (schema 15), still running on the file
// while this one took it to 16, posts into the reports as it always did:
// its insert, AUTOINCREMENT's id.
int64_t post_as_the_version_before(const std::string& path, const std::string& title) {
  std::string columns = "received, sender, extra", values = "'2026-12-21T00:00:00Z', '127.0.0.1', '{}'";
  for (const char* m : inbox::kMembers) {
    columns += std::string(", ") + m;
    values += std::string(", '") + (std::string(m) == "title" ? title : "") + "'";
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 3000);
  const std::string sql = "INSERT INTO reports (" + columns + ", digest, base_digest, post_key, post_key_prefix,"
                          " words_pending) VALUES (" + values + ", 'd', 'd', '', 0, 1)";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  const int64_t id = sqlite3_last_insert_rowid(db);
  sqlite3_close(db);
  return id;
}

TEST(ArrivalsTest, AnInstanceOfTheVersionBeforeOnTheFileGetsNoIdTwice) {
  testsupport::TempDir dir("arrivals");
  const std::string path = (dir.path() / "r.db").string();
  std::unique_ptr<inbox::Store> store = inbox::open_store(path);
  const int64_t ours = *store->add_all({testsupport::incoming("posted to this instance")}).ids[0];
  const int64_t theirs = post_as_the_version_before(path, "posted to the other");
  EXPECT_NE(ours, theirs) << "two reports were answered with id " << ours;
  const int64_t later = *store->add_all({testsupport::incoming("posted later")}).ids[0];
  EXPECT_TRUE(store->get(later).has_value())
      << "report " << later << " was answered 200, yet get() does not find it ("
      << count(path, "SELECT count(*) FROM arrivals") << " still arriving)";
}

}  // namespace
