// The statements that made a database of schema version 3 (before groups
// and search), one a line, for bench/inbox_upgrade.py to fill and upgrade.
// Usage: upgrade_seed sqlite|postgres
#include <cstdio>
#include <string>

#include "inbox/store/migrations.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const auto dialect = std::string(argv[1]) == "postgres" ? inbox::sql::Dialect::Postgres : inbox::sql::Dialect::Sqlite;
  for (int version = 1; version <= 3; ++version) {
    for (const std::string& statement : inbox::migration_step(version, dialect)) std::printf("%s\n", statement.c_str());
  }
  return 0;
}
