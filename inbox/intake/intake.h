// Intake: what the service accepts from players, and how it is stored. A
// report is one JSON object of string members, the sixteen that the tool
// sends and any others, which are kept; it is answered once its
// transaction is on disk.
#ifndef SNAGPOST_INBOX_INTAKE_INTAKE_H_
#define SNAGPOST_INBOX_INTAKE_INTAKE_H_

#include <chrono>
#include <functional>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "inbox/http/server.h"
#include "inbox/model/report.h"
#include "inbox/text/digest.h"

namespace inbox {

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

// Whether an Idempotency-Key is one the tool makes: 32 lowercase
// hexadecimal characters.
bool is_post_key(const std::string& key);

// Parses a request body; refuses anything but a JSON object (in valid
// UTF-8) whose members are all strings within their caps.
ParseResult parse_report(const std::string& body);

// Posts a minute from one client address, as a bucket that refills at that
// rate and holds a minute's worth.
class RateLimit {
 public:
  // An IPv6 client is counted by its network of ipv6_prefix bits.
  RateLimit(int per_minute, int ipv6_prefix) : per_minute_(per_minute), ipv6_prefix_(ipv6_prefix) {}
  // True when a post from client may go in now; else the seconds to wait.
  bool take(const std::string& address, int& retry_after_seconds);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  const int per_minute_;
  const int ipv6_prefix_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::chrono::steady_clock::time_point swept_;
};

class Committer;
struct Call;

class Intake {
 public:
  // A report's logurl is filled in by a post under its key for up to
  // fill_days after it was received. reply_deadline: when the HTTP layer
  // answers 503 for a post not yet stored; a post that has not reached the
  // store by then never does.
  Intake(Committer& committer, RateLimit* rate, std::chrono::milliseconds reply_deadline, int fill_days = 30)
      : committer_(committer), rate_(rate), reply_deadline_(reply_deadline), fill_days_(fill_days) {}
  // POST of the report path: parses the body and hands it to the committer.
  void post(const Call& call, Reply reply);

 private:
  Committer& committer_;
  RateLimit* rate_;
  const std::chrono::milliseconds reply_deadline_;
  const int fill_days_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_INTAKE_INTAKE_H_
