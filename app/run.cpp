#include "app/run.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line_args.h"
#include "app/reporter.h"
#include "platform/platform.h"

void run_report(const std::string& command_line, const Settings& settings) {
  CommandLineArgs args;
  args.parse(command_line);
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
  reporter->set_feedback_info(report[0], report[1], report[2], report[3], report[4], report[5], report[6],
                              report[7], report[8], report[9], report[10], report[11], report[12], report[13],
                              report[14]);

  std::string zip_path;
  std::string log_file_url;
  if (reporter->zip_log_folders(log_folders, zip_prefix, zip_path, settings.pack_threads)) {
    reporter->upload_log_file(zip_path, ftp, settings.ftp_account, settings.ftp_password, backup_file,
                              log_file_url, settings.ftp_timeout);
  }
  reporter->commit_feedback(api, log_file_url,
                            feedback::HttpLimits{settings.http_connect_timeout, settings.http_timeout});

  if (console) platform::show_closing_message();
  Reporter::release();
}
