// The service on both stores where a store can differ or fail: a store that
// stops answering, the searches both must answer alike, and an export while
// reports arrive.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "tests/inbox/backend.h"
#include "tests/support/ci.h"
#include "tests/inbox/inbox_process.h"
#include "tests/support/http_client.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string report(const std::string& player, const std::string& title, const std::string& content = "c") {
  nlohmann::json doc = nlohmann::json::parse(kDocument);
  doc["playername"] = player;
  doc["title"] = title;
  doc["content"] = content;
  return doc.dump();
}

class InboxStoreRowsTest : public BackendTest {};

// Waits until the background pass (every second) has made the search words
// of the reports posted (it makes them in their order, a batch at once): a
// search for word finds count.
void wait_for_words(const Inbox& inbox, const std::string& word, int count) {
  for (int i = 0; i < 200; ++i) {
    const HttpReply r = inbox.get("/api/reports?text=" + word);
    if (r.status == 200 && nlohmann::json::parse(r.body).at("total") == count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the background pass made no words within 10 s";
}

// The store stops answering: PostgreSQL's backends of this database paused
// with SIGSTOP (the kernel still keeps their connections up, so only the
// service's own deadline can help), or the SQLite file under an exclusive
// lock of another process (which stops writers; WAL readers read on).
// Every request is still answered by its deadline, a 503 saying when to
// try again where the store was needed, and SIGTERM ends the service within
// three seconds.
TEST_P(InboxStoreRowsTest, AStoreThatStopsAnsweringCostsA503NotTheService) {
  // One reading connection, so that every connection of the store is paused.
  Inbox inbox({"--db=" + database(), "--reply-timeout=1", "--store-readers=1"});
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders).status, 200);
  ASSERT_EQ(inbox.get("/api/reports").status, 200);  // both of the store's connections are open now

  // On PostgreSQL the posts', the other writes' and the reading connection.
  ASSERT_EQ(stall_store(), postgres_ ? 3u : 1u);
  const long read = postgres_ ? 503 : 200;
  const struct {
    const char* method;
    const char* path;
    long status;
  } requests[] = {
      {"POST", "/feedback", 503},     {"GET", "/", read},        {"GET", "/reports/1", read},
      {"GET", "/api/reports", read},  {"GET", "/readyz", read},  {"PUT", "/feedback", 405},
      {"GET", "/healthz", 200},       {"GET", "/nowhere", 404},  {"POST", "/feedback", 503},
  };
  for (const auto& r : requests) {
    const HttpReply reply = http_request(r.method, inbox.url(r.path), r.method == std::string("POST") ? kDocument : "",
                                         {inbox.bearer(), "Content-Type: application/json"});
    EXPECT_EQ(reply.status, r.status) << r.method << " " << r.path;
    EXPECT_LT(reply.seconds, 2.5) << r.method << " " << r.path;
    if (r.status == 503) EXPECT_FALSE(reply.header("Retry-After").empty()) << r.path;
  }
  const auto stop = Clock::now();
  kill(inbox.child().pid(), SIGTERM);
  EXPECT_GE(inbox.child().wait(10), 0);
  EXPECT_LT(since(stop), 3.0) << "SIGTERM while the store does not answer";
  resume_store();
}

// What a search finds and refuses is the same on both stores.
TEST_P(InboxStoreRowsTest, BothStoresAnswerAlike) {
  Inbox inbox({"--db=" + database()});
  for (const auto& r : {report("Bob", "Crash on loading screen"), report("bobby", "crash ON LOADING"),
                        report("\xC3\x89mile", "\xC3\x89" "cran noir"), report("alice", "100% freeze_now"),
                        report("Star*[1]", "wildcards")}) {
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), r, kToolHeaders).status, 200);
  }
  wait_for_words(inbox, "wildcards", 1);
  const struct {
    const char* query;
    long status;
    int total;
  } cases[] = {
      {"player=bob", 200, 2},        {"player=BOB", 200, 2},       {"title=loading", 200, 2},
      {"text=CRASH+on", 200, 2},     {"player=%C3%89mile", 200, 1}, {"player=%C3%A9mile", 200, 1},  // every script
      {"title=100%25", 200, 1},      {"title=_", 200, 1},           {"title=%25", 200, 1},
      {"player=%FF", 400, -1},       {"title=a%00b", 400, -1},      {"player=nobody", 200, 0},
      {"player=R%2A%5B", 200, 1},    {"player=%3F", 200, 0},        {"player=%25", 200, 0},  // wildcards are text
      {"player=star", 200, 1},       {"player=e", 200, 2},          {"player=mi", 200, 1},   // short parts too
  };
  for (const auto& c : cases) {
    const HttpReply r = inbox.get(std::string("/api/reports?") + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.total >= 0 && r.status == 200) EXPECT_EQ(nlohmann::json::parse(r.body).at("total"), c.total) << c.query;
  }
}

