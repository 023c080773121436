// An upgrade of a populated database from the schema before groups and
// search (3), on both stores: a short step that waits for the locks others
// hold instead of failing, a second instance that waits for the step, and
// later work done in batches while reports arrive, resumed after a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "inbox/intake/intake.h"
#include "inbox/store/migrations.h"
#include "inbox/store/search.h"
#include "inbox/store/store.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/incoming.h"
#include "tests/inbox/inbox_process.h"
#include "tests/support/http_client.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr int kOld = 3000;  // reports stored before the upgrade

class UpgradeTest : public BackendTest {
 protected:
  bool sqlite() const { return GetParam() == "sqlite"; }

  std::string value(const std::string& statement) { return first_value(statement); }

  // A schema-3 database of kOld reports, made by the migrations to 3; the
  // i-th report's content holds the word "old<i>".
  void make_schema3() {
    std::vector<std::string> statements;
    const auto dialect = sqlite() ? inbox::sql::Dialect::Sqlite : inbox::sql::Dialect::Postgres;
    for (int version = 1; version <= 3; ++version) {
      for (const std::string& s : inbox::migration_step(version, dialect)) statements.push_back(s);
    }
    std::string columns = "received, sender, extra", values = "'2026-11-01T00:00:00Z', '127.0.0.1', '{}'";
    for (const char* m : inbox::kMembers) {
      const std::string name = m;
      columns += ", " + name;
      values += name == "title"        ? ", 'Old crash ' || i"
                : name == "content"    ? ", 'seen old' || i"
                : name == "playername" ? ", 'player' || (i % 40)"
                                       : ", ''";
    }
    statements.push_back("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(kOld) + ") INSERT INTO reports (" + columns + ") SELECT " + values + " FROM n");
    if (sqlite()) {
      statements.insert(statements.begin(), "PRAGMA journal_mode=WAL");  // as the service made it
      statements.push_back("PRAGMA user_version = 3");
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
      for (const std::string& s : statements) {
        ASSERT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s << ": " << sqlite3_errmsg(db);
      }
      sqlite3_close(db);
    } else {
      statements.push_back("CREATE TABLE inbox_schema (version integer NOT NULL)");
      statements.push_back("INSERT INTO inbox_schema (version) VALUES (3)");
      for (const std::string& s : statements) postgres_->query(s);
    }
  }

  // The reports found by a search of their words.
  static int64_t found(inbox::Store& store, const std::string& text) {
    inbox::Query q;
    q.text = text;
    int64_t total = 0;
    store.find(q, total);
    return total;
  }

  // Every index the migrations make on the reports is there and usable,
  // and the digests' are gone.
  void expect_indexes() {
    // SQLite finds a key by its prefix's index (see sql::key_prefix_column).
    const char* key_index = sqlite() ? "reports_post_key_prefix" : "reports_post_key";
    for (const char* name : {"reports_digest", "reports_base_digest", sqlite() ? "reports_post_key" : "none"}) {
      EXPECT_EQ(value(sqlite() ? std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + name + "'"
                               : std::string("SELECT count(*) FROM pg_class WHERE relname = '") + name + "'"),
                "0")
          << name;
    }
    for (const char* name : {"reports_settled", "reports_group", "reports_group_player", "reports_group_received",
                             "reports_version", "reports_received", "reports_words_pending", key_index}) {
      const std::string found =
          sqlite()
              ? value(std::string("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '") + name + "'")
              : value(std::string("SELECT count(*) FROM pg_index WHERE indisvalid AND indexrelid = to_regclass('") +
                      name + "')");
      EXPECT_EQ(found, "1") << name;
    }
  }

  static inbox::Incoming incoming(const std::string& title) { return testsupport::incoming(title); }
};

