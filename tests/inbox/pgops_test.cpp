// What operating the database brings: a statement that times out or is
// cancelled, a server that restarts under load, reads that overlap, and a
// work pool that a few clients flood. Against a real PostgreSQL (the test
// run's cluster, or one of the test's own where it restarts it) and SQLite.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "inbox/store/store.h"
#include "inbox/work_pool.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/inbox_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;
using nlohmann::json;

bool eventually(const std::function<bool()>& done, int seconds = 15) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

long post(const Inbox& inbox, const std::string& title) {
  json doc = json::parse(kDocument);
  doc["title"] = title;
  const HttpReply r = http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders);
  return r.status == 200 ? json::parse(r.body).at("id").get<long>() : -r.status;
}

int64_t group_of(const Inbox& inbox, long report) {
  const HttpReply r = inbox.get("/api/reports/" + std::to_string(report));
  return r.status == 200 ? json::parse(r.body).value("group", int64_t(0)) : 0;
}

// A session of the test's own on the database: holds locks, cancels
// the service's statements.
class Psql {
 public:
  explicit Psql(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  }
  ~Psql() { PQfinish(conn_); }
  std::string run(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    const std::string value = status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    const std::string error = PQerrorMessage(conn_);
    PQclear(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(error);
    return value;
  }

 private:
  PGconn* conn_;
};

// The service's statements in this database that wait for a lock.
const char* const kWaiting =
    "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'snagpost-inbox' "
    "AND datname = current_database() AND wait_event_type = 'Lock'";

std::string with_timeout(const std::string& url, int ms) {
  return url + "?options=-c%20statement_timeout%3D" + std::to_string(ms);
}

void need_postgres() {
  if (postgres_cluster().empty()) SNAGPOST_SKIP_OUTSIDE_CI("no PostgreSQL cluster: scripts/test.sh starts one");
}

// A lock held past the statement time-out, then a statement cancelled
// while it waits: each costs the post that ran into it, and the next post,
// its grouping and the health check are as before.
TEST(PgOpsTest, WriterRecoversFromTimeoutAndCancel) {
  need_postgres();
  if (postgres_cluster().empty()) return;
  PostgresDatabase db;
  Inbox inbox({"--db=" + with_timeout(db.url(), 700), "--reply-timeout=10", "--quiet"});
  const long first = post(inbox, "before");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(eventually([&] { return group_of(inbox, first) != 0; }));

  Psql holder(db.url());
  Psql watcher(db.url());
  // Past the time-out.
  holder.run("BEGIN");
  holder.run("LOCK TABLE reports IN ACCESS EXCLUSIVE MODE");
  EXPECT_EQ(post(inbox, "timed out"), -503);
  holder.run("ROLLBACK");
  const long after_timeout = post(inbox, "after the time-out");
  EXPECT_GT(after_timeout, 0);

  // Cancelled while it waits for the lock.
  holder.run("BEGIN");
  holder.run("LOCK TABLE reports IN ACCESS EXCLUSIVE MODE");
  auto cancelled = std::async(std::launch::async, [&] { return post(inbox, "cancelled"); });
  ASSERT_TRUE(eventually([&] { return watcher.run(kWaiting) != "0"; }));
  watcher.run(
      "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = 'snagpost-inbox' "
      "AND datname = current_database() AND wait_event_type = 'Lock'");
  EXPECT_EQ(cancelled.get(), -503);
  holder.run("ROLLBACK");
  const long after_cancel = post(inbox, "after the cancel");
  EXPECT_GT(after_cancel, 0);

  // No connection of the service stays in a transaction, and the grouper
  // places what came after.
  EXPECT_TRUE(eventually([&] { return group_of(inbox, after_timeout) != 0 && group_of(inbox, after_cancel) != 0; }));
  EXPECT_EQ(watcher.run("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'snagpost-inbox' "
                        "AND datname = current_database() AND state LIKE 'idle in transaction%'"),
            "0");
  EXPECT_EQ(http_request("GET", inbox.url("/readyz")).status, 200);
}

// A cluster of the test's own, for the test that restarts it.
class OwnCluster {
 public:
  OwnCluster() : dir_("pgops-cluster") {
    const std::string command =
        std::string("bash ") + SNAGPOST_TEST_SERVERS + "/postgres.sh start " + (dir_.path() / "pg").string();
    FILE* out = popen(command.c_str(), "r");
    char line[512] = {0};
    if (out == nullptr || fgets(line, sizeof line, out) == nullptr) {
      if (out != nullptr) pclose(out);
      throw std::runtime_error("postgres.sh start failed");
    }
    pclose(out);
    url_ = line;
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
  }
  ~OwnCluster() { script("stop"); }
  const std::string& url() const { return url_; }
  int script(const std::string& what) const {
    return std::system(("bash " + std::string(SNAGPOST_TEST_SERVERS) + "/postgres.sh " + what + " " +
                        (dir_.path() / "pg").string() + " > /dev/null 2>&1")
                           .c_str());
  }

