// The report post against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <clocale>

#include "app/reporter.h"
#include "tests/support/ci.h"
#include "tests/support/http_recorder.h"
#include "tests/support/process.h"

namespace {

using namespace testsupport;

// The fixture behind the post tests. SetUp() loads one known report, commit() runs the post and
// returns what it printed, and lines() builds the text that printout must equal. Since whole
// printouts are compared, one extra or missing line on stdout fails a test even when the request
// itself was right.
class SubmitTest : public testing::Test {
 protected:
  // The arguments come in a different order from the fields of example_body_: the content is
  // fourth here but ninth in the document, and the player's name comes before the game id. The
  // content mixes quotes, a backslash and a CR LF pair, so it tests escaping and line breaks
  // together.
  void SetUp() override {
    reporter_ = Reporter::instance();
    reporter_->set_feedback_info("", "12345", "", "He said \"hi\"\r\nat C:\\tmp", "player1", "7", "1001", "3", "2",
                                 "launcher", "1.0.2", "1.4", "Demo", "Crash", "pvp");
  }
  void TearDown() override { Reporter::release(); }

  // Google Test allows one stdout capture at a time, so the capture starts and ends within this
  // call and a test may call it again.
  std::string commit(const std::string& api, const std::string& log_file_url = "",
                     feedback::HttpLimits limits = feedback::HttpLimits{5, 20}) {
    testing::internal::CaptureStdout();
    reporter_->commit_feedback(api, log_file_url, limits);
    return testing::internal::GetCapturedStdout();
  }

  // The replies go in as finished lines, each with its own newline; an empty string means that
  // nothing was printed between the document and the finish line.
  static std::string lines(const std::string& api, const std::string& body, const std::string& replies,
                           const std::string& url = "") {
    return "Start commit feedback, api[" + api + "], log_file_url[" + url + "].\nCommit info[" + body + "].\n" +
           replies + "Finish commit feedback, api[" + api + "], log_file_url[" + url + "].\n";
  }

