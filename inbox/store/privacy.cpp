#include "inbox/store/privacy.h"

#include <algorithm>

#include "common/utf8.h"
#include "inbox/log.h"
#include "inbox/store/sql.h"
#include "inbox/utc.h"

namespace inbox {
namespace {

using sql::Dialect;

struct Copy {
  const char* table;
  const char* key;
};

std::vector<Copy> copies(Dialect d) {
  if (d == Dialect::Sqlite) return {{"reports_words", "rowid"}, {"reports_players", "rowid"}};
  return {};
}

// "?, ?, ?" for n values.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// A member compared whole, found through its index's expression.
std::string same_as(const std::string& expression) {
  return sql::indexed(expression) + " = " + sql::indexed("?") + " AND " + expression + " = ?";
}

std::string selected(Selector s) {
  switch (s) {
    case Selector::PlayerId:
      return same_as("playerid");
    case Selector::Account:
      return same_as("playername");
    case Selector::Email:
      break;
  }
  // lower() on both sides: the same function of the same store, whatever it folds.
  return sql::indexed("lower(email)") + " = " + sql::indexed("lower(?)") + " AND lower(email) = lower(?)";
}

}  // namespace

const char* selector_name(Selector selector) {
  static const char* const names[] = {"player", "account", "email"};  // in Selector's order
  return names[static_cast<int>(selector)];
}

std::optional<Selector> parse_selector(const std::string& text) {
  for (Selector s : {Selector::PlayerId, Selector::Account, Selector::Email}) {
    if (text == selector_name(s)) return s;
  }
  return std::nullopt;
}

std::vector<std::string> report_copies(Dialect dialect) {
  std::vector<std::string> out;
  for (const Copy& c : copies(dialect)) out.push_back(c.table);
  return out;
}

Removed Privacy::remove(const std::string& where, const std::string& order, const Values& values,
                        const std::function<bool()>& stopping) {
  Removed removed;
  Values kept;  // the reports whose archives could not go, left out of the next batches
  for (;;) {
    std::vector<Row> rows;
    Values bound = values;
    bound.insert(bound.end(), kept.begin(), kept.end());
    bound.push_back(batch_);
    const std::string others = kept.empty() ? "" : " AND id NOT IN (" + placeholders(kept.size()) + ")";
    store_.read([&](Session& s) {
      rows =
          s.query("SELECT id, logurl FROM reports WHERE " + where + others + " ORDER BY " + order + " LIMIT ?", bound);
    });
    if (rows.empty()) break;
    // The archives go first: a report whose archive could not be removed
    // stays to be tried again, never an archive without its report.
    Values ids;
    for (const Row& r : rows) {
      const Forgot forgot = r[1].empty() || !forget_ ? Forgot::Nothing : forget_(r[1]);
      if (forgot == Forgot::Failed) {
        kept.push_back(std::stoll(r[0]));
        continue;
      }
      if (forgot == Forgot::Removed) ++removed.archives;
      ids.push_back(std::stoll(r[0]));
    }
    if (!ids.empty()) {
      store_.write([&](Session& s) {
        // SQLite overwrites what it deletes, so no page of the file keeps it.
        if (s.dialect() == Dialect::Sqlite) s.exec("PRAGMA secure_delete = ON");
        const std::string in = " IN (" + placeholders(ids.size()) + ")";
        for (const Copy& c : copies(s.dialect())) {
          s.exec(std::string("DELETE FROM ") + c.table + " WHERE " + c.key + in, ids);
        }
        removed.reports += s.exec("DELETE FROM reports WHERE id" + in, ids);
      });
    }
    // Past a batch of archives that would not go, the rest would fail alike.
    if (static_cast<int64_t>(kept.size()) >= batch_ || (stopping && stopping())) break;
    // Posts queued behind the batch go first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  removed.kept = static_cast<int64_t>(kept.size());
  return removed;
}

Removed Privacy::erase(Selector selector, const std::string& value) {
  return remove(selected(selector), "id", {value, value}, nullptr);
}

Removed Privacy::purge(const std::string& before, const std::function<bool()>& stopping) {
  return remove("received < ?", "received", {before}, stopping);
}

void Privacy::start_retention(int days, std::chrono::seconds every, std::function<void(const Removed&)> told) {
  retention_.start([this, days, every, told] {
    const BehindArrivals behind;
    do {
      try {
        const Removed r = purge(utc(days), [this] { return retention_.stopping(); });
        if (r.reports > 0) {
          Log() << "snagpost-inbox: the retention purged " << r.reports << " reports older than " << days
                << " days and " << r.archives << " archives\n";
        }
        if (r.kept > 0) {
          Log() << "snagpost-inbox: the retention keeps reports whose archives it cannot remove from the storage "
                   "folder (is it writable for the service?); trying again at the next pass\n";
        }
        if ((r.reports > 0 || r.kept > 0) && told) told(r);
      } catch (const std::exception& e) {
        Log() << "snagpost-inbox: the retention's pass stopped, trying again later: " << e.what() << "\n";
      }
    } while (!retention_.rest(std::chrono::duration_cast<std::chrono::milliseconds>(every)));
  });
}

void AuditLog::start() {
  writer_.start([this] {
    const BehindArrivals behind;
    // A batch a moment: many views of a busy desk are one transaction.
    for (bool stop = false; !stop;) {
      stop = writer_.rest(std::chrono::milliseconds(200));
      try {
        // On the way out, all that is left, within the stop's own wait.
        stop ? flush() : write_some();
      } catch (const std::exception& e) {
        Log() << "snagpost-inbox: the audit could not be written, trying again: " << e.what() << "\n";
        if (!stop) stop = writer_.rest(std::chrono::seconds(1));
      }
    }
  });
}

void AuditLog::write_some() {
  std::lock_guard<std::mutex> writing(writing_);
  std::vector<AuditEntry> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!queued_.empty() && batch.size() < 500) {
      batch.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
  }
  if (batch.empty()) return;
  const auto insert = [](Session& s, const AuditEntry& e) {
    s.exec("INSERT INTO audit_log (at, who, role, action, subject, detail) VALUES (?, ?, ?, ?, ?, ?)",
           {e.at, e.who, e.role, e.action, e.subject, e.detail});
  };
  try {
    store_.write([&](Session& s) {
      for (const AuditEntry& e : batch) insert(s, e);
    });
  } catch (const StoreUnavailable&) {
    // Kept for the next try, in their order.
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.insert(queued_.begin(), batch.begin(), batch.end());
    throw;
  } catch (const std::exception& e) {
    // An entry the store refuses must not hold up the others: each goes
    // alone, and one refused again is told to the log and dropped.
    Log() << "snagpost-inbox: the audit's batch was refused (" << e.what() << "); its entries go one by one\n";
    for (auto entry = batch.begin(); entry != batch.end(); ++entry) {
      try {
        store_.write([&](Session& s) { insert(s, *entry); });
      } catch (const StoreUnavailable&) {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.insert(queued_.begin(), entry, batch.end());
        throw;
      } catch (const std::exception& refused) {
        Log() << "snagpost-inbox: an audit entry of " << entry->who << " (" << entry->action
              << ") is refused by the store and dropped: " << refused.what() << "\n";
      }
    }
  }
}

namespace {

// Text the store takes whatever staff sent: valid UTF-8 without NUL (which
// PostgreSQL refuses, and one refused entry would hold up every later
// one), cut at a character's start to at most max bytes.
std::string storable(const std::string& text, std::size_t max) {
  std::string out = utf8::validate(text);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  std::size_t end = 0;
  while (end < out.size()) {
    const std::size_t next = end + utf8::char_length(out.data() + end, out.size() - end);
    if (next > max) break;
    end = next;
  }
  out.resize(end);
  return out;
}

}  // namespace

bool AuditLog::record(AuditEntry entry) {
  for (std::string* field : {&entry.who, &entry.role, &entry.action, &entry.subject}) {
    *field = storable(*field, kAuditDetailBytes);
  }
  entry.detail = storable(entry.detail, kAuditDetailBytes);
  if (entry.at.empty()) entry.at = utc();
  std::lock_guard<std::mutex> lock(mutex_);
  if (queued_.size() >= max_queued_) return false;
  queued_.push_back(std::move(entry));
  return true;
}

void AuditLog::flush() {
  // Written at least once: that waits for a batch the thread is writing,
  // which has left the queue but is not in the table yet.
  for (int i = 0; i < 100; ++i) {
    write_some();
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_.empty()) return;
  }
}

