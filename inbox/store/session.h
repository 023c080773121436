// Statements on one connection of a store, for the work that takes several
// of them in one transaction (the groups and their history): written once
// with '?' placeholders, run on either store.
#ifndef SNAGPOST_INBOX_STORE_SESSION_H_
#define SNAGPOST_INBOX_STORE_SESSION_H_

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace inbox {
namespace sql {
enum class Dialect { Sqlite, Postgres };
}

// A bound value: a number stays a number, so a player named "007" is text.
using Value = std::variant<int64_t, std::string>;
using Values = std::vector<Value>;
using Row = std::vector<std::string>;

class Session {
 public:
  virtual ~Session() = default;
  virtual sql::Dialect dialect() const = 0;
  virtual std::vector<Row> query(const std::string& statement, const Values& values = {}) = 0;
  // The rows it changed.
  virtual int64_t exec(const std::string& statement, const Values& values = {}) = 0;
  // An INSERT into a table with an id column: the new row's id.
  virtual int64_t insert(const std::string& statement, const Values& values = {}) = 0;
};

using Work = std::function<void(Session&)>;

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_SESSION_H_
