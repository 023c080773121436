/*
 * Keeps reports in one SQLite file and batches their inserts. Store holds a read-write connection
 * and a read-only one, each under its own mutex, because both are opened without SQLite's own
 * locking. Posts enter through Committer::submit(), wait in a queue, and go in batches from the
 * committer's thread to Store::add_all(), after which each post's callback gets its id or none.
 * Committer keeps a reference to the Store, so the Store must outlive it.
 */
#include "inbox/store.h"

#include <iostream>
#include <stdexcept>

namespace inbox {
namespace {

// Finalizes its prepared statement at scope exit, which has to come before the connection is
// closed: sqlite3_close refuses while a statement is left.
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
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go before step() runs.
  // Indexes count from 1.
  void bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // True when a row can be read, false when the statement is done. An INSERT does all its work in
  // one call and gives false, so add_all ignores the result.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  void reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the old bindings. Cleared, a parameter someone forgets to bind is NULL
    // and the NOT NULL columns refuse it, instead of silently repeating the last report's text.
    sqlite3_clear_bindings(stmt_);
  }
  std::string text(int column) {
    // The text is fetched before its length, because this call may convert the value and
    // sqlite3_column_bytes then counts the converted bytes. NULL becomes an empty string.
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t),
                                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

sqlite3* open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves it to the caller that no two threads use a connection at once.
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    // A failed open usually still hands back a handle that must be closed; closing null does
    // nothing.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// Starts with a comma, to be appended to a column list. One character more than clip is kept so a
// cut can be noticed: with clip 200, a text of 200 comes back as 200 and a longer one as 201.
std::string columns(int clip) {
  std::string out;
  for (const char* m : kMembers) {
    out += clip > 0 ? ", substr(" + std::string(m) + ", 1, " + std::to_string(clip + 1) + ")" : ", " + std::string(m);
  }
  return out;
}

// LIKE pattern for a substring, with the wildcards of the text escaped.
std::string contains(const std::string& text) {
  // "50%_a" becomes "%50\%\_a%". The backslashes count as escapes only with the ESCAPE clause that
  // find() adds to each LIKE.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// Reads by position: id, received, sender and extra in 0 to 3, the members in 4 to 19. The SELECTs
// in find() and get() must keep this order.
StoredReport read_row(Statement& s) {
  StoredReport r;
  r.id = s.integer(0);
  r.received = s.text(1);
  r.sender = s.text(2);
  r.extra_json = s.text(3);
  for (int i = 0; i < 16; ++i) r.fields[kMembers[i]] = s.text(4 + i);
  return r;
}

std::string insert_sql() {
  std::string sql = "INSERT INTO reports (received, sender, extra" + columns(0) + ") VALUES (?, ?, ?";
  for (int i = 0; i < 16; ++i) sql += ", ?";
  return sql + ")";
}

}  // namespace

Store::Store(const std::string& path) {
  writer_ = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  try {
    // A file it may read but not write would take posts and fail each one:
    // the first write happens here, at start, or the service does not start.
    if (sqlite3_db_readonly(writer_, "main") == 1) throw std::runtime_error(path + " is read-only");
    exec(writer_, "PRAGMA journal_mode=WAL");
    // In WAL mode FULL syncs the log at each commit; with NORMAL a report already answered could
    // be lost in a power failure.
    exec(writer_, "PRAGMA synchronous=FULL");
    Statement version(writer_, "PRAGMA user_version");
    // A new file has user_version 0, which passes the check below and is stamped with
    // kSchemaVersion.
    const int64_t found = version.step() ? version.integer(0) : 0;
    if (found > kSchemaVersion) {
      throw std::runtime_error(path + " has schema version " + std::to_string(found) + ", newer than this " +
                               "service's " + std::to_string(kSchemaVersion));
    }
    std::string schema = "CREATE TABLE IF NOT EXISTS reports (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "received TEXT NOT NULL, sender TEXT NOT NULL, extra TEXT NOT NULL";
    for (const char* m : kMembers) schema += std::string(", ") + m + " TEXT NOT NULL";
    schema += ")";
    exec(writer_, "BEGIN IMMEDIATE");
    exec(writer_, schema);
    exec(writer_, "PRAGMA user_version = " + std::to_string(kSchemaVersion));
    exec(writer_, "COMMIT");
    // Opened last, since a read-only open cannot create the file.
    reader_ = open(path, SQLITE_OPEN_READONLY);
  } catch (const std::runtime_error& e) {
    // The destructor does not run when a constructor throws, so the writer is closed here; this
    // also rolls back a transaction left open.
    sqlite3_close(writer_);
    throw std::runtime_error("cannot store reports in " + path + ": " + e.what());
  }
}

Store::~Store() {
  sqlite3_close(reader_);
  sqlite3_close(writer_);
}

std::vector<std::optional<int64_t>> Store::add_all(const std::vector<Incoming>& reports, std::string& error) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  std::vector<std::optional<int64_t>> ids;
  try {
    exec(writer_, "BEGIN IMMEDIATE");
    Statement s(writer_, insert_sql());
    for (const Incoming& in : reports) {
      s.bind(1, in.received);
      s.bind(2, in.sender);
      s.bind(3, in.report.extra_json);
      // at() throws when a member is missing from the report, which fails the whole batch through
      // the catch below.
      for (int i = 0; i < 16; ++i) s.bind(4 + i, in.report.fields.at(kMembers[i]));
      s.step();
      // The rowid belongs to the connection, and write_mutex_ keeps other inserts off it. The ids
      // count only once COMMIT succeeds; on failure they are dropped for a list of empties.
      ids.emplace_back(sqlite3_last_insert_rowid(writer_));
      s.reset();
    }
    exec(writer_, "COMMIT");
  } catch (const std::exception& e) {
    error = e.what();
    // SQLite rolls back by itself on some errors. A transaction still open must be ended here, or
    // the next BEGIN would fail.
    if (!sqlite3_get_autocommit(writer_)) sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::vector<std::optional<int64_t>>(reports.size());
  }
  return ids;
}

