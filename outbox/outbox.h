// The outbox: reports that could not be sent wait here to be sent again,
// as a small mail queue. Each entry is a folder of its own with its one
// state record (record.h) and, while the log server has not got it, the
// archive; it has its own tries and its own next try, so an entry that
// cannot be sent never holds up the others.
//
// The outbox is the folder "snagpost-outbox" inside outbox_dir, private to
// the user; nothing outside it is ever touched, and inside it only names of
// the entries' own pattern that hold a valid record. An entry is written
// under ".partial-<name>" and renamed into place whole, before the upload
// starts; each later step rewrites its record durably, and a finished
// entry is retired by a rename before it is removed. The process that
// works on an entry holds the entry's lock, and one deliverer at a time
// holds the outbox's.
#ifndef SNAGPOST_OUTBOX_OUTBOX_H_
#define SNAGPOST_OUTBOX_OUTBOX_H_

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "feedback/submit.h"
#include "outbox/record.h"

namespace outbox {

struct Limits {
  long max_reports = 50;
  long max_days = 14;
  uint64_t max_bytes = uint64_t{1} << 30;
};

// The folder of the outbox's own inside outbox_dir.
constexpr const char* kFolder = "snagpost-outbox";

// Whether a folder name is an entry's: "r-" and twelve digits (when it was
// made), "-" and sixteen hexadecimal characters.
bool is_entry_name(const std::string& name);

// The wait before the next try after tries failed ones: a minute, doubling,
// at most six hours.
long long backoff_seconds(long tries);

// An entry held by this process (its lock), as a run keeps its report.
class Entry {
 public:
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  const std::string& name() const { return name_; }
  // The entry's folder.
  std::string folder() const;
  Record& record() { return record_; }
  // The archive's path in the entry (empty without one).
  std::string archive_path() const;
  // Writes the record as it is now, durably; false when it could not.
  bool save();
  // Moves the archive at zip_path into the entry (copied when on another
  // file system), records it, with the document that names it, as still to
  // be uploaded, and syncs it. False, with a line on errors, when it could
  // not; the archive is then where it was and the record as it was.
  bool take_archive(const std::string& zip_path, const std::string& document_with_log, std::ostream& errors);
  // The archive delivered: marks it so and removes the entry's copy.
  bool archive_delivered();
  // Retires the entry (a rename, then the removal); false when the rename failed.
  bool retire();

 private:
  friend class Outbox;
  Entry(std::string folder, std::string name, std::intptr_t lock, Record record);
  std::string folder_;  // the outbox's own folder
  std::string name_;
  std::intptr_t lock_;
  Record record_;
};

class Outbox {
 public:
  // The outbox inside outbox_dir, made private when missing; null, with
  // one line on errors, when outbox_dir is not absolute or the outbox is
  // not the user's own private folder. Null without a line for an empty
  // outbox_dir (no outbox).
  static std::unique_ptr<Outbox> open(const std::string& outbox_dir, std::ostream& errors);

  const std::string& folder() const { return folder_; }

  // Keeps a report: its record written under a name of its own and the
  // entry renamed into place whole, then, when zip_path is given, the
  // archive taken in (Entry::take_archive). A run keeps its report before
  // it packs, and gives it the archive before the upload starts. Null, with
  // a line on errors, when it could not be kept; the archive is then where
  // it was.
  std::unique_ptr<Entry> keep(const std::string& zip_path, Record record, std::ostream& errors);

  // Retires entries past the limits, oldest first (none that another
  // process holds, and for age only one that a delivery has tried), and
  // finishes or clears what killed processes left (".partial-", ".retired-").
  // One line on errors for each dropped entry.
  void prune(const Limits& limits, std::ostream& errors);

  // The entries, oldest first (their names).
  std::vector<std::string> entries() const;

  // How delivery sends: the same stages as a run.
  struct Transfers {
    std::function<feedback::PostOutcome(const std::string& api, const std::string& document, const std::string& key)>
        post;
    // The archive at path to the ftp address under its file name; libcurl's result.
    std::function<int(const std::string& path, const std::string& name, const std::string& ftp)> upload;
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
    // When delivery stops, leaving the rest for the next.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  };

  // Delivers the entries that are due, oldest first, each on its own: one
  // that fails for a reason of its own waits for its next try, and the
  // others go on. Returns how many were delivered, -1 when another
  // deliverer holds the outbox.
  int deliver_pending(const Limits& limits, const Transfers& transfers, std::ostream& errors);

 private:
  explicit Outbox(std::string folder) : folder_(std::move(folder)) {}
  // The entry, locked and read; null when another process holds it, or
  // (set aside, one line on errors) when it cannot be read.
  std::unique_ptr<Entry> take(const std::string& name, std::ostream& errors);
  void set_aside(const std::string& name, const std::string& why, std::ostream& errors);
  void finish_partials(std::ostream& errors);
  // One entry's delivery.
  enum class Outcome { Delivered, Dropped, Waits };
  Outcome deliver(Entry& entry, const Transfers& transfers, std::ostream& errors);
  std::string folder_;
};

}  // namespace outbox

#endif  // SNAGPOST_OUTBOX_OUTBOX_H_
