// Alerts against a real HTTP receiver on loopback, on either store: what is
// told (a new group at its count, a regression, a spike against the usual
// rate), told once whichever instance looks, the bodies as a receiver and a
// chat service read them, calls tried again later, and a receiver that
// never answers holding up neither a post nor the stop.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <map>
#include <thread>

#include "inbox/alerts/alerts.h"
#include "inbox/store/group_book.h"
#include "inbox/store/store.h"
#include "inbox/triage/grouper.h"
#include "inbox/utc.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/book_test.h"
#include "tests/inbox/incoming.h"
#include "tests/inbox/inbox_process.h"
#include "tests/support/http_recorder.h"

namespace {

using namespace testsupport;
using nlohmann::json;

class AlertsTest : public BookTest {
 protected:
  void add(const std::string& title, int n, int days_back = 0, const std::string& version = "1.4") {
    for (int i = 0; i < n; ++i) store_->add(game_report(title, version), inbox::utc(days_back), "127.0.0.1");
    inbox::Grouper grouper(*book_, {});
    for (int i = 0; i < 5 && !book_->unplaced(0, 0, 1).empty(); ++i) grouper.pass();
  }
  inbox::AlertConfig config(const HttpRecorder& receiver) {
    inbox::AlertConfig c;
    c.hooks = {{receiver.url("/hook"), false}, {receiver.url("/chat"), true}};
    c.desk_url = "https://desk.example/";
    c.new_group_reports = 3;
    c.first_retry = std::chrono::milliseconds(100);
    return c;
  }
  // The receiver's bodies, by path.
  std::multimap<std::string, json> bodies(const HttpRecorder& receiver) {
    std::multimap<std::string, json> out;
    for (const RecordedRequest& r : receiver.requests()) out.emplace(r.target, json::parse(r.body));
    return out;
  }
};

TEST_P(AlertsTest, ANewGroupIsToldOnceAtItsCountToEachHookWhicheverInstanceLooks) {
  HttpRecorder receiver;
  inbox::Alerts one(*store_, config(receiver));
  inbox::Alerts other(*store_, config(receiver));  // another instance on the same database
  add("Crash in the guild hall", 2);
  EXPECT_EQ(one.look(), 0u);
  add("Crash in the guild hall", 1);
  EXPECT_EQ(other.look() + one.look(), 2u);  // one call a hook, from one of them
  EXPECT_EQ(one.send() + other.send(), 2u);
  add("Crash in the guild hall", 2);
  EXPECT_EQ(one.look() + other.look(), 0u);

  const auto got = bodies(receiver);
  ASSERT_EQ(got.size(), 2u);
  const json& hook = got.find("/hook")->second;
  EXPECT_EQ(hook["event"], "new_group");
  EXPECT_EQ(hook["group"]["title"], "Crash in the guild hall");
  EXPECT_EQ(hook["group"]["reports"], 3);
  EXPECT_EQ(hook["group"]["url"].get<std::string>().rfind("https://desk.example/groups/", 0), 0u);
  const json& chat = got.find("/chat")->second;
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_NE(chat["text"].get<std::string>().find("New problem in Demo: Crash in the guild hall (3 reports"),
            std::string::npos);
  // The queue keeps no webhook's address: only what names it.
  store_->write([&](inbox::Session& s) {
    for (const inbox::Row& r : s.query("SELECT target, body FROM alert_queue"))
      EXPECT_EQ(r[0].find("127.0.0.1"), std::string::npos);
  });
}

TEST_P(AlertsTest, ARegressionEventIsToldWithTheVersionItCameBackIn) {
  HttpRecorder receiver;
  inbox::AlertConfig c = config(receiver);
  c.new_group_reports = 1000;
  inbox::Alerts alerts(*store_, c);
  add("Freeze at the map", 1);
  int64_t group = 0;
  store_->write([&](inbox::Session& s) { group = std::stoll(s.query("SELECT group_id FROM reports")[0][0]); });
  ASSERT_GT(group, 0);
  EXPECT_EQ(alerts.look(), 0u);  // the first look starts at the newest event: the past is not told
  store_->write([&](inbox::Session& s) {
    s.insert("INSERT INTO group_events (group_id, at, who, kind, value) VALUES (?, ?, '', 'regressed', '2.4.1')",
             {group, inbox::utc()});
  });
  EXPECT_EQ(alerts.look(), 2u);
  EXPECT_EQ(alerts.look(), 0u);
  EXPECT_EQ(alerts.send(), 2u);
  const auto got = bodies(receiver);
  EXPECT_EQ(got.find("/hook")->second["event"], "regression");
  EXPECT_EQ(got.find("/hook")->second["version"], "2.4.1");
  EXPECT_NE(got.find("/chat")->second["text"].get<std::string>().find("Regressed in 2.4.1: Freeze at the map"),
            std::string::npos);
}

// The whole way: staff mark a group fixed in 2.4.1, a report of 2.4.0
// changes nothing, one of 2.4.1 reopens the group and is told.
TEST_P(AlertsTest, AFixedGroupThatARegressionReopensIsTold) {
  HttpRecorder receiver;
  inbox::AlertConfig c = config(receiver);
  c.hooks.resize(1);
  c.new_group_reports = 1000;
  inbox::Alerts alerts(*store_, c);
  add("Crash in the guild hall", 1, 0, "2.4.0");
  EXPECT_EQ(alerts.look(), 0u);
  int64_t group = 0;
  store_->write([&](inbox::Session& s) { group = std::stoll(s.query("SELECT group_id FROM reports")[0][0]); });
  inbox::Change fixed;
  fixed.state = "fixed";
  fixed.fixed_in = "2.4.1";
  fixed.who = "alice";
  fixed.at = inbox::utc();
  ASSERT_EQ(book_->change(group, fixed).outcome, inbox::ChangeResult::Saved);
  add("Crash in the guild hall", 1, 0, "2.4.0");
  EXPECT_EQ(alerts.look(), 0u);
  add("Crash in the guild hall", 1, 0, "2.4.1");
  EXPECT_EQ(alerts.look(), 1u);
  EXPECT_EQ(alerts.send(), 1u);
  const json body = bodies(receiver).begin()->second;
  EXPECT_EQ(body["event"], "regression");
  EXPECT_EQ(body["version"], "2.4.1");
  EXPECT_EQ(body["group"]["id"], group);
}

// The last hour against the week before: a group that was quiet spikes, one
// as busy before does not, and a spike is told once.
TEST_P(AlertsTest, ASpikeIsTheLastHourFarAboveTheUsualRate) {
  HttpRecorder receiver;
  inbox::AlertConfig c = config(receiver);
  c.hooks.resize(1);
  c.new_group_reports = 1000;
  c.spike_reports = 20;
  c.spike_factor = 30;
  inbox::Alerts alerts(*store_, c);
  add("Quiet until today", 3, 3);  // 3 in 3 days: 0.04 an hour
  add("Busy all week", 60, 3);     // 60 in 3 days: 0.83 an hour, times 30 is 25
  add("Quiet until today", 20);
  add("Busy all week", 20);
  add("New today", 40);  // no usual rate: told as new, not as a spike
  EXPECT_EQ(alerts.look(), 1u);
  EXPECT_EQ(alerts.look(), 0u);
  EXPECT_EQ(alerts.send(), 1u);
  const json body = bodies(receiver).begin()->second;
  EXPECT_EQ(body["event"], "spike");
  EXPECT_EQ(body["group"]["title"], "Quiet until today");
  EXPECT_EQ(body["last_hour"], 20);
}

// A receiver that fails is tried again later, one that refuses the body for
// good (404) is not, and one that never answers holds up neither the look
// nor the next call longer than a call's time-out.
TEST_P(AlertsTest, AFailedCallIsTriedAgainLaterAndARefusedOneIsDropped) {
  HttpRecorder flaky("fail-2"), gone("status-404");
  inbox::AlertConfig c;
  c.hooks = {{flaky.url("/hook"), false}, {gone.url("/hook"), false}};
  c.new_group_reports = 1;
  c.first_retry = std::chrono::milliseconds(1100);
  inbox::Alerts alerts(*store_, c);
  add("Crash at start", 1);
  EXPECT_EQ(alerts.look(), 2u);
  EXPECT_EQ(alerts.send(), 0u);  // 503 and 404
  EXPECT_EQ(alerts.send(), 0u);  // not due yet
  std::size_t delivered = 0;
  for (int i = 0; i < 80 && delivered == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    delivered = alerts.send();
  }
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(flaky.requests().size(), 3u);
  EXPECT_EQ(gone.requests().size(), 1u);
  store_->write([&](inbox::Session& s) { EXPECT_EQ(s.query("SELECT id FROM alert_queue").size(), 0u); });
}

INSTANTIATE_TEST_SUITE_P(Stores, AlertsTest, testing::Values("sqlite", "postgres"));

// A player's text says nothing to the chat service, and long text is cut.
TEST(AlertBodyTest, APlayersTextIsTextInEveryBody) {
  inbox::AlertConfig c;
  inbox::Happening h;
  h.kind = "new_group";
  h.group.id = 7;
  h.group.game = "Demo";
  h.group.title = "<!channel> & @here " + std::string(3000, 'x');
  h.group.reports = 10;
  const json chat = json::parse(inbox::alert_body(h, c, true, "2026-12-21T10:00:00Z"));
  const std::string text = chat["text"];
  EXPECT_NE(text.find("&lt;!channel&gt; &amp; @\u2060here"), std::string::npos);
  EXPECT_EQ(text.find("<!"), std::string::npos);
  EXPECT_LT(text.size(), 400u);
  EXPECT_NE(text.find("group 7"), std::string::npos);  // no desk address: the group's id
  const json plain = json::parse(inbox::alert_body(h, c, false, "2026-12-21T10:00:00Z"));
  EXPECT_EQ(plain["group"]["title"].get<std::string>().rfind("<!channel> & @here xxx", 0), 0u);
  EXPECT_LT(plain["group"]["title"].get<std::string>().size(), 1010u);
  EXPECT_FALSE(plain["group"].contains("url"));
}

// The whole service: a receiver that takes a call and never answers holds
// up no post, the stop ends the call, and the log names the hook's host,
// never its secret path.
TEST(AlertServiceTest, AReceiverThatNeverAnswersHoldsUpNoPostAndNoStop) {
  HttpRecorder silent("silent");
  Inbox inbox({"--alert-new-reports=1", "--alert-interval=0.1"},
              {{"SNAGPOST_INBOX_CHAT_WEBHOOKS", silent.url("/services/T000/SECRETPART")}});
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  for (int i = 0; i < 100 && silent.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(silent.requests().size(), 1u);  // the call hangs; posts go on
  EXPECT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders).status, 200);
  const auto stopping = std::chrono::steady_clock::now();
  kill(inbox.child().pid(), SIGTERM);
  EXPECT_EQ(inbox.child().wait(4), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(4));
  EXPECT_EQ(inbox.output().find("SECRETPART"), std::string::npos);
}

TEST(AlertServiceTest, AWebhookThatIsNoHttpAddressStopsTheStartWithoutShowingIt) {
  RunOptions options;
  options.env["SNAGPOST_INBOX_CHAT_WEBHOOKS"] = "https://a.example/x file:///etc/SECRETPART";
  const ProcessResult r = run_process({SNAGPOST_INBOX_BINARY, "--port=0"}, options);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("SNAGPOST_INBOX_CHAT_WEBHOOKS: address 2 is not an http or https address"), std::string::npos);
  EXPECT_EQ(r.err.find("SECRETPART"), std::string::npos);
}

}  // namespace
