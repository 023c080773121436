// Staff's decisions on groups against what regroups and late archives do,
// on either store: merges that join groups, moves, similar groups scored
// alike by both stores, and the workflow's states with their reopening.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "inbox/store/group_book.h"
#include "inbox/store/migrations.h"
#include "inbox/store/sql.h"
#include "inbox/store/store.h"
#include "inbox/text/digest.h"
#include "inbox/text/trigrams.h"
#include "inbox/triage/grouper.h"
#include "inbox/triage/signature.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/book_test.h"
#include "tests/inbox/incoming.h"
#include "tests/inbox/desk_client.h"
#include "tests/inbox/zip_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;

class WorkflowTest : public BookTest {
 protected:
  int64_t add(const std::string& title, const std::string& version = "1.4", const std::string& game = "Demo") {
    return store_->add(game_report(title, version, game), "2026-12-20T10:00:00Z", "10.0.0.1");
  }
  // Places every unplaced report with the signature a rule gives it, as
  // the grouper does: what the pass read is what it hands on.
  void place(const std::map<int64_t, std::string>& signature_of) {
    std::vector<inbox::Placement> batch;
    for (const inbox::Unplaced& u : book_->unplaced(0, 0, 1000)) {
      inbox::Placement p;
      p.report = u.id;
      p.signature = signature_of.at(u.id);
      p.title = u.title;
      p.game = u.game;
      p.logurl = u.logurl;
      p.read_settled = u.settled;
      batch.push_back(p);
    }
    ASSERT_TRUE(book_->place(batch));
  }
  int64_t group_of(int64_t report) {
    int64_t g = 0;
    store_->write([&](inbox::Session& s) {
      g = std::stoll(s.query("SELECT group_id FROM reports WHERE id = ?", {report}).at(0).at(0));
    });
    return g;
  }
  inbox::GroupRow group(int64_t id) { return *book_->get(id, ""); }
  inbox::Change change(const std::string& state) {
    inbox::Change c;
    c.state = state;
    c.who = "alice";
    c.at = "2026-12-20T11:00:00Z";
    return c;
  }
};

// A rule's change sends every report to be placed anew with new
// signatures: groups staff merged into keep their reports, and the new
// signatures place later reports there; a moved report stays where it was
// moved; a group nobody touched is made afresh.
TEST_P(WorkflowTest, MergesAndMovesOutlastARegroupWithNewSignatures) {
  const int64_t a1 = add("Crash A"), a2 = add("Crash A again"), b1 = add("Crash B"), c1 = add("Freeze"),
                d1 = add("Sound"), f1 = add("Lag"), f2 = add("Lag again");
  place({{a1, "old a"}, {a2, "old a"}, {b1, "old b"}, {c1, "old c"}, {d1, "old d"}, {f1, "old f"}, {f2, "old f"}});
  const int64_t a = group_of(a1), b = group_of(b1), c = group_of(c1), d = group_of(d1), f = group_of(f1);
  // A group staff only triaged is theirs too.
  inbox::Change fixed = change("fixed");
  fixed.fixed_in = "1.5";
  ASSERT_EQ(book_->change(f, fixed).outcome, inbox::ChangeResult::Saved);
  ASSERT_TRUE(book_->merge(b, a, "alice", "2026-12-20T11:00:00Z"));
  ASSERT_TRUE(book_->move(d1, c, "alice", "2026-12-20T11:01:00Z"));
  EXPECT_TRUE(group(a).kept);
  EXPECT_TRUE(group(c).kept);

  // A group nobody touched whose signature the new rule gives a merged
  // group's report too: the signature and the report go to the merged group.
  const int64_t u1 = add("Crash A, said otherwise");
  place({{u1, "new 1"}});
  const int64_t u = group_of(u1);
  ASSERT_NE(u, a);

  book_->regroup();
  // The new rule sees a1 and b1 as different problems, c1 as a new one.
  std::map<int64_t, std::string> rule = {{a1, "new 1"}, {a2, "new 1"}, {b1, "new 2"}, {c1, "new 3"},
                                         {d1, "new 4"}, {f1, "new 6"}, {f2, "new 7"}, {u1, "new 1"}};
  place(rule);
  EXPECT_EQ(group_of(a1), a);
  EXPECT_EQ(group_of(u1), a) << "the kept group takes its new signature from the untouched one";
  EXPECT_EQ(group_of(f2), f) << "the triaged group keeps its reports";
  EXPECT_EQ(inbox::state_text(group(f)), "fixed in 1.5");
  EXPECT_EQ(group_of(a2), a);
  EXPECT_EQ(group_of(b1), a) << "the merge holds";
  EXPECT_EQ(group_of(d1), c) << "the move holds";
  EXPECT_EQ(group(a).reports, 4);
  EXPECT_EQ(group(c).reports, 2);
  // Later reports with the signatures the kept groups' reports have now;
  // a pinned report is not placed again, so its own signature is no
  // group's.
  const int64_t later1 = add("Crash B later"), later2 = add("Freeze later");
  place({{later1, "new 2"}, {later2, "new 3"}});
  EXPECT_EQ(group_of(later1), a) << "a new signature of the merged group's reports places reports there";
  EXPECT_EQ(group_of(later2), c);
  EXPECT_EQ(group(a).reports, 5);
  // And a group nobody touched is made afresh: its report to a new group.
  const int64_t e1 = add("Stutter");
  place({{e1, "old e"}});
  const int64_t e = group_of(e1);
  book_->regroup();
  // The moved report is pinned: not placed again.
  rule.erase(d1);
  rule.insert({{later1, "new 2"}, {later2, "new 3"}, {e1, "new 5"}});
  place(rule);
  EXPECT_NE(group_of(e1), e);
  EXPECT_EQ(group(e).reports, 0);
  EXPECT_EQ(group(a).reports, 5) << "a second regroup keeps the merge too";
}

