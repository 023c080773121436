// snagpost-inbox as a running service, and the tool posting to it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "tests/support/ci.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/inbox_process.h"
#include "tests/inbox/zip_fixture.h"
#include "tests/support/ftp_server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace {

using namespace testsupport;

// The same service on either store.
class InboxServiceTest : public BackendTest {
 protected:
  // Appends the store under test to a test's own flags. Inbox sees the --db= entry and then leaves
  // out the database file of its own folder, so the data belongs to the test and not to one Inbox:
  // a second Inbox started with the same flags finds the reports of the first.
  std::vector<std::string> with_db(std::vector<std::string> flags = {}) const {
    flags.push_back("--db=" + database());
    return flags;
  }
};

// The id 1 in the answer relies on an empty store at the start of the test. The content's <br> is
// stored as it was sent, and the page shows it as a line break rather than as escaped text.
TEST_P(InboxServiceTest, StoresAReportAndAnswersWithItsId) {
  Inbox inbox(with_db());
  HttpReply r = http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"code", 0}, {"id", 1}}));

  // The listing is a staff request, so it goes through get(), which adds the bearer token; the
  // post above went without one.
  HttpReply list = inbox.get("/api/reports");
  ASSERT_EQ(list.status, 200);
  auto j = nlohmann::json::parse(list.body);
  EXPECT_EQ(j.at("total"), 1);
  EXPECT_EQ(j.at("reports").at(0).at("content"), "first<br>second");
  EXPECT_EQ(j.at("reports").at(0).at("sender"), "127.0.0.1");
  HttpReply page = inbox.get("/reports/1");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("first<br>second"), std::string::npos);
  EXPECT_NE(page.body.find("This report names no log archive."), std::string::npos);
}

TEST_P(InboxServiceTest, BadRequestsGetClearErrorsAndAreNotStored) {
  // The limit lies between the bodies used here: kDocument fits, so its PUT is refused for the
  // method (405), while the title of 3000 characters goes over it and gets 413.
  Inbox inbox(with_db({"--max-body=2000"}));
  struct Case {
    // The three 400s are JSON cut short, a title that is no string, and a document that is no
    // object. The long report number does not fit in 64 bits and must read as a report that does
    // not exist, not as a failure of the service.
    std::string method, path, body;
    long status;
  } cases[] = {{"POST", "/feedback", "{\"title\":", 400},
               {"POST", "/feedback", "{\"title\":5}", 400},
               {"POST", "/feedback", "[]", 400},
               {"POST", "/feedback", "{\"title\":\"" + std::string(3000, 'x') + "\"}", 413},
               {"GET", "/feedback", "", 405},
               {"PUT", "/feedback", kDocument, 405},
               {"GET", "/reports/42", "", 404},
               {"GET", "/reports/99999999999999999999999", "", 404},
               {"GET", "/reports/7/archive", "", 404}};
  for (const Case& c : cases) {
    std::vector<std::string> headers = kToolHeaders;
    // The staff pages among the paths need the token; without it their 404 could not be told from
    // a refusal to let the client in.
    headers.push_back(inbox.bearer());
    HttpReply r = http_request(c.method, inbox.url(c.path), c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 20);
    // Both parse() and at() throw, so this one check covers a body that is not JSON as well as an
    // object without an "error" member.
    EXPECT_NO_THROW(nlohmann::json::parse(r.body).at("error")) << r.body;
  }
  EXPECT_EQ(nlohmann::json::parse(inbox.get("/api/reports").body).at("total"), 0);
}

