/*
 * Sends HTTP requests to servers under test at two levels. http_request leaves the protocol to
 * libcurl and gathers the reply in an HttpReply, while raw_http and connect_to work on plain
 * sockets, for input that a proper client would not send or for connections the test wants to hold
 * itself. Failures show in the returned values: a status of 0, an empty string or -1.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>

#include <chrono>

#include "common/curl_handles.h"

namespace testsupport {
namespace {

// Serves both body and header lines; out is the string to append to. libcurl aborts the transfer
// if the returned count differs from what it passed in.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  std::size_t start = 0;
  // Goes through the lines by their CR LF ends. The status line has no colon and is passed over,
  // and "Content-Type: text/html" gives "text/html" for "content-type".
  for (std::size_t end; (end = headers.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = headers.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && boost::algorithm::iequals(line.substr(0, colon), name)) {
      std::size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      return line.substr(value);
    }
  }
  return std::string();
}

HttpReply http_request(const std::string& method, const std::string& url, const std::string& body,
                       const std::vector<std::string>& headers, const std::string& source) {
  HttpReply reply;
  CurlEasy curl(curl_easy_init());
  CurlHeaders list;
  curl_slist* raw = nullptr;
  for (const std::string& h : headers) raw = curl_slist_append(raw, h.c_str());
  list.reset(raw);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  // A POST gets its fields even with an empty body, so that libcurl sends a length of 0. The size
  // is explicit because the body may hold NUL bytes. libcurl does not copy the data, so body must
  // live until the transfer ends.
  if (method == "POST" || !body.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  const std::string interface = "host!" + source;
  if (!source.empty()) curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, interface.c_str());
  // When the transfer fails, status stays 0, but the parts received before that remain in body and
  // headers. The time is filled in either way.
  if (curl_easy_perform(curl.get()) == CURLE_OK) {
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
    // The text belongs to the curl handle, so it is copied before the handle goes.
    if (type != nullptr) reply.content_type = type;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_TOTAL_TIME, &reply.seconds);
  // The list is declared after the handle and would be destroyed before it. Resetting here ends
  // the handle while the list it points to still exists.
  curl.reset();
  return reply;
}

std::string raw_http(int port, const std::string& bytes, double timeout_seconds) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (std::size_t done = 0; done < bytes.size();) {
      // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
      // connection closed by the server into an error here, where SIGPIPE would end the test
      // process.
      const ssize_t put = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Waits at most 50 ms at a time, so the deadline is still checked while the server is
      // silent.
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      // 0 means that the server closed the connection. What came before is returned.
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return out;
}

int connect_to(int port, const char* source) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (source != nullptr) {
    // The port stays 0, so the system picks one. Binding must come before connect, which would
    // otherwise choose the source address itself.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the open socket and has to close it.
  return fd;
}

}  // namespace testsupport