// Full-text search has one query language and one answer on both stores.
TEST_P(InboxStoreRowsTest, FullTextSearchFindsTheSameOnBothStores) {
  Inbox inbox({"--db=" + database()});
  std::string flood;  // a word more often than tsvector keeps places for, then a phrase
  for (int i = 0; i < 300; ++i) flood += "spam ";
  const std::string texts[][2] = {
      {"Crash on loading screen", "The game crashed while loading.<br>Driver 551.23"},          // 1
      {"crash ON LOADING", "black screen, then crash"},                                         // 2
      {"\xC3\x89" "cran noir", "l'\xC3\xA9" "cran reste noir apr\xC3\xA8s le chargement"},  // 3: Écran
      {"Stra\xC3\x9F" "e fehlt", "Die STRASSE ist weg"},                                         // 4
      {"\xE5\xB4\xA9\xE6\xBA\x83 \xE5\x9C\xA8\xE5\x8A\xA0\xE8\xBD\xBD", "\xEF\xBC\xA7\xEF\xBC\xB0\xEF\xBC\xB5 hang"},  // 5: CJK, fullwidth GPU
      {"Freeze in menu", "screen loading forever; code 0x1F"},                                  // 6
      {"Flood", flood + "spam target"},                                                         // 7
      // 8: Cherokee, whose lower case letters fold to upper case: Ꮳ Ꮃ Ꭹ, and ꭰ ꭱ
      {"\xE1\x8F\xA3\xE1\x8E\xB3\xE1\x8E\xA9", "\xEA\xAD\xB0\xEA\xAD\xB1"},
      // 9 and 10: New Tai Lue, whose vowel signs are letters now (SQLite's
      // own tokenizer still takes them for separators): ᦂᦱ, and ᦂ
      {"\xE1\xA6\x82\xE1\xA6\xB1", "-"},
      {"\xE1\xA6\x82", "-"},
  };
  for (const auto& t : texts) {
    nlohmann::json doc = nlohmann::json::parse(kDocument);
    doc["title"] = t[0];
    doc["content"] = t[1];
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);
  }
  wait_for_words(inbox, "%E1%A6%82", 1);  // the last report's word
  const struct {
    const char* text;
    std::vector<int> ids;  // newest first
  } cases[] = {
      {"crash", {2, 1}},
      {"CRASH+loading", {2, 1}},
      {"%22loading+screen%22", {1}},           // a phrase: these words in this order
      {"%22screen+loading%22", {6}},
      {"screen+-crash", {6}},
      {"screen+-%22loading+screen%22", {6, 2}},
      {"%C3%A9cran", {3}},                     // accents kept: "ecran" is another word
      {"ecran", {}},
      {"strasse", {4}},                        // ß folds to ss
      {"%E5%B4%A9%E6%BA%83", {5}},
      {"gpu", {5}},                            // fullwidth letters are letters
      {"0x1f", {6}},
      {"551", {1}},
      {"driver+551.23", {1}},                  // 551.23 is the phrase "551 23"
      {"%22crash%22+%22screen", {2, 1}},       // an open quote runs to the end
      {"nothing-here", {}},
      {"%22spam+target%22", {7}},              // after the 256th "spam"
      {"spam+-%22spam+target%22", {}},
      {"%E1%8F%A3%E1%8E%B3%E1%8E%A9", {8}},    // folded once, in either case
      {"%EA%AE%B3%EA%AE%83%EA%AD%B9", {8}},
      {"%E1%8E%A0%E1%8E%A1", {8}},
      {"%E1%A6%82%E1%A6%B1", {9}},             // one word, not a shorter one
      {"%E1%A6%82", {10}},
  };
  for (const auto& c : cases) {
    const HttpReply r = inbox.get(std::string("/api/reports?text=") + c.text);
    ASSERT_EQ(r.status, 200) << c.text << r.body;
    const nlohmann::json found = nlohmann::json::parse(r.body);
    std::vector<int> ids;
    for (const auto& report : found.at("reports")) ids.push_back(report.at("id"));
    EXPECT_EQ(ids, c.ids) << c.text;
  }
  // Words and a player together, and a player that is no one's.
  EXPECT_EQ(nlohmann::json::parse(inbox.get("/api/reports?text=crash&player=AYER1").body).at("total"), 2);
  EXPECT_EQ(nlohmann::json::parse(inbox.get("/api/reports?text=crash&player=nobody").body).at("total"), 0);
  for (const char* refused : {"-crash", "%22%22", "-%22a+b%22", "%2B%2B%2B"}) {
    EXPECT_EQ(inbox.get(std::string("/api/reports?text=") + refused).status, 400) << refused;
  }
}

