// A report's state is its group's: the list, its filter and sort, the API
// and both exports show and find a grouped report by its group's state,
// and a report with no group by its own, on either store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/inbox/backend.h"
#include "tests/inbox/desk_client.h"

namespace {

using namespace testsupport;
using namespace testsupport::desk_client;

class ReportStateTest : public BackendTest {};

std::vector<long> ids(const json& list) {
  std::vector<long> out;
  for (const json& r : list.at("reports")) out.push_back(r.at("id").get<long>());
  return out;
}

TEST_P(ReportStateTest, AGroupedReportIsListedFoundSortedAndExportedByItsGroupsState) {
  Inbox inbox({"--db=" + database()}, {{"SNAGPOST_INBOX_TOKEN", kStaff}});
  const long grouped = post(inbox, "Crash in guild hall", "", "p1"), alone = post(inbox, "Freeze", "", "p2");
  ASSERT_TRUE(eventually([&] { return all_placed(inbox, {grouped, alone}); }));
  const std::string group = std::to_string(group_of(inbox, grouped));
  const HttpReply fixed = http_request("POST", inbox.url("/api/groups/" + group + "/events"),
                                       "{\"state\":\"fixed\",\"fixed_in\":\"1.5\"}", {kAlice});
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  // The other report's own state, set on its page, then its group taken
  // away as before the grouper placed it.
  const std::string page = "/reports/" + std::to_string(alone);
  ASSERT_EQ(submit(inbox, page, page + "/state", "state=in+progress&note=looked").status, 303);
  first_value("UPDATE reports SET group_id = 0 WHERE id = " + std::to_string(alone));
  ASSERT_EQ(group_of(inbox, alone), 0);

  // Its own state is still "new", which no longer finds it.
  const struct {
    std::string state;
    std::vector<long> found;
  } filters[] = {{"fixed", {grouped}}, {"new", {}}, {"in+progress", {alone}}, {"regressed", {}}};
  for (const auto& f : filters) {
    EXPECT_EQ(ids(api(inbox, "/api/reports?state=" + f.state)), f.found) << f.state;
  }
  const json listed = api(inbox, "/api/reports?sort=state&dir=asc");
  EXPECT_EQ(ids(listed), (std::vector<long>{grouped, alone})) << "fixed before in progress, not new after it";
  EXPECT_EQ(listed.at("reports")[0].at("state"), "fixed");
  EXPECT_EQ(listed.at("reports")[1].at("state"), "in progress");
  // The state order's cursor pages by the same state.
  const json first = api(inbox, "/api/reports?sort=state&dir=asc&per_page=1");
  ASSERT_EQ(ids(first), std::vector<long>{grouped});
  const std::string next = first.at("next");
  EXPECT_EQ(ids(api(inbox, next)), std::vector<long>{alone});

  const std::string list = inbox.get("/?state=fixed", {kAlice}).body;
  EXPECT_NE(list.find("<td class=\"state\">fixed</td>"), std::string::npos);
  EXPECT_NE(list.find("<option value=\"regressed\">regressed</option>"), std::string::npos);
  EXPECT_NE(list.find("<option value=\"fixed\" selected>fixed</option>"), std::string::npos);
  // state, note, changed_by, changed_at, group, group_state
  const std::string csv = inbox.get("/export.csv?sort=state", {kAlice}).body;
  EXPECT_NE(csv.find(",fixed,,,," + group + ",fixed,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",in progress,looked,alice,"), std::string::npos) << csv;
  const json exported = json::parse(inbox.get("/export.json?state=fixed", {kAlice}).body);
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].at("state"), "fixed");

  // The grouped report's page sends its state to the group's page; its
  // note is still saved there, its own state kept.
  const std::string mine = "/reports/" + std::to_string(grouped);
  EXPECT_NE(inbox.get(mine, {kAlice}).body.find("href=\"/groups/" + group + "\">change it there"), std::string::npos);
  ASSERT_EQ(submit(inbox, mine, mine + "/state", "state=new&note=seen").status, 303);
  const json after = api(inbox, "/api" + mine);
  EXPECT_EQ(after.at("state"), "fixed");
  EXPECT_EQ(after.at("note"), "seen");
}

SNAGPOST_BACKENDS(ReportStateTest);

}  // namespace
