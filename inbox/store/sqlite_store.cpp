#include "inbox/store/sqlite_store.h"

#include <sqlite3.h>

#include "inbox/store/migrations.h"
#include "inbox/store/sql.h"
#include "inbox/text/digest.h"

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "inbox/store/sql.h"

namespace inbox {
namespace {

// A lock another process holds past the busy timeout is the database being
// away for a moment, as a lost connection is for PostgreSQL.
[[noreturn]] void fail(sqlite3* db, int rc) {
  const std::string message = sqlite3_errmsg(db);
  if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) throw StoreUnavailable(message);
  throw std::runtime_error(message);
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db, rc);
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
    fail(sqlite3_db_handle(stmt_), rc);
    return false;
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string text(int column) {
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t),
                                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  sqlite3_stmt* raw() { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const std::string& sql) {
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(db, rc);
}

sqlite3* open(const std::string& path, int flags) {
  // SQLite's count of the memory it holds takes a process-wide lock on
  // every allocation, which the committer's, the readers' and the passes'
  // threads then took in turn. Only before SQLite's first use (after it,
  // a no-op); nothing here reads the count.
  static const int memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memstatus_off;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  // Shorter than a request's reply deadline, so a held lock is answered
  // 503 by the store itself.
  sqlite3_busy_timeout(db, 3000);
  return db;
}

// sha256_hex(text) in SQL, for the keys that stand for long texts (see
// sql::hashed); PostgreSQL has its own.
void add_sha256(sqlite3* db) {
  auto hash = [](sqlite3_context* context, int, sqlite3_value** args) {
    const unsigned char* text = sqlite3_value_text(args[0]);
    const std::string bytes = text == nullptr ? std::string()
                                              : std::string(reinterpret_cast<const char*>(text),
                                                            static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
    const std::string hex = sha256_hex(bytes);
    sqlite3_result_text(context, hex.data(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
  };
  const int rc = sqlite3_create_function_v2(db, "sha256_hex", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, hash,
                                            nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(db, rc);
}

StoredReport read_row(Statement& s) {
  StoredReport r;
  r.id = s.integer(0);
  r.received = s.text(1);
  r.sender = s.text(2);
  r.extra_json = s.text(3);
  for (int i = 0; i < 16; ++i) r.fields[kMembers[i]] = s.text(4 + i);
  r.state = s.text(20);
  r.note = s.text(21);
  r.changed_by = s.text(22);
  r.changed_at = s.text(23);
  r.group_id = s.integer(24);
  r.own_state = s.text(25);
  return r;
}

// Statements are prepared once a session: a pass of the grouper runs the
// same few for every report it places.
class SqliteSession : public Session {
 public:
  explicit SqliteSession(sqlite3* db) : db_(db) {}
  sql::Dialect dialect() const override { return sql::Dialect::Sqlite; }
  std::vector<Row> query(const std::string& statement, const Values& values) override {
    Statement& s = prepared(statement, values);
    std::vector<Row> rows;
    const int columns = sqlite3_column_count(s.raw());
    try {
      while (s.step()) {
        Row row;
        for (int i = 0; i < columns; ++i) row.push_back(s.text(i));
        rows.push_back(std::move(row));
      }
    } catch (...) {
      s.reset();
      throw;
    }
    s.reset();
    return rows;
  }
  int64_t exec(const std::string& statement, const Values& values) override {
    Statement& s = prepared(statement, values);
    try {
      while (s.step()) {
      }
    } catch (...) {
      s.reset();
      throw;
    }
    s.reset();
    return sqlite3_changes(db_);
  }
  int64_t insert(const std::string& statement, const Values& values) override {
    exec(statement, values);
    return sqlite3_last_insert_rowid(db_);
  }

 private:
  Statement& prepared(const std::string& statement, const Values& values) {
    auto found = statements_.find(statement);
    if (found == statements_.end()) {
      found = statements_.emplace(statement, std::unique_ptr<Statement>(new Statement(db_, statement))).first;
    }
    Statement& s = *found->second;
    int index = 1;
    for (const Value& v : values) {
      if (const int64_t* n = std::get_if<int64_t>(&v)) s.bind(index++, *n);
      else s.bind(index++, std::get<std::string>(v));
    }
    return s;
  }
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;

 public:
  // A session that lasts keeps at most this many: statements of lists of
  // many lengths would each stay.
  void trim() {
    if (statements_.size() > 256) statements_.clear();
  }
};

// work in one transaction on db, begun with begin; rolled back when it
// throws. In lasting, when given: its statements are prepared once for
// every transaction, not once a transaction.
void in_transaction(sqlite3* db, const char* begin, const Work& work, SqliteSession* lasting = nullptr) {
  exec(db, begin);
  try {
    SqliteSession fresh(db);
    SqliteSession& session = lasting != nullptr ? *lasting : fresh;
    if (lasting != nullptr) lasting->trim();
    work(session);
    exec(db, "COMMIT");
  } catch (...) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace

// A read-only connection of the readers' pool.
struct SqliteStore::Reader {
  explicit Reader(sqlite3* opened) : db(opened) {}
  ~Reader() { sqlite3_close(db); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  sqlite3* db;
};

// A post's statements, prepared once: parsing the insert took a tenth of
// the committer's time. SQLite prepares one again itself after a change
// of the schema.
struct SqliteStore::Posting {
  explicit Posting(sqlite3* db)
      : insert(db, sql::insert(sql::Dialect::Sqlite)),
        keyed(db, sql::find_keyed_by_prefix()),
        keyed_whole(db, sql::find_keyed()),
        fill_in(db, sql::fill_in()) {}
  Statement insert;
  Statement keyed;
  // A report stored before its key's prefix was (see sql::key_prefix_column),
  // while the keys' unique index is there to find it.
  Statement keyed_whole;
  Statement fill_in;
};

// The WAL copied back into the file by a connection and a thread of their
// own, PASSIVE (it never waits for or holds up a writer), and synced as
// the writer syncs (synchronous=FULL): done by the commit that crossed
// SQLite's mark, it held that commit's posts, a fourteenth of the
// committer's time under load.
class SqliteStore::Checkpointer {
 public:
  // A WAL this many pages long asks for a checkpoint (SQLite's own mark);
  // one many times longer, whose checkpoints cannot keep up, is
  // checkpointed by the writer itself, as SQLite would.
  static constexpr int kPages = 1000;
  static constexpr int kWriterPages = 8 * kPages;

  explicit Checkpointer(const std::string& path) : db_(open(path, SQLITE_OPEN_READWRITE)) {
    try {
      exec(db_, "PRAGMA synchronous=FULL");
    } catch (...) {
      sqlite3_close(db_);
      throw;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Checkpointer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    sqlite3_close(db_);
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // After each commit of the writer, with the WAL's length in pages.
  static int committed(void* self, sqlite3* writer, const char* name, int pages) {
    if (pages >= kPages) static_cast<Checkpointer*>(self)->due();
    if (pages >= kWriterPages) sqlite3_wal_checkpoint_v2(writer, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

 private:
  void due() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      due_ = true;
    }
    wake_.notify_one();
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return due_ || stopping_; });
      if (stopping_) return;
      due_ = false;
      lock.unlock();
      // BUSY while another checkpoint runs or a lock is held: the next
      // commit past the mark asks again.
      sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }
  sqlite3* db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

SqliteStore::SqliteStore(const std::string& path, int readers) {
  writer_ = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  try {
    add_sha256(writer_);
    // A file it may read but not write would take posts and fail each one:
    // the first write happens here, at start, or the service does not start.
    if (sqlite3_db_readonly(writer_, "main") == 1) throw std::runtime_error(path + " is read-only");
    exec(writer_, "PRAGMA journal_mode=WAL");
    exec(writer_, "PRAGMA synchronous=FULL");
    // The file's write lock is the schema's lock: a second instance waits
    // for the first one's step.
    migrate([this](const Work& work) { in_transaction(writer_, "BEGIN IMMEDIATE", work); });
    checkpointer_.reset(new Checkpointer(path));
    sqlite3_wal_hook(writer_, &Checkpointer::committed, checkpointer_.get());
    for (int i = 0; i < std::max(readers, 1); ++i) {
      sqlite3* reader = open(path, SQLITE_OPEN_READONLY);
      add_sha256(reader);
      readers_.add(std::unique_ptr<Reader>(new Reader(reader)));
    }
  } catch (const std::runtime_error& e) {
    sqlite3_wal_hook(writer_, nullptr, nullptr);
    checkpointer_.reset();
    sqlite3_close(writer_);
    throw std::runtime_error("cannot store reports in " + path + ": " + e.what());
  }
}

SqliteStore::~SqliteStore() {
  posting_.reset();  // its statements go before their connection
  writing_.reset();
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  checkpointer_.reset();
  sqlite3_close(writer_);
}

AddResult SqliteStore::add_all(const std::vector<Incoming>& reports) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  AddResult result;
  try {
    exec(writer_, "BEGIN IMMEDIATE");
    if (!posting_) posting_.reset(new Posting(writer_));
    Statement& s = posting_->insert;
    Statement& keyed = posting_->keyed;
    Statement& fill_in = posting_->fill_in;
    for (const Incoming& in : reports) {
      const std::vector<std::string> values = sql::insert_values(in, sql::Dialect::Sqlite);
      for (std::size_t i = 0; i < values.size(); ++i) s.bind(static_cast<int>(i + 1), values[i]);
      s.step();
      const bool inserted = sqlite3_changes(writer_) > 0;
      const int64_t id = sqlite3_last_insert_rowid(writer_);
      s.reset();
      result.key_taken.push_back(false);
      if (inserted) {
        result.ids.emplace_back(id);
        continue;
      }
      keyed.bind(1, sql::key_prefix(in.key));
      keyed.bind(2, in.key);
      Row stored;
      if (keyed.step()) {
        for (int c = 0; c < 5; ++c) stored.push_back(keyed.text(c));
      }
      keyed.reset();
      if (stored.empty()) {
        posting_->keyed_whole.bind(1, in.key);
        if (posting_->keyed_whole.step()) {
          for (int c = 0; c < 5; ++c) stored.push_back(posting_->keyed_whole.text(c));
        }
        posting_->keyed_whole.reset();
      }
      if (stored.empty()) throw std::runtime_error("a report's key was taken, yet no report holds it");
      const sql::Keyed match = sql::keyed(in, stored);
      if (match == sql::Keyed::FillIn) {
        const std::vector<std::string> fill{in.report.fields.at("logurl"), in.digest, in.sender, in.received, stored[0]};
        for (std::size_t i = 0; i < fill.size(); ++i) fill_in.bind(static_cast<int>(i + 1), fill[i]);
        fill_in.step();
        fill_in.reset();
      }
      if (match == sql::Keyed::Taken) {
        result.ids.emplace_back(std::nullopt);
        result.key_taken.back() = true;
      } else {
        result.ids.emplace_back(std::stoll(stored[0]));
      }
    }
    exec(writer_, "COMMIT");
    result.committed = true;
  } catch (const std::exception& e) {
    result.error = e.what();
    result.unavailable = dynamic_cast<const StoreUnavailable*>(&e) != nullptr;
    if (posting_) {
      // A statement left mid-step would hold the next transaction's.
      posting_->insert.reset();
      posting_->keyed.reset();
      posting_->keyed_whole.reset();
      posting_->fill_in.reset();
    }
    if (!sqlite3_get_autocommit(writer_)) sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
    result.ids.assign(reports.size(), std::nullopt);
    result.key_taken.assign(reports.size(), false);
  }
  return result;
}

std::vector<StoredReport> SqliteStore::find(const Query& query, int64_t& total, int clip) {
  const auto reader = readers_.take();
  sqlite3* const db = reader->db;
  const sql::Filter f = sql::filter(query, sql::Dialect::Sqlite);
  total = 0;
  Statement s(db, sql::select_columns(clip, &f) + f.where + sql::order_by(query, sql::Dialect::Sqlite, f) +
                      " LIMIT ? OFFSET ?");
  int index = 1;
  for (const std::string& p : f.params) s.bind(index++, p);
  s.bind(index++, sql::per_page(query));
  s.bind(index, sql::keyset(query) ? 0 : sql::offset(query));
  std::vector<StoredReport> rows;
  while (s.step()) rows.push_back(read_row(s));
  if (sql::counted_by_page(query, rows.size(), total)) return rows;
  Statement count(db, sql::count(f, query.count_cap));
  for (std::size_t i = 0; i < f.params.size(); ++i) count.bind(static_cast<int>(i + 1), f.params[i]);
  total = count.step() ? count.integer(0) : 0;
  return rows;
}

std::optional<StoredReport> SqliteStore::get(int64_t id) {
  const auto reader = readers_.take();
  Statement s(reader->db, sql::select_columns(0) + " WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_row(s);
}

bool SqliteStore::set_state(int64_t id, const std::string& state, const std::string& note, const std::string& by,
                            const std::string& at) {
  bool found = false;
  write([&](Session& s) {
    found = s.exec(sql::set_state(), {state, note, by, at, id}) > 0;
    if (found) sql::store_words_of(s, id);
  });
  return found;
}

int64_t SqliteStore::newest_id() {
  const auto reader = readers_.take();
  Statement s(reader->db, "SELECT COALESCE(MAX(id), 0) FROM reports");
  return s.step() ? s.integer(0) : 0;
}

void SqliteStore::check() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // Reads the file's header through the writer, as a commit would begin.
  Statement s(writer_, "PRAGMA user_version");
  s.step();
}

void SqliteStore::write(const Work& work) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // The background passes run the same few statements every transaction,
  // on the writer, while posts wait: parsing them was a part of that wait.
  if (!writing_) writing_.reset(new SqliteSession(writer_));
  in_transaction(writer_, "BEGIN IMMEDIATE", work, static_cast<SqliteSession*>(writing_.get()));
}

void SqliteStore::upgrade(const Work& work) { write(work); }

void SqliteStore::upgrade_alone(const std::string& statement) {
  write([&statement](Session& s) { s.exec(statement); });
}

void SqliteStore::read(const Work& work) {
  const auto reader = readers_.take();
  // One snapshot for all of work's statements, as PostgreSQL's reader has
  // in a read-only transaction.
  in_transaction(reader->db, "BEGIN", work);
}

std::string SqliteStore::journal_mode() {
  const auto reader = readers_.take();
  Statement s(reader->db, "PRAGMA journal_mode");
  return s.step() ? s.text(0) : std::string();
}

}  // namespace inbox
