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

}  // namespace inbox

#endif  // SNAGPOST_INBOX_TEXT_WORDS_H_
