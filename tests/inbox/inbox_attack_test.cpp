// snagpost-inbox under what anyone on the internet can send: each case runs
// against the service itself, bounded in count and time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "common/curl_handles.h"
#include "tests/inbox/inbox_process.h"
#include "tests/support/http_client.h"
#include "tests/support/sanitized.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int64_t stored(const Inbox& inbox) {
  return nlohmann::json::parse(inbox.get("/api/reports").body).at("total");
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string body_of(const std::string& reply) {
  const std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::string post_head(const std::string& extra_headers) {
  return "POST /feedback HTTP/1.1\r\nHost: inbox\r\nContent-Type: Application/json\r\n" + extra_headers + "\r\n";
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string report_with_title(const std::string& title) {
  nlohmann::json doc = nlohmann::json::parse(kDocument);
  doc["title"] = title;
  return doc.dump();
}

// A zip of stored entries with these names (any bytes), one byte each.
std::string stored_zip(const std::vector<std::string>& names) {
  auto u16 = [](std::string& b, unsigned v) { b += static_cast<char>(v & 0xFF), b += static_cast<char>(v >> 8 & 0xFF); };
  auto u32 = [&](std::string& b, uint32_t v) { u16(b, v & 0xFFFF), u16(b, v >> 16); };
  std::string local, central;
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>("x"), 1);
  for (const std::string& name : names) {
    const uint32_t offset = static_cast<uint32_t>(local.size());
    u32(local, 0x04034b50), u16(local, 20), u16(local, 0), u16(local, 0), u32(local, 0), u32(local, crc);
    u32(local, 1), u32(local, 1), u16(local, static_cast<unsigned>(name.size())), u16(local, 0);
    local += name + "x";
    u32(central, 0x02014b50), u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 0), u32(central, 0);
    u32(central, crc), u32(central, 1), u32(central, 1), u16(central, static_cast<unsigned>(name.size()));
    u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0), u32(central, 0), u32(central, offset);
    central += name;
  }
  std::string end;
  u32(end, 0x06054b50), u16(end, 0), u16(end, 0), u16(end, static_cast<unsigned>(names.size()));
  u16(end, static_cast<unsigned>(names.size())), u32(end, static_cast<uint32_t>(central.size()));
  u32(end, static_cast<uint32_t>(local.size())), u16(end, 0);
  return local + central + end;
}

// Bodies that would pass the limit or the parser by their framing or
// coding, and requests that must be refused before anything is read: each
// gets its status with a JSON error, and nothing is stored.
TEST(InboxAttackTest, FramingAndCodingsCannotPassTheBodyLimit) {
  Inbox inbox({"--max-body=1000"});
  const std::string big = report_with_title(std::string(5000, 't'));
  const std::string smuggled = std::string("POST /feedback HTTP/1.1\r\nHost: inbox\r\nContent-Length: ") + std::to_string(kDocument.size()) + "\r\n\r\n" + kDocument;
  std::string gzipped(compressBound(static_cast<uLong>(big.size())), '\0');
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"chunked past the limit", post_head("Transfer-Encoding: chunked\r\n") + chunked(big, 100), "413"},
      {"gzip coding", post_head("Content-Encoding: gzip\r\nContent-Length: 20\r\n") + std::string(20, 'z'), "415"},
      {"declared too large, waiting for 100", post_head("Expect: 100-continue\r\nContent-Length: 5000\r\n"), "413"},
      {"header past its limit", post_head("X-Pad: " + std::string(20000, 'p') + "\r\nContent-Length: 2\r\n") + "{}",
       "431"},
      {"not HTTP", "GARBAGE\r\n\r\n", "400"},
      // A transfer coding that does not end in chunked leaves the body's end
      // unknown: what follows must not be read as a second request.
      {"xchunked", post_head("Transfer-Encoding: xchunked\r\n") + smuggled, "501"},
      {"gzip transfer coding", post_head("Transfer-Encoding: gzip\r\n") + smuggled, "501"},
      {"identity transfer coding", post_head("Transfer-Encoding: identity\r\n") + smuggled, "501"},
      {"chunked, then gzip", post_head("Transfer-Encoding: chunked, gzip\r\n") + smuggled, "501"},
      {"two Host headers", "POST /feedback HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 2\r\n\r\n{}", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = raw_http(inbox.port(), c.request, 10);
    EXPECT_EQ(status_line(reply).substr(0, 12), std::string("HTTP/1.1 ") + c.status) << reply.substr(0, 200);
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    EXPECT_NO_THROW(nlohmann::json::parse(body_of(reply)).at("error")) << reply.substr(0, 300);
  }
  // Under the limit, chunked is fine.
  const std::string small = report_with_title("chunked");
  const std::string ok = raw_http(inbox.port(), post_head("Transfer-Encoding: chunked\r\nConnection: close\r\n") +
                                                     chunked(small, 50));
  EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
  EXPECT_EQ(stored(inbox), 1);
}

