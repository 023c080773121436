// Players' personal data on the desk: staff roles decided in the route
// table, contact details kept from viewers, retention, erasure and the
// audit of who saw and changed what; on both stores.
#include "inbox/store/privacy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "inbox/http/access.h"
#include "inbox/store/sql.h"
#include "inbox/store/store.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/inbox_process.h"
#include "tests/inbox/zip_fixture.h"
#include "tests/support/http_client.h"

namespace {

using namespace testsupport;

// One staff member of each role, and one whose entry names none.
const std::string kTokens = "vera:tv:viewer,tom:tt:triager,ada:ta:admin,olga:to";
// The type for the two form routes' kind of POST. Bodies sent under it are written by hand as
// name=value pairs, so any special character in them must already be percent-encoded.
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

// One staff member as the tests know them. The token and role repeat what kTokens says, so a
// change to either list has to be made in both.
struct Member {
  const char* name;
  const char* token;
  inbox::Role role;
};
// The order matters, because tests pick by index: kStaff[0] is the viewer vera, kStaff[1] the
// triager tom, kStaff[2] the admin ada. olga comes last and is listed as a triager, the role
// expected of an entry that names none.
const Member kStaff[] = {{"vera", "tv", inbox::Role::Viewer},
                         {"tom", "tt", inbox::Role::Triager},
                         {"ada", "ta", inbox::Role::Admin},
                         {"olga", "to", inbox::Role::Triager}};

class PrivacyTest : public BackendTest {
 protected:
  // Runs a service on the test's own database with all four staff tokens. Two services started one
  // after the other in a test share that database, which is how the retention test finds its
  // reports again.
  std::unique_ptr<Inbox> start(std::vector<std::string> flags = {}) {
    flags.push_back("--db=" + database());
    return std::unique_ptr<Inbox>(new Inbox(flags, {{"SNAGPOST_INBOX_TOKEN", kTokens}}));
  }
  // Sends one request as staff member m. The bearer token says who is asking, and the Origin names
  // the service's own port, so a POST looks as if it came from the desk's own pages. The headers
  // are taken by value, so the caller's list is not changed.
  static HttpReply as(const Inbox& inbox, const Member& m, const std::string& method, const std::string& path,
                      const std::string& body = "", std::vector<std::string> headers = {}) {
    headers.push_back(std::string("Authorization: Bearer ") + m.token);
    headers.push_back("Origin: http://127.0.0.1:" + std::to_string(inbox.port()));
    return http_request(method, inbox.url(path), body, headers);
  }
  // What a form of m's carries, as the pages give it.
  static std::string csrf(const Member& m) {
    // Made in two steps: the whole token list and "form secret" give a key, and that key with the
    // member's name gives the value for the form. It therefore differs between members and has to
    // be worked out from the same kTokens the service was started with.
    return inbox::form_token(inbox::form_token(kTokens, "form secret"), m.name);
  }
  // Returns void because ASSERT_EQ can only be used in a function that returns nothing. A failed
  // assertion ends this helper but not the test that called it.
  static void post_report(const Inbox& inbox, const std::string& document = kDocument) {
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), document, kToolHeaders).status, 200);
  }
  // Reads as the admin unless told otherwise. A reply other than 200 becomes an object holding
  // just the status, for example {"status":403}, so a caller's value("total", -1) gives -1 and
  // at("entries") throws, where parsing an error page might have failed less clearly.
  static nlohmann::json api(const Inbox& inbox, const std::string& path, const Member& m = kStaff[2]) {
    const HttpReply r = as(inbox, m, "GET", path);
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json{{"status", r.status}};
  }
  // Goes straight to the database, past the service, so tests can check or change rows that no
  // route would show or let them touch.
  std::string sql(const std::string& statement) { return first_value(statement); }
  // Every row that holds report id's text: the report and, on SQLite,
  // its words and name trigrams (PostgreSQL keeps its words in the row).
  int copies(long id) {
    // For a report whose words are made the sum is 2 on PostgreSQL (the row, counted again for its
    // filled lexemes) and 3 on SQLite (the row and one in each search table). Hence the tests read
    // more than 1 as "searchable" and 0 as "gone without trace".
    const std::string n = std::to_string(id);
    int count = std::stoi(sql("SELECT count(*) FROM reports WHERE id = " + n));
    if (postgres_) {
      count += std::stoi(sql("SELECT count(*) FROM reports WHERE lexemes <> ''::tsvector AND id = " + n));
    } else {
      for (const char* table : {"reports_words", "reports_players"}) {
        count += std::stoi(sql(std::string("SELECT count(*) FROM ") + table + " WHERE rowid = " + n));
      }
    }
    return count;
  }
  // A report of a player, its archive (a log) in storage.
  static std::string report(const std::string& player, const std::string& name, const std::string& email,
                            const std::string& archive) {
    // The player id also goes into qq, so p-1 gives "5551p-1", and the name into the content, so a
    // text search for the name finds the report. The last part of logurl is the file name the
    // tests use in the storage folder.
    return nlohmann::json{{"playerid", player},
                          {"playername", name},
                          {"email", email},
                          {"qq", "5551" + player},
                          {"title", "guild hall crash"},
                          {"content", "lost the raid " + name},
                          {"logurl", "ftp://ftp.example/" + archive},
                          {"gamename", "Demo"},
                          {"type", "3"}}
        .dump();
  }
  // Tries at once and then every 50 ms, 20 times a second, so the default gives up after about 400
  // tries. The time done() itself takes comes on top, which makes the limit a lower bound.
  static bool eventually(const std::function<bool()>& done, int seconds = 20) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Once the reports' words are made and their groups placed.
  static bool settled(const Inbox& inbox, int reports) {
    // Each report made by report() has "guild" in its title, so the text search counts those whose
    // words are made. A failed reply has no total and counts as 0, which simply means another try.
    // A group of 0 or a missing one means the report is not placed yet.
    const auto found = api(inbox, "/api/reports?text=guild");
    if (found.value("total", 0) != reports) return false;
    for (const auto& r : found.at("reports")) {
      if (r.value("group", 0) == 0) return false;
    }
    return true;
  }
  // The folder the service is given by --storage. The fixture is built anew for each test, so
  // archives of one test are not seen by another.
  TempDir storage_{"storage"};
};

