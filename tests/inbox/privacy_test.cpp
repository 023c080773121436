// Players' personal data on the desk: staff roles decided in the route
// table, contact details kept from viewers, retention, erasure and the
// audit of who saw and changed what; on both stores.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "inbox/http/access.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/inbox_process.h"
#include "tests/support/http_client.h"

namespace {

using namespace testsupport;

// One staff member of each role, and one whose entry names none.
const std::string kTokens = "vera:tv:viewer,tom:tt:triager,ada:ta:admin,olga:to";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

struct Member {
  const char* name;
  const char* token;
  inbox::Role role;
};
const Member kStaff[] = {{"vera", "tv", inbox::Role::Viewer},
                         {"tom", "tt", inbox::Role::Triager},
                         {"ada", "ta", inbox::Role::Admin},
                         {"olga", "to", inbox::Role::Triager}};

class PrivacyTest : public BackendTest {
 protected:
  std::unique_ptr<Inbox> start(std::vector<std::string> flags = {}) {
    flags.push_back("--db=" + database());
    return std::unique_ptr<Inbox>(new Inbox(flags, {{"SNAGPOST_INBOX_TOKEN", kTokens}}));
  }
  static HttpReply as(const Inbox& inbox, const Member& m, const std::string& method, const std::string& path,
                      const std::string& body = "", std::vector<std::string> headers = {}) {
    headers.push_back(std::string("Authorization: Bearer ") + m.token);
    headers.push_back("Origin: http://127.0.0.1:" + std::to_string(inbox.port()));
    return http_request(method, inbox.url(path), body, headers);
  }
  // What a form of m's carries, as the pages give it.
  static std::string csrf(const Member& m) {
    return inbox::form_token(inbox::form_token(kTokens, "form secret"), m.name);
  }
  static void post_report(const Inbox& inbox, const std::string& document = kDocument) {
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), document, kToolHeaders).status, 200);
  }
};

TEST(PrivacyTokensTest, RolesInTheTokenEntries) {
  std::vector<inbox::StaffToken> entries;
  std::string error;
  ASSERT_TRUE(inbox::parse_tokens("plain,bob:t1,vera:t2:viewer,ada:t3:admin,:t4:triager", entries, error)) << error;
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].role, inbox::Role::Triager) << "an entry without a role may do what staff did before roles";
  EXPECT_EQ(entries[1].role, inbox::Role::Triager);
  EXPECT_EQ(entries[2].role, inbox::Role::Viewer);
  EXPECT_EQ(entries[2].token, "t2");
  EXPECT_EQ(entries[3].role, inbox::Role::Admin);
  EXPECT_EQ(entries[4].name, "");
  EXPECT_EQ(inbox::matching_staff("t3", "vera:t2:viewer,ada:t3:admin")->name, "ada");
  EXPECT_EQ(inbox::matching_staff("t2", "vera:t2:viewer")->role, inbox::Role::Viewer);
  EXPECT_FALSE(inbox::matching_staff("t2:viewer", "vera:t2:viewer"));
  for (const char* bad : {"vera:t2:root", "vera:t2:Viewer", "ok:t1,vera:t2:", "a:b:c:admin"}) {
    entries.clear();
    EXPECT_FALSE(inbox::parse_tokens(bad, entries, error)) << bad;
    EXPECT_NE(error.find("viewer, triager, admin"), std::string::npos) << error;
    EXPECT_EQ(error.find("t2"), std::string::npos) << "the message tells no token: " << error;
    EXPECT_FALSE(inbox::matching_staff("t2", bad)) << "a bad entry's token opens nothing";
  }
}

TEST(PrivacyTokensTest, ABadRoleFailsTheStart) {
  Child child;
  TempDir dir("badrole");
  const std::string out = (dir.path() / "out").string();
  child.start({SNAGPOST_INBOX_BINARY, "--port=0", "--db=" + (dir.path() / "r.db").string()}, out,
              {{"SNAGPOST_INBOX_TOKEN", "vera:t2:superuser"}});
  EXPECT_EQ(child.wait(10), 1);
  const std::string said = read_file(out);
  EXPECT_NE(said.find("SNAGPOST_INBOX_TOKEN"), std::string::npos) << said;
  EXPECT_NE(said.find("\"vera\" names a role"), std::string::npos) << said;
}

