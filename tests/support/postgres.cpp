/*
 * Gives a test its own database by running single SQL statements through libpq, each on a
 * connection opened and closed for it. The constructor and destructor create and drop the database
 * over the cluster's connection, while query() uses url_, which names the new database.
 */
#include "tests/support/postgres.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {
namespace {

std::string first_value(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("PostgreSQL: " + message);
  }
  PGresult* r = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(r);
  // Copied into a string before PQclear frees the result. An SQL NULL also comes back as "".
  std::string value = status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  const std::string error = PQerrorMessage(conn);
  PQclear(r);
  PQfinish(conn);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error("PostgreSQL: " + error);
  return value;
}

}  // namespace

std::string postgres_cluster() {
  const char* url = std::getenv("SNAGPOST_TEST_POSTGRES");
  return url != nullptr ? url : "";
}

PostgresDatabase::PostgresDatabase(const std::string& options) {
  static std::atomic<int> counter{0};
  const std::string cluster = postgres_cluster();
  if (cluster.empty()) throw std::runtime_error("no PostgreSQL cluster (SNAGPOST_TEST_POSTGRES)");
  // The process id keeps parallel test processes apart and the counter keeps databases within one
  // process apart: inbox_4210_0, then inbox_4210_1.
  name_ = "inbox_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  first_value(cluster, "CREATE DATABASE " + name_ + (options.empty() ? "" : " " + options));
  const std::size_t slash = cluster.rfind('/');
  url_ = cluster.substr(0, slash + 1) + name_;
}

PostgresDatabase::~PostgresDatabase() {
  try {
    // FORCE ends sessions still connected, which would otherwise make the drop fail.
    first_value(postgres_cluster(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
}

std::string PostgresDatabase::query(const std::string& sql) const { return first_value(url_, sql); }

}  // namespace testsupport
