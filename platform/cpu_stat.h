// The machine-wide "cpu" line of Linux's /proc/stat, read the same on any
// system so that its tests run everywhere.
#ifndef SNAGPOST_PLATFORM_CPU_STAT_H_
#define SNAGPOST_PLATFORM_CPU_STAT_H_

#include <cstdint>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace platform {

// user nice system idle iowait irq softirq steal (guest time is in user
// already): idle is idle and iowait, a processor waiting with nothing to run.
inline bool parse_proc_stat(const std::string& text, CpuTimes& out) {
  std::istringstream in(text.substr(0, text.find('\n')));
  std::string label;
  in >> label;
  if (label != "cpu") return false;
  std::uint64_t value[8] = {};
  for (int i = 0; i < 8; ++i) {
    if (!(in >> value[i])) {
      if (i < 4) return false;  // older kernels have fewer
      break;
    }
  }
  out.idle = value[3] + value[4];
  out.total = 0;
  for (std::uint64_t v : value) out.total += v;
  return true;
}

}  // namespace platform

#endif  // SNAGPOST_PLATFORM_CPU_STAT_H_