// An entry is a bare token, name:token or name:token:role, and the name may be empty. One wrong
// entry makes the whole list fail, and lookups against such a list find nobody.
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
  // The result is dereferenced without a check, so a lookup that found nobody would break the test
  // run here, not just fail an expectation.
  EXPECT_EQ(inbox::matching_staff("t3", "vera:t2:viewer,ada:t3:admin")->name, "ada");
  EXPECT_EQ(inbox::matching_staff("t2", "vera:t2:viewer")->role, inbox::Role::Viewer);
  // The role is not part of the secret: for "vera:t2:viewer" the token is "t2" alone, and
  // presenting "t2:viewer" must match nobody.
  EXPECT_FALSE(inbox::matching_staff("t2:viewer", "vera:t2:viewer"));
  // In turn: an unknown role, a known role in the wrong case, an empty role after a last colon
  // that follows a good entry, and an entry of four parts.
  for (const char* bad : {"vera:t2:root", "vera:t2:Viewer", "ok:t1,vera:t2:", "a:b:c:admin"}) {
    entries.clear();
    EXPECT_FALSE(inbox::parse_tokens(bad, entries, error)) << bad;
    EXPECT_NE(error.find("viewer, triager, admin"), std::string::npos) << error;
    EXPECT_EQ(error.find("t2"), std::string::npos) << "the message tells no token: " << error;
    EXPECT_FALSE(inbox::matching_staff("t2", bad)) << "a bad entry's token opens nothing";
  }
}

