// The inbox's HTTP edge under what a client controls: the bytes of a chunk's
// size line, the method's name, the address a redirect goes back to, the
// text a proxy forwards, the address a client posts from, and the moment it
// sends its body.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "inbox/http/server.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/inbox_process.h"
#include "tests/support/ci.h"
#include "tests/support/http_client.h"
#include "tests/support/network_namespace.h"
#include "tests/support/sanitized.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

// A line of /proc/PID/status, in KiB.
long status_kib(pid_t pid, const char* key) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find(key);
  return at == std::string::npos ? 0L : std::stol(status.substr(at + std::strlen(key) + 1));
}

// What comes back on fd until the server closes it or `seconds` pass.
std::string read_all(int fd, double seconds) {
  timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>((seconds - static_cast<long>(seconds)) * 1e6)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The first answer's head on fd, read until its blank line.
std::string read_head(int fd, double seconds) {
  timeval tv{static_cast<time_t>(seconds), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) out += c;
  return out;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// head, then filler for as long as the server takes it (up to `most`
// bytes); what the server answered, and how much it took.
std::string endless(int port, const std::string& head, std::size_t most, std::size_t& sent) {
  const int fd = connect_to(port);
  if (fd < 0) return "no connection";
  (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string filler(64 * 1024, 'a');
  sent = 0;
  std::string answer;
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < until) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < most ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      answer = read_all(fd, 3);
      break;
    }
    const ssize_t n = send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return answer;
}

// A chunk's size line or a trailer that never ends is 400 after a few
// kilobytes, and the service's memory stays where it was.
TEST(HttpEdgeTest, AnEndlessChunkLineOrTrailerIs400AndClosed) {
  Inbox inbox;
  const std::string head =
      "POST /feedback HTTP/1.1\r\nHost: inbox\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string start;
  } cases[] = {{"a chunk extension", "5;ext="}, {"a trailer", "2\r\n{}\r\n0\r\nX-Trailer: "}};
  for (const auto& c : cases) {
    std::size_t sent = 0;
    const std::string answer = endless(inbox.port(), head + c.start, std::size_t{320} << 20, sent);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << c.name << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
    std::printf("%s without end: answered after %zu KiB sent (socket buffers included)\n", c.name, sent / 1024);
  }
  const long peak = status_kib(inbox.child().pid(), "VmHWM:");
  std::printf("endless chunk lines: peak %ld MiB\n", peak / 1024);
  if (!kSanitized) EXPECT_LT(peak, 256L * 1024);
  EXPECT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders).status, 200);
}

// Methods made up by a client are counted as OTHER, addresses by their
// route's pattern: the metrics stay small whatever is sent.
TEST(HttpEdgeTest, MetricsLabelsComeFromAFixedSet) {
  Inbox inbox({"--open-metrics", "--quiet"});
  for (int i = 0; i < 200; ++i) {
    const std::string method = std::string(8 * 1024, 'M') + std::to_string(i);
    raw_http(inbox.port(),
             method + " /nowhere/" + std::to_string(i) + " HTTP/1.1\r\nHost: inbox\r\nConnection: close\r\n\r\n", 5);
  }
  raw_http(inbox.port(), "PATCH /feedback HTTP/1.1\r\nHost: inbox\r\nConnection: close\r\n\r\n", 5);
  const HttpReply metrics = http_request("GET", inbox.url("/metrics"));
  ASSERT_EQ(metrics.status, 200);
  EXPECT_LT(metrics.body.size(), 8000u);
  EXPECT_EQ(metrics.body.find("MMMM"), std::string::npos);
  EXPECT_EQ(metrics.body.find("/nowhere"), std::string::npos);
  EXPECT_NE(metrics.body.find("{route=\"-\",method=\"OTHER\",status=\"404\"} 200"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("{route=\"-\",method=\"PATCH\",status=\"405\"} 1"), std::string::npos) << metrics.body;
}

// The time zone's redirect goes back only to a path of this service, as
// the browser will read it after decoding.
TEST(HttpEdgeTest, ZoneGoesBackOnlyToThisServicesPaths) {
  Inbox inbox;
  const struct {
    const char* back;  // as sent in the query
    const char* location;
  } cases[] = {
      {"/%09/host/x", "/"},
      {"/%0A/host/x", "/"},
      {"/%0D%0A/host", "/"},
      {"/%5Chost/x", "/"},
      {"%5C%5Chost/x", "/"},
      {"/x%5C..%5C%5Chost", "/"},
      {"%2F%2Fhost/x", "/"},
      {"https://host/x", "/"},
      {"host/x", "/"},
      {"/%7F/host", "/"},
      {"/%1B/host", "/"},
      {"", "/"},
      {"/reports/3", "/reports/3"},
      {"%2Fgroups%3Fpage%3D2%26q%3Da", "/groups?page=2&q=a"},
      {"/%C3%A9t%C3%A9", "/%C3%A9t%C3%A9"},
      {"/a%20b%22", "/a%20b%22"},
  };
  for (const auto& c : cases) {
    const HttpReply r = inbox.get(std::string("/zone?offset=60&back=") + c.back);
    EXPECT_EQ(r.status, 303) << c.back;
    EXPECT_EQ(r.header("Location"), c.location) << c.back;
  }
}

// A trusted proxy forwards what its client wrote: the access log's fields
// stay one word each, whatever bytes they hold.
TEST(HttpEdgeTest, AccessLogFieldsAreEscaped) {
  Inbox inbox({"--trusted-proxies=127.0.0.1"});
  const std::string forged = "X-Forwarded-For: evil \"client\"\t GET /forged 200 0 0.1ms\\";
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, {kToolHeaders[0], kToolHeaders[1], forged}).status,
            200);
  raw_http(inbox.port(), "G\"E\\T /healthz HTTP/1.1\r\nHost: inbox\r\nConnection: close\r\n\r\n", 5);
  kill(inbox.child().pid(), SIGTERM);
  inbox.child().wait(10);
  const std::string log = inbox.output();
  EXPECT_NE(
      log.find(" evil\\x20\\x22client\\x22\\x09\\x20GET\\x20/forged\\x20200\\x200\\x200.1ms\\x5c POST /feedback 200 "),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("GET /forged"), std::string::npos) << log;
  EXPECT_EQ(log.find("G\"E"), std::string::npos) << log;
}

