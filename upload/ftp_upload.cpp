#include "upload/ftp_upload.h"

#include <boost/filesystem.hpp>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "common/curl_handles.h"
#include "common/percent_encode.h"
#include "common/stdio_file.h"
#include "upload/ftp_tls.h"
#include "platform/platform.h"

namespace fs = boost::filesystem;

namespace upload {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's own reader would fread() a FILE* from its own C runtime; where
// libcurl is a DLL with a runtime of its own (Windows) that crashes, so the
// reading happens here, on this program's FILE.
std::size_t read_archive(char* buffer, std::size_t size, std::size_t count, void* file) {
  return std::fread(buffer, size, count, static_cast<std::FILE*>(file));
}

// The sockets a transfer opens, the last one being the data connection
// once the upload runs (the control connection comes first).
struct Sockets {
  static int opened(void* self, curl_socket_t socket, curlsocktype) {
    static_cast<Sockets*>(self)->last = static_cast<std::intptr_t>(socket);
    return CURL_SOCKOPT_OK;
  }
  std::intptr_t last = -1;
};

// One line, rewritten in place at most four times a second, for a person
// watching a long upload; cleared before the next progress line. Its
// figure is what the server has taken: what libcurl handed to the socket
// less what the server has not acknowledged yet, and below 100 % until the
// server's final reply is in (where the system cannot say how much is
// unacknowledged, that is all it can tell).
class ProgressLine {
 public:
  ProgressLine(const Sockets& sockets, curl_off_t offset) : sockets_(sockets), offset_(offset) {}
  static int update(void* self, curl_off_t, curl_off_t, curl_off_t total, curl_off_t sent) {
    auto* line = static_cast<ProgressLine*>(self);
    line->total_ = total;
    line->sent_ = sent;
    line->show(static_cast<double>(total + line->offset_), static_cast<double>(line->taken(sent) + line->offset_));
    return 0;
  }
  ~ProgressLine() {
    if (width_ > 0) std::printf("\r%*s\r", width_, "");
    std::fflush(stdout);
  }
  // libcurl closes the data connection once it has handed the socket the
  // last bytes, which a slow line may take seconds more to carry: the line
  // follows them until the server has all, and then it is closed. A queue
  // that stops draining for connect_seconds is left to the close.
  static int close_socket(void* self, curl_socket_t socket) {
    auto* line = static_cast<ProgressLine*>(self);
    // Only a data connection that carried the archive: one that never
    // connected still counts its SYN as unacknowledged.
    if (static_cast<std::intptr_t>(socket) == line->sockets_.last && line->sent_ > 0 && line->total_ > 0) {
      long long left = platform::unacknowledged_bytes(line->sockets_.last);
      auto moved = Clock::now();
      while (left > 0 && Clock::now() - moved < std::chrono::seconds(line->connect_seconds_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long long now = platform::unacknowledged_bytes(line->sockets_.last);
        if (now < left) moved = Clock::now();
        left = now;
        line->taken_ = std::max<curl_off_t>(0, line->sent_ - static_cast<curl_off_t>(std::max(0LL, left)));
        line->show(static_cast<double>(line->total_ + line->offset_),
                   static_cast<double>(line->taken_ + line->offset_));
      }
      line->closed_ = true;
    }
    return platform::close_socket(static_cast<std::intptr_t>(socket)) ? 0 : 1;
  }
  long connect_seconds_ = 30;

 private:
  curl_off_t taken(curl_off_t sent) {
    // Once the data connection is closed there is nothing to ask: the
    // figure holds until the final reply.
    if (closed_) return taken_;
    const long long unacknowledged = platform::unacknowledged_bytes(sockets_.last);
    taken_ = unacknowledged > 0 ? std::max<curl_off_t>(0, sent - static_cast<curl_off_t>(unacknowledged)) : sent;
    return taken_;
  }
  void show(double total, double sent) {
    const auto now = Clock::now();
    if (sent <= 0 || (width_ > 0 && now - shown_ < std::chrono::milliseconds(250))) return;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? (sent - offset_) / seconds : 0;
    const double percent = total > 0 ? std::min(99.0, std::floor(100 * sent / total)) : 0;
    char line[160];
    int n = std::snprintf(line, sizeof line, "Uploading %3.0f%%, %.1f of %.1f MB, %.1f MB/s", percent, sent / 1e6,
                          total / 1e6, rate / 1e6);
    if (rate > 0 && total > sent && n > 0 && n < static_cast<int>(sizeof line)) {
      const long left = static_cast<long>((total - sent) / rate);
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", %ld:%02ld left", left / 60, left % 60);
    }
    // Padded over what the last one left on the line.
    std::printf("\r%-*s", width_, line);
    std::fflush(stdout);
    width_ = std::max(width_, n);
  }
  const Sockets& sockets_;
  curl_off_t offset_;
  curl_off_t taken_ = 0;
  bool closed_ = false;
  curl_off_t total_ = 0;
  curl_off_t sent_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point shown_;
  int width_ = 0;
};

// Seconds left for one call: its own limit, and what is left of the
// deadline (at least one, so that the call fails rather than waits).
long seconds_for(const TransferLimits& limits, long own) {
  if (limits.deadline == Clock::time_point::max()) return own;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(limits.deadline - Clock::now()).count();
  return std::max<long>(1, std::min<long>(own, static_cast<long>(left)));
}

bool past_deadline(const TransferLimits& limits) { return Clock::now() >= limits.deadline; }

// What nobody reads: without a function of its own, libcurl writes it to
// standard output, which launchers read.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The address, how to log in there, and how long to wait for it.
void connect_as(CURL* curl, const std::string& url, const FtpLogin& login, const TransferLimits& limits) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
  if (!login.account.empty() && !login.password.empty()) {
    // Given apart, so a ':' in the account cannot shift the password.
    curl_easy_setopt(curl, CURLOPT_USERNAME, login.account.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, login.password.c_str());
  }
  set_tls_options(curl, tls_options(login));
  // A server that takes the connection and then says nothing costs this
  // long, not the whole transfer's limit.
  const long connect = seconds_for(limits, limits.connect_seconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect);
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, connect);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds_for(limits, limits.timeout_seconds));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, discard);
}

