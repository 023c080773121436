// The crash-dump reader: a dump made by a crashing Windows program under
// wine read end to end, and damaged dumps that give what could be read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "inbox/logs/linker_map.h"
#include "inbox/logs/minidump.h"
#include "tests/inbox/backend.h"
#include "tests/inbox/dump_fixture.h"
#include "tests/inbox/inbox_process.h"
#include "tests/inbox/zip_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testsupport;
using inbox::Minidump;
using inbox::read_minidump;

// Matches part of a message rather than its whole text, so a case names only the words that matter
// to it. A dump with no damage lines gives false whatever the words are.
bool has_damage(const Minidump& d, const std::string& words) {
  for (const std::string& line : d.damage) {
    if (line.find(words) != std::string::npos) return true;
  }
  return false;
}

// Joins the damage lines into one string for the output of a failed assertion; the checking itself
// is left to has_damage.
std::string damage_of(const Minidump& d) {
  std::string out;
  for (const std::string& line : d.damage) out += line + "; ";
  return out;
}

// Every value expected here can be traced to a field that small_dump() writes, so a change to the
// fixture has to be matched in this test.
TEST(DumpTest, ASmallDumpGivesItsExceptionModulesAndScannedFrames) {
  const Minidump d = read_minidump(small_dump());
  ASSERT_TRUE(d.is_minidump);
  EXPECT_TRUE(d.damage.empty()) << damage_of(d);
  EXPECT_EQ(d.cpu, "amd64");
  EXPECT_EQ(d.os, "Windows 10.0.19045");
  EXPECT_EQ(d.code, 0xC0000005u);
  EXPECT_EQ(d.code_name, "EXCEPTION_ACCESS_VIOLATION");
  // The exception record carries two parameters, 1 and 0x10. For an access violation the first is
  // the kind of access, 1 being a write, and the second is the address that was touched.
  EXPECT_EQ(d.access, "write to 0x10");
  // An ASSERT, because the lines below index the modules and must not run on a shorter list.
  ASSERT_EQ(d.modules.size(), 3u);
  EXPECT_EQ(d.modules[0].name, "C:\\Games\\Demo\\Game.exe");
  // The fixture stores the version as two 32-bit words, 2 << 16 | 4 and 0 << 16 | 17, whose halves
  // read in order give 2.4.0.17.
  EXPECT_EQ(d.modules[0].version, "2.4.0.17");
  // The CodeView record's GUID is written as 01234567, 89AB, CDEF and the bytes 00 to 77. The id
  // is those digits in that order with the record's age, 2, put on the end.
  EXPECT_EQ(d.modules[0].debug_id,
            "0123456789ABCDEF0011223344556677"
            "2");
  EXPECT_EQ(d.modules[0].pdb, "Game.pdb");
  // engine.dll lies in the same directory as Game.exe, while ntdll.dll lies under
  // C:\windows\system32; that is the difference these two lines check.
  EXPECT_TRUE(d.modules[1].own);
  EXPECT_FALSE(d.modules[2].own) << "a system module is not the game's own";
  // The instruction pointer, then what the stack holds above the stack
  // pointer: the word below it and the one that is no address are passed.
  const std::vector<std::tuple<std::string, uint64_t, bool, bool>> want = {{"Game.exe", 0x1050, false, true},
                                                                           {"engine.dll", 0x1234, true, true},
                                                                           {"Game.exe", 0x2000, true, true},
                                                                           {"ntdll.dll", 0x1000, true, false}};
  // The stack starts at 0x1000000 and Rsp is 16 bytes above it, so the third word comes first:
  // 0x180001234 less engine.dll's base 0x180000000 is offset 0x1234. The words 0x1234 and 0 fall
  // in no module. A scan begun too low would add 0x140001111 as Game.exe+0x1111 and fail the
  // count.
  ASSERT_EQ(d.frames.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d.frames[i].module, std::get<0>(want[i])) << i;
    EXPECT_EQ(d.frames[i].offset, std::get<1>(want[i])) << i;
    EXPECT_EQ(d.frames[i].scanned, std::get<2>(want[i])) << i;
    EXPECT_EQ(d.frames[i].own, std::get<3>(want[i])) << i;
  }
  // The crash site is the faulting address relative to its module, 0x140001050 less 0x140000000,
  // so it does not depend on where the module was loaded.
  const auto site = inbox::crash_site_of(d);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->module, "Game.exe");
  EXPECT_EQ(site->offset, 0x1050u);
}

