#include "inbox/store/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <cstdint>
#include <unordered_map>

#include "inbox/log.h"
#include "inbox/store/migrations.h"
#include "inbox/store/sql.h"

namespace inbox {

// One libpq connection that is made when first needed and made anew after
// it was lost; a database that cannot be reached is StoreUnavailable. It is
// handed out only with no transaction open: what a failure left open is
// rolled back, or the connection made anew when that cannot be done, so one
// statement that timed out or was cancelled costs its own unit alone.
class PostgresConnection {
 public:
  explicit PostgresConnection(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~PostgresConnection() { PQfinish(conn_); }

  PGconn* get() {
    settle();
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return conn_;
    drop();
    // libpq keeps the last value of a key: the defaults come first and the
    // operator's string last, so whatever the operator set wins. Keepalives
    // find a link that froze; statement_timeout ends a statement that the
    // server does not finish.
    const char* keys[] = {"connect_timeout", "application_name", "client_encoding", "keepalives",
                          "keepalives_idle", "keepalives_interval", "keepalives_count", "options", "dbname",
                          nullptr};
    const char* values[] = {"3", "snagpost-inbox", "UTF8", "1", "10", "5", "3", "-c statement_timeout=5000",
                            conninfo_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string message = boost::algorithm::trim_copy(std::string(PQerrorMessage(conn_)));
      drop();
      throw StoreUnavailable("the database cannot be reached: " + message);
    }
    // The server's notices ("... already exists, skipping") go to the log
    // queue: libpq's own would write to standard error on this thread.
    PQsetNoticeProcessor(
        conn_, [](void*, const char* message) { log_line("snagpost-inbox: PostgreSQL: " + std::string(message)); },
        nullptr);
    return conn_;
  }

  // Ends whatever transaction is open: a ROLLBACK, or, when the connection
  // is lost or busy, closing it. Every failure path comes through here.
  void settle() {
    if (conn_ == nullptr) return;
    if (PQstatus(conn_) == CONNECTION_OK) {
      const PGTransactionStatusType status = PQtransactionStatus(conn_);
      if (status == PQTRANS_IDLE) return;
      if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR) {
        PQclear(PQexec(conn_, "ROLLBACK"));
        if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
      }
    }
    drop();
  }

  // The name of statement prepared on this connection, prepared now when
  // it is new here. The names belong to the server's session: a new
  // connection, or a server that lost them (26000), starts a fresh set.
  template <class Prepare>
  const std::string& prepared(const std::string& statement, Prepare prepare) {
    auto found = prepared_.find(statement);
    if (found != prepared_.end()) return found->second;
    const std::string name = "snagpost_" + std::to_string(++prepared_count_);
    prepare(conn_, name);
    return prepared_.emplace(statement, name).first->second;
  }
  void forget_prepared() { prepared_.clear(); }
  bool connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }
  // The connection as it is, inside the transaction its user began.
  PGconn* get_open() { return conn_; }

  // Whether statement runs prepared: those prepared already, and new ones
  // while the server holds few. A batch's lists make statements of many
  // lengths, and each would stay on the server for the connection's life.
  bool may_prepare(const std::string& statement) const {
    return prepared_.size() < 128 || prepared_.count(statement) != 0;
  }

  // A connection that has not failed yet may be stale (the server went
  // away meanwhile): the first statement of a unit runs once more on a
  // fresh one when it fails for that reason alone.
  template <class Work>
  auto with_retry(Work work) -> decltype(work(static_cast<PGconn*>(nullptr))) {
    const bool had = conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK;
    try {
      return work(get());
    } catch (const StoreUnavailable&) {
      settle();
      if (!had) throw;
      return work(get());
    }
  }

 private:
  void drop() {
    PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
  }

  std::string conninfo_;
  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> prepared_;
  uint64_t prepared_count_ = 0;
};

// A prepared statement the server no longer knows (26000): the names are
// forgotten, and the statement prepared again.
class PreparedLost : public StoreUnavailable {
 public:
  using StoreUnavailable::StoreUnavailable;
};