// A regroup queued by a rule's change is worked off a batch at a time,
// by the grouper's passes or, after a restart, by the schema's later work,
// and keeps the merge.
TEST_P(WorkflowTest, AQueuedRegroupGoesInBatchesAndResumesAfterARestart) {
  std::vector<int64_t> ids;
  for (const char* t : {"One", "Two", "Three", "Four", "Five"}) ids.push_back(add(t));
  {
    inbox::Grouper grouper(*book_, inbox::GrouperConfig{});
    grouper.pass();
  }
  const int64_t one = group_of(ids[0]);
  ASSERT_TRUE(book_->merge(group_of(ids[1]), one, "alice", "2026-12-20T11:00:00Z"));
  auto marked = [&] {
    std::string out;
    for (const inbox::Unplaced& u : book_->unplaced(0, 0, 100)) out += std::to_string(u.id) + " ";
    return out;
  };
  book_->regroup_later();
  EXPECT_EQ(inbox::upgrade_pending(*store_), "regroup");
  ASSERT_TRUE(book_->regroup_some(2));
  EXPECT_EQ(marked(), std::to_string(ids[0]) + " " + std::to_string(ids[1]) + " ");
  book_->regroup_later();  // a second change: from the start again
  store_->write([&](inbox::Session& s) {
    EXPECT_EQ(s.query("SELECT after FROM inbox_upgrade WHERE task = 'regroup'").at(0).at(0), "0");
  });
  ASSERT_TRUE(book_->regroup_some(2));
  // A restart: the schema's later work does the rest before the grouper starts.
  book_.reset();
  store_.reset();
  store_ = inbox::open_store(database());
  book_.reset(new inbox::GroupBook(*store_));
  for (int i = 0; i < 10 && inbox::upgrade_some(*store_, 2) != inbox::Upgrade::kDone; ++i) {
  }
  EXPECT_EQ(inbox::upgrade_pending(*store_), "");
  EXPECT_EQ(book_->unplaced(0, 0, 100).size(), ids.size());
  inbox::Grouper grouper(*book_, inbox::GrouperConfig{});
  grouper.pass();
  EXPECT_EQ(group_of(ids[1]), one) << "the merge holds";
  EXPECT_EQ(group(one).reports, 2);
  // And queued while the grouper runs: its passes work it off.
  book_->regroup_later();
  for (int i = 0; i < 5 && inbox::upgrade_pending(*store_) != ""; ++i) grouper.pass();
  EXPECT_EQ(inbox::upgrade_pending(*store_), "");
  grouper.pass();
  EXPECT_TRUE(book_->unplaced(0, 0, 100).empty());
  EXPECT_EQ(group_of(ids[1]), one);
}

