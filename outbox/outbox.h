// The outbox: reports that could not be sent wait here to be sent again.
// A run whose upload did not finish keeps its archive, and the report's
// document to post once the archive is delivered; a run whose post found
// no service keeps its document. `-deliver_pending` sends what waits.
//
// An entry is a folder: the archive under its own name, "report.json" (the
// document as posted, or to post), "report-with-log.json" (the same with
// its logurl, posted after the archive), "meta" (api, ftp, archive name)
// and "posted" once report.json went in. It is written under a name of its
// own and renamed into place whole, so a run killed at any point leaves a
// whole entry or none. One deliverer at a time holds the outbox's lock.
#ifndef SNAGPOST_OUTBOX_OUTBOX_H_
#define SNAGPOST_OUTBOX_OUTBOX_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "feedback/submit.h"

namespace outbox {

struct Limits {
  long max_reports = 50;
  long max_days = 14;
  uint64_t max_bytes = uint64_t{1} << 30;
};

// The entry of one run, made only when something is to be kept.
class Keeper {
 public:
  explicit Keeper(std::string dir) : dir_(std::move(dir)) {}
  ~Keeper();
  bool enabled() const { return !dir_.empty(); }
  // Moves the archive into the entry being written; false when it could
  // not (a full disk), and the archive stays where it is.
  bool keep_archive(const std::string& zip_path);
  const std::string& archive_name() const { return archive_name_; }
  // After the post: completes the entry when an archive was kept or the
  // document is to be posted again (posted false), and prints
  // "Report kept for later delivery, outbox[%s]."; a failure to write it
  // is one line on errors, and nothing is left half-written.
  void finish(const std::string& api, const std::string& ftp, const std::string& document,
              const std::string& with_log, bool posted, std::ostream& errors);

 private:
  bool open_entry(std::ostream* errors);
  std::string dir_;
  std::string partial_;  // the entry's folder while it is written
  std::string archive_name_;
};

// How delivery sends: the same stages as a run.
struct Transfers {
  std::function<feedback::PostOutcome(const std::string& api, const std::string& document)> post;
  // The archive to the ftp address, going on from what the server holds.
  std::function<int(const std::string& zip_path, const std::string& ftp)> resume_upload;
};

// The entries waiting, oldest first (their folders' names).
std::vector<std::string> pending(const std::string& dir);

// Drops entries past the limits, oldest first, and folders that runs left
// half-written long ago; one line on errors for each dropped entry.
void prune(const std::string& dir, const Limits& limits, std::ostream& errors);

// Delivers the pending entries, oldest first, until one cannot be sent
// now; each delivered entry is removed. Returns how many were delivered,
// -1 when another deliverer holds the outbox.
int deliver_pending(const std::string& dir, const Limits& limits, const Transfers& transfers, std::ostream& errors);

}  // namespace outbox

#endif  // SNAGPOST_OUTBOX_OUTBOX_H_