  Reporter* reporter_ = nullptr;
  // The CR LF of the content becomes a single <br>, not two, while quotes and the backslash get
  // their JSON escapes.
  const std::string example_body_ =
      "{\"email\":\"\",\"qq\":\"12345\",\"phone\":\"\",\"gameid\":\"7\",\"playerid\":\"1001\",\"playername\":"
      "\"player1\",\"heroid\":\"3\",\"type\":\"2\",\"content\":\"He said \\\"hi\\\"<br>at C:\\\\tmp\",\"source\":"
      "\"launcher\",\"logurl\":\"\",\"launcherversion\":\"1.0.2\",\"gameversion\":\"1.4\",\"gamename\":\"Demo\","
      "\"title\":\"Crash\",\"gamemode\":\"pvp\"}";
};

TEST_F(SubmitTest, PostsTheExactDocumentWithTheTwoHeaders) {
  HttpRecorder server("ok");
  const std::string out = commit(server.url());
  EXPECT_EQ(out, lines(server.url(), example_body_, "Submit feedback result[{\"code\":0}].\n"));

  const auto requests = server.requests();
  // Fatal on purpose: without exactly one request, the index below could reach past the end.
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.request_line, "POST /feedback HTTP/1.1");
  EXPECT_EQ(r.body, example_body_);
  // header() gives a list of values, so comparing it with a list of one also fails when the header
  // is sent twice.
  EXPECT_EQ(r.header("Accept"), std::vector<std::string>{"Application/json"});
  EXPECT_EQ(r.header("Content-Type"), std::vector<std::string>{"Application/json"});
  // The length counts the escaped document: "He said \"hi\"<br>at C:\\tmp" takes 28 bytes between
  // its outer quotes. Any change to example_body_ must change this number too.
  EXPECT_EQ(r.header("Content-Length"), std::vector<std::string>{"284"});
  EXPECT_TRUE(r.header("User-Agent").empty());
  EXPECT_TRUE(r.header("Cookie").empty());
  EXPECT_TRUE(r.header("Authorization").empty());
  EXPECT_EQ(r.header("Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
}

struct ReplyCase {
  // Selects the recorder's behaviour and also becomes the test's name, so it may hold letters,
  // digits and underscores but no dash or space.
  std::string mode;
  std::string reply_lines;
};

// Takes WithParamInterface rather than TestWithParam, because SubmitTest already brings in
// testing::Test and a second copy of that base would be ambiguous.
class ReplyTest : public SubmitTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, EachPieceOfTheReplyIsOneLine) {
  HttpRecorder server(GetParam().mode);
  EXPECT_EQ(commit(server.url()), lines(server.url(), example_body_, GetParam().reply_lines));
  EXPECT_EQ(server.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    testing::Values(ReplyCase{"pieces",
                              "Submit feedback result[first].\nSubmit feedback result[second].\n"
                              "Submit feedback result[third].\n"},
                    ReplyCase{"empty", ""},
                    ReplyCase{"error", "Submit feedback result[internal error: database unavailable].\n"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.mode; });

TEST_F(SubmitTest, EmptyApiSendsNothingAnywhere) {
  HttpRecorder server("ok");
  EXPECT_EQ(commit(""), lines("", example_body_, ""));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SubmitTest, ServiceDownEndsTheStageQuietly) {
  const std::string api = "http://127.0.0.1:" + std::to_string(closed_port()) + "/feedback";
  EXPECT_EQ(commit(api), lines(api, example_body_, ""));
}

TEST_F(SubmitTest, NonHttpAddressIsNotFollowed) {
  // A file: address would otherwise make the tool print a local file.
  EXPECT_EQ(commit("file:///etc/hostname"), lines("file:///etc/hostname", example_body_, ""));
}

TEST_F(SubmitTest, ServiceThatNeverAnswersIsBoundedByTheTimeLimit) {
  HttpRecorder server("silent");
  // The steady clock does not jump when the system time is set. The bound of 10 seconds leaves
  // slack for a slow machine above the limits of 2 passed here.
  const auto start = std::chrono::steady_clock::now();
  const std::string out = commit(server.url(), "", feedback::HttpLimits{2, 2});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(out, lines(server.url(), example_body_, ""));
  EXPECT_LT(seconds, 10.0);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SubmitTest, LogAddressGoesIntoTheDocumentAndBothLines) {
  HttpRecorder server("empty");
  const std::string url = "ftp://127.0.0.1:21/logs/a b#1.zip";
  const std::string out = commit(server.url(), url);
  const std::string start = "Start commit feedback, api[" + server.url() + "], log_file_url[" + url + "].\n";
  const std::string finish = "Finish commit feedback, api[" + server.url() + "], log_file_url[" + url + "].\n";
  EXPECT_EQ(out.substr(0, start.size()), start);
  // Must stop the test when the output is too short: the unsigned subtraction below would wrap
  // round and substr() would throw.
  ASSERT_GE(out.size(), finish.size());
  EXPECT_EQ(out.substr(out.size() - finish.size()), finish);
  EXPECT_EQ(nlohmann::json::parse(server.requests().at(0).body).at("logurl"), url);
}

TEST_F(SubmitTest, LongReportArrivesWhole) {
  HttpRecorder server("ok");
  // Each pass adds 21 bytes, so the loop stops after 3810 lines at 80010 bytes.
  std::string content;
  while (content.size() < 80000) content += "\xE6\x97\xA5\xE5\xBF\x97 \"quoted\" line\n";
  reporter_->set_feedback_info("a@b.c", "", "", content, "p", "", "", "", "", "", "", "", "", "t", "");
  commit(server.url());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string expected = content;
  // Ends because <br> holds no newline. Each replacement adds three bytes, so 80010 bytes with
  // 3810 line ends become 91440.
  for (std::size_t pos; (pos = expected.find('\n')) != std::string::npos;) expected.replace(pos, 1, "<br>");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body).at("content"), expected);
}

TEST_F(SubmitTest, DoubleByteCodePageArrivesAsUtf8) {
  // Copied into a string because the next setlocale() call may overwrite the buffer this pointer
  // leads to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "zh_CN.GBK") == nullptr) SNAGPOST_SKIP_OUTSIDE_CI("zh_CN.GBK is not installed");
  HttpRecorder server("ok");
  // "中文" and a character whose second byte is 0x5C, in title and content.
  reporter_->set_feedback_info("", "", "", "\xD6\xD0\xCE\xC4\x81\x5C\\", "", "", "", "", "", "", "", "", "",
                               "\xD6\xD0\xCE\xC4\x81\x5C", "");
  commit(server.url());
  std::setlocale(LC_ALL, saved.c_str());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto j = nlohmann::json::parse(requests[0].body);
  // The pair 0x81 0x5C must arrive as one character. Code that escaped byte by byte before
  // converting would take its second byte for a backslash; the content adds a real backslash after
  // it to show that the two are told apart.
  EXPECT_EQ(j.at("title"), "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB9\x97");
  EXPECT_EQ(j.at("content"), "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB9\x97\\");
}

}  // namespace
