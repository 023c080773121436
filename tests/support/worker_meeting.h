// Runs a probe on several workers of a pool at once: each of count tasks
// waits until every one of them has a worker (at most 20 s), so no worker
// runs two, and then gives the probe's value on its own thread, or none
// when the others never came.
#ifndef SNAGPOST_TESTS_SUPPORT_WORKER_MEETING_H_
#define SNAGPOST_TESTS_SUPPORT_WORKER_MEETING_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "packaging/worker_pool.h"

namespace testsupport {

template <class T>
std::vector<std::optional<T>> meet_on_workers(packaging::WorkerPool& pool, unsigned count,
                                              const std::function<T()>& probe) {
  std::mutex mutex;
  std::condition_variable all_there;
  unsigned arrived = 0;
  std::vector<std::future<std::optional<T>>> meeting;
  for (unsigned i = 0; i < count; ++i) {
    meeting.push_back(pool.run<std::optional<T>>([&]() -> std::optional<T> {
      std::unique_lock<std::mutex> lock(mutex);
      ++arrived;
      all_there.notify_all();
      if (!all_there.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == count; })) return std::nullopt;
      return probe();
    }));
  }
  std::vector<std::optional<T>> out;
  for (auto& m : meeting) out.push_back(m.get());
  return out;
}

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_WORKER_MEETING_H_
