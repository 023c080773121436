// Groups on the running service, on either store: how reports are grouped
// by the background pass, merges and splits that a re-grouping keeps, the
// history that refuses a save made from an older page, and the API.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/inbox/backend.h"
#include "tests/inbox/desk_client.h"
#include "tests/inbox/inbox_process.h"
#include "inbox/triage/grouper.h"
#include "tests/inbox/zip_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;
using nlohmann::json;
using namespace testsupport::desk_client;

// Each case starts its own service process against the store the parameter picks, posts reports
// over HTTP, waits for the background pass to place them, then checks the JSON API and the HTML
// pages. Because placing happens after the post returns, a case has to wait with eventually()
// before it reads a group id.
class InboxGroupsTest : public BackendTest {};

// Six reports exercise the two ways of grouping. Titles that differ in case, in a closing "!" or
// in a doubled space count as the same, while a failure line read from the archive sets a report
// apart from others with its title.
TEST_P(InboxGroupsTest, ReportsGroupByTitleAndFailureLineOnceTheirArchiveIsRead) {
  TempDir storage("storage");
  // The log holds an ERROR line ahead of the FATAL one, so the failure line expected below also
  // shows that FATAL wins over an earlier error. The archive is written before the service starts,
  // so it can be read on the first attempt.
  stored_entry_zip({{"Logs\\game.log", "12:00:01 INFO start, errors=0\n12:00:02 ERROR shader 0x1f cache\n"
                                       "12:00:03 FATAL texture 0x7f3a not found (id 4411)\n"}},
                   storage.path() / "a.zip");
  Inbox inbox({"--db=" + database(), "--storage=" + storage.str(), "--archive-retry=1"}, {{"SNAGPOST_INBOX_TOKEN", kStaff}});
  const long plain1 = post(inbox, "Crash on loading screen", "", "p1");
  const long plain2 = post(inbox, "crash on loading screen!", "", "p2", "1.10");
  const long plain3 = post(inbox, "CRASH  on loading screen", "", "p1", "1.9");
  const long other = post(inbox, "Crash on saving screen");
  const long logged = post(inbox, "Crash on loading screen", "ftp://h/a.zip", "p3");
  // Its archive is not there yet: grouped by its title for now.
  const long awaited = post(inbox, "crash on loading screen", "ftp://h/late.zip", "p4");
  // Until the pass has run, a report has no group and group_of gives 0, so comparing ids before
  // this wait could match two unplaced reports.
  ASSERT_TRUE(eventually([&] { return all_placed(inbox, {plain1, plain2, plain3, other, logged, awaited}); }));
  const int64_t by_title = group_of(inbox, plain1);
  EXPECT_EQ(group_of(inbox, plain2), by_title);
  EXPECT_EQ(group_of(inbox, plain3), by_title);
  EXPECT_EQ(group_of(inbox, awaited), by_title);
  EXPECT_NE(group_of(inbox, other), by_title);
  const int64_t by_line = group_of(inbox, logged);
  EXPECT_NE(by_line, by_title) << "the FATAL line is part of the signature";
  const json group = api(inbox, "/api/groups/" + std::to_string(by_line));
  EXPECT_EQ(group.at("failure_line"), "12:00:03 FATAL texture 0x7f3a not found (id 4411)");

  // The archive arrives: the awaited report moves to the group of its line.
  write_file(storage.path() / "late.zip", read_file(storage.path() / "a.zip"));
  // This needs the service to try the archive again after failing to find it, and then to move a
  // report that already had a group.
  ASSERT_TRUE(eventually([&] { return group_of(inbox, awaited) == by_line; }));
  const json title_group = api(inbox, "/api/groups/" + std::to_string(by_title));
  // Three are left, plain1 to plain3: the awaited report was counted here by its title and has to
  // be taken off again when it moves. Its player, p4, goes with it, so the player count below is 2
  // and not 3.
  EXPECT_EQ(title_group.at("reports"), 3);
  EXPECT_EQ(title_group.at("players"), 2);  // p1 twice, p2
  EXPECT_EQ(title_group.at("first_version"), "1.4");
  ASSERT_EQ(title_group.at("versions").size(), 3u);
  // Versions compare by number, part by part: 10 is above 9, so 1.10 comes before 1.9. Compared as
  // plain text, 1.9 would come first.
  EXPECT_EQ(title_group.at("versions")[0].at("version"), "1.10") << "the newest version first";
  EXPECT_EQ(title_group.at("days").back(), 3) << "today's bar of the sparkline";
  EXPECT_EQ(api(inbox, "/api/groups/" + std::to_string(by_line)).at("reports"), 2);

  const json by_count = api(inbox, "/api/groups?sort=count");
  // The three groups are the title group with 3 reports, the failure line group with 2 and "Crash
  // on saving screen" with 1, so sorting by count puts the title group first.
  ASSERT_EQ(by_count.at("total"), 3);
  EXPECT_EQ(by_count.at("groups")[0].at("id"), by_title);
  // All three groups have 1.4 as their earliest version. Version 1.10 was sent with plain2 alone,
  // so the next filter finds just the title group.
  EXPECT_EQ(api(inbox, "/api/groups?new_in=1.4").at("total"), 3);
  EXPECT_EQ(api(inbox, "/api/groups?version=1.10").at("total"), 1);
  const HttpReply page = inbox.get("/groups?sort=count", {kAlice});
  EXPECT_NE(page.body.find("<svg class=\"spark\""), std::string::npos);
  EXPECT_NE(page.body.find("1.10, 1.9, 1.4"), std::string::npos) << page.body;
}