// What the server says of a file: its size, none there, or no way to ask.
struct RemoteSize {
  enum class Kind { Size, Missing, Unknown, Failed } kind = Kind::Failed;
  long long size = -1;
  int code = 0;
};

RemoteSize remote_size(const std::string& url, const FtpLogin& login, const TransferLimits& limits) {
  RemoteSize out;
  CurlEasy curl(curl_easy_init());
  if (!curl) return out;
  connect_as(curl.get(), url, login, limits);
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  out.code = curl_easy_perform(curl.get());
  // A folder that is not there yet (9: its CWD refused) holds no file.
  if (out.code == CURLE_REMOTE_FILE_NOT_FOUND || out.code == CURLE_REMOTE_ACCESS_DENIED) {
    out.kind = RemoteSize::Kind::Missing;
  } else if (out.code == CURLE_OK) {
    curl_off_t length = -1;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    out.size = static_cast<long long>(length);
    // A server without SIZE gives no length at all.
    out.kind = length >= 0 ? RemoteSize::Kind::Size : RemoteSize::Kind::Unknown;
  }
  return out;
}

// Runs raw commands in the folder of url (its file part is not touched):
// a leading '*' lets a command fail without failing the rest.
int run_commands(const std::string& url, const std::vector<std::string>& commands, const FtpLogin& login,
                 const TransferLimits& limits) {
  CurlEasy curl(curl_easy_init());
  if (!curl) return CURLE_OUT_OF_MEMORY;
  CurlHeaders list;
  for (const std::string& command : commands) {
    curl_slist* grown = curl_slist_append(list.get(), command.c_str());
    if (grown == nullptr) return CURLE_OUT_OF_MEMORY;
    list.release();
    list.reset(grown);
  }
  // The folder's address: libcurl goes there (CWD) and runs the commands.
  connect_as(curl.get(), url.substr(0, url.rfind('/') + 1), login, limits);
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTQUOTE, list.get());
  const CURLcode result = curl_easy_perform(curl.get());
  curl.reset();  // before the list it points at
  return result;
}

