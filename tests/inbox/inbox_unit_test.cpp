/*
 * Runs the inbox library from a raw report body to what is stored, shown, exported and grouped.
 * Parsing comes first. The store tests then run one body per backend and branch on GetParam()
 * where SQLite and Postgres differ, covering paging, batches and migration. The remaining tests
 * mostly walk tables of inputs and expected outputs, often streaming the failing input into the
 * message. Tests that need a full report parse kToolDocument and overwrite single fields, so its
 * values are shared state for their expectations.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inbox/logs/archive.h"
#include "inbox/desk/log_view.h"
#include "inbox/store/group_book.h"
#include "inbox/triage/signature.h"
#include "inbox/desk/pages.h"
#include "inbox/intake/intake.h"
#include "inbox/store/migrations.h"
#include "inbox/store/sql.h"
#include "inbox/store/store.h"
#include "tests/inbox/backend.h"
#include "tests/support/temp_dir.h"

#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "inbox/store/sqlite_store.h"

namespace {

using namespace testsupport;

// Escaped twice, once for C++ and once for JSON: the four backslashes before tmp are two in the
// JSON and one in the parsed value. The store test also relies on gameid being 7 and type not
// being 9.
const std::string kToolDocument =
    "{\"email\":\"\",\"qq\":\"12345\",\"phone\":\"\",\"gameid\":\"7\",\"playerid\":\"1001\",\"playername\":"
    "\"player1\",\"heroid\":\"3\",\"type\":\"2\",\"content\":\"He said \\\"hi\\\"<br>at C:\\\\tmp\",\"source\":"
    "\"launcher\",\"logurl\":\"\",\"launcherversion\":\"1.0.2\",\"gameversion\":\"1.4\",\"gamename\":\"Demo\","
    "\"title\":\"Crash\",\"gamemode\":\"pvp\"}";

TEST(InboxReportTest, TheToolsDocumentIsAccepted) {
  inbox::ParseResult r = inbox::parse_report(kToolDocument);
  ASSERT_TRUE(r.ok) << r.error;
  // All sixteen members of the document are known ones, which is why nothing is left over for
  // extra_json.
  EXPECT_EQ(r.report.fields.size(), 16u);
  EXPECT_EQ(r.report.fields.at("content"), "He said \"hi\"<br>at C:\\tmp");
  EXPECT_EQ(r.report.fields.at("playername"), "player1");
  EXPECT_EQ(r.report.extra_json, "{}");
}

TEST(InboxReportTest, MissingMembersAreEmptyAndExtraOnesKept) {
  inbox::ParseResult r = inbox::parse_report("{\"title\":\"t\",\"build\":\"b7\"}");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.report.fields.at("title"), "t");
  // at() throws for a missing key, so this also proves that the parser creates an entry for a
  // member the body lacks.
  EXPECT_EQ(r.report.fields.at("email"), "");
  EXPECT_EQ(r.report.extra_json, "{\"build\":\"b7\"}");
}

class InboxRefusalTest : public testing::TestWithParam<std::string> {};

// Only the presence of a reason is checked, so its wording can change freely.
TEST_P(InboxRefusalTest, IsRefusedWithAReason) {
  inbox::ParseResult r = inbox::parse_report(GetParam());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

// Besides broken or truncated JSON, these cover valid JSON of the wrong shape: an array, a bare
// string, a number or null as a value, and an object even under an unknown member. The last ones
// are a byte that is not UTF-8, a missing closing brace and an escaped NUL.
INSTANTIATE_TEST_SUITE_P(Bodies, InboxRefusalTest,
                         testing::Values("", "not json", "[\"a\"]", "\"text\"", "{\"title\":1}",
                                         "{\"title\":\"a\",\"qq\":null}", "{\"x\":{\"y\":\"z\"}}",
                                         "{\"title\":\"\xFF\"}", "{\"title\":\"a\"", "{\"title\":\"a\\u0000b\"}"));

// The parameter is the backend's name, "sqlite" or "postgres"; database() gives what open_store
// takes for it.
class InboxStoreTest : public BackendTest {};

TEST_P(InboxStoreTest, StoresWholeAndFindsNewestFirstWithSearchAndPages) {
  std::unique_ptr<inbox::Store> opened = inbox::open_store(database());
  inbox::Store& store = *opened;
  // The downcast holds only for the SQLite parameter, so it must stay behind this check.
  if (GetParam() == "sqlite") EXPECT_EQ(static_cast<inbox::SqliteStore&>(store).journal_mode(), "wal");
  // Ids are expected to equal i, so the database must start empty. Odd i gives four reports (1, 3,
  // 5, 7) and even i three. The time has room for one digit only, so i must stay below 10.
  for (int i = 1; i <= 7; ++i) {
    inbox::Report r = inbox::parse_report(kToolDocument).report;
    r.fields["playername"] = i % 2 ? "odd_player" : "even%player";
    r.fields["title"] = "crash " + std::to_string(i);
    EXPECT_EQ(store.add(r, "2026-12-20T10:00:0" + std::to_string(i) + "Z", "127.0.0.1"), i);
  }
  inbox::sql::fill_pending_words(store, 100);  // the background pass's part
  int64_t total = 0;
  auto rows = store.find(inbox::Query{}, total);
  EXPECT_EQ(total, 7);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows.front().id, 7);
  EXPECT_EQ(rows.front().fields.at("title"), "crash 7");

  inbox::Query q;
  q.player = "%";  // a wildcard of LIKE is plain text here
  // Only the three "even%player" reports contain a percent sign; read as a wildcard it would match
  // all seven.
  EXPECT_EQ(store.find(q, total).size(), 3u);
  q = inbox::Query{};
  q.player = "odd";
  q.per_page = 2;
  q.page = 2;
  rows = store.find(q, total);
  // The total counts every match, not the rows of the page.
  EXPECT_EQ(total, 4);
  ASSERT_EQ(rows.size(), 2u);
  // The odd reports come newest first as 7, 5, 3, 1, so page two of two rows holds 3 and 1.
  EXPECT_EQ(rows[0].id, 3);
  q = inbox::Query{};
  q.game = "7";
  EXPECT_EQ(store.find(q, total).size(), 7u);
  // The game filter is still set, so this asks for both conditions; every report has type 2 and
  // none matches.
  q.type = "9";
  EXPECT_TRUE(store.find(q, total).empty());

  auto one = store.get(2);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->received, "2026-12-20T10:00:02Z");
  EXPECT_EQ(one->sender, "127.0.0.1");
  EXPECT_FALSE(store.get(99).has_value());

  // A list cuts its values in the database already, one character past the cut.
  inbox::Report r = inbox::parse_report(kToolDocument).report;
  // The three-byte character sits behind 500 plain ones, far past the cut, so it must not show up
  // in the listed value.
  r.fields["title"] = std::string(500, 'x') + "\xE4\xB8\xAD";
  store.add(r, "t", "s");
  rows = store.find(inbox::Query{}, total, 300);
  EXPECT_EQ(rows.front().fields.at("title"), std::string(301, 'x'));
}

TEST_P(InboxStoreTest, BatchesAreWholeAndTheSchemaIsVersioned) {
  {
    // Instances that start together share the schema without a race (a
    // SQLite file has one instance; its stores open one after another).
    std::vector<std::unique_ptr<inbox::Store>> stores(4);
    std::vector<std::thread> starts;
    std::atomic<int> failed{0};
    // The vector has its final size before any thread starts, and each thread writes only its own
    // slot, so the slots need no lock.
    for (auto& s : stores) {
      // Capturing s by reference binds to the vector's element, not to the loop variable, so it
      // stays valid after the iteration ends.
      auto open = [&s, &failed, this] {
        try {
          s = inbox::open_store(database());
        } catch (const std::exception& e) {
          // An exception that leaves a thread's function ends the whole process, so it is turned
          // into a count and a test failure here. The count is atomic because several threads may
          // raise it.
          ++failed;
          ADD_FAILURE() << e.what();
        }
      };
      if (GetParam() == "postgres") starts.emplace_back(open); else open();
    }
    // Does nothing for SQLite, whose stores were opened on this thread.
    for (auto& t : starts) t.join();
    // Stops here if any open failed, since its slot would be null and is dereferenced below.
    ASSERT_EQ(failed, 0);
    std::vector<inbox::Incoming> batch;
    for (int i = 0; i < 50; ++i) {
      inbox::Report r = inbox::parse_report(kToolDocument).report;
      r.fields["title"] = "batch " + std::to_string(i);
      inbox::Incoming in;
      in.report = r;
      in.received = "t";
      in.sender = "s";
      batch.push_back(in);
    }
    const inbox::AddResult added = stores[1]->add_all(batch);
    ASSERT_EQ(added.ids.size(), 50u);
    // Each id is optional and must be checked before the last one is dereferenced.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(added.ids[i]) << added.error;
    // Written through one store and read through another, so the batch must really be in the
    // database. It also shows that ids[i] belongs to batch[i].
    EXPECT_EQ(stores[3]->get(*added.ids[49])->fields.at("title"), "batch 49");
  }
  // A database that a newer service has migrated is refused.
  if (GetParam() == "sqlite") {
    // The block above has ended, so all four stores are destroyed before the version is changed
    // behind the library's back.
    sqlite3* db = nullptr;
    sqlite3_open(database().c_str(), &db);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  } else {
    postgres_->query("INSERT INTO inbox_schema (version) VALUES (99)");
  }
  try {
    inbox::open_store(database());
    ADD_FAILURE() << "a newer schema was taken";
  } catch (const std::runtime_error& e) {
    // A runtime_error for some other cause, such as a failed connection, must not pass as the
    // refusal.
    EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
  }
}

// A database of the schema before groups and search: its reports are
// found by their words once it is opened and its later work done, and
// grouped by the pass.
TEST_P(InboxStoreTest, AnOlderDatabaseIsMigratedAndItsReportsAreFoundByTheirWords) {
  using namespace inbox::sql;
  const bool sqlite = GetParam() == "sqlite";
  std::vector<std::string> statements;
  // Replays the library's own first three steps in the backend's dialect, so the old schema is not
  // copied into the test.
  for (int version = 1; version <= 3; ++version) {
    const auto step = inbox::migration_step(version, sqlite ? Dialect::Sqlite : Dialect::Postgres);
    statements.insert(statements.end(), step.begin(), step.end());
  }
  std::string insert = "INSERT INTO reports (received, sender, extra";
  std::string values = "VALUES ('2026-01-01T00:00:00Z', 's', '{}'";
  // Both strings grow together, one column and one value per member. Values go in as bare quoted
  // literals, so the title must not contain a single quote.
  for (const char* m : inbox::kMembers) {
    insert += std::string(", ") + m;
    values += std::string(", '") + (std::string(m) == "title" ? "Old freeze in the menu" : "") + "'";
  }
  // Must come last, after the steps that create the table.
  statements.push_back(insert + ") " + values + ")");
  make_schema(statements, 3);
  auto store = inbox::open_store(database());
  // Each call does a limited share of the later work; the search below is only valid once it
  // reports kDone.
  while (inbox::upgrade_some(*store, 1000) != inbox::Upgrade::kDone) {
  }
  inbox::Query q;
  // Differs in case from the stored title and skips the words between, so a plain substring match
  // would find nothing.
  q.text = "FREEZE menu";
  int64_t total = 0;
  const auto rows = store->find(q, total);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fields.at("title"), "Old freeze in the menu");
  inbox::GroupBook book(*store);
  EXPECT_EQ(book.unplaced(0, 0, 10).size(), 1u) << "waits for the grouping pass";
}

SNAGPOST_BACKENDS(InboxStoreTest);

TEST(InboxArchiveTest, LogAddressNeverLeavesTheStorageFolder) {
  TempDir dir("storage");
  const fs::path storage = dir.path() / "store";
  write_file(storage / "logs/2026/a.zip", "zip");
  write_file(dir.path() / "outside.zip", "secret");
  // The link lies inside the storage folder but its target does not, so checking the path's text
  // alone would let it through.
  fs::create_symlink(dir.path() / "outside.zip", storage / "logs/link.zip");
  const std::string s = storage.string();
  // Compared in canonical form because the temporary folder may itself be reached through a link.
  EXPECT_EQ(inbox::archive_path(s, "ftp://127.0.0.1:21/logs/2026/a.zip"), fs::canonical(storage / "logs/2026/a.zip").string());
  // Covers climbing out with dots, the link, a folder instead of a file, a missing file, another
  // scheme, no path, an empty address and an absolute path after a double slash.
  for (const std::string url : {"ftp://h/../outside.zip", "ftp://h/logs/../../outside.zip", "ftp://h/logs/link.zip",
                                "ftp://h/logs/2026", "ftp://h/missing.zip", "http://h/logs/2026/a.zip", "ftp://h",
                                "", "ftp://h//etc/passwd"}) {
    EXPECT_FALSE(inbox::archive_path(s, url).has_value()) << url;
  }
  // With no storage folder set, even a well-formed address gives nothing.
  EXPECT_FALSE(inbox::archive_path("", "ftp://h/logs/2026/a.zip").has_value());
}

TEST(InboxPagesTest, EveryValueIsEscapedAndLineBreaksKept) {
  inbox::StoredReport r;
  r.id = 5;
  r.extra_json = "{}";
  // Holds all five characters that HTML escaping must replace.
  for (const char* m : inbox::kMembers) r.fields[m] = "<script>alert('x')</script>&\"";
  r.fields["content"] = "line one<br><b>two</b>";
  inbox::View view;
  // The key is the script text the loop just put into type, so the lookup hits and the name itself
  // gets rendered; this must follow the loop.
  view.types[r.fields["type"]] = "<b>crash</b>";
  const std::string page =
      inbox::render_report(r, inbox::ArchiveListing{{{"Logs\\<a>.log", 12}}, 1}, "", "", "WINDOWS-1252", view);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;"), std::string::npos);
  // Only the line break survives as markup; the bold tag beside it is escaped.
  EXPECT_NE(page.find("line one<br>&lt;b&gt;two&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("Logs\\&lt;a&gt;.log"), std::string::npos);
  const std::string list = inbox::render_list({r}, 1, inbox::Query{}, view);
  EXPECT_EQ(list.find("<script>"), std::string::npos);
  EXPECT_EQ(list.find("<b>crash"), std::string::npos);
  EXPECT_NE(list.find("&lt;b&gt;crash&lt;/b&gt;"), std::string::npos) << "a type's name is escaped too";
}

TEST(InboxPagesTest, TimesAreShownInTheChosenZoneAndTypesByName) {
  const struct {
    int minutes;
    const char* shown;
  } zones[] = {{0, "2026-12-20 23:30"}, {60, "2026-12-21 00:30"}, {-330, "2026-12-20 18:00"}, {840, "2026-12-21 13:30"}};
  // The offset moves the visible text only, while both attributes keep UTC. For -330, 23:30 less
  // 5:30 gives 18:00 the same day; for 840, fourteen hours more give 13:30 the next day.
  for (const auto& z : zones) {
    inbox::View view;
    view.zone_minutes = z.minutes;
    EXPECT_EQ(inbox::shown_time("2026-12-20T23:30:00Z", view),
              std::string("<time datetime=\"2026-12-20T23:30:00Z\" title=\"2026-12-20T23:30:00Z\">") + z.shown + "</time>");
  }
  EXPECT_EQ(inbox::shown_time("not a time", inbox::View{}), "<time>not a time</time>");
  EXPECT_EQ(inbox::zone_label(-330), "UTC-05:30");
  std::map<std::string, std::string> names;
  std::string error;
  ASSERT_TRUE(inbox::parse_type_names("1:bug,2:freeze,3:crash", names, error));
  inbox::View view;
  view.types = names;
  EXPECT_EQ(inbox::type_name("3", view), "crash");
  EXPECT_EQ(inbox::type_name("9", view), "9") << "unnamed types show their number";
  // No colon, no number, no name, and empty entries at the end.
  for (const char* bad : {"1", ":x", "1:", "1:bug,,"}) EXPECT_FALSE(inbox::parse_type_names(bad, names, error)) << bad;
}

}  // namespace

namespace {

TEST(InboxViewerTest, TextIsDecodedFromUtf8OrTheCodePage) {
  // The cut flag says the bytes stop at a size cap. An incomplete UTF-8 character at the end is
  // then dropped instead of making the whole text count as the code page, but a bad sequence in
  // the middle still does.
  const struct {
    std::string bytes, charset, utf8;
    bool cut;
  } cases[] = {
      {"plain", "GBK", "plain", false},
      {"\xE4\xB8\xAD\xE6\x96\x87", "GBK", "\xE4\xB8\xAD\xE6\x96\x87", false},  // UTF-8 stays UTF-8
      {"\xD6\xD0\xCE\xC4 ok", "GBK", "\xE4\xB8\xAD\xE6\x96\x87 ok", false},    // GBK
      {"caf\xE9", "WINDOWS-1252", "caf\xC3\xA9", false},
      {"d\xE9j\xE0 vu \xE9", "WINDOWS-1252", "d\xC3\xA9j\xC3\xA0 vu \xC3\xA9", true},  // cut, but no UTF-8
      {"a\x81z", "WINDOWS-1252", "a\xEF\xBF\xBDz", false},                 // no character there
      {"\xE4\xB8\xAD\xE4\xB8", "GBK", "\xE4\xB8\xAD", true},                // UTF-8 cut at the cap
      {"caf\xE9", "NOT-A-CODEPAGE", "caf\xC3\xA9", false},                  // unknown: Windows-1252
  };
  for (const auto& c : cases) EXPECT_EQ(inbox::decode_text(c.bytes, c.charset, c.cut), c.utf8) << c.bytes;
}

TEST(InboxViewerTest, LinesAreMarkedByTheirLevelTokenAndDumpsKnown) {
  using inbox::Level;
  // Case and position matter: "error:" at the start is a level, "error" inside a sentence is not.
  // With several tokens in a line, the first does not decide.
  const std::pair<const char*, Level> cases[] = {
      {"12:00 ERROR device lost", Level::Error},
      {"FATAL: out of memory", Level::Fatal},
      {"error: no such file", Level::Error},
      {"LogStreaming: Error: Couldn't find file", Level::Error},
      {"[Warning] shader cache cold", Level::Warn},
      {"2026-12-20 14:00:01 WARN low disk", Level::Warn},
      {"<error> texture missing", Level::Error},
      {"[E] render thread stalled", Level::Error},
      {"[W] slow frame", Level::Warn},
      {"E/AudioTrack: underrun", Level::Error},
      {"12-20 14:00:00.123 F/libc: abort", Level::Fatal},
      {"WARN then ERROR then FATAL", Level::Fatal},
      // Not levels: a count, a word that holds one, a name, prose.
      {"loaded 40 maps, errors=0 warnings=0", Level::None},
      {"terror", Level::None},
      {"NO_ERROR_CHECKS enabled", Level::None},
      {"the error count is low", Level::None},
      {"12:00 INFO frame done", Level::None},
      {"E = mc2", Level::None},
      {"", Level::None},
  };
  for (const auto& c : cases) EXPECT_EQ(inbox::level_of(c.first), c.second) << c.first;
  EXPECT_TRUE(inbox::is_marked("12:00 ERROR x"));
  EXPECT_FALSE(inbox::is_marked("12:00 WARN x"));
  // The length is given because the bytes contain NULs, at which a plain literal would end.
  EXPECT_TRUE(inbox::looks_binary(std::string("MDMP\0\0\x01", 7)));
  // Line ends, tabs and the escape byte of terminal colours still count as text.
  EXPECT_FALSE(inbox::looks_binary("line one\r\nline\ttwo\n\x1b[0m"));
  EXPECT_TRUE(inbox::looks_binary(std::string(100, '\x01')));
  // A short row is padded so that its text column lines up with that of full rows.
  EXPECT_EQ(inbox::hex_view("AB\x01"), "00000000  41 42 01                                         AB.\n");
}

TEST(InboxExportTest, CsvCellsAreQuotedAndNeverFormulas) {
  // A leading =, +, -, @, tab or carriage return gets an apostrophe, so a spreadsheet reads the
  // cell as text. The apostrophe goes inside the quotes when the cell needs them. An equals sign
  // further in changes nothing.
  const struct {
    const char* value;
    const char* cell;
  } cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\r=1", "\"'\r=1\""},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(inbox::csv_cell(c.value), c.cell) << c.value;
}

TEST(InboxOverviewTest, BarsAreProportionalToTheirCounts) {
  // Three bars share 300 units, so each has a slot of 100 with a margin of 10 on both sides: the
  // second starts at 110 and is 80 wide. Heights scale to the largest count, so 5 of 10 gives 100
  // of 200.
  const auto bars = inbox::chart_bars({{"2026-12-18", 0}, {"2026-12-19", 5}, {"2026-12-20", 10}}, 300, 200);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_DOUBLE_EQ(bars[0].height, 0);
  EXPECT_DOUBLE_EQ(bars[1].height, 100);
  EXPECT_DOUBLE_EQ(bars[2].height, 200);
  EXPECT_DOUBLE_EQ(bars[2].y, 0);
  EXPECT_DOUBLE_EQ(bars[1].x, 110);
  EXPECT_DOUBLE_EQ(bars[1].width, 80);
  EXPECT_TRUE(inbox::chart_bars({}, 300, 200).empty());
  // With all counts zero the largest is zero too; dividing by it would give NaN, which fails this
  // comparison.
  for (const auto& b : inbox::chart_bars({{"d", 0}, {"e", 0}}, 300, 200)) EXPECT_DOUBLE_EQ(b.height, 0);
}

}  // namespace

TEST(InboxSignatureTest, TheSameProblemGroupsAndOthersDoNot) {
  struct Case {
    const char* title_a;
    const char* line_a;
    const char* title_b;
    const char* line_b;
    bool same;
  };
  // The sharp s literal is split in two because the following e would otherwise be read as part of
  // the hex escape. Numbers, times and hex values may differ within a group; words may not.
  const Case cases[] = {
      {"Crash on loading screen", "", "crash on loading screen!", "", true},
      {"Crash  on   loading\tscreen", "", "CRASH ON LOADING SCREEN...", "", true},
      {"\xEF\xBC\xA3rash on loading screen", "", "Crash on loading screen", "", true},  // fullwidth C: NFKC
      {"Stra\xC3\x9F" "e crash", "", "STRASSE crash", "", true},                       // case folding
      {"Crash in level 3", "", "crash in level 12", "", true},
      {"Crash at 0x7ffd3a2c", "", "crash at 0x1f00", "", true},
      {"crash at deadbeef01", "", "crash at 1234abcd", "", true},
      {"Crash", "12:03:44.120 FATAL texture 0x7f3a not found (id 4411)", "crash",
       "2026-01-02 23:59:01 FATAL texture 0x1 not found (id 9)", true},
      {"Crash on loading screen", "", "Crash on saving screen", "", false},
      {"Crash", "FATAL texture not found", "Crash", "FATAL out of memory", false},
      {"Crash", "FATAL texture not found", "Crash", "", false},
      {"bad face", "", "bad fade", "", false},  // hex letters without a digit are words
      {"\xE5\xB4\xA9\xE6\xBA\x83", "", "\xE5\xB4\xA9\xE6\xBA\x83\xEF\xBC\x81", "", true},  // CJK, fullwidth !
  };
  for (const Case& c : cases) {
    // Compares signatures with each other and never with a fixed value, so their format is free to
    // change.
    EXPECT_EQ(inbox::signature("Game", c.title_a, c.line_a) == inbox::signature("Game", c.title_b, c.line_b), c.same)
        << c.title_a << " | " << c.title_b << ": " << inbox::fold(c.title_a) << " | " << inbox::fold(c.title_b);
  }
  EXPECT_NE(inbox::signature("Game A", "Crash", ""), inbox::signature("Game B", "Crash", ""));
  // A run of digits with its colons or dots folds to a single mark, the v before it stays, and the
  // closing punctuation goes.
  EXPECT_EQ(inbox::fold("Crash at 12:03:44 in v1.2.3!"), "crash at # in v#");
  // The explicit length keeps the NUL in the string; it and the invalid byte before it fold to one
  // space together.
  EXPECT_EQ(inbox::fold(std::string("a\xFF\0b", 4)), "a b");  // not UTF-8: a separator
}

TEST(InboxSignatureTest, VersionsCompareAsPeopleReadThem) {
  // Parts compare as numbers: 10 is above 9, although "1.10" sorts before "1.9" as text.
  EXPECT_TRUE(inbox::version_less("1.9", "1.10"));
  EXPECT_TRUE(inbox::version_less("1.2", "1.2.1"));
  EXPECT_FALSE(inbox::version_less("1.10", "1.9"));
  // Equal versions are not less than each other, as a sort's comparison requires.
  EXPECT_FALSE(inbox::version_less("2.0", "2.0"));
  EXPECT_TRUE(inbox::version_less("0.9-beta", "0.10"));
}
