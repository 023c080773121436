// Whatever the fields hold, the document is valid JSON in valid UTF-8 with
// sixteen string members that parse back to the values put in.
#include <nlohmann/json.hpp>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "feedback/document.h"
#include "platform/platform.h"

namespace {

// The search goes on behind the inserted text, so a replacement that holds from is not replaced
// again. from must not be empty, or the loop would never end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_ALL, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Sixteen values separated by 0x00 (which no command-line value holds).
  std::vector<std::string> v(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      // The sixteenth value ends at the next zero byte, and the rest of the input is ignored.
      if (v.size() == 16) break;
      v.emplace_back();
    } else {
      v.back().push_back(static_cast<char>(data[i]));
    }
  }
  // A short input leaves the missing values empty, so every index up to 15 below exists.
  v.resize(16);
  FeedbackInfo info{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14]};
  info.content = feedback::escape_content(platform::ansi_to_utf8(info.content));
  const std::string doc = feedback::format_document(info, v[15], platform::ansi_to_utf8);

  nlohmann::json j;
  try {
    j = nlohmann::json::parse(doc);  // rejects invalid UTF-8 as well
  } catch (...) {
    std::abort();
  }
  // Repeated keys collapse when parsed, so sixteen means sixteen different names: the fifteen in
  // the table below and content.
  if (!j.is_object() || j.size() != 16) std::abort();
  const struct {
    const char* key;
    const std::string& value;
  } plain[] = {{"email", v[0]},      {"qq", v[1]},       {"phone", v[2]},           {"playername", v[4]},
               {"gameid", v[5]},     {"playerid", v[6]}, {"heroid", v[7]},          {"type", v[8]},
               {"source", v[9]},     {"logurl", v[15]},  {"launcherversion", v[10]}, {"gameversion", v[11]},
               {"gamename", v[12]},  {"title", v[13]},   {"gamemode", v[14]}};
  // at() throws for a missing key, and outside the try block that ends the run just as abort does.
  for (const auto& m : plain) {
    if (j.at(m.key).get<std::string>() != platform::ansi_to_utf8(m.value)) std::abort();
  }
  std::string content = platform::ansi_to_utf8(v[3]);
  // The pair goes first: "a\r\nb" must become "a<br>b", while replacing "\n" and "\r" on their own
  // first would give "a<br><br>b".
  content = replace_all(content, "\r\n", "<br>");
  content = replace_all(content, "\n", "<br>");
  content = replace_all(content, "\r", "<br>");
  content = replace_all(content, "\t", "  ");
  if (j.at("content").get<std::string>() != content) std::abort();
  return 0;
}