// The CRC-32 of the file at url as the server sends it back (RETR),
// reading at most limit bytes; false when it cannot be read.
struct Crc {
  static std::size_t add(char* data, std::size_t size, std::size_t count, void* self) {
    auto* crc = static_cast<Crc*>(self);
    const std::size_t n = size * count;
    crc->read += n;
    if (crc->read > crc->limit) return 0;
    crc->value =
        static_cast<std::uint32_t>(::crc32(crc->value, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
    return n;
  }
  std::uint64_t limit = 0;
  std::uint64_t read = 0;
  std::uint32_t value = 0;
};

bool remote_crc(const std::string& url, const FtpLogin& login, const TransferLimits& limits, std::uint64_t limit,
                std::uint32_t& crc) {
  CurlEasy curl(curl_easy_init());
  if (!curl) return false;
  Crc sum;
  sum.limit = limit;
  connect_as(curl.get(), url, login, limits);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Crc::add);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sum);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
  crc = sum.value;
  return true;
}

int seek_archive(void* file, curl_off_t offset, int origin) {
  return platform::seek_file(static_cast<std::FILE*>(file), offset, origin) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// Sends the archive to url, from offset on (APPE) when offset > 0, else
// whole (STOR, after a '*DELE' of what is there when replace: a server
// may refuse to overwrite).
CURLcode send_file(const std::string& url, const std::string& part, const FtpLogin& login, std::FILE* archive,
                   std::uint64_t size, const TransferLimits& limits, curl_off_t offset, bool replace) {
  CurlEasy curl(curl_easy_init());
  if (!curl) return CURLE_OUT_OF_MEMORY;
  connect_as(curl.get(), url, login, limits);
  if (!platform::seek_file(archive, 0, SEEK_SET)) return CURLE_READ_ERROR;
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, archive);
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_archive);
  curl_easy_setopt(curl.get(), CURLOPT_SEEKDATA, archive);
  curl_easy_setopt(curl.get(), CURLOPT_SEEKFUNCTION, seek_archive);
  curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(curl.get(), CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
  CurlHeaders before;
  if (replace && offset == 0) {
    before.reset(curl_slist_append(nullptr, ("*DELE " + part).c_str()));
    curl_easy_setopt(curl.get(), CURLOPT_PREQUOTE, before.get());
  }
  // An explicit offset: libcurl appends (APPE) and seeks the archive there.
  if (offset > 0) curl_easy_setopt(curl.get(), CURLOPT_RESUME_FROM_LARGE, offset);
  Sockets sockets;
  curl_easy_setopt(curl.get(), CURLOPT_SOCKOPTFUNCTION, Sockets::opened);
  curl_easy_setopt(curl.get(), CURLOPT_SOCKOPTDATA, &sockets);
  std::unique_ptr<ProgressLine> progress;
  if (platform::watched_output()) {
    progress.reset(new ProgressLine(sockets, offset));
    progress->connect_seconds_ = limits.connect_seconds;
    curl_easy_setopt(curl.get(), CURLOPT_CLOSESOCKETFUNCTION, ProgressLine::close_socket);
    curl_easy_setopt(curl.get(), CURLOPT_CLOSESOCKETDATA, progress.get());
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, ProgressLine::update);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, progress.get());
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode result = curl_easy_perform(curl.get());
  curl.reset();
  return result;
}

