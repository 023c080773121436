// The grouping pass against what reports bring and what happens beside it,
// on either store: members as long as their caps allow, a report the store
// refuses, a log filled in while a pass reads, the overview's counts
// after every workflow action, and an archive that is mostly one long log.
#include <gtest/gtest.h>
#include <chrono>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "inbox/service.h"
#include "inbox/store/migrations.h"
#include "inbox/store/sql.h"
#include "inbox/store/store.h"
#include "inbox/triage/grouper.h"
#include "inbox/store/group_book.h"
#include "inbox/triage/signature.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/zip_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;

// Words of random letters: text that no compression brings under an
// index's row limit.
std::string random_text(std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < bytes) out += (out.size() % 8 == 7) ? ' ' : static_cast<char>('a' + random() % 26);
  return out;
}

inbox::Report report(const std::map<std::string, std::string>& set) {
  inbox::Report r;
  for (const char* m : inbox::kMembers) r.fields[m] = "";
  r.fields["title"] = "Crash in the menu";
  r.fields["gamename"] = "Demo";
  r.fields["type"] = "2";
  r.fields["gameversion"] = "1.4";
  r.fields["playername"] = "p1";
  for (const auto& kv : set) r.fields[kv.first] = kv.second;
  r.extra_json = "{}";
  return r;
}

class TriageTest : public BackendTest {
 protected:
  void open() {
    store_ = inbox::open_store(database());
    book_.reset(new inbox::GroupBook(*store_));
  }
  // Passes until nothing waits, at most a few.
  void place_all(const inbox::GrouperConfig& config = {}) {
    inbox::Grouper grouper(*book_, config);
    for (int i = 0; i < 5 && !book_->unplaced(0, 0, 1).empty(); ++i) grouper.pass();
  }
  std::vector<inbox::Row> rows(const std::string& statement, const inbox::Values& values = {}) {
    std::vector<inbox::Row> out;
    store_->write([&](inbox::Session& s) { out = s.query(statement, values); });
    return out;
  }
  std::string column(int64_t report, const std::string& name) {
    return rows("SELECT " + name + " FROM reports WHERE id = ?", {report}).at(0).at(0);
  }
  std::unique_ptr<inbox::Store> store_;
  std::unique_ptr<inbox::GroupBook> book_;
};

// Every member at its longest is taken, grouped, counted and found on both
// stores, and the report after it is grouped too.
TEST_P(TriageTest, MembersAtTheirLongestAreStoredGroupedAndCounted) {
  TempDir storage("storage");
  const std::string fatal = "FATAL " + random_text(1u << 20, 7) + "\n";
  stored_entry_zip({{"game.log", "1 INFO start\n" + fatal}}, storage.path() / "fatal.zip");
  open();
  const struct {
    const char* member;
    std::size_t bytes;
  } cases[] = {{"title", 4800},      {"type", 4800},        {"gamename", 4800},
               {"playername", 4000}, {"gameversion", 4000}, {"logurl", 0}};
  std::vector<std::pair<std::string, int64_t>> added;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string value = c.bytes == 0 ? "ftp://h/fatal.zip" : random_text(c.bytes, c.bytes + c.member[0]);
    try {
      // Each a group of its own: the title case's title, or one named for the case.
      std::map<std::string, std::string> set{{"title", std::string("Case ") + c.member}};
      set[c.member] = value;
      added.emplace_back(value, store_->add(report(set), "2026-12-20T10:00:00Z", "10.0.0.1"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not stored: " << std::string(e.what()).substr(0, 200);
      added.emplace_back(value, 0);
    }
  }
  const int64_t after =
      store_->add(report({{"title", "Ошибка: Freeze after loading"}}), "2026-12-20T11:00:00Z", "10.0.0.1");
  inbox::GrouperConfig config;
  config.storage = storage.path().string();
  place_all(config);
  EXPECT_NE(column(after, "group_id"), "0") << "the report after them is grouped";
  // The store's own hash, which an upgrade keys the groups by, is the one
  // the pass looks them up by.
  store_->write([](inbox::Session& s) {
    EXPECT_EQ(s.query("SELECT COUNT(*) FROM report_groups WHERE signature_key <> " +
                      inbox::sql::hashed(s.dialect(), "signature"))[0][0],
              "0");
  });
  for (std::size_t i = 0; i < added.size(); ++i) {
    const std::string member = cases[i].member;
    SCOPED_TRACE(member);
    if (added[i].second == 0) continue;
    const std::string group = column(added[i].second, "group_id");
    ASSERT_NE(group, "0") << column(added[i].second, "set_aside");
    EXPECT_EQ(column(added[i].second, "settled"), "2");
    const auto g = book_->get(std::stoll(group), "2026-12-20", 3);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->reports, 1);
    if (member == "logurl") EXPECT_EQ(g->logline.substr(0, 40), fatal.substr(0, 40));
    if (member == "title") EXPECT_EQ(g->title, added[i].first);
    const std::string kind = member == "gameversion" ? "version" : member == "gamename" ? "game" : "type";
    if (member == "gameversion" || member == "gamename" || member == "type") {
      const auto top = book_->top(kind, "2026-12-20", "", 10);
      EXPECT_TRUE(std::find(top.begin(), top.end(), std::make_pair(added[i].first, int64_t(1))) != top.end());
    }
    if (member == "gameversion") {
      inbox::GroupQuery q;
      q.version = added[i].first;
      int64_t total = 0;
      book_->find(q, total);
      EXPECT_EQ(total, 1);
      inbox::Query reports;
      reports.version = added[i].first;
      EXPECT_EQ(store_->find(reports, total).size(), 1u);
    }
  }
}

