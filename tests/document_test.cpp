/*
 * Checks the JSON document built from a FeedbackInfo, both through the Reporter singleton and by
 * calling the feedback functions directly. Content takes its own path: escape_content must run on
 * it first, and format_document then inserts the result as it stands. The other fields and the log
 * URL go in raw, pass through the caller's conversion and are escaped while the document is built.
 * Some tests compare exact bytes, others parse the result to show that the values survive.
 */
#include "feedback/document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/reporter.h"

namespace {

// A conversion that changes nothing, so the results show format_document's own work.
std::string identity(const std::string& s) { return s; }

FeedbackInfo worked_example() {
  FeedbackInfo i;
  i.qq = "12345";
  i.account = "player1";
  i.gameid = "7";
  i.playerid = "1001";
  i.heroid = "3";
  i.report_type = "2";
  i.source = "launcher";
  i.launcher_version = "1.0.2";
  i.game_version = "1.4";
  i.game_name = "Demo";
  i.title = "Crash";
  i.game_mode = "pvp";
  i.content = "He said \"hi\"\r\nat C:\\tmp";
  return i;
}

TEST(DocumentTest, WorkedExampleByteForByte) {
  Reporter* r = Reporter::instance();
  const FeedbackInfo i = worked_example();
  r->set_feedback_info(i.email, i.qq, i.phone, i.content, i.account, i.gameid, i.playerid, i.heroid, i.report_type,
                       i.source, i.launcher_version, i.game_version, i.game_name, i.title, i.game_mode);
  // Has to come between setting the fields and formatting: the body takes the content as already
  // escaped, and a raw quote or line break would spoil the JSON.
  r->escape_content();
  std::string body;
  r->format_feedback_body("", body);
  Reporter::release();
  const std::string expected =
      "{\"email\":\"\",\"qq\":\"12345\",\"phone\":\"\",\"gameid\":\"7\",\"playerid\":\"1001\",\"playername\":"
      "\"player1\",\"heroid\":\"3\",\"type\":\"2\",\"content\":\"He said \\\"hi\\\"<br>at C:\\\\tmp\",\"source\":"
      "\"launcher\",\"logurl\":\"\",\"launcherversion\":\"1.0.2\",\"gameversion\":\"1.4\",\"gamename\":\"Demo\","
      "\"title\":\"Crash\",\"gamemode\":\"pvp\"}";
  EXPECT_EQ(body, expected);
  EXPECT_EQ(body.size(), 284u);
}

struct EscapeCase {
  std::string in;
  std::string out;
};

class EscapeContentTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeContentTest, SixPassesThenControls) { EXPECT_EQ(feedback::escape_content(GetParam().in), GetParam().out); }

// Order matters in these cases. For a backslash followed by a quote, the backslash is doubled
// first and the quote then gets its own, three in all; the other way round would give four and
// leave the quote bare. A CR LF pair becomes one <br> before lone characters are handled, so
// "\r\r\n" gives two breaks and "\n\r" also gives two.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeContentTest,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"a\r\nb", "a<br>b"}, EscapeCase{"a\n\rb", "a<br><br>b"},
                    EscapeCase{"\r\r\n", "<br><br>"}, EscapeCase{"\t", "  "}, EscapeCase{"x\ty", "x  y"},
                    EscapeCase{"\\\"", "\\\\\\\""}, EscapeCase{"50% %s %d", "50% %s %d"},
                    EscapeCase{"bell\x07 nul-less\x1f", "bell\\u0007 nul-less\\u001f"},
                    EscapeCase{"\xE4\xB8\xAD\\", "\xE4\xB8\xAD\\\\"}));

