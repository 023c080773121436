#include "app/run.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line_args.h"
#include "app/reporter.h"
#include "outbox/outbox.h"
#include "platform/platform.h"
#include "upload/ftp_upload.h"

namespace {

upload::FtpLogin::Tls ftp_tls(const Settings& settings) {
  if (settings.ftp_tls == "require") return upload::FtpLogin::Tls::Require;
  if (settings.ftp_tls == "try") return upload::FtpLogin::Tls::Try;
  return upload::FtpLogin::Tls::Off;
}

outbox::Limits outbox_limits(const Settings& settings) {
  outbox::Limits limits;
  limits.max_reports = settings.outbox_max_reports;
  limits.max_days = settings.outbox_max_days;
  limits.max_bytes = static_cast<uint64_t>(settings.outbox_max_mib) << 20;
  return limits;
}

// The limits less the room an archive of size bytes takes that is about to
// join the run's own entry (which counts already), so that with it the
// outbox holds no more than the limits.
outbox::Limits with_room_for(outbox::Limits limits, uint64_t size) {
  limits.max_bytes -= std::min(limits.max_bytes, size);
  return limits;
}

feedback::HttpLimits http_limits(const Settings& settings) {
  return feedback::HttpLimits{settings.http_connect_timeout, settings.http_timeout};
}

// -deliver_pending: what the outbox holds, sent by the same stages as a run,
// within deliver_timeout.
void deliver_pending(const Settings& settings) {
  Reporter::instance();  // libcurl's process-wide set-up
  std::unique_ptr<outbox::Outbox> box = outbox::Outbox::open(settings.outbox_dir, std::cerr);
  if (box) {
    using Clock = std::chrono::steady_clock;
    outbox::Outbox::Transfers transfers;
    transfers.deadline = Clock::now() + std::chrono::seconds(settings.deliver_timeout);
    transfers.post = [&settings, &transfers](const std::string& api, const std::string& document,
                                             const std::string& key) {
      std::printf("Start commit feedback, api[%s].\n", api.c_str());
      feedback::HttpLimits limits = http_limits(settings);
      const long left = static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(transfers.deadline - Clock::now()).count());
      limits.timeout = std::max(1L, std::min(limits.timeout, left));
      limits.connect_timeout = std::min(limits.connect_timeout, limits.timeout);
      feedback::PostOutcome outcome;
      CurlEasy transfer(curl_easy_init());
      if (transfer) outcome = feedback::post_document(std::move(transfer), api, document, limits, key);
      std::printf("Finish commit feedback, api[%s].\n", api.c_str());
      return outcome;
    };
    transfers.upload = [&settings, &transfers](const std::string& path, const std::string& name,
                                               const std::string& ftp) {
      const upload::FtpLogin login{settings.ftp_account, settings.ftp_password, ftp_tls(settings), settings.ca_file};
      upload::TransferLimits limits;
      limits.timeout_seconds = settings.ftp_timeout;
      limits.connect_seconds = settings.ftp_connect_timeout;
      limits.deadline = transfers.deadline;
      return upload::deliver_archive(path, name, ftp, login, limits, true);
    };
    box->deliver_pending(outbox_limits(settings), transfers, std::cerr);
  }
  Reporter::release();
}

}  // namespace