// A report placed by its title, in a group staff merged, keeps to the
// merge once its archive is filled in and its failure line read.
TEST_P(WorkflowTest, AFilledInArchiveKeepsItsReportInTheMerge) {
  TempDir storage("storage");
  stored_entry_zip({{"game.log", "1 INFO start\n2 FATAL device lost\n"}}, storage.path() / "a.zip");
  inbox::GrouperConfig config;
  config.storage = storage.path().string();
  inbox::Grouper grouper(*book_, config);
  const int64_t early = add("Black screen"), other = add("Screen goes black");
  grouper.pass();
  const int64_t by_title = group_of(early), target = group_of(other);
  ASSERT_NE(by_title, target);
  ASSERT_TRUE(book_->merge(by_title, target, "alice", "2026-12-20T11:00:00Z"));
  store_->write([&](inbox::Session& s) {
    s.exec(inbox::sql::fill_in(), {"ftp://h/a.zip", "d2", "10.0.0.9", "2026-12-20T12:00:00Z", early});
  });
  grouper.pass();
  store_->write([&](inbox::Session& s) {
    EXPECT_EQ(s.query("SELECT settled, signature FROM reports WHERE id = ?", {early})[0],
              (inbox::Row{"2", inbox::signature_of("Demo", "", "Black screen", [] {
                            inbox::Failure f;
                            f.fatal = "2 FATAL device lost";
                            return f;
                          }()).text}))
        << "read with its failure line";
  });
  EXPECT_EQ(group_of(early), target);
  // A later report of that failure comes to the merged group too.
  const int64_t later = store_->add(
      [] {
        inbox::Report r = game_report("Black screen");
        r.fields["logurl"] = "ftp://h/a.zip";
        r.fields["playername"] = "p9";
        return r;
      }(),
      "2026-12-20T13:00:00Z", "10.0.0.1");
  grouper.pass();
  EXPECT_EQ(group_of(later), target);
  EXPECT_EQ(group(target).reports, 3);
}

TEST_P(WorkflowTest, ABulkMergeJoinsGroupsAndRefusesWhatItCannotJoin) {
  std::vector<int64_t> reports, groups;
  for (const char* t : {"One", "Two", "Three", "Four", "Five"}) reports.push_back(add(t));
  place({{reports[0], "1"}, {reports[1], "2"}, {reports[2], "3"}, {reports[3], "4"}, {reports[4], "5"}});
  for (int64_t r : reports) groups.push_back(group_of(r));
  // Two merged before: they go on to the new target as well.
  ASSERT_TRUE(book_->merge(groups[4], groups[3], "bob", "2026-12-20T10:30:00Z"));
  ASSERT_TRUE(book_->merge({groups[1], groups[2], groups[3]}, groups[0], "alice", "2026-12-20T11:00:00Z"));
  for (int64_t r : reports) EXPECT_EQ(group_of(r), groups[0]);
  const inbox::GroupRow target = group(groups[0]);
  EXPECT_EQ(target.reports, 5);
  EXPECT_EQ(target.players, 5);
  for (std::size_t i = 1; i < groups.size(); ++i) {
    EXPECT_EQ(group(groups[i]).merged_into, groups[0]) << i;
    EXPECT_EQ(group(groups[i]).reports, 0) << i;
  }
  int64_t total = 0;
  EXPECT_EQ(book_->find(inbox::GroupQuery{}, total).size(), 1u);
  int merges = 0;
  for (const inbox::GroupEvent& e : book_->events(groups[0])) merges += e.kind == "merge";
  EXPECT_EQ(merges, 3);

  const int64_t loose = add("Six");
  place({{loose, "6"}});
  const int64_t six = group_of(loose);
  const struct {
    std::vector<int64_t> from;
    int64_t into;
  } refused[] = {
      {{}, six},                   // nothing to merge
      {{six}, six},                // into itself
      {{groups[1]}, six},          // merged already
      {{six}, groups[2]},          // into a merged group
      {{six, 999999}, groups[0]},  // one is not there: none is merged
      {std::vector<int64_t>(inbox::kMaxMerged + 1, six), groups[0]},
  };
  for (const auto& r : refused) EXPECT_FALSE(book_->merge(r.from, r.into, "alice", "2026-12-20T12:00:00Z"));
  EXPECT_EQ(group_of(loose), six);
  EXPECT_EQ(group(six).merged_into, 0);
  EXPECT_FALSE(book_->move(loose, groups[1], "alice", "2026-12-20T12:00:00Z")) << "to a merged group";
  EXPECT_FALSE(book_->move(999999, six, "alice", "2026-12-20T12:00:00Z"));
}