// Twenty clients post ten reports each at the same time. Title and content are both derived from
// the client and post numbers, so a report read back can be checked on its own, in whatever order
// the posts were stored.
TEST_P(InboxServiceTest, ConcurrentPostsAreAllStoredUnmixed) {
  Inbox inbox(with_db());
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int c = 0; c < 20; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 10; ++i) {
        nlohmann::json doc = nlohmann::json::parse(kDocument);
        doc["title"] = "client " + std::to_string(c) + " post " + std::to_string(i);
        // Length and letter together identify the post: client 12's post 3 is 223 times 'm' (100 +
        // 120 + 3). The lengths run from 100 to 299 without a repeat, so content stored under
        // another post's title shows up below.
        doc["content"] = std::string(static_cast<std::size_t>(100 + c * 10 + i), static_cast<char>('a' + c));
        // Successes are counted in an atomic and compared after the join, so that a failed post
        // does not end its thread early and the total tells how many were lost.
        if (http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 200);
  auto j = nlohmann::json::parse(inbox.get("/api/reports?page=1&per_page=200").body);
  EXPECT_EQ(j.at("total"), 200);
  EXPECT_EQ(j.at("reports").size(), 200u) << "a page of per_page reports";
  EXPECT_EQ(nlohmann::json::parse(inbox.get("/api/reports?per_page=500").body).at("per_page"), 200) << "capped";
  // A set, because a report shown on two pages must not make up for one that is missing: a repeat
  // leaves the size below 200.
  std::set<std::string> titles;
  // No per_page here, so this walks pages of the default size. Four of them have to hold the 200
  // reports, which needs a default of at least 50.
  for (int page = 1; page <= 4; ++page) {
    auto p = nlohmann::json::parse(inbox.get("/api/reports?page=" + std::to_string(page)).body);
    for (const auto& r : p.at("reports")) {
      const std::string title = r.at("title");
      // Skips the seven characters of "client "; stoi then stops at the blank before "post". The
      // post number is what follows the last blank.
      const int c = std::stoi(title.substr(7));
      const int i = std::stoi(title.substr(title.rfind(' ') + 1));
      EXPECT_EQ(r.at("content"), std::string(static_cast<std::size_t>(100 + c * 10 + i), static_cast<char>('a' + c)));
      titles.insert(title);
    }
  }
  EXPECT_EQ(titles.size(), 200u);
}

TEST_P(InboxServiceTest, StopsCleanlyOnSigterm) {
  Inbox inbox(with_db());
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders).status, 200);
  inbox.child().stop();
  EXPECT_NE(inbox.output().find("snagpost-inbox stopped"), std::string::npos) << inbox.output();
  // A new process on the same database, with a folder and port of its own: the report must have
  // reached the store, not just the memory of the first process.
  Inbox again(with_db());
  EXPECT_EQ(nlohmann::json::parse(again.get("/api/reports").body).at("total"), 1);
}

