/*
 * Checks the scanner that turns one command line into a map of options, and join_arguments, which
 * builds such a line from separate arguments. The two tables run each half alone, and the last
 * test feeds the joined line back through parse. The halves must agree on quoting: a space ends an
 * unquoted value, so the joiner has to quote whatever contains one.
 */
#include "app/command_line_args.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Options = std::map<std::string, std::string>;

struct ScanCase {
  std::string line;
  bool result;
  Options options;
};

class ScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, StoresExactlyTheseOptions) {
  const ScanCase& c = GetParam();
  CommandLineArgs args;
  EXPECT_EQ(args.parse(c.line), c.result);
  EXPECT_EQ(args.options(), c.options);
}

// An option starts at '-' or '/', even inside a word: "C:/dir/x" gives "dir/x", whose second slash
// is just part of the name. A name runs to '=' or a space, so a tab stays in it, and without '='
// the value is "1". Quotes count only at the start of a value or outside an option, where they
// hide the "-x" in "quoted -x". When a name repeats, the last one wins.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, ScanTest,
    testing::Values(
        ScanCase{"-console -api=svc/a/b -log=\"C:\\a b\\logs;D:\\c\" /Zip_Prefix=pc", true,
                 {{"api", "svc/a/b"}, {"console", "1"}, {"log", "C:\\a b\\logs;D:\\c"}, {"zip_prefix", "pc"}}},
        ScanCase{"-a=1 -A=2 -b -b=x -c=x -c", true, {{"a", "2"}, {"b", "x"}, {"c", "1"}}},
        ScanCase{"-content=one two", true, {{"content", "one"}}},
        ScanCase{"-t=\"hello world\" tail", true, {{"t", "hello world"}}},
        ScanCase{"-t=\"unterminated value", true, {{"t", "unterminated value"}}},
        ScanCase{"-v=a\"b\"c -w=x=y", true, {{"v", "a\"b\"c"}, {"w", "x=y"}}},
        ScanCase{"-a= -b=", true, {{"a", ""}, {"b", ""}}},
        ScanCase{"-a=\"\" -b=\"", true, {{"a", ""}, {"b", ""}}},
        ScanCase{"--log=x", true, {{"-log", "x"}}},
        ScanCase{"- abc", true, {{" abc", "1"}}},
        ScanCase{"-=x", true, {{"=x", "1"}}},
        ScanCase{"-\"q\"=1", true, {{"\"q\"", "1"}}},
        ScanCase{"C:/dir/x", true, {{"dir/x", "1"}}},
        ScanCase{"-a=\"x\"-b", true, {{"a", "x"}, {"b", "1"}}},
        ScanCase{"\"quoted -x\" -y", true, {{"y", "1"}}},
        ScanCase{"x -", true, {}},
        // The three further cases.
        ScanCase{"   ", true, {}},
        ScanCase{"", false, {}},
        ScanCase{"-a\t-b=1", true, {{"a\t-b", "1"}}},
        // Values keep case, '=' and bytes above 0x7F; names fold only A-Z.
        ScanCase{"-\xC3\x84X=\xC3\x84x", true, {{"\xC3\x84x", "\xC3\x84x"}}}));

TEST(CommandLineArgsTest, LookupsFoldCaseAndNeverAddEntries) {
  CommandLineArgs args;
  ASSERT_TRUE(args.parse("-API=Svc -console=0 -empty="));
  EXPECT_EQ(args.get_option("api"), "Svc");
  EXPECT_EQ(args.get_option("Api"), "Svc");
  // Presence is what counts, not the value: "-console=0" is still there.
  EXPECT_TRUE(args.has_option("CONSOLE"));
  EXPECT_TRUE(args.has_option("empty"));
  EXPECT_EQ(args.get_option("empty"), "");
  EXPECT_EQ(args.get_option("absent"), "");
  EXPECT_FALSE(args.has_option("absent"));
  // Checked after the lookups, because a lookup through the map's operator[] would have added
  // "absent" as a fourth entry.
  EXPECT_EQ(args.options().size(), 3u);
}

TEST(CommandLineArgsTest, ParseAddsToEarlierOptionsAndEmptyLineChangesNothing) {
  CommandLineArgs args;
  ASSERT_TRUE(args.parse("-a=1 -b=2"));
  ASSERT_TRUE(args.parse("-b=3 -c"));
  EXPECT_FALSE(args.parse(""));
  EXPECT_EQ(args.options(), (Options{{"a", "1"}, {"b", "3"}, {"c", "1"}}));
}

struct JoinCase {
  std::vector<std::string> args;
  std::string line;
};

class JoinTest : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinTest, RebuildsTheWindowsLine) { EXPECT_EQ(join_arguments(GetParam().args), GetParam().line); }

// Quotes go around the value when the space comes after the first '=', as in -t="a=b c". An
// argument with a space in its name, or with no option mark, is quoted whole, and one without
// spaces is left alone.
INSTANTIATE_TEST_SUITE_P(
    Arguments, JoinTest,
    testing::Values(JoinCase{{}, ""}, JoinCase{{"-a=1", "-b"}, "-a=1 -b"},
                    JoinCase{{"-content=two words"}, "-content=\"two words\""},
                    JoinCase{{"/title=a b", "x"}, "/title=\"a b\" x"},
                    JoinCase{{"loose word -x"}, "\"loose word -x\""},
                    JoinCase{{"-na me=v"}, "\"-na me=v\""},
                    JoinCase{{"-t=a=b c"}, "-t=\"a=b c\""}, JoinCase{{"-e="}, "-e="}));

TEST(JoinArgumentsTest, EachArgumentKeepsItsMeaningThroughTheScanner) {
  CommandLineArgs args;
  // Unquoted, "-x" and "-option" would each be read as an option. The third argument is quoted
  // whole, so the scanner skips it and stores nothing.
  ASSERT_TRUE(args.parse(join_arguments({"-content=two words -x", "-log=C:/a b;D:/c", "not an -option"})));
  EXPECT_EQ(args.options(), (Options{{"content", "two words -x"}, {"log", "C:/a b;D:/c"}}));
}

}  // namespace
