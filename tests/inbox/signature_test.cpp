// What a group's signature is: what broke (a crash site, a rule's capture,
// the first FATAL or ERROR line no rule excludes), else the title as
// feedback; and the grouping rules, kept through the desk and the API with
// their history, whose change regroups the reports in the background, on
// either store.
#include "inbox/triage/signature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "inbox/logs/failure_line.h"
#include "inbox/triage/rules.h"
#include "tests/inbox/backend.h"
#include "inbox/logs/minidump.h"
#include "tests/inbox/dump_fixture.h"
#include "tests/inbox/inbox_process.h"
#include "tests/inbox/zip_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;
using nlohmann::json;

// The first tests here call the grouping functions directly: they build sites, rules and one-log
// archives by hand and compare the signatures, keys and refusals that come out. The later ones run
// an inbox whose storage directory holds the archives that the posted reports name in their
// logurl. Grouping goes on after a post or a rule change has been answered, so these tests wait
// for a group, or for the rules' regrouped flag, before they compare. They compare the groups of
// reports with each other and not with fixed numbers.
inbox::CrashSite site(uint32_t code, const std::string& module, uint64_t offset,
                      std::vector<inbox::CrashFrame> frames = {}) {
  inbox::CrashSite s;
  s.code = code;
  s.module = module;
  s.offset = offset;
  s.frames = std::move(frames);
  return s;
}

inbox::CrashFrame frame(const std::string& module, uint64_t offset) {
  inbox::CrashFrame f;
  f.module = module;
  f.offset = offset;
  return f;
}

// The failure a log of these lines gives, read as the grouper reads an
// archive, under rules.
inbox::Failure failure_of(const std::string& log, const std::vector<inbox::GroupingRule>& rules = {}) {
  TempDir dir("log");
  stored_entry_zip({{"game.log", log}}, dir.path() / "a.zip");
  const inbox::RuleSet set(rules);
  const auto ruled = set.for_game("Demo");
  // The rules go into the reading itself, so an excluded line is passed over while the log is
  // searched and a later line can take its place. The archive has to be read before dir goes out
  // of scope.
  const auto read =
      inbox::read_failure((dir.path() / "a.zip").string(), "WINDOWS-1252", inbox::ReadBudget{}, nullptr, &ruled);
  // A log without a failure gives an empty Failure, which signature_of answers with the title as
  // feedback.
  return read ? inbox::failure_of(*read) : inbox::Failure{};
}

// An empty game lets the rule apply to every game; a named one limits it to that game.
inbox::GroupingRule rule(const std::string& kind, const std::string& pattern, const std::string& game = "") {
  inbox::GroupingRule r;
  r.kind = kind;
  r.pattern = pattern;
  r.game = game;
  return r;
}

const char* const kBenign = "[Achievements] ERROR Failed to sync stats (HTTP 429)";

TEST(SignatureTest, WhatBrokeDecidesTheSignatureInOrder) {
  const std::vector<inbox::GroupingRule> rules = {rule("ignore", R"(\[Achievements\])"),
                                                  rule("capture", R"(GuildHall: (\w+) failed)")};
  struct Case {
    const char* name;
    std::string log;
    const char* kind;
    std::string line;  // the group's failure line
  };
  const Case cases[] = {
      {"a site line before a FATAL one",
       "1 INFO start\n2 FATAL out of memory\n"
       "3 Unhandled EXCEPTION_ACCESS_VIOLATION (0xC0000005) reading 0x10 in Game.exe+0x3a4760\n",
       "crash", "3 Unhandled EXCEPTION_ACCESS_VIOLATION (0xC0000005) reading 0x10 in Game.exe+0x3a4760"},
      {"a capture before the FATAL line", "1 INFO GuildHall: mesh failed at 12\n2 FATAL out of memory\n", "rule",
       "1 INFO GuildHall: mesh failed at 12"},
      {"FATAL before an earlier ERROR", "1 ERROR shader cache\n2 FATAL out of memory\n", "fatal",
       "2 FATAL out of memory"},
      {"an excluded ERROR is passed", std::string("1 ") + kBenign + "\n2 ERROR texture pool exhausted\n", "error",
       "2 ERROR texture pool exhausted"},
      {"only excluded lines: feedback", std::string("1 ") + kBenign + "\n2 WARN slow frame\n", "feedback", ""},
      {"no log lines of note: feedback", "1 INFO start, errors=0\n", "feedback", ""},
      {"a module+offset without an exception is no site", "1 ERROR stall in Game.exe+0x10\n", "error",
       "1 ERROR stall in Game.exe+0x10"},
  };
  for (const Case& c : cases) {
    // The title is the same in each case, so the kind and line can differ only through the log and
    // the rules.
    const inbox::Signature s = inbox::signature_of("Demo", "2", "Crash on load", failure_of(c.log, rules));
    EXPECT_EQ(s.kind, c.kind) << c.name;
    EXPECT_EQ(s.line, c.line) << c.name;
  }
  // Without the rule the benign line is the signature.
  EXPECT_EQ(inbox::signature_of("Demo", "2", "t", failure_of(std::string("1 ") + kBenign + "\n")).kind, "error");
  // A rule for another game does not apply.
  EXPECT_EQ(
      inbox::signature_of("Demo", "2", "t",
                          failure_of(std::string("1 ") + kBenign + "\n", {rule("ignore", "Achievements", "Other")}))
          .kind,
      "error");
}