// The candidates' titles, and what each store finds like "Crash when
// loading the guild hall": both stores score each title alike.
TEST_P(WorkflowTest, SimilarGroupsAreFoundAlikeOnBothStores) {
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"Crash when loading the guild hall", "12:00:01 FATAL null map"},
      {"crash loading guild hall", ""},
      {"Game crashes when I load the guild hall!!", ""},
      {"Sound stops after alt-tab", "12:00:01 FATAL null map"},
      {"Lag in the market", ""},
      {"Crash when loading the guild hall", ""},
      {"Totally other words", "09:13:00.120 FATAL null map"},  // the same line at another time
  };
  std::vector<int64_t> groups;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const int64_t r = add(titles[i].first);
    inbox::Placement p;
    p.report = r;
    p.signature =
        "Demo\x1f" + titles[i].first + (titles[i].second.empty() ? "" : "\x1f" + inbox::fold(titles[i].second));
    p.title = titles[i].first;
    p.game = "Demo";
    p.logline = titles[i].second;
    ASSERT_TRUE(book_->place({p}));
    groups.push_back(group_of(r));
  }
  // Another game's group of the same title is never offered.
  const int64_t elsewhere = add(titles[0].first, "1.4", "Other");
  place({{elsewhere, "other game"}});

  const std::vector<inbox::SimilarGroup> found = book_->similar(groups[0]);
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& s : found) got.emplace_back(s.group.id, s.why);
  const bool sound_first = inbox::trigram_similarity(titles[0].first, titles[3].first) >
                           inbox::trigram_similarity(titles[0].first, titles[6].first);
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{{groups[sound_first ? 3 : 6], "failure line"},
                                                               {groups[sound_first ? 6 : 3], "failure line"},
                                                               {groups[5], "title"},
                                                               {groups[1], "title"},
                                                               {groups[2], "title"}}));
  for (const auto& s : found) {
    EXPECT_NEAR(s.score, inbox::trigram_similarity(titles[0].first, s.group.title), 1e-6) << s.group.title;
  }
  EXPECT_NEAR(found[2].score, 1.0, 1e-6);
  EXPECT_LT(inbox::trigram_similarity(titles[0].first, titles[4].first), inbox::kSimilarTitles);
  if (postgres_) {
    // The measure itself, pair by pair, against pg_trgm's.
    const char* pairs[][2] = {{"word", "words"},   {"Crash at 0x3A4760", "crash at 0x3a4761"},
                              {"a", "a"},          {"", "anything"},
                              {"x-y_z 12", "xyz"}, {"Guild   HALL", "guild hall, again"}};
    for (const auto& p : pairs) {
      const std::string pg = postgres_->query("SELECT similarity('" + std::string(p[0]) + "', '" + p[1] + "')");
      EXPECT_NEAR(std::stod(pg), inbox::trigram_similarity(p[0], p[1]), 1e-6) << p[0] << " / " << p[1];
    }
  }
}