TEST_P(InboxServiceTest, TheToolsReportWithItsArchive) {
  const std::string reason = FtpServer::unavailable_reason();
  if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI("no FTP daemon here: " << reason);
  FtpServer ftp;
  // The inbox looks for archives in the folder the FTP server stores into, so what the tool
  // uploads is what the report page opens, with no copying in between.
  Inbox inbox(with_db({"--storage=" + ftp.user_root().string()}));
  TempDir work("inbox-run");
  // The sizes 5 and 4 expected in the page's table are those of "hello" and "bold". The file name
  // with <b> shows that entry names are escaped like the title.
  make_tree(work.path() / "Logs", {{"client.log", "hello"}, {"sub/<b>.log", "bold"}});
  RunOptions o;
  o.cwd = work.str();
  o.env = {{"SNAGPOST_FTP_PASSWORD", FtpServer::kPassword}};
  ProcessResult r = run_snagpost({"-api=" + inbox.url("/feedback"), "-ftp=" + ftp.address() + "/logs", "-log=Logs",
                                  "-account=player1", "-title=<i>Crash</i>", "-content=a\nb"},
                                 o);
  // An ASSERT, since the checks below read report 1, which exists only if the tool's post got
  // through.
  ASSERT_NE(r.out.find("Submit feedback result[{\"code\":0,\"id\":1}].\n"), std::string::npos) << r.out;

  HttpReply page = inbox.get("/reports/1");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("&lt;i&gt;Crash&lt;/i&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("a<br>b"), std::string::npos);
  EXPECT_NE(page.body.find(">Logs\\client.log</a></td><td>5</td>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(">Logs\\sub\\&lt;b&gt;.log</a></td><td>4</td>"), std::string::npos);

  const std::vector<fs::path> stored = ftp.stored("logs");
  ASSERT_EQ(stored.size(), 1u);
  HttpReply download = inbox.get("/reports/1/archive");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.content_type, "application/zip");
  // The download must be the stored file byte for byte, not an archive packed anew.
  EXPECT_EQ(download.body, read_file(stored[0]));
}

SNAGPOST_BACKENDS(InboxServiceTest);

}  // namespace

namespace {

using namespace testsupport;

// The viewer and the triage desk as a client sees them, on either store.
class InboxDeskTest : public BackendTest {};


TEST_P(InboxDeskTest, LogsOpenInTheBrowserAndStateChangesNeedTheFormToken) {
  TempDir storage("storage");
  std::string big;
  while (big.size() < (3u << 20)) big += "12:00 INFO a line of a long log " + std::to_string(big.size()) + "\n";
  stored_entry_zip({{"Logs\\a.log", "one\nERROR two\n"}, {"Logs\\big.log", big}}, storage.path() / "logs.zip");
  // A copy with the first entry's data broken.
  std::string broken = read_file(storage.path() / "logs.zip");
  // The name has 10 characters and the entry's data follows it directly, uncompressed, so the data
  // starts 10 bytes after the match. The first match is the entry's own header, as a zip's
  // directory stands at its end. Inverting 8 of the 14 bytes leaves names and sizes whole but
  // breaks the checksum.
  const std::size_t data = broken.find("Logs\\a.log") + 10;
  for (std::size_t i = data; i < data + 8; ++i) broken[i] = static_cast<char>(~broken[i]);
  write_file(storage.path() / "broken.zip", broken);
  // Inbox takes the last entry of the list for bearer(), so kStaffToken has to stay last: plain
  // get() calls use it, while alice and bob are named by their own headers.
  Inbox inbox({"--db=" + database(), "--storage=" + storage.str()},
              {{"SNAGPOST_INBOX_TOKEN", "alice:tok-a,bob:tok-b," + kStaffToken}});
  // The order gives the ids used below: report 1 has the good archive, report 2 the broken one.
  for (const char* zip : {"logs", "broken"}) {
    nlohmann::json doc = nlohmann::json::parse(kDocument);
    doc["logurl"] = std::string("ftp://h/") + zip + ".zip";
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);
  }
  const HttpReply log = inbox.get("/reports/1/entries/0");
  EXPECT_NE(log.body.find("<tr id=\"L2\" class=\"error marked\">"), std::string::npos) << log.body.substr(0, 3000);
  const HttpReply long_log = inbox.get("/reports/1/entries/1");
  EXPECT_NE(long_log.body.find("id=\"end-view\""), std::string::npos);
  // The log has some eighty thousand lines, and a table row for each would take far more room than
  // the text, so the page has to show a part of it.
  EXPECT_LT(long_log.body.size(), 8u << 20);
  const HttpReply raw = inbox.get("/reports/1/entries/1/raw");
  EXPECT_EQ(raw.body, big) << "the whole entry downloads";
  EXPECT_NE(raw.header("Content-Disposition").find("big.log"), std::string::npos);
  EXPECT_NE(inbox.get("/reports/2/entries/0").body.find("id=\"damaged\""), std::string::npos);
  EXPECT_EQ(inbox.get("/reports/1/entries/9").status, 404);

  // A state change needs the same origin and this staff member's own form
  // token, which the page carries.
  const HttpReply page = inbox.get("/reports/1", {"Authorization: Bearer tok-a"});
  const std::size_t at = page.body.find("name=\"csrf\" value=\"");
  ASSERT_NE(at, std::string::npos);
  // The text searched for is 19 characters long, so the token starts at + 19; it is 64 characters.
  const std::string token = page.body.substr(at + 19, 64);
  // get() puts its own token behind the one passed, so here and for alice's page the first
  // Authorization line has to decide who is asking.
  const HttpReply bobs = inbox.get("/reports/1", {"Authorization: Bearer tok-b"});
  EXPECT_EQ(bobs.body.find(token), std::string::npos) << "a form token is bound to its staff member";
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string alice = "Authorization: Bearer tok-a";
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(inbox.port());
  const std::string good = "state=in+progress&note=driver+%3Cb%3E&csrf=" + token;
  // A 403 is about who sends the form and from where, a 400 about what it says. The rows for 400
  // therefore carry alice's valid token and origin, so that nothing but the value can be the
  // reason. The accepted row comes last and answers with a redirect.
  const struct {
    std::string body;
    std::vector<std::string> headers;
    long status;
  } changes[] = {
      {good, {form}, 403},                                                  // no token
      {good, {form, "Authorization: Bearer tok-b"}, 403},                   // another staff member's form
      {"state=done&csrf=forged", {form, alice}, 403},
      {good, {form, alice, "Origin: http://127.0.0.1:1"}, 403},             // another port of this host
      {good, {form, alice, "Sec-Fetch-Site: same-site"}, 403},
      {"state=lost&csrf=" + token, {form, alice, origin}, 400},
      {"state=done&note=a%00b&csrf=" + token, {form, alice, origin}, 400},  // NUL
      {"state=done&note=%FF&csrf=" + token, {form, alice, origin}, 400},    // not UTF-8
      {good, {form, alice, origin, "Sec-Fetch-Site: same-origin"}, 303},
  };
  for (const auto& c : changes) {
    EXPECT_EQ(http_request("POST", inbox.url("/reports/1/state"), c.body, c.headers).status, c.status) << c.body;
  }
  const auto list = nlohmann::json::parse(inbox.get("/api/reports?state=in+progress").body);
  ASSERT_EQ(list.at("total"), 1);
  EXPECT_EQ(list.at("reports").at(0).at("note"), "driver <b>");
  EXPECT_EQ(list.at("reports").at(0).at("changed_by"), "alice");

  const auto exported = nlohmann::json::parse(inbox.get("/export.json?logs=1").body);
  // The report with the damaged archive is in the export too, even when logs are asked for.
  EXPECT_EQ(exported.size(), 2u);
  // The overview counts what the grouping pass has placed, a moment after the post.
  HttpReply overview;
  for (int i = 0; i < 200; ++i) {
    overview = inbox.get("/overview");
    if (overview.body.find("data-count=\"2\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(overview.status, 200);
  EXPECT_NE(overview.body.find("data-count=\"2\""), std::string::npos);
  // The two reports differ in nothing but their logurl, so they fall into one group, which is the
  // first.
  EXPECT_NE(overview.body.find("href=\"/groups/1\""), std::string::npos) << "the largest groups are linked";
}

SNAGPOST_BACKENDS(InboxDeskTest);

// The log viewer reads a log as staff do: by its level words, from its end
// when it is long, with escapes gone and in the code page it is written in.
TEST(InboxLogViewerTest, LevelsTheEndOfALongLogAndCodePages) {
  TempDir storage("storage");
  const std::string game_log =
      "10:00:01 INFO loaded 40 maps, errors=0\n"          // 1: a count, not a level
      "10:00:02 WARN shader cache cold\n"                 // 2
      "10:00:03 \x1b[31mERROR\x1b[0m device lost\n"       // 3: coloured for a console
      "10:00:04 INFO retrying\n"                          // 4
      "[E] render thread stalled\n"                       // 5
      "10:00:06 FATAL out of memory\n";                   // 6
  std::string long_log = "00001 ERROR early failure\n";
  for (int i = 2; i < 5000; ++i) long_log += std::to_string(100000 + i).substr(1) + " INFO frame\n";
  long_log += "05000 FATAL crash at the end\n";
  // "\xD6\xD0\xCE\xC4" is GBK for 中文, in a log and in an entry's name.
  const std::string gbk_log = "10:00:01 INFO \xD6\xD0\xCE\xC4 ok\n10:00:02 ERROR \xD6\xD0\xCE\xC4 failed\n";
  stored_entry_zip({{"game.log", game_log}, {"long.log", long_log}, {"gbk.log", gbk_log}}, storage.path() / "logs.zip");
  // Without --db the Inbox makes a database in its own folder; these tests run once, not per
  // store.
  Inbox inbox({"--storage=" + storage.str()});
  nlohmann::json doc = nlohmann::json::parse(kDocument);
  doc["logurl"] = "ftp://h/logs.zip";
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);

  const std::string page = inbox.get("/reports/1/entries/0?find=retrying+device").body;
  EXPECT_NE(page.find("<tr id=\"L1\"><td"), std::string::npos) << "errors=0 is not marked";
  // A warning gets its colour class but is not "marked": the links from error to error pass over
  // it.
  EXPECT_NE(page.find("<tr id=\"L2\" class=\"warn\">"), std::string::npos);
  EXPECT_NE(page.find("<tr id=\"L5\" class=\"error marked\">"), std::string::npos);
  EXPECT_NE(page.find("<tr id=\"L6\" class=\"fatal marked\">"), std::string::npos);
  EXPECT_EQ(page.find("\x1b"), std::string::npos) << "escapes are dropped";
  // The whole colour sequence has to go, not just the escape byte, or "[31m" would stand before
  // ERROR.
  EXPECT_NE(page.find("10:00:03 ERROR device lost"), std::string::npos);
  // Each marked line links to the marked lines before and after it.
  const std::size_t l5 = page.find("<tr id=\"L5\"");
  const std::string row5 = page.substr(l5, page.find("</tr>", l5) - l5);
  EXPECT_NE(row5.find("class=\"previous-marked\" href=\"/reports/1/entries/0?from=1&amp;find="), std::string::npos) << row5;
  EXPECT_NE(row5.find("#L3\""), std::string::npos) << row5;
  EXPECT_NE(row5.find("#L6\""), std::string::npos) << row5;
  // A search hit on a marked line is shown as both.
  const std::string hit = inbox.get("/reports/1/entries/0?find=DEVICE").body;
  EXPECT_NE(hit.find("<tr id=\"L3\" class=\"error marked found\">"), std::string::npos);
  const std::string errors_only = inbox.get("/reports/1/entries/0?level=error").body;
  EXPECT_EQ(errors_only.find("id=\"L2\""), std::string::npos);
  EXPECT_EQ(errors_only.find("id=\"L4\""), std::string::npos);
  for (const char* line : {"id=\"L3\"", "id=\"L5\"", "id=\"L6\""}) EXPECT_NE(errors_only.find(line), std::string::npos) << line;

  // A long log opens at its end, where the crash is; the first error and a
  // search still cover all of it.
  const std::string end = inbox.get("/reports/1/entries/1?find=early").body;
  EXPECT_NE(end.find("id=\"end-view\""), std::string::npos);
  EXPECT_NE(end.find("<tr id=\"L5000\" class=\"fatal marked\">"), std::string::npos);
  EXPECT_EQ(end.find("id=\"L1\""), std::string::npos);
  EXPECT_NE(end.find("First line with an error: 1</a> (2 in all)"), std::string::npos);
  EXPECT_NE(end.find("the first is 1</a>"), std::string::npos);
  EXPECT_NE(end.find("id=\"previous-marked\""), std::string::npos) << "the error before the page is linked";
  // An explicit from= wins over opening at the end.
  const std::string start = inbox.get("/reports/1/entries/1?from=1").body;
  EXPECT_NE(start.find("<tr id=\"L1\" class=\"error marked\">"), std::string::npos);
  EXPECT_NE(start.find("id=\"next-marked\" href=\"/reports/1/entries/1?from=4990&amp;charset=WINDOWS-1252#L5000\""),
            std::string::npos);

  // Not UTF-8, and clean in GBK: offered in GBK first.
  const std::string gbk = inbox.get("/reports/1/entries/2").body;
  EXPECT_NE(gbk.find("<option selected>GBK</option>"), std::string::npos);
  // The page itself is UTF-8, so the log's four GBK bytes come out as six.
  EXPECT_NE(gbk.find("ERROR \xE4\xB8\xAD\xE6\x96\x87 failed"), std::string::npos);
}

TEST(InboxLogViewerTest, EntryNamesAreDecodedWithTheViewersCodePage) {
  TempDir storage("storage");
  // An entry name in GBK bytes, as a Chinese Windows tool writes it without the UTF-8 flag.
  write_file(storage.path() / "make.py",
             "import zipfile,sys\n"
             "zipfile.ZipInfo._encodeFilenameFlags = lambda self: (self.filename.encode('cp437'), self.flag_bits)\n"
             "z=zipfile.ZipFile(sys.argv[1],'w')\n"
             "z.writestr(b'\\xd6\\xd0\\xce\\xc4.log'.decode('cp437'),'ok')\nz.close()\n");
  // The script reads the GBK bytes as cp437 and its replaced method writes them back the same way.
  // As cp437 has a character for each byte value, the name reaches the archive unchanged and
  // without the UTF-8 flag.
  run_process({"python3", (storage.path() / "make.py").string(), (storage.path() / "named.zip").string()});
  // With nothing in the archive telling the name's encoding, the service's own setting has to
  // supply it.
  Inbox inbox({"--storage=" + storage.str(), "--log-charset=GBK"});
  nlohmann::json doc = nlohmann::json::parse(kDocument);
  doc["logurl"] = "ftp://h/named.zip";
  ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);
  EXPECT_NE(inbox.get("/reports/1").body.find("\xE4\xB8\xAD\xE6\x96\x87.log"), std::string::npos);
}

}  // namespace