// Each damage gives what the rest holds and says what is wrong.
TEST(DumpTest, DamagedDumpsGiveWhatCouldBeRead) {
  const std::string good = small_dump();
  // The layout comes from a second build of the dump. small_dump() uses only constants, so both
  // builds have the same bytes and these offsets fit the copy in good.
  const SmallDumpLayout at = small_dump_layout();
  // Overwrites four bytes in place, low byte first as the format stores them, so the file keeps
  // its length and the other offsets stay valid. 0x7FFFFFF0 becomes F0 FF FF 7F.
  const auto put32 = [](std::string& s, std::size_t offset, uint32_t v) {
    for (int k = 0; k < 4; ++k) s[offset + k] = static_cast<char>(v >> (8 * k));
  };
  // One row for each kind of damage. The offsets added in the rows follow the structures: in a
  // directory entry the size is at 4 and the position at 8, in a module entry the name's position
  // is at 20, and in a thread entry the stack's position is at 36. The bare 8 and 12 are the
  // header's stream count and directory position.
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;
    // False only where the signature or the header itself cannot be read; with the header whole, a
    // dump whose directory is useless still counts as a minidump.
    bool is_minidump;
    std::size_t modules;
    // Four is the full scan. One is the instruction pointer alone, left when the stack, its thread
    // or the module list cannot be used. Zero means there was no usable exception stream to start
    // from.
    std::size_t frames;
    // Part of the message that has to be among the damage lines; others may stand beside it.
    const char* said;
  } cases[] = {
      {"wrong signature", [](std::string& s) { s[0] = 'X'; }, false, 0, 0, "does not start with MDMP"},
      {"cut inside the header", [](std::string& s) { s.resize(10); }, false, 0, 0, "the header lies past"},
      {"zero streams", [&](std::string& s) { put32(s, 8, 0); }, true, 0, 0, "directory is empty"},
      {"directory past the end", [&](std::string& s) { put32(s, 12, 0xFFFFFFF0u); }, true, 0, 0,
       "stream directory lies past the file's end"},
      {"a huge stream count", [&](std::string& s) { put32(s, 8, 0xFFFFFFFFu); }, true, 3, 4, "4294967295 streams"},
      {"a huge module count", [&](std::string& s) { put32(s, at.module_list, 0xFFFFFFFFu); }, true, 3, 4,
       "says 4294967295 entries but holds 3"},
      {"a module name past the end", [&](std::string& s) { put32(s, at.module_list + 4 + 20, 0x7FFFFFF0u); }, true, 3,
       4, "module's name lies past"},
      {"a module list past the end", [&](std::string& s) { put32(s, at.module_entry + 8, 0x7FFFFFF0u); }, true, 0, 1,
       "module list lies past"},
      {"a stack past the end", [&](std::string& s) { put32(s, at.thread_list + 4 + 36, 0x7FFFFFF0u); }, true, 3, 1,
       "stack lies past"},
      {"a short exception stream", [&](std::string& s) { put32(s, at.exception_entry + 4, 8); }, true, 3, 0,
       "exception stream is 8 bytes"},
      {"a crashing thread not listed", [&](std::string& s) { put32(s, at.thread_list + 4, 999); }, true, 3, 1,
       "not in the thread list"},
      {"cut in the stack", [&](std::string& s) { s.resize(at.stack + 8); }, true, 3, 0, "exception stream lies past"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that damages do not add up.
    std::string bytes = good;
    c.damage(bytes);
    const Minidump d = read_minidump(bytes);
    EXPECT_EQ(d.is_minidump, c.is_minidump) << c.name;
    EXPECT_EQ(d.modules.size(), c.modules) << c.name;
    EXPECT_EQ(d.frames.size(), c.frames) << c.name;
    EXPECT_TRUE(has_damage(d, c.said)) << c.name << ": " << damage_of(d);
  }
  // A dump of which only a start was read says so, not that it is cut.
  const Minidump start = read_minidump(std::string_view(good).substr(0, at.stack), good.size() + 1000);
  // The second argument gives the file's full size, larger than the bytes handed over, and that is
  // how the reader can tell a partial read from a file that was cut.
  EXPECT_TRUE(has_damage(start, "which were all that was read")) << damage_of(start);
  // Every cut and every byte flipped: never a crash, never more frames than
  // the cap.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    const Minidump d = read_minidump(std::string_view(good).substr(0, n));
    EXPECT_LE(d.frames.size(), inbox::DumpLimits{}.frames);
    // The memory list is the last thing in the file, so losing even its final byte leaves a stream
    // running past the end, which must be reported. The whole file, n equal to its size, is
    // exempt.
    if (n < good.size()) EXPECT_FALSE(d.damage.empty()) << n;
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string flipped = good;
    flipped[i] = static_cast<char>(~flipped[i]);
    // The result is not looked at: a flip in a field the reader has no use for may change nothing,
    // so there is no single outcome to expect.
    read_minidump(flipped);
  }
}

