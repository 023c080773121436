// The two stores behind the same tests: a SQLite file and a PostgreSQL
// database in the test run's private cluster (skipped, saying so, when
// there is none).
#ifndef SNAGPOST_TESTS_INBOX_BACKEND_H_
#define SNAGPOST_TESTS_INBOX_BACKEND_H_

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ci.h"
#include "tests/support/postgres.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class BackendTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      if (postgres_cluster().empty()) SNAGPOST_SKIP_OUTSIDE_CI("no PostgreSQL cluster: scripts/test.sh starts one");
      postgres_.reset(new PostgresDatabase());
    }
  }
  // The --db value of this backend.
  std::string database() const {
    return postgres_ ? postgres_->url() : (dir_.path() / "r.db").string();
  }
  // A database of an older schema: statements run on the store's database
  // as they are, then the schema version marked as the store marks it.
  void make_schema(const std::vector<std::string>& statements, int version) {
    if (postgres_) {
      for (const std::string& st : statements) postgres_->query(st);
      postgres_->query("CREATE TABLE inbox_schema (version integer NOT NULL)");
      postgres_->query("INSERT INTO inbox_schema (version) VALUES (" + std::to_string(version) + ")");
      return;
    }
    sqlite3* db = nullptr;
    sqlite3_open(database().c_str(), &db);
    for (const std::string& st : statements) {
      ASSERT_EQ(sqlite3_exec(db, st.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << st << ": " << sqlite3_errmsg(db);
    }
    sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  TempDir dir_{"backend"};
  std::unique_ptr<PostgresDatabase> postgres_;
};

inline std::string backend_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace testsupport

#define SNAGPOST_BACKENDS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Stores, Suite, testing::Values("sqlite", "postgres"), testsupport::backend_name)

#endif  // SNAGPOST_TESTS_INBOX_BACKEND_H_
