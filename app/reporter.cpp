#include "app/reporter.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "feedback/document.h"
#include "packaging/archive.h"
#include "packaging/worker_count.h"
#include "packaging/staging.h"
#include "platform/platform.h"
#include "upload/ftp_upload.h"

Reporter* Reporter::instance_ = nullptr;

Reporter* Reporter::instance() {
  if (instance_ == nullptr) instance_ = new Reporter();
  return instance_;
}

void Reporter::release() {
  delete instance_;
  instance_ = nullptr;
}

Reporter::Reporter() { curl_global_init(CURL_GLOBAL_ALL); }

Reporter::~Reporter() { curl_global_cleanup(); }

void Reporter::set_feedback_info(const std::string& email, const std::string& qq, const std::string& phone,
                                 const std::string& content, const std::string& account, const std::string& gameid,
                                 const std::string& playerid, const std::string& heroid,
                                 const std::string& report_type, const std::string& source,
                                 const std::string& launcher_version, const std::string& game_version,
                                 const std::string& game_name, const std::string& title,
                                 const std::string& game_mode) {
  info_ = FeedbackInfo{email,  qq,     phone,           content,      account,   gameid, playerid, heroid,
                       report_type, source, launcher_version, game_version, game_name, title,  game_mode};
}

bool Reporter::zip_log_folders(const std::vector<std::string>& log_folders, const std::string& zip_prefix,
                               std::string& zip_path, unsigned pack_threads) {
  packaging::PackOptions options;
  // A game may be running beside us: workers for the cores it leaves idle,
  // not all.
  bool none_idle = false;
  const unsigned workers =
      packaging::idle_workers(std::max(pack_threads, 2u), std::chrono::milliseconds(50), &none_idle);
  // As many workers as pack_threads, of which that many take tasks,
  // sampled again while packing.
  options.threads = pack_threads;
  options.active = std::min(workers, pack_threads);
  options.follow_idle = true;
  // No core idle: the floor is all that packs, and needs a share that ends the pack.
  if (none_idle) options.floor = platform::WorkerClass::BusyFloor;
  // The walk and the writer (and with one thread the deflate too) run as
  // the floor worker does, not at the run's own priority: the run's thread
  // could not lower itself for the pack and rise again for the upload.
  bool packed = false;
  std::thread packer([&] {
    platform::set_worker_class(options.floor);
    packed = packaging::zip_log_folders(log_folders, zip_prefix, info_.account, zip_path, options);
  });
  packer.join();
  return packed;
}

void Reporter::copy_folder_tree(const std::string& root, const std::string& dest_root, const std::string& current,
                                const std::string& staging) {
  packaging::copy_folder_tree(root, dest_root, current, staging);
}

bool Reporter::add_folder_to_zip(const std::string& root, const std::string& current, void* archive) {
  return packaging::add_folder_to_zip(root, current, archive);
}

int Reporter::upload_log_file(const std::string& zip_path, const std::string& ftp_address,
                              const std::string& ftp_account, const std::string& ftp_password,
                              const std::string& backup_file, std::string& log_file_url, long timeout_seconds,
                              const std::string& held_at) {
  upload::FtpLogin login{ftp_account, ftp_password, ftp_tls_, ca_file_};
  upload::TransferLimits limits;
  limits.timeout_seconds = timeout_seconds;
  limits.connect_seconds = ftp_connect_seconds_;
  return upload::upload_log_file(zip_path, ftp_address, login, backup_file, log_file_url, limits, held_at);
}

void Reporter::escape_content() {
  // Escaped after conversion: in a double-byte code page the second byte of
  // a character can be 0x5C, which byte-wise escaping would take for a
  // backslash and break the character.
  info_.content = feedback::escape_content(platform::ansi_to_utf8(info_.content));
}

void Reporter::format_feedback_body(const std::string& log_file_url, std::string& body) const {
  body = feedback::format_document(info_, log_file_url, platform::ansi_to_utf8);
}

std::string Reporter::document_for(const std::string& log_file_url) const {
  FeedbackInfo info = info_;
  info.content = feedback::escape_content(platform::ansi_to_utf8(info.content));
  return feedback::format_document(info, log_file_url, platform::ansi_to_utf8);
}

feedback::PostOutcome Reporter::commit_feedback(const std::string& api, const std::string& log_file_url,
                                                const feedback::HttpLimits& limits, std::string* posted,
                                                const std::string& key) {
  std::printf("Start commit feedback, api[%s], log_file_url[%s].\n", api.c_str(), log_file_url.c_str());
  escape_content();
  feedback::PostOutcome outcome;
  CurlEasy transfer(curl_easy_init());
  if (transfer) {
    std::string body;
    format_feedback_body(log_file_url, body);
    std::printf("Commit info[%s].\n", body.c_str());
    outcome = feedback::post_document(std::move(transfer), api, body, limits, key);
    if (posted != nullptr) *posted = body;
  }
  std::printf("Finish commit feedback, api[%s], log_file_url[%s].\n", api.c_str(), log_file_url.c_str());
  return outcome;
}
