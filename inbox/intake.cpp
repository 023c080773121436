#include "inbox/intake.h"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>

#include "inbox/access.h"
#include "inbox/routes.h"
#include "inbox/store/committer.h"
#include "inbox/utc.h"

namespace inbox {

const char* const kMembers[16] = {"email",   "qq",      "phone",  "gameid",          "playerid",    "playername",
                                  "heroid",  "type",    "content", "source",         "logurl",      "launcherversion",
                                  "gameversion", "gamename", "title", "gamemode"};

ParseResult parse_report(const std::string& body) {
  ParseResult result;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    result.error = "the body is not valid JSON in UTF-8";
    return result;
  }
  if (!doc.is_object()) {
    result.error = "the body is not a JSON object";
    return result;
  }
  nlohmann::json extra = nlohmann::json::object();
  for (const char* member : kMembers) result.report.fields[member] = "";
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) {
      result.error = "member \"" + it.key() + "\" is not a string";
      return result;
    }
    auto known = result.report.fields.find(it.key());
    const std::size_t size = it.value().get_ref<const std::string&>().size();
    const std::size_t cap = it.key() == "content" ? kMaxContentBytes : kMaxMemberBytes;
    // PostgreSQL text cannot hold one, and no command line can either.
    if (it.value().get_ref<const std::string&>().find('\0') != std::string::npos) {
      result.error = "member \"" + it.key() + "\" holds a NUL character";
      return result;
    }
    if (size > cap) {
      result.status = 413;
      result.error = "member \"" + it.key() + "\" is over " + std::to_string(cap) + " bytes";
      return result;
    }
    if (known != result.report.fields.end()) known->second = it.value().get<std::string>();
    else extra[it.key()] = it.value();
  }
  result.report.extra_json = extra.dump();
  if (result.report.extra_json.size() > kMaxMemberBytes) {
    result.status = 413;
    result.error = "the members beyond the report's own are over " + std::to_string(kMaxMemberBytes) + " bytes";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace inbox

namespace inbox {

namespace {

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 0x0F];
  }
  return out;
}

Response json_reply_of(const nlohmann::json& body) {
  Response r;
  r.body = body.dump();
  return r;
}

}  // namespace

bool RateLimit::take(const std::string& address, int& retry_after_seconds) {
  // Text that is no address (a proxy's say) is its own client.
  const auto parsed = parse_address(address);
  const std::string client = parsed ? counted_as(*parsed, ipv6_prefix_).to_string() : address;
  const auto now = std::chrono::steady_clock::now();
  const double rate = per_minute_ / 60.0;  // tokens a second
  std::lock_guard<std::mutex> lock(mutex_);
  // Buckets that are full again say nothing: drop them before the map
  // grows past what one machine's clients need.
  // At most once a second: with that many clients each still spending
  // its minute, a sweep on every post would be the post's whole cost.
  if (buckets_.size() > 100000 && now - swept_ > std::chrono::seconds(1)) {
    swept_ = now;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      const double age = std::chrono::duration<double>(now - it->second.at).count();
      it = it->second.tokens + age * rate >= per_minute_ ? buckets_.erase(it) : std::next(it);
    }
  }
  auto found = buckets_.emplace(client, Bucket{static_cast<double>(per_minute_), now}).first;
  Bucket& b = found->second;
  b.tokens = std::min<double>(per_minute_, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate);
  b.at = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  retry_after_seconds = static_cast<int>((1 - b.tokens) / rate) + 1;
  return false;
}

void Intake::post(const Call& call, Reply reply) {
  int wait = 0;
  if (rate_ != nullptr && !rate_->take(call.client, wait)) {
    Response r = json_error(429, "too many reports from this address; try again later");
    r.headers.emplace_back("Retry-After", std::to_string(wait));
    return reply(r);
  }
  ParseResult parsed = parse_report(call.request->body());
  if (!parsed.ok) return reply(json_error(parsed.status, parsed.error));
  Incoming incoming;
  incoming.report = std::move(parsed.report);
  incoming.received = utc();
  incoming.sender = call.client;
  incoming.digest = sha256_hex(call.request->body());
  // Every member but logurl, each as its name and length-prefixed value,
  // so no two different reports share the text.
  std::string base;
  for (const auto& f : incoming.report.fields) {
    const std::string value = f.first == "logurl" ? std::string() : f.second;
    base += f.first + "=" + std::to_string(value.size()) + ":" + value + "\n";
  }
  base += incoming.report.extra_json;
  incoming.base_digest = sha256_hex(base);
  incoming.same_since = utc(1);
  // As long as the tool's outbox keeps an archive.
  incoming.attach_since = utc(14);
  committer_.submit(std::move(incoming),
                    [reply](std::optional<int64_t> id, bool unavailable) {
                      // Answered only once its transaction is on disk.
                      if (id) return reply(json_reply_of({{"code", 0}, {"id", *id}}));
                      reply(unavailable ? busy_error("the reports' database cannot be reached now; try again later")
                                        : json_error(500, "the report could not be stored"));
                    });
}

}  // namespace inbox
