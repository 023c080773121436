/*
 * Builds the settings in layers: the defaults in Settings, then at most one file of key = value
 * lines, then environment variables, each layer overwriting the one before. File lines and
 * variables both go through apply, so a key has the same limits wherever it comes from. The number
 * parsers write their result only on success, which is what leaves the earlier value standing
 * after a bad one. Problems are reported to the errors stream and loading goes on.
 */
#include "app/settings.h"

#include <boost/algorithm/string/trim.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <thread>

#include "common/stdio_file.h"
#include "platform/platform.h"

namespace {

// Upper bound for any time limit: a day is more than any report needs.
constexpr long kMaxSeconds = 86400;

// The digits-only test comes first because strtol by itself would take leading blanks, a sign or
// trailing text. So "-5" and "1.5" fail there, while "0" and "86401" fail the range test.
bool parse_seconds(const std::string& text, long& seconds) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old error would refuse a
  // good value.
  errno = 0;
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || value < 1 || value > kMaxSeconds) return false;
  seconds = value;
  return true;
}

// Applies one setting; false when the key is unknown or the value is not valid.
enum class Applied { Ok, UnknownKey, BadValue };

// At most three digits reach strtoul, so it cannot overflow and errno needs no check; "0008" is
// refused for its length.
bool parse_threads(const std::string& text, unsigned& threads) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value < 1 || value > 256) return false;
  threads = static_cast<unsigned>(value);
  return true;
}

// Both bounds are inclusive. Nine digits make at most 999999999, which fits even a 32-bit long, as
// on Windows.
bool parse_count(const std::string& text, long low, long high, long& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < low || value > high) return false;
  out = value;
  return true;
}

// What a setting takes, for the line that refuses a bad value.
std::string what_it_takes(const std::string& key) {
  // These ranges repeat the limits in the parsers and in apply, so change them together. A new key
  // that can be refused needs its own line here, or it is described as a number of seconds.
  if (key == "pack_threads") return "a whole number of threads from 1 to 256";
  if (key == "ftp_tls") return "off, try or require";
  if (key == "outbox_max_reports") return "a whole number of reports from 1 to 100000";
  if (key == "outbox_max_days") return "a whole number of days from 1 to 3650";
  if (key == "outbox_max_mib") return "a whole number of MiB from 1 to 1048576";
  return "a whole number of seconds from 1 to " + std::to_string(kMaxSeconds);
}

Applied apply(Settings& settings, const std::string& key, const std::string& value) {
  if (key == "ftp_account") {
    settings.ftp_account = value;
  } else if (key == "ftp_password") {
    settings.ftp_password = value;
  } else if (key == "ftp_timeout") {
    return parse_seconds(value, settings.ftp_timeout) ? Applied::Ok : Applied::BadValue;
  } else if (key == "http_timeout") {
    return parse_seconds(value, settings.http_timeout) ? Applied::Ok : Applied::BadValue;
  } else if (key == "ftp_connect_timeout") {
    return parse_seconds(value, settings.ftp_connect_timeout) ? Applied::Ok : Applied::BadValue;
  } else if (key == "deliver_timeout") {
    return parse_seconds(value, settings.deliver_timeout) ? Applied::Ok : Applied::BadValue;
  } else if (key == "http_connect_timeout") {
    return parse_seconds(value, settings.http_connect_timeout) ? Applied::Ok : Applied::BadValue;
  } else if (key == "pack_threads") {
    return parse_threads(value, settings.pack_threads) ? Applied::Ok : Applied::BadValue;
  } else if (key == "ftp_tls") {
    // A misspelt value must not send the password in clear: whatever is
    // not off or try asks for TLS.
    settings.ftp_tls = value == "off" || value == "try" ? value : "require";
    // By now the setting has already changed: "TRY" is stored as require and still reported as a
    // bad value, unlike the number keys, which keep what they had.
    if (value != settings.ftp_tls) return Applied::BadValue;
  } else if (key == "ca_file") {
    settings.ca_file = value;
  } else if (key == "outbox_dir") {
    settings.outbox_dir = value;
  } else if (key == "outbox_max_reports") {
    return parse_count(value, 1, 100000, settings.outbox_max_reports) ? Applied::Ok : Applied::BadValue;
  } else if (key == "outbox_max_days") {
    return parse_count(value, 1, 3650, settings.outbox_max_days) ? Applied::Ok : Applied::BadValue;
  } else if (key == "outbox_max_mib") {
    return parse_count(value, 1, 1048576, settings.outbox_max_mib) ? Applied::Ok : Applied::BadValue;
  } else {
    return Applied::UnknownKey;
  }
  return Applied::Ok;
}

