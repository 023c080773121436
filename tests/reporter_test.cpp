/*
 * Checks Reporter through its public calls: each test fetches the instance, fills the feedback
 * fields and compares them as one vector. The fixture releases the instance after each test, so
 * values set in one cannot reach the next.
 */
#include "app/reporter.h"

#include <gtest/gtest.h>

namespace {

// The order matches the arguments of set_feedback_info, and the commit test relies on content
// being at index 3.
std::vector<std::string> fields(const FeedbackInfo& i) {
  return {i.email,  i.qq,           i.phone,        i.content,   i.account, i.gameid,   i.playerid,  i.heroid,
          i.report_type, i.source, i.launcher_version, i.game_version, i.game_name, i.title, i.game_mode};
}

class ReporterTest : public testing::Test {
 protected:
  void TearDown() override { Reporter::release(); }
};

TEST_F(ReporterTest, OneInstanceUntilReleaseThenAFreshEmptyOne) {
  Reporter* first = Reporter::instance();
  EXPECT_EQ(Reporter::instance(), first);
  first->set_feedback_info("e", "q", "p", "c", "a", "g", "pl", "h", "r", "s", "lv", "gv", "gn", "t", "gm");
  Reporter::release();
  Reporter::release();  // a second release does nothing
  Reporter* fresh = Reporter::instance();
  // The new pointer is not compared with first, because an allocator may hand out the same address
  // again. Empty fields show the fresh start.
  EXPECT_EQ(fields(fresh->feedback_info()), std::vector<std::string>(15, ""));
}

TEST_F(ReporterTest, SetFeedbackInfoReplacesAllFifteenInOrder) {
  Reporter* r = Reporter::instance();
  r->set_feedback_info("e", "q", "p", "c", "a", "g", "pl", "h", "r", "s", "lv", "gv", "gn", "t", "gm");
  EXPECT_EQ(fields(r->feedback_info()),
            (std::vector<std::string>{"e", "q", "p", "c", "a", "g", "pl", "h", "r", "s", "lv", "gv", "gn", "t", "gm"}));
  r->set_feedback_info("", "", "", "", "", "", "", "", "", "", "", "", "", "", "");
  EXPECT_EQ(fields(r->feedback_info()), std::vector<std::string>(15, ""));
}

TEST_F(ReporterTest, CommitEscapesContentOnceAndLeavesTheOtherFields) {
  Reporter* r = Reporter::instance();
  r->set_feedback_info("e", "q", "p", "a\\\"b\r\nc", "a", "g", "pl", "h", "r", "s", "lv", "gv", "gn", "t\"", "gm");
  testing::internal::CaptureStdout();
  r->commit_feedback("", "");
  testing::internal::GetCapturedStdout();
  std::vector<std::string> after = fields(r->feedback_info());
  // The backslash and the quote each gain one backslash, and the CR LF pair becomes a single <br>.
  EXPECT_EQ(after[3], "a\\\\\\\"b<br>c");
  after[3] = "c";
  // The title keeps its bare quote: only content is escaped.
  EXPECT_EQ(after, (std::vector<std::string>{"e", "q", "p", "c", "a", "g", "pl", "h", "r", "s", "lv", "gv", "gn", "t\"",
                                             "gm"}));
}

}  // namespace
