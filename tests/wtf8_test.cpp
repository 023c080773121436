// Names as Windows has them, UTF-16 that need not be well formed, inside
// the program as WTF-8 and back; run on Linux and in the Windows build.
#include <gtest/gtest.h>

#include <string>

#include "common/wtf8.h"

namespace {

struct NameCase {
  const char* what;
  std::u16string units;
  std::string bytes;
};

TEST(Wtf8Test, NamesGoToBytesAndBackUnchanged) {
  const NameCase cases[] = {
      {"ascii", u"game.log", "game.log"},
      {"hangul", u"\uD55C\uAE00.txt", "\xED\x95\x9C\xEA\xB8\x80.txt"},
      {"emoji, a pair", u"emoji\U0001F600.txt", "emoji\xF0\x9F\x98\x80.txt"},
      {"a lone high surrogate", u"log\xD83D.txt", "log\xED\xA0\xBD.txt"},
      {"a lone low surrogate", u"log\xDE00.txt", "log\xED\xB8\x80.txt"},
      {"a high surrogate at the end", u"log\xD83D", "log\xED\xA0\xBD"},
      {"a low before a high", std::u16string(u"\xDE00\xD83D"), "\xED\xB8\x80\xED\xA0\xBD"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wtf8::from_utf16(c.units.data(), c.units.size()), c.bytes);
    EXPECT_EQ(wtf8::to_utf16<char16_t>(c.bytes.data(), c.bytes.size()), c.units);
  }
}

TEST(Wtf8Test, BytesThatStartNothingBecomeTheReplacementCharacter) {
  // The literal is split because \xFF would otherwise take the b as another hex digit. FF can
  // start no sequence; C3 promises a second byte that the length cuts off.
  const std::string bytes = "a\xFF" "b\xC3";
  EXPECT_EQ(wtf8::to_utf16<char16_t>(bytes.data(), bytes.size()), u"a\uFFFDb\uFFFD");
}

TEST(Wtf8Test, ALoneSurrogateIsSpelledOutForWhatMustBeUtf8) {
  std::string name = "logs\\bad\xED\xA0\xBDname\xF0\x9F\x98\x80.log";
  EXPECT_TRUE(wtf8::mark_lone_surrogates(name));
  EXPECT_EQ(name, "logs\\bad(U+D83D)name\xF0\x9F\x98\x80.log");
  // Hangul also starts with ED, so the second byte decides: 95 here, A0 or above for a surrogate.
  std::string clean = "\xED\x95\x9C.txt";
  EXPECT_FALSE(wtf8::mark_lone_surrogates(clean));
  EXPECT_EQ(clean, "\xED\x95\x9C.txt");
}

}  // namespace
