// What makes two reports one problem: their signature, the title and the
// first failure line of their logs folded so that what varies between
// players (case, width, punctuation, numbers, addresses, times) is gone.
#ifndef SNAGPOST_INBOX_TRIAGE_SIGNATURE_H_
#define SNAGPOST_INBOX_TRIAGE_SIGNATURE_H_

#include <string>

namespace inbox {

// The text in NFKC with case folded, its words (runs of letters, marks
// and digits) joined by one space, everything else dropped, and every run
// of digits, every hex word ("0x1f", "7ffd3a2c": hex digits with a digit
// among them) and every run of those as one "#". Bytes that are not UTF-8
// count as separators.
std::string fold(const std::string& text);

// A report's signature: its game and folded title, and the folded failure
// line of its logs when one was found.
std::string signature(const std::string& game, const std::string& title, const std::string& failure_line);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_TRIAGE_SIGNATURE_H_