// The unit a client is counted in.
TEST(HttpEdgeTest, AnIpv6ClientIsCountedByItsNetwork) {
  const struct {
    const char* address;
    int prefix;
    const char* counted;
  } cases[] = {
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::"},
      {"2001:db8:1:3::1", 64, "2001:db8:1:3::"},
      {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::"},
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
      {"::1", 64, "::"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},
      {"192.0.2.7", 64, "192.0.2.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inbox::counted_as(boost::asio::ip::make_address(c.address), c.prefix).to_string(), c.counted)
        << c.address << "/" << c.prefix;
  }
}

// The post rate through a proxy: addresses of one /64 share one rate, by
// default; another /64 has its own; --ipv6-prefix=128 counts each address.
TEST(HttpEdgeTest, PostRateCountsAnIpv6NetworkAsOneClient) {
  auto post_from = [](const Inbox& inbox, const std::string& client) {
    return http_request("POST", inbox.url("/feedback"), kDocument,
                        {kToolHeaders[0], kToolHeaders[1], "X-Forwarded-For: " + client})
        .status;
  };
  Inbox by_network({"--post-rate=3", "--trusted-proxies=127.0.0.1"});
  std::vector<long> statuses;
  for (const char* a : {"2001:db8::1", "2001:db8::2", "2001:db8::ffff:3", "2001:db8::4", "2001:db8:0:1::1"}) {
    statuses.push_back(post_from(by_network, a));
  }
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 429, 200}));
  Inbox by_address({"--post-rate=3", "--trusted-proxies=127.0.0.1", "--ipv6-prefix=128"});
  statuses.clear();
  for (const char* a : {"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4"}) {
    statuses.push_back(post_from(by_address, a));
  }
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 200}));
}

// The test's own network, whose loopback holds addresses of two /64
// networks, so the service it starts sees connections from each of them.
class TwoNetworks : public NetworkNamespace {
 public:
  TwoNetworks()
      : NetworkNamespace("snagpost-v6-" + std::to_string(getpid()),
                         {{"ip", "link", "set", "lo", "up"},
                          {"ip", "-6", "addr", "add", "fd00:0:0:1::1/128", "dev", "lo", "nodad"},
                          {"ip", "-6", "addr", "add", "fd00:0:0:1::a/128", "dev", "lo", "nodad"},
                          {"ip", "-6", "addr", "add", "fd00:0:0:1::b/128", "dev", "lo", "nodad"},
                          {"ip", "-6", "addr", "add", "fd00:0:0:2::a/128", "dev", "lo", "nodad"}}) {}

