// Posts and reports as the tests that call the store themselves make
// them.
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

// A report of a game, as the grouping tests place them: a crash of the
// title, in that version, from a player named after it.
inline inbox::Report game_report(const std::string& title, const std::string& version = "1.4",
                                 const std::string& game = "Demo") {
  inbox::Report r;
  for (const char* m : inbox::kMembers) r.fields[m] = "";
  r.fields["title"] = title;
  r.fields["gamename"] = game;
  r.fields["type"] = "2";
  r.fields["gameversion"] = version;
  r.fields["playername"] = "p-" + title;
  r.extra_json = "{}";
  return r;
}

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_INBOX_INCOMING_H_