// The service must end by itself with exit code 1 within the wait, and say which setting and whose
// entry is wrong. The name may be told there; the test above checks that the parser's message
// leaves the token out.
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

// The token made at start, for a service given none, is its operator's:
// an admin's.
TEST(PrivacyTokensTest, TheTokenMadeAtStartIsAnAdmins) {
  Child child;
  TempDir dir("madetoken");
  const std::string out = (dir.path() / "out").string();
  child.start({SNAGPOST_INBOX_BINARY, "--port=0", "--db=" + (dir.path() / "r.db").string()}, out, {});
  std::string said;
  // The output file is read again every 10 ms, up to 500 times or about 5 seconds, until the
  // address with the token appears in it.
  for (int i = 0; i < 500 && said.find("?token=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    said = read_file(out);
  }
  const std::size_t at = said.find("?token=");
  ASSERT_NE(at, std::string::npos) << said;
  // Steps back to the start of the line that holds the token and takes the address from there, so
  // an earlier line with another address is not picked up. On the first line rfind gives npos, and
  // adding 1 wraps it to 0, the start of the text.
  const std::string desk = said.substr(said.find("http://", said.rfind('\n', at) + 1));
  const std::string base = desk.substr(0, desk.find("/?token="));
  // "?token=" is 7 characters long, so the token starts at at + 7 and runs to the end of the line.
  const std::string token = said.substr(at + 7, said.find('\n', at) - at - 7);
  // /api/audit is one of the routes that need an admin, so a 200 proves the role and not merely
  // that the token is known.
  EXPECT_EQ(http_request("GET", base + "/api/audit", "", {"Authorization: Bearer " + token}).status, 200);
}

// Every route class with the least role it needs: the others get 403
// before the handler runs, for pages and the API alike.
TEST_P(PrivacyTest, EveryRouteNeedsItsRole) {
  auto inbox = start();
  // Gives the routes below a report 1 to name. They are also asked for things it may not have,
  // which is fine, since only the refusal is checked.
  post_report(*inbox);
  using R = inbox::Role;
  // The expected role is written out for each route by hand, so a route whose role changes in the
  // service fails here until this table is changed too. form tells which kind of body the POST
  // takes.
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
      {"GET", "/audit", R::Admin, false},
      {"GET", "/api/audit", R::Admin, false},
      {"GET", "/erase", R::Admin, false},
      {"POST", "/erase", R::Admin, true},
      {"POST", "/api/erase", R::Admin, false},
  };
  for (const auto& route : routes) {
    for (const Member& m : kStaff) {
      // A form POST carries the member's own valid csrf value, so a 403 can only be put down to
      // the role and not to a missing form token.
      const std::string body = route.form ? "csrf=" + csrf(m) : std::string("{}");
      const HttpReply r = as(*inbox, m, route.method, route.path, std::string(route.method) == "GET" ? "" : body,
                             {route.form ? kForm : "Content-Type: application/json"});
      // Roles are compared by order, Viewer below Triager below Admin, so a higher role may do
      // whatever a lower one may. A new role has to be placed in the enum with this in mind.
      const bool allowed = m.role >= route.needs;
      // Checked both ways: who lacks the role gets 403, and who has it gets anything else. An
      // allowed request may still end in 400 or 404, as its body is nearly empty.
      EXPECT_EQ(r.status == 403, !allowed)
          << route.method << " " << route.path << " as " << m.name << ": " << r.status << " " << r.body.substr(0, 200);
      if (!allowed) EXPECT_NE(r.body.find(inbox::role_name(route.needs)), std::string::npos) << r.body;
      // A 401 would mean the token was not recognised at all, and then the check above would say
      // nothing about roles.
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
      // Without this, an empty page or export would pass the viewer's part of the test, since it
      // holds no contact details either.
      EXPECT_NE(r.body.find("guild hall"), std::string::npos) << address << " shows the report to " << m.name;
      for (const char* c : contact) {
        if (address == "/") continue;  // the list shows none to anyone
        // The two sides must be equal, so the details have to be missing for vera and present for
        // tom, ada and olga. Hiding them from everyone would fail just as showing them to everyone
        // would.
        EXPECT_EQ(r.body.find(c) != std::string::npos, m.role >= inbox::Role::Triager)
            << c << " on " << address << " for " << m.name;
      }
    }
  }
  const auto api = nlohmann::json::parse(as(*inbox, kStaff[0], "GET", "/api/reports/1").body);
  // For a viewer the members are left out altogether, not sent empty. The player id is not treated
  // as a contact detail and stays.
  for (const char* member : {"email", "qq", "phone"}) EXPECT_FALSE(api.contains(member)) << member;
  EXPECT_EQ(api.at("playerid"), "p-7");
  const std::string page = as(*inbox, kStaff[0], "GET", "/reports/1").body;
  EXPECT_NE(page.find("id=\"field-email\"><span class=\"hidden\">not shown to viewers"), std::string::npos);
  EXPECT_EQ(page.find("id=\"triage\""), std::string::npos) << "a viewer is offered no form it may not post";
  EXPECT_NE(as(*inbox, kStaff[1], "GET", "/reports/1").body.find("id=\"triage\""), std::string::npos);
}

