#include "packaging/worker_count.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "packaging/worker_pool.h"

namespace packaging {

unsigned workers_for(unsigned most, const platform::CpuTimes& before, const platform::CpuTimes& after,
                     unsigned cores) {
  if (most <= 1) return 1;
  if (after.total <= before.total || after.idle < before.idle || cores == 0) return most;
  // What this process used counts as idle: only others' work is the game's.
  const uint64_t own = after.own > before.own ? after.own - before.own : 0;
  const double idle_share =
      static_cast<double>(after.idle - before.idle + own) / static_cast<double>(after.total - before.total);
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

IdleFollower::IdleFollower(WorkerPool& pool, std::chrono::milliseconds period)
    : pool_(pool), thread_([this, period] { follow(period); }) {}

IdleFollower::~IdleFollower() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

void IdleFollower::follow(std::chrono::milliseconds period) {
  // Not in the background class: a busy machine would starve it, and the
  // workers it should send away would stay.
  platform::set_worker_class(platform::WorkerClass::Floor);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  platform::CpuTimes before, after;
  if (!platform::cpu_times(before)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.wait_for(lock, period, [this] { return stopping_; })) {
    if (!platform::cpu_times(after)) return;
    pool_.set_active(workers_for(pool_.threads(), before, after, cores));
    before = after;
  }
}

}  // namespace packaging