// What a report placed for the first time does to its group's state.
TEST_P(WorkflowTest, ReportsReopenFixedAndIgnoredGroupsAsTheirTermsSay) {
  const struct {
    const char* state;
    const char* fixed_in;
    const char* until;
    int64_t more;
    std::vector<const char*> arriving;  // versions
    const char* then;                   // state_text after
    const char* event;                  // the inbox's event kind, "" none
  } cases[] = {
      {"fixed", "2.4.1", "", 0, {"2.4.2"}, "regressed in 2.4.2", "regressed"},
      {"fixed", "2.4.1", "", 0, {"2.4.1"}, "regressed in 2.4.1", "regressed"},
      {"fixed", "2.4.1", "", 0, {"2.4.0"}, "fixed in 2.4.1", ""},
      {"fixed", "2.4.9", "", 0, {"2.4.10"}, "regressed in 2.4.10", "regressed"},
      {"fixed", "2.4.10", "", 0, {"2.4.9"}, "fixed in 2.4.10", ""},
      {"fixed", "2.4.1", "", 0, {"2.4.0", "2.5", "2.4.3"}, "regressed in 2.5", "regressed"},
      {"fixed", "", "", 0, {"1.0"}, "regressed in 1.0", "regressed"},
      {"ignored", "", "2000-01-01", 0, {"1.4"}, "new", "reopened"},
      {"ignored", "", "2999-12-31", 0, {"1.4"}, "ignored until 2999-12-31", ""},
      {"ignored", "", "", 2, {"1.4"}, "ignored until it has 3 reports", ""},
      {"ignored", "", "", 2, {"1.4", "1.4"}, "new", "reopened"},
      {"in progress", "", "", 0, {"9.9"}, "in progress", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string signature = "case " + std::to_string(++n);
    SCOPED_TRACE(signature);
    const int64_t first = add(signature, "2.4.0");
    place({{first, signature}});
    const int64_t g = group_of(first);
    inbox::Change set = change(c.state);
    set.fixed_in = c.fixed_in;
    set.ignore_until = c.until;
    set.ignore_more = c.more;
    ASSERT_EQ(book_->change(g, set).outcome, inbox::ChangeResult::Saved);
    std::map<int64_t, std::string> arriving;
    for (const char* version : c.arriving) arriving[add(signature + " " + version, version)] = signature;
    place(arriving);
    EXPECT_EQ(inbox::state_text(group(g)), c.then);
    const std::vector<inbox::GroupEvent> events = book_->events(g);
    ASSERT_FALSE(events.empty());
    if (*c.event == '\0') {
      EXPECT_EQ(events.back().kind, "state");
      continue;
    }
    EXPECT_EQ(events.back().kind, c.event);
    EXPECT_EQ(events.back().who, inbox::kInboxWho);
    if (std::string(c.event) == "regressed") EXPECT_EQ(events.back().value, group(g).regressed_in);
  }
  // A regroup's placements are no new reports: a regressed group set fixed
  // again stays fixed through one.
  const int64_t g = group_of(1);
  ASSERT_EQ(book_->change(g, change("fixed")).outcome, inbox::ChangeResult::Saved);
  book_->regroup();
  std::map<int64_t, std::string> again;
  store_->write([&](inbox::Session& s) {
    for (const inbox::Row& r : s.query("SELECT id, signature FROM reports")) again[std::stoll(r[0])] = r[1];
  });
  place(again);
  EXPECT_EQ(group(g).state, "fixed");
}

TEST_P(WorkflowTest, AnIgnoredGroupReopensWhenItsDayPassesWithoutReports) {
  const int64_t r = add("Quiet"), s = add("Loud");
  place({{r, "quiet"}, {s, "loud"}});
  inbox::Change until = change("ignored");
  until.ignore_until = "2026-12-24";
  ASSERT_EQ(book_->change(group_of(r), until).outcome, inbox::ChangeResult::Saved);
  until.ignore_until = "2026-12-31";
  ASSERT_EQ(book_->change(group_of(s), until).outcome, inbox::ChangeResult::Saved);
  EXPECT_EQ(book_->reopen_ignored("2026-12-24"), 0u) << "the day itself is still ignored";
  EXPECT_EQ(book_->reopen_ignored("2026-12-25"), 1u);
  EXPECT_EQ(group(group_of(r)).state, "new");
  EXPECT_EQ(book_->events(group_of(r)).back().kind, "reopened");
  EXPECT_EQ(group(group_of(s)).state, "ignored");
  // A count added; a save from the group's form, which names no count, keeps it.
  until.ignore_more = 5;
  ASSERT_EQ(book_->change(group_of(s), until).outcome, inbox::ChangeResult::Saved);
  EXPECT_EQ(inbox::state_text(group(group_of(s))), "ignored until 2026-12-31 or until it has 6 reports");
  const std::size_t events = book_->events(group_of(s)).size();
  until.ignore_more = 0;
  ASSERT_EQ(book_->change(group_of(s), until).outcome, inbox::ChangeResult::Saved);
  EXPECT_EQ(inbox::state_text(group(group_of(s))), "ignored until 2026-12-31 or until it has 6 reports");
  EXPECT_EQ(book_->events(group_of(s)).size(), events);
}

// A database of the three states and signature aliases is brought to
// joined groups: a done group fixed in the version its note names, an
// alias a signature of its group, a merge's target and a triaged group kept.
TEST_P(WorkflowTest, AnUpgradeTurnsAliasesIntoSignaturesAndDoneIntoFixed) {
  store_.reset();
  book_.reset();
  if (postgres_) postgres_.reset(new PostgresDatabase());
  for (const char* file : {"r.db", "r.db-wal", "r.db-shm"}) fs::remove(dir_.path() / file);
  const inbox::sql::Dialect d = postgres_ ? inbox::sql::Dialect::Postgres : inbox::sql::Dialect::Sqlite;
  std::vector<std::string> statements;
  for (int version = 1; version <= 4; ++version) {
    const auto step = inbox::migration_step(version, d);
    statements.insert(statements.end(), step.begin(), step.end());
  }
  statements.push_back(
      "INSERT INTO report_groups (id, signature, title, game, logline, state, note) VALUES"
      " (1, 'a', 'A', 'Demo', '', 'done', 'Fixed in 2.4.1, for good'),"
      " (2, 'b', 'B', 'Demo', '', 'new', ''), (3, 'c', 'C', 'Demo', '', 'done', 'no idea')");
  statements.push_back("UPDATE report_groups SET merged_into = 1 WHERE id = 2");
  statements.push_back("INSERT INTO group_aliases (signature, group_id) VALUES ('b', 1)");
  if (postgres_) statements.push_back("SELECT setval('report_groups_id_seq', 3)");
  make_schema(statements, 4);
  store_ = inbox::open_store(database());
  book_.reset(new inbox::GroupBook(*store_));
  EXPECT_EQ(inbox::state_text(group(1)), "fixed in 2.4.1");
  EXPECT_EQ(inbox::state_text(group(3)), "fixed");
  EXPECT_TRUE(group(1).kept);
  EXPECT_TRUE(group(3).kept) << "triaged";
  EXPECT_FALSE(group(2).kept);
  store_->write([&](inbox::Session& s) {
    std::map<std::string, std::string> signatures;
    for (const inbox::Row& r : s.query("SELECT signature_key, group_id FROM group_signatures")) signatures[r[0]] = r[1];
    EXPECT_EQ(signatures,
              (std::map<std::string, std::string>{
                  {inbox::sha256_hex("a"), "1"}, {inbox::sha256_hex("b"), "1"}, {inbox::sha256_hex("c"), "3"}}));
  });
}

// A database user that may not make pg_trgm is told so, and what to do,
// when the schema comes to the groups' step.
TEST(WorkflowPostgresTest, AStoreWithoutTheTrigramExtensionSaysSoAtItsStep) {
  if (postgres_cluster().empty()) SNAGPOST_SKIP_OUTSIDE_CI("no PostgreSQL cluster: scripts/test.sh starts one");
  const std::string role = "workflow_" + std::to_string(getpid());
  {
    PostgresDatabase db;
    db.query("CREATE ROLE " + role + " LOGIN PASSWORD 'pw'");
    db.query("GRANT CREATE ON SCHEMA public TO " + role);
    // It may connect, as anyone may, and make tables, but not extensions.
    std::string url = db.url();
    const std::size_t user = url.find("://") + 3, at = url.find('@');
    url = url.substr(0, user) + role + ":pw" + url.substr(at);
    try {
      inbox::open_store(url);
      ADD_FAILURE() << "the schema was made without pg_trgm";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("CREATE EXTENSION pg_trgm"), std::string::npos) << e.what();
    }
    EXPECT_EQ(db.query("SELECT max(version) FROM inbox_schema"), "8") << "the steps before it are kept";
    db.query("DROP OWNED BY " + role);
  }
  PostgresDatabase other;
  other.query("DROP ROLE " + role);
}