TEST(DumpTest, TheFirstDumpOfAnArchiveIsItsCrashSite) {
  TempDir dir("dump");
  // The log comes first and the dump's extension is in capitals, so the search has to pass over
  // other entries and ignore case.
  stored_entry_zip({{"Logs\\game.log", "INFO start\n"}, {"Logs\\crash.DMP", small_dump()}}, dir.path() / "a.zip");
  const auto site = inbox::crash_site_of_archive((dir.path() / "a.zip").string());
  ASSERT_TRUE(site);
  EXPECT_EQ(site->code, 0xC0000005u);
  EXPECT_EQ(site->module, "Game.exe");
  EXPECT_EQ(site->frames.size(), 4u);
  stored_entry_zip({{"Logs\\game.log", "INFO start\n"}}, dir.path() / "none.zip");
  // An archive with no dump gives an empty result, not a site with empty fields.
  EXPECT_FALSE(inbox::crash_site_of_archive((dir.path() / "none.zip").string()));
  // Past the bytes a reading may inflate, the rest is said to be unread.
  const auto start = inbox::read_archive_dump((dir.path() / "a.zip").string(), inbox::ReadBudget{}, nullptr, 1024);
  // The small dump is 2213 bytes long. Byte 1024 falls inside the exception's context, which
  // starts at 741, so the header and the module list are read while the thread list and the
  // exception stream are not.
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->dump.is_minidump);
  EXPECT_TRUE(has_damage(start->dump, "past the first 1024 bytes, which were all that was read"))
      << damage_of(start->dump);
  // A stop asked for at once leaves the dump unread, and says so.
  const auto stopped =
      inbox::read_archive_dump((dir.path() / "a.zip").string(), inbox::ReadBudget{}, [] { return true; });
  // A result is still returned after a stop, so a caller can tell a dump that was not read from an
  // archive that has none.
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->dump.is_minidump);
  EXPECT_TRUE(has_damage(stopped->dump, "read for too long")) << damage_of(stopped->dump);
}

