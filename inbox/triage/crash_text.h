// What a report's crash is searched by: its failure line and, from a crash
// dump, the exception's name and code and the modules and functions of
// the crashing thread, as text for the report's words (see
// Placement::crash).
#ifndef SNAGPOST_INBOX_TRIAGE_CRASH_TEXT_H_
#define SNAGPOST_INBOX_TRIAGE_CRASH_TEXT_H_

#include <string>

#include "inbox/model/crash.h"

namespace inbox {

// The failure line (empty when none), then, with a site, its exception
// ("EXCEPTION_ACCESS_VIOLATION 0xc0000005"), the faulting module and each
// other module and function of its frames once, top first.
std::string crash_text(const std::string& failure_line, const CrashSite* site = nullptr);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_TRIAGE_CRASH_TEXT_H_
