// The SQL that both stores share, written with '?' placeholders; the
// PostgreSQL store numbers them. Every value is a bound parameter.
#ifndef SNAGPOST_INBOX_STORE_SQL_H_
#define SNAGPOST_INBOX_STORE_SQL_H_

#include <string>
#include <vector>

#include "inbox/report.h"
#include "inbox/store.h"

namespace inbox {
namespace sql {

// ", email, qq, ..." or, with clip, ", substr(email, 1, clip + 1), ...".
inline std::string columns(int clip) {
  std::string out;
  for (const char* m : kMembers) {
    out += clip > 0 ? ", substr(" + std::string(m) + ", 1, " + std::to_string(clip + 1) + ")" : ", " + std::string(m);
  }
  return out;
}

inline std::string select_columns(int clip) {
  const std::string extra = clip > 0 ? "substr(extra, 1, " + std::to_string(clip + 1) + ")" : "extra";
  return "SELECT id, received, sender, " + extra + columns(clip) + " FROM reports";
}

inline std::string insert() {
  std::string s = "INSERT INTO reports (received, sender, extra" + columns(0) + ") VALUES (?, ?, ?";
  for (int i = 0; i < 16; ++i) s += ", ?";
  return s + ")";
}

// The column definitions after id, whose type each store gives itself.
inline std::string report_columns() {
  std::string s = "received TEXT NOT NULL, sender TEXT NOT NULL, extra TEXT NOT NULL";
  for (const char* m : kMembers) s += std::string(", ") + m + " TEXT NOT NULL";
  return s;
}

// The values insert() binds, in its order.
inline std::vector<std::string> insert_values(const Incoming& in) {
  std::vector<std::string> v{in.received, in.sender, in.report.extra_json};
  for (const char* m : kMembers) v.push_back(in.report.fields.at(m));
  return v;
}

struct Filter {
  std::string where;
  std::vector<std::string> params;
};

// LIKE pattern for a substring, with the wildcards of the text escaped.
inline std::string contains(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

inline Filter filter(const Query& query) {
  Filter f{" WHERE 1=1", {}};
  if (!query.player.empty()) {
    f.where += " AND playername LIKE ? ESCAPE '\\'";
    f.params.push_back(contains(query.player));
  }
  if (!query.title.empty()) {
    f.where += " AND title LIKE ? ESCAPE '\\'";
    f.params.push_back(contains(query.title));
  }
  if (!query.type.empty()) {
    f.where += " AND type = ?";
    f.params.push_back(query.type);
  }
  if (!query.game.empty()) {
    f.where += " AND (gamename LIKE ? ESCAPE '\\' OR gameid = ?)";
    f.params.push_back(contains(query.game));
    f.params.push_back(query.game);
  }
  return f;
}

inline int64_t per_page(const Query& q) { return q.per_page < 1 ? 50 : q.per_page; }
inline int64_t offset(const Query& q) { return ((q.page < 1 ? 1 : q.page) - 1) * per_page(q); }

}  // namespace sql
}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_SQL_H_
