/*
 * Chooses the store for a database string, adds a lone report as a batch of one, and keeps the
 * per-thread flag that marks a background pass's calls.
 */
#include "inbox/store/store.h"

#include "inbox/store/postgres_store.h"
#include "inbox/store/sqlite_store.h"

namespace inbox {
namespace {
thread_local bool behind_arrivals = false;
}  // namespace

// The former value is kept and put back, so a mark made inside another leaves the outer one
// standing.
BehindArrivals::BehindArrivals() : was_(behind_arrivals) { behind_arrivals = true; }
BehindArrivals::~BehindArrivals() { behind_arrivals = was_; }
bool BehindArrivals::here() { return behind_arrivals; }

int64_t Store::add(const Report& report, const std::string& received, const std::string& sender) {
  Incoming incoming;
  incoming.report = report;
  incoming.received = received;
  incoming.sender = sender;
  const AddResult result = add_all({incoming});
  if (!result.ids[0]) throw std::runtime_error(result.error);
  return *result.ids[0];
}

bool is_postgres(const std::string& database) {
  // 13 and 11 are the prefixes' own lengths and must change with them.
  return database.compare(0, 13, "postgresql://") == 0 || database.compare(0, 11, "postgres://") == 0 ||
         database.find("dbname=") != std::string::npos || database.find("host=") != std::string::npos;
}

std::unique_ptr<Store> open_store(const std::string& database, int readers) {
  if (is_postgres(database)) return std::unique_ptr<Store>(new PostgresStore(database, readers));
  return std::unique_ptr<Store>(new SqliteStore(database, readers));
}

}  // namespace inbox
