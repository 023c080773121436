// Text as words, the same way everywhere the inbox compares text: grouping
// folds titles and log lines with it, and both stores index and search it.
#ifndef SNAGPOST_INBOX_TEXT_WORDS_H_
#define SNAGPOST_INBOX_TEXT_WORDS_H_

#include <string>
#include <vector>

namespace inbox {

// The words of text in NFKC with case folded: runs of letters, marks and
// digits, everything else a separator, bytes that are not UTF-8 included.
// Without marks, the combining marks NFKC left are dropped, so that no
// word holds a character that a database's own parser might split at.
std::vector<std::string> folded_words(const std::string& text, bool marks = true);

// text in NFKC with case folded, in every script, and nothing dropped (ill-formed
// bytes become spaces): how a name filter and the names it looks in are
// compared, on both stores alike.
std::string folded(const std::string& text);

// Whether a character is of a script written without spaces between words
// (Han, kana, Hangul): such a run is searched by its characters' pairs.
bool is_cjk(char32_t c);

// A folded word as search tokens: a run of CJK characters as its
// overlapping pairs (one character alone as itself), everything else as
// it is, in order; the run's single characters go to singles, so that a
// query of one character finds it anywhere in a run.
void cjk_tokens(const std::string& word, std::vector<std::string>& tokens, std::vector<std::string>* singles);

// text with its ASCII letters lowered and nothing else changed: how the
// desk's substring filters and its log search ignore case alike.
inline std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace inbox

#endif  // SNAGPOST_INBOX_TEXT_WORDS_H_
