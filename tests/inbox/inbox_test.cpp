// snagpost-inbox as a running service, and the tool posting to it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "tests/inbox/backend.h"
#include "tests/inbox/inbox_process.h"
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
  std::vector<std::string> with_db(std::vector<std::string> flags = {}) const {
    flags.push_back("--db=" + database());
    return flags;
  }
};

TEST_P(InboxServiceTest, StoresAReportAndAnswersWithItsId) {
  Inbox inbox(with_db());
  HttpReply r = http_request("POST", inbox.url("/feedback"), kDocument, kToolHeaders);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"code", 0}, {"id", 1}}));

  HttpReply list = http_request("GET", inbox.url("/api/reports"));
  ASSERT_EQ(list.status, 200);
  auto j = nlohmann::json::parse(list.body);
  EXPECT_EQ(j.at("total"), 1);
  EXPECT_EQ(j.at("reports").at(0).at("content"), "first<br>second");
  EXPECT_EQ(j.at("reports").at(0).at("sender"), "127.0.0.1");
  HttpReply page = http_request("GET", inbox.url("/reports/1"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("first<br>second"), std::string::npos);
  EXPECT_NE(page.body.find("This report names no log archive."), std::string::npos);
}

TEST_P(InboxServiceTest, BadRequestsGetClearErrorsAndAreNotStored) {
  Inbox inbox(with_db({"--max-body=2000"}));
  struct Case {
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
    HttpReply r = http_request(c.method, inbox.url(c.path), c.body, kToolHeaders);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 20);
    EXPECT_NO_THROW(nlohmann::json::parse(r.body).at("error")) << r.body;
  }
  EXPECT_EQ(nlohmann::json::parse(http_request("GET", inbox.url("/api/reports")).body).at("total"), 0);
}

TEST_P(InboxServiceTest, ConcurrentPostsAreAllStoredUnmixed) {
  Inbox inbox(with_db());
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int c = 0; c < 20; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 10; ++i) {
        nlohmann::json doc = nlohmann::json::parse(kDocument);
        doc["title"] = "client " + std::to_string(c) + " post " + std::to_string(i);
        doc["content"] = std::string(static_cast<std::size_t>(100 + c * 10 + i), static_cast<char>('a' + c));
        if (http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 200);
  auto j = nlohmann::json::parse(http_request("GET", inbox.url("/api/reports?page=1&per_page=500")).body);
  EXPECT_EQ(j.at("total"), 200);
  std::set<std::string> titles;
  for (int page = 1; page <= 4; ++page) {
    auto p = nlohmann::json::parse(http_request("GET", inbox.url("/api/reports?page=" + std::to_string(page))).body);
    for (const auto& r : p.at("reports")) {
      const std::string title = r.at("title");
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
  Inbox again(with_db());
  EXPECT_EQ(nlohmann::json::parse(http_request("GET", again.url("/api/reports")).body).at("total"), 1);
}

TEST_P(InboxServiceTest, TheToolsReportWithItsArchive) {
  const std::string reason = FtpServer::unavailable_reason();
  if (!reason.empty()) GTEST_SKIP() << "no FTP daemon here: " << reason;
  FtpServer ftp;
  Inbox inbox(with_db({"--storage=" + ftp.user_root().string()}));
  TempDir work("inbox-run");
  make_tree(work.path() / "Logs", {{"client.log", "hello"}, {"sub/<b>.log", "bold"}});
  RunOptions o;
  o.cwd = work.str();
  o.env = {{"SNAGPOST_FTP_PASSWORD", FtpServer::kPassword}};
  ProcessResult r = run_snagpost({"-api=" + inbox.url("/feedback"), "-ftp=" + ftp.address() + "/logs", "-log=Logs",
                                  "-account=player1", "-title=<i>Crash</i>", "-content=a\nb"},
                                 o);
  ASSERT_NE(r.out.find("Submit feedback result[{\"code\":0,\"id\":1}].\n"), std::string::npos) << r.out;

  HttpReply page = http_request("GET", inbox.url("/reports/1"));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("&lt;i&gt;Crash&lt;/i&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("a<br>b"), std::string::npos);
  EXPECT_NE(page.body.find(">Logs\\client.log</a></td><td>5</td>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(">Logs\\sub\\&lt;b&gt;.log</a></td><td>4</td>"), std::string::npos);

  const std::vector<fs::path> stored = ftp.stored("logs");
  ASSERT_EQ(stored.size(), 1u);
  HttpReply download = http_request("GET", inbox.url("/reports/1/archive"));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.content_type, "application/zip");
  EXPECT_EQ(download.body, read_file(stored[0]));
}

SNAGPOST_BACKENDS(InboxServiceTest);

}  // namespace