namespace {

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(Result&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  int rows() const { return PQntuples(r_); }
  PGresult* raw() const { return r_; }
  bool changed_any() const { return std::string(PQcmdTuples(r_)) != "0"; }
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(r_, row, column), static_cast<std::size_t>(PQgetlength(r_, row, column)));
  }

 private:
  PGresult* r_;
};

// Throws unless the last statement on conn succeeded: StoreUnavailable when
// the connection is gone, std::runtime_error otherwise.
void check(PGconn* conn, PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
  const std::string message = boost::algorithm::trim_copy(std::string(PQerrorMessage(conn)));
  if (PQstatus(conn) != CONNECTION_OK) throw StoreUnavailable("the database connection was lost: " + message);
  // 57014: the statement ran past statement_timeout; 57P01..03: the
  // server is shutting down or not yet up.
  const char* code = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (code != nullptr && std::string(code).compare(0, 3, "57P") == 0) throw StoreUnavailable(message);
  if (code != nullptr && std::string(code) == "57014") throw StoreUnavailable(message);
  // 55P03: a lock was not had within lock_timeout.
  if (code != nullptr && std::string(code) == "55P03") throw StoreUnavailable(message);
  if (code != nullptr && std::string(code) == "26000") throw PreparedLost(message);
  throw std::runtime_error(message);
}

// A statement's '?' placeholders numbered for PostgreSQL.
std::string numbered(const std::string& statement) {
  std::string out;
  int n = 0;
  for (char c : statement) {
    if (c == '?') out += "$" + std::to_string(++n);
    else out += c;
  }
  return out;
}

// Runs one statement, given whole, or by the name it was prepared under.
Result run(PGconn* conn, const std::string& statement, const std::vector<std::string>& params = {},
           const std::string* prepared = nullptr) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const std::string& p : params) {
    values.push_back(p.c_str());
    lengths.push_back(static_cast<int>(p.size()));
  }
  const int n = static_cast<int>(params.size());
  PGresult* raw = prepared != nullptr
                      ? PQexecPrepared(conn, prepared->c_str(), n, values.data(), lengths.data(), nullptr, 0)
                      : PQexecParams(conn, numbered(statement).c_str(), n, nullptr, values.data(), lengths.data(), nullptr, 0);
  Result result(raw);
  check(conn, raw);
  return result;
}

StoredReport read_row(const Result& r, int row) {
  StoredReport report;
  report.id = std::stoll(r.text(row, 0));
  report.received = r.text(row, 1);
  report.sender = r.text(row, 2);
  report.extra_json = r.text(row, 3);
  for (int i = 0; i < 16; ++i) report.fields[kMembers[i]] = r.text(row, 4 + i);
  report.state = r.text(row, 20);
  report.note = r.text(row, 21);
  report.changed_by = r.text(row, 22);
  report.changed_at = r.text(row, 23);
  report.group_id = std::stoll(r.text(row, 24));
  report.own_state = r.text(row, 25);
  return report;
}

// The grouper runs the same few statements for every report it places:
// on a connection that lasts, each is parsed once, by name.
class PostgresSession : public Session {
 public:
  explicit PostgresSession(PGconn* conn, PostgresConnection* connection = nullptr)
      : conn_(conn), connection_(connection) {}
  sql::Dialect dialect() const override { return sql::Dialect::Postgres; }
  // The statements that ran so far.
  int statements() const { return statements_; }
  std::vector<Row> query(const std::string& statement, const Values& values) override {
    const Result r = execute(statement, values);
    std::vector<Row> rows;
    const int columns = PQnfields(r.raw());
    for (int i = 0; i < r.rows(); ++i) {
      Row row;
      for (int c = 0; c < columns; ++c) row.push_back(r.text(i, c));
      rows.push_back(std::move(row));
    }
    return rows;
  }
  int64_t exec(const std::string& statement, const Values& values) override {
    const Result r = execute(statement, values);
    const std::string changed = PQcmdTuples(r.raw());
    return changed.empty() ? 0 : std::stoll(changed);
  }
  int64_t insert(const std::string& statement, const Values& values) override {
    return std::stoll(execute(statement + " RETURNING id", values).text(0, 0));
  }