// A dump MiniDumpWriteDump wrote under wine for a program that faulted in
// a function of its own, named by the program's own GNU ld map.
TEST(DumpTest, ARealDumpNamesTheFaultingFunctionOfItsProgram) {
  std::string why;
  const std::string dump = real_dump(why);
  // real_dump leaves its reason in why when it returns nothing, and the macro decides from the
  // build and the place of the run whether that skips the test.
  if (dump.empty()) SNAGPOST_SKIP_WITHOUT_REAL_DUMP(why);
  const Minidump d = read_minidump(dump);
  ASSERT_TRUE(d.is_minidump);
  EXPECT_TRUE(d.damage.empty()) << damage_of(d);
  EXPECT_EQ(d.code, 0xC0000005u);
  EXPECT_EQ(d.code_name, "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(d.access, "write to 0x0");
  EXPECT_EQ(d.cpu, "amd64");
  // Looks the module up by the faulting address instead of by position, as the order of modules in
  // a real dump is not this test's to fix.
  const inbox::DumpModule* crasher = inbox::module_at(d, d.address);
  ASSERT_NE(crasher, nullptr);
  EXPECT_NE(crasher->name.find("crasher.exe"), std::string::npos) << crasher->name;
  EXPECT_EQ(crasher->version, "2.4.0.17");
  // Wine's MiniDumpWriteDump writes no CodeView records; the small dump
  // has one.
  EXPECT_TRUE(crasher->own);
  EXPECT_GT(d.modules.size(), 3u);

  std::string error;
  const auto map = inbox::parse_linker_map(read_file(crasher_map()), error);
  ASSERT_TRUE(map) << error;
  EXPECT_EQ(map->format, "gnu");
  ASSERT_FALSE(d.frames.empty());
  EXPECT_EQ(d.frames[0].module, "crasher.exe");
  EXPECT_FALSE(d.frames[0].scanned);
  // Both sides are offsets from the image base, the frame's from the loaded module and the map's
  // from its preferred base, so they compare directly wherever the program was loaded.
  const inbox::MapFunction* fault = inbox::function_at(map->functions, d.frames[0].offset);
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->name, "crasher_fault");
  // The lookup gives the function that starts at or before the offset, so a fault far past
  // crasher_fault could still bear its name. The bound shows that the fault is close to its start.
  EXPECT_LT(d.frames[0].offset - fault->offset, 0x40u);
  // Its callers' return addresses are on the stack the scan read.
  std::vector<std::string> names;
  // Collects names from scanned frames only, so the faulting frame cannot stand in for a caller. A
  // scan may also pick up stale addresses, which is why the callers are searched for below and no
  // exact list is expected.
  for (const inbox::CrashFrame& f : d.frames) {
    if (!f.scanned || f.module != "crasher.exe") continue;
    if (const inbox::MapFunction* in = inbox::function_at(map->functions, f.offset)) names.push_back(in->name);
  }
  for (const char* caller : {"crasher_middle", "crasher_start", "wmain"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), caller), names.end()) << caller;
  }
}

// A small map with the cases that matter: an absolute symbol and a data symbol without the f mark,
// a function marked f i, and a static function listed after the entry point though its address
// lies between two public ones. The time stamp equals the one small_dump() gives its modules,
// which the report page's test relies on.
const char kMsvcMap[] =
    " Game\n\n"
    " Timestamp is 5f5e1234 (Mon Sep 14 00:00:00 2020)\n\n"
    " Preferred load address is 0000000140000000\n\n"
    " Start         Length     Name                   Class\n"
    " 0001:00000000 00001000H .text$mn                CODE\n"
    " 0002:00000000 00000100H .rdata                  DATA\n\n"
    "  Address         Publics by Value              Rva+Base               Lib:Object\n\n"
    " 0000:00000000       __guard_fids_table         0000000000000000     <absolute>\n"
    " 0001:00000000       main                       0000000140001000 f   main.obj\n"
    " 0001:00000040       ?update@World@@QEAAXM@Z    0000000140001040 f   world.obj\n"
    " 0001:00000200       ?draw@Hall@@QEAAXXZ        0000000140001200 f i hall.obj\n"
    " 0002:00000010       ?table@@3PAHA              0000000140002010     world.obj\n\n"
    " entry point at        0001:00000000\n\n"
    " Static symbols\n\n"
    " 0001:00000100       helper                     0000000140001100 f   world.obj\n";

