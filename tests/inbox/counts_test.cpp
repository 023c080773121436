// What the desk counts, on either store: a group's reports within a
// version and a period (kept as reports are placed, and filled for older
// groups by the schema's later work), the report types' names wherever a
// type shows, and the CSV's group columns.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <thread>

#include "inbox/store/group_book.h"
#include "inbox/store/migrations.h"
#include "inbox/store/store.h"
#include "inbox/triage/grouper.h"
#include "inbox/utc.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/inbox_process.h"
#include "tests/inbox/zip_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;
using nlohmann::json;

// The tests open the database themselves instead of inheriting a store, because one works on a
// store in its own process and the other hands the same kind of database to a running service.
class CountsTest : public BackendTest {};

inbox::Report report(const std::string& title, const std::string& version) {
  inbox::Report r;
  // Every member is set before the named ones, so those a test does not care about are empty
  // rather than absent.
  for (const char* m : inbox::kMembers) r.fields[m] = "";
  r.fields["title"] = title;
  r.fields["gamename"] = "Demo";
  r.fields["gameversion"] = version;
  r.fields["playername"] = "p";
  r.extra_json = "{}";
  return r;
}

// (title, counted) of the groups found, by count.
std::vector<std::pair<std::string, int64_t>> listed(inbox::GroupBook& book, const std::string& version,
                                                    const std::string& since) {
  inbox::GroupQuery q;
  q.version = version;
  q.since = since;
  // The expected lists are compared in order, so the sort matters: Crash leads with 6 against 3
  // when nothing is narrowed, but Freeze leads with 3 against 1 within 2.4.0.
  q.sort = "count";
  int64_t total = 0;
  std::vector<std::pair<std::string, int64_t>> out;
  // A negative counted is read as no narrowed count, and the group's whole number of reports
  // stands in for it.
  for (const inbox::GroupRow& g : book.find(q, total)) out.emplace_back(g.title, g.counted < 0 ? g.reports : g.counted);
  EXPECT_EQ(total, static_cast<int64_t>(out.size()));
  return out;
}

TEST_P(CountsTest, AVersionAndAPeriodCountTheirOwnReports) {
  auto store = inbox::open_store(database());
  inbox::GroupBook book(*store);
  // Ten days back lies inside the 29-day period below and outside those of 6 days and 1 day, so
  // one old day tells the periods apart.
  const std::string old_day = inbox::utc(10), now = inbox::utc(0);
  for (int i = 0; i < 5; ++i) store->add(report("Crash", "2.3"), old_day, "s");
  store->add(report("Crash", "2.4.0"), now, "s");
  for (int i = 0; i < 3; ++i) store->add(report("Freeze", "2.4.0"), now, "s");
  inbox::Grouper grouper(book, {});
  // Passes go on until nothing is left unplaced, but at most five times, so a grouper that gets
  // stuck fails the comparisons instead of hanging the test.
  for (int i = 0; i < 5 && !book.unplaced(0, 0, 1).empty(); ++i) grouper.pass();
  using Listed = std::vector<std::pair<std::string, int64_t>>;
  // Crash has 5 old reports of 2.3 and 1 of 2.4.0 from today; Freeze has 3 of 2.4.0 from today.
  // Version and period must hold for the same report: 2.3 within 6 days finds no group, although
  // Crash has reports that meet each condition alone. A period's start is given both as a bare day
  // and as utc's default form.
  const struct {
    const char* version;
    std::string since;
    Listed expected;
  } cases[] = {
      {"", "", {{"Crash", 6}, {"Freeze", 3}}},
      {"2.4.0", "", {{"Freeze", 3}, {"Crash", 1}}},
      {"2.3", "", {{"Crash", 5}}},
      {"", inbox::utc(6, "%Y-%m-%d"), {{"Freeze", 3}, {"Crash", 1}}},
      {"", inbox::utc(29, "%Y-%m-%d"), {{"Crash", 6}, {"Freeze", 3}}},
      {"2.3", inbox::utc(6, "%Y-%m-%d"), {}},
      {"2.3", inbox::utc(29, "%Y-%m-%d"), {{"Crash", 5}}},
      {"", inbox::utc(1), {{"Freeze", 3}, {"Crash", 1}}},
      {"2.3", inbox::utc(1), {}},
  };
  auto check_all = [&](const char* when) {
    for (const auto& c : cases) EXPECT_EQ(listed(book, c.version, c.since), c.expected) << when << ": " << c.version << " " << c.since;
  };
  check_all("as placed");
  // Groups made before the counts a version and day: the later work fills
  // them, a group a batch.
  store->write([](inbox::Session& s) {
    // Emptying the counts and queueing the task in one write puts the database in the state of an
    // older one, while the placed reports and their groups stay as they are.
    s.exec("DELETE FROM group_version_days");
    s.exec("INSERT INTO inbox_upgrade (seq, task) VALUES (1, 'version days')");
  });
  // The loop ends at the first answer other than kWorked. The check after it shows that the work
  // really ran out, not merely the ten turns.
  for (int i = 0; i < 10 && inbox::upgrade_some(*store, 10) == inbox::Upgrade::kWorked; ++i) {
  }
  EXPECT_EQ(inbox::upgrade_pending(*store), "");
  check_all("after the later work");
}

