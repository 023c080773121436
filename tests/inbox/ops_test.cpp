// What operating the service brings: a log reader that stops, a database
// that stalls under big posts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/inbox/backend.h"
#include "tests/inbox/inbox_process.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SNAGPOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define SNAGPOST_SANITIZED 1
#endif
#endif

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string report_title(const std::string& title) {
  nlohmann::json doc = nlohmann::json::parse(kDocument);
  doc["title"] = title;
  return doc.dump();
}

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

// Standard output and error on a FIFO that the test holds open and never
// reads, as a journal that has stalled: the pipe fills within a thousand
// lines.
TEST(LogLinesTest, AReaderThatStopsHoldsNoRequestAndNoStop) {
  TempDir dir("log-fifo");
  const std::string fifo = (dir.path() / "err").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int port = free_port();
  Child inbox;
  inbox.start({SNAGPOST_INBOX_BINARY, "--port=" + std::to_string(port), "--db=" + (dir.path() / "r.db").string()},
              fifo, {{"SNAGPOST_INBOX_TOKEN", kStaffToken}});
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

// A line of /proc/PID/status ("VmHWM", "VmRSS"), in MiB.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

class StallTest : public BackendTest {
 protected:
  // The reports stored, all or those with this title.
  std::size_t stored(const std::string& title = "") {
    const std::string sql = "SELECT count(*) FROM reports" + (title.empty() ? "" : " WHERE title = '" + title + "'");
    if (postgres_) return std::stoul(postgres_->query(sql));
    sqlite3* db = nullptr;
    sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &count, nullptr);
    const std::size_t n = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : 0;
    sqlite3_finalize(count);
    sqlite3_close(db);
    return n;
  }
};

// The store stalls (PostgreSQL's backends of the service paused with
// SIGSTOP; the SQLite file under another process's exclusive lock) while
// many clients post big reports, each told 503 at the reply deadline and
// posting again. The posts waiting for the store are held to the bodies'
// budget, and one answered 503 while it waited is not stored once the
// store is back. The first post goes into the transaction that stalls, is
// told 503 too, and may be stored when the store is back: its retry under
// the same key is that report.
TEST_P(StallTest, BigPostsWhileTheStoreStallsAreHeldToTheBudgetAndNotStoredLate) {
  const std::size_t budget = 16 << 20;
  Inbox inbox({"--db=" + database(), "--reply-timeout=1", "--body-budget=" + std::to_string(budget)});
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders).status, 200);
  ASSERT_EQ(inbox.get("/api/reports").status, 200);  // both of the store's connections are open now
  const double rss_before = status_mib(inbox.child().pid(), "VmRSS");

  ASSERT_GT(stall_store(), 0u);
  std::vector<std::string> keyed = kToolHeaders;
  keyed.push_back("Idempotency-Key: 0123456789abcdef0123456789abcdef");
  const std::string first = report_title("the first post of the stall");
  EXPECT_EQ(http_request("POST", inbox.url("/feedback"), first, keyed).status, 503);
  const int clients = 32;
  std::atomic<std::size_t> ok{0}, busy{0}, other{0};
  std::size_t body_bytes = 0;
  {
    const auto until = Clock::now() + std::chrono::seconds(4);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        nlohmann::json doc = nlohmann::json::parse(kDocument);
        doc["content"] = std::string(250 * 1024, 'c');
        for (const char* member : {"email", "gamename", "gameversion", "playername", "source"}) {
          doc[member] = std::string(60 * 1024, 'm');
        }
        for (int n = 0; Clock::now() < until; ++n) {
          doc["title"] = "client " + std::to_string(c) + " post " + std::to_string(n);
          const std::string body = doc.dump();
          if (c == 0 && n == 0) body_bytes = body.size();
          const long status = http_request("POST", inbox.url("/feedback"), body, kToolHeaders).status;
          (status == 200 ? ok : status == 503 ? busy : other)++;
          // Refused at once for the budget: a client waits before it tries again.
          if (status == 503) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  resume_store();

  // The store is back: a post is stored, and what the committer still holds
  // settles.
  long after = 0;
  for (auto start = Clock::now(); after != 200 && seconds_since(start) < 20;) {
    after = http_request("POST", inbox.url("/feedback"), report_title("after the stall"), kToolHeaders).status;
  }
  EXPECT_EQ(after, 200);
  EXPECT_EQ(http_request("POST", inbox.url("/feedback"), first, keyed).status, 200);
  std::size_t count = stored();
  for (auto quiet = Clock::now(); seconds_since(quiet) < 1.5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = stored();
    if (now != count) count = now, quiet = Clock::now();
  }
  const double peak = status_mib(inbox.child().pid(), "VmHWM");
  std::cout << GetParam() << ": " << ok << " posts stored, " << busy << " told 503, " << other << " other; "
            << count << " reports; VmRSS before the stall " << rss_before << " MiB, VmHWM " << peak << " MiB\n";
  EXPECT_GT(busy.load(), std::size_t(clients));
  EXPECT_EQ(other.load(), 0u);
  EXPECT_EQ(stored("the first post of the stall"), 1u);
  // Stored: the three posts before, at the start of and after the stall,
  // those answered 200, and at most one transaction's worth (a quarter of
  // the budget) taken into the store before its posts' deadline and
  // finished after it.
  EXPECT_GE(count, ok + 3);
  EXPECT_LE(count, ok + 3 + budget / 4 / body_bytes + 1);
#if !defined(SNAGPOST_SANITIZED)
  // The bodies in flight and the posts waiting, a budget each, and what
  // parsing them costs on the way (a sanitizer's shadow memory aside).
  EXPECT_LT(peak - rss_before, 4.0 * budget / (1 << 20));
  EXPECT_LT(peak, 256);
#endif
}

SNAGPOST_BACKENDS(StallTest);

}  // namespace
}  // namespace testsupport
