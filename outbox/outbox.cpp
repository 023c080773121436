#include "outbox/outbox.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdio>

#include "common/stdio_file.h"
#include "platform/platform.h"
#include "upload/ftp_upload.h"

namespace fs = boost::filesystem;

namespace outbox {
namespace {

const char kRecord[] = "record.json";
const char kOutboxLock[] = ".lock";
const std::string kPartial = ".partial-";
const std::string kRetired = ".retired-";
const std::string kSetAside = ".set-aside-";

// Every path goes to the file system in its long form, so an outbox deep
// in a profile (past 260 characters on Windows) works like any other.
std::string at(const std::string& folder, const std::string& name) {
  return folder + static_cast<char>(fs::path::preferred_separator) + name;
}
std::string sys(const std::string& path) { return platform::long_path(path); }

std::string lock_name(const std::string& entry) { return "." + entry + ".lock"; }

std::string new_entry_name(std::time_t now) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "r-%012lld-", static_cast<long long>(now < 0 ? 0 : now));
  std::string random = platform::random_hex(8);
  // Without the system's random source: the process and the moment.
  if (random.empty()) {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "%08lx%08lx", platform::process_id() & 0xffffffffUL,
                  static_cast<unsigned long>(platform::tick_count()));
    random = fallback;
  }
  return stamp + random;
}

bool read_whole(const std::string& path, std::string& text, std::size_t limit) {
  StdioFile file(platform::open_file(path, "rb"));
  if (!file) return false;
  char buffer[65536];
  text.clear();
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
    text.append(buffer, got);
    if (text.size() > limit) return false;
  }
  return std::ferror(file.get()) == 0;
}

// A record holds two documents of at most a few hundred KiB.
constexpr std::size_t kMaxRecord = 4u << 20;

uint64_t size_of(const std::string& folder) {
  std::vector<platform::FolderEntry> found;
  bool complete = true;
  uint64_t total = 0;
  if (!platform::list_folder(folder, found, complete)) return 0;
  for (const auto& e : found) {
    boost::system::error_code ec;
    const uint64_t size = fs::file_size(sys(at(folder, e.name)), ec);
    if (!ec) total += size;
  }
  return total;
}