// Reports past the retention go in the background, with their archives and
// search rows; newer ones stay, and the groups keep their counts.
TEST_P(PrivacyTest, RetentionPurgesOldReportsTheirArchivesAndSearchRows) {
  const char* archives[] = {"old1.zip", "old2.zip", "new.zip"};
  for (const char* a : archives) stored_entry_zip({{"Logs\\game.log", "12:00:01 INFO start\n"}}, storage_.path() / a);
  nlohmann::json group;
  {
    // The first run has no retention flags, so nothing is purged while words and groups are made.
    // It ends with this block, before the rows are given an old date.
    auto inbox = start({"--storage=" + storage_.str()});
    post_report(*inbox, report("p-1", "ana", "ana@x.example", "old1.zip"));
    post_report(*inbox, report("p-2", "bo", "bo@x.example", "old2.zip"));
    post_report(*inbox, report("p-3", "cy", "cy@x.example", "new.zip"));
    ASSERT_TRUE(eventually([&] { return settled(*inbox, 3); }));
    group = api(*inbox, "/api/groups/" + std::to_string(api(*inbox, "/api/reports/1").at("group").get<long>()));
  }
  ASSERT_EQ(group.at("reports"), 3) << group.dump();
  // Only reports 1 and 2 are made old. Report 3 keeps the time it was really received, well within
  // the 30 days set below.
  sql("UPDATE reports SET received = '2020-01-01T00:00:00Z' WHERE id IN (1, 2)");
  // Makes sure there are search rows to lose; otherwise the zeros expected after the purge would
  // prove nothing about them.
  ASSERT_GT(copies(1), 1);
  auto inbox = start({"--storage=" + storage_.str(), "--retain-days=30", "--retain-check=1"});
  // A failed request gives -1 and not 1, so the wait ends only when the list really holds a single
  // report.
  ASSERT_TRUE(eventually([&] { return api(*inbox, "/api/reports").value("total", -1) == 1; }));
  EXPECT_EQ(copies(1), 0);
  EXPECT_EQ(copies(2), 0);
  EXPECT_GT(copies(3), 1);
  EXPECT_FALSE(fs::exists(storage_.path() / "old1.zip"));
  EXPECT_FALSE(fs::exists(storage_.path() / "old2.zip"));
  EXPECT_TRUE(fs::exists(storage_.path() / "new.zip"));
  EXPECT_EQ(api(*inbox, "/api/reports?text=guild").value("total", -1), 1);
  // Asked by the id kept from the first run. The group still says 3 reports and as many players as
  // before, though only one report is left, so its counts cannot be a fresh count of rows.
  const auto after = api(*inbox, "/api/groups/" + std::to_string(group.at("id").get<long>()));
  EXPECT_EQ(after.at("reports"), 3) << "the group keeps its count";
  EXPECT_EQ(after.at("players"), group.at("players"));
  const std::string audit = api(*inbox, "/api/audit").dump();
  EXPECT_NE(audit.find("\"action\":\"retention\""), std::string::npos) << audit;
  // An entry's detail is itself JSON kept as a string, so dumping the audit puts a backslash
  // before each of its quotes: {"reports":2} is found as \"reports\":2.
  EXPECT_NE(audit.find("\\\"reports\\\":2"), std::string::npos) << audit;
}