TEST(SignatureTest, TheTitleIsNeverPartOfAFailuresSignature) {
  const inbox::Failure crash = failure_of("EXCEPTION_ACCESS_VIOLATION in Game.exe+0x3a4760\n");
  const inbox::Failure fatal = failure_of("12:03:44 FATAL texture 0x7f3a not found (id 4411)\n");
  // Differs from the line above in its date and time, the hex number and the id. All three have to
  // be folded away, or each player's copy of this error would make a group of its own.
  const inbox::Failure fatal_later = failure_of("2026-01-02 23:59:01 FATAL texture 0x1 not found (id 9)\n");
  // The report types differ here as well, 2 and 3: a failure's signature leaves out both title and
  // type, while feedback keeps them.
  EXPECT_EQ(inbox::signature_of("Demo", "2", "Crash!!", crash).text,
            inbox::signature_of("Demo", "3", "\xE5\xB4\xA9\xE6\xBA\x83 \xF0\x9F\x98\xA1", crash).text);
  EXPECT_EQ(inbox::signature_of("Demo", "2", "game crashd", fatal).text,
            inbox::signature_of("Demo", "2", "\xD0\xBA\xD1\x80\xD0\xB0\xD1\x88", fatal_later).text);
  EXPECT_NE(inbox::signature_of("Demo", "2", "Crash", crash).text,
            inbox::signature_of("Other", "2", "Crash", crash).text)
      << "within the game";
  // Feedback is the folded title within game and report type.
  const inbox::Failure none;
  EXPECT_EQ(inbox::signature_of("Demo", "2", "Add a map!", none).text,
            inbox::signature_of("Demo", "2", "add a MAP", none).text);
  EXPECT_NE(inbox::signature_of("Demo", "2", "Add a map", none).text,
            inbox::signature_of("Demo", "3", "Add a map", none).text);
  // A title of "Crash" alone does not join the group of a failure whose report has that title.
  EXPECT_NE(inbox::signature_of("Demo", "", "Crash", none).text, inbox::signature_of("Demo", "", "Crash", fatal).text);
  EXPECT_EQ(inbox::signature_of("Demo", "", "Crash", none).text, inbox::signature("Demo", "Crash", ""))
      << "a first version's title group keeps its reports";
}