std::vector<AuditEntry> AuditLog::page(int64_t before, int limit) {
  std::vector<AuditEntry> out;
  store_.read([&](Session& s) {
    const std::vector<Row> rows = s.query(
        "SELECT id, at, who, role, action, subject, detail FROM audit_log WHERE id < ? ORDER BY id DESC LIMIT ?",
        {before > 0 ? before : INT64_MAX, int64_t(limit)});
    for (const Row& r : rows) out.push_back(AuditEntry{std::stoll(r[0]), r[1], r[2], r[3], r[4], r[5], r[6]});
  });
  return out;
}

std::vector<std::string> audit_table(Dialect d) {
  const std::string id = d == Dialect::Sqlite ? "id INTEGER PRIMARY KEY AUTOINCREMENT" : "id bigserial PRIMARY KEY";
  // IF NOT EXISTS: a database set back to an older version keeps it.
  return {"CREATE TABLE IF NOT EXISTS audit_log (" + id +
          ", at TEXT NOT NULL, who TEXT NOT NULL, role TEXT NOT NULL, action TEXT NOT NULL, subject TEXT NOT NULL,"
          " detail TEXT NOT NULL)"};
}

std::vector<std::string> erasure_indexes() {
  return {"reports_erase_playerid ON reports (" + sql::indexed("playerid") + ")",
          "reports_erase_account ON reports (" + sql::indexed("playername") + ")",
          "reports_erase_email ON reports (" + sql::indexed("lower(email)") + ")"};
}

}  // namespace inbox