void run_report(const std::string& command_line, const Settings& settings) {
  // Started in a session of its own, the tool would compete with the game
  // as a group of its own, whatever its workers' class.
  platform::lower_own_scheduling_group();
  CommandLineArgs args;
  args.parse(command_line);
  // Only alone: a report's own text may hold the words "-deliver_pending".
  if (args.has_option("deliver_pending") && args.options().size() == 1) return deliver_pending(settings);
  const bool console = args.has_option("console");

  const std::string api = args.get_option("api");
  const std::string ftp = args.get_option("ftp");
  const std::string log = args.get_option("log");
  const std::string backup_file = args.get_option("backup_file");
  const std::string zip_prefix = args.get_option("zip_prefix");

  // Empty pieces are kept: an empty value is one empty folder path.
  std::vector<std::string> log_folders;
  boost::algorithm::split(log_folders, log, boost::algorithm::is_any_of(";"));

  static const char* const kReportNames[] = {
      "email",  "qq",     "phone",           "content",      "account",   "gameid", "playerid", "heroid",
      "report_type", "source", "launcher_version", "game_version", "game_name", "title",  "game_mode"};
  std::vector<std::string> report;
  for (const char* name : kReportNames) report.push_back(args.get_option(name));

  if (console) platform::open_console();

  std::printf("api[%s]\n", api.c_str());
  std::printf("ftp[%s]\n", ftp.c_str());
  std::printf("log_path[%s]\n", log.c_str());
  std::printf("backup_file[%s]\n", backup_file.c_str());
  std::printf("zip_prefix[%s]\n", zip_prefix.c_str());
  for (std::size_t i = 0; i < report.size(); ++i) std::printf("%s[%s]\n", kReportNames[i], report[i].c_str());

  Reporter* reporter = Reporter::instance();
  reporter->set_ftp_tls(ftp_tls(settings), settings.ca_file);
  reporter->set_feedback_info(report[0], report[1], report[2], report[3], report[4], report[5], report[6],
                              report[7], report[8], report[9], report[10], report[11], report[12], report[13],
                              report[14]);

  std::string zip_path;
  std::string log_file_url;
  // One key for every post of this report: this one, and the outbox's.
  outbox::Record record;
  record.key = platform::random_hex(16);
  record.created = static_cast<long long>(std::time(nullptr));
  record.api = api;
  record.ftp = ftp;
  // With an outbox the report is kept before it is packed, and its archive
  // before the upload starts, so that a run ended at any point leaves it
  // deliverable; the entry goes once the archive and the report are sent.
  std::unique_ptr<outbox::Outbox> box = outbox::Outbox::open(settings.outbox_dir, std::cerr);
  std::unique_ptr<outbox::Entry> entry;
  const outbox::Limits limits = outbox_limits(settings);
  if (box) {
    record.document = reporter->document_for("");
    entry = box->keep(std::string(), record, std::cerr);
  }
  if (reporter->zip_log_folders(log_folders, zip_prefix, zip_path, settings.pack_threads)) {
    if (entry) {
      const std::string name = boost::filesystem::path(zip_path).filename().string();
      boost::system::error_code ec;
      const uint64_t size = boost::filesystem::file_size(platform::long_path(zip_path), ec);
      box->prune(with_room_for(limits, size), std::cerr);
      entry->take_archive(zip_path, reporter->document_for(upload::log_address(ftp, name)), std::cerr);
    }
    const bool held = entry && entry->record().state == outbox::Record::State::Upload;
    reporter->set_ftp_connect_timeout(settings.ftp_connect_timeout);
    reporter->upload_log_file(zip_path, ftp, settings.ftp_account, settings.ftp_password, backup_file, log_file_url,
                              settings.ftp_timeout, held ? entry->archive_path() : std::string());
    if (held && !log_file_url.empty()) entry->archive_delivered();
  } else if (entry) {
    box->prune(limits, std::cerr);
  }
  std::string document;
  const feedback::PostOutcome posted =
      reporter->commit_feedback(api, log_file_url, http_limits(settings), &document, record.key);
  if (entry) {
    outbox::Record& kept = entry->record();
    if (posted.refused()) {
      std::cerr << "snagpost: the service refused the report; it is not kept\n";
      entry->retire();
      entry.reset();
    } else if (posted.delivered() && kept.state == outbox::Record::State::Post) {
      entry->retire();
      entry.reset();
    } else if (posted.delivered()) {
      kept.posted = true;
      entry->save();
    } else if (kept.state == outbox::Record::State::Post && !kept.archive_delivered) {
      // The document as it was posted (with the archive's address when the
      // upload went through without the outbox's copy).
      kept.document = document;
      entry->save();
    }
  }
  if (entry) {
    std::printf("Report kept for later delivery, outbox[%s].\n", entry->folder().c_str());
  }
  entry.reset();

  if (console) platform::show_closing_message();
  Reporter::release();
}
