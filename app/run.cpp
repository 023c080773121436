#include "app/run.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include <iostream>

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

// -deliver_pending: what the outbox holds, sent by the same stages as a run.
void deliver_pending(const Settings& settings) {
  Reporter::instance();  // libcurl's process-wide set-up
  const feedback::HttpLimits limits{settings.http_connect_timeout, settings.http_timeout};
  outbox::Transfers transfers;
  transfers.post = [&limits](const std::string& api, const std::string& document) {
    std::printf("Start commit feedback, api[%s].\n", api.c_str());
    feedback::PostOutcome outcome;
    CurlEasy transfer(curl_easy_init());
    if (transfer) outcome = feedback::post_document(std::move(transfer), api, document, limits);
    std::printf("Finish commit feedback, api[%s].\n", api.c_str());
    return outcome;
  };
  transfers.resume_upload = [&settings](const std::string& zip_path, const std::string& ftp) {
    const upload::FtpLogin login{settings.ftp_account, settings.ftp_password, ftp_tls(settings), settings.ca_file};
    return upload::send_archive(zip_path, ftp, login, settings.ftp_timeout, true);
  };
  outbox::deliver_pending(settings.outbox_dir, outbox_limits(settings), transfers, std::cerr);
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
  // With an outbox, an archive whose upload did not finish waits there
  // instead of being deleted, and so does a report that found no service.
  outbox::Keeper keeper(settings.outbox_dir);
  upload::KeepArchive keep;
  if (keeper.enabled()) keep = [&keeper](const std::string& path) { return keeper.keep_archive(path); };
  if (reporter->zip_log_folders(log_folders, zip_prefix, zip_path, settings.pack_threads)) {
    reporter->upload_log_file(zip_path, ftp, settings.ftp_account, settings.ftp_password, backup_file,
                              log_file_url, settings.ftp_timeout, keep);
  }
  std::string document;
  const feedback::PostOutcome posted = reporter->commit_feedback(
      api, log_file_url, feedback::HttpLimits{settings.http_connect_timeout, settings.http_timeout}, &document);
  if (keeper.enabled()) {
    std::string with_log;
    if (!keeper.archive_name().empty()) {
      reporter->format_feedback_body(upload::log_address(ftp, keeper.archive_name()), with_log);
    }
    keeper.finish(api, ftp, document, with_log, !posted.retry_later(), std::cerr);
  }

  if (console) platform::show_closing_message();
  Reporter::release();
}