// Two services run one after the other on the same database. The first records a merge and a split
// made by staff, and the second starts with --regroup, which must rebuild the groups without
// undoing either.
TEST_P(InboxGroupsTest, MergesAndSplitsOutlastARegrouping) {
  const std::string db = database();
  // Declared outside the block because the ids are needed again after the first service has ended
  // with its scope.
  long a1, a2, b1, c1;
  int64_t a, b;
  {
    Inbox inbox({"--db=" + db}, {{"SNAGPOST_INBOX_TOKEN", kStaff}});
    a1 = post(inbox, "Sound stops");
    a2 = post(inbox, "sound stops");
    b1 = post(inbox, "No sound after alt-tab");
    c1 = post(inbox, "Sound stops!");
    ASSERT_TRUE(eventually([&] { return all_placed(inbox, {a1, a2, b1, c1}); }));
    a = group_of(inbox, a1);
    b = group_of(inbox, b1);
    ASSERT_NE(a, b);
    // Staff see one problem in two groups, and one report that is another.
    EXPECT_EQ(submit(inbox, "/groups/" + std::to_string(b), "/groups/" + std::to_string(b) + "/merge",
                     "into=" + std::to_string(a)).status, 303);
    EXPECT_EQ(submit(inbox, "/reports/" + std::to_string(c1), "/reports/" + std::to_string(c1) + "/split", "").status, 303);
    EXPECT_EQ(group_of(inbox, b1), a);
    EXPECT_NE(group_of(inbox, c1), a);
    // The merged group's old address still answers, with a redirect to the group that took its
    // reports, so links to it keep working.
    EXPECT_EQ(inbox.get("/groups/" + std::to_string(b), {kAlice}).header("Location"), "/groups/" + std::to_string(a));
  }
  Inbox inbox({"--db=" + db, "--regroup"}, {{"SNAGPOST_INBOX_TOKEN", kStaff}});
  const long b2 = post(inbox, "no sound after ALT-TAB");
  ASSERT_TRUE(eventually([&] {
    // Four is a1, a2, b1 and b2. Group a reaches it if the merge brings b1 and b2 in and the split
    // keeps c1 out, so the wait covers both the regrouping and the new report.
    return group_of(inbox, b2) != 0 && api(inbox, "/api/groups/" + std::to_string(a)).at("reports") == 4;
  }));
  EXPECT_EQ(group_of(inbox, b1), a) << "the merge holds";
  EXPECT_EQ(group_of(inbox, b2), a) << "and takes what comes later";
  EXPECT_NE(group_of(inbox, c1), a) << "the split holds";
  const json events = api(inbox, "/api/groups/" + std::to_string(a)).at("events");
  // The history holds the two staff actions in the order they were made; regrouping adds no
  // entries of its own.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("kind"), "merge");
  EXPECT_EQ(events[1].at("kind"), "split");
  // The two are group a and the one split off for c1. The merged group b is no longer listed.
  EXPECT_EQ(api(inbox, "/api/groups").at("total"), 2);
}

