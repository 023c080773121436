/*
 * Turns text into folded strings and words for search. Text is first made well-formed, then mapped
 * by utf8proc to NFKC with case folded; folded returns that whole, while folded_words splits it at
 * separators. cjk_tokens takes one word and breaks its CJK runs into overlapping pairs, leaving
 * the rest in whole pieces. It does no folding itself, so its caller has to pass a word already
 * folded if the tokens are to match folded ones.
 */
#include "inbox/text/words.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "common/utf8.h"

namespace inbox {
namespace {

// text with every ill-formed byte (and NUL) as a space, which utf8proc
// would refuse.
std::string well_formed(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::sequence_length(p + i, text.size() - i);
    // A space, rather than nothing, keeps the text on either side of a bad byte from joining into
    // one word.
    if (n == 0 || (n == 1 && p[i] == 0)) {
      out += ' ';
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

enum class Part { Separator, Letter, Mark };

Part part_of(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return Part::Letter;
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
      return Part::Mark;
    default:
      return Part::Separator;
  }
}

using Mapped = std::unique_ptr<utf8proc_uint8_t, void (*)(void*)>;

// text in NFKC with case folded, as utf8proc maps it; its length, or -1.
utf8proc_ssize_t fold_map(const std::string& text, Mapped& out) {
  const std::string clean = well_formed(text);
  utf8proc_uint8_t* mapped = nullptr;
  // The length is passed because the text is not read as NUL-terminated. COMPAT and CASEFOLD can
  // change it: "Straße" and "STRASSE" both come out as "strasse".
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(clean.data()), static_cast<utf8proc_ssize_t>(clean.size()), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
  // utf8proc allocates the result with malloc, so the callers' Mapped must carry std::free as its
  // deleter.
  if (length >= 0) out.reset(mapped);
  return length;
}

}  // namespace

std::string folded(const std::string& text) {
  Mapped mapped(nullptr, std::free);
  const utf8proc_ssize_t length = fold_map(text, mapped);
  // A failed mapping gives the same empty string as an empty text.
  if (length < 0) return std::string();
  return std::string(reinterpret_cast<const char*>(mapped.get()), static_cast<std::size_t>(length));
}

bool is_cjk(char32_t c) {
  // Unicode's blocks of these scripts (utf8proc has no script property).
  return (c >= 0x1100 && c <= 0x11FF) ||  // Hangul Jamo
         (c >= 0x2E80 && c <= 0x2FDF) ||  // CJK radicals
         (c >= 0x3040 && c <= 0x30FF) ||  // Hiragana, Katakana
         (c >= 0x3130 && c <= 0x318F) ||  // Hangul compatibility Jamo
         (c >= 0x31F0 && c <= 0x31FF) ||  // Katakana extensions
         (c >= 0x3400 && c <= 0x4DBF) ||  // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||  // CJK unified ideographs
         (c >= 0xA960 && c <= 0xA97F) ||  // Hangul Jamo extended A
         (c >= 0xAC00 && c <= 0xD7FF) ||  // Hangul syllables, Jamo extended B
         (c >= 0xF900 && c <= 0xFAFF) ||  // CJK compatibility ideographs
         (c >= 0xFF66 && c <= 0xFFDC) ||  // half-width kana and Hangul
         (c >= 0x20000 && c <= 0x3FFFF);  // CJK extensions B and on
}

// Tokens come in text order: "ab日本語c" gives "ab", "日本", "本語", "c", and singles, when asked for,
// receives 日, 本 and 語.
void cjk_tokens(const std::string& word, std::vector<std::string>& tokens, std::vector<std::string>* singles) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(word.data());
  const auto size = static_cast<utf8proc_ssize_t>(word.size());
  std::string other;
  std::vector<std::string> run;  // the CJK run's characters
  auto end_run = [&] {
    // A lone character has no pair, so it is a token itself and is not repeated in singles.
    if (run.size() == 1) tokens.push_back(run[0]);
    // Written as k + 1 < size because size - 1 would wrap round for an empty run, and end_run is
    // called on empty ones.
    for (std::size_t k = 0; k + 1 < run.size(); ++k) tokens.push_back(run[k] + run[k + 1]);
    if (singles != nullptr && run.size() > 1) singles->insert(singles->end(), run.begin(), run.end());
    run.clear();
  };
  for (utf8proc_ssize_t i = 0; i < size;) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, size - i, &c);
    // An undecodable byte is taken alone, so the loop still advances; c is then negative, and the
    // byte joins the non-CJK piece.
    if (n <= 0) n = 1;
    const std::string ch = word.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(n));
    if (c > 0 && is_cjk(static_cast<char32_t>(c))) {
      if (!other.empty()) tokens.push_back(std::move(other));
      other.clear();
      run.push_back(ch);
    } else {
      end_run();
      other += ch;
    }
    i += n;
  }
  end_run();
  if (!other.empty()) tokens.push_back(std::move(other));
}

// With marks false a combining mark is dropped but does not end the word: "x" with U+0301, which
// has no composed form, gives "x". An accent that NFKC composed, as in "é", is part of a letter
// and stays either way.
std::vector<std::string> folded_words(const std::string& text, bool marks) {
  std::vector<std::string> words;
  Mapped owned(nullptr, std::free);
  const utf8proc_ssize_t length = fold_map(text, owned);
  if (length < 0) return words;
  const utf8proc_uint8_t* mapped = owned.get();
  std::string word;
  for (utf8proc_ssize_t i = 0; i < length;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(mapped + i, length - i, &c);
    // Stops at what cannot be decoded; the word gathered so far is still added below.
    if (n <= 0) break;
    const Part part = part_of(c);
    if (part == Part::Letter || (part == Part::Mark && marks)) {
      word.append(reinterpret_cast<const char*>(mapped + i), static_cast<std::size_t>(n));
    } else if (part == Part::Separator && !word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
    }
    i += n;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace inbox
