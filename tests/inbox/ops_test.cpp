// What operating the service brings: a log reader that stops, a database
// that stalls under big posts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/inbox/inbox_process.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// connections x per_connection pipelined /healthz requests at once; how
// many were answered 200.
std::size_t pipelined_health_checks(int port, int connections, int per_connection) {
  std::string bytes;
  for (int i = 0; i < per_connection; ++i) {
    bytes += std::string("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
             (i + 1 == per_connection ? "Connection: close\r\n" : "") + "\r\n";
  }
  std::vector<std::size_t> answered(connections);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] { answered[c] = count_of(raw_http(port, bytes, 20), "HTTP/1.1 200"); });
  }
  std::size_t all = 0;
  for (int c = 0; c < connections; ++c) {
    threads[c].join();
    all += answered[c];
  }
  return all;
}

// Standard error on a FIFO that the test holds open and never reads, as a
// journal that has stalled: the pipe fills within a thousand lines.
TEST(LogLinesTest, AReaderThatStopsHoldsNoRequestAndNoStop) {
  TempDir dir("log-fifo");
  const std::string fifo = (dir.path() / "err").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int port = free_port();
  Child inbox;
  inbox.start({SNAGPOST_INBOX_BINARY, "--port=" + std::to_string(port), "--db=" + (dir.path() / "r.db").string()},
              (dir.path() / "out").string(), {{"SNAGPOST_INBOX_TOKEN", kStaffToken}}, "", fifo);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 500 && http_request("GET", base + "/healthz").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // More access-log lines than the pipe and the log's queue hold together.
  const int connections = 24, each = 1000;
  auto started = Clock::now();
  EXPECT_EQ(pipelined_health_checks(port, connections, each), std::size_t(connections * each));
  EXPECT_LT(seconds_since(started), 30);
  EXPECT_EQ(http_request("POST", base + "/feedback", kDocument, kToolHeaders).status, 200);
  EXPECT_EQ(http_request("GET", base + "/healthz").status, 200);
  const HttpReply metrics = http_request("GET", base + "/metrics", "", {"Authorization: Bearer " + kStaffToken});
  const std::string name = "snagpost_inbox_log_lines_dropped_total ";
  const std::size_t at = metrics.body.find("\n" + name);
  ASSERT_NE(at, std::string::npos) << metrics.body.substr(0, 2000);
  EXPECT_GT(std::stoull(metrics.body.substr(at + 1 + name.size())), 1000u);

  // Once the reader reads again, the log says what it lost.
  std::string read_back;
  started = Clock::now();
  while (read_back.find("log lines were dropped") == std::string::npos && seconds_since(started) < 10) {
    char buffer[65536];
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    if (got > 0) {
      read_back.append(buffer, static_cast<std::size_t>(got));
    } else {
      http_request("GET", base + "/healthz");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_NE(read_back.find("log lines were dropped"), std::string::npos);

  // Stalled again, it still stops on SIGTERM, in bounded time.
  EXPECT_EQ(pipelined_health_checks(port, connections, each), std::size_t(connections * each));
  started = Clock::now();
  kill(inbox.pid(), SIGTERM);
  EXPECT_EQ(inbox.wait(10), 0);
  EXPECT_LT(seconds_since(started), 4);
  ::close(reader);
}

}  // namespace
}  // namespace testsupport