TEST(DocumentTest, EveryFieldRoundTripsThroughAJsonParser) {
  // Ends with text that would close its string and add a member "x" if a quote went in unescaped;
  // the count of 16 members below would then be wrong.
  const std::string nasty = "q\"uo\\te\x01\x1f\t\r\n}{\",\"x\":\"injected";
  FeedbackInfo i;
  for (std::string* f : {&i.email, &i.qq, &i.phone, &i.account, &i.gameid, &i.playerid, &i.heroid, &i.report_type,
                         &i.source, &i.launcher_version, &i.game_version, &i.game_name, &i.title, &i.game_mode}) {
    *f = nasty;
  }
  i.content = feedback::escape_content(nasty);
  const std::string doc = feedback::format_document(i, nasty, identity);
  // parse throws on malformed JSON, which fails the test here.
  nlohmann::json j = nlohmann::json::parse(doc);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 16u);
  for (const char* key : {"email", "qq", "phone", "gameid", "playerid", "playername", "heroid", "type", "source",
                          "logurl", "launcherversion", "gameversion", "gamename", "title", "gamemode"}) {
    EXPECT_EQ(j.at(key), nasty) << key;
  }
  // The content's escapes are JSON's own: it decodes to the text with its
  // line breaks and tabs replaced.
  EXPECT_EQ(j.at("content"), "q\"uo\\te\x01\x1f  <br>}{\",\"x\":\"injected");
}

// Each field has its own value, so two swapped fields would show. The names differ in places:
// account is written as "playername" and report_type as "type".
TEST(DocumentTest, MembersInDocumentOrderFromTheirFields) {
  FeedbackInfo i;
  i.email = "E"; i.qq = "Q"; i.phone = "P"; i.content = "C"; i.account = "A"; i.gameid = "G"; i.playerid = "PL";
  i.heroid = "H"; i.report_type = "T"; i.source = "S"; i.launcher_version = "LV"; i.game_version = "GV";
  i.game_name = "GN"; i.title = "TI"; i.game_mode = "GM";
  EXPECT_EQ(feedback::format_document(i, "ftp://h/x.zip", identity),
            "{\"email\":\"E\",\"qq\":\"Q\",\"phone\":\"P\",\"gameid\":\"G\",\"playerid\":\"PL\",\"playername\":\"A\","
            "\"heroid\":\"H\",\"type\":\"T\",\"content\":\"C\",\"source\":\"S\",\"logurl\":\"ftp://h/x.zip\","
            "\"launcherversion\":\"LV\",\"gameversion\":\"GV\",\"gamename\":\"GN\",\"title\":\"TI\",\"gamemode\":\"GM\"}");
}

TEST(DocumentTest, LongMultiByteReportIsBuiltWhole) {
  // Each round adds 13 bytes, so the loop stops at 4616 lines and 60008 bytes, a size that would
  // show up a fixed buffer or a cut within a character.
  std::string content;
  while (content.size() < 60000) content += "\xE4\xB8\xAD\xE6\x96\x87 line\r\n";
  FeedbackInfo i;
  i.content = feedback::escape_content(content);
  i.title = std::string(5000, 'T');
  const std::string doc = feedback::format_document(i, "", identity);
  nlohmann::json j = nlohmann::json::parse(doc);
  std::string expected = content;
  // Ends because "<br>" contains no "\r\n", so each round leaves one pair fewer.
  for (std::size_t pos; (pos = expected.find("\r\n")) != std::string::npos;) expected.replace(pos, 2, "<br>");
  EXPECT_EQ(j.at("content"), expected);
  EXPECT_EQ(j.at("title"), std::string(5000, 'T'));
}

TEST(DocumentTest, OtherFieldsPassThroughTheConversion) {
  FeedbackInfo i;
  i.title = "x";
  // Marks whatever it is given, so the brackets show which values went through it; empty ones are
  // returned unchanged to keep "email" empty.
  const std::string doc = feedback::format_document(i, "u", [](const std::string& s) { return s.empty() ? s : "<" + s + ">"; });
  nlohmann::json j = nlohmann::json::parse(doc);
  EXPECT_EQ(j.at("title"), "<x>");
  EXPECT_EQ(j.at("logurl"), "<u>");
  EXPECT_EQ(j.at("email"), "");
}

}  // namespace
