#include "inbox/triage/grouper.h"

#include <ctime>

#include "inbox/log.h"
#include "inbox/logs/archive.h"
#include "inbox/logs/minidump.h"
#include "inbox/store/search.h"
#include "inbox/triage/crash_text.h"
#include "inbox/triage/signature.h"

namespace inbox {
namespace {

std::string utc_seconds_ago(std::chrono::seconds ago) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(ago.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

Grouper::~Grouper() { stop(std::chrono::milliseconds(500)); }

Placement Grouper::placement(const Unplaced& r) {
  Placement p;
  try {
    p = read_placement(r);
  } catch (const std::exception& e) {
    // One report's archive must not hold up the others: it is grouped by its title.
    Log() << "snagpost-inbox: report " << r.id << "'s archive could not be read for grouping: " << e.what() << "\n";
    p = Placement{};
    const Signature sig = signature_of(r.game, r.type, r.title, Failure{});
    p.signature = sig.text;
    p.kind = sig.kind;
    p.signature_version = kSignatureVersion;
  }
  p.report = r.id;
  p.title = r.title;
  p.game = r.game;
  p.logurl = r.logurl;
  p.read_settled = r.settled;
  return p;
}

Placement Grouper::read_placement(const Unplaced& r) {
  Placement p;
  p.settled = 2;
  std::optional<std::string> path;
  if (!r.logurl.empty() && !config_.storage.empty()) path = archive_path(config_.storage, r.logurl);
  // A pass stopping for the service's end leaves a long archive half read;
  // its batch is not placed (see pass) and waits for the next start.
  const RuleSet::ForGame rules = rules_->for_game(r.game);
  const auto read = path ? read_failure(*path, config_.log_charset, config_.read, [this] { return stopping(); }, &rules)
                         : std::nullopt;
  Failure failure;
  if (read) {
    failure = failure_of(*read);
    // A dump's site comes first: it is where the game crashed, whatever its logs had time to say.
    if (auto site = crash_site_of_archive(*path, config_.read, [this] { return stopping(); })) {
      failure.site = std::move(site);
      failure.site_line.clear();
    }
  } else if (!r.logurl.empty() && !config_.storage.empty() && r.received > utc_seconds_ago(config_.archive_wait)) {
    p.settled = 1;  // by its title until the archive is there
  }
  const Signature sig = signature_of(r.game, r.type, r.title, failure);
  p.signature = sig.text;
  p.kind = sig.kind;
  p.logline = sig.line;
  p.signature_version = kSignatureVersion;
  // Searched by its failure line as logged, and a crash's exception and modules.
  const std::string& logged = !failure.site_line.empty()      ? failure.site_line
                              : !failure.capture_line.empty() ? failure.capture_line
                              : !failure.fatal.empty()        ? failure.fatal
                                                              : failure.error;
  p.crash = crash_text(logged, failure.site ? &*failure.site : nullptr);
  return p;
}

void Grouper::follow_rules() {
  const auto versions = rule_book_.versions();
  if (versions.first != rules_version_) {
    rules_ = std::make_unique<RuleSet>(rule_book_.list());
    rules_version_ = versions.first;
  }
  if (versions.second >= versions.first) return;
  // Every report is read again by the rules of now: the regroup is queued
  // (it keeps merges and reports moved by hand) and the passes work it off
  // a batch at a time between their placements. Another instance queueing
  // it at once starts it again, which does no harm.
  Log() << "snagpost-inbox: the grouping rules changed; regrouping the reports\n";
  book_.regroup_later();
  rule_book_.regrouped(versions.first);
}

std::size_t Grouper::pass() {
  follow_rules();
  // The search words of the reports posted since, off their posts' path:
  // a few batches a pass, so grouping goes on under any load.
  words_behind_ = false;
  for (int round = 0; round < kWordRounds && !stopping(); ++round) {
    words_behind_ = sql::fill_pending_words(book_.store(), kWordBatch) == static_cast<std::size_t>(kWordBatch);
    if (!words_behind_) break;
  }
  // A regroup queued by a rule's change, a batch a pass.
  regrouping_ = book_.regroup_some();
  if (std::chrono::steady_clock::now() - reopened_ >= kReopenEvery) {
    reopened_ = std::chrono::steady_clock::now();
    book_.reopen_ignored(utc_seconds_ago(std::chrono::seconds(0)).substr(0, 10));
  }
  std::size_t placed = 0;
  std::vector<Placement> batch;
  for (const Unplaced& r : book_.unplaced(0, 0, config_.batch)) batch.push_back(placement(r));
  if (stopping() || !book_.place(batch)) return 0;
  placed += batch.size();
  const auto now = std::chrono::steady_clock::now();
  if (now - retried_ >= config_.retry_every) {
    retried_ = now;
    int64_t after = 0;
    for (;;) {
      const std::vector<Unplaced> waiting = book_.unplaced(1, after, config_.batch);
      batch.clear();
      for (const Unplaced& r : waiting) {
        Placement p = placement(r);
        if (p.settled == 2) batch.push_back(std::move(p));
      }
      if (stopping() || !book_.place(batch)) break;
      placed += batch.size();
      if (waiting.size() < static_cast<std::size_t>(config_.batch)) break;
      after = waiting.back().id;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
  }
  return placed;
}

bool Grouper::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void Grouper::start() { thread_ = std::thread([this] { run(); }); }

void Grouper::run() {
  // Reports still arriving are grouped once the store has filed them.
  const BehindArrivals behind;
  for (;;) {
    bool full = false;
    try {
      full = pass() >= static_cast<std::size_t>(config_.batch) || words_behind_ || regrouping_;
    } catch (const std::exception& e) {
      Log() << "snagpost-inbox: grouping reports failed, trying again: " << e.what() << "\n";
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!full) wake_.wait_for(lock, config_.interval, [this] { return stopping_; });
    if (stopping_) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  wake_.notify_all();
}

bool Grouper::stop(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  if (!wake_.wait_for(lock, wait, [this] { return ended_; })) {
    lock.unlock();
    thread_.detach();
    return false;
  }
  lock.unlock();
  thread_.join();
  return true;
}

}  // namespace inbox
