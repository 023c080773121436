// Finding reports on either store: words in every script (CJK text without
// spaces among them), names folded in every script, a player's reports by
// the player's id, crash data, and the API's keyset pages in every order.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "inbox/store/search.h"
#include "inbox/triage/crash_text.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/inbox_process.h"
#include "tests/inbox/zip_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;
using nlohmann::json;

// The tests of this suite start an inbox on the fixture's store, post reports over HTTP and read
// them back through the JSON API or the HTML pages, so they check what a client gets and not the
// queries behind it. Words, folded names and groups are made after the post has returned, so tests
// that depend on them poll with eventually first. The paging tests go on posting while they follow
// the cursors, and one test winds the tables back between two inboxes. CrashTextTest needs no
// store and calls the text functions directly.
class SearchTest : public BackendTest {};

// The fields overwrite members of kDocument as JSON strings, and an empty map posts the document
// as it is. A refused post gives the negated HTTP status, so 400 becomes -400, which cannot be
// taken for an id.
long post(const Inbox& inbox, const std::map<std::string, std::string>& fields) {
  json doc = json::parse(kDocument);
  for (const auto& f : fields) doc[f.first] = f.second;
  const HttpReply r = http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders);
  return r.status == 200 ? json::parse(r.body).at("id").get<long>() : -static_cast<long>(r.status);
}

// An error comes back as an object with status and body instead of throwing. Polls can read
// value("total", 0) from it and try again, while at("reports") would throw, so the loops below
// check contains first.
json api(const Inbox& inbox, const std::string& path) {
  const HttpReply r = inbox.get(path);
  return r.status == 200 ? json::parse(r.body) : json{{"status", r.status}, {"body", r.body}};
}