 private:
  TempDir dir_;
  std::string url_;
};

// A restart while posts arrive: posts in the gap are 503 (their clients try
// again), the health check says so, and every report posted after it is
// stored and grouped again, the grouper's statements prepared anew.
TEST(PgOpsTest, PostsAndGroupsAgainAfterRestartUnderLoad) {
  need_postgres();
  if (postgres_cluster().empty()) return;
  OwnCluster cluster;
  Inbox inbox({"--db=" + cluster.url(), "--quiet"});
  std::atomic<bool> done{false};
  std::atomic<int> stored{0};
  std::thread load([&] {
    while (!done) {
      if (post(inbox, "load " + std::to_string(stored.load())) > 0) ++stored;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(eventually([&] { return stored > 20; }));
  const long before = post(inbox, "before the restart");
  ASSERT_GT(before, 0);
  ASSERT_TRUE(eventually([&] { return group_of(inbox, before) != 0; }));
  ASSERT_EQ(cluster.script("restart"), 0);
  const int at_restart = stored;
  EXPECT_TRUE(eventually([&] { return stored > at_restart + 20; }));
  done = true;
  load.join();

  std::vector<long> after;
  for (int i = 0; i < 5; ++i) after.push_back(post(inbox, "after the restart " + std::to_string(i)));
  for (long id : after) ASSERT_GT(id, 0);
  EXPECT_TRUE(eventually([&] {
    for (long id : after) {
      if (group_of(inbox, id) == 0) return false;
    }
    return true;
  }));
  EXPECT_EQ(http_request("GET", inbox.url("/readyz")).status, 200);
  // Down: the health check says so within a few seconds, without waiting
  // for the database itself.
  ASSERT_EQ(cluster.script("stop"), 0);
  EXPECT_TRUE(eventually([&] {
    const HttpReply r = http_request("GET", inbox.url("/readyz"));
    EXPECT_LT(r.seconds, 1.0);
    return r.status == 503;
  }));
  ASSERT_EQ(cluster.script("restart-stopped"), 0);
  EXPECT_TRUE(eventually([&] { return http_request("GET", inbox.url("/readyz")).status == 200; }));
  EXPECT_GT(post(inbox, "after coming back"), 0);
}

class PgOpsStoreTest : public BackendTest {};

// One read held open does not hold up the next: the store has several
// reading connections.
TEST_P(PgOpsStoreTest, ReadsDoNotQueueBehindEachOther) {
  std::unique_ptr<inbox::Store> store = inbox::open_store(database(), 2);
  inbox::Report report;
  for (const char* member : inbox::kMembers) report.fields[member] = "x";
  const int64_t id = store->add(report, "2026-01-01T00:00:00Z", "127.0.0.1");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::thread long_read([&] {
    store->read([&](inbox::Session& s) {
      s.query("SELECT id FROM reports");
      holding.set_value();
      released.wait();
    });
  });
  holding.get_future().wait();
  auto other = std::async(std::launch::async, [&] {
    int64_t total = 0;
    inbox::Query query;
    return store->find(query, total).size() == 1 && store->get(id).has_value() && store->newest_id() == id;
  });
  const bool answered = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  long_read.join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(other.get());
  EXPECT_NO_THROW(store->check());
}

// /readyz is answered on the event loop from the latest look at the
// writer, never behind pages that wait for the store.
TEST_P(PgOpsStoreTest, HealthCheckDoesNotWaitForThePool) {
  if (GetParam() != "postgres") GTEST_SKIP() << "a page held by a lock is made on PostgreSQL";
  Inbox inbox({"--db=" + with_timeout(database(), 3000), "--pool-threads=1", "--reply-timeout=10", "--quiet"});
  ASSERT_EQ(http_request("GET", inbox.url("/readyz")).status, 200);
  Psql holder(postgres_->url());
  holder.run("BEGIN");
  holder.run("LOCK TABLE reports IN ACCESS EXCLUSIVE MODE");
  // The one pool thread waits in the store for a page.
  auto page = std::async(std::launch::async, [&] { return inbox.get("/api/reports").status; });
  Psql watcher(postgres_->url());
  ASSERT_TRUE(eventually([&] { return watcher.run(kWaiting) != "0"; }));
  for (int i = 0; i < 5; ++i) {
    const HttpReply r = http_request("GET", inbox.url("/readyz"));
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(r.seconds, 1.0);
  }
  holder.run("ROLLBACK");
  EXPECT_NE(page.get(), 0);
}

SNAGPOST_BACKENDS(PgOpsStoreTest);

// The pool's queue shared between clients: a client that floods it holds
// at most the places nobody else wants, and another's job gets in and runs
// in its turn.
TEST(PgOpsPoolTest, FloodingClientGivesWayToAnother) {
  inbox::WorkPool pool(1, 8);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  ASSERT_TRUE(pool.submit("flood", [&] {
    busy.set_value();
    released.wait();
  }));
  busy.get_future().wait();
  std::mutex mutex;
  std::vector<std::string> ran;
  std::atomic<int> refused{0};
  int accepted = 0;
  for (int i = 0; i < 20; ++i) {
    if (pool.submit(
            "flood",
            [&] {
              std::lock_guard<std::mutex> l(mutex);
              ran.push_back("flood");
            },
            [&] { ++refused; }))
      ++accepted;
  }
  EXPECT_EQ(accepted, 8);
  std::promise<void> staff_ran;
  EXPECT_TRUE(pool.submit("staff", [&] {
    {
      std::lock_guard<std::mutex> l(mutex);
      ran.push_back("staff");
    }
    staff_ran.set_value();
  }));
  EXPECT_EQ(refused, 1);  // the flood's newest place
  // Another client goes on getting places until the two hold half each.
  int more = 0;
  while (more < 20 && pool.submit("staff", [&] {
    std::lock_guard<std::mutex> l(mutex);
    ran.push_back("staff");
  }))
    ++more;
  EXPECT_EQ(more, 3);
  EXPECT_EQ(refused, 4);
  release.set_value();
  ASSERT_EQ(staff_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(mutex);
    return ran.size() == 8;
  }));
  EXPECT_TRUE(pool.stop(std::chrono::seconds(5)));
  std::lock_guard<std::mutex> l(mutex);
  ASSERT_GE(ran.size(), 2u);
  // Turns between clients: the staff's job runs second, not ninth.
  EXPECT_EQ(ran[1], "staff");
}

}  // namespace