TEST(DumpTest, LinkerMapsOfBothFormsGiveFunctionOffsets) {
  std::string error;
  const auto msvc = inbox::parse_linker_map(kMsvcMap, error);
  ASSERT_TRUE(msvc) << error;
  EXPECT_EQ(msvc->format, "msvc");
  EXPECT_EQ(msvc->time_stamp, 0x5f5e1234u);
  const std::vector<std::pair<uint64_t, std::string>> want = {
      {0x1000, "main"}, {0x1040, "?update@World@@QEAAXM@Z"}, {0x1100, "helper"}, {0x1200, "?draw@Hall@@QEAAXXZ"}};
  ASSERT_EQ(msvc->functions.size(), want.size()) << "data is not a function";
  // Offsets are the Rva+Base column less the preferred load address, 0x140001040 less 0x140000000
  // being 0x1040. They come sorted, so helper at 0x1100 stands third although the map lists it
  // last.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(msvc->functions[i].offset, want[i].first);
    EXPECT_EQ(msvc->functions[i].name, want[i].second);
  }
  // 0x1150 lies between helper at 0x1100 and the next function at 0x1200, so it belongs to helper.
  // 0xFFF is below the first function and has no answer.
  EXPECT_EQ(inbox::function_at(msvc->functions, 0x1150)->name, "helper");
  EXPECT_EQ(inbox::function_at(msvc->functions, 0xFFF), nullptr);
  // Stored and read back as they were.
  const auto back = inbox::unpack_functions(inbox::pack_functions(msvc->functions));
  ASSERT_EQ(back.size(), want.size());
  EXPECT_EQ(back[1].name, want[1].second);
  EXPECT_EQ(back[3].offset, want[3].first);

  // The GNU form has no time stamp. Symbols stand out of address order, a long section name pushes
  // its address to the next line, and an assignment to the location counter and a data symbol must
  // not be taken for functions.
  const std::string gnu =
      "Archive member included to satisfy reference by file (symbol)\n\n"
      "Linker script and memory map\n\n"
      "                0x0000000000400000                __image_base__ = 0x400000\n"
      ".text           0x0000000000401000      0x200\n"
      " .text          0x0000000000401000      0x100 a.o\n"
      "                0x0000000000401010                hall_draw\n"
      "                0x0000000000401000                world_update\n"
      " .text.unlikely\n"
      "                0x0000000000401100       0x10 b.o\n"
      "                0x0000000000401100                cold_path\n"
      "                0x0000000000401180                . = ALIGN (0x10)\n"
      ".data           0x0000000000402000      0x200\n"
      "                0x0000000000402000                a_table\n";
  const auto g = inbox::parse_linker_map(gnu, error);
  ASSERT_TRUE(g) << error;
  ASSERT_EQ(g->functions.size(), 3u);
  EXPECT_EQ(g->functions[0].name, "world_update");
  // 0x401000 less the __image_base__ of 0x400000; without that line's value the offset could not
  // be compared with a frame's.
  EXPECT_EQ(g->functions[0].offset, 0x1000u);
  EXPECT_EQ(g->functions[2].name, "cold_path");

  // Neither form, nothing in it, and a cap on the functions.
  EXPECT_FALSE(inbox::parse_linker_map("just some text\n", error));
  EXPECT_NE(error.find("neither"), std::string::npos);
  // The heading alone is recognised as a GNU map, but a map without functions is refused too.
  EXPECT_FALSE(inbox::parse_linker_map("Linker script and memory map\n", error));
  inbox::MapLimits two;
  two.functions = 2;
  const auto cut = inbox::parse_linker_map(kMsvcMap, error, two);
  ASSERT_TRUE(cut);
  // Two of the four functions are kept and the cut is flagged, so hitting the limit is not an
  // error.
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(cut->functions.size(), 2u);
}

// The report page's dump on the running service, on either store, with
// the frames named once a studio uploads its build's linker map.
class DumpDeskTest : public BackendTest {
 protected:
  // Posts a report whose archive holds dump as its entry; the report's page.
  void post(Inbox& inbox, const fs::path& storage, const std::string& zip, const std::string& entry,
            const std::string& dump) {
    // The archive is put in the storage directory before the report is posted, under the same file
    // name that logurl ends in, which is what ties the two together.
    stored_entry_zip({{"Logs\\game.log", "INFO start\n"}, {entry, dump}}, storage / (zip + ".zip"));
    nlohmann::json doc = nlohmann::json::parse(kDocument);
    doc["logurl"] = "ftp://h/" + zip + ".zip";
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // its page checks fail in turn.
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);
  }
  // Without the token the request goes out with no authorization at all, which the bounds test
  // uses to see what an unadmitted caller gets.
  static HttpReply upload(const Inbox& inbox, const std::string& query, const std::string& map, bool token = true) {
    std::vector<std::string> headers{"Content-Type: text/plain"};
    if (token) headers.push_back(inbox.bearer());
    return http_request("POST", inbox.url("/api/maps" + query), map, headers);
  }
};