// Every route class with the least role it needs: the others get 403
// before the handler runs, for pages and the API alike.
TEST_P(PrivacyTest, EveryRouteNeedsItsRole) {
  auto inbox = start();
  post_report(*inbox);
  using R = inbox::Role;
  const struct {
    const char* method;
    std::string path;
    R needs;
    bool form;
  } routes[] = {
      {"GET", "/", R::Viewer, false},
      {"GET", "/api/reports", R::Viewer, false},
      {"GET", "/api/reports/1", R::Viewer, false},
      {"GET", "/api/groups", R::Viewer, false},
      {"GET", "/api/groups/1", R::Viewer, false},
      {"POST", "/api/groups/1/events", R::Triager, false},
      {"GET", "/groups", R::Viewer, false},
      {"GET", "/groups/1", R::Viewer, false},
      {"POST", "/groups/1/events", R::Triager, true},
      {"POST", "/groups/1/merge", R::Triager, true},
      {"POST", "/reports/1/split", R::Triager, true},
      {"GET", "/zone?offset=60", R::Viewer, false},
      {"GET", "/export.csv", R::Viewer, false},
      {"GET", "/export.json", R::Viewer, false},
      {"GET", "/overview", R::Viewer, false},
      {"GET", "/reports/1", R::Viewer, false},
      {"POST", "/reports/1/state", R::Triager, true},
      {"GET", "/reports/1/archive", R::Viewer, false},
      {"GET", "/reports/1/entries/0", R::Viewer, false},
      {"GET", "/reports/1/entries/0/raw", R::Viewer, false},
      {"GET", "/metrics", R::Viewer, false},
  };
  for (const auto& route : routes) {
    for (const Member& m : kStaff) {
      const std::string body = route.form ? "csrf=" + csrf(m) : std::string("{}");
      const HttpReply r = as(*inbox, m, route.method, route.path, std::string(route.method) == "GET" ? "" : body,
                             {route.form ? kForm : "Content-Type: application/json"});
      const bool allowed = m.role >= route.needs;
      EXPECT_EQ(r.status == 403, !allowed) << route.method << " " << route.path << " as " << m.name << ": "
                                           << r.status << " " << r.body.substr(0, 200);
      if (!allowed) EXPECT_NE(r.body.find(inbox::role_name(route.needs)), std::string::npos) << r.body;
      EXPECT_NE(r.status, 401) << route.path;
    }
  }
}

// A viewer never gets a player's e-mail, phone or messenger id: not on the
// report page, the list, the exports or the API.
TEST_P(PrivacyTest, ContactDetailsAreKeptFromViewers) {
  auto inbox = start();
  const std::string document =
      "{\"email\":\"wang.li@example.cn\",\"qq\":\"88127733\",\"phone\":\"+86 139 0000 1111\",\"playerid\":\"p-7\","
      "\"playername\":\"wang\",\"title\":\"Crash at the guild hall\",\"content\":\"boom\",\"type\":\"3\"}";
  post_report(*inbox, document);
  const char* contact[] = {"wang.li@example.cn", "88127733", "+86 139 0000 1111"};
  const std::string addresses[] = {"/reports/1", "/", "/export.csv", "/export.json", "/api/reports", "/api/reports/1"};
  for (const Member& m : kStaff) {
    for (const std::string& address : addresses) {
      const HttpReply r = as(*inbox, m, "GET", address);
      ASSERT_EQ(r.status, 200) << address;
      EXPECT_NE(r.body.find("guild hall"), std::string::npos) << address << " shows the report to " << m.name;
      for (const char* c : contact) {
        if (address == "/") continue;  // the list shows none to anyone
        EXPECT_EQ(r.body.find(c) != std::string::npos, m.role >= inbox::Role::Triager)
            << c << " on " << address << " for " << m.name;
      }
    }
  }
  const auto api = nlohmann::json::parse(as(*inbox, kStaff[0], "GET", "/api/reports/1").body);
  for (const char* member : {"email", "qq", "phone"}) EXPECT_FALSE(api.contains(member)) << member;
  EXPECT_EQ(api.at("playerid"), "p-7");
  const std::string page = as(*inbox, kStaff[0], "GET", "/reports/1").body;
  EXPECT_NE(page.find("id=\"field-email\"><span class=\"hidden\">not shown to viewers"), std::string::npos);
}

SNAGPOST_BACKENDS(PrivacyTest);

}  // namespace