  // A connection from source to the service on fd00:0:0:1::1, or -1.
  static int connect_from(const char* source, int port) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 local{}, remote{};
    local.sin6_family = remote.sin6_family = AF_INET6;
    inet_pton(AF_INET6, source, &local.sin6_addr);
    inet_pton(AF_INET6, "fd00:0:0:1::1", &remote.sin6_addr);
    remote.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

// The connection cap per client, seen from real IPv6 peers: a second
// address of a /64 at its cap is refused, another /64 is not.
TEST(HttpEdgeTest, ConnectionCapCountsAnIpv6NetworkAsOneClient) {
  if (access("/usr/sbin/ip", X_OK) != 0) SNAGPOST_SKIP_OUTSIDE_CI("ip (iproute2) is not installed");
  TwoNetworks net;
  ASSERT_TRUE(net.entered()) << "cannot enter a network namespace (needs CAP_SYS_ADMIN)";
  TempDir dir("v6");
  Child inbox;
  const std::string out = (dir.path() / "out").string();
  inbox.start({SNAGPOST_INBOX_BINARY, "--listen=fd00:0:0:1::1", "--port=0", "--db=" + (dir.path() / "r.db").string(),
               "--max-connections-per-client=2"},
              out, {{"SNAGPOST_INBOX_TOKEN", kStaffToken}});
  int port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    const std::string text = read_file(out);
    const std::size_t at = text.find("]:");
    if (at != std::string::npos && text.find('/', at) != std::string::npos) port = std::stoi(text.substr(at + 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(port, 0) << read_file(out);
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: inbox\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(TwoNetworks::connect_from("fd00:0:0:1::a", port));
    ASSERT_GE(held.back(), 0);
    (void)!send(held.back(), get.data(), get.size(), MSG_NOSIGNAL);
    EXPECT_EQ(status_line(read_head(held.back(), 5)), "HTTP/1.1 200 OK");
  }
  const int same_network = TwoNetworks::connect_from("fd00:0:0:1::b", port);
  ASSERT_GE(same_network, 0);
  (void)!send(same_network, get.data(), get.size(), MSG_NOSIGNAL);
  EXPECT_EQ(status_line(read_head(same_network, 5)), "HTTP/1.1 503 Service Unavailable");
  const int other_network = TwoNetworks::connect_from("fd00:0:0:2::a", port);
  ASSERT_GE(other_network, 0);
  (void)!send(other_network, get.data(), get.size(), MSG_NOSIGNAL);
  EXPECT_EQ(status_line(read_head(other_network, 5)), "HTTP/1.1 200 OK");
  for (int fd : held) ::close(fd);
  ::close(same_network);
  ::close(other_network);
  inbox.stop();
}

// "100 Continue" invites a body only once the route and the caller's access
// allow it; a refusal goes out instead, and the connection closes.
TEST(HttpEdgeTest, ContinueComesOnlyAfterRouteAndAccess) {
  Inbox inbox;
  const std::string bearer = inbox.bearer() + "\r\n";
  const struct {
    const char* start;  // method and address
    std::string headers;
    const char* status;
  } cases[] = {
      {"POST /feedback", "", "HTTP/1.1 100 Continue"},
      {"POST /api/groups/1/events", bearer, "HTTP/1.1 100 Continue"},
      {"POST /nowhere", "", "HTTP/1.1 404 Not Found"},
      {"PUT /feedback", "", "HTTP/1.1 405 Method Not Allowed"},
      {"POST /api/groups/1/events", "", "HTTP/1.1 401 Unauthorized"},
      {"POST /groups/1/merge", "", "HTTP/1.1 403 Forbidden"},
      {"POST /groups/1/merge", "Authorization: Bearer not-the-token\r\n", "HTTP/1.1 403 Forbidden"},
      {"POST /reports/1/state", bearer + "Host: elsewhere.example\r\n", "HTTP/1.1 421 Misdirected Request"},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(inbox.port());
    ASSERT_GE(fd, 0);
    std::string host = c.headers.find("Host:") == std::string::npos ? "Host: 127.0.0.1\r\n" : "";
    const std::string head = std::string(c.start) + " HTTP/1.1\r\n" + host + c.headers +
                             "Content-Type: application/json\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n";
    (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string answer = read_head(fd, 5);
    EXPECT_EQ(status_line(answer), c.status) << c.start << " " << c.headers;
    if (std::string(c.status).find(" 100 ") == std::string::npos) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.start;
    }
    ::close(fd);
  }
}

class HttpStopTest : public BackendTest {};

// SIGTERM while the store hangs under every part of the service: the stop's
// own steps run their course inside the stopper's deadline, so it is the
// service, not the stopper's last resort, that ends the process.
TEST_P(HttpStopTest, TheStopFitsInsideItsOwnDeadline) {
  Inbox inbox({"--db=" + database()});
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders).status, 200);
  ASSERT_EQ(inbox.get("/api/reports").status, 200);
  std::istringstream pids(
      postgres_->query("SELECT string_agg(pid::text, ' ') FROM pg_stat_activity WHERE datname = current_database() "
                       "AND application_name = 'snagpost-inbox'"));
  std::vector<int> paused;
  for (int pid; pids >> pid;) paused.push_back(pid);
  ASSERT_FALSE(paused.empty());
  for (int pid : paused) kill(pid, SIGSTOP);
  // A post in the committer, a page on the pool, and the grouper's pass,
  // all inside the paused store when the signal comes.
  std::thread post([&] { http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders); });
  std::thread page([&] { inbox.get("/api/reports"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto stop = Clock::now();
  kill(inbox.child().pid(), SIGTERM);
  EXPECT_GE(inbox.child().wait(10), 0);
  const double took = std::chrono::duration<double>(Clock::now() - stop).count();
  for (int pid : paused) kill(pid, SIGCONT);
  post.join();
  page.join();
  const std::string log = inbox.output();
  std::printf("stopped in %.2f s with the store paused\n", took);
  EXPECT_NE(log.find("the store did not finish in time"), std::string::npos)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_EQ(log.find("the stop ran past its budget"), std::string::npos)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_LT(took, 4.0);
}
// PostgreSQL only: a paused server hangs every part at once, where a locked
// SQLite file still lets the pool's readers through.
INSTANTIATE_TEST_SUITE_P(Stores, HttpStopTest, testing::Values("postgres"), backend_name);

}  // namespace
