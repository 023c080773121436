/*
 * Turns the numbered JSON files that a Python server leaves in its directory into RecordedRequest
 * values. The constructor starts that server through ScriptServer, and requests() reads the
 * directory afresh on each call, so a later call can return more.
 */
#include "tests/support/http_recorder.h"

#include <boost/algorithm/string/predicate.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace testsupport {
namespace {

// Each character adds six bits, and a byte is taken out once eight are there. For "TQ==", T is 19
// and Q is 16, so value is 1232 with bits at 4, and 1232 >> 4 is 77, "M". The "=" is not in the
// table and ends the loop.
std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = -8;
  for (char c : in) {
    std::size_t pos = chars.find(c);
    if (pos == std::string::npos) break;
    value = ((value << 6) | static_cast<unsigned>(pos)) & 0xFFFFFFu;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> RecordedRequest::header(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& h : headers) {
    if (boost::algorithm::iequals(h.first, name)) values.push_back(h.second);
  }
  return values;
}

HttpRecorder::HttpRecorder(const std::string& mode) : server_("http_recorder.py", mode) {}

std::string HttpRecorder::url(const std::string& path) const {
  return "http://" + server_.address() + path;
}

std::vector<RecordedRequest> HttpRecorder::requests() const {
  std::vector<RecordedRequest> out;
  // Files count up from 1, and the first missing number ends the list.
  for (int n = 1;; ++n) {
    fs::path file = server_.dir() / ("request-" + std::to_string(n) + ".json");
    if (!fs::exists(file)) break;
    auto j = nlohmann::json::parse(read_file(file));
    RecordedRequest r;
    r.request_line = j["request_line"];
    r.method = j["method"];
    r.target = j["target"];
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
    r.body = base64_decode(j["body"]);
    out.push_back(r);
  }
  return out;
}

}  // namespace testsupport