TEST(SignatureTest, ALogLineThatNamesASiteKeysAsADumpWithThatSite) {
  struct Case {
    const char* line;
    bool site;
  };
  // A site needs an exception, by name or by code, together with module+offset. The first three
  // lines have both, written with other cases, a full path or extra words, and have to give one
  // key. The fourth has no offset after the module, and the fifth no module at all.
  const Case lines[] = {
      {"FATAL Unhandled exception EXCEPTION_ACCESS_VIOLATION (0xC0000005) at 0x7ff6 in Game.exe+0x3a4760", true},
      {"crash: code 0xc0000005 in C:\\Games\\Demo\\GAME.EXE+0x3A4760 (thread 12)", true},
      {"[E] EXCEPTION_ACCESS_VIOLATION game.exe+0x3a4760", true},
      {"ERROR texture 0x7f3a in Game.exe", false},
      {"ERROR EXCEPTION_ACCESS_VIOLATION somewhere", false},
  };
  // The dump has a second frame that no log line can give. The keys can agree only because a fault
  // in the game's own module is keyed by the site itself.
  const inbox::Failure dump{
      site(0xC0000005, "Game.exe", 0x3a4760, {frame("Game.exe", 0x3a4760), frame("Game.exe", 0x1200)}),
      "",
      "",
      "",
      "",
      ""};
  const std::string by_dump = inbox::signature_of("Demo", "2", "crash", dump).text;
  for (const Case& c : lines) {
    const auto s = inbox::crash_site_of_line(c.line);
    ASSERT_EQ(s.has_value(), c.site) << c.line;
    if (!s) continue;
    EXPECT_EQ(s->code, 0xC0000005u) << c.line;
    // Code and name complete each other: the second line has just the code and the third just the
    // name, yet both members are filled.
    EXPECT_EQ(s->code_name, "EXCEPTION_ACCESS_VIOLATION") << c.line;
    inbox::Failure f;
    f.site = s;
    f.site_line = c.line;
    EXPECT_EQ(inbox::signature_of("Demo", "2", "other words", f).text, by_dump) << c.line;
  }
  // Inside a driver, the top frame in the game's own module keys it: the
  // driver's offset moves with each of its updates.
  const auto in_driver = [](uint64_t driver_offset, uint64_t own) {
    // Only the third frame is in the game's own module. Moving the driver's offset from 0x1000 to
    // 0x5000 keeps the key, while moving the game's from 0x2222 to 0x3333 changes it.
    return inbox::crash_key(
        site(0xC0000005, "nvwgf2umx.dll", driver_offset,
             {frame("nvwgf2umx.dll", driver_offset), frame("ntdll.dll", 0x10), frame("Game.exe", own)}));
  };
  EXPECT_EQ(in_driver(0x1000, 0x2222), in_driver(0x5000, 0x2222));
  EXPECT_NE(in_driver(0x1000, 0x2222), in_driver(0x1000, 0x3333));
  EXPECT_NE(inbox::crash_key(site(0xC0000005, "Game.exe", 0x10)), inbox::crash_key(site(0xC0000094, "Game.exe", 0x10)));
  EXPECT_EQ(inbox::site_text(site(0xC0000005, "Game.exe", 0x3a4760)), "0xC0000005 in Game.exe+0x3a4760");
  // The text adds the game's own frame only when the fault lies in another module; the site above,
  // in Game.exe itself, has no such part.
  EXPECT_EQ(inbox::site_text(
                site(0xC0000005, "nvwgf2umx.dll", 0x10, {frame("nvwgf2umx.dll", 0x10), frame("Game.exe", 0x2222)})),
            "0xC0000005 in nvwgf2umx.dll+0x10, from Game.exe+0x2222");
}

