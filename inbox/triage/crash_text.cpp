/*
 * Joins the failure line with a crash site's exception, modules and functions, one to a line,
 * leaving out empty parts.
 */
#include "inbox/triage/crash_text.h"

#include <cstdio>
#include <set>

namespace inbox {

std::string crash_text(const std::string& failure_line, const CrashSite* site) {
  std::string out = failure_line;
  if (site == nullptr) return out;
  auto add = [&out](const std::string& part) {
    if (!part.empty()) out += (out.empty() ? "" : "\n") + part;
  };
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(site->code));
  add(site->code_name.empty() ? std::string(code) : site->code_name + " " + code);
  // Modules and functions share this set, so a name used as both appears once.
  std::set<std::string> named;
  auto once = [&](const std::string& part) {
    if (!part.empty() && named.insert(part).second) add(part);
  };
  once(site->module);
  for (const CrashFrame& f : site->frames) {
    once(f.module);
    once(f.function);
  }
  return out;
}

}  // namespace inbox