// Slow clients hold connections, not threads, and one address cannot hold
// them all: with one address holding its share and more dripping headers,
// the connections over its share are answered 503, while posts and pages
// from another address are answered at once; a dripping client is cut off
// at its deadline, and SIGTERM ends the service at once.
TEST(InboxAttackTest, HeldConnectionsStopNobody) {
  Inbox inbox({"--request-timeout=3", "--max-connections=400", "--max-connections-per-client=300"});
  std::vector<int> held;
  for (int i = 0; i < 450; ++i) {
    const int fd = connect_to(inbox.port(), "127.0.0.1");
    if (fd < 0) break;
    const std::string start = "POST /feedback HTTP/1.1\r\nHost: x\r\n";
    (void)!send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  ASSERT_EQ(held.size(), 450u);
  // The last ones are over the address's share: answered, not reset.
  std::string refused;
  char piece[512];
  for (int i = 0; i < 100 && refused.find("\r\n\r\n") == std::string::npos; ++i) {
    const ssize_t n = recv(held.back(), piece, sizeof piece, MSG_DONTWAIT);
    if (n > 0) refused.append(piece, static_cast<std::size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(refused.find("Retry-After: "), std::string::npos);
  int quick = 0;
  double slowest = 0;
  for (int i = 0; i < 30; ++i) {
    const HttpReply post = http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders, "127.0.0.2");
    const HttpReply page = http_request("GET", inbox.url("/"), "", {inbox.bearer()}, "127.0.0.2");
    quick += post.status == 200 && page.status == 200 && post.seconds < 1 && page.seconds < 1;
    slowest = std::max({slowest, post.seconds, page.seconds});
  }
  std::printf("30 posts and pages from another address beside 450 held connections: slowest %.3f s\n", slowest);
  EXPECT_GE(quick, 29) << "the held connections starve the service";

  // A byte every half second does not move the deadline.
  const int drip = connect_to(inbox.port(), "127.0.0.3");
  const auto start = Clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    closed = send(drip, "X", 1, MSG_NOSIGNAL) < 0;
    char c;
    closed = closed || recv(drip, &c, 1, MSG_DONTWAIT) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(since(start), 8.0);
  ::close(drip);

  const auto stop = Clock::now();
  kill(inbox.child().pid(), SIGTERM);
  EXPECT_EQ(inbox.child().wait(10), 0);
  EXPECT_LT(since(stop), 3.0);
  for (int fd : held) ::close(fd);
}

// What players send cannot make a page grow without bound.
TEST(InboxAttackTest, PagesStayBoundedWhateverPlayersSend) {
  TempDir storage("storage");
  std::vector<std::string> many, long_names;
  for (int i = 0; i < 1500; ++i) many.push_back("Logs\\f" + std::to_string(i) + ".log");
  for (int i = 0; i < 3000; ++i) long_names.push_back(std::string(1000, 'n') + std::to_string(i));
  write_file(storage.path() / "many.zip", stored_zip(many));
  write_file(storage.path() / "long.zip", stored_zip(long_names));
  Inbox inbox({"--storage=" + storage.str()});

  const std::string title(60 * 1024 - 8, 'T');
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), report_with_title(title + std::to_string(i)), kToolHeaders).status,
              200);
  }
  EXPECT_EQ(http_request("POST", inbox.url("/feedback"), report_with_title(std::string(70 * 1024, 'T')),
                         kToolHeaders).status, 413);
  const HttpReply list = inbox.get("/");
  EXPECT_EQ(list.status, 200);
  EXPECT_LT(list.body.size(), 100000u) << "fifty titles of 60 KiB are listed whole";
  EXPECT_NE(list.body.find(std::string(300, 'T') + "\xE2\x80\xA6"), std::string::npos);
  EXPECT_LT(inbox.get("/api/reports").body.size(), 100000u);

  for (const char* zip : {"many", "long"}) {
    nlohmann::json doc = nlohmann::json::parse(kDocument);
    doc["logurl"] = std::string("ftp://h/") + zip + ".zip";
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);
  }
  // An export goes page by page through all of them.
  EXPECT_EQ(nlohmann::json::parse(inbox.get("/export.json").body).size(), 52u);
  const HttpReply many_page = inbox.get("/reports/51");
  EXPECT_NE(many_page.body.find("Logs\\f999.log"), std::string::npos);
  EXPECT_EQ(many_page.body.find("Logs\\f1000.log"), std::string::npos);
  EXPECT_NE(many_page.body.find("and 500 more"), std::string::npos);
  const HttpReply long_page = inbox.get("/reports/52");
  EXPECT_LT(long_page.body.size(), 1u << 20);
  EXPECT_NE(long_page.body.find("more</p>"), std::string::npos);
}

