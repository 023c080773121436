// Players' personal data as the law wants it kept: reports purged when
// older than the retention allows, one player's reports erased on request,
// each with every copy of them (search words, name trigrams) and its log
// archive; and the audit of who saw players' contact details and who
// changed what. Groups keep their counts: those are no player's data.
#ifndef SNAGPOST_INBOX_STORE_PRIVACY_H_
#define SNAGPOST_INBOX_STORE_PRIVACY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "inbox/background.h"
#include <vector>

#include "inbox/store/store.h"

namespace inbox {

// A report's archive in the storage folder removed, told by its logurl:
// whether there was none, it went, or it is there and could not go (the
// folder not writable for the service).
enum class Forgot { Nothing, Removed, Failed };
using ForgetArchive = std::function<Forgot(const std::string& logurl)>;

// What a player is known by for an erasure.
enum class Selector { PlayerId, Account, Email };
// "player", "account", "email".
const char* selector_name(Selector selector);
std::optional<Selector> parse_selector(const std::string& text);

struct Removed {
  int64_t reports = 0;
  int64_t archives = 0;
  // Reports left as they were, as their archive could not be removed: the
  // next try takes them, never a report gone with its archive left behind.
  int64_t kept = 0;
};

// The tables that hold a copy of a report's text, keyed by its id (the
// SQLite store's words and names; PostgreSQL keeps both in the row).
// Another such table is a line here.
std::vector<std::string> report_copies(sql::Dialect dialect);

class Privacy {
 public:
  // batch: reports a transaction removes at most, so the writer is never
  // held long and posts go between two batches.
  Privacy(Store& store, ForgetArchive forget, int64_t batch = 200)
      : store_(store), forget_(std::move(forget)), batch_(batch) {}
  ~Privacy() { stop(std::chrono::milliseconds(500)); }
  Privacy(const Privacy&) = delete;
  Privacy& operator=(const Privacy&) = delete;

  // Every report of one player, with its copies and archive.
  Removed erase(Selector selector, const std::string& value);
  // Reports received before `before` (UTC, ISO 8601), batch by batch until
  // none is left or stopping says so.
  Removed purge(const std::string& before, const std::function<bool()>& stopping);

  // A pass every `every` that purges what is older than days; told of each
  // pass that removed something (for the audit).
  void start_retention(int days, std::chrono::seconds every, std::function<void(const Removed&)> told);
  // Asks the pass to stop after the batch at hand; false when it did not
  // end within wait (see Background).
  void stop_soon() { retention_.stop_soon(); }
  bool stop(std::chrono::milliseconds wait) { return retention_.stop(wait); }

 private:
  // The reports a condition finds, in order, a batch at a time, removed
  // with their copies and archives.
  Removed remove(const std::string& where, const std::string& order, const Values& values,
                 const std::function<bool()>& stopping);

  Store& store_;
  const ForgetArchive forget_;
  const int64_t batch_;
  Background retention_;  // last: it ends before what it uses goes
};

// What the audit keeps of a staff action: never a player's data, only
// where it was (a report's address) and what staff wrote.
struct AuditEntry {
  int64_t id = 0;
  std::string at;       // UTC
  std::string who;      // the staff name
  std::string role;     // the staff member's role then
  std::string action;   // "contact", "POST /groups/{n}/merge", "erase", "retention"
  std::string subject;  // the address or object acted on
  std::string detail;   // what was changed, or counts, at most kAuditDetailBytes
};
constexpr std::size_t kAuditDetailBytes = 2000;
constexpr int kAuditPage = 100;

// The audit's entries, written off the post path: staff actions are queued
// and a thread of its own writes them a batch a transaction, so a page
// view costs no write of its own. The queue is bounded; when it is full
// (a store that stopped answering) record refuses, and the action with it.
class AuditLog {
 public:
  explicit AuditLog(Store& store, std::size_t max_queued = 10000) : store_(store), max_queued_(max_queued) {}
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  void start();
  // Asks its thread to write what is queued and end; false when it did not
  // within wait (see Background).
  void stop_soon() { writer_.stop_soon(); }
  bool stop(std::chrono::milliseconds wait) { return writer_.stop(wait); }
  // Queued; false when the queue is full.
  bool record(AuditEntry entry);
  // What is queued, written now (before a page of the audit is read).
  void flush();
  // Newest first, ids below `before` (0: from the newest), at most limit.
  std::vector<AuditEntry> page(int64_t before, int limit);

 private:
  // The queued entries taken and written; when the store fails, the
  // entries go back to the queue's front and its error is thrown.
  void write_some();

  Store& store_;
  const std::size_t max_queued_;
  std::mutex mutex_, writing_;
  std::deque<AuditEntry> queued_;
  Background writer_;  // last: it ends before what it uses goes
};

// ---- Schema step 11, on either store ----
// The audit's table, and the indexes an erasure finds a player's reports
// by (later work: they grow with the reports).
std::vector<std::string> audit_table(sql::Dialect dialect);
std::vector<std::string> erasure_indexes();
// ---- end of schema step 11 ----

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_PRIVACY_H_
