// The inbox's times: UTC, ISO 8601, as stored and shown.
#ifndef SNAGPOST_INBOX_UTC_H_
#define SNAGPOST_INBOX_UTC_H_

#include <ctime>
#include <string>

namespace inbox {

// UTC days_back days ago; format "%Y-%m-%d" gives the day alone.
inline std::string utc(int days_back = 0, const char* format = "%Y-%m-%dT%H:%M:%SZ") {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

}  // namespace inbox

#endif  // SNAGPOST_INBOX_UTC_H_