TEST_P(DumpDeskTest, TheReportPageShowsTheDumpAndNamesFramesByUploadedMaps) {
  TempDir storage("storage");
  // The pages below are asked for by number, so the three posts must stay in this order: 1 is
  // whole, 2 is damaged and 3 has markup in a module's name.
  Inbox inbox({"--db=" + database(), "--storage=" + storage.str()});
  post(inbox, storage.path(), "small", "Logs\\<b>crash</b>.dmp", small_dump());
  std::string damaged = small_dump();
  damaged.resize(small_dump_layout().stack + 8);
  post(inbox, storage.path(), "damaged", "crash.dmp", damaged);
  // A module's name is the dump's own text: markup in it stays text.
  std::string hostile = small_dump();
  // The names are UTF-16 in the file, so each letter is followed by a zero byte, and the length 8
  // is given because a plain literal would end at the first zero. The replacement is also 8 bytes,
  // which keeps every offset in the dump right.
  const std::string demo("D\0e\0m\0o\0", 8);
  hostile.replace(hostile.find(demo), demo.size(), std::string("<\0i\0>\0x\0", 8));
  post(inbox, storage.path(), "hostile", "crash.dmp", hostile);

  HttpReply page = inbox.get("/reports/1");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Logs\\&lt;b&gt;crash&lt;/b&gt;.dmp"), std::string::npos) << "the entry's name is escaped";
  EXPECT_NE(page.body.find("<td id=\"dump-code\">0xc0000005 EXCEPTION_ACCESS_VIOLATION</td>"), std::string::npos)
      << page.body.substr(page.body.find("Crash dump"), 2000);
  EXPECT_NE(page.body.find("<td id=\"dump-site\">Game.exe+0x1050</td>"), std::string::npos);
  EXPECT_NE(page.body.find("<td>2.4.0.17</td>"), std::string::npos) << "the module's version";
  EXPECT_NE(page.body.find(
                "<td class=\"where\">engine.dll+0x1234</td><td class=\"function\"></td><td class=\"how\">scanned</td>"),
            std::string::npos);
  // The damage element has to be absent for a whole dump, or finding it on the second report would
  // prove nothing.
  EXPECT_EQ(page.body.find("dump-damaged"), std::string::npos);

  // The MSVC map names its own time stamp, which is the dump's Game.exe's.
  const HttpReply kept = upload(inbox, "?module=Game.exe", kMsvcMap);
  ASSERT_EQ(kept.status, 200) << kept.body;
  const nlohmann::json answer = nlohmann::json::parse(kept.body);
  EXPECT_EQ(answer["stamp"], "5f5e1234");
  EXPECT_EQ(answer["functions"], 4);
  // The same report is fetched again after the upload, so a map also names the frames of reports
  // that came before it. 0x1050 less 0x1040 gives +0x10, and further down 0x2000 less 0x1200 gives
  // +0xe00.
  page = inbox.get("/reports/1");
  EXPECT_NE(
      page.body.find("<td class=\"where\">Game.exe+0x1050</td><td class=\"function\">?update@World@@QEAAXM@Z+0x10</td>"
                     "<td class=\"how\">exception</td>"),
      std::string::npos)
      << page.body.substr(page.body.find("dump-frames"), 2000);
  EXPECT_NE(page.body.find("?draw@Hall@@QEAAXXZ+0xe00"), std::string::npos);

  const HttpReply broken = inbox.get("/reports/2");
  EXPECT_NE(broken.body.find("id=\"dump-damaged\""), std::string::npos);
  EXPECT_NE(broken.body.find("the exception stream lies past the file"), std::string::npos);
  EXPECT_NE(broken.body.find("C:\\Games\\Demo\\engine.dll"), std::string::npos) << "what could be read is shown";
  const HttpReply marked = inbox.get("/reports/3");
  EXPECT_NE(marked.body.find("C:\\Games\\&lt;i&gt;x\\Game.exe"), std::string::npos);
  // Checks the whole page, so the name must be escaped wherever it is shown, not just in the
  // module table.
  EXPECT_EQ(marked.body.find("<i>"), std::string::npos);
}

