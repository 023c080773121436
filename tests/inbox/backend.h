// The two stores behind the same tests: a SQLite file and a PostgreSQL
// database in the test run's private cluster (skipped, saying so, when
// there is none).
#ifndef SNAGPOST_TESTS_INBOX_BACKEND_H_
#define SNAGPOST_TESTS_INBOX_BACKEND_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
  TempDir dir_{"backend"};
  std::unique_ptr<PostgresDatabase> postgres_;
};

inline std::string backend_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace testsupport

#define SNAGPOST_BACKENDS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Stores, Suite, testing::Values("sqlite", "postgres"), testsupport::backend_name)

#endif  // SNAGPOST_TESTS_INBOX_BACKEND_H_