// The overview's counts that tie are in the order of their bytes on both
// stores, though PostgreSQL's database sorts by a locale that puts "alpha"
// before "Beta".
TEST_P(InboxStoreRowsTest, OverviewTiesAreInByteOrderOnBothStores) {
  if (postgres_) postgres_.reset(new PostgresDatabase("TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'und'"));
  Inbox inbox({"--db=" + database()});
  const std::vector<std::string> versions = {"Beta", "Zulu", "alpha", "beta", "\xC3\xA9" "clair"};  // in byte order
  for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
    nlohmann::json doc = nlohmann::json::parse(kDocument);
    doc["gameversion"] = *v;
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);
  }
  std::vector<std::string> shown;
  for (int i = 0; i < 300 && shown.size() < versions.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the grouping pass counts them
    const std::string page = inbox.get("/overview").body;
    const std::size_t start = page.find("id=\"top-version\"");
    ASSERT_NE(start, std::string::npos);
    const std::string table = page.substr(start, page.find("</table>", start) - start);
    shown.clear();
    for (std::size_t at = 0; (at = table.find("\">", table.find("<a href=", at))) != std::string::npos;) {
      at += 2;
      shown.push_back(table.substr(at, table.find("</a>", at) - at));
    }
  }
  EXPECT_EQ(shown, versions);
}

// A database of the schema before the words were compared by their bytes:
// its reports are found alike once it is opened, by phrases and in every case.
TEST_P(InboxStoreRowsTest, WordsOfAnOlderSchemaAreMadeAgain) {
  {
    Inbox inbox({"--db=" + database()});
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), report("p", "\xE1\x8F\xA3 old freeze in the menu \xE1\xA6\x82\xE1\xA6\xB1"),
                           kToolHeaders).status,
              200);
  }
  // Its words back as that schema made them.
  const std::vector<std::string> older =
      postgres_ ? std::vector<std::string>{"ALTER TABLE reports DROP COLUMN lexemes, DROP COLUMN words",
                                           "ALTER TABLE reports DROP COLUMN crash_text, DROP COLUMN player_folded",
                                           "ALTER TABLE report_groups DROP COLUMN crash_text",
                                           "ALTER TABLE reports ADD COLUMN words tsvector NOT NULL DEFAULT ''",
                                           "UPDATE reports SET words = to_tsvector('simple', title)",
                                           "UPDATE inbox_schema SET version = 6"}
                : std::vector<std::string>{"DROP TABLE reports_words", "ALTER TABLE reports DROP COLUMN crash_text",
                                           "ALTER TABLE report_groups DROP COLUMN crash_text",
                                           "CREATE VIRTUAL TABLE reports_words USING fts5(words, tokenize = "
                                           "'unicode61 remove_diacritics 0')",
                                           "INSERT INTO reports_words (rowid, words) SELECT id, title FROM reports",
                                           "PRAGMA user_version = 6"};
  // And without what the steps after 7 made, which that schema had not.
  std::vector<std::string> undone = {"DROP TABLE group_signatures", "DROP INDEX report_groups_state",
                                     "CREATE TABLE group_aliases (signature_key TEXT PRIMARY KEY, group_id bigint NOT NULL)"};
  for (const char* column : {"kept", "fixed_in", "regressed_in", "ignore_until", "ignore_reports"}) {
    undone.push_back(std::string("ALTER TABLE report_groups DROP COLUMN ") + column);
  }
  undone.insert(undone.end(), older.begin(), older.end());
  run_on_store(undone);
  if (HasFailure()) return;
  Inbox inbox({"--db=" + database()});
  // The words are made again by the schema's later work, in the background.
  for (int i = 0; i < 500 && inbox.output().find("later work is done") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const char* text : {"%22old+freeze%22", "%EA%AE%B3+menu", "%E1%8F%A3", "freeze+-%22in+menu%22"}) {
    const HttpReply r = inbox.get(std::string("/api/reports?text=") + text);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body).at("total"), 1) << text;
  }
  for (const char* text : {"%22freeze+old%22", "%E1%A6%82"}) {
    EXPECT_EQ(nlohmann::json::parse(inbox.get(std::string("/api/reports?text=") + text).body).at("total"), 0) << text;
  }
}

