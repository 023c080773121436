// What the service accepts: one JSON object of string members, the sixteen
// that the tool sends and any others, which are kept.
#ifndef SNAGPOST_INBOX_REPORT_H_
#define SNAGPOST_INBOX_REPORT_H_

#include <map>
#include <string>

namespace inbox {

// The members of the tool's document, in its order.
extern const char* const kMembers[16];

struct Report {
  std::map<std::string, std::string> fields;  // all sixteen; missing ones empty
  std::string extra_json;                     // other members, as a JSON object text
};

struct ParseResult {
  bool ok = false;
  std::string error;  // why the body was refused
  Report report;
};

// Parses a request body; refuses anything but a JSON object (in valid
// UTF-8) whose members are all strings.
ParseResult parse_report(const std::string& body);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_REPORT_H_