// What an earlier upload left of the part: a line that dropped and came
// back may still carry its last bytes into the server's file, and
// appending while it grows would interleave the two. Three seconds
// unchanged: past the first backoffs of a retransmitting connection; what
// comes later still is caught by the check after the upload.
RemoteSize settled_part(const std::string& url, const FtpLogin& login, const TransferLimits& limits) {
  RemoteSize held = remote_size(url, login, limits);
  for (int second = 0, still = 0; held.kind == RemoteSize::Kind::Size && still < 3; ++second) {
    if (second == 30 || past_deadline(limits)) {
      // Still growing after half a minute: another time.
      held.kind = RemoteSize::Kind::Failed;
      held.code = CURLE_PARTIAL_FILE;
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const RemoteSize now = remote_size(url, login, limits);
    still = now.kind == held.kind && now.size == held.size ? still + 1 : 0;
    held = now;
  }
  return held;
}

// For a server that lets a user store files but neither rename nor
// replace them (vsftpd's anonymous upload at its defaults): the archive
// whole under its own name, as uploads always went, checked after.
CURLcode send_direct(const std::string& final_url, const std::string& file_name, const FtpLogin& login,
                     std::FILE* archive, std::uint64_t size, const TransferLimits& limits) {
  if (past_deadline(limits)) return CURLE_OPERATION_TIMEDOUT;
  const CURLcode result = send_file(final_url, file_name, login, archive, size, limits, 0, false);
  if (result != CURLE_OK) return result;
  const RemoteSize held = remote_size(final_url, login, limits);
  if (held.kind == RemoteSize::Kind::Size && static_cast<std::uint64_t>(held.size) != size) return CURLE_PARTIAL_FILE;
  return held.kind == RemoteSize::Kind::Failed ? static_cast<CURLcode>(held.code) : CURLE_OK;
}

// The delivery after its checks: the part sent (on from what the server
// holds when resume), its size checked, and renamed to the name.
int send_and_rename(const std::string& path, const std::string& final_url, const std::string& part_url,
                    const std::string& file_name, const FtpLogin& login, const TransferLimits& limits, bool resume,
                    bool replace_final) {
  boost::system::error_code ec;
  const std::uint64_t size = fs::file_size(platform::long_path(path), ec);
  StdioFile archive(platform::open_file(path, "rb"));
  if (ec || !archive) return CURLE_READ_ERROR;
  const std::string part = part_name(file_name);
  curl_off_t offset = 0;
  bool replace = false;
  if (resume) {
    const RemoteSize held = settled_part(part_url, login, limits);
    if (held.kind == RemoteSize::Kind::Failed) return held.code != 0 ? held.code : CURLE_COULDNT_CONNECT;
    if (held.kind == RemoteSize::Kind::Size && held.size > 0 && static_cast<std::uint64_t>(held.size) <= size) {
      offset = static_cast<curl_off_t>(held.size);
    }
    // Anything else there goes first: some servers refuse to overwrite.
    replace = held.kind != RemoteSize::Kind::Missing;
  }
  CURLcode result = CURLE_OK;
  if (offset < static_cast<curl_off_t>(size) || size == 0) {
    result = send_file(part_url, part, login, archive.get(), size, limits, offset, replace);
    // A server that refuses to append (proftpd at its defaults: 451) gets
    // the archive whole.
    if (result != CURLE_OK && offset > 0 && !past_deadline(limits)) {
      result = send_file(part_url, part, login, archive.get(), size, limits, 0, true);
    }
  }
  if (result == CURLE_UPLOAD_FAILED) return send_direct(final_url, file_name, login, archive.get(), size, limits);
  if (result != CURLE_OK) return result;
  // What the server holds, not what was handed to the socket: a data
  // connection cut that the server took for the end of the file still got
  // its 226. Once more whole when it differs.
  RemoteSize held = remote_size(part_url, login, limits);
  if (held.kind == RemoteSize::Kind::Size && static_cast<std::uint64_t>(held.size) != size) {
    if (past_deadline(limits)) return CURLE_PARTIAL_FILE;
    result = send_file(part_url, part, login, archive.get(), size, limits, 0, true);
    if (result != CURLE_OK) return result;
    held = remote_size(part_url, login, limits);
    if (held.kind == RemoteSize::Kind::Size && static_cast<std::uint64_t>(held.size) != size) return CURLE_PARTIAL_FILE;
  }
  if (held.kind == RemoteSize::Kind::Failed) return held.code != 0 ? held.code : CURLE_PARTIAL_FILE;
  std::vector<std::string> commands;
  if (replace_final) commands.push_back("*DELE " + file_name);
  commands.push_back("RNFR " + part);
  commands.push_back("RNTO " + file_name);
  result = static_cast<CURLcode>(run_commands(final_url, commands, login, limits));
  if (result == CURLE_QUOTE_ERROR) return send_direct(final_url, file_name, login, archive.get(), size, limits);
  return result;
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

std::string part_name(const std::string& file_name) { return file_name + ".part"; }

bool archive_facts(const std::string& path, ArchiveFacts& facts) {
  StdioFile file(platform::open_file(path, "rb"));
  if (!file) return false;
  std::vector<char> buffer(1 << 16);
  facts = ArchiveFacts();
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0;) {
    facts.size += got;
    facts.crc32 = static_cast<std::uint32_t>(
        ::crc32(facts.crc32, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got)));
  }
  return std::ferror(file.get()) == 0;
}