bool eventually(const std::function<bool()>& done, int seconds = 15) {
  // Fifteen seconds are 15 * 20 = 300 tries with 50 ms between them; the time done() itself takes
  // comes on top.
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The background pass makes the words and folded names of reports in their
// order: once the last one's are there, all are.
void wait_for_words(const Inbox& inbox, const std::string& query) {
  // ASSERT_TRUE returns from this helper alone: after a timeout the failure is recorded, but the
  // calling test runs on. The query must match only a report posted last, or it proves nothing
  // about the others.
  ASSERT_TRUE(eventually([&] { return api(inbox, "/api/reports?" + query).value("total", 0) >= 1; }))
      << "no words within 15 s for " << query;
}

// A set drops the list's order and would merge an id listed twice, so the paging tests count in a
// multiset instead.
std::set<long> ids_of(const json& list) {
  std::set<long> out;
  for (const json& r : list.at("reports")) out.insert(r.at("id").get<long>());
  return out;
}

// What readers of Chinese, Japanese, Korean and Russian type finds what
// they mean, inside sentences written without spaces.
TEST_P(SearchTest, WordsAndNamesAreFoundInEveryScript) {
  Inbox inbox({"--db=" + database()});
  const std::vector<std::map<std::string, std::string>> reports = {
      {{"title", "进入游戏后闪退"}, {"content", "每次打开公会大厅就闪退了，很烦"}, {"playername", "风之子"}},  // 1
      {{"title", "公会任务"}, {"content", "大厅里人太多"}, {"playername", "Ваня"}},  // 2: 公会 and 大厅 apart
      {{"title", "ログインできません"}, {"content", "サーバーに接続できない"}, {"playername", "ΣΟΦΊΑ"}},  // 3
      {{"title", "게임이 자꾸 꺼져요"}, {"content", "서버가 불안정합니다"}, {"playername", "ＡＢＣ"}},  // 4: full-width
      {{"title", "闪退bug在Windows11"}, {"content", "GPU 驱动 crash"}, {"playername", "ваня"}},         // 5
      {{"title", "Crash on loading"}, {"content", "plain latin words"}, {"playername", "Straße"}},      // 6
  };
  std::vector<long> ids;
  for (const auto& r : reports) ids.push_back(post(inbox, r));
  // Of the six reports only the last has the word latin, so finding it means that the five before
  // it are ready too.
  wait_for_words(inbox, "text=latin");
  // In a query + stands for a space, a leading - excludes and %22 is a double quote. So
  // text=大厅+-公会大厅 starts from {1, 2}, the reports with 大厅, and drops 1, whose content has the
  // longer run, which leaves {2}.
  const struct {
    const char* query;
    std::set<long> found;  // by their place above, from 1
  } cases[] = {
      {"text=闪退", {1, 5}},        {"text=公会大厅", {1}},  {"text=%22公会大厅%22", {1}}, {"text=大厅", {1, 2}},
      {"text=闪", {1, 5}},          {"text=厅", {1, 2}},     {"text=游戏", {1}},           {"text=会大", {1}},
      {"text=大厅+-公会大厅", {2}}, {"text=ログイン", {3}},  {"text=接続", {3}},           {"text=サーバー", {3}},
      {"text=서버", {4}},           {"text=꺼져", {4}},      {"text=闪退bug", {5}},        {"text=windows11", {5}},
      {"text=驱动+crash", {5}},     {"text=crash", {5, 6}},  {"text=公会大厅任务", {}},    {"text=退出", {}},
      {"player=ваня", {2, 5}},      {"player=ВАНЯ", {2, 5}}, {"player=σοφία", {3}},        {"player=abc", {4}},
      {"player=ＡＢ", {4}},         {"player=STRASSE", {6}}, {"player=风之", {1}},         {"player=Ван", {2, 5}},
  };
  for (const auto& c : cases) {
    const json r = api(inbox, std::string("/api/reports?") + c.query);
    ASSERT_TRUE(r.contains("reports")) << c.query << ": " << r.dump();
    std::set<long> expected;
    // Places count from 1 and the vector from 0: place 5 is ids[4].
    for (long place : c.found) expected.insert(ids[static_cast<std::size_t>(place - 1)]);
    EXPECT_EQ(ids_of(r), expected) << c.query;
  }
}

// "This player's reports" goes by the player's id and account: another
// player of the same name, or of a name that holds it, is not listed.
TEST_P(SearchTest, APlayersReportsAreTheirIdsNotTheirNamesParts) {
  Inbox inbox({"--db=" + database()});
  // The namesake has the same name but id 777, and the longer name comes with the same id 501. A
  // filter by name alone would list the first, one by id alone the second, so both have to match.
  const long mine1 = post(inbox, {{"playername", "风之子"}, {"playerid", "501"}, {"title", "one"}});
  const long namesake = post(inbox, {{"playername", "风之子"}, {"playerid", "777"}, {"title", "two"}});
  const long longer = post(inbox, {{"playername", "风之子2"}, {"playerid", "501"}, {"title", "three"}});
  const long mine2 = post(inbox, {{"playername", "风之子"}, {"playerid", "501"}, {"title", "four"}});
  const HttpReply page = inbox.get("/reports/" + std::to_string(mine1));
  const std::size_t at = page.body.find("id=\"player-link\" href=\"");
  ASSERT_NE(at, std::string::npos);
  std::string link = page.body.substr(at + 23, page.body.find('"', at + 23) - at - 23);
  // The href is escaped for HTML: a=1&amp;b=2 has to become a=1&b=2 before it can be requested.
  for (std::size_t amp; (amp = link.find("&amp;")) != std::string::npos;) link.replace(amp, 5, "&");
  const HttpReply list = inbox.get(link);
  ASSERT_EQ(list.status, 200) << link;
  for (long id : {mine1, mine2}) {
    // The closing quote is part of the search: without it /reports/1 would also be found in a link
    // to /reports/12.
    EXPECT_NE(list.body.find("href=\"/reports/" + std::to_string(id) + "\""), std::string::npos) << link;
  }
  for (long id : {namesake, longer}) {
    EXPECT_EQ(list.body.find("href=\"/reports/" + std::to_string(id) + "\""), std::string::npos) << link;
  }
  // The API takes the same filters.
  const std::string query = link.substr(link.find('?'));
  EXPECT_EQ(ids_of(api(inbox, "/api/reports" + query)), (std::set<long>{mine1, mine2})) << query;
}

// Every order the API offers pages by its cursor: reports that arrive
// between two pages neither repeat a report nor hide one.
TEST_P(SearchTest, CursorsPageEveryOrderWithoutRepeatsOrLosses) {
  Inbox inbox({"--db=" + database()});
  const char* players[] = {"mia", "Bo", "ann", "bo", "Zed", "ann"};
  std::set<long> before;
  // Eighteen reports share 5 titles, 2 games and 3 types. With 6 to a page, a page can end inside
  // a run of equal keys, such as the 9 reports of one game, so a cursor that held the sort key
  // alone would repeat or skip some.
  for (int i = 0; i < 18; ++i) {
    before.insert(post(inbox, {{"playername", players[i % 6]},
                               {"title", std::string(1, static_cast<char>('a' + i % 5))},
                               {"gamename", i % 2 ? "G1" : "G2"},
                               {"type", std::to_string(i % 3)}}));
  }
  int extra = 0;
  for (const char* sort : {"received", "player", "game", "type", "title", "state"}) {
    for (const char* dir : {"desc", "asc"}) {
      std::string next = std::string("/api/reports?per_page=6&sort=") + sort + "&dir=" + dir;
      std::multiset<long> seen;
      for (int pages = 0; !next.empty() && pages < 100; ++pages) {
        const json page = api(inbox, next);
        ASSERT_TRUE(page.contains("reports")) << next << ": " << page.dump();
        for (const json& r : page.at("reports")) seen.insert(r.at("id").get<long>());
        next = page.value("next", "");
        // Reports that sort before, among and after the pages already read.
        if (pages >= 3) continue;
        // Nothing is posted after the third page, so the list stops growing and the paging can
        // end. Each order adds at most 9 reports, so the 12 orders take the list from 18 to at
        // most 126, or 21 pages of 6, well under the bound of 100.
        for (const char* p : {"aaa", "mia", "zzz"})
          post(inbox, {{"playername", p}, {"title", "c"}, {"gamename", "G1"}});
        extra += 3;
      }
      EXPECT_TRUE(next.empty()) << sort << " " << dir << ": pages did not end";
      for (long id : seen) EXPECT_EQ(seen.count(id), 1u) << sort << " " << dir << ": " << id << " repeated";
      // Only the first 18 have to appear. A report posted between pages may sort before the cursor
      // and be missed, but it may not come twice.
      for (long id : before) EXPECT_EQ(seen.count(id), 1u) << sort << " " << dir << ": " << id << " lost";
    }
  }
  EXPECT_GT(extra, 0);
  // A cursor is the list's own, for its order, and not changed.
  const json first = api(inbox, "/api/reports?per_page=2&sort=player");
  const std::string cursor =
      first.at("next").get<std::string>().substr(first.at("next").get<std::string>().find("cursor=") + 7);
  for (const std::string& bad : std::vector<std::string>{
           "/api/reports?sort=title&cursor=" + cursor, "/api/reports?sort=player&dir=asc&cursor=" + cursor,
           "/api/reports?sort=player&cursor=zz" + cursor, "/api/reports?sort=player&cursor=" + cursor + "0",
           std::string("/api/reports?sort=player&cursor="), "/api/reports?sort=player&cursor=" + std::string(5000, 'a'),
           "/api/groups?cursor=" + cursor, std::string("/api/reports?sort=player&before=5")}) {
    EXPECT_EQ(inbox.get(bad).status, 400) << bad.substr(0, 200);
  }
  // The unchanged cursor is still taken, so the refusals above come from the changes and not from
  // a cursor that had run out.
  EXPECT_EQ(inbox.get("/api/reports?sort=player&cursor=" + cursor).status, 200);
}

TEST_P(SearchTest, TheApiRefusesParametersItDoesNotKnow) {
  Inbox inbox({"--db=" + database()});
  post(inbox, {});
  // A parameter the API does not know is refused even on a single report, while the HTML pages
  // ignore it. The two lists differ as well: /api/reports takes page, /api/groups does not.
  const struct {
    const char* path;
    long status;
  } cases[] = {
      {"/api/reports?plyer=bob", 400},
      {"/api/reports?player=bob", 200},
      {"/api/groups?page=2", 400},
      {"/api/groups?txt=a", 400},
      {"/api/groups?text=a&sort=id", 200},
      {"/?plyer=bob", 200},
      {"/groups?page=2", 200},
      {"/api/reports?page=2&per_page=1&dir=asc", 200},
      {"/api/reports/1?x=1", 400},
      {"/api/reports/1", 200},
      {"/reports/1?x=1", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(inbox.get(c.path).status, c.status) << c.path;
}

// The groups' pages by cursor: groups that a new report makes between two
// pages repeat none and hide none.
TEST_P(SearchTest, GroupCursorsPageWithoutRepeatsOrLosses) {
  Inbox inbox({"--db=" + database()});
  std::vector<long> reports;
  for (int i = 0; i < 9; ++i) {
    // Each title is posted i % 3 + 1 times, so the counts run 1, 2, 3 and start over: 18 reports
    // in 9 groups, with three groups tied at each count.
    for (int n = 0; n <= i % 3; ++n)
      reports.push_back(post(inbox, {{"title", "problem " + std::string(1, static_cast<char>('a' + i))}}));
  }
  ASSERT_TRUE(eventually([&] { return api(inbox, "/api/groups").value("total", 0) == 9; }));
  std::set<long> before;
  const json all = api(inbox, "/api/groups?per_page=50");
  for (const json& g : all.at("groups")) before.insert(g.at("id").get<long>());
  int made = 0;
  for (const char* sort : {"last", "count", "first", "id"}) {
    std::string next = std::string("/api/groups?per_page=3&sort=") + sort;
    std::multiset<long> seen;
    for (int pages = 0; !next.empty() && pages < 40; ++pages) {
      const json page = api(inbox, next);
      ASSERT_TRUE(page.contains("groups")) << next << ": " << page.dump();
      for (const json& g : page.at("groups")) seen.insert(g.at("id").get<long>());
      next = page.value("next", "");
      const long id = post(inbox, {{"title", "new problem " + std::to_string(++made)}});
      // Placed before the second page at least; later ones as the pass comes.
      if (pages == 0) {
        // A group of 0 means not placed yet. Waiting after the first page makes sure that in each
        // order a group is added while there are pages left to read.
        ASSERT_TRUE(
            eventually([&] { return api(inbox, "/api/reports/" + std::to_string(id)).value("group", 0) != 0; }));
      }
    }
    for (long id : seen) EXPECT_EQ(seen.count(id), 1u) << sort << ": group " << id << " repeated";
    for (long id : before) EXPECT_EQ(seen.count(id), 1u) << sort << ": group " << id << " lost";
  }
}

// A driver module named in a report's failure line finds the report on the
// list and its group on the groups page.
TEST_P(SearchTest, CrashDataIsSearchableFromTheListAndTheGroups) {
  TempDir storage("storage");
  // Both reports below have the same title, so only this log tells them apart. The logurl of the
  // first ends in a.zip, the archive's name in the storage directory.
  stored_entry_zip({{"Logs\\game.log", "12:00:01 INFO start\n12:00:03 FATAL device removed in nvwgf2umx.dll+0x1f3a\n"}},
                   storage.path() / "a.zip");
  Inbox inbox({"--db=" + database(), "--storage=" + storage.str()});
  const long crashed = post(inbox, {{"title", "game closes"}, {"logurl", "ftp://h/a.zip"}});
  const long plain = post(inbox, {{"title", "game closes"}});
  ASSERT_TRUE(eventually([&] { return api(inbox, "/api/reports?text=nvwgf2umx").value("total", 0) == 1; }))
      << "the failure line's words are searched";
  EXPECT_EQ(ids_of(api(inbox, "/api/reports?text=nvwgf2umx+dll")), (std::set<long>{crashed}));
  EXPECT_EQ(ids_of(api(inbox, "/api/reports?text=%22device+removed%22")), (std::set<long>{crashed}));
  const int64_t group = api(inbox, "/api/reports/" + std::to_string(crashed)).at("group");
  const json groups = api(inbox, "/api/groups?text=nvwgf2umx");
  ASSERT_EQ(groups.at("groups").size(), 1u) << groups.dump();
  EXPECT_EQ(groups.at("groups")[0].at("id"), group);
  EXPECT_NE(api(inbox, "/api/reports/" + std::to_string(plain)).at("group"), group);
  const HttpReply page = inbox.get("/groups?text=NVWGF2UMX");
  EXPECT_NE(page.body.find("href=\"/groups/" + std::to_string(group) + "\""), std::string::npos);
  EXPECT_EQ(api(inbox, "/api/groups?text=closes").at("groups").size(), 2u) << "titles are searched as before";
}

// A database of the schema before: its names folded and its CJK words
// made again by the schema's later work, in the background.
TEST_P(SearchTest, AnOlderSchemasNamesAndWordsAreMadeAgain) {
  {
    Inbox inbox({"--db=" + database()});
    post(inbox, {{"playername", "Ваня"}, {"title", "进入游戏后闪退"}});
    wait_for_words(inbox, "player=%D0%B2%D0%B0%D0%BD%D1%8F");  // its words made, then made as before below
  }
  // Both lists drop the crash text, remake the words from the title alone and set the version to
  // 11, so that the next start has the work to do again. The title 进入游戏后闪退 has no spaces, so
  // splitting at spaces leaves it one word and 闪退 is not among the words until they are rebuilt.
  const std::vector<std::string> older =
      postgres_ ? std::vector<std::string>{"ALTER TABLE reports DROP COLUMN crash_text, DROP COLUMN player_folded",
                                           "ALTER TABLE report_groups DROP COLUMN crash_text",
                                           "UPDATE reports SET words = title,"
                                           " lexemes = array_to_tsvector(string_to_array(title, ' '))",
                                           "UPDATE inbox_schema SET version = 11"}
                : std::vector<std::string>{"ALTER TABLE reports DROP COLUMN crash_text",
                                           "ALTER TABLE report_groups DROP COLUMN crash_text",
                                           "DELETE FROM reports_players",
                                           "INSERT INTO reports_players (rowid, name) SELECT id, playername FROM reports",
                                           "DELETE FROM reports_words",
                                           "INSERT INTO reports_words (rowid, words) SELECT id, title FROM reports",
                                           "PRAGMA user_version = 11"};
  run_on_store(older);
  // A fatal failure inside a helper does not end the test. Without this check an inbox would start
  // on a store that may be half changed.
  if (HasFailure()) return;
  Inbox inbox({"--db=" + database()});
  ASSERT_TRUE(inbox.output_gets("later work is done", 10)) << inbox.output();
  for (const char* query : {"player=%D0%B2%D0%B0%D0%BD%D1%8F", "text=%E9%97%AA%E9%80%80"}) {  // ваня, 闪退
    EXPECT_EQ(api(inbox, std::string("/api/reports?") + query).value("total", 0), 1) << query;
  }
}

// A dump's exception and modules are words of the report, each once.
TEST(CrashTextTest, ADumpsSiteIsSearchedByItsExceptionAndModules) {
  inbox::CrashSite site;
  site.code = 0xC0000005;
  site.code_name = "EXCEPTION_ACCESS_VIOLATION";
  site.module = "nvwgf2umx.dll";
  // The driver module is both the site's module and the first frame, and Game.exe has two frames,
  // yet the text below names each once. Function names follow the modules, and the offsets are
  // left out.
  site.frames = {{"nvwgf2umx.dll", 0x1f3a, "", 0, true},
                 {"Game.exe", 0x42, "Renderer::Present", 8, false},
                 {"Game.exe", 0x99, "", 0, true}};
  const std::string text = inbox::crash_text("12:00:03 FATAL device removed", &site);
  EXPECT_EQ(text,
            "12:00:03 FATAL device removed\nEXCEPTION_ACCESS_VIOLATION 0xc0000005\nnvwgf2umx.dll\nGame.exe\n"
            "Renderer::Present");
  const std::string words = inbox::index_words("title", "", "", text);
  // The spaces on both sides make this a match of whole words. EXCEPTION_ACCESS_VIOLATION has to
  // be split at its underscores, and Renderer::Present at its colons and lowercased.
  for (const char* w : {"nvwgf2umx", "access", "violation", "0xc0000005", "renderer", "present", "game", "removed"}) {
    EXPECT_NE((" " + words + " ").find(std::string(" ") + w + " "), std::string::npos) << w << " in " << words;
  }
  // With no name, module or frames only the code is left, and with no site only the line; neither
  // gets a stray line break.
  inbox::CrashSite unknown;
  unknown.code = 0xE06D7363;
  EXPECT_EQ(inbox::crash_text("", &unknown), "0xe06d7363");
  EXPECT_EQ(inbox::crash_text("line"), "line");
}

SNAGPOST_BACKENDS(SearchTest);

}  // namespace