// Archive names are shown whole and escaped, bytes that are not UTF-8
// read in the players' code page (Windows-1252 unless told), and bytes
// that are no character there as U+FFFD; an
// archive without entries is no error; a missing archive is a plain 404.
TEST(InboxAttackTest, ArchiveNamesAndArchivesThatAreGone) {
  TempDir storage("storage");
  const std::string long_name = "Logs\\" + std::string(5000, 'L') + ".log";
  write_file(storage.path() / "odd.zip", stored_zip({std::string("nul\0after", 9), long_name, "bad\xFF\x81<b>.log"}));
  write_file(storage.path() / "empty.zip", stored_zip({}));
  write_file(storage.path() / "gone.zip", stored_zip({"a"}));
  Inbox inbox({"--storage=" + storage.str()});
  for (const char* zip : {"odd", "empty", "gone"}) {
    nlohmann::json doc = nlohmann::json::parse(kDocument);
    doc["logurl"] = std::string("ftp://h/") + zip + ".zip";
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);
  }
  const std::string odd = inbox.get("/reports/1").body;
  EXPECT_NE(odd.find(std::string("nul\0after", 9)), std::string::npos);
  EXPECT_NE(odd.find(long_name), std::string::npos);
  EXPECT_NE(odd.find("bad\xC3\xBF\xEF\xBF\xBD&lt;b&gt;.log"), std::string::npos);
  EXPECT_NE(inbox.get("/reports/2").body.find("The archive holds no entries."), std::string::npos);

  fs::remove(storage.path() / "gone.zip");
  const HttpReply gone = inbox.get("/reports/3/archive");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.header("Content-Length"), std::to_string(gone.body.size()));
  EXPECT_NO_THROW(nlohmann::json::parse(gone.body).at("error"));
}

// DNS rebinding: a page of another site that resolves to this machine
// reaches it with that site's name as Host.
TEST(InboxAttackTest, PagesAnswerOnlyTheirOwnNames) {
  Inbox inbox({"--allowed-hosts=inbox.studio.test"});
  EXPECT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, {"Host: players.example"}).status, 200);
  for (const char* path : {"/", "/api/reports", "/reports/1", "/reports/1/archive"}) {
    SCOPED_TRACE(path);
    const HttpReply evil = inbox.get(path, {"Host: rebind.evil.example"});
    EXPECT_EQ(evil.status, 421);
    EXPECT_EQ(evil.body.find("a@b.c"), std::string::npos);
  }
  EXPECT_EQ(inbox.get("/", {"Host: localhost:8080"}).status, 200);
  EXPECT_EQ(inbox.get("/reports/1", {"Host: inbox.studio.test"}).status, 200);
}

