#include "inbox/store.h"

#include <stdexcept>

namespace inbox {
namespace {

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("SQL: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("SQL: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  std::string text(int column) {
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t),
                                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("SQL: " + message);
  }
}

std::string columns() {
  std::string out;
  for (const char* m : kMembers) out += std::string(", ") + m;
  return out;
}

// LIKE pattern for a substring, with the wildcards of the text escaped.
std::string contains(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

StoredReport read_row(Statement& s) {
  StoredReport r;
  r.id = s.integer(0);
  r.received = s.text(1);
  r.sender = s.text(2);
  r.extra_json = s.text(3);
  for (int i = 0; i < 16; ++i) r.fields[kMembers[i]] = s.text(4 + i);
  return r;
}

}  // namespace

Store::Store(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  exec(db_, "PRAGMA journal_mode=WAL");
  std::string schema = "CREATE TABLE IF NOT EXISTS reports (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "received TEXT NOT NULL, sender TEXT NOT NULL, extra TEXT NOT NULL";
  for (const char* m : kMembers) schema += std::string(", ") + m + " TEXT NOT NULL";
  schema += ")";
  exec(db_, schema.c_str());
}

Store::~Store() { sqlite3_close(db_); }

int64_t Store::add(const Report& report, const std::string& received, const std::string& sender) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string sql = "INSERT INTO reports (received, sender, extra" + columns() + ") VALUES (?, ?, ?";
  for (int i = 0; i < 16; ++i) sql += ", ?";
  sql += ")";
  Statement s(db_, sql);
  s.bind(1, received);
  s.bind(2, sender);
  s.bind(3, report.extra_json);
  for (int i = 0; i < 16; ++i) s.bind(4 + i, report.fields.at(kMembers[i]));
  s.step();
  return sqlite3_last_insert_rowid(db_);
}

std::vector<StoredReport> Store::find(const Query& query, int64_t& total) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string where = " WHERE 1=1";
  std::vector<std::string> params;
  if (!query.player.empty()) {
    where += " AND playername LIKE ? ESCAPE '\\'";
    params.push_back(contains(query.player));
  }
  if (!query.title.empty()) {
    where += " AND title LIKE ? ESCAPE '\\'";
    params.push_back(contains(query.title));
  }
  if (!query.type.empty()) {
    where += " AND type = ?";
    params.push_back(query.type);
  }
  if (!query.game.empty()) {
    where += " AND (gamename LIKE ? ESCAPE '\\' OR gameid = ?)";
    params.push_back(contains(query.game));
    params.push_back(query.game);
  }
  {
    Statement count(db_, "SELECT COUNT(*) FROM reports" + where);
    for (std::size_t i = 0; i < params.size(); ++i) count.bind(static_cast<int>(i + 1), params[i]);
    total = count.step() ? count.integer(0) : 0;
  }
  Statement s(db_, "SELECT id, received, sender, extra" + columns() + " FROM reports" + where +
                       " ORDER BY id DESC LIMIT ? OFFSET ?");
  int index = 1;
  for (const std::string& p : params) s.bind(index++, p);
  const int64_t per_page = query.per_page < 1 ? 50 : query.per_page;
  const int64_t page = query.page < 1 ? 1 : query.page;
  s.bind(index++, per_page);
  s.bind(index, (page - 1) * per_page);
  std::vector<StoredReport> rows;
  while (s.step()) rows.push_back(read_row(s));
  return rows;
}

std::optional<StoredReport> Store::get(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT id, received, sender, extra" + columns() + " FROM reports WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_row(s);
}

std::string Store::journal_mode() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "PRAGMA journal_mode");
  return s.step() ? s.text(0) : std::string();
}

}  // namespace inbox
