// A report as the inbox knows it, apart from how it arrives and where it is
// kept: the tool's members, what intake hands the store, and what the store
// gives back. Nothing here speaks HTTP or SQL.
#ifndef SNAGPOST_INBOX_MODEL_REPORT_H_
#define SNAGPOST_INBOX_MODEL_REPORT_H_

#include <cstdint>
#include <map>
#include <string>

namespace inbox {

// The members of the tool's document, in its order.
extern const char* const kMembers[16];

struct Report {
  std::map<std::string, std::string> fields;  // all sixteen; missing ones empty
  std::string extra_json;                     // other members, as a JSON object text
};

// A parsed post on its way into the store.
struct Incoming {
  Report report;
  std::string received;
  std::string sender;
  // A post whose answer was lost comes again with the same key (the
  // SHA-256, as hexadecimal, of its Idempotency-Key; empty: none, and the
  // post is a report of its own): a document identical to the stored one
  // (digest, of the body's bytes) is that report; one equal to it but for
  // its logurl, now filled in where the stored one has none (base_digest,
  // of every member but logurl), gives that report its archive when it was
  // received since fill_since; any other is refused, the key being taken.
  std::string key;
  std::string digest;
  std::string base_digest;
  std::string fill_since;
};

// The members that reach the player (e-mail, messenger id, phone): shown
// only to staff whose role may contact players.
extern const char* const kContactMembers[3];
bool is_contact(const std::string& member);

// Where a report is in its triage.
extern const char* const kStates[3];  // "new", "in progress", "done"
// Whether state is one of them: a group's triage uses the same words.
bool is_state(const std::string& state);

// Game versions compared as people read them: "1.10" after "1.9".
bool version_less(const std::string& a, const std::string& b);

// Where a group is in its workflow: "fixed" with the version that fixed it
// (empty: not said), "ignored" until a day or a count of reports, and
// "regressed" when a report from the fixed version or later came. A
// report's state is its group's.
extern const char* const kGroupStates[5];  // "new", "in progress", "fixed", "ignored", "regressed"
bool is_group_state(const std::string& state);

// Versions compared part by part, the parts split at dots: two parts of
// digits alone as numbers ("2.4.10" after "2.4.9"), others as text; a
// missing part before any. Negative, 0 or positive as a is before, the
// same as or after b.
int compare_versions(const std::string& a, const std::string& b);

struct StoredReport {
  int64_t id = 0;
  std::string received;  // UTC, ISO 8601
  std::string sender;    // the client's address
  std::map<std::string, std::string> fields;
  std::string extra_json;
  std::string state = "new";      // its group's state, or its own while it has no group
  std::string own_state = "new";  // the state set on the report itself (kStates)
  std::string note;        // the staff's note
  std::string changed_by;  // who set state and note last, and when (UTC)
  std::string changed_at;
  int64_t group_id = 0;  // 0 until the grouper placed it
  std::string group_state;  // its group's state in words, as the desk shows it ("fixed in 2.4.1"); the report's own
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_MODEL_REPORT_H_