// Staff behind the operator's proxy: the token once in the address becomes
// a cookie, a second cookie of that name is refused, and no page is kept in
// a cache. No client gets in without a token, this machine's included.
TEST(InboxAttackTest, TokenCookieBearerAndNoStore) {
  Inbox inbox({"--trusted-proxies=127.0.0.1"}, {{"SNAGPOST_INBOX_TOKEN", "t0ken;with=odd chars"}});
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders).status, 200);
  const std::string away = "X-Forwarded-For: 203.0.113.9";
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, {away}, {"X-Forwarded-For: 127.0.0.1"}, {"X-Forwarded-For: 127.0.0.1, 127.0.0.1"}}) {
    EXPECT_EQ(http_request("GET", inbox.url("/api/reports"), "", headers).status, 403);
  }
  EXPECT_EQ(http_request("GET", inbox.url("/?token=wrong"), "", {away}).status, 403);

  const HttpReply login = http_request("GET", inbox.url("/?player=p%201&token=t0ken%3Bwith%3Dodd+chars"), "",
                                       {away, "X-Forwarded-Proto: https"});
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header("Location"), "/?player=p%201");
  const std::string cookie = login.header("Set-Cookie");
  for (const char* attribute : {"HttpOnly", "SameSite=Strict", "Secure", "Path=/"}) {
    EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
  }
  const std::string pair = cookie.substr(0, cookie.find(';'));
  const HttpReply with_cookie = http_request("GET", inbox.url("/reports/1"), "", {away, "Cookie: a=b; " + pair});
  EXPECT_EQ(with_cookie.status, 200);
  EXPECT_EQ(with_cookie.header("Cache-Control"), "no-store");
  EXPECT_EQ(http_request("GET", inbox.url("/reports/1"), "", {away, "Cookie: " + pair + "; snagpost_token=x"}).status, 400);
  EXPECT_EQ(http_request("GET", inbox.url("/api/reports"), "", {away, "Authorization: bearer t0ken;with=odd chars"}).status,
            200);
  const HttpReply evil = http_request("GET", inbox.url("//evil.example/x?token=t0ken%3Bwith%3Dodd+chars"));
  EXPECT_EQ(evil.header("Location").find("//"), std::string::npos) << evil.header("Location");
}

// Without a configured token the service makes one and prints the desk's
// address with it; the desk answers that token and nothing else.
TEST(InboxAttackTest, ATokenIsMadeWhenNoneIsConfigured) {
  Inbox inbox({}, {{"SNAGPOST_INBOX_TOKEN", ""}});
  const std::string out = inbox.output();
  const std::size_t at = out.find("/?token=");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string token = out.substr(at + 8, out.find('\n', at) - at - 8);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(http_request("GET", inbox.url("/")).status, 403);
  EXPECT_EQ(http_request("GET", inbox.url("/"), "", {"Authorization: Bearer " + token}).status, 200);
  EXPECT_EQ(http_request("GET", inbox.url("/?token=" + token)).status, 303);
  Inbox other({}, {{"SNAGPOST_INBOX_TOKEN", ""}});
  EXPECT_EQ(other.output().find(token), std::string::npos) << "each start makes its own";
}

TEST(InboxAttackTest, SecondInstanceOnThePortRefusesToStart) {
  Inbox first;
  TempDir dir("second");
  ProcessResult second = run_process({SNAGPOST_INBOX_BINARY, "--port=" + std::to_string(first.port()),
                                      "--db=" + (dir.path() / "r.db").string()},
                                     RunOptions{"", {}, 10});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("address in use"), std::string::npos) << second.err;
  EXPECT_EQ(http_request("POST", first.url("/feedback"), kDocument, kToolHeaders).status, 200);
}