 private:
  Result execute(const std::string& statement, const Values& values) {
    std::vector<std::string> params;
    for (const Value& v : values) {
      if (const int64_t* n = std::get_if<int64_t>(&v)) params.push_back(std::to_string(*n));
      else params.push_back(std::get<std::string>(v));
    }
    if (connection_ == nullptr || !connection_->may_prepare(statement)) return run(conn_, statement, params);
    const std::string& name = connection_->prepared(statement, [&statement](PGconn* conn, const std::string& n) {
      PGresult* raw = PQprepare(conn, n.c_str(), numbered(statement).c_str(), 0, nullptr);
      Result prepared(raw);
      check(conn, raw);
    });
    try {
      Result result = run(conn_, statement, params, &name);
      ++statements_;
      return result;
    } catch (const PreparedLost&) {
      connection_->forget_prepared();
      throw;
    }
  }
  PGconn* conn_;
  PostgresConnection* connection_;
  int statements_ = 0;
};

// work in one transaction on connection, begun with begin; rolled back
// when it throws. A unit whose first statement found its prepared name
// gone runs once more, prepared anew. Without prepare, each statement is
// run whole (the schema's, which run once).
void in_transaction(PostgresConnection& connection, const char* begin, const Work& work, bool prepare = true) {
  for (int attempt = 0;; ++attempt) {
    PGconn* conn = connection.with_retry([begin](PGconn* c) {
      run(c, begin);
      return c;
    });
    PostgresSession session(conn, prepare ? &connection : nullptr);
    try {
      work(session);
      run(conn, "COMMIT");
      return;
    } catch (const PreparedLost&) {
      connection.settle();
      if (attempt == 0 && session.statements() == 0) continue;
      throw;
    } catch (...) {
      connection.settle();
      throw;
    }
  }
}

}  // namespace

PostgresStore::PostgresStore(const std::string& conninfo, int readers)
    : writer_(new PostgresConnection(conninfo)),
      poster_(new PostgresConnection(conninfo)),
      upgrader_(new PostgresConnection(conninfo)) {
  for (int i = 0; i < std::max(readers, 1); ++i)
    readers_.add(std::unique_ptr<PostgresConnection>(new PostgresConnection(conninfo)));
  try {
    // Statements run whole, unprepared: each runs once.
    migrate([this](const Work& work) { in_transaction(*writer_, "BEGIN", work, false); });
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot store reports in PostgreSQL: ") + e.what());
  }
}

PostgresStore::~PostgresStore() = default;

namespace {

// BEGIN and one prepared statement for each set of params, sent at once
// and answered at once: a batch of posts costs one round trip, not one a
// post. The transaction stays open for what follows. Throws as run does,
// for the first statement that failed, once every answer is read and the
// connection is out of pipeline mode again. libpq flushes while it sends;
// the answers meanwhile (a batch's ids, under a hundred bytes a post) wait
// in the sockets' buffers, which hold far more than a batch's, so the
// blocking send cannot wait on a server that waits on this reader.
std::vector<Result> begin_pipelined(PGconn* conn, const std::string& name,
                                    const std::vector<std::vector<std::string>>& params) {
  if (PQenterPipelineMode(conn) != 1) throw StoreUnavailable("the database connection is busy");
  bool sent = PQsendQueryParams(conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  for (const std::vector<std::string>& p : params) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string& v : p) {
      values.push_back(v.c_str());
      lengths.push_back(static_cast<int>(v.size()));
    }
    sent = sent && PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(p.size()), values.data(),
                                       lengths.data(), nullptr, 0) == 1;
  }
  sent = sent && PQpipelineSync(conn) == 1;
  std::vector<Result> results;
  PGresult* failed = nullptr;  // the first answer that is an error
  bool synced = false, begun = false;
  // Each statement's answer is followed by a null; the sync's is last.
  // A connection that breaks meanwhile answers nulls alone.
  for (int nulls = 0; sent && !synced && nulls < 2;) {
    PGresult* r = PQgetResult(conn);
    if (r == nullptr) {
      if (PQstatus(conn) != CONNECTION_OK) break;
      ++nulls;
      continue;
    }
    nulls = 0;
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_PIPELINE_SYNC) {
      synced = true;
      PQclear(r);
    } else if ((status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) && !begun) {
      begun = true;  // BEGIN's answer
      PQclear(r);
    } else if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      results.emplace_back(r);
    } else if (failed == nullptr && status != PGRES_PIPELINE_ABORTED) {
      failed = r;
    } else {
      PQclear(r);
    }
  }
  Result kept(failed);
  if (!synced || PQexitPipelineMode(conn) != 1) {
    // The connection is made anew (see settle): nothing of it is left to read.
    if (failed != nullptr) check(conn, failed);
    throw StoreUnavailable("the database connection was lost: " +
                           boost::algorithm::trim_copy(std::string(PQerrorMessage(conn))));
  }
  if (failed != nullptr) check(conn, failed);
  if (!begun || results.size() != params.size()) throw std::runtime_error("the database answered a batch in part");
  return results;
}

}  // namespace