// What a caller can send to the map route: no token, bad parameters, a
// body that is no map, one past the route's own limit; a map larger than
// the service's body limit for posts is still taken.
TEST_P(DumpDeskTest, MapUploadsAreBounded) {
  Inbox inbox({"--db=" + database(), "--max-body=65536"});
  std::string gnu = "Linker script and memory map\n.text 0x140001000 0x100\n";
  // Fills the map past the 65536-byte limit with well-formed symbols. The remainder plus 10 always
  // has two digits, so addresses run from 0x140001010 to 0x140001099, inside .text; a size of 100
  // gives 0x140001020. The growing size makes each name different.
  while (gnu.size() < 200000)
    gnu += "                0x00000001400010" + std::to_string(gnu.size() % 90 + 10) + "                f" +
           std::to_string(gnu.size()) + "\n";
  const struct {
    const char* query;
    std::string body;
    bool token;
    unsigned status;
  } cases[] = {
      // Only a caller the route admits may send more than the service's limit.
      {"?module=crasher.exe&version=2.4.0.17", gnu, false, 413},
      {"?module=crasher.exe&version=2.4.0.17", "x", false, 401},
      {"?module=crasher.exe&version=2.4.0.17", gnu, true, 200},
      {"?module=crasher.exe", gnu, true, 400},
      {"?module=..%2Fx.exe&version=1", gnu, true, 400},
      {"?module=<b>.exe&version=1", gnu, true, 400},
      {"?module=a.exe&version=1.2.3.4.5", gnu, true, 400},
      {"?module=a.exe&stamp=123456789", gnu, true, 400},
      {"?module=a.exe&stamp=zz", gnu, true, 400},
      {"?module=a.exe&version=1", "just text", true, 400},
      {"?module=a.exe&version=1", std::string((32u << 20) + 1, ' '), true, 413},
  };
  // The rows run in order against one service, and the body's size is printed with the query
  // because several rows differ only in what they send.
  for (const auto& c : cases) {
    EXPECT_EQ(upload(inbox, c.query, c.body, c.token).status, c.status) << c.query << " " << c.body.size();
  }
  // A post past the service's own limit is still refused.
  EXPECT_EQ(http_request("POST", inbox.url("/feedback"), std::string(100000, ' '), kToolHeaders).status, 413);
}

// The crashing program's real dump on the report page, its faulting
// function named by its own GNU ld map.
TEST_P(DumpDeskTest, ARealDumpsFramesAreNamedByItsGnuMap) {
  std::string why;
  const std::string dump = real_dump(why);
  if (dump.empty()) SNAGPOST_SKIP_WITHOUT_REAL_DUMP(why);
  TempDir storage("storage");
  Inbox inbox({"--db=" + database(), "--storage=" + storage.str()});
  post(inbox, storage.path(), "real", "crash.dmp", dump);
  // A GNU map has no time stamp to tell builds apart, so the version is given in the query; it is
  // the one the program's own module carries in the dump.
  const HttpReply kept = upload(inbox, "?module=crasher.exe&version=2.4.0.17", read_file(crasher_map()));
  ASSERT_EQ(kept.status, 200) << kept.body;
  const HttpReply page = inbox.get("/reports/1");
  // Starts the search at the frames table, so a function's name elsewhere on the page cannot
  // satisfy the checks.
  const std::string frames = page.body.substr(page.body.find("dump-frames"));
  EXPECT_NE(page.body.find("0xc0000005 EXCEPTION_ACCESS_VIOLATION"), std::string::npos);
  EXPECT_NE(frames.find("<td class=\"function\">crasher_fault+0x"), std::string::npos) << frames.substr(0, 3000);
  EXPECT_NE(frames.find("<td class=\"function\">crasher_middle+0x"), std::string::npos);
  EXPECT_NE(frames.find("scanned"), std::string::npos);
}

SNAGPOST_BACKENDS(DumpDeskTest);

}  // namespace