// Many posts on one kept-alive connection, each answered once stored.
TEST(InboxAttackTest, KeepAliveClientPostsOnOneConnection) {
  Inbox inbox;
  CurlEasy curl(curl_easy_init());
  curl_easy_setopt(curl.get(), CURLOPT_URL, inbox.url("/feedback").c_str());

  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  const auto start = Clock::now();
  int ok = 0;
  long connects = 0;  // new connections over all the posts
  for (int i = 0; i < 200; ++i) {
    long status = 0, made = 0;
    // Each its own report: one sent again would be the same one.
    const std::string body = report_with_title("keep-alive " + std::to_string(i));
    curl_easy_setopt(curl.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl.get(), CURLINFO_NUM_CONNECTS, &made);
    connects += made;
    ok += status == 200;
  }
  std::printf("200 keep-alive posts: %.3f s\n", since(start));
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(stored(inbox), 200);
}

// The database is proved writable at start, and a store that fails later
// (a full disk) is refused and logged, never acknowledged.
TEST(InboxAttackTest, UnwritableOrFullDatabase) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting small file systems needs root";
  TempDir dir("db");
  const fs::path ro = dir.path() / "ro", small = dir.path() / "small";
  fs::create_directories(ro);
  fs::create_directories(small);
  if (mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  struct Unmount {
    std::vector<fs::path> dirs;
    ~Unmount() {
      for (const auto& d : dirs) umount2(d.c_str(), MNT_DETACH);
    }
  } unmount{{ro}};
  {
    Inbox once({"--db=" + (ro / "r.db").string()});
  }
  ASSERT_EQ(mount("tmpfs", ro.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
  ProcessResult refused = run_process({SNAGPOST_INBOX_BINARY, "--port=0", "--db=" + (ro / "r.db").string()},
                                      RunOptions{"", {}, 10});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("r.db"), std::string::npos) << refused.err;

  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0);  // room for the schema, not the posts
  unmount.dirs.push_back(small);
  Inbox inbox({"--db=" + (small / "r.db").string()});
  std::vector<int64_t> acknowledged;
  long refusals = 0;
  for (int i = 0; i < 40 && refusals == 0; ++i) {
    const std::string report = report_with_title(std::to_string(i) + std::string(60000, 'f'));
    const HttpReply r = http_request("POST", inbox.url("/feedback"), report, kToolHeaders);
    if (r.status == 200) acknowledged.push_back(nlohmann::json::parse(r.body).at("id"));
    else refusals += r.status == 500;
  }
  EXPECT_EQ(refusals, 1) << "the disk never filled";
  EXPECT_TRUE(inbox.output_gets("was not stored: database or disk is full")) << inbox.output();
  // Those acknowledged are kept, and listed once there is room again to
  // file them among the reports.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stored(inbox) != static_cast<int64_t>(acknowledged.size()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stored(inbox), static_cast<int64_t>(acknowledged.size()));
}

// SIGTERM lets a download in progress finish, and takes no new connection.
TEST(InboxAttackTest, SigtermFinishesADownloadInFlight) {
  TempDir storage("storage");
  std::string big(6 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  write_file(storage.path() / "big.zip", big);
  Inbox inbox({"--storage=" + storage.str()});
  nlohmann::json doc = nlohmann::json::parse(kDocument);
  doc["logurl"] = "ftp://h/big.zip";
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);

  // What had arrived when the signal went, counted by the write callback:
  // the download's end is judged at that moment, not later, when a loaded
  // host may have let it finish.
  struct Received {
    std::string bytes;
    std::atomic<std::size_t> count{0};
  } received;
  std::string& got = received.bytes;
  std::atomic<bool> started{false};
  std::thread download([&] {
    CurlEasy curl(curl_easy_init());
    curl_easy_setopt(curl.get(), CURLOPT_URL, inbox.url("/reports/1/archive").c_str());
    curl_easy_setopt(curl.get(), CURLOPT_XOAUTH2_BEARER, inbox.token().c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(curl.get(), CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(6 << 20));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
      auto* r = static_cast<Received*>(out);
      r->bytes.append(d, s * n);
      r->count = r->bytes.size();
      return s * n;
    });
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION,
                     +[](void* flag, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
                       if (now > 0) static_cast<std::atomic<bool>*>(flag)->store(true);
                       return 0;
                     });
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &started);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_perform(curl.get());
  });
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto stop = Clock::now();
  kill(inbox.child().pid(), SIGTERM);
  const std::size_t at_stop = received.count;
  // The listening socket closes once the signal is taken, while the
  // download still runs.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    const int fd = connect_to(inbox.port());
    refused = fd < 0;
    if (!refused) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(refused) << "new connections were still taken while stopping";
  EXPECT_LT(at_stop, big.size()) << "the download was over before the stop began";
  download.join();
  EXPECT_EQ(inbox.child().wait(10), 0);
  EXPECT_LT(since(stop), 3.0);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