AddResult PostgresStore::add_all(const std::vector<Incoming>& reports) {
  // The posts' own connection: the background passes and staff saves write
  // on another, so a post never waits for their transactions here (the
  // database orders what they share, as it does between instances).
  std::lock_guard<std::mutex> lock(post_mutex_);
  AddResult result;
  std::vector<std::vector<std::string>> values;
  for (const Incoming& in : reports) values.push_back(sql::insert_values(in));
  const std::string insert = sql::insert() + " RETURNING id";
  try {
    std::vector<Result> inserted;
    for (int attempt = 0;; ++attempt) {
      const bool had = poster_->connected();
      PGconn* conn = poster_->get();
      try {
        const std::string& name = poster_->prepared(insert, [&insert](PGconn* c, const std::string& n) {
          PGresult* raw = PQprepare(c, n.c_str(), numbered(insert).c_str(), 0, nullptr);
          Result prepared(raw);
          inbox::check(c, raw);
        });
        inserted = begin_pipelined(conn, name, values);
        break;
      } catch (const PreparedLost&) {
        poster_->settle();
        poster_->forget_prepared();
        if (attempt > 0) throw;
      } catch (const StoreUnavailable&) {
        // A connection that went stale while idle is made anew once; a
        // statement that timed out is not run again.
        const bool lost = !poster_->connected();
        poster_->settle();
        if (attempt > 0 || !had || !lost) throw;
      }
    }
    PGconn* conn = poster_->get_open();
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const Incoming& in = reports[i];
      result.key_taken.push_back(false);
      if (inserted[i].rows() > 0) {
        result.ids.emplace_back(std::stoll(inserted[i].text(0, 0)));
        continue;
      }
      // Another instance may have stored it a moment ago: this statement
      // sees what has been committed since the insert's.
      const Result found = run(conn, sql::find_keyed(), {in.key});
      if (found.rows() == 0) throw std::runtime_error("a report's key was taken, yet no report holds it");
      Row stored;
      for (int c = 0; c < 5; ++c) stored.push_back(found.text(0, c));
      const sql::Keyed match = sql::keyed(in, stored);
      if (match == sql::Keyed::FillIn) {
        run(conn, sql::fill_in(), {in.report.fields.at("logurl"), in.digest, in.sender, in.received, stored[0]});
      }
      if (match == sql::Keyed::Taken) {
        result.ids.emplace_back(std::nullopt);
        result.key_taken.back() = true;
      } else {
        result.ids.emplace_back(std::stoll(stored[0]));
      }
    }
    run(conn, "COMMIT");
    result.committed = true;
  } catch (const StoreUnavailable& e) {
    poster_->settle();
    result.error = e.what();
    result.unavailable = true;
    result.ids.assign(reports.size(), std::nullopt);
    result.key_taken.assign(reports.size(), false);
  } catch (const std::exception& e) {
    poster_->settle();
    result.error = e.what();
    result.ids.assign(reports.size(), std::nullopt);
    result.key_taken.assign(reports.size(), false);
  }
  return result;
}