TEST(SignatureTest, RulesAreCheckedAndBounded) {
  struct Case {
    const char* kind;
    std::string pattern;
    bool ok;
    const char* reason;  // a part of the refusal's words
  };
  // The limit on bytes does not cover everything: a{1000}{1000} is 13 characters long but stands
  // for 1000 * 1000 = 1,000,000 letters, so RE2 has to refuse it when it compiles the pattern.
  const Case cases[] = {
      {"ignore", R"(\[Achievements\])", true, ""},
      {"capture", R"(GuildHall: (\w+))", true, ""},
      {"capture", R"(GuildHall: \w+)", false, "group"},
      {"ignore", "(unclosed", false, "RE2"},
      {"ignore", R"((a)\1)", false, "RE2"},  // a backreference: no backtracking engine here
      {"ignore", "", false, "1 to"},
      {"ignore", std::string(inbox::kMaxPatternBytes + 1, 'a'), false, "1 to"},
      {"ignore", "a{1000}{1000}", false, "RE2"},  // beyond the memory a pattern may use
      {"drop", "a", false, "kind"},
      {"ignore", "\xFF", false, "UTF-8"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(inbox::check_rule(c.kind, c.pattern, "", "", error), c.ok) << c.pattern.substr(0, 40);
    // An empty reason is found in any string, so for the accepted patterns this line checks
    // nothing.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.pattern.substr(0, 40) << ": " << error;
  }
}

// A pattern that a backtracking engine takes exponential time over runs in
// one pass of a long line here: no rule can stall the grouper.
TEST(SignatureTest, ANestedRepetitionOverALongLineEndsAtOnce) {
  const inbox::RuleSet set({rule("ignore", "(a+)+b"), rule("capture", "(x*)*y(z)")});
  const auto rules = set.for_game("Demo");
  // The line is 65,536 letters with no b in it, so the pattern cannot match. A backtracking engine
  // would try every way to split the run among the nested repeats before giving up; the x line
  // without a y does the same for the capture.
  const std::string line(64 * 1024, 'a');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(rules.excluded(line));
  EXPECT_EQ(rules.capture(std::string(64 * 1024, 'x')), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "a hang bound, not a speed";
}

class SignatureServiceTest : public BackendTest {};

// Rules are kept by admins; a triager reads them.
const std::string kStaff = "alice:tok-a:admin,tom:tok-t:triager";
// Alice is the admin of kStaff, so requests with this header may change rules, and send uses it
// unless told otherwise.
const std::string kAlice = "Authorization: Bearer tok-a";

bool eventually(const std::function<bool()>& done, int seconds = 20) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A report of the test document with these members changed; its id.
long post_report(const Inbox& inbox, const json& members) {
  json doc = json::parse(kDocument);
  // update replaces whole top-level members and takes values of any JSON type; a nested object is
  // not merged with the document's own.
  doc.update(members);
  const HttpReply r = http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders);
  return r.status == 200 ? json::parse(r.body).at("id").get<long>() : -r.status;
}

// Any status but 200 gives an object with the status alone. Tests can check it, as for kind=bogus,
// and value() falls back to its default.
json get_json(const Inbox& inbox, const std::string& path) {
  const HttpReply r = inbox.get(path, {kAlice});
  return r.status == 200 ? json::parse(r.body) : json{{"status", r.status}};
}

// Gives 0 for a report that has no group yet and for a reply that is no report. Two such reports
// would look as if they shared a group, so wait for a number other than 0 before comparing.
int64_t group(const Inbox& inbox, long report) {
  return get_json(inbox, "/api/reports/" + std::to_string(report)).value("group", int64_t(0));
}

HttpReply send(const Inbox& inbox, const std::string& path, const json& body, const std::string& who = kAlice) {
  return http_request("POST", inbox.url(path), body.dump(), {who, "Content-Type: application/json"});
}

TEST_P(SignatureServiceTest, GroupsAreWhatBrokeAndARuleChangeRegroupsInTheBackground) {
  TempDir storage("storage");
  const std::string site = "EXCEPTION_ACCESS_VIOLATION (0xC0000005) in Game.exe+0x3a4760";
  stored_entry_zip({{"game.log", "1 INFO start\n2 FATAL Unhandled " + site + "\n"}}, storage.path() / "crash1.zip");
  // Gives the code without the exception's name and the module in capitals, on an ERROR line
  // instead of a FATAL one, but the site is the same as in crash1.zip.
  stored_entry_zip({{"game.log", "1 WARN slow\n2 ERROR crash code 0xc0000005 at GAME.EXE+0x3A4760\n"}},
                   storage.path() / "crash2.zip");
  // This log and the next share their first ERROR line and differ in the second, so the two
  // reports are one group until a rule takes the shared line away.
  stored_entry_zip({{"game.log", std::string("1 ") + kBenign + "\n2 ERROR guild hall mesh missing\n"}},
                   storage.path() / "benign1.zip");
  stored_entry_zip({{"game.log", std::string("1 ") + kBenign + "\n2 ERROR shader 0x1f cache corrupt\n"}},
                   storage.path() / "benign2.zip");
  Inbox inbox({"--db=" + database(), "--storage=" + storage.str()}, {{"SNAGPOST_INBOX_TOKEN", kStaff}});
  const long c1 = post_report(inbox, {{"title", "Crash when joining guild"}, {"logurl", "ftp://h/crash1.zip"}});
  const long c2 = post_report(inbox, {{"title", "\xE6\xB8\xB8\xE6\x88\x8F\xE5\xB4\xA9\xE6\xBA\x83 \xF0\x9F\x98\xAD"},
                                      {"logurl", "ftp://h/crash2.zip"}});
  const long b1 = post_report(inbox, {{"title", "guild hall is empty"}, {"logurl", "ftp://h/benign1.zip"}});
  const long b2 = post_report(inbox, {{"title", "textures broken"}, {"logurl", "ftp://h/benign2.zip"}});
  const long f1 = post_report(inbox, {{"title", "Please add a map"}});
  const long f2 = post_report(inbox, {{"title", "please add a MAP!"}});
  ASSERT_TRUE(eventually([&] {
    for (long r : {c1, c2, b1, b2, f1, f2}) {
      if (group(inbox, r) == 0) return false;
    }
    return true;
  }));
  EXPECT_EQ(group(inbox, c1), group(inbox, c2)) << "one site, two ways of logging it";
  EXPECT_EQ(group(inbox, f1), group(inbox, f2));
  EXPECT_EQ(group(inbox, b1), group(inbox, b2)) << "the benign line is their signature before the rule";
  const json crash = get_json(inbox, "/api/groups/" + std::to_string(group(inbox, c1)));
  EXPECT_EQ(crash.at("kind"), "crash");
  EXPECT_EQ(crash.at("signature_version"), 2);
  EXPECT_EQ(crash.at("reports"), 2);
  EXPECT_EQ(get_json(inbox, "/api/groups?kind=feedback").at("total"), 1);
  // The six reports make three groups: the crash, the benign line and the map request. The kind
  // failure covers the first two, though one is a crash and the other an error.
  EXPECT_EQ(get_json(inbox, "/api/groups?kind=failure").at("total"), 2);
  EXPECT_EQ(get_json(inbox, "/api/groups?kind=bogus").at("status"), 400);
  const HttpReply page = inbox.get("/groups?kind=feedback", {kAlice});
  EXPECT_NE(page.body.find("Please add a map"), std::string::npos);
  EXPECT_EQ(page.body.find("Crash when joining guild"), std::string::npos);

  // The rule through the API; the reports are regrouped in the background.
  const HttpReply made =
      send(inbox, "/api/rules",
           {{"kind", "ignore"}, {"pattern", R"(\[Achievements\].*HTTP 429)"}, {"note", "rate limit, harmless"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const json r = json::parse(made.body);
  EXPECT_EQ(r.at("created_by"), "alice");
  // With the shared line ignored, the next ERROR line decides: the missing mesh for b1 and the
  // shader cache for b2, so their common group splits.
  ASSERT_TRUE(eventually([&] { return group(inbox, b1) != group(inbox, b2); }));
  EXPECT_EQ(get_json(inbox, "/api/groups/" + std::to_string(group(inbox, b1))).at("failure_line"),
            "2 ERROR guild hall mesh missing");
  ASSERT_TRUE(eventually([&] { return get_json(inbox, "/api/rules").at("regrouped") == true; }));
  // Looked at only after regrouped has turned true, when the pass is done with the reports; before
  // that it could hold merely because the crashes had not been reached.
  EXPECT_EQ(group(inbox, c1), group(inbox, c2)) << "the others stay where they were";

  // Disabled: the benign line is their signature again.
  const std::string path = "/api/rules/" + std::to_string(r.at("id").get<int64_t>());
  ASSERT_EQ(send(inbox, path, {{"enabled", false}}).status, 200);
  ASSERT_TRUE(eventually([&] { return group(inbox, b1) == group(inbox, b2); }));
  // A note is no change of how reports group: nothing to regroup.
  ASSERT_TRUE(eventually([&] { return get_json(inbox, "/api/rules").at("regrouped") == true; }));
  ASSERT_EQ(send(inbox, path, {{"note", "off while the service is fixed"}}).status, 200);
  // Read once and not polled, because a poll would also pass if the note had started a regrouping
  // that ended in time. For the same reason the flag had to be true before the note was sent.
  EXPECT_EQ(get_json(inbox, "/api/rules").at("regrouped"), true);
  const json history = get_json(inbox, path).at("history");
  // Newest first: the note, the switch to disabled, the creation.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].at("change").at("note").at("to"), "off while the service is fixed");
  EXPECT_EQ(history[1].at("who"), "alice");
  EXPECT_EQ(history[1].at("change").at("enabled").at("to"), false);
  EXPECT_EQ(history[2].at("change").at("created"), true);
}

TEST_P(SignatureServiceTest, RulesAreKeptWithHistoryCheckedBoundedAndOnlyForStaff) {
  Inbox inbox({"--db=" + database()}, {{"SNAGPOST_INBOX_TOKEN", kStaff}});
  struct Bad {
    json body;
    const char* reason;
  };
  const Bad bad[] = {
      {{{"kind", "ignore"}, {"pattern", "(unclosed"}}, "missing )"},
      {{{"kind", "capture"}, {"pattern", "no group"}}, "group"},
      {{{"kind", "ignore"}, {"pattern", std::string(501, 'x')}}, "1 to 500"},
      {{{"kind", "ignore"}, {"pattern", 5}}, "string"},
      {{{"kind", "ignore"}, {"pattern", "x"}, {"enabled", "yes"}}, "true or false"},
      {{{"kind", "ignore"}, {"pattern", "x"}, {"game", std::string(201, 'g')}}, "game"},
      {json::array(), "JSON object"},
  };
  for (const Bad& b : bad) {
    const HttpReply r = send(inbox, "/api/rules", b.body);
    EXPECT_EQ(r.status, 400) << b.body.dump().substr(0, 80);
    EXPECT_NE(r.body.find(b.reason), std::string::npos) << r.body;
  }
  EXPECT_EQ(send(inbox, "/api/rules", {{"kind", "ignore"}, {"pattern", "x"}}, "Authorization: Bearer wrong").status,
            403);
  EXPECT_EQ(http_request("GET", inbox.url("/api/rules"), "", {}).status, 403);
  // The token is valid here but its role may not change rules; the read with the same token just
  // below is allowed.
  EXPECT_EQ(send(inbox, "/api/rules", {{"kind", "ignore"}, {"pattern", "x"}}, "Authorization: Bearer tok-t").status, 403)
      << "a triager's token";
  EXPECT_EQ(inbox.get("/api/rules", {"Authorization: Bearer tok-t"}).status, 200);

  // A rule made on the desk's page, then edited there, with history.
  const HttpReply list = inbox.get("/rules", {kAlice});
  ASSERT_EQ(list.status, 200);
  const std::size_t at = list.body.find("name=\"csrf\" value=\"");
  ASSERT_NE(at, std::string::npos);
  // The marker is 19 characters long, and the 64 after it are the form token.
  const std::string csrf = list.body.substr(at + 19, 64);
  // The type and origin are those the desk's own form would send, so the first post below is
  // refused for its lack of the token and not for its headers.
  const std::vector<std::string> form = {kAlice, "Content-Type: application/x-www-form-urlencoded",
                                         "Origin: http://127.0.0.1:" + std::to_string(inbox.port())};
  EXPECT_EQ(http_request("POST", inbox.url("/rules"), "kind=ignore&pattern=news+feed+timeout", form).status, 403)
      << "without the form token";
  const HttpReply added =
      http_request("POST", inbox.url("/rules"), "kind=ignore&pattern=news+feed+timeout&game=Demo&csrf=" + csrf, form);
  ASSERT_EQ(added.status, 303);
  const std::string page = added.header("Location");
  // The refused edit must leave no trace: the history checked below has two entries, the creation
  // and the one accepted edit.
  EXPECT_EQ(http_request("POST", inbox.url(page), "pattern=%28unclosed&csrf=" + csrf, form).status, 400);
  ASSERT_EQ(http_request("POST", inbox.url(page), "pattern=launcher+news+feed+timeout&note=%3Cb%3E&csrf=" + csrf, form)
                .status,
            303);
  const HttpReply shown = inbox.get(page, {kAlice});
  EXPECT_NE(shown.body.find("launcher news feed timeout"), std::string::npos);
  EXPECT_EQ(shown.body.find("<b>"), std::string::npos) << "escaped";
  const json rule = get_json(inbox, "/api" + page);
  // The edit sent only a pattern and a note, and the game given at creation is still there.
  EXPECT_EQ(rule.at("game"), "Demo");
  // The note is stored as it was typed and escaped only when the page is written, so the API
  // returns the plain tag.
  EXPECT_EQ(rule.at("note"), "<b>");
  ASSERT_EQ(rule.at("history").size(), 2u);
  EXPECT_EQ(rule.at("history")[0].at("change").at("pattern").at("from"), "news feed timeout");
  EXPECT_EQ(send(inbox, "/api/rules/999", {{"enabled", false}}).status, 404);

  // Their number is bounded.
  for (std::size_t i = 1; i < inbox::kMaxRules; ++i) {
    // The loop starts at 1 because the rule made on the page already counts, so kMaxRules - 1 more
    // fill the list. If a refused rule above had been kept, one of these posts would get 409
    // instead of 201.
    ASSERT_EQ(send(inbox, "/api/rules", {{"kind", "ignore"}, {"pattern", "p" + std::to_string(i)}}).status, 201);
  }
  EXPECT_EQ(send(inbox, "/api/rules", {{"kind", "ignore"}, {"pattern", "one more"}}).status, 409);
  EXPECT_EQ(get_json(inbox, "/api/rules").at("rules").size(), inbox::kMaxRules);
}

TEST_P(SignatureServiceTest, ADumpAndALogLineOfItsSiteAreOneGroupWhicheverComesFirst) {
  TempDir storage("storage");
  const std::string dump = small_dump();
  const auto site = inbox::crash_site_of(inbox::read_minidump(dump));
  ASSERT_TRUE(site);
  // A fault in a foreign module would be keyed by a frame of the game's own, which the log line
  // cannot give, so the two reports could not meet in one group.
  ASSERT_FALSE(inbox::is_foreign_module(site->module)) << "the small dump faults in the game's own code";
  stored_entry_zip({{"game.log", "1 INFO start\n"}, {"crash.dmp", dump}}, storage.path() / "dump.zip");
  char line[160];
  // The line is written from the dump's own site, so it follows the fixture if that changes.
  std::snprintf(line, sizeof line, "2 FATAL crash code 0x%08X at %s+0x%llX\n", site->code, site->module.c_str(),
                static_cast<unsigned long long>(site->offset));
  stored_entry_zip({{"game.log", std::string("1 INFO start\n") + line}}, storage.path() / "line.zip");
  Inbox inbox({"--db=" + database(), "--storage=" + storage.str()}, {{"SNAGPOST_INBOX_TOKEN", kStaff}});
  // Each order in a game of its own.
  for (const bool dump_first : {true, false}) {
    // Signatures hold within a game. With one game for both rounds, the second would find the
    // group the first had made, and the order would no longer be tested.
    const std::string game = dump_first ? "Demo" : "Other";
    const long first = post_report(inbox, {{"title", "it crashed"},
                                           {"gamename", game},
                                           {"logurl", dump_first ? "ftp://h/dump.zip" : "ftp://h/line.zip"}});
    // The second report is posted only once the first has its group, which is what fixes the order
    // in which the two are placed.
    ASSERT_TRUE(eventually([&] { return group(inbox, first) != 0; }));
    const long second = post_report(
        inbox,
        {{"title", "crash!!"}, {"gamename", game}, {"logurl", dump_first ? "ftp://h/line.zip" : "ftp://h/dump.zip"}});
    ASSERT_TRUE(eventually([&] { return group(inbox, second) != 0; }));
    EXPECT_EQ(group(inbox, first), group(inbox, second)) << (dump_first ? "the dump first" : "the log line first");
    EXPECT_EQ(get_json(inbox, "/api/groups/" + std::to_string(group(inbox, first))).at("kind"), "crash");
  }
}

SNAGPOST_BACKENDS(SignatureServiceTest);

}  // namespace