// A page is at most its share of a log however the log is made, the find
// box is capped and its search linear, and page work never holds up posts.
TEST(InboxAttackTest, LogPagesAndTheirSearchStayBounded) {
  TempDir storage("storage");
  // 2 MiB of line feeds compress to a few kilobytes.
  const std::string feeds(2 << 20, '\n');
  const std::string one_line(2 << 20, 'a');
  std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                       "z.writestr('feeds.log', '\\n' * (2 << 20))\nz.writestr('one.log', 'a' * (2 << 20))\nz.close()\n";
  write_file(storage.path() / "make.py", script);
  run_process({"python3", (storage.path() / "make.py").string(), (storage.path() / "bomb.zip").string()});
  ASSERT_LT(fs::file_size(storage.path() / "bomb.zip"), 20000u);
  Inbox inbox({"--storage=" + storage.str()});
  nlohmann::json doc = nlohmann::json::parse(kDocument);
  doc["logurl"] = "ftp://h/bomb.zip";
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);

  const HttpReply feeds_page = inbox.get("/reports/1/entries/0");
  EXPECT_EQ(feeds_page.status, 200);
  EXPECT_LT(feeds_page.body.size(), 400000u) << "a page of empty lines";
  EXPECT_NE(feeds_page.body.find("id=\"end-view\""), std::string::npos) << "a long log opens at its end";
  EXPECT_NE(feeds_page.body.find("id=\"page-previous\""), std::string::npos);
  EXPECT_NE(inbox.get("/reports/1/entries/0?from=1").body.find("id=\"page-next\""), std::string::npos);
  const HttpReply last = inbox.get("/reports/1/entries/0?line=2097000");
  EXPECT_NE(last.body.find("id=\"L2097152\""), std::string::npos);
  EXPECT_LT(last.body.size(), 400000u);
  const HttpReply long_line = inbox.get("/reports/1/entries/1");
  EXPECT_LT(long_line.body.size(), 200000u) << "a line of 2 MiB is cut on the page";

  EXPECT_EQ(inbox.get("/reports/1/entries/1?find=" + std::string(201, 'a')).status, 400);
  // The worst case of a naive search: a long needle that almost matches
  // everywhere. Four at once, and a player's post beside them.
  const std::string needle = std::string(199, 'a') + "b";
  std::vector<std::thread> finds;
  std::atomic<int> found{0};
  const auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    finds.emplace_back([&] { found += inbox.get("/reports/1/entries/1?find=" + needle).status == 200; });
  }
  const HttpReply post = http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders);
  for (auto& t : finds) t.join();
  std::printf("four worst-case finds on a 2 MiB line: %.3f s; a post beside them: %.3f s\n", since(start), post.seconds);
  EXPECT_EQ(found, 4);
  EXPECT_EQ(post.status, 200);
  EXPECT_LT(post.seconds, 1.0);
  EXPECT_LT(since(start), 10.0);
}

// An entry whose checksum does not match its data is not downloaded as a
// whole one: the connection ends before the body does.
TEST(InboxAttackTest, ADamagedEntryDownloadFails) {
  TempDir storage("storage");
  std::string zip = stored_zip({"a.log"});
  const std::size_t data = zip.find("a.logx");
  ASSERT_NE(data, std::string::npos);
  zip[data + 5] = 'y';
  write_file(storage.path() / "bad.zip", zip);
  Inbox inbox({"--storage=" + storage.str()});
  nlohmann::json doc = nlohmann::json::parse(kDocument);
  doc["logurl"] = "ftp://h/bad.zip";
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);
  EXPECT_NE(inbox.get("/reports/1/entries/0").body.find("checksum does not match"), std::string::npos);
  const std::string reply = raw_http(inbox.port(), "GET /reports/1/entries/0/raw HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                       inbox.bearer() + "\r\n\r\n", 5);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.find("\r\n0\r\n\r\n"), std::string::npos) << "the chunked body must not end as if whole";
  EXPECT_EQ(inbox.get("/reports/1/entries/0/raw").status, 0) << "a client sees a failed download";
}

