// A post on both stores: what its Idempotency-Key lets it do to a stored
// report and what it does not, and the search words that the background
// pass makes after it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "inbox/intake/intake.h"
#include "inbox/store/search.h"
#include "inbox/store/store.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/inbox_process.h"
#include "tests/support/http_client.h"

namespace {

using namespace testsupport;
using json = nlohmann::json;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char c : digest) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 0x0F];
  }
  return out;
}

class IntakeTest : public BackendTest {
 protected:
  // One value of the report's row, straight from the database.
  std::string column(const std::string& sql) {
    return postgres_ ? postgres_->query(sql) : sqlite_value(database(), sql);
  }
};

// The victim's client posts its report, retries it and fills in its
// archive under its key; an onlooker who saw the report's members (not the
// key, which travels in the victim's own request) posts them with its own
// logurl. Only the key's owner reaches the victim's report.
TEST_P(IntakeTest, OnlyTheReportsOwnKeyFillsItIn) {
  Inbox inbox({"--db=" + database()});
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string other_key = "fedcba9876543210fedcba9876543210";
  json doc = json::parse(kDocument);
  const std::string plain = doc.dump();
  doc["logurl"] = "ftp://attacker/logs/evil.zip";
  const std::string attacker = doc.dump();
  doc["logurl"] = "ftp://h/logs/p1-log-1.zip";
  const std::string filled = doc.dump();
  doc["title"] = "another";
  const std::string another = doc.dump();
  // A retry may use up an id of its own: a new report is told by an id
  // not answered before.
  const long kNew = 0;
  const struct {
    const char* what;
    std::string body;
    std::string key;  // empty: no header
    long status;
    long id;                 // the answer's, when 200: the victim's 1, or kNew
    const char* logurl;      // report 1's afterwards
  } steps[] = {
      {"the victim's post", plain, key, 200, 1, ""},
      {"its retry", plain, key, 200, 1, ""},
      {"the attacker, no key", attacker, "", 200, kNew, ""},
      {"the attacker, a wrong key", attacker, other_key, 200, kNew, ""},
      {"the same members again, no key: another player's", plain, "", 200, kNew, ""},
      {"another document under the victim's key", another, key, 409, 0, ""},
      {"a key that is not the tool's", plain, "0123456789ABCDEF0123456789ABCDEF", 400, 0, ""},
      {"the victim's fill-in", filled, key, 200, 1, "ftp://h/logs/p1-log-1.zip"},
      {"its retry", filled, key, 200, 1, "ftp://h/logs/p1-log-1.zip"},
      {"a late retry of the first post", plain, key, 200, 1, "ftp://h/logs/p1-log-1.zip"},
      {"the attacker's logurl under the victim's key", attacker, key, 409, 0, "ftp://h/logs/p1-log-1.zip"},
  };
  std::set<long> ids;
  long attackers = 0;
  for (const auto& step : steps) {
    std::vector<std::string> headers = kToolHeaders;
    if (!step.key.empty()) headers.push_back("Idempotency-Key: " + step.key);
    const HttpReply r = http_request("POST", inbox.url("/feedback"), step.body, headers);
    EXPECT_EQ(r.status, step.status) << step.what << ": " << r.body;
    if (step.status == 200) {
      const long id = json::parse(r.body).value("id", -1L);
      if (step.id == kNew) EXPECT_TRUE(ids.insert(id).second && id != 1) << step.what << ": " << id;
      else EXPECT_EQ(id, step.id) << step.what;
      if (attackers == 0 && step.id == kNew) attackers = id;
    }
    EXPECT_EQ(json::parse(inbox.get("/api/reports/1").body).value("logurl", std::string("?")), step.logurl)
        << step.what;
  }
  EXPECT_EQ(json::parse(inbox.get("/api/reports").body).at("total"), 4);
  EXPECT_EQ(json::parse(inbox.get("/api/reports/" + std::to_string(attackers)).body).value("logurl", std::string()),
            "ftp://attacker/logs/evil.zip");
  // Who filled it in, and when; the key only as its hash, and in no log.
  EXPECT_EQ(column("SELECT filled_by FROM reports WHERE id = 1"), "127.0.0.1");
  EXPECT_NE(column("SELECT filled_at FROM reports WHERE id = 1"), "");
  EXPECT_EQ(column("SELECT filled_by FROM reports WHERE id = " + std::to_string(attackers)), "");
  EXPECT_EQ(column("SELECT post_key FROM reports WHERE id = 1"), sha256_hex(key));
  EXPECT_EQ(column("SELECT count(*) FROM reports WHERE post_key = '" + key + "'"), "0");
  EXPECT_EQ(inbox.output().find(key), std::string::npos);
}

// A fill-in comes within --fill-in-days of the report; later the key
// still finds the report for a retry, but no longer changes it.
TEST_P(IntakeTest, AFillInComesWithinItsDays) {
  Inbox inbox({"--db=" + database(), "--fill-in-days=0"});
  const std::vector<std::string> headers = {"Content-Type: application/json",
                                            "Idempotency-Key: aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb"};
  json doc = json::parse(kDocument);
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), headers).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // received before today's bound
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), headers).status, 200);
  doc["logurl"] = "ftp://h/logs/late.zip";
  EXPECT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), headers).status, 409);
  EXPECT_EQ(json::parse(inbox.get("/api/reports/1").body).at("logurl"), "");
}