// A report the store will not place is set aside with the store's reason,
// alone: the reports beside it and after it are placed.
TEST_P(TriageTest, AReportThatCannotBePlacedIsSetAsideAlone) {
  open();
  store_->write([](inbox::Session& s) {
    if (s.dialect() == inbox::sql::Dialect::Sqlite) {
      s.exec(
          "CREATE TRIGGER poison BEFORE UPDATE OF group_id ON reports WHEN NEW.title = 'poison'"
          " BEGIN SELECT RAISE(ABORT, 'this report is poison'); END");
    } else {
      s.exec(
          "CREATE FUNCTION poison() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.title = 'poison' THEN"
          " RAISE EXCEPTION 'this report is poison'; END IF; RETURN NEW; END $$");
      s.exec("CREATE TRIGGER poison BEFORE UPDATE OF group_id ON reports FOR EACH ROW EXECUTE FUNCTION poison()");
    }
  });
  const int64_t before = store_->add(report({}), "2026-12-20T10:00:00Z", "10.0.0.1");
  const int64_t poison = store_->add(report({{"title", "poison"}}), "2026-12-20T10:00:01Z", "10.0.0.1");
  const int64_t beside = store_->add(report({{"title", "Freeze"}}), "2026-12-20T10:00:02Z", "10.0.0.1");
  inbox::Grouper grouper(*book_, {});
  grouper.pass();
  EXPECT_NE(column(before, "group_id"), "0");
  EXPECT_NE(column(beside, "group_id"), "0");
  EXPECT_EQ(column(poison, "settled"), "3");
  EXPECT_NE(column(poison, "set_aside").find("this report is poison"), std::string::npos)
      << column(poison, "set_aside");
  const int64_t later = store_->add(report({{"title", "Later"}}), "2026-12-20T10:00:03Z", "10.0.0.1");
  grouper.pass();
  EXPECT_NE(column(later, "group_id"), "0") << "the set-aside report holds nothing up";
  EXPECT_EQ(book_->day_totals("2026-12-20"), (std::vector<std::pair<std::string, int64_t>>{{"2026-12-20", 3}}));
}

