// The two stores behind the same tests: a SQLite file and a PostgreSQL
// database in the test run's private cluster (skipped, saying so, when
// there is none).
#ifndef SNAGPOST_TESTS_INBOX_BACKEND_H_
#define SNAGPOST_TESTS_INBOX_BACKEND_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ci.h"
#include "tests/support/postgres.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// The first column of sql's first row in the SQLite file at path, straight
// from the file ("" when there is none).
inline std::string sqlite_value(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t == nullptr ? "" : reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class BackendTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      if (postgres_cluster().empty()) SNAGPOST_SKIP_OUTSIDE_CI("no PostgreSQL cluster: scripts/test.sh starts one");
      postgres_.reset(new PostgresDatabase());
    }
  }
  void TearDown() override { resume_store(); }
  // The --db value of this backend.
  std::string database() const {
    return postgres_ ? postgres_->url() : (dir_.path() / "r.db").string();
  }
  // The service's store stops answering: PostgreSQL's backends of the
  // service in this database paused with SIGSTOP (the kernel still keeps
  // their connections up, so only the service's own deadlines can help), or
  // the SQLite file under another connection's exclusive lock (which stops
  // writers; WAL readers read on). Returns the backends paused, or 1 for
  // the lock; 0 when nothing could be stopped.
  std::size_t stall_store() {
    if (postgres_) {
      std::istringstream pids(postgres_->query(
          "SELECT string_agg(pid::text, ' ') FROM pg_stat_activity WHERE datname = current_database() "
          "AND application_name = 'snagpost-inbox'"));
      for (int pid; pids >> pid;) paused_.push_back(pid);
      for (int pid : paused_) kill(pid, SIGSTOP);
      return paused_.size();
    }
    if (sqlite3_open(database().c_str(), &holder_) != SQLITE_OK ||
        sqlite3_exec(holder_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return 0;
    }
    return 1;
  }
  void resume_store() {
    for (int pid : paused_) kill(pid, SIGCONT);
    paused_.clear();
    if (holder_ != nullptr) sqlite3_close(holder_);
    holder_ = nullptr;
  }
  // The first value of one statement on the database, outside the store
  // ("" when it gives no row).
  std::string first_value(const std::string& statement) {
    if (postgres_) return postgres_->query(statement);
    sqlite3* db = nullptr;
    sqlite3_open(database().c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    std::string out;
    const int rc = sqlite3_exec(
        db, statement.c_str(),
        [](void* to, int, char** values, char**) {
          *static_cast<std::string*>(to) = values[0] != nullptr ? values[0] : "";
          return 1;  // the first row is enough
        },
        &out, nullptr);
    EXPECT_TRUE(rc == SQLITE_OK || rc == SQLITE_ABORT) << statement << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  // Statements run on the store's database as they are, each that fails
  // a failure of the test.
  void run_on_store(const std::vector<std::string>& statements) {
    if (postgres_) {
      for (const std::string& st : statements) postgres_->query(st);
      return;
    }
    sqlite3* db = nullptr;
    sqlite3_open(database().c_str(), &db);
    for (const std::string& st : statements) {
      EXPECT_EQ(sqlite3_exec(db, st.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << st << ": " << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
  }
  // A database of an older schema: statements run on the store's database
  // as they are, then the schema version marked as the store marks it.
  void make_schema(std::vector<std::string> statements, int version) {
    if (postgres_) {
      statements.push_back("CREATE TABLE inbox_schema (version integer NOT NULL)");
      statements.push_back("INSERT INTO inbox_schema (version) VALUES (" + std::to_string(version) + ")");
    } else {
      statements.push_back("PRAGMA user_version = " + std::to_string(version));
    }
    run_on_store(statements);
  }
  TempDir dir_{"backend"};
  std::unique_ptr<PostgresDatabase> postgres_;
  std::vector<int> paused_;
  sqlite3* holder_ = nullptr;
};

inline std::string backend_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace testsupport

#define SNAGPOST_BACKENDS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Stores, Suite, testing::Values("sqlite", "postgres"), testsupport::backend_name)

#endif  // SNAGPOST_TESTS_INBOX_BACKEND_H_