std::vector<StoredReport> PostgresStore::find(const Query& query, int64_t& total, int clip) {
  const sql::Filter f = sql::filter(query, sql::Dialect::Postgres);
  const auto reader = readers_.take();
  return reader->with_retry([&](PGconn* conn) {
    total = 0;
    std::vector<std::string> params = f.params;
    params.push_back(std::to_string(sql::per_page(query)));
    params.push_back(std::to_string(sql::keyset(query) ? 0 : sql::offset(query)));
    const Result r = run(conn, sql::select_columns(clip, &f) + f.where + sql::order_by(query, sql::Dialect::Postgres, f) + " LIMIT ? OFFSET ?", params);
    std::vector<StoredReport> rows;
    for (int i = 0; i < r.rows(); ++i) rows.push_back(read_row(r, i));
    if (!sql::counted_by_page(query, rows.size(), total)) {
      total = std::stoll(run(conn, sql::count(f, query.count_cap), f.params).text(0, 0));
    }
    return rows;
  });
}

std::optional<StoredReport> PostgresStore::get(int64_t id) {
  const auto reader = readers_.take();
  return reader->with_retry([&](PGconn* conn) -> std::optional<StoredReport> {
    const Result r = run(conn, sql::select_columns(0) + " WHERE id = ?", {std::to_string(id)});
    if (r.rows() == 0) return std::nullopt;
    return read_row(r, 0);
  });
}

int64_t PostgresStore::newest_id() {
  const auto reader = readers_.take();
  return reader->with_retry(
      [&](PGconn* conn) { return std::stoll(run(conn, "SELECT COALESCE(MAX(id), 0) FROM reports").text(0, 0)); });
}

void PostgresStore::check() {
  // The connection the posts are stored through.
  std::lock_guard<std::mutex> lock(post_mutex_);
  poster_->with_retry([](PGconn* conn) { return run(conn, "SELECT 1").rows(); });
}

bool PostgresStore::set_state(int64_t id, const std::string& state, const std::string& note, const std::string& by,
                              const std::string& at) {
  bool found = false;
  write([&](Session& s) {
    found = s.exec(sql::set_state(), {state, note, by, at, id}) > 0;
    if (found) sql::store_words_of(s, id);
  });
  return found;
}

void PostgresStore::write(const Work& work) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  in_transaction(*writer_, "BEGIN", work);
}

void PostgresStore::upgrade(const Work& work) {
  std::lock_guard<std::mutex> lock(upgrade_mutex_);
  in_transaction(*upgrader_, "BEGIN", work);
}

void PostgresStore::upgrade_alone(const std::string& statement) {
  std::lock_guard<std::mutex> lock(upgrade_mutex_);
  upgrader_->with_retry([this, &statement](PGconn* conn) {
    // An index built CONCURRENTLY waits for the transactions before it
    // and blocks none: it may take as long as it takes.
    run(conn, "SET statement_timeout = 0");
    run(conn, "SET lock_timeout = 0");
    {
      std::lock_guard<std::mutex> lock(cancel_mutex_);
      cancel_ = PQgetCancel(conn);
    }
    try {
      run(conn, statement);
    } catch (...) {
      interrupt_upgrade_done();
      throw;
    }
    interrupt_upgrade_done();
    run(conn, "RESET lock_timeout");
    run(conn, "RESET statement_timeout");
    return 0;
  });
}

void PostgresStore::interrupt_upgrade_done() {
  std::lock_guard<std::mutex> lock(cancel_mutex_);
  PQfreeCancel(static_cast<PGcancel*>(cancel_));
  cancel_ = nullptr;
}

void PostgresStore::interrupt_upgrade() {
  std::lock_guard<std::mutex> lock(cancel_mutex_);
  char error[256];
  if (cancel_ != nullptr) PQcancel(static_cast<PGcancel*>(cancel_), error, sizeof error);
}

void PostgresStore::read(const Work& work) {
  const auto reader = readers_.take();
  in_transaction(*reader, "BEGIN READ ONLY ISOLATION LEVEL REPEATABLE READ", work);
}

}  // namespace inbox