void remove_tree(const std::string& path) {
  boost::system::error_code ec;
  fs::remove_all(sys(path), ec);
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool is_entry_name(const std::string& name) {
  if (name.size() != 2 + 12 + 1 + 16 || name.compare(0, 2, "r-") != 0 || name[14] != '-') return false;
  return name.find_first_not_of("0123456789", 2) == 14 &&
         name.find_first_not_of("0123456789abcdef", 15) == std::string::npos;
}

long long backoff_seconds(long tries) {
  if (tries <= 0) return 0;
  const long long wait = 60LL << std::min<long>(tries - 1, 10);
  return std::min<long long>(wait, 6 * 3600);
}

// --- Entry

Entry::Entry(std::string folder, std::string name, std::intptr_t lock, Record record)
    : folder_(std::move(folder)), name_(std::move(name)), lock_(lock), record_(std::move(record)) {}

Entry::~Entry() { platform::unlock_file(lock_); }

std::string Entry::folder() const { return at(folder_, name_); }

std::string Entry::archive_path() const {
  return record_.archive.empty() ? std::string() : at(at(folder_, name_), record_.archive);
}

bool Entry::save() { return platform::write_durably(at(at(folder_, name_), kRecord), to_json(record_)); }

bool Entry::archive_delivered() {
  record_.archive_delivered = true;
  record_.state = Record::State::Post;
  if (!save()) return false;
  platform::remove_file(archive_path());
  return true;
}

bool Entry::retire() {
  // A removal that fails half-way (a virus scanner holding a file) leaves
  // a retired name, which no delivery sends again; the next one clears it.
  const std::string retired = at(folder_, kRetired + name_);
  if (!platform::rename_durably(at(folder_, name_), retired)) return false;
  remove_tree(retired);
  platform::unlock_file(lock_);
  lock_ = -1;
  platform::remove_file(at(folder_, lock_name(name_)));
  return true;
}

// --- Outbox

std::unique_ptr<Outbox> Outbox::open(const std::string& outbox_dir, std::ostream& errors) {
  if (outbox_dir.empty()) return nullptr;
  // A relative folder would be the launcher's working folder, which is the
  // game's: never where reports are kept.
  if (!fs::path(outbox_dir).is_absolute()) {
    errors << "snagpost: outbox_dir " << outbox_dir << " is not an absolute path; the outbox is off\n";
    return nullptr;
  }
  boost::system::error_code ec;
  fs::create_directories(sys(outbox_dir), ec);
  const std::string folder = at(outbox_dir, kFolder);
  const bool made = !fs::exists(sys(folder), ec);
  if (!platform::make_private_folder(folder)) {
    errors << "snagpost: the outbox " << folder
           << " cannot be made, or is not a folder of this user's own that nobody else may read; the outbox is off\n";
    return nullptr;
  }
  // The new folder's name outlives a power loss before the first entry's does.
  if (made) platform::sync_folder(outbox_dir);
  return std::unique_ptr<Outbox>(new Outbox(folder));
}

std::unique_ptr<Entry> Outbox::keep(const std::string& zip_path, Record record, std::ostream& errors) {
  const std::string name = new_entry_name(static_cast<std::time_t>(record.created));
  const std::intptr_t lock = platform::lock_file(at(folder_, lock_name(name)));
  const std::string partial = at(folder_, kPartial + name);
  auto fail = [&](const char* what) {
    errors << "snagpost: the report could not be kept in the outbox " << folder_ << " (" << what << ")\n";
    remove_tree(partial);
    platform::unlock_file(lock);
    platform::remove_file(at(folder_, lock_name(name)));
    return std::unique_ptr<Entry>();
  };
  if (lock == -1) return fail("no lock");
  if (!platform::make_private_folder(partial)) return fail("no folder");
  record.archive.clear();
  if (record.state == Record::State::Upload) record.state = Record::State::Post;
  if (!platform::write_durably(at(partial, kRecord), to_json(record))) return fail("the record cannot be written");
  if (!platform::rename_durably(partial, at(folder_, name))) return fail("the entry cannot be put in place");
  std::unique_ptr<Entry> entry(new Entry(folder_, name, lock, record));
  if (!zip_path.empty() && !entry->take_archive(zip_path, record.document_with_log, errors)) {
    entry->retire();
    return nullptr;
  }
  return entry;
}

bool Entry::take_archive(const std::string& zip_path, const std::string& document_with_log, std::ostream& errors) {
  auto fail = [&](const char* what) {
    errors << "snagpost: the archive could not be kept in the outbox " << folder_ << " (" << what << ")\n";
    return false;
  };
  upload::ArchiveFacts facts;
  const std::string archive = fs::path(zip_path).filename().string();
  if (!is_archive_name(archive)) return fail("its name");
  if (!upload::archive_facts(zip_path, facts)) return fail("it cannot be read");
  const std::string entry = at(folder_, name_);
  const std::string target = at(entry, archive);
  boost::system::error_code ec;
  fs::rename(sys(zip_path), sys(target), ec);
  const bool moved = !ec;
  // Another file system: copied (the copy gets its name only once whole),
  // and the original removed only once the copy is synced.
  if (!moved && !platform::copy_file(zip_path, target)) return fail("it cannot be copied");
  auto put_back = [&] {
    if (moved)
      fs::rename(sys(target), sys(zip_path), ec);
    else
      platform::remove_file(target);
  };
  if (!platform::make_private_file(target)) {
    put_back();
    return fail("it cannot be made private");
  }
  // The record names the archive as soon as it is in the entry, before the
  // syncs: a process killed at any later point leaves an entry that sends
  // it (a record killed before its rename is finished by take()). After a
  // power loss before the syncs, the delivery finds the archive not the one
  // recorded (size, CRC-32) and sends the report without it, as it would
  // an entry whose record never named it.
  const Record before = record_;
  record_.state = Record::State::Upload;
  record_.archive = archive;
  record_.archive_size = facts.size;
  record_.archive_crc32 = facts.crc32;
  record_.archive_delivered = false;
  record_.document_with_log = document_with_log;
  if (!save()) {
    record_ = before;
    put_back();
    return fail("the record cannot be written");
  }
  if (!platform::sync_file(target) || !platform::sync_folder(entry)) {
    record_ = before;
    save();
    put_back();
    return fail("it cannot be synced");
  }
  if (!moved) platform::remove_file(zip_path);
  return true;
}

std::vector<std::string> Outbox::entries() const {
  std::vector<platform::FolderEntry> found;
  bool complete = true;
  std::vector<std::string> names;
  if (!platform::list_folder(folder_, found, complete)) return names;
  for (const auto& e : found) {
    if (e.kind == platform::FolderEntry::Kind::Folder && is_entry_name(e.name)) names.push_back(e.name);
  }
  // The name starts with when it was made.
  std::sort(names.begin(), names.end());
  return names;
}

void Outbox::set_aside(const std::string& name, const std::string& why, std::ostream& errors) {
  platform::rename_durably(at(folder_, name), at(folder_, kSetAside + name));
  errors << "snagpost: outbox: the pending report " << name << " " << why << "; it is set aside as " << kSetAside
         << name << "\n";
}

std::unique_ptr<Entry> Outbox::take(const std::string& name, std::ostream& errors) {
  const std::intptr_t lock = platform::lock_file(at(folder_, lock_name(name)));
  if (lock == -1) return nullptr;
  const std::string folder = at(folder_, name);
  std::string text;
  Record record;
  const char* why = nullptr;
  // A record written whole (synced) by a process killed before its rename
  // is the entry's newer state: the rename is finished here.
  const std::string fresh = platform::fresh_name(at(folder, kRecord));
  if (platform::is_private(folder, true) && platform::is_private(fresh, false) && read_whole(fresh, text, kMaxRecord) &&
      from_json(text, record)) {
    platform::rename_durably(fresh, at(folder, kRecord));
  }
  if (!platform::is_private(folder, true) || !platform::is_private(at(folder, kRecord), false)) {
    why = "is not this user's own (or others may read it)";
  } else if (!read_whole(at(folder, kRecord), text, kMaxRecord) || !from_json(text, record)) {
    why = "has no record that can be read";
  }
  if (why != nullptr) {
    set_aside(name, why, errors);
    platform::unlock_file(lock);
    return nullptr;
  }
  return std::unique_ptr<Entry>(new Entry(folder_, name, lock, std::move(record)));
}

void Outbox::finish_partials(std::ostream& errors) {
  std::vector<platform::FolderEntry> found;
  bool complete = true;
  if (!platform::list_folder(folder_, found, complete)) return;
  for (const auto& e : found) {
    std::string name;
    if (starts_with(e.name, kRetired)) {
      name = e.name.substr(kRetired.size());
    } else if (starts_with(e.name, kPartial)) {
      name = e.name.substr(kPartial.size());
    } else {
      continue;
    }
    if (!is_entry_name(name)) continue;
    // Whoever held it is gone when its lock is free: no clock decides.
    const std::intptr_t lock = platform::lock_file(at(folder_, lock_name(name)));
    if (lock == -1) continue;
    const std::string path = at(folder_, e.name);
    std::string text;
    Record record;
    // A half-kept entry holds only its record (the archive joins the entry
    // once it is in place): whole, the report goes on.
    if (starts_with(e.name, kPartial) && platform::is_private(path, true) &&
        read_whole(at(path, kRecord), text, kMaxRecord) && from_json(text, record)) {
      if (platform::rename_durably(path, at(folder_, name))) {
        errors << "snagpost: outbox: the report " << name << " that a run left half-kept is kept\n";
      }
    } else {
      remove_tree(path);
    }
    platform::unlock_file(lock);
    if (!fs::exists(sys(at(folder_, name)))) platform::remove_file(at(folder_, lock_name(name)));
  }
}

void Outbox::prune(const Limits& limits, std::ostream& errors) {
  finish_partials(errors);
  const std::time_t now = std::time(nullptr);
  // An entry another process works on counts, but is not dropped.
  struct Held {
    std::string name;
    std::unique_ptr<Entry> entry;
    uint64_t size;
  };
  std::vector<Held> held;
  for (const std::string& name : entries()) {
    std::unique_ptr<Entry> entry = take(name, errors);
    if (entry || fs::exists(sys(at(folder_, name))))
      held.push_back({name, std::move(entry), size_of(at(folder_, name))});
  }
  uint64_t total = 0;
  for (const Held& h : held) total += h.size;
  std::size_t count = held.size();
  for (Held& h : held) {
    if (!h.entry) continue;
    const Record& r = h.entry->record();
    const long long age = now - std::min<long long>(r.created, now);
    const char* reason = nullptr;
    // Only an entry a delivery has tried: one kept under a wrong clock, or
    // never tried at all, still gets its try.
    if (r.tries > 0 && age > static_cast<long long>(limits.max_days) * 86400) {
      reason = "older than outbox_max_days";
    } else if (count > static_cast<std::size_t>(limits.max_reports)) {
      reason = "over outbox_max_reports";
    } else if (total > limits.max_bytes) {
      reason = "over outbox_max_mib";
    }
    if (reason == nullptr || !h.entry->retire()) continue;
    --count;
    total -= h.size;
    errors << "snagpost: outbox: dropped the pending report " << h.entry->name() << " (" << reason << ")\n";
  }
}

Outbox::Outcome Outbox::deliver(Entry& entry, const Transfers& transfers, std::ostream& errors) {
  Record& r = entry.record();
  const std::string& name = entry.name();
  auto failed = [&] {
    ++r.tries;
    r.next_try = static_cast<long long>(transfers.now()) + backoff_seconds(r.tries);
    entry.save();
    return Outcome::Waits;
  };
  auto refused = [&](const feedback::PostOutcome& outcome) {
    errors << "snagpost: outbox: the service api[" << r.api << "] refused the pending report " << name << " (status "
           << outcome.status << ", result " << outcome.code << "); it is dropped\n";
    entry.retire();
    return Outcome::Dropped;
  };
  auto done = [&] { return entry.retire() ? Outcome::Delivered : Outcome::Waits; };
  if (r.state == Record::State::Upload) {
    const std::string path = entry.archive_path();
    upload::ArchiveFacts facts;
    if (!platform::is_private(path, false) || !upload::archive_facts(path, facts) || facts.size != r.archive_size ||
        facts.crc32 != r.archive_crc32) {
      // Cut short by a power loss, or swapped: never sent for the report's.
      errors << "snagpost: outbox: the archive of the pending report " << name
             << " is not the one kept; the report goes without it\n";
      platform::remove_file(path);
      r.state = Record::State::Post;
      if (!entry.save()) return Outcome::Waits;
    } else {
      const int result = transfers.upload(path, r.archive, r.ftp);
      if (result == 0) {
        if (!entry.archive_delivered()) return Outcome::Waits;
      } else if (result == 3 || result == 1) {
        // An address that never names a log server (3, 1: malformed).
        errors << "snagpost: outbox: the log server ftp[" << r.ftp << "] of the pending report " << name
               << " can never be reached; the report goes without its archive\n";
        platform::remove_file(path);
        r.state = Record::State::Post;
        if (!entry.save()) return Outcome::Waits;
      } else if (r.posted) {
        return failed();
      } else {
        // The log server cannot take it now: the report itself need not
        // wait for it; its archive follows as a fill-in.
        const feedback::PostOutcome outcome = transfers.post(r.api, r.document, r.key);
        if (outcome.refused()) return refused(outcome);
        if (outcome.delivered()) r.posted = true;
        return failed();
      }
    }
  }
  // The post: the document with its archive's address once that is
  // delivered (the service's first sight of the report, or its fill-in),
  // else the document, unless the service has it already.
  if (!r.archive_delivered && r.posted) return done();
  const std::string& document = r.archive_delivered ? r.document_with_log : r.document;
  const feedback::PostOutcome outcome = transfers.post(r.api, document, r.key);
  if (outcome.refused()) return refused(outcome);
  if (!outcome.delivered()) return failed();
  return done();
}

int Outbox::deliver_pending(const Limits& limits, const Transfers& transfers, std::ostream& errors) {
  const std::intptr_t lock = platform::lock_file(at(folder_, kOutboxLock));
  if (lock == -1) {
    errors << "snagpost: another delivery holds the outbox " << folder_ << "\n";
    return -1;
  }
  prune(limits, errors);
  int delivered = 0;
  const std::vector<std::string> names = entries();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::chrono::steady_clock::now() >= transfers.deadline) {
      errors << "snagpost: outbox: deliver_timeout is up; " << names.size() - i
             << " pending report(s) wait for the next delivery\n";
      break;
    }
    std::unique_ptr<Entry> entry = take(names[i], errors);
    if (!entry) continue;
    Record& r = entry->record();
    const long long now = static_cast<long long>(transfers.now());
    // A record from the future was kept under a clock set ahead: it ages
    // from now.
    if (r.created > now) {
      r.created = now;
      entry->save();
    }
    if (r.next_try > now + backoff_seconds(r.tries)) r.next_try = now;  // a clock that went back
    if (r.next_try > now) continue;
    std::printf("Deliver pending report, entry[%s].\n", names[i].c_str());
    if (deliver(*entry, transfers, errors) == Outcome::Delivered) {
      std::printf("Pending report delivered, entry[%s].\n", names[i].c_str());
      ++delivered;
    }
  }
  platform::unlock_file(lock);
  return delivered;
}

}  // namespace outbox
