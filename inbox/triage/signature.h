// What makes two reports one problem: their signature, the title and the
// first failure line of their logs folded so that what varies between
// players (case, width, punctuation, numbers, addresses, times) is gone.
#ifndef SNAGPOST_INBOX_TRIAGE_SIGNATURE_H_
#define SNAGPOST_INBOX_TRIAGE_SIGNATURE_H_

#include <optional>
#include <string>

#include "inbox/logs/failure_line.h"
#include "inbox/model/crash.h"

namespace inbox {

// The text in NFKC with case folded, its words (runs of letters, marks
// and digits) joined by one space, everything else dropped, and every run
// of digits, every hex word ("0x1f", "7ffd3a2c": hex digits with a digit
// among them) and every run of those as one "#". Bytes that are not UTF-8
// count as separators.
std::string fold(const std::string& text);

// The signature of the first version: a report's game and folded title,
// and the folded failure line of its logs when one was found. A report
// with no failure and no type still gets it as its feedback signature, so
// groups of titles made before the second version keep their reports.
std::string signature(const std::string& game, const std::string& title, const std::string& failure_line);

// How signatures are made now, stored with each group made: 1 was game,
// title and failure line; 2 is what broke (see Signature).
constexpr int kSignatureVersion = 2;

// What broke, in order: a crash site (a dump's, else one a log line
// names), a grouping rule's capture, the first FATAL line, the first ERROR
// line no rule excludes; else the title, within game and report type, as
// feedback shown apart from the failures. The title is never part of a
// failure's signature. kind is "crash", "rule", "fatal", "error" or
// "feedback".
struct Signature {
  std::string kind;
  std::string text;
  std::string line;  // the line it was read from, as logged; for a dump's site, the site as text
};

struct Failure {
  std::optional<CrashSite> site;
  std::string site_line;  // empty for a dump's site
  std::string capture, capture_line, fatal, error;
};

// What a read of an archive's logs found.
Failure failure_of(const FailureRead& read);

Signature signature_of(const std::string& game, const std::string& type, const std::string& title,
                       const Failure& failure);

// A crash site's part of a signature: the exception code and the faulting
// module (case folded) and offset; where the fault is in a module that is
// not the game's own (the system's, a graphics driver's), the module alone
// and the top frame in a module of the game's own, whose offset does not
// move with a driver's update. A log line names no frames: it keys by its
// module and offset, as a dump whose fault is in the game's own code does.
std::string crash_key(const CrashSite& site);

// Whether a module is the system's or a driver's rather than the game's.
bool is_foreign_module(const std::string& module);

// A site as the desk shows it: "EXCEPTION_ACCESS_VIOLATION (0xC0000005) in Game.exe+0x3a4760".
std::string site_text(const CrashSite& site);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_TRIAGE_SIGNATURE_H_
