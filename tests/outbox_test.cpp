// The outbox's own rules, on real folders: what is pending, what is
// dropped past the limits, and that a half-written entry is never sent.
#include "outbox/outbox.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace {

using namespace testsupport;

// An entry made days_ago days ago, holding bytes of archive.
std::string entry(const fs::path& outbox, int days_ago, std::size_t bytes, const std::string& prefix = "") {
  char name[64];
  std::snprintf(name, sizeof name, "%s%012lld-1-%zu", prefix.c_str(),
                static_cast<long long>(std::time(nullptr) - days_ago * 86400LL - 60), bytes);
  make_tree(outbox / name, {{"report.json", "{}"}, {"meta", "api=http://127.0.0.1:1/\n"}, {"a.zip", std::string(bytes, 'z')}});
  return name;
}

TEST(OutboxRulesTest, OldestGoFirstPastEachLimitAndEachDropIsALine) {
  TempDir dir("outbox");
  const fs::path box = dir.path();
  const std::string too_old = entry(box, 20, 10), older = entry(box, 5, 600), old = entry(box, 4, 600),
                    recent = entry(box, 1, 10), newest = entry(box, 0, 10);
  const std::string half_written = entry(box, 3, 10, ".partial-");
  const std::string stale_half = entry(box, 3, 10, ".partial-x");
  EXPECT_EQ(outbox::pending(box.string()), (std::vector<std::string>{too_old, older, old, recent, newest}))
      << "a half-written entry is never pending";

  outbox::Limits limits;
  limits.max_days = 14;
  limits.max_reports = 3;
  limits.max_bytes = 700;
  std::ostringstream errors;
  outbox::prune(box.string(), limits, errors);
  // too_old by age; older by count (4 left > 3) ; then 630 bytes fit.
  EXPECT_EQ(outbox::pending(box.string()), (std::vector<std::string>{old, recent, newest}));
  const std::string lines = errors.str();
  EXPECT_NE(lines.find(too_old + " (older than outbox_max_days)"), std::string::npos) << lines;
  EXPECT_NE(lines.find(older + " (over outbox_max_reports)"), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);

  limits.max_bytes = 100;
  errors.str("");
  outbox::prune(box.string(), limits, errors);
  EXPECT_EQ(outbox::pending(box.string()), (std::vector<std::string>{recent, newest}));
  EXPECT_NE(errors.str().find(old + " (over outbox_max_mib)"), std::string::npos) << errors.str();
  EXPECT_FALSE(fs::exists(box / half_written)) << "a run killed days ago left it";
  EXPECT_FALSE(fs::exists(box / stale_half));
}

TEST(OutboxRulesTest, AHalfWrittenEntryOfANewRunStaysAndIsNotSent) {
  TempDir dir("outbox");
  const std::string writing = entry(dir.path(), 0, 10, ".partial-");
  std::ostringstream errors;
  outbox::prune(dir.str(), outbox::Limits(), errors);
  EXPECT_TRUE(fs::exists(dir.path() / writing)) << "a run may be writing it now";
  int posts = 0;
  outbox::Transfers transfers;
  transfers.post = [&posts](const std::string&, const std::string&) {
    ++posts;
    feedback::PostOutcome ok;
    ok.code = 0;
    ok.status = 200;
    return ok;
  };
  transfers.resume_upload = [](const std::string&, const std::string&) { return 0; };
  EXPECT_EQ(outbox::deliver_pending(dir.str(), outbox::Limits(), transfers, errors), 0);
  EXPECT_EQ(posts, 0);
}

}  // namespace