// The TEST_P further down runs on both backends too, since GoogleTest expands the suites at start,
// once every test is registered.
SNAGPOST_BACKENDS(CountsTest);

// The token here and the one in the header below must stay the same, or the service turns the
// requests away.
const std::string kStaff = "alice:tok-a";
const std::string kAlice = "Authorization: Bearer tok-a";

json api(const Inbox& inbox, const std::string& path) {
  const HttpReply r = inbox.get(path, {kAlice});
  // A reply other than 200 becomes an object holding just its status, so value() on it gives the
  // caller's default and the polling below can simply look again.
  return r.status == 200 ? json::parse(r.body) : json{{"status", r.status}};
}

// The CSV's rows as cells, RFC 4180's quotes read.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  // Starting with one row of one empty cell means there is always a last cell to append to.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  // A third byte of BF is taken as the end of a UTF-8 byte order mark, and reading starts after
  // it, so the mark does not stick to the first column's name.
  for (std::size_t i = text.rfind('\xBF', 2) == 2 ? 3 : 0; i < text.size(); ++i) {
    const char c = text[i];
    // A doubled quote must be tested before a single one, which would close the cell. The second
    // quote is consumed here: "a ""b""" reads as a "b".
    if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') rows.back().back() += text[++i];
    else if (c == '"') quoted = !quoted;
    else if (!quoted && c == ',') rows.back().emplace_back();
    else if (!quoted && c == '\r') continue;
    else if (!quoted && c == '\n') rows.emplace_back(1);
    else rows.back().back() += c;
  }
  // The line feed after the last row has already opened another, which is removed here. Empty text
  // therefore gives no rows at all.
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

