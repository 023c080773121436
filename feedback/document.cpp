/*
 * Builds the report's JSON text by walking a fixed table of keys and field pointers, converting
 * and then escaping each value as it is appended. The content member skips both steps and is
 * copied as it stands, so escape_content has to have run on it before format_document is called.
 * Both escapers pass bytes of 0x80 and above through untouched, which keeps multi-byte UTF-8
 * whole.
 */
#include "feedback/document.h"

#include <boost/algorithm/string/replace.hpp>

#include <cstdio>

namespace feedback {
namespace {

// Control bytes have no literal form in a JSON string.
void append_escaped_control(std::string& out, unsigned char c) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\u%04x", c);
  out += hex;
}

std::string escape_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned matters: as a signed char, a byte such as 0xE4 would be negative and pass the test
  // for below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20) append_escaped_control(out, c); else out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

std::string escape_content(const std::string& text) {
  std::string out = text;
  // Order matters: "\r\n" must become one break before the lone forms are
  // seen, and backslashes are doubled before quotes gain theirs.
  boost::algorithm::replace_all(out, "\r\n", "<br>");
  boost::algorithm::replace_all(out, "\n", "<br>");
  boost::algorithm::replace_all(out, "\r", "<br>");
  boost::algorithm::replace_all(out, "\t", "  ");
  boost::algorithm::replace_all(out, "\\", "\\\\");
  boost::algorithm::replace_all(out, "\"", "\\\"");
  return escape_controls(out);
}

std::string escape_value(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      append_escaped_control(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string format_document(const FeedbackInfo& info, const std::string& log_file_url,
                            const std::function<std::string(const std::string&)>& to_utf8) {
  // Table order is output order; the null pointer marks content.
  const struct {
    const char* key;
    const std::string* value;
  } members[] = {
      {"email", &info.email},
      {"qq", &info.qq},
      {"phone", &info.phone},
      {"gameid", &info.gameid},
      {"playerid", &info.playerid},
      {"playername", &info.account},
      {"heroid", &info.heroid},
      {"type", &info.report_type},
      {"content", nullptr},
      {"source", &info.source},
      {"logurl", &log_file_url},
      {"launcherversion", &info.launcher_version},
      {"gameversion", &info.game_version},
      {"gamename", &info.game_name},
      {"title", &info.title},
      {"gamemode", &info.game_mode},
  };
  std::string doc = "{";
  for (const auto& m : members) {
    if (doc.size() > 1) doc += ',';
    doc += '"';
    doc += m.key;
    doc += "\":\"";
    // Conversion precedes escaping because in code pages such as GBK a character's second byte can
    // be 0x5C, which would be taken for a backslash.
    doc += m.value == nullptr ? info.content : escape_value(to_utf8(*m.value));
    doc += '"';
  }
  doc += '}';
  return doc;
}

}  // namespace feedback