// One player's data goes on an admin's word, by each selector, with every
// copy; the event stays without it.
TEST_P(PrivacyTest, ErasureBySelectorRemovesEveryCopyAndKeepsTheEventWithoutTheData) {
  for (const char* a : {"a1.zip", "a2.zip", "a3.zip", "a4.zip"}) {
    stored_entry_zip({{"Logs\\game.log", "12:00:01 INFO start\n"}}, storage_.path() / a);
  }
  auto inbox = start({"--storage=" + storage_.str()});
  post_report(*inbox, report("p-1", "ana", "ana@x.example", "a1.zip"));
  post_report(*inbox, report("p-2", "bo", "bo@x.example", "a2.zip"));
  post_report(*inbox, report("p-3", "cy", "Cy@X.example", "a3.zip"));
  post_report(*inbox, report("p-4", "dee", "dee@x.example", "a4.zip"));
  ASSERT_TRUE(eventually([&] { return settled(*inbox, 4); }));
  const Member& ada = kStaff[2];

  // On the desk: the form's first step asks to confirm and erases nothing.
  const std::string fields = "by=player&value=p-1&csrf=" + csrf(ada);
  const HttpReply ask = as(*inbox, ada, "POST", "/erase", fields, {kForm});
  ASSERT_EQ(ask.status, 200);
  EXPECT_NE(ask.body.find("id=\"confirm-erase\""), std::string::npos);
  EXPECT_GT(copies(1), 1);
  // The value decodes to <b>x" and must come back on the confirmation page escaped, never as
  // markup. This step is not confirmed either, so it leaves no erasure in the audit.
  const std::string marked =
      as(*inbox, ada, "POST", "/erase", "by=email&value=%3Cb%3Ex%22&csrf=" + csrf(ada), {kForm}).body;
  EXPECT_NE(marked.find("&lt;b&gt;x&quot;"), std::string::npos) << "what was asked is shown as text";
  EXPECT_EQ(marked.find("<b>x"), std::string::npos);
  const HttpReply done = as(*inbox, ada, "POST", "/erase", fields + "&confirm=yes", {kForm});
  ASSERT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("Erased 1 reports and 1 archives"), std::string::npos) << done.body;

  // Through the API, by account and by e-mail in another case.
  const struct {
    const char* by;
    const char* value;
  } asked[] = {{"account", "bo"}, {"email", "cy@x.example"}};
  for (const auto& a : asked) {
    const HttpReply r = as(*inbox, ada, "POST", "/api/erase", nlohmann::json{{"by", a.by}, {"value", a.value}}.dump(),
                           {"Content-Type: application/json"});
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole reply is compared, so a further member in it, such as a count of reports kept,
    // would fail this test.
    EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"reports", 1}, {"archives", 1}})) << a.by;
  }
  for (long id : {1, 2, 3}) EXPECT_EQ(copies(id), 0) << id;
  for (const char* a : {"a1.zip", "a2.zip", "a3.zip"}) EXPECT_FALSE(fs::exists(storage_.path() / a)) << a;
  // The fourth player was never asked for and shares the title with the others, so an erasure that
  // matched too widely would show here.
  EXPECT_GT(copies(4), 1);
  EXPECT_TRUE(fs::exists(storage_.path() / "a4.zip"));
  EXPECT_EQ(api(*inbox, "/api/reports?text=guild").value("total", -1), 1);
  for (const char* word : {"ana", "bo", "cy"}) {
    EXPECT_EQ(api(*inbox, std::string("/api/reports?text=") + word).value("total", -1), 0) << word;
    EXPECT_EQ(api(*inbox, std::string("/api/reports?player=") + word).value("total", -1), 0) << word;
  }

  const auto audit = api(*inbox, "/api/audit");
  // Three are expected: the confirmed form and the two API calls. The two unconfirmed forms must
  // not add any.
  int erasures = 0;
  for (const auto& e : audit.at("entries")) {
    if (e.at("action") != "erase") continue;
    ++erasures;
    EXPECT_EQ(e.at("who"), "ada");
    // The detail is a string with JSON inside and has to be parsed a second time. It carries a
    // SHA-256 in hex, 256 bits at 4 bits a character, hence 64 characters.
    const auto detail = nlohmann::json::parse(e.at("detail").get<std::string>());
    EXPECT_EQ(detail.at("reports"), 1);
    EXPECT_EQ(detail.at("sha256").get<std::string>().size(), 64u);
  }
  EXPECT_EQ(erasures, 3);
  const std::string kept = audit.dump();
  // A plain substring search over the whole audit, names of members and actions included. Short
  // ones such as "bo" and "ana" would also be found inside an unrelated word, so a new action or
  // field name can fail this without any data being kept.
  for (const char* data : {"p-1", "bo", "ana", "x.example", "X.example", "5551"}) {
    EXPECT_EQ(kept.find(data), std::string::npos) << data << " in " << kept;
  }
  // What an erasure is asked is bounded and checked.
  for (const std::string& bad :
       {std::string("{\"by\":\"name\",\"value\":\"x\"}"), std::string("{\"by\":\"email\",\"value\":\" \"}"),
        std::string("{\"by\":\"email\",\"value\":\"") + std::string(1001, 'a') + "\"}", std::string("[]"),
        std::string("{\"by\":\"email\"")}) {
    EXPECT_EQ(as(*inbox, ada, "POST", "/api/erase", bad, {"Content-Type: application/json"}).status, 400) << bad;
  }
}