// An export pages by id from the newest at its start: reports that arrive
// while it runs neither shift its pages nor join it, and every report is in
// it exactly once.
TEST_P(InboxStoreRowsTest, AnExportHoldsEachReportOnceWhileReportsArrive) {
  Inbox inbox({"--db=" + database()});
  const std::string big(60 * 1024, 'c');  // pages larger than the sockets' buffers, so the export waits for its reader
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), report("p", "r" + std::to_string(i), big), kToolHeaders).status,
              200);
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(inbox.port()));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int small = 16 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string get = "GET /export.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + inbox.bearer() + "\r\n\r\n";
  ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string reply;
  char piece[65536];
  while (reply.size() < 200000) {
    const ssize_t n = recv(fd, piece, sizeof piece, 0);
    ASSERT_GT(n, 0);
    reply.append(piece, static_cast<std::size_t>(n));
  }
  // Meanwhile: newer reports arrive.
  for (int i = 100; i < 150; ++i) {
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), report("p", "r" + std::to_string(i)), kToolHeaders).status, 200);
  }
  for (ssize_t n; (n = recv(fd, piece, sizeof piece, 0)) > 0;) reply.append(piece, static_cast<std::size_t>(n));
  close(fd);
  // The body is chunked: take the chunks apart.
  std::string body;
  std::size_t at = reply.find("\r\n\r\n") + 4;
  for (;;) {
    const std::size_t line = reply.find("\r\n", at);
    ASSERT_NE(line, std::string::npos);
    const std::size_t size = std::stoul(reply.substr(at, line - at), nullptr, 16);
    if (size == 0) break;
    body += reply.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
  const auto exported = nlohmann::json::parse(body);
  ASSERT_EQ(exported.size(), 100u);
  for (std::size_t i = 0; i < exported.size(); ++i) EXPECT_EQ(exported[i].at("id"), 100 - static_cast<int>(i));
}

// A post whose answer was lost comes again, byte for byte, under its
// Idempotency-Key: the same report. One that comes again under that key
// with its logurl now filled in (its archive was delivered later) gives
// that report its archive, no second report.
TEST_P(InboxStoreRowsTest, APostSentAgainIsTheSameReport) {
  Inbox inbox({"--db=" + database()});
  auto post = [&](const std::string& body, const std::string& key) {
    std::vector<std::string> headers = kToolHeaders;
    headers.push_back("Idempotency-Key: " + std::string(32, key[0]));
    const HttpReply r = http_request("POST", inbox.url("/feedback"), body, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body).value("id", -1);
  };
  nlohmann::json doc = nlohmann::json::parse(kDocument);
  const std::string without_log = doc.dump();
  doc["logurl"] = "ftp://h/logs/p1-log-1.zip";
  const std::string with_log = doc.dump();
  doc["title"] = "another";
  const std::string another = doc.dump();
  // A retry may use up an id of its own, so ids count as the same or new.
  const struct {
    std::string body;
    const char* key;  // its first character, 32 times
    int same_as;      // the step whose report it is; -1: a new one
    const char* logurl;  // report 1's afterwards
  } steps[] = {
      {without_log, "a", -1, ""},
      {without_log, "a", 0, ""},                              // again: the answer was lost
      {with_log, "a", 0, "ftp://h/logs/p1-log-1.zip"},        // its archive, delivered later
      {with_log, "a", 0, "ftp://h/logs/p1-log-1.zip"},        // that post again
      {another, "b", -1, "ftp://h/logs/p1-log-1.zip"},        // another report, though only its title differs
      {without_log, "c", -1, "ftp://h/logs/p1-log-1.zip"},    // another report of the same members
  };
  std::vector<int> ids;
  for (const auto& step : steps) {
    ids.push_back(post(step.body, step.key));
    if (step.same_as >= 0) EXPECT_EQ(ids.back(), ids[step.same_as]) << step.body.substr(0, 80);
    else EXPECT_EQ(std::count(ids.begin(), ids.end(), ids.back()), 1) << step.body.substr(0, 80);
    EXPECT_EQ(nlohmann::json::parse(inbox.get("/api/reports/1").body).at("logurl"), step.logurl);
  }
  EXPECT_EQ(nlohmann::json::parse(inbox.get("/api/reports").body).at("total"), 3);
}

SNAGPOST_BACKENDS(InboxStoreRowsTest);

// The service fills in what its connections need, and what the operator's
// connection string says wins over it.
TEST(InboxPostgresTest, TheOperatorsConnectionStringWins) {
  if (postgres_cluster().empty()) SNAGPOST_SKIP_OUTSIDE_CI("no PostgreSQL cluster: scripts/test.sh starts one");
  PostgresDatabase database;
  Inbox inbox({"--db=" + database.url() + "?application_name=studio-inbox&options=-c%20statement_timeout%3D7000"});
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders).status, 200);
  EXPECT_NE(database.query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                           "application_name = 'studio-inbox'"),
            "0");
  EXPECT_EQ(database.query("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'snagpost-inbox' AND "
                           "datname = current_database()"),
            "0");
}

}  // namespace
