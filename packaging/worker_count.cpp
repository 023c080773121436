#include "packaging/worker_count.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace packaging {

unsigned workers_for(unsigned most, const platform::CpuTimes& before, const platform::CpuTimes& after,
                     unsigned cores) {
  if (most <= 1) return 1;
  if (after.total <= before.total || after.idle < before.idle || cores == 0) return most;
  const double idle_share = static_cast<double>(after.idle - before.idle) / static_cast<double>(after.total - before.total);
  const long idle = std::lround(std::min(1.0, idle_share) * cores);
  return static_cast<unsigned>(std::clamp<long>(idle - 1, 1, static_cast<long>(most)));
}

unsigned idle_workers(unsigned most, std::chrono::milliseconds window) {
  if (most <= 1) return 1;
  platform::CpuTimes before, after;
  if (!platform::cpu_times(before)) return most;
  std::this_thread::sleep_for(window);
  if (!platform::cpu_times(after)) return most;
  return workers_for(most, before, after, std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace packaging