int deliver_archive(const std::string& path, const std::string& file_name, const std::string& ftp_address,
                    const FtpLogin& login, const TransferLimits& limits, bool resume) {
  int result = CURLE_OK;
  if (!has_host(ftp_address) || file_name.find_first_of("\r\n") != std::string::npos) {
    // "ftp:///name" would make libcurl resolve the archive's name as a
    // host; the name carries the player's account and computer name. A
    // line break would end a command early.
    result = CURLE_URL_MALFORMAT;
  } else {
    const std::string address = platform::ansi_to_utf8(ftp_address);
    const std::string name = platform::ansi_to_utf8(file_name);
    const std::string final_url = transfer_url(address, name);
    const std::string part_url = transfer_url(address, part_name(name));
    bool replace_final = false;
    bool done = false;
    if (resume) {
      // A file under the name itself: an earlier delivery renamed its part
      // and was cut before it could note it, or somebody else's file. It
      // is the archive only when its bytes are.
      const RemoteSize there = remote_size(final_url, login, limits);
      ArchiveFacts facts;
      if (there.kind == RemoteSize::Kind::Failed) {
        result = there.code != 0 ? there.code : CURLE_COULDNT_CONNECT;
        done = true;
      } else if (there.kind != RemoteSize::Kind::Missing && archive_facts(path, facts)) {
        std::uint32_t crc = 0;
        done = (there.kind == RemoteSize::Kind::Unknown || static_cast<std::uint64_t>(there.size) == facts.size) &&
               remote_crc(final_url, login, limits, facts.size, crc) && crc == facts.crc32;
        replace_final = !done;
      }
    }
    if (!done) {
      result = send_and_rename(path, final_url, part_url, name, login, limits, resume, replace_final);
    }
  }
  std::printf("ftp upload result[%d].\n", result);
  return result;
}

int upload_log_file(const std::string& zip_path, const std::string& ftp_address, const FtpLogin& login,
                    const std::string& backup_file, std::string& log_file_url, const TransferLimits& limits,
                    const std::string& held_at) {
  std::printf("Upload log folder start, folder[%s], ftp[%s].\n", zip_path.c_str(), ftp_address.c_str());
  // Until the server holds the archive under its name, no report may name it.
  log_file_url.clear();
  const std::string file_name = fs::path(zip_path).filename().string();
  const std::string source = held_at.empty() ? zip_path : held_at;
  boost::system::error_code ec;
  int result = CURLE_READ_ERROR;
  if (fs::exists(platform::long_path(source), ec)) {
    result = deliver_archive(source, file_name, ftp_address, login, limits, false);
  }
  if (result == CURLE_OK) log_file_url = log_address(ftp_address, file_name);
  if (held_at.empty()) {
    fs::remove(platform::long_path(zip_path), ec);
    if (ec) std::printf("Remove zip error[%s].\n", ec.message().c_str());
  }
  if (fs::exists(backup_file, ec)) fs::rename(backup_file, backup_file + ".bk", ec);
  std::printf("Upload log folder finish, folder[%s], ftp[%s].\n", zip_path.c_str(), ftp_address.c_str());
  return result;
}

}  // namespace upload
