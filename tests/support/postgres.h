// The test run's private PostgreSQL cluster (scripts/test.sh starts it and
// names it in SNAGPOST_TEST_POSTGRES), and a fresh database in it per test.
#ifndef SNAGPOST_TESTS_SUPPORT_POSTGRES_H_
#define SNAGPOST_TESTS_SUPPORT_POSTGRES_H_

#include <string>

namespace testsupport {

// The cluster's connection string, or empty when there is none.
std::string postgres_cluster();

// A database of its own, dropped again at the end.
class PostgresDatabase {
 public:
  // options follow CREATE DATABASE name, e.g. a locale of its own.
  explicit PostgresDatabase(const std::string& options = "");
  ~PostgresDatabase();
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;
  const std::string& url() const { return url_; }
  // One SQL statement's first value, as text ("" when none).
  std::string query(const std::string& sql) const;

 private:
  std::string name_;
  std::string url_;
};

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_POSTGRES_H_