SNAGPOST_BACKENDS(WorkflowTest);

using namespace testsupport::desk_client;

class WorkflowDeskTest : public BackendTest {};

HttpReply api_post(const Inbox& inbox, const std::string& path, const std::string& body) {
  return http_request("POST", inbox.url(path), body, {kAlice});
}

// The desk's and the API's ways to merge, move and set a state, on the
// running service, with what they refuse.
TEST_P(WorkflowDeskTest, GroupsAreMergedMovedAndReopenedThroughTheDeskAndTheApi) {
  Inbox inbox({"--db=" + database()}, {{"SNAGPOST_INBOX_TOKEN", kStaff}});
  const long r1 = post(inbox, "Crash in guild hall", "", "p1"), r2 = post(inbox, "crash in the guild hall", "", "p2"),
             r3 = post(inbox, "Freeze", "", "p3"), r4 = post(inbox, "Sound stops", "", "p4");
  ASSERT_TRUE(eventually([&] { return all_placed(inbox, {r1, r2, r3, r4}); }));
  const int64_t g1 = group_of(inbox, r1), g2 = group_of(inbox, r2), g3 = group_of(inbox, r3), g4 = group_of(inbox, r4);
  const std::string one = std::to_string(g1);

  const json similar = api(inbox, "/api/groups/" + one + "/similar");
  ASSERT_EQ(similar.at("similar").size(), 1u) << similar.dump();
  EXPECT_EQ(similar.at("similar")[0].at("id"), g2);
  EXPECT_EQ(similar.at("similar")[0].at("why"), "title");
  const std::string page = inbox.get("/groups/" + one, {kAlice}).body;
  EXPECT_NE(page.find("action=\"/groups/" + std::to_string(g2) + "/merge\" class=\"merge-similar\""),
            std::string::npos);

  // Several selected on the groups page, the target among them.
  std::string selected;
  for (int i = 0; i <= int(inbox::kMaxMerged); ++i) selected += "group=" + std::to_string(g2) + "&";
  EXPECT_EQ(submit(inbox, "/groups", "/groups/merge", selected + "into=" + one).status, 400) << "too many";
  EXPECT_EQ(submit(inbox, "/groups", "/groups/merge", "group=x&into=" + one).status, 400);
  EXPECT_EQ(submit(inbox, "/groups", "/groups/merge", "group=" + one + "&into=" + one).status, 400)
      << "nothing to merge";
  EXPECT_EQ(inbox.get("/api/groups/999999/similar", {kAlice}).status, 404);
  const HttpReply merged =
      submit(inbox, "/groups", "/groups/merge",
             "group=" + one + "&group=" + std::to_string(g2) + "&group=" + std::to_string(g3) + "&into=" + one);
  EXPECT_EQ(merged.status, 303);
  EXPECT_EQ(merged.header("Location"), "/groups/" + one);
  EXPECT_EQ(api(inbox, "/api/groups/" + one).at("reports"), 3);
  EXPECT_EQ(api(inbox, "/api/groups/" + std::to_string(g3)).at("merged_into"), g1);
  const struct {
    std::string body;
    long status;
  } merges[] = {
      {"{\"groups\":[" + one + "],\"into\":" + one + "}", 400},
      {"{\"groups\":[],\"into\":" + one + "}", 400},
      {"{\"groups\":\"x\",\"into\":" + one + "}", 400},
      {"{\"groups\":[-1],\"into\":" + one + "}", 400},
      {"{\"groups\":[" + std::to_string(g4) + "],\"into\":" + std::to_string(g2) + "}", 404},
      {"not json", 400},
  };
  for (const auto& m : merges) EXPECT_EQ(api_post(inbox, "/api/groups/merge", m.body).status, m.status) << m.body;

  // A report moved on its page, and back through the API.
  const std::string four = "/reports/" + std::to_string(r4);
  EXPECT_EQ(submit(inbox, four, four + "/move", "group=" + one).status, 303);
  EXPECT_EQ(group_of(inbox, r4), g1);
  const HttpReply back =
      api_post(inbox, "/api/reports/" + std::to_string(r4) + "/move", "{\"group\":" + std::to_string(g4) + "}");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(json::parse(back.body).at("group"), g4);
  EXPECT_EQ(api_post(inbox, "/api/reports/" + std::to_string(r4) + "/move", "{\"group\":\"1\"}").status, 400);
  EXPECT_EQ(api_post(inbox, "/api/reports/999999/move", "{\"group\":" + one + "}").status, 404);
  EXPECT_EQ(submit(inbox, four, four + "/move", "group=" + std::to_string(g2)).status, 404) << "a merged group";

  // Fixed in 1.5: a late 1.4 report leaves it fixed, a 1.6 one reopens it.
  const std::string events = "/api/groups/" + one + "/events";
  for (const char* bad :
       {"{\"state\":\"ignored\",\"ignore_until\":\"tomorrow\"}", "{\"state\":\"ignored\",\"ignore_more\":-1}",
        "{\"state\":\"fixed\",\"fixed_in\":1}", "{\"state\":\"ignored\",\"ignore_until\":\"2026-13-01\"}",
        "{\"state\":\"fixed\",\"fixed_in\":\"1.5\\u0000\"}", "{\"state\":\"fixed\",\"fixed_in\":\"1.5\\n<b>\"}"}) {
    EXPECT_EQ(api_post(inbox, events, bad).status, 400) << bad;
  }
  const HttpReply fixed = api_post(inbox, events, "{\"state\":\"fixed\",\"fixed_in\":\"1.5\"}");
  ASSERT_EQ(fixed.status, 200);
  EXPECT_EQ(json::parse(fixed.body).at("state_text"), "fixed in 1.5");
  const long old = post(inbox, "Crash in guild hall", "", "p5", "1.4");
  ASSERT_TRUE(eventually([&] { return group_of(inbox, old) == g1; }));
  EXPECT_EQ(api(inbox, "/api/groups/" + one).at("state"), "fixed");
  const long newer = post(inbox, "Crash in guild hall", "", "p6", "1.6");
  ASSERT_TRUE(eventually([&] { return group_of(inbox, newer) == g1; }));
  const json group = api(inbox, "/api/groups/" + one);
  EXPECT_EQ(group.at("state_text"), "regressed in 1.6");
  EXPECT_EQ(group.at("events").back().at("kind"), "regressed");
  EXPECT_EQ(group.at("events").back().at("value"), "1.6");
  EXPECT_EQ(api(inbox, "/api/reports/" + std::to_string(r2)).at("group_state"), "regressed in 1.6")
      << "a report's state is its group's";
  const json listed = api(inbox, "/api/reports?per_page=200");
  for (const json& r : listed.at("reports")) {
    if (r.at("group") == g1) EXPECT_EQ(r.at("group_state"), "regressed in 1.6") << r.at("id");
  }
  EXPECT_NE(inbox.get("/reports/" + std::to_string(r2), {kAlice}).body.find("Its state: regressed in 1.6"),
            std::string::npos);
  // A save from an older page is refused with what it entered kept, escaped.
  const HttpReply stale = submit(inbox, "/groups/" + one, "/groups/" + one + "/events",
                                 "seen=0&state=fixed&fixed_in=9.9%3Cb%3E&assignee=&note=");
  EXPECT_EQ(stale.status, 409);
  EXPECT_NE(stale.body.find("id=\"fixed-in\" size=\"10\" maxlength=\"200\" value=\"9.9&lt;b&gt;\""), std::string::npos);
}

SNAGPOST_BACKENDS(WorkflowDeskTest);

TEST(VersionOrderTest, PartsCompareAsNumbersOrText) {
  const struct {
    const char *a, *b;
    int order;
  } cases[] = {{"2.4.10", "2.4.9", 1},     {"2.4.1", "2.4.1", 0}, {"2.4", "2.4.0", -1}, {"2.04", "2.4", 0},
               {"2.4.1-beta", "2.4.1", 1}, {"2.4.b", "2.4.a", 1}, {"10", "9", 1},       {"", "1", -1},
               {"1.x10", "1.x9", -1}};
  for (const auto& c : cases) {
    const int got = inbox::compare_versions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    const int back = inbox::compare_versions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