// A post stores its document alone; the background pass makes its words,
// and then a search finds it, on either store.
TEST_P(IntakeTest, SearchWordsAreMadeByTheBackgroundPass) {
  {
    std::unique_ptr<inbox::Store> store = inbox::open_store(database());
    inbox::Report r = inbox::parse_report(kDocument).report;
    r.fields["title"] = "Quokka crash";
    r.fields["playername"] = "Wombat";
    const int64_t id = store->add(r, "2026-12-20T10:00:00Z", "127.0.0.1");
    inbox::Query words, player;
    words.text = "quokka";
    player.player = "ombat";
    int64_t total = 0;
    EXPECT_EQ(store->find(words, total).size(), 0u) << "the words were made on the post's path";
    EXPECT_EQ(inbox::sql::fill_pending_words(*store, 100), 1u);
    EXPECT_EQ(inbox::sql::fill_pending_words(*store, 100), 0u);
    const auto found = store->find(words, total);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, id);
    EXPECT_EQ(store->find(player, total).size(), 1u);
  }
  // The service's own pass, through the API.
  Inbox inbox({"--db=" + database()});
  json doc = json::parse(kDocument);
  doc["content"] = "the numbat froze";
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);
  long found = 0;
  for (int i = 0; i < 200 && found == 0; ++i) {
    const HttpReply r = inbox.get("/api/reports?text=numbat");
    found = r.status == 200 ? json::parse(r.body).at("total").get<long>() : 0;
    if (found == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(found, 1) << "the pass made no words within 10 s";
}

// A post's key finds its report whether the store has filed it among the
// reports yet or not (SQLite's posts arrive in a table of their own first):
// in the same batch, while it is still arriving, and afterwards. Ids are
// never given twice, also after the newest report is deleted.
TEST_P(IntakeTest, AKeyFindsItsReportWhileItArrivesAndOnceItIsFiled) {
  std::unique_ptr<inbox::Store> store = inbox::open_store(database());
  auto incoming = [](const std::string& title, const std::string& logurl, const std::string& key) {
    inbox::Incoming in;
    in.report = inbox::parse_report(kDocument).report;
    in.report.fields["title"] = title;
    in.report.fields["logurl"] = logurl;
    in.received = "2026-12-21T10:00:00Z";
    in.sender = "127.0.0.1";
    in.key = sha256_hex(key);
    in.digest = sha256_hex(title + "|" + logurl);
    in.base_digest = sha256_hex(title);
    return in;
  };
  const inbox::Incoming first = incoming("Frozen at the map", "", "k1");
  // No read between the posts: a read files what arrived.
  const inbox::AddResult together = store->add_all({first, first, incoming("Other", "", "k2")});
  ASSERT_TRUE(together.committed) << together.error;
  const int64_t id = *together.ids[0];
  EXPECT_EQ(together.ids[1], id) << "a retry in the same batch";
  const struct {
    inbox::Incoming in;
    bool taken;
  } arriving[] = {
      {first, false},                                        // its answer was lost
      {incoming("Frozen at the map", "ftp://h/a.zip", "k1"), false},  // its archive, filled in
      {incoming("Another report", "", "k1"), true},          // another document under its key
  };
  for (const auto& step : arriving) {
    const inbox::AddResult r = store->add_all({step.in});
    ASSERT_TRUE(r.committed) << r.error;
    EXPECT_EQ(r.key_taken[0], step.taken) << step.in.report.fields.at("title");
    if (!step.taken) EXPECT_EQ(r.ids[0], id) << step.in.report.fields.at("title");
  }
  const auto filed = store->get(id);
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->fields.at("logurl"), "ftp://h/a.zip");
  EXPECT_EQ(column("SELECT filled_by FROM reports WHERE id = " + std::to_string(id)), "127.0.0.1");
  // Filed now: the same answers.
  EXPECT_EQ(store->add_all({first}).ids[0], id);
  EXPECT_TRUE(store->add_all({incoming("Another report", "", "k1")}).key_taken[0]);
  int64_t total = 0;
  store->find(inbox::Query{}, total);
  EXPECT_EQ(total, 2);

  const int64_t newest = store->newest_id();
  store->write([&](inbox::Session& s) { s.exec("DELETE FROM reports WHERE id = ?", {newest}); });
  const inbox::AddResult next = store->add_all({incoming("After the delete", "", "k3")});
  ASSERT_TRUE(next.ids[0]);
  EXPECT_GT(*next.ids[0], newest);
}

// A service killed while its posts are still arriving keeps them: the
// next start files them among the reports.
TEST_P(IntakeTest, ReportsStillArrivingAtAKillAreListedAfterTheRestart) {
  std::set<long> acknowledged;
  {
    Inbox inbox({"--db=" + database()});
    std::vector<std::thread> clients;
    std::mutex mutex;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 25; ++i) {
          json doc = json::parse(kDocument);
          doc["title"] = "burst " + std::to_string(c) + "." + std::to_string(i);
          const HttpReply r = http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders);
          if (r.status != 200) continue;
          std::lock_guard<std::mutex> lock(mutex);
          acknowledged.insert(json::parse(r.body).at("id").get<long>());
        }
      });
    }
    for (auto& t : clients) t.join();
    kill(inbox.child().pid(), SIGKILL);
    inbox.child().wait(10);
  }
  ASSERT_EQ(acknowledged.size(), 100u);
  if (!postgres_) {
    std::printf("still arriving at the kill: %s of 100\n",
                column("SELECT count(*) FROM arrivals").c_str());
  }
  Inbox again({"--db=" + database()});
  const json listed = json::parse(again.get("/api/reports?per_page=200").body);
  EXPECT_EQ(listed.at("total"), 100);
  std::set<long> ids;
  for (const json& r : listed.at("reports")) ids.insert(r.at("id").get<long>());
  EXPECT_EQ(ids, acknowledged);
}

SNAGPOST_BACKENDS(IntakeTest);

}  // namespace