TEST_P(CountsTest, TypeNamesShowEverywhereAndTheCsvNamesTheGroup) {
  TempDir storage("storage");
  // The log line carries quotes and a comma, which the CSV has to escape, and an equals sign that
  // is not at the start, so the cell must come back unchanged.
  stored_entry_zip({{"game.log", "12:00:03 FATAL \"texture\", =cmd|' not found\n"}}, storage.path() / "a.zip");
  // Type 7 is left without a name on purpose, to show what stands in for one.
  Inbox inbox({"--db=" + database(), "--storage=" + storage.str(), "--report-types=1:bug,3:crash"},
              {{"SNAGPOST_INBOX_TOKEN", kStaff}});
  std::vector<long> ids;
  // The title follows the type, so the two reports of type 3 are alike and should share a group,
  // while 1 and 7 have one report each and no log.
  for (const auto& p : {std::make_pair("3", "ftp://h/a.zip"), {"3", "ftp://h/a.zip"}, {"1", ""}, {"7", ""}}) {
    json doc = json::parse(kDocument);
    doc["type"] = p.first;
    doc["logurl"] = p.second;
    doc["title"] = std::string("Crash ") + p.first;
    const HttpReply r = http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders);
    ASSERT_EQ(r.status, 200);
    ids.push_back(json::parse(r.body).at("id").get<long>());
  }
  // Placed, the archive's report by its failure line.
  for (int i = 0; i < 300; ++i) {
    bool placed = true;
    for (long id : ids) placed = placed && api(inbox, "/api/reports/" + std::to_string(id)).value("group", int64_t(0)) != 0;
    const json first = api(inbox, "/api/groups/" + std::to_string(api(inbox, "/api/reports/" + std::to_string(ids[0])).value("group", int64_t(0))));
    if (placed && !first.value("failure_line", std::string()).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int64_t group = api(inbox, "/api/reports/" + std::to_string(ids[0])).at("group");
  ASSERT_NE(group, 0);

  const std::string overview = inbox.get("/overview", {kAlice}).body;
  const HttpReply export_reply = inbox.get("/export.csv?type=crash", {kAlice});
  const auto rows = csv_rows(export_reply.body);
  ASSERT_GE(rows.size(), 1u);
  auto column = [&](const std::string& name) {
    const auto at = std::find(rows[0].begin(), rows[0].end(), name);
    // A missing column gives the largest size_t. Adding 1 to that wraps to 0, so the neighbour
    // check below does not pass when both type columns are missing.
    return at == rows[0].end() ? std::size_t(-1) : static_cast<std::size_t>(at - rows[0].begin());
  };
  // The conditions are worked out while the table is built and reported one by one, so a single
  // run shows every one that fails.
  const struct {
    const char* where;
    bool holds;
  } named[] = {
      {"the overview names the type beside its code", overview.find("crash (3)") != std::string::npos},
      {"and a type without a name by its code", overview.find(">7</a>") != std::string::npos},
      {"a Type filter of a name finds its reports", api(inbox, "/api/reports?type=crash").value("total", 0) == 2},
      {"in any case", api(inbox, "/api/reports?type=CRASH").value("total", 0) == 2},
      {"and the code still does", api(inbox, "/api/reports?type=3").value("total", 0) == 2},
      {"the list's filter too", inbox.get("/?type=bug", {kAlice}).body.find("1 reports") != std::string::npos},
      {"the API keeps the code", api(inbox, "/api/reports/" + std::to_string(ids[0])).value("type", "") == "3"},
      {"with the name beside it", api(inbox, "/api/reports/" + std::to_string(ids[0])).value("type_name", "") == "crash"},
      {"the CSV's export by name holds the two", rows.size() == 3},
      {"the CSV has the name beside the code", column("type_name") == column("type") + 1},
  };
  for (const auto& n : named) EXPECT_TRUE(n.holds) << n.where;
  ASSERT_EQ(rows.size(), 3u) << export_reply.body;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    // A comma or quote escaped wrongly would split or join cells, so the width is compared with
    // the header's before cells are looked up by column.
    ASSERT_EQ(rows[r].size(), rows[0].size()) << export_reply.body;
    EXPECT_EQ(rows[r][column("type")], "3");
    EXPECT_EQ(rows[r][column("type_name")], "crash");
    EXPECT_EQ(rows[r][column("group")], std::to_string(group));
    EXPECT_EQ(rows[r][column("group_state")], "new");
    EXPECT_EQ(rows[r][column("failure_line")], "12:00:03 FATAL \"texture\", =cmd|' not found");
  }
  // A formula at a cell's start is made text, as every cell's is.
  const auto plain = csv_rows(inbox.get("/export.csv?type=7", {kAlice}).body);
  ASSERT_EQ(plain.size(), 2u);
  // Without a configured name the code itself fills the name column.
  EXPECT_EQ(plain[1][column("type_name")], "7");
  // This report has no log, so it is placed in a group all the same but has no failure line to
  // show.
  EXPECT_NE(plain[1][column("group")], "");
  EXPECT_EQ(plain[1][column("failure_line")], "");
}

}  // namespace