// A logurl filled in while a pass had the report in hand is kept, and the
// report is grouped by its log on the next pass.
TEST_P(TriageTest, ALogFilledInDuringAPassIsKeptAndTheReportRegroupsByIt) {
  TempDir storage("storage");
  stored_entry_zip({{"game.log", "1 INFO start\n2 FATAL device lost\n"}}, storage.path() / "a.zip");
  open();
  const int64_t id = store_->add(report({}), "2026-12-20T10:00:00Z", "10.0.0.1");
  const auto read = book_->unplaced(0, 0, 10);
  ASSERT_EQ(read.size(), 1u);
  inbox::Placement p;  // as the pass makes it from what it read: no log, so for good
  p.report = id;
  p.title = read[0].title;
  p.game = read[0].game;
  p.signature = inbox::signature(p.game, p.title, "");
  p.logurl = read[0].logurl;
  p.read_settled = read[0].settled;
  store_->write([&](inbox::Session& s) { s.exec(inbox::sql::fill_in(), {"ftp://h/a.zip", "d1", "10.0.0.9", "2026-12-20T12:00:00Z", id}); });
  ASSERT_TRUE(book_->place({p}));
  EXPECT_EQ(column(id, "logurl"), "ftp://h/a.zip");
  EXPECT_EQ(column(id, "settled"), "0") << "left for the next pass";
  inbox::GrouperConfig config;
  config.storage = storage.path().string();
  place_all(config);
  const auto g = book_->get(std::stoll(column(id, "group_id")), "2026-12-20");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->logline, "2 FATAL device lost");
}

// The overview's counts are those of the placed reports after every action
// of the workflow, a split before the first placement included.
TEST_P(TriageTest, TheOverviewCountsAreTheReportsAfterEveryAction) {
  TempDir storage("storage");
  stored_entry_zip({{"game.log", "2 FATAL device lost\n"}}, storage.path() / "a.zip");
  open();
  auto check = [this](const std::string& after) {
    SCOPED_TRACE(after);
    std::vector<std::pair<std::string, int64_t>> days;
    for (const auto& r : rows("SELECT substr(received, 1, 10), COUNT(*) FROM reports WHERE group_id <> 0"
                              " GROUP BY substr(received, 1, 10) ORDER BY 1")) {
      days.emplace_back(r[0], std::stoll(r[1]));
    }
    EXPECT_EQ(book_->day_totals("2000-01-01"), days);
    for (const auto& kind : {std::make_pair("version", "gameversion"), std::make_pair("type", "type"),
                             std::make_pair("game", "gamename")}) {
      std::map<std::string, int64_t> want, got;
      for (const auto& r : rows(std::string("SELECT ") + kind.second +
                                ", COUNT(*) FROM reports WHERE group_id <> 0"
                                " GROUP BY " +
                                kind.second)) {
        want[r[0]] = std::stoll(r[1]);
      }
      for (const auto& t : book_->top(kind.first, "2000-01-01", "", 100)) got[t.first] = t.second;
      EXPECT_EQ(got, want) << kind.first;
    }
  };
  std::vector<int64_t> ids;
  const char* titles[] = {"Crash", "Crash", "Freeze", "Freeze", "Sound"};
  for (int i = 0; i < 5; ++i) {
    ids.push_back(store_->add(report({{"title", titles[i]},
                                      {"gameversion", i < 3 ? "1.4" : "1.5"},
                                      {"type", i % 2 ? "1" : "2"},
                                      {"playername", "p" + std::to_string(i)}}),
                              i < 2 ? "2026-12-19T10:00:00Z" : "2026-12-20T10:00:00Z", "10.0.0.1"));
  }
  ASSERT_TRUE(book_->split(ids[4], "alice", "2026-12-20T12:00:00Z").has_value());
  check("a split before the first placement");
  inbox::GrouperConfig config;
  config.storage = storage.path().string();
  place_all(config);
  check("the first placement");
  ASSERT_TRUE(book_->split(ids[1], "alice", "2026-12-20T12:01:00Z").has_value());
  check("a split of a placed report");
  const int64_t crash = std::stoll(column(ids[0], "group_id")), freeze = std::stoll(column(ids[2], "group_id"));
  ASSERT_TRUE(book_->merge(freeze, crash, "alice", "2026-12-20T12:02:00Z"));
  check("a merge");
  inbox::Change change;
  change.state = "done";
  change.who = "alice";
  change.at = "2026-12-20T12:03:00Z";
  EXPECT_EQ(book_->change(crash, change).outcome, inbox::ChangeResult::Saved);
  check("a change of state");
  store_->write([&](inbox::Session& s) { s.exec(inbox::sql::fill_in(), {"ftp://h/a.zip", "d2", "10.0.0.9", "2026-12-20T12:04:00Z", ids[3]}); });
  check("a log filled in");
  place_all(config);
  check("the placement by the log");
  ids.push_back(store_->add(report({{"title", "New"}}), "2026-12-21T10:00:00Z", "10.0.0.1"));
  book_->regroup();
  check("a regroup asked for");
  place_all(config);
  check("the regroup's placement");
}

