#include "inbox/intake/intake.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "inbox/http/access.h"
#include "inbox/http/request.h"
#include "inbox/http/router.h"
#include "inbox/store/committer.h"
#include "inbox/utc.h"

namespace inbox {

bool is_post_key(const std::string& key) {
  return key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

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
  // The key proves a later post to be this report's own retry or fill-in:
  // only its client knows it. It is kept as its hash and never logged.
  const std::size_t keys = header_count(*call.request, "Idempotency-Key");
  const std::string key = keys == 1 ? std::string(call.request->at("Idempotency-Key")) : std::string();
  if (keys > 1 || (keys == 1 && !is_post_key(key))) {
    return reply(json_error(400, "Idempotency-Key must be one value of 32 lowercase hexadecimal characters"));
  }
  ParseResult parsed = parse_report(call.request->body());
  if (!parsed.ok) return reply(json_error(parsed.status, parsed.error));
  Incoming incoming;
  if (keys == 1) incoming.key = sha256_hex(key);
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
  incoming.fill_since = utc(fill_days_);
  // The HTTP layer's clock started with the request's last byte, a little
  // before this: give up a little earlier, so a post still waiting when
  // the client is told 503 is not stored after.
  const auto margin = std::min<std::chrono::milliseconds>(reply_deadline_ / 10, std::chrono::milliseconds(250));
  committer_.submit(
      std::move(incoming),
      [reply](std::optional<int64_t> id, Committer::Failure why) {
        // Answered only once its transaction is on disk.
        if (id) return reply(json_reply_of({{"code", 0}, {"id", *id}}));
        if (why == Committer::Failure::Unavailable) {
          return reply(busy_error("the reports' database cannot be reached now; try again later"));
        }
        if (why == Committer::Failure::KeyTaken) {
          return reply(json_error(409, "this Idempotency-Key belongs to another report: a report of its own needs a "
                                       "key of its own, and only its logurl may be filled in later"));
        }
        reply(json_error(500, "the report could not be stored"));
      },
      std::chrono::steady_clock::now() + reply_deadline_ - margin);
}

}  // namespace inbox