int64_t Store::add(const Report& report, const std::string& received, const std::string& sender) {
  std::string error;
  const auto ids = add_all({Incoming{report, received, sender}}, error);
  if (!ids[0]) throw std::runtime_error(error);
  return *ids[0];
}

// Builds one WHERE text with its values in the order of the question marks, so the count and the
// page use the same filter. The game "chess" adds two values, "%chess%" and "chess".
std::vector<StoredReport> Store::find(const Query& query, int64_t& total, int clip) {
  std::lock_guard<std::mutex> lock(read_mutex_);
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
    Statement count(reader_, "SELECT COUNT(*) FROM reports" + where);
    for (std::size_t i = 0; i < params.size(); ++i) count.bind(static_cast<int>(i + 1), params[i]);
    total = count.step() ? count.integer(0) : 0;
  }
  const std::string extra = clip > 0 ? "substr(extra, 1, " + std::to_string(clip + 1) + ")" : "extra";
  Statement s(reader_, "SELECT id, received, sender, " + extra + columns(clip) + " FROM reports" + where +
                           " ORDER BY id DESC LIMIT ? OFFSET ?");
  int index = 1;
  for (const std::string& p : params) s.bind(index++, p);
  const int64_t per_page = query.per_page < 1 ? 50 : query.per_page;
  const int64_t page = query.page < 1 ? 1 : query.page;
  s.bind(index++, per_page);
  // Page 3 at 50 a page skips 100 rows.
  s.bind(index, (page - 1) * per_page);
  std::vector<StoredReport> rows;
  while (s.step()) rows.push_back(read_row(s));
  return rows;
}

std::optional<StoredReport> Store::get(int64_t id) {
  std::lock_guard<std::mutex> lock(read_mutex_);
  Statement s(reader_, "SELECT id, received, sender, extra" + columns(0) + " FROM reports WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_row(s);
}

std::string Store::journal_mode() {
  std::lock_guard<std::mutex> lock(read_mutex_);
  Statement s(reader_, "PRAGMA journal_mode");
  return s.step() ? s.text(0) : std::string();
}

// thread_ is the last member declared, so the mutex, queue and flag exist before run() touches
// them.
Committer::Committer(Store& store, std::size_t max_batch)
    : store_(store), max_batch_(max_batch), thread_([this] { run(); }) {}

Committer::~Committer() { stop(); }

void Committer::submit(Incoming incoming, Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      queue_.emplace_back(std::move(incoming), std::move(done));
      wake_.notify_one();
      return;
    }
  }
  // After stop() the post is refused at once, on the caller's thread and with the lock released;
  // otherwise the callback runs on the committer's thread.
  done(std::nullopt);
}

void Committer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  // run() ends only on an empty queue, so what was queued has been answered when join returns. A
  // Done callback must not call stop(), as the thread would join itself.
  if (thread_.joinable()) thread_.join();
}

void Committer::run() {
  for (;;) {
    std::vector<Incoming> batch;
    std::vector<Done> done;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Empty after the wait means stopping; otherwise the queue is drained first, so 2500 posts
      // at a limit of 1000 go as 1000, 1000 and 500.
      if (queue_.empty()) return;
      while (!queue_.empty() && batch.size() < max_batch_) {
        batch.push_back(std::move(queue_.front().first));
        done.push_back(std::move(queue_.front().second));
        queue_.pop_front();
      }
    }
    // Runs without the lock, so submit() can keep queueing during the sync.
    commit(batch, done);
  }
}

void Committer::commit(std::vector<Incoming>& batch, std::vector<Done>& done) {
  std::string error;
  auto ids = store_.add_all(batch, error);
  std::vector<std::string> errors(batch.size(), error);
  // add_all stores all or none, so ids[0] speaks for the batch. A batch of one is not tried again.
  if (batch.size() > 1 && !ids[0]) {
    for (std::size_t i = 0; i < batch.size(); ++i) ids[i] = store_.add_all({batch[i]}, errors[i])[0];
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!ids[i]) {
      std::cerr << "snagpost-inbox: a report from " << batch[i].sender << " was not stored: " << errors[i] << "\n";
    }
    done[i](ids[i]);
  }
}

}  // namespace inbox