// Saves and merges into one group at once: its last_event stays its
// newest event.
TEST_P(TriageTest, MergesAndSavesAtOnceLeaveLastEventAtTheNewestEvent) {
  open();
  std::vector<int64_t> groups;
  for (int i = 0; i < 9; ++i) {
    const int64_t id = store_->add(report({{"title", "T" + std::to_string(i)}}), "2026-12-20T10:00:00Z", "10.0.0.1");
    groups.push_back(*book_->split(id, "alice", "2026-12-20T10:00:00Z"));
  }
  std::thread merges([&] {
    for (std::size_t i = 1; i < groups.size(); ++i) book_->merge(groups[i], groups[0], "bob", "2026-12-20T11:00:00Z");
  });
  for (int i = 0; i < 24; ++i) {
    inbox::Change c;
    c.note = "note " + std::to_string(i);
    c.who = "alice";
    c.at = "2026-12-20T11:00:00Z";
    book_->change(groups[0], c);
  }
  merges.join();
  const auto newest = rows("SELECT MAX(id) FROM group_events WHERE group_id = ?", {groups[0]});
  EXPECT_EQ(book_->get(groups[0], "")->last_event, std::stoll(newest.at(0).at(0)));
}

// A database grouped under the schema whose keys were the texts themselves
// keeps its groups: a report of a group's signature, and one of a merged
// group's, go to the groups they went to; its counts are found by value.
TEST_P(TriageTest, AnUpgradeKeepsTheGroupsAliasesAndCountsOfTheSchemaBefore) {
  using namespace inbox::sql;
  const bool sqlite = GetParam() == "sqlite";
  const Dialect d = sqlite ? Dialect::Sqlite : Dialect::Postgres;
  std::vector<std::string> statements;
  for (int version = 1; version <= 4; ++version) {
    const auto step = inbox::migration_step(version, d);
    statements.insert(statements.end(), step.begin(), step.end());
  }
  std::string insert = "INSERT INTO reports (received, sender, extra, group_id, settled, signature";
  std::string values = "VALUES ('2026-01-01T00:00:00Z', 's', '{}', 1, 2, 'crash'";
  for (const char* m : inbox::kMembers) {
    const std::string name = m;
    insert += ", " + name;
    values += ", '" +
              std::string(name == "title"         ? "Crash"
                          : name == "gamename"    ? "Demo"
                          : name == "gameversion" ? "1.4"
                                                  : "") +
              "'";
  }
  const std::string crash = inbox::signature("Demo", "Crash", ""), freeze = inbox::signature("Demo", "Freeze", "");
  statements.push_back(insert + ") " + values + ")");
  statements.push_back(
      "INSERT INTO report_groups (id, signature, title, game, logline, reports, players) VALUES"
      " (1, '" +
      crash + "', 'Crash', 'Demo', '', 1, 1), (2, '" + freeze + "', 'Freeze', 'Demo', '', 0, 0)");
  statements.push_back("UPDATE report_groups SET merged_into = 1 WHERE id = 2");
  statements.push_back("INSERT INTO group_aliases (signature, group_id) VALUES ('" + freeze + "', 1)");
  statements.push_back("INSERT INTO group_versions (group_id, version, reports) VALUES (1, '1.4', 1)");
  statements.push_back("INSERT INTO group_days (group_id, day, reports) VALUES (1, '2026-01-01', 1)");
  statements.push_back(
      "INSERT INTO day_counts (day, kind, value, reports) VALUES ('2026-01-01', 'version', '1.4', 1),"
      " ('2026-01-01', 'type', '', 1), ('2026-01-01', 'game', 'Demo', 1)");
  if (!sqlite) statements.push_back("SELECT setval('report_groups_id_seq', 2)");
  make_schema(statements, 4);
  open();
  const int64_t again = store_->add(report({{"title", "Crash"}, {"type", ""}}), "2026-12-20T10:00:00Z", "10.0.0.1");
  const int64_t merged = store_->add(report({{"title", "Freeze"}, {"type", ""}}), "2026-12-20T10:00:00Z", "10.0.0.1");
  place_all();
  EXPECT_EQ(column(again, "group_id"), "1");
  EXPECT_EQ(column(merged, "group_id"), "1") << "through the merged group's alias";
  EXPECT_EQ(book_->get(1, "")->reports, 3);
  EXPECT_EQ(book_->top("version", "2026-01-01", "", 5), (std::vector<std::pair<std::string, int64_t>>{{"1.4", 3}}));
  inbox::GroupQuery q;
  q.version = "1.4";
  int64_t total = 0;
  book_->find(q, total);
  EXPECT_EQ(total, 1);
  const auto g = book_->get(1, "");
  ASSERT_EQ(g->versions.size(), 1u);
  EXPECT_EQ(g->versions[0], std::make_pair(std::string("1.4"), int64_t(3)));
}