// Who opened a report's contact details and who changed what, for admins.
TEST_P(PrivacyTest, TheAuditTellsContactViewsAndChangesToAdminsOnly) {
  auto inbox = start();
  post_report(*inbox);
  const Member &vera = kStaff[0], &tom = kStaff[1];
  // vera sees the page without contact details, so her visit must not be told as a contact view.
  // tom's two visits, to the page and to the API, must be.
  ASSERT_EQ(as(*inbox, vera, "GET", "/reports/1").status, 200);
  ASSERT_EQ(as(*inbox, tom, "GET", "/reports/1").status, 200);
  ASSERT_EQ(as(*inbox, tom, "GET", "/api/reports/1").status, 200);
  const HttpReply saved =
      as(*inbox, tom, "POST", "/reports/1/state", "state=done&note=driver&csrf=" + csrf(tom), {kForm});
  ASSERT_EQ(saved.status, 303) << saved.body;
  // A refused change changes nothing and is not told.
  ASSERT_EQ(as(*inbox, tom, "POST", "/reports/1/state", "state=lost&csrf=" + csrf(tom), {kForm}).status, 400);

  const auto entries = api(*inbox, "/api/audit").at("entries");
  std::vector<std::string> seen;
  for (const auto& e : entries) {
    seen.push_back(e.at("who").get<std::string>() + " " + e.at("action").get<std::string>() + " " +
                   e.at("subject").get<std::string>());
    EXPECT_EQ(e.at("detail").get<std::string>().find("csrf"), std::string::npos);
  }
  // Newest first. A change has the route's pattern as its action and the real path as its subject.
  // The refused state=lost, vera's visit and the admin's own reading of the audit are all missing
  // from the list.
  EXPECT_EQ(seen, (std::vector<std::string>{"tom POST /reports/{n}/state /reports/1/state",
                                            "tom contact /api/reports/1", "tom contact /reports/1"}));
  EXPECT_EQ(entries.at(0).at("detail"), "state=done&note=driver");
  // A change's text is kept to a bound, cut between characters: an entry
  // the store refused would hold up every later one.
  std::string long_note;
  // The note is 999 two-byte characters. With the 15 bytes of "state=new&note=" before it the
  // detail would be 2013 bytes, more than the audit keeps.
  for (int i = 0; i < 999; ++i) long_note += "%C3%A9";  // é, 1998 bytes
  ASSERT_EQ(
      as(*inbox, tom, "POST", "/reports/1/state", "state=new&note=" + long_note + "&csrf=" + csrf(tom), {kForm}).status,
      303);
  ASSERT_EQ(as(*inbox, tom, "GET", "/reports/1").status, 200);
  const auto later = api(*inbox, "/api/audit").at("entries");
  // The three from before, the long save and the view after it. The view is newest and at index 0,
  // so the save is at index 1.
  ASSERT_EQ(later.size(), 5u) << later.dump().substr(0, 500);
  const std::string cut = later.at(1).at("detail");
  // After 15 bytes of prefix each whole character adds 2, so the length is odd. The bound is even,
  // so the last character that fits ends one byte short of it; cutting at the bound itself would
  // leave half a character.
  EXPECT_EQ(cut.size(), inbox::kAuditDetailBytes - 1) << "\"state=new&note=\" and whole characters";
  // These three bytes are U+FFFD, the replacement character, which would show that a broken
  // character had been patched and not left out.
  EXPECT_EQ(cut.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(entries.at(0).at("role"), "triager");
  const HttpReply page = as(*inbox, kStaff[2], "GET", "/audit");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("POST /reports/{n}/state"), std::string::npos);
  EXPECT_EQ(as(*inbox, tom, "GET", "/audit").status, 403);

  // Paged, a bounded page at a time, none lost between pages.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(as(*inbox, tom, "GET", "/reports/1").status, 200);
  const auto first = api(*inbox, "/api/audit");
  ASSERT_EQ(first.at("entries").size(), 100u);
  // next is a path that can be requested as it stands, and it is absent on the last page, which is
  // how a reader knows to stop.
  const auto second = api(*inbox, first.at("next").get<std::string>());
  EXPECT_EQ(second.at("entries").size(), 5u);
  EXPECT_FALSE(second.contains("next"));
  // Ids fall by one from entry to entry, so the last id of the first page less 1 must open the
  // second. A gap would be a lost entry, an equal id one shown twice.
  EXPECT_EQ(first.at("entries").back().at("id").get<long>() - 1, second.at("entries").at(0).at("id").get<long>());
  EXPECT_EQ(as(*inbox, kStaff[2], "GET", "/api/audit?before=x1").status, 400);
}