// A long read holds the reports when the upgrade starts (a backup, a
// report page): the step, whose ALTER TABLE needs the reports alone, waits
// for it past the store's 5 s statement time-out and the SQLite busy
// time-out instead of failing, a second instance started meanwhile waits
// for the step, and both then serve. The later work then goes on in
// batches while reports arrive: every report is acknowledged and kept,
// and the old reports are found by their words once it is done.
TEST_P(UpgradeTest, TheStepWaitsForLocksAndTheRestGoesOnWhileReportsArrive) {
  make_schema3();
  std::atomic<bool> held{false};
  std::thread holder([&] {
    if (postgres_) {
      held = true;  // the statements below run as one, the lock from its start
      postgres_->query("BEGIN; LOCK TABLE reports IN ACCESS SHARE MODE; SELECT pg_sleep(5.5); COMMIT");
    } else {
      sqlite3* db = nullptr;
      sqlite3_open(database().c_str(), &db);
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5500));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::unique_ptr<inbox::Store> first, second;
  std::string first_error, second_error;
  std::thread opening([&] {
    try {
      first = inbox::open_store(database());
    } catch (const std::exception& e) {
      first_error = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  try {
    second = inbox::open_store(database());
  } catch (const std::exception& e) {
    second_error = e.what();
  }
  opening.join();
  holder.join();
  ASSERT_TRUE(first) << first_error;
  ASSERT_TRUE(second) << second_error;
  EXPECT_EQ(sqlite() ? value("PRAGMA user_version") : value("SELECT max(version) FROM inbox_schema"),
            std::to_string(inbox::kSchemaVersion));
  EXPECT_NE(inbox::upgrade_pending(*first), "") << "the words and indexes are later work";

  // Reports arrive on both instances while the later work goes on.
  inbox::Upgrader upgrader(*first, 100);
  upgrader.start();
  std::vector<int64_t> posted;
  std::string failed;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int i = 0; Clock::now() < deadline; ++i) {
    const bool done = inbox::upgrade_pending(*first).empty();
    std::vector<inbox::Incoming> batch;
    for (int j = 0; j < 5; ++j) batch.push_back(incoming("New freeze " + std::to_string(i * 5 + j)));
    const inbox::AddResult added = (i % 2 == 0 ? first : second)->add_all(batch);
    for (const auto& id : added.ids) {
      if (id)
        posted.push_back(*id);
      else
        failed = added.error;
    }
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(upgrader.stop(std::chrono::seconds(10)));
  EXPECT_EQ(failed, "") << "a report was refused during the upgrade";
  EXPECT_EQ(inbox::upgrade_pending(*first), "") << "the later work did not finish";
  EXPECT_GT(posted.size(), 10u);
  EXPECT_EQ(value("SELECT count(*) FROM reports"), std::to_string(kOld + posted.size()));
  for (std::size_t i = 0; i < posted.size(); i += 7) {
    const auto kept = second->get(posted[i]);
    ASSERT_TRUE(kept) << posted[i];
    EXPECT_EQ(kept->fields.at("title"), "New freeze " + std::to_string(i));
  }
  for (const int old : {1, kOld / 2, kOld}) EXPECT_EQ(found(*second, "old" + std::to_string(old)), 1) << old;
  while (inbox::sql::fill_pending_words(*first, 1000) > 0) {  // the posts' own, made by the background pass
  }
  EXPECT_EQ(found(*first, "freeze"), static_cast<int64_t>(posted.size()));
  expect_indexes();
}

// Until the later work has built the keys' unique index, a post sent again
// with its key is still the report it was, and another document with that
// key is refused.
TEST_P(UpgradeTest, AKeyIsKeptBeforeItsIndexIsBuilt) {
  make_schema3();
  const std::unique_ptr<inbox::Store> store = inbox::open_store(database());
  ASSERT_NE(inbox::upgrade_pending(*store).find("reports_post_key"), std::string::npos);
  inbox::Incoming in = incoming("Keyed crash");
  in.key = std::string(64, 'a');
  in.digest = in.base_digest = "d1";
  const inbox::AddResult stored = store->add_all({in});
  ASSERT_TRUE(stored.committed) << stored.error;
  in.received = "2026-12-21T00:00:05Z";
  const inbox::AddResult again = store->add_all({in});
  ASSERT_TRUE(again.committed) << again.error;
  EXPECT_EQ(again.ids, stored.ids);
  in.digest = in.base_digest = "d2";
  const inbox::AddResult other = store->add_all({in});
  ASSERT_TRUE(other.committed) << other.error;
  EXPECT_EQ(other.key_taken, std::vector<bool>{true});
  int64_t total = 0;
  store->find(inbox::Query{}, total);
  EXPECT_EQ(total, kOld + 1);
}

// The service is killed in the middle of filling the words; started again,
// it goes on from the batch it had reached and finishes. On PostgreSQL an
// index build cut short is left invalid (as a kill in CREATE INDEX
// CONCURRENTLY leaves it), and is built anew rather than kept.
TEST_P(UpgradeTest, AKillInTheMiddleOfTheLaterWorkResumes) {
  make_schema3();
  if (postgres_) {
    // As a build killed midway leaves it: there, but marked invalid.
    postgres_->query("CREATE INDEX reports_received ON reports (received)");
    postgres_->query("UPDATE pg_index SET indisvalid = false WHERE indexrelid = 'reports_received'::regclass");
  }
  int64_t reached = 0;
  {
    Inbox inbox({"--db=" + database(), "--upgrade-batch=20", "--quiet"});
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (reached == 0 && Clock::now() < deadline) {
      const std::string after = value("SELECT after FROM inbox_upgrade WHERE task = 'words'");
      if (!after.empty() && std::stoll(after) > 0)
        reached = std::stoll(after);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(inbox.child().pid(), SIGKILL);
    inbox.child().wait(10);
  }
  ASSERT_GT(reached, 0) << "no progress was recorded";
  const std::string left = value("SELECT after FROM inbox_upgrade WHERE task = 'words'");
  ASSERT_FALSE(left.empty()) << "the kill came after the words were filled";
  EXPECT_LT(std::stoll(left), kOld);

  Inbox again({"--db=" + database(), "--upgrade-batch=500", "--quiet"});
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (value("SELECT count(*) FROM inbox_upgrade") != "0" && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(value("SELECT count(*) FROM inbox_upgrade"), "0");
  for (const int old : {1, static_cast<int>(reached), kOld}) {
    const HttpReply r = again.get("/api/reports?text=old" + std::to_string(old));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"total\":1"), std::string::npos) << old << ": " << r.body.substr(0, 300);
  }
  expect_indexes();
}

SNAGPOST_BACKENDS(UpgradeTest);

}  // namespace