SNAGPOST_BACKENDS(TriageTest);

// The failure line of a long log is looked for at its start and its end,
// within the budget: a FATAL line in its middle is passed, the tail is not
// reached past the bytes to inflate, and no time means no read.
TEST(TriageReadTest, ALongLogIsReadAtItsStartAndEndWithinABudget) {
  TempDir dir("budget");
  std::string middle;
  while (middle.size() < (3u << 20)) middle += "12:00:00 INFO frame done, errors=0\n";
  const std::string log = "1 INFO start\n2 ERROR shader cache\n" + middle + "3 FATAL in the middle\n" + middle +
                          "4 INFO closing\n5 FATAL at the end\n";
  stored_entry_zip({{"game.log", log}}, dir.path() / "long.zip");
  const std::string archive = (dir.path() / "long.zip").string(), charset = "WINDOWS-1252";
  inbox::ReadBudget budget;
  budget.scanned = 256 * 1024;
  EXPECT_EQ(inbox::first_failure_line(archive, charset, budget), "5 FATAL at the end");
  budget.inflated = 1u << 20;
  EXPECT_EQ(inbox::first_failure_line(archive, charset, budget), "2 ERROR shader cache") << "the end is not reached";
  budget.inflated = 256u << 20;
  budget.time = std::chrono::milliseconds(0);
  EXPECT_EQ(inbox::first_failure_line(archive, charset, budget), "");
  budget.time = std::chrono::milliseconds(2000);
  budget.scanned = 8u << 20;
  EXPECT_EQ(inbox::first_failure_line(archive, charset, budget), "3 FATAL in the middle") << "all of it scanned";
}

// A value of --report-types that is not one is refused before the store is
// opened or changed, and before any pass starts on it.
TEST(TriageStartTest, ABadReportTypesValueStopsTheStartBeforeTheStore) {
  TempDir dir("start");
  inbox::Config config;
  config.token = "tok";
  config.port = 0;
  config.report_types = "1:";
  config.database = (dir.path() / "missing" / "r.db").string();
  EXPECT_THROW(inbox::Server server(config), std::invalid_argument) << "refused before the database is opened";
  config.database = (dir.path() / "r.db").string();
  int64_t id = 0;
  {
    auto store = inbox::open_store(config.database);
    id = store->add(report({}), "2026-12-20T10:00:00Z", "10.0.0.1");
    inbox::GroupBook book(*store);
    inbox::Grouper(book, {}).pass();
  }
  config.regroup = true;
  EXPECT_THROW(inbox::Server server(config), std::invalid_argument);
  auto store = inbox::open_store(config.database);
  inbox::GroupBook book(*store);
  EXPECT_TRUE(book.unplaced(0, 0, 10).empty()) << "report " << id << " was sent to be regrouped";
}

}  // namespace
