// What the service accepts: one JSON object of string members, the sixteen
// that the tool sends and any others, which are kept.
#ifndef SNAGPOST_INBOX_REPORT_H_
#define SNAGPOST_INBOX_REPORT_H_

#include <cstddef>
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
  unsigned status = 400;  // 413 for a member over its cap
  std::string error;      // why the body was refused
  Report report;
};

// What one member may hold: the tool's whole command line is at most
// 32,767 UTF-16 units, so no real report comes near.
constexpr std::size_t kMaxContentBytes = 256 * 1024;
constexpr std::size_t kMaxMemberBytes = 64 * 1024;  // every other member, and the unknown ones together

// Parses a request body; refuses anything but a JSON object (in valid
// UTF-8) whose members are all strings within their caps.
ParseResult parse_report(const std::string& body);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_REPORT_H_