// Bodies in flight share one budget; a body over it is answered 503 and the
// connection closed; memory stays bounded under partial bodies and goes
// back down after full ones.
TEST(InboxAttackTest, BodiesShareOneBudgetAndMemoryStaysBounded) {
  Inbox inbox({"--body-budget=3000000", "--max-connections-per-client=5000", "--max-connections=5000"});
  auto vm = [&](const char* key) {
    const std::string status = read_file("/proc/" + std::to_string(inbox.child().pid()) + "/status");
    const std::size_t at = status.find(key);
    return at == std::string::npos ? 0L : std::stol(status.substr(at + std::strlen(key) + 1));
  };
  const std::string head = post_head("Content-Length: 1000000\r\n");
  // "100 Continue" comes once a body's share of the budget is taken.
  const std::string waiting = post_head("Content-Length: 1000000\r\nExpect: 100-continue\r\n");
  std::vector<int> partial;
  for (int i = 0; i < 3; ++i) {
    partial.push_back(connect_to(inbox.port()));
    (void)!send(partial.back(), waiting.data(), waiting.size(), MSG_NOSIGNAL);
    char answer[64] = {};
    ASSERT_GT(recv(partial.back(), answer, sizeof answer - 1, 0), 0);
    ASSERT_EQ(std::string(answer).find("HTTP/1.1 100 Continue"), 0u) << answer;
  }
  const std::string over = raw_http(inbox.port(), head + std::string(1000, 'x'), 5);
  EXPECT_EQ(status_line(over), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(over.find("Retry-After: "), std::string::npos);
  for (int fd : partial) ::close(fd);
  // The budget is given back when a connection goes, as soon as the
  // service sees it gone.
  long status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);

  // 2,000 half-sent bodies of a megabyte each.
  std::vector<int> held;
  const std::string half(500000, 'x');
  for (int i = 0; i < 2000; ++i) {
    const int fd = connect_to(inbox.port());
    if (fd < 0) break;
    (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)!send(fd, half.data(), half.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long peak = vm("VmHWM:");
  for (int fd : held) ::close(fd);
  std::printf("2,000 half-sent 1 MB bodies: peak %ld MiB\n", peak / 1024);
  if (!kSanitized) EXPECT_LT(peak, 256L * 1024);

  // Full posts of nearly a megabyte, fifty at once, then quiet.
  nlohmann::json doc = nlohmann::json::parse(kDocument);
  doc["content"] = std::string(250 * 1024, 'c');
  for (const char* m : {"email", "qq", "phone", "title", "source", "gamename"}) doc[m] = std::string(60 * 1024, 'm');
  const std::string body = doc.dump();
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> posts;
    for (int i = 0; i < 50; ++i) {
      posts.emplace_back([&] { http_request("POST", inbox.url("/feedback"), body, kToolHeaders); });
    }
    for (auto& t : posts) t.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = vm("VmRSS:");
  std::printf("after 200 posts of %zu bytes: %ld MiB resident\n", body.size(), after / 1024);
  if (!kSanitized) EXPECT_LT(after, 128L * 1024) << "buffers of answered requests are given back";
}

// Every answer says what the browser may do with it; errors come as a page
// to a browser and as JSON to a tool; a page past the end says so.
TEST(InboxAttackTest, PagesCarryTheirRulesAndErrorsSpeakTheClientsLanguage) {
  Inbox inbox;
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders).status, 200);
  for (const std::string& path : {std::string("/"), std::string("/reports/999")}) {
    const HttpReply r = inbox.get(path);
    EXPECT_NE(r.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos) << path;
    EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos) << path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << path;
  }
  const HttpReply page = inbox.get("/reports/999", {"Accept: text/html,application/xhtml+xml"});
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("no such report"), std::string::npos);
  const HttpReply json = inbox.get("/reports/999", {"Accept: application/json"});
  EXPECT_NO_THROW(nlohmann::json::parse(json.body).at("error"));
  const HttpReply past = inbox.get("/?page=9999");
  EXPECT_NE(past.body.find("id=\"past-end\""), std::string::npos);
  EXPECT_NE(past.body.find("href=\"/\">Go to the last page, 1"), std::string::npos) << past.body.substr(0, 200);
}

