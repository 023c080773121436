#include "upload/ftp_upload.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/curl_handles.h"
#include "common/percent_encode.h"
#include "common/stdio_file.h"
#include "upload/ftp_tls.h"
#include "platform/platform.h"

namespace fs = boost::filesystem;

namespace upload {
namespace {

// libcurl's own reader would fread() a FILE* from its own C runtime; where
// libcurl is a DLL with a runtime of its own (Windows) that crashes, so the
// reading happens here, on this program's FILE.
std::size_t read_archive(char* buffer, std::size_t size, std::size_t count, void* file) {
  return std::fread(buffer, size, count, static_cast<std::FILE*>(file));
}

// One line, rewritten in place at most four times a second, for a person
// watching a long upload; cleared before the next progress line.
class ProgressLine {
 public:
  static int update(void* self, curl_off_t, curl_off_t, curl_off_t total, curl_off_t sent) {
    static_cast<ProgressLine*>(self)->show(static_cast<double>(total), static_cast<double>(sent));
    return 0;
  }
  ~ProgressLine() {
    if (width_ > 0) std::printf("\r%*s\r", width_, "");
    std::fflush(stdout);
  }

 private:
  void show(double total, double sent) {
    const auto now = std::chrono::steady_clock::now();
    if (sent <= 0 || (width_ > 0 && now - shown_ < std::chrono::milliseconds(250))) return;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? sent / seconds : 0;
    char line[160];
    int n = std::snprintf(line, sizeof line, "Uploading %3.0f%%, %.1f of %.1f MB, %.1f MB/s", total > 0 ? 100 * sent / total : 0,
                          sent / 1e6, total / 1e6, rate / 1e6);
    if (rate > 0 && total > sent && n > 0 && n < static_cast<int>(sizeof line)) {
      const long left = static_cast<long>((total - sent) / rate);
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", %ld:%02ld left", left / 60, left % 60);
    }
    // Padded over what the last one left on the line.
    std::printf("\r%-*s", width_, line);
    std::fflush(stdout);
    width_ = std::max(width_, n);
  }
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point shown_;
  int width_ = 0;
};

// The address and how to log in there.
void connect_as(CURL* curl, const std::string& url, const FtpLogin& login) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!login.account.empty() && !login.password.empty()) {
    // Given apart, so a ':' in the account cannot shift the password.
    curl_easy_setopt(curl, CURLOPT_USERNAME, login.account.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, login.password.c_str());
  }
  set_tls_options(curl, tls_options(login));
}

// What a transfer hands over that nobody reads: without a function of its
// own, libcurl writes it to standard output, which launchers read.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The size the server gives for the file at url (SIZE), -1 when it has none.
long long remote_size(const std::string& url, const FtpLogin& login, long timeout_seconds) {
  CurlEasy curl(curl_easy_init());
  if (!curl) return -1;
  connect_as(curl.get(), url, login);
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  // The size comes as header text ("Content-Length: N").
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, discard);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_seconds);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return -1;
  curl_off_t length = -1;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return static_cast<long long>(length);
}

int seek_archive(void* file, curl_off_t offset, int origin) {
  return platform::seek_file(static_cast<std::FILE*>(file), offset, origin) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// Runs the transfer and returns libcurl's result.
CURLcode send_file(CURL* curl, const std::string& url, const FtpLogin& login, std::FILE* archive,
                   boost::uintmax_t size, long timeout_seconds, bool resume) {
  connect_as(curl, url, login);
  curl_easy_setopt(curl, CURLOPT_READDATA, archive);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_archive);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(curl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  std::unique_ptr<ProgressLine> progress;
  if (platform::watched_output()) {
    progress.reset(new ProgressLine);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressLine::update);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, progress.get());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (resume) {
    // -1: libcurl asks the server's SIZE of the file and appends from there,
    // seeking the archive past what is already stored.
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, archive);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seek_archive);
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(-1));
  }
  return curl_easy_perform(curl);
}

}  // namespace

std::string log_address(const std::string& ftp_address, const std::string& file_name) {
  return "ftp://" + ftp_address + "/" + file_name;
}

std::string transfer_url(const std::string& ftp_address, const std::string& utf8_file_name) {
  // The folders after host and port are text, as the name is: each byte but
  // the unreserved ones and the slashes between folders is encoded, so a
  // "#", "?", "%" or space names a folder rather than ending the path.
  const std::size_t slash = ftp_address.find('/');
  std::string address = ftp_address.substr(0, slash);
  if (slash != std::string::npos) {
    const std::string folders = ftp_address.substr(slash);
    for (std::size_t start = 0; start < folders.size();) {
      std::size_t end = folders.find('/', start);
      if (end == std::string::npos) end = folders.size();
      address += percent_encode(folders.substr(start, end - start));
      if (end < folders.size()) address += '/';
      start = end + 1;
    }
  }
  return log_address(address, percent_encode(utf8_file_name));
}

