#include "packaging/worker_count.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "packaging/worker_pool.h"

namespace packaging {

long idle_cores(const platform::CpuTimes& before, const platform::CpuTimes& after, unsigned cores) {
  if (after.total <= before.total || after.idle < before.idle || cores == 0) return -1;
  // What this process used counts as idle: only others' work is the game's.
  const uint64_t own = after.own > before.own ? after.own - before.own : 0;
  const double idle_share =
      static_cast<double>(after.idle - before.idle + own) / static_cast<double>(after.total - before.total);
  return std::lround(std::min(1.0, idle_share) * cores);
}

unsigned workers_for(unsigned most, const platform::CpuTimes& before, const platform::CpuTimes& after,
                     unsigned cores) {
  if (most <= 1) return 1;
  const long idle = idle_cores(before, after, cores);
  if (idle < 0) return most;
  long workers = idle - 1;
  // Beside a game the cores it leaves idle are not free: a worker there
  // shares the game's caches, memory and power budget (in a virtual machine
  // the host's cores too). Beside a game of 8 threads on 15 cores, 6
  // workers lost 5.4 % of its frames and 3 lost 0.5 % but packed half as
  // fast as tar | pigz; 4 lost -2.8 % and 0.6 % and packed a fifth sooner
  // than it. Beside work of two cores or more, three quarters of them; a
  // desktop's own bits of work do not count.
  if (static_cast<long>(cores) - idle >= 2) workers = workers * 3 / 4;
  return static_cast<unsigned>(std::clamp<long>(workers, 1, static_cast<long>(most)));
}

unsigned idle_workers(unsigned most, std::chrono::milliseconds window, bool* none_idle) {
  if (none_idle != nullptr) *none_idle = false;
  if (most <= 1) return 1;
  platform::CpuTimes before, after;
  if (!platform::cpu_times(before)) return most;
  std::this_thread::sleep_for(window);
  if (!platform::cpu_times(after)) return most;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const long idle = idle_cores(before, after, cores);
  if (none_idle != nullptr) *none_idle = idle >= 0 && idle <= 1;
  return workers_for(most, before, after, cores);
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