// An entry the store refuses is dropped alone: the ones queued with it are
// written, and the audit goes on.
TEST_P(PrivacyTest, AnAuditEntryTheStoreRefusesHoldsUpNoOther) {
  auto inbox = start();
  post_report(*inbox);
  post_report(*inbox);
  ASSERT_EQ(api(*inbox, "/api/audit").at("entries").size(), 0u);  // the table is there
  // Makes the database itself refuse one subject, by a check constraint on PostgreSQL and by a
  // trigger that aborts the insert on SQLite. The service knows nothing of it and meets a real
  // failed write.
  sql(postgres_ ? "ALTER TABLE audit_log ADD CONSTRAINT refused CHECK (subject <> '/reports/2')"
                : "CREATE TRIGGER refused BEFORE INSERT ON audit_log WHEN NEW.subject = '/reports/2' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const Member& tom = kStaff[1];
  // The refused entry is the middle one, so both an entry before it and one after it have to come
  // through.
  for (const char* page : {"/reports/1", "/reports/2", "/api/reports/1"}) {
    ASSERT_EQ(as(*inbox, tom, "GET", page).status, 200) << page;
  }
  std::vector<std::string> subjects;
  // Read straight after the visits with no waiting, so the test counts on queued entries being in
  // the list by the time it is answered.
  const auto audit = api(*inbox, "/api/audit");
  for (const auto& e : audit.at("entries")) subjects.push_back(e.at("subject"));
  EXPECT_EQ(subjects, (std::vector<std::string>{"/api/reports/1", "/reports/1"}));
  EXPECT_TRUE(inbox->output_gets("is refused by the store and dropped"));
}

// An archive that cannot be removed (a storage folder the service may not
// write) keeps its report for the next try; the others go, in batches
// smaller than the reports to go.
TEST_P(PrivacyTest, AReportWhoseArchiveCannotGoStaysForTheNextTry) {
  // Works on the store directly with no service running, so the test decides when words are made
  // and whether an archive can be removed.
  std::unique_ptr<inbox::Store> store = inbox::open_store(database());
  for (int i = 1; i <= 7; ++i) {
    inbox::Report r;
    for (const char* m : inbox::kMembers) r.fields[m] = "";
    r.extra_json = "{}";
    r.fields["email"] = "Eve@x.example";
    r.fields["title"] = "crash " + std::to_string(i);
    r.fields["logurl"] = "ftp://h/" + std::to_string(i) + ".zip";
    // Report i is received on January i, 2020, and has its own archive. All seven share one
    // e-mail, so a single erasure covers them.
    store->add(r, "2020-01-0" + std::to_string(i) + "T00:00:00Z", "127.0.0.1");
  }
  // No background work runs here, so the search words are made by hand; 100 is more than the 7
  // reports waiting. copies(2) below depends on it.
  inbox::sql::fill_pending_words(*store, 100);
  bool writable = false;
  std::vector<std::string> asked;
  inbox::Privacy privacy(
      *store,
      [&](const std::string& logurl) {
        asked.push_back(logurl);
        // Stands in for the storage folder: while writable is false, removing 2.zip fails and
        // every other archive goes. Each request is noted first, so failed ones are counted too.
        return writable || logurl != "ftp://h/2.zip" ? inbox::Forgot::Removed : inbox::Forgot::Failed;
      },
      3);
  const inbox::Removed first = privacy.erase(inbox::Selector::Email, "eve@X.EXAMPLE");
  EXPECT_EQ(first.reports, 6);
  EXPECT_EQ(first.archives, 6);
  EXPECT_EQ(first.kept, 1);
  EXPECT_EQ(asked.size(), 7u) << "each archive is asked once";
  EXPECT_EQ(copies(2), postgres_ ? 2 : 3) << "the report and its words stay whole";
  writable = true;
  // Only report 2 is left to match, and its archive can go now, so the same request made again
  // finishes what the first could not.
  const inbox::Removed second = privacy.erase(inbox::Selector::Email, "eve@x.example");
  EXPECT_EQ(second.reports, 1);
  EXPECT_EQ(second.kept, 0);
  EXPECT_EQ(copies(2), 0);
  // The retention's bound is exclusive and by the time received.
  for (int i = 1; i <= 3; ++i) {
    inbox::Report r;
    for (const char* m : inbox::kMembers) r.fields[m] = "";
    r.extra_json = "{}";
    store->add(r, "2021-01-0" + std::to_string(i) + "T00:00:00Z", "127.0.0.1");
  }
  // The bound is the exact time of the second report, which must stay: only the one of January 1
  // is earlier. The 2 found afterwards are those of January 2 and 3.
  EXPECT_EQ(privacy.purge("2021-01-02T00:00:00Z", nullptr).reports, 1);
  int64_t total = 0;
  store->find(inbox::Query{}, total);
  EXPECT_EQ(total, 2);
}

// Gives the TEST_P tests above the stores they run on; without it GoogleTest has no parameter to
// run them with. The PrivacyTokensTest tests are plain TESTs and do not depend on it.
SNAGPOST_BACKENDS(PrivacyTest);

}  // namespace
