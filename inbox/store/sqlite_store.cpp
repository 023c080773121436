#include "inbox/store/sqlite_store.h"

#include <sqlite3.h>

#include "inbox/log.h"
#include "inbox/store/migrations.h"
#include "inbox/store/sql.h"
#include "inbox/text/digest.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "inbox/store/sql.h"

namespace inbox {
namespace {

// Shorter than a request's reply deadline, so a held lock is answered 503
// by the store itself.
constexpr int kBusyTimeoutMs = 3000;

// The arrivals' move (see sql::arrivals_table): once posts have been quiet
// this long, or the oldest arrival waited this long (its search words and
// group come after it), or this many or this much have arrived; this many
// and this much a transaction. A read or write waits for the arrivals to
// be moved, but for another process's lock on the file only kSettleWait,
// and then goes on without the latest posts.
constexpr std::chrono::milliseconds kQuiet{20};
constexpr std::chrono::milliseconds kOldest{2000};
constexpr int64_t kMany = 50000;
constexpr int64_t kManyBytes = 64 << 20;
constexpr int64_t kMoveBatch = 1000;
constexpr int64_t kMoveBytes = 8 << 20;
constexpr std::chrono::milliseconds kSettleWait{250};

// Set while this thread runs a write's work, whose reads must not wait for
// the writer it holds.
thread_local bool writing_here = false;
struct Writing {
  Writing() { writing_here = true; }
  ~Writing() { writing_here = false; }
};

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
  // text bound where it is, kept there until the statement is reset.
  void bind_static(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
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
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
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
// of the schema; an upgrade's later work drops them (see whole_keys).
struct SqliteStore::Posting {
  Posting(sqlite3* db, bool whole)
      : whole_keys(whole),
        next_id(db, sql::next_arrival_id()),
        arrive(db, sql::arrive(whole)),
        arrival(db, sql::find_arrival()),
        keyed(db, sql::find_keyed_by_prefix()),
        keyed_whole(db, sql::find_keyed()),
        fill_in(db, sql::fill_in()),
        fill_in_arrival(db, sql::fill_in_arrival()),
        reserve(db, sql::reserve_ids()),
        reserved(db, sql::reserved_ids()) {}
  void reset() {
    for (Statement* s : {&next_id, &arrive, &arrival, &keyed, &keyed_whole, &fill_in, &fill_in_arrival, &reserve,
                         &reserved})
      s->reset();
  }
  // The report or arrival a key names (id, digest, base_digest, logurl,
  // received), from s bound as (key_prefix, key) or as (key).
  static Row found(Statement& s) {
    Row stored;
    if (s.step()) {
      for (int c = 0; c < 5; ++c) stored.push_back(s.text(c));
    }
    s.reset();
    return stored;
  }
  const bool whole_keys;
  Statement next_id;
  Statement arrive;
  Statement arrival;
  Statement keyed;
  // A report stored before its key's prefix was (see sql::key_prefix_column),
  // while the keys' unique index is there to find it.
  Statement keyed_whole;
  Statement fill_in;
  Statement fill_in_arrival;
  Statement reserve;
  Statement reserved;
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
    // More of the reports' index pages kept between the moves' batches.
    exec(writer_, "PRAGMA cache_size = -16384");
    {
      Statement count(writer_, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM arrivals");
      count.step();
      arrivals_ = count.integer(0);
      arrival_bytes_ = count.integer(1);
    }
    checkpointer_.reset(new Checkpointer(path));
    sqlite3_wal_hook(writer_, &Checkpointer::committed, checkpointer_.get());
    for (int i = 0; i < std::max(readers, 1); ++i) {
      sqlite3* reader = open(path, SQLITE_OPEN_READONLY);
      add_sha256(reader);
      readers_.add(std::unique_ptr<Reader>(new Reader(reader)));
    }
    // Those left by the last run go in at once.
    last_post_ = oldest_ = std::chrono::steady_clock::now() - kOldest;
    mover_ = std::thread([this] { move_in_background(); });
  } catch (const std::runtime_error& e) {
    sqlite3_wal_hook(writer_, nullptr, nullptr);
    checkpointer_.reset();
    sqlite3_close(writer_);
    throw std::runtime_error("cannot store reports in " + path + ": " + e.what());
  }
}

SqliteStore::~SqliteStore() {
  {
    std::lock_guard<std::mutex> lock(arrivals_mutex_);
    stopping_ = true;
  }
  arrived_.notify_one();
  if (mover_.joinable()) mover_.join();
  // What arrived goes in now, within a moment, so the file read after the
  // service holds them among the reports; the rest at the next start.
  try {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::lock_guard<std::mutex> lock(write_mutex_);
    while (arrivals_ > 0 && std::chrono::steady_clock::now() < until && move_batch(INT64_MAX) > 0) {
    }
  } catch (const std::exception&) {
  }
  posting_.reset();  // its statements go before their connection
  writing_.reset();
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  checkpointer_.reset();
  sqlite3_close(writer_);
}

bool SqliteStore::whole_keys() {
  Statement s(writer_, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'reports_post_key'");
  return s.step();
}

AddResult SqliteStore::add_all(const std::vector<Incoming>& reports) {
  ++posts_waiting_;
  std::unique_lock<std::mutex> lock(write_mutex_);
  --posts_waiting_;
  AddResult result;
  int64_t arrived = 0, arrived_bytes = 0;
  try {
    exec(writer_, "BEGIN IMMEDIATE");
    if (!posting_) posting_.reset(new Posting(writer_, whole_keys()));
    Posting& p = *posting_;
    p.next_id.step();
    int64_t next = p.next_id.integer(0);
    p.next_id.reset();
    for (const Incoming& in : reports) {
      // Bound where the document is, not copied: the copies were a third
      // of the committer's time.
      const int64_t bytes = sql::arrival_bytes(in), prefix = sql::key_prefix(in.key);
      Statement& a = p.arrive;
      int at = 1;
      a.bind(at++, next);
      a.bind(at++, bytes);
      for (const std::string* v : {&in.received, &in.sender, &in.report.extra_json}) a.bind_static(at++, *v);
      for (const char* m : kMembers) a.bind_static(at++, in.report.fields.at(m));
      for (const std::string* v : {&in.digest, &in.base_digest, &in.key}) a.bind_static(at++, *v);
      a.bind(at++, prefix);
      a.bind_static(at++, in.key);
      for (int lookup = 0; lookup < 2; ++lookup) {
        a.bind(at++, prefix);
        a.bind_static(at++, in.key);
      }
      if (p.whole_keys) a.bind_static(at++, in.key);
      a.step();
      const bool inserted = sqlite3_changes(writer_) > 0;
      p.arrive.reset();
      result.key_taken.push_back(false);
      if (inserted) {
        result.ids.emplace_back(next++);
        ++arrived;
        arrived_bytes += bytes;
        continue;
      }
      p.arrival.bind(1, prefix);
      p.arrival.bind(2, in.key);
      Row stored = Posting::found(p.arrival);
      const bool an_arrival = !stored.empty();
      if (stored.empty()) {
        p.keyed.bind(1, prefix);
        p.keyed.bind(2, in.key);
        stored = Posting::found(p.keyed);
      }
      if (stored.empty() && p.whole_keys) {
        p.keyed_whole.bind(1, in.key);
        stored = Posting::found(p.keyed_whole);
      }
      if (stored.empty()) throw std::runtime_error("a report's key was taken, yet no report holds it");
      const sql::Keyed match = sql::keyed(in, stored);
      if (match == sql::Keyed::FillIn) {
        Statement& fill_in = an_arrival ? p.fill_in_arrival : p.fill_in;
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
    if (arrived > 0) {
      for (Statement* reserving : {&p.reserve, &p.reserved}) {
        reserving->bind(1, next - 1);
        reserving->bind(2, next - 1);
        reserving->step();
        reserving->reset();
      }
    }
    exec(writer_, "COMMIT");
    result.committed = true;
  } catch (const std::exception& e) {
    result.error = e.what();
    result.unavailable = dynamic_cast<const StoreUnavailable*>(&e) != nullptr;
    // A statement left mid-step would hold the next transaction's.
    if (posting_) posting_->reset();
    if (!sqlite3_get_autocommit(writer_)) sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
    result.ids.assign(reports.size(), std::nullopt);
    result.key_taken.assign(reports.size(), false);
    arrived = arrived_bytes = 0;
  }
  const bool first = arrivals_ == 0;
  arrivals_ += arrived;
  arrival_bytes_ += arrived_bytes;
  lock.unlock();
  if (arrived > 0) {
    std::lock_guard<std::mutex> moving(arrivals_mutex_);
    last_post_ = std::chrono::steady_clock::now();
    if (first) oldest_ = last_post_;
    arrived_.notify_one();
  }
  return result;
}

int64_t SqliteStore::move_batch(int64_t last) {
  int64_t moved = 0, bytes = 0;
  if (!writing_) writing_.reset(new SqliteSession(writer_));
  // Another process's lock is waited for briefly: the reads and posts
  // behind the writer's mutex would wait as long.
  sqlite3_busy_timeout(writer_, static_cast<int>(kSettleWait.count()));
  struct Restore {
    sqlite3* db;
    ~Restore() { sqlite3_busy_timeout(db, kBusyTimeoutMs); }
  } restore{writer_};
  const bool unique_keys = whole_keys();
  in_transaction(writer_, "BEGIN IMMEDIATE", [&](Session& s) {
    // At most kMoveBatch of them and kMoveBytes of documents, one at least.
    int64_t up_to = 0;
    std::vector<int64_t> ids;
    for (const Row& r :
         s.query("SELECT id, bytes FROM arrivals WHERE id <= ? ORDER BY id LIMIT ?", {last, kMoveBatch})) {
      if (up_to != 0 && bytes + std::stoll(r[1]) > kMoveBytes) break;
      up_to = std::stoll(r[0]);
      bytes += std::stoll(r[1]);
      ids.push_back(up_to);
    }
    if (up_to == 0) return;
    if (unique_keys) {
      for (const int64_t id : ids) moved += s.exec(sql::move_arrival_keyed(), {id});
    } else {
      moved = s.exec(sql::move_arrivals(), {up_to});
    }
    s.exec(sql::moved_arrivals(), {up_to});
  }, static_cast<SqliteSession*>(writing_.get()));
  arrivals_ = std::max<int64_t>(0, arrivals_ - moved);
  arrival_bytes_ = std::max<int64_t>(0, arrival_bytes_ - bytes);
  return moved;
}

void SqliteStore::move_arrivals(std::unique_lock<std::mutex>& lock) {
  // Up to the newest there now: posts arriving meanwhile do not keep it
  // going. Another process's arrivals are moved too.
  int64_t last = 0;
  {
    Statement newest(writer_, "SELECT COALESCE(MAX(id), 0) FROM arrivals");
    if (newest.step()) last = newest.integer(0);
  }
  if (last == 0) {
    arrivals_ = 0;
    arrival_bytes_ = 0;
    return;
  }
  while (move_batch(last) > 0) {
    // A closing store leaves the rest to its last move (see ~SqliteStore).
    if (stopping_) return;
    lock.unlock();
    // The posts waiting meanwhile go first: the mutex is not fair.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (posts_waiting_ > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    lock.lock();
  }
}

void SqliteStore::move_in_background() {
  std::string told;
  std::unique_lock<std::mutex> lock(arrivals_mutex_);
  for (;;) {
    arrived_.wait(lock, [this] { return stopping_.load() || arrivals_ > 0; });
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto quiet = last_post_ + kQuiet, due = oldest_ + kOldest;
    if (now < quiet && now < due && arrivals_ < kMany && arrival_bytes_ < kManyBytes) {
      arrived_.wait_until(lock, std::min(quiet, due), [this] { return stopping_.load(); });
      continue;
    }
    lock.unlock();
    std::chrono::milliseconds pause(0);
    try {
      std::unique_lock<std::mutex> writing(write_mutex_);
      move_arrivals(writing);
      told.clear();
    } catch (const StoreUnavailable&) {
      pause = std::chrono::milliseconds(200);
    } catch (const std::exception& e) {
      // Told once a cause (a full disk fails every second until it has room).
      if (told != e.what()) {
        told = e.what();
        Log() << "snagpost-inbox: moving the reports that arrived among the others failed, trying again: " << told
              << "\n";
      }
      pause = std::chrono::milliseconds(1000);
    }
    lock.lock();
    oldest_ = now;  // what is left came during the move, or before it when it failed
    if (pause.count() > 0) arrived_.wait_for(lock, pause, [this] { return stopping_.load(); });
  }
}

void SqliteStore::settle() {
  if (BehindArrivals::here() || writing_here) return;
  if (arrivals_ == 0) {
    // Another store on the file (another process) may have posted them.
    const auto reader = readers_.take();
    Statement s(reader->db, "SELECT EXISTS (SELECT 1 FROM arrivals)");
    if (!s.step() || s.integer(0) == 0) return;
  }
  std::unique_lock<std::mutex> lock(write_mutex_);
  settle_held(lock);
}

void SqliteStore::settle_held(std::unique_lock<std::mutex>& lock) {
  try {
    move_arrivals(lock);
  } catch (const std::exception&) {
    // Another process holds the file, or the disk is full: the read goes
    // on without the latest posts, the mover tries again.
  }
}

std::vector<StoredReport> SqliteStore::find(const Query& query, int64_t& total, int clip) {
  settle();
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
  settle();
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
  settle();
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
  std::unique_lock<std::mutex> lock(write_mutex_);
  // A write may name a report just posted; it holds the writer anyway.
  if (!BehindArrivals::here() && !writing_here && arrivals_ > 0) settle_held(lock);
  // The background passes run the same few statements every transaction,
  // on the writer, while posts wait: parsing them was a part of that wait.
  if (!writing_) writing_.reset(new SqliteSession(writer_));
  const Writing here;
  in_transaction(writer_, "BEGIN IMMEDIATE", work, static_cast<SqliteSession*>(writing_.get()));
}

// The later work changes the keys' indexes, which decide a post's
// statements (see whole_keys): they are made again after it.
void SqliteStore::upgrade(const Work& work) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  posting_.reset();
  if (!writing_) writing_.reset(new SqliteSession(writer_));
  const Writing here;
  in_transaction(writer_, "BEGIN IMMEDIATE", work, static_cast<SqliteSession*>(writing_.get()));
}

void SqliteStore::upgrade_alone(const std::string& statement) {
  upgrade([&statement](Session& s) { s.exec(statement); });
}

void SqliteStore::read(const Work& work) {
  settle();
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
