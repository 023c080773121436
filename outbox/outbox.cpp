#include "outbox/outbox.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>

#include "common/stdio_file.h"
#include "platform/platform.h"

namespace fs = boost::filesystem;

namespace outbox {
namespace {

const char kPartialPrefix[] = ".partial-";
const char kDocument[] = "report.json";
const char kWithLog[] = "report-with-log.json";
const char kMeta[] = "meta";
const char kPosted[] = "posted";

// Folder names sort as the entries were made: seconds, process, counter.
std::string new_entry_name() {
  static std::atomic<unsigned> counter{0};
  char name[64];
  std::snprintf(name, sizeof name, "%012lld-%lu-%u", static_cast<long long>(std::time(nullptr)),
                static_cast<unsigned long>(platform::process_id()), counter++);
  return name;
}

// The whole of text to path, flushed; false on any failure.
bool write_whole(const fs::path& path, const std::string& text) {
  StdioFile file(platform::open_file(path.string(), "wb"));
  if (!file) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  return std::fclose(file.release()) == 0 && written;
}

bool read_whole(const fs::path& path, std::string& text) {
  StdioFile file(platform::open_file(path.string(), "rb"));
  if (!file) return false;
  char buffer[65536];
  std::size_t got;
  text.clear();
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  return std::ferror(file.get()) == 0;
}

std::map<std::string, std::string> read_meta(const fs::path& entry) {
  std::map<std::string, std::string> meta;
  std::string text;
  if (!read_whole(entry / kMeta, text)) return meta;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) meta[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return meta;
}

// When the entry was made, from its name.
std::time_t made_at(const std::string& name) {
  try {
    return static_cast<std::time_t>(std::stoll(name.substr(0, 12)));
  } catch (const std::exception&) {
    return 0;
  }
}

uint64_t size_of(const fs::path& folder) {
  uint64_t total = 0;
  boost::system::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const uint64_t size = fs::file_size(it->path(), ec);
    if (!ec) total += size;
    ec.clear();
  }
  return total;
}

}  // namespace

Keeper::~Keeper() {
  // A run that ends without finishing its entry leaves nothing behind.
  boost::system::error_code ec;
  if (!partial_.empty()) fs::remove_all(partial_, ec);
}

bool Keeper::open_entry(std::ostream* errors) {
  if (!partial_.empty()) return true;
  boost::system::error_code ec;
  const fs::path partial = fs::path(dir_) / (kPartialPrefix + new_entry_name());
  fs::create_directories(partial, ec);
  if (ec) {
    if (errors != nullptr) *errors << "snagpost: outbox " << dir_ << " cannot be written: " << ec.message() << "\n";
    return false;
  }
  partial_ = partial.string();
  return true;
}

bool Keeper::keep_archive(const std::string& zip_path) {
  if (!enabled()) return false;
  if (!open_entry(nullptr)) {
    std::fprintf(stderr, "snagpost: the outbox %s cannot be written; the archive is deleted\n", dir_.c_str());
    return false;
  }
  const std::string name = fs::path(zip_path).filename().string();
  const std::string target = (fs::path(partial_) / name).string();
  boost::system::error_code ec;
  fs::rename(platform::long_path(zip_path), platform::long_path(target), ec);
  // Another file system: copied whole, then the original goes.
  if (ec && platform::copy_file(platform::long_path(zip_path), platform::long_path(target))) {
    ec.clear();
    fs::remove(platform::long_path(zip_path), ec);
  }
  if (ec) {
    std::fprintf(stderr, "snagpost: the archive could not be kept in the outbox %s; it is deleted\n", dir_.c_str());
    return false;
  }
  archive_name_ = name;
  return true;
}