bool has_host(const std::string& ftp_address) { return !ftp_address.empty() && ftp_address[0] != '/'; }

int send_archive(const std::string& zip_path, const std::string& ftp_address, const FtpLogin& login,
                 long timeout_seconds, bool resume) {
  boost::system::error_code ec;
  // The form the file-system calls take; the lines show the usual one.
  const std::string archive_path = platform::long_path(zip_path);
  boost::uintmax_t size = fs::file_size(archive_path, ec);
  if (ec) size = static_cast<boost::uintmax_t>(-1);
  const std::string file_name = fs::path(zip_path).filename().string();
  CurlEasy curl(curl_easy_init());
  StdioFile archive(platform::open_file(zip_path, "rb"));
  if (!has_host(ftp_address)) {
    // "ftp:///name" would make libcurl resolve the archive's name as a
    // host; the name carries the player's account and computer name.
    std::printf("ftp upload result[%d].\n", static_cast<int>(CURLE_URL_MALFORMAT));
    return CURLE_URL_MALFORMAT;
  }
  if (!curl || !archive) return CURLE_READ_ERROR;
  const std::string url = transfer_url(platform::ansi_to_utf8(ftp_address), platform::ansi_to_utf8(file_name));
  CURLcode result = CURLE_OK;
  if (resume) {
    // A line that dropped and came back may still carry the earlier
    // upload's last bytes into the server's file: appending while it grows
    // would interleave the two. The file must hold still first, and hold
    // the whole archive after.
    // Three seconds unchanged: past the first backoffs of a retransmitting
    // connection. What comes later still is caught after the upload.
    long long held = remote_size(url, login, timeout_seconds);
    for (int second = 0, still = 0; held >= 0 && still < 3; ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long long now = remote_size(url, login, timeout_seconds);
      still = now == held ? still + 1 : 0;
      held = now;
      // Still growing after half a minute: another time.
      if (second == 30) {
        std::printf("ftp upload result[%d].\n", static_cast<int>(CURLE_PARTIAL_FILE));
        return CURLE_PARTIAL_FILE;
      }
    }
    result = send_file(curl.get(), url, login, archive.get(), size, timeout_seconds, true);
    if (result == CURLE_OK && remote_size(url, login, timeout_seconds) != static_cast<long long>(size)) {
      // Not the archive after all: once more, whole, over what is there.
      curl_easy_reset(curl.get());
      std::rewind(archive.get());
      result = send_file(curl.get(), url, login, archive.get(), size, timeout_seconds, false);
      if (result == CURLE_OK && remote_size(url, login, timeout_seconds) != static_cast<long long>(size)) {
        result = CURLE_PARTIAL_FILE;
      }
    }
  } else {
    result = send_file(curl.get(), url, login, archive.get(), size, timeout_seconds, false);
  }
  std::printf("ftp upload result[%d].\n", static_cast<int>(result));
  return result;
}

int upload_log_file(const std::string& zip_path, const std::string& ftp_address, const FtpLogin& login,
                    const std::string& backup_file, std::string& log_file_url, long timeout_seconds,
                    const KeepArchive& keep) {
  std::printf("Upload log folder start, folder[%s], ftp[%s].\n", zip_path.c_str(), ftp_address.c_str());
  // Until the server has stored the archive, no report may name it.
  log_file_url.clear();
  const int result = send_archive(zip_path, ftp_address, login, timeout_seconds, false);
  if (result == CURLE_OK) log_file_url = log_address(ftp_address, fs::path(zip_path).filename().string());

  boost::system::error_code ec;
  const std::string archive_path = platform::long_path(zip_path);
  // Only a transfer that was tried and failed on its way is worth another
  // try; an address with no host never will be.
  const bool tried = result != CURLE_OK && result != CURLE_URL_MALFORMAT && result != CURLE_READ_ERROR;
  const bool kept = tried && fs::exists(archive_path, ec) && keep && keep(zip_path);
  if (!kept) {
    fs::remove(archive_path, ec);
    if (ec) std::printf("Remove zip error[%s].\n", ec.message().c_str());
  }
  if (fs::exists(backup_file, ec)) fs::rename(backup_file, backup_file + ".bk", ec);
  std::printf("Upload log folder finish, folder[%s], ftp[%s].\n", zip_path.c_str(), ftp_address.c_str());
  return result;
}

}  // namespace upload