// Each page carries a "seen" value that the form sends back. A save is refused with 409 when the
// group's history has moved on since that page was made.
TEST_P(InboxGroupsTest, ASaveFromAnOlderPageIsRefusedWithTheOtherChangeShown) {
  Inbox inbox({"--db=" + database()}, {{"SNAGPOST_INBOX_TOKEN", kStaff}});
  const long report = post(inbox, "Freeze in menu");
  ASSERT_TRUE(eventually([&] { return all_placed(inbox, {report}); }));
  const std::string g = std::to_string(group_of(inbox, report));
  const std::string page = "/groups/" + g;
  // Both open the page; Alice saves first.
  const HttpReply alices = inbox.get(page, {kAlice});
  // Both pages must be fetched before either save, so that they carry the same "seen" value and
  // Bob's is out of date once Alice has saved.
  const HttpReply bobs = inbox.get(page, {kBob});
  auto form_of = [](const HttpReply& p, const std::string& fields) {
    // Both search strings are 19 characters long, so adding 19 lands on the first character of the
    // value. The csrf value is taken as 64 characters, while "seen" runs to the next quote: found
    // at 100 with the quote at 121, its length is 121 - 100 - 19 = 2. The page must hold both
    // inputs.
    const std::size_t at = p.body.find("name=\"csrf\" value=\"");
    const std::size_t seen = p.body.find("name=\"seen\" value=\"");
    return fields + "&csrf=" + p.body.substr(at + 19, 64) + "&seen=" +
           p.body.substr(seen + 19, p.body.find('"', seen + 19) - seen - 19);
  };
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded",
                                         "Origin: http://127.0.0.1:" + std::to_string(inbox.port())};
  auto save = [&](const std::string& who, const std::string& body) {
    // A copy is taken for each call, so the shared headers don't gather the credentials of both
    // users.
    std::vector<std::string> h = form;
    h.push_back(who);
    return http_request("POST", inbox.url(page + "/events"), body, h);
  };
  EXPECT_EQ(save(kAlice, form_of(alices, "state=in+progress&assignee=alice&note=driver+bug")).status, 303);
  const HttpReply refused = save(kBob, form_of(bobs, "state=done&assignee=&note=fixed+in+1.5+%3Cb%3E"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("driver bug"), std::string::npos) << "the other change is shown";
  EXPECT_NE(refused.body.find("fixed in 1.5 &lt;b&gt;</textarea>"), std::string::npos) << "and the note is kept";
  json group = api(inbox, "/api/groups/" + g);
  EXPECT_EQ(group.at("state"), "in progress");
  EXPECT_EQ(group.at("assignee"), "alice");
  // One save writes an event for each thing it changes: state, assignee and note, in that order,
  // which puts the note at index 2. Bob's refused save has added nothing.
  ASSERT_EQ(group.at("events").size(), 3u);
  EXPECT_EQ(group.at("events")[2].at("value"), "driver bug");
  EXPECT_EQ(group.at("events")[2].at("who"), "alice");
  // From the refusal's page, which is the page as it is now, the save goes in.
  EXPECT_EQ(save(kBob, form_of(refused, "state=done&assignee=&note=fixed+in+1.5")).status, 303);
  group = api(inbox, "/api/groups/" + g);
  EXPECT_EQ(group.at("state"), "fixed") << "\"done\" is taken as fixed";
  EXPECT_EQ(group.at("assignee"), "");
  // Bob's accepted save changes the state, clears the assignee and adds a note, so three more
  // events join the first three.
  EXPECT_EQ(group.at("events").size(), 6u);
  // Only the staff names of the tokens can be assigned.
  EXPECT_EQ(save(kBob, form_of(inbox.get(page, {kBob}), "state=done&assignee=mallory")).status, 400);
}

TEST_P(InboxGroupsTest, TheApiTakesABearerTokenAndPagesByCursor) {
  Inbox inbox({"--db=" + database()}, {{"SNAGPOST_INBOX_TOKEN", kStaff}});
  std::vector<long> reports;
  // The titles run from "Problem a" to "Problem e", so each report gets a group of its own.
  for (int i = 0; i < 5; ++i) reports.push_back(post(inbox, "Problem " + std::string(1, static_cast<char>('a' + i))));
  ASSERT_TRUE(eventually([&] { return all_placed(inbox, reports); }));
  const std::string events = "/api/groups/" + std::to_string(group_of(inbox, reports[0])) + "/events";

  // Reading without a token gives 403. For a change, a missing bearer token gives 401 and a wrong
  // one 403.
  EXPECT_EQ(http_request("GET", inbox.url("/api/groups")).status, 403);
  EXPECT_EQ(http_request("POST", inbox.url(events), "{\"state\":\"done\"}").status, 401);
  // A browser's cookie is not enough to change anything here.
  EXPECT_EQ(http_request("POST", inbox.url(events), "{\"state\":\"done\"}", {"Cookie: snagpost_token=tok-a"}).status, 401);
  EXPECT_EQ(http_request("POST", inbox.url(events), "{\"state\":\"done\"}", {"Authorization: Bearer wrong"}).status, 403);
  // The rows run in order on one group. The first is accepted without a "seen" value and gives the
  // group a history, which is why the last row's "seen" of 0 is too old and gets 409. The rows
  // between must leave Bob as the assignee, as the filters further down rely on it.
  const struct {
    const char* body;
    long status;
  } changes[] = {
      {"{\"state\":\"in progress\",\"assignee\":\"bob\",\"note\":\"looking\"}", 200},
      {"{\"state\":\"closed\"}", 400},
      {"{\"assignee\":\"mallory\"}", 400},
      {"{\"state\":3}", 400},
      {"[1]", 400},
      {"not json", 400},
      {"{\"note\":\"late\",\"seen\":0}", 409},
  };
  for (const auto& c : changes) {
    EXPECT_EQ(http_request("POST", inbox.url(events), c.body, {kAlice}).status, c.status) << c.body;
  }
  EXPECT_EQ(http_request("POST", inbox.url("/api/groups/999/events"), "{}", {kAlice}).status, 404);
  // Assigned to me: Bob's and nobody else's.
  EXPECT_EQ(api(inbox, "/api/groups?assignee=me", kBob).at("total"), 1);
  // Alice's token made the change, but the filter goes by who is assigned, not by who did the
  // assigning.
  EXPECT_EQ(api(inbox, "/api/groups?assignee=me", kAlice).at("total"), 0);
  EXPECT_NE(inbox.get("/groups?assignee=me", {kBob}).body.find("Problem a"), std::string::npos);

  // Keyset pages of reports: each once, newest first, across a report that arrives meanwhile.
  json page = api(inbox, "/api/reports?per_page=2");
  std::vector<long> seen;
  // The pages are e d, then c b, then a, and the last has no "next". The bound of 10 ends the loop
  // if a cursor never runs out.
  for (int guard = 0; guard < 10; ++guard) {
    for (const json& r : page.at("reports")) seen.push_back(r.at("id"));
    // Posted after the first page has been read. Paging by offset would now shift the list by one
    // and show d twice; a cursor carries on below d, and the late report doesn't appear in the
    // walk.
    if (guard == 0) post(inbox, "Problem late");
    if (!page.contains("next")) break;
    page = api(inbox, page.at("next"));
  }
  EXPECT_EQ(seen, std::vector<long>(reports.rbegin(), reports.rend()));
  // The API description is served without a token, unlike the group list above.
  const HttpReply openapi = http_request("GET", inbox.url("/api/openapi.json"));
  ASSERT_EQ(openapi.status, 200);
  EXPECT_TRUE(json::parse(openapi.body).at("paths").contains("/api/groups/{id}/events"));
}