void Keeper::finish(const std::string& api, const std::string& ftp, const std::string& document,
                    const std::string& with_log, bool posted, std::ostream& errors) {
  if (!enabled() || (archive_name_.empty() && posted)) return;
  if (!open_entry(&errors)) return;
  const fs::path entry(partial_);
  bool ok = write_whole(entry / kDocument, document) &&
            write_whole(entry / kMeta, "api=" + api + "\nftp=" + ftp + "\narchive=" + archive_name_ + "\n");
  if (ok && !archive_name_.empty()) ok = write_whole(entry / kWithLog, with_log);
  if (ok && posted) ok = write_whole(entry / kPosted, "");
  const fs::path final_path = fs::path(dir_) / entry.filename().string().substr(sizeof kPartialPrefix - 1);
  boost::system::error_code ec;
  if (ok) {
    fs::rename(entry, final_path, ec);
    ok = !ec;
  }
  if (!ok) {
    errors << "snagpost: the report could not be kept in the outbox " << dir_ << "\n";
    return;  // the destructor removes what was written
  }
  partial_.clear();
  std::printf("Report kept for later delivery, outbox[%s].\n", final_path.string().c_str());
}

std::vector<std::string> pending(const std::string& dir) {
  std::vector<std::string> names;
  boost::system::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.' && fs::is_directory(it->path(), ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void prune(const std::string& dir, const Limits& limits, std::ostream& errors) {
  boost::system::error_code ec;
  const std::time_t now = std::time(nullptr);
  // Half-written entries of runs that were killed: after a day, nobody
  // is still writing them.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, sizeof kPartialPrefix - 1, kPartialPrefix) == 0 &&
        now - made_at(name.substr(sizeof kPartialPrefix - 1)) > 86400) {
      fs::remove_all(it->path(), ec);
    }
  }
  std::vector<std::string> names = pending(dir);
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  for (const std::string& name : names) {
    sizes.push_back(size_of(fs::path(dir) / name));
    total += sizes.back();
  }
  std::size_t count = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const char* reason = nullptr;
    if (now - made_at(names[i]) > static_cast<std::time_t>(limits.max_days) * 86400) reason = "older than outbox_max_days";
    else if (count > static_cast<std::size_t>(limits.max_reports)) reason = "over outbox_max_reports";
    else if (total > limits.max_bytes) reason = "over outbox_max_mib";
    if (reason == nullptr) continue;
    fs::remove_all(fs::path(dir) / names[i], ec);
    --count;
    total -= sizes[i];
    errors << "snagpost: outbox: dropped the pending report " << names[i] << " (" << reason << ")\n";
  }
}

int deliver_pending(const std::string& dir, const Limits& limits, const Transfers& transfers, std::ostream& errors) {
  boost::system::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return 0;
  const std::intptr_t lock = platform::lock_file((fs::path(dir) / ".lock").string());
  if (lock == -1) {
    errors << "snagpost: another delivery holds the outbox " << dir << "\n";
    return -1;
  }
  prune(dir, limits, errors);
  int delivered = 0;
  for (const std::string& name : pending(dir)) {
    const fs::path entry = fs::path(dir) / name;
    std::printf("Deliver pending report, entry[%s].\n", name.c_str());
    const auto meta = read_meta(entry);
    const std::string api = meta.count("api") ? meta.at("api") : std::string();
    const std::string ftp = meta.count("ftp") ? meta.at("ftp") : std::string();
    const std::string archive = meta.count("archive") ? meta.at("archive") : std::string();
    std::string document;
    // Each step leaves its mark, so a delivery killed at any point goes on
    // from there; one that is cut before its mark repeats the step, which
    // the service takes as the same report.
    if (!fs::exists(entry / kPosted, ec)) {
      if (read_whole(entry / kDocument, document)) {
        const feedback::PostOutcome outcome = transfers.post(api, document);
        if (outcome.retry_later()) break;
      }
      if (!write_whole(entry / kPosted, "")) break;
    }
    if (!archive.empty() && fs::exists(entry / archive, ec)) {
      if (transfers.resume_upload((entry / archive).string(), ftp) != 0) break;
      fs::remove(entry / archive, ec);
    }
    if (fs::exists(entry / kWithLog, ec) && read_whole(entry / kWithLog, document)) {
      const feedback::PostOutcome outcome = transfers.post(api, document);
      if (outcome.retry_later()) break;
    }
    fs::remove_all(entry, ec);
    std::printf("Pending report delivered, entry[%s].\n", name.c_str());
    ++delivered;
  }
  platform::unlock_file(lock);
  return delivered;
}

}  // namespace outbox