// The whole file; false when it cannot be opened. Opened through the
// platform layer, so a folder name outside the ANSI code page still finds it.
bool read_text(const std::string& path, std::string& text) {
  StdioFile file(platform::open_file(path, "rb"));
  if (!file) return false;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  return true;
}

// must_exist decides only whether an unreadable file is reported. Lines are applied from top to
// bottom, so a later line for the same key overrides an earlier one.
void read_file(Settings& settings, const std::string& path, bool must_exist, std::ostream& errors) {
  std::string text;
  if (!read_text(path, text)) {
    if (must_exist) errors << "snagpost: settings file " << path << " cannot be read; defaults stand\n";
    return;
  }
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Windows Notepad starts a UTF-8 file with a byte-order mark.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string text = boost::algorithm::trim_copy(line);
    if (text.empty() || text[0] == '#') continue;
    // Only the first '=' splits the line, so a value may hold more of them: ca_file = a=b gives
    // a=b. A '#' after the value is part of it too.
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) {
      errors << "snagpost: " << path << ":" << number << ": expected key = value; line ignored\n";
      continue;
    }
    const std::string key = boost::algorithm::trim_copy(text.substr(0, eq));
    const std::string value = boost::algorithm::trim_copy(text.substr(eq + 1));
    switch (apply(settings, key, value)) {
      case Applied::Ok:
        break;
      case Applied::UnknownKey:
        errors << "snagpost: " << path << ":" << number << ": unknown setting '" << key << "' ignored\n";
        break;
      case Applied::BadValue:
        errors << "snagpost: " << path << ":" << number << ": " << key << " takes " << what_it_takes(key)
               << (key == "ftp_tls" ? "; require is used\n" : "; default stands\n");
        break;
    }
  }
}

}  // namespace

unsigned default_pack_threads() {
  // hardware_concurrency may return 0 when the count is unknown; the test gives 1 then, where 0 -
  // 1 would wrap to a huge number. Eight cores give 7.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 1;
}

Settings load_settings(const std::string& default_dir,
                       const std::function<const char*(const char*)>& getenv, std::ostream& errors) {
  Settings settings;
  const char* named = getenv("SNAGPOST_CONFIG");
  // An empty SNAGPOST_CONFIG counts as unset. A named file replaces the default one, which is not
  // tried even when the named file cannot be read.
  if (named != nullptr && *named != '\0') {
    read_file(settings, named, true, errors);
  } else if (!default_dir.empty()) {
    read_file(settings, default_dir + "/snagpost.conf", false, errors);
  }

  // Each key must match a name in apply exactly: the loop below reports bad values but not unknown
  // keys, so a misspelt one would go unnoticed.
  static const struct {
    const char* variable;
    const char* key;
  } overrides[] = {
      {"SNAGPOST_FTP_ACCOUNT", "ftp_account"},
      {"SNAGPOST_FTP_PASSWORD", "ftp_password"},
      {"SNAGPOST_FTP_TIMEOUT", "ftp_timeout"},
      {"SNAGPOST_HTTP_TIMEOUT", "http_timeout"},
      {"SNAGPOST_HTTP_CONNECT_TIMEOUT", "http_connect_timeout"},
      {"SNAGPOST_FTP_CONNECT_TIMEOUT", "ftp_connect_timeout"},
      {"SNAGPOST_DELIVER_TIMEOUT", "deliver_timeout"},
      {"SNAGPOST_PACK_THREADS", "pack_threads"},
      {"SNAGPOST_FTP_TLS", "ftp_tls"},
      {"SNAGPOST_CA_FILE", "ca_file"},
      {"SNAGPOST_OUTBOX_DIR", "outbox_dir"},
      {"SNAGPOST_OUTBOX_MAX_REPORTS", "outbox_max_reports"},
      {"SNAGPOST_OUTBOX_MAX_DAYS", "outbox_max_days"},
      {"SNAGPOST_OUTBOX_MAX_MIB", "outbox_max_mib"},
  };
  for (const auto& o : overrides) {
    const char* value = getenv(o.variable);
    // Only an unset variable is skipped. One set to nothing is applied: it clears a text setting
    // such as outbox_dir, is refused for a number, and turns ftp_tls to require.
    if (value == nullptr) continue;
    if (apply(settings, o.key, value) == Applied::BadValue) {
      errors << "snagpost: environment variable " << o.variable << " takes " << what_it_takes(o.key)
             << (std::string(o.key) == "ftp_tls" ? "; require is used\n" : "; ignored\n");
    }
  }
  return settings;
}
