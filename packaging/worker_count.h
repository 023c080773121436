// How many workers pack beside a game: the cores the machine leaves idle.
#ifndef SNAGPOST_PACKAGING_WORKER_COUNT_H_
#define SNAGPOST_PACKAGING_WORKER_COUNT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace packaging {

// The cores idle between two samples of the machine's processor time,
// this process's own time counted as idle; -1 when the samples cannot tell.
long idle_cores(const platform::CpuTimes& before, const platform::CpuTimes& after, unsigned cores);

// The idle cores between two samples, less one for the game's next burst,
// and beside other work three quarters of that; from 1 to most.
unsigned workers_for(unsigned most, const platform::CpuTimes& before, const platform::CpuTimes& after,
                     unsigned cores);

// Samples the machine over window and gives workers_for's count; most when
// the system does not tell. Short, since it holds up the start of the pack
// and the count is sampled again while packing.
// none_idle, when given, tells whether at most one core was idle.
unsigned idle_workers(unsigned most, std::chrono::milliseconds window = std::chrono::milliseconds(50),
                      bool* none_idle = nullptr);

class WorkerPool;

// Follows the idle cores while a pack runs: samples the machine every
// period and lets as many of the pool's workers take tasks as
// workers_for gives, so a game that gets busier gets its cores back, and
// one that rests lends them.
class IdleFollower {
 public:
  explicit IdleFollower(WorkerPool& pool, std::chrono::milliseconds period = std::chrono::milliseconds(250));
  ~IdleFollower();
  IdleFollower(const IdleFollower&) = delete;
  IdleFollower& operator=(const IdleFollower&) = delete;

 private:
  void follow(std::chrono::milliseconds period);

  WorkerPool& pool_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_WORKER_COUNT_H_
