#include "inbox/report.h"

#include <nlohmann/json.hpp>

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
