// The one object of a report run: it holds the report's fields and is the
// face of the three stages (pack, upload, post), whose logic lives in
// packaging/, upload/ and feedback/. Its life brackets libcurl's
// process-wide initialisation, so every transfer happens while it lives.
#ifndef SNAGPOST_APP_REPORTER_H_
#define SNAGPOST_APP_REPORTER_H_

#include <string>
#include <vector>

#include "feedback/feedback_info.h"
#include "feedback/submit.h"
#include "upload/ftp_upload.h"

class Reporter {
 public:
  // The single instance, created on first use; never null.
  static Reporter* instance();
  // Destroys the instance, if there is one.
  static void release();

  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void set_feedback_info(const std::string& email, const std::string& qq, const std::string& phone,
                         const std::string& content, const std::string& account, const std::string& gameid,
                         const std::string& playerid, const std::string& heroid, const std::string& report_type,
                         const std::string& source, const std::string& launcher_version,
                         const std::string& game_version, const std::string& game_name, const std::string& title,
                         const std::string& game_mode);
  const FeedbackInfo& feedback_info() const { return info_; }

  // Stages log_folders and packs them into an archive in the working
  // directory; zip_path receives its path. True when every staged folder and
  // file went into the archive.
  bool zip_log_folders(const std::vector<std::string>& log_folders, const std::string& zip_prefix,
                       std::string& zip_path, unsigned pack_threads = 1);
  void copy_folder_tree(const std::string& root, const std::string& dest_root, const std::string& current,
                        const std::string& staging);
  bool add_folder_to_zip(const std::string& root, const std::string& current, void* archive);

  // Uploads the archive, deletes it and sets backup_file aside as
  // backup_file + ".bk". log_file_url receives the archive's address when
  // the server stored it, and stays empty otherwise.
  // TLS for the uploads (the settings ftp_tls and ca_file); plain FTP
  // until it is set.
  void set_ftp_tls(upload::FtpLogin::Tls tls, const std::string& ca_file) {
    ftp_tls_ = tls;
    ca_file_ = ca_file;
  }
  // Each connection to the log server (and each of its replies) may take
  // this long (the setting ftp_connect_timeout).
  void set_ftp_connect_timeout(long seconds) { ftp_connect_seconds_ = seconds; }
  // held_at: where the outbox holds the archive now, which sends it from
  // there and leaves it to the outbox. Returns libcurl's result.
  int upload_log_file(const std::string& zip_path, const std::string& ftp_address, const std::string& ftp_account,
                      const std::string& ftp_password, const std::string& backup_file, std::string& log_file_url,
                      long timeout_seconds = 1800, const std::string& held_at = std::string());

  // Posts the report with log_file_url to api and prints the reply; says
  // how the post went, and gives the document posted in body when asked.
  // key, when given, names the report in every post of it (the header
  // Idempotency-Key).
  feedback::PostOutcome commit_feedback(const std::string& api, const std::string& log_file_url,
                                        const feedback::HttpLimits& limits = feedback::HttpLimits(),
                                        std::string* body = nullptr, const std::string& key = std::string());
  // Escapes the stored content for the document, once per report.
  void escape_content();
  // The UTF-8 document built from the stored fields and log_file_url.
  void format_feedback_body(const std::string& log_file_url, std::string& body) const;
  // The document that commit_feedback will post with log_file_url, made
  // before it (the stored content is left as it is).
  std::string document_for(const std::string& log_file_url) const;

 private:
  Reporter();
  ~Reporter();

  FeedbackInfo info_;
  upload::FtpLogin::Tls ftp_tls_ = upload::FtpLogin::Tls::Off;
  std::string ca_file_;
  long ftp_connect_seconds_ = 30;
  static Reporter* instance_;
};

#endif  // SNAGPOST_APP_REPORTER_H_