// TEST_P cases need their suite instantiated with parameters before they run; this does it for the
// stores.
SNAGPOST_BACKENDS(InboxGroupsTest);

// The failure line the pass reads: FATAL before an earlier ERROR, across
// entries; nothing for an archive that cannot be read; and a stop, asked
// for by the service's end, ends a long read at once.
TEST(InboxGrouperTest, TheFailureLineIsTheFirstFatalAndAStopEndsTheRead) {
  TempDir dir("grouper");
  // Filled to at least 4 MiB with 35-byte lines, so a read has to go through plenty of data before
  // it reaches the FATAL line in the next entry. Each line contains "errors=0", which must not be
  // taken for a failure.
  std::string long_log;
  while (long_log.size() < (4u << 20)) long_log += "12:00:00 INFO frame done, errors=0\n";
  // The explicit length of 6 keeps the zero byte inside the dump entry, where a plain literal
  // would end. The FATAL line ends in CR LF, and the result expected below has neither.
  stored_entry_zip({{"a.log", "1 INFO start\n2 ERROR shader cache\n"}, {"dump.bin", std::string("MDMP\0\1", 6)},
                    {"b.log", "3 [E] later error\n4 FATAL out of memory\r\n"}},
                   dir.path() / "both.zip");
  stored_entry_zip({{"a.log", "1 INFO start\n2 Error: shader cache\n"}}, dir.path() / "error.zip");
  stored_entry_zip({{"long.log", long_log}, {"end.log", "9 FATAL at the end\n"}}, dir.path() / "long.zip");
  write_file(dir.path() / "broken.zip", "PK not a zip");
  const std::string charset = "WINDOWS-1252";
  EXPECT_EQ(inbox::first_failure_line((dir.path() / "both.zip").string(), charset), "4 FATAL out of memory");
  EXPECT_EQ(inbox::first_failure_line((dir.path() / "error.zip").string(), charset), "2 Error: shader cache");
  EXPECT_EQ(inbox::first_failure_line((dir.path() / "long.zip").string(), charset), "9 FATAL at the end");
  // An archive that can't be read gives nullopt, which differs from the empty string that a
  // stopped read gives.
  EXPECT_EQ(inbox::first_failure_line((dir.path() / "broken.zip").string(), charset), std::nullopt);
  EXPECT_EQ(inbox::first_failure_line((dir.path() / "missing.zip").string(), charset), std::nullopt);
  int asked = 0;
  // The callback says no three times and yes on the fourth call. A final count of exactly 4 shows
  // that the read asks repeatedly as it goes and doesn't ask again once told to stop.
  const auto stopped = inbox::first_failure_line((dir.path() / "long.zip").string(), charset, inbox::ReadBudget{},
                                                 [&asked] { return ++asked > 3; });
  EXPECT_EQ(stopped, std::string()) << "stopped before the end, where the FATAL line is";
  EXPECT_EQ(asked, 4);
}

}  // namespace
