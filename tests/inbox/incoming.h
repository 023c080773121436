// A post as intake hands it to the store, for the tests that call the
// store themselves: every member empty but its title.
#ifndef SNAGPOST_TESTS_INBOX_INCOMING_H_
#define SNAGPOST_TESTS_INBOX_INCOMING_H_

#include <string>

#include "inbox/model/report.h"

namespace testsupport {

inline inbox::Incoming incoming(const std::string& title) {
  inbox::Incoming in;
  for (const char* m : inbox::kMembers) in.report.fields[m] = "";
  in.report.fields["title"] = title;
  in.report.extra_json = "{}";
  in.received = "2026-12-21T00:00:00Z";
  in.sender = "127.0.0.1";
  return in;
}

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_INBOX_INCOMING_H_