// An optional rate per client address: off by default, 429 with a time to
// wait when on, and one address's posts do not count against another's.
TEST(InboxAttackTest, PostRatePerClientAddress) {
  Inbox limited({"--post-rate=3"});
  std::vector<long> statuses;
  for (int i = 0; i < 5; ++i) statuses.push_back(http_request("POST", limited.url("/feedback"), kDocument, kToolHeaders).status);
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 429, 429}));
  const HttpReply over = http_request("POST", limited.url("/feedback"), kDocument, kToolHeaders);
  EXPECT_GE(std::stoi(over.header("Retry-After")), 1);
  EXPECT_EQ(http_request("POST", limited.url("/feedback"), kDocument, kToolHeaders, "127.0.0.2").status, 200);
  Inbox open;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(http_request("POST", open.url("/feedback"), kDocument, kToolHeaders).status, 200);
}

// Run as a service: options checked, health and metrics for the operator,
// one access line a request that never holds a token.
TEST(InboxAttackTest, OptionsHealthMetricsAndTheAccessLog) {
  const ProcessResult help = run_process({SNAGPOST_INBOX_BINARY, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--trusted-proxies"), std::string::npos);
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--no-such-option"}, {"--port=x"},
                                              {"--max-body=0"}, {"--port=70000"}, {"--trusted-proxies=proxy.example"}}) {
    std::vector<std::string> argv{SNAGPOST_INBOX_BINARY};
    argv.insert(argv.end(), bad.begin(), bad.end());
    const ProcessResult r = run_process(argv, RunOptions{"", {{"SNAGPOST_INBOX_TOKEN", "t"}}, 10});
    EXPECT_NE(r.exit_code, 0) << bad[0];
    EXPECT_NE(r.err.find("snagpost-inbox: "), std::string::npos) << bad[0];
  }
  TempDir dir("config");
  write_file(dir.path() / "inbox.conf", "# the operator's file\nmax-body = 1000\npost-rate = 100\n");
  Inbox inbox({"--config=" + (dir.path() / "inbox.conf").string()});
  EXPECT_EQ(http_request("POST", inbox.url("/feedback"), report_with_title(std::string(2000, 't')), kToolHeaders).status,
            413);
  ASSERT_EQ(http_request("POST", inbox.url("/feedback?token=" + inbox.token()), kDocument, kToolHeaders).status, 200);
  EXPECT_EQ(http_request("GET", inbox.url("/healthz")).status, 200);
  EXPECT_EQ(http_request("GET", inbox.url("/readyz")).status, 200);
  EXPECT_EQ(http_request("GET", inbox.url("/metrics")).status, 403);
  const HttpReply metrics = inbox.get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("snagpost_inbox_requests_total{route=\"/feedback\",method=\"POST\",status=\"200\"} 1"),
            std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("snagpost_inbox_posts_stored_total 1"), std::string::npos);
  EXPECT_NE(metrics.body.find("snagpost_inbox_open_connections "), std::string::npos);
  kill(inbox.child().pid(), SIGTERM);
  inbox.child().wait(10);
  const std::string log = inbox.output();
  EXPECT_NE(log.find(" 127.0.0.1 POST - 413 "), std::string::npos) << log;
  EXPECT_NE(log.find(" 127.0.0.1 GET /metrics 403 "), std::string::npos) << log;
  EXPECT_EQ(log.find(inbox.token()), std::string::npos) << "a token in the access log";
  Inbox open({"--open-metrics"});
  EXPECT_EQ(http_request("GET", open.url("/metrics")).status, 200);
}

}  // namespace
