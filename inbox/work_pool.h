// A few threads for the work that may block: the store's queries and the
// reading of archives. The event loop's threads only parse, route and
// write, so a database that stops answering costs pooled requests their
// deadline and nothing else. The queue is bounded: when it is full the
// request is refused at once rather than kept waiting.
#ifndef SNAGPOST_INBOX_WORK_POOL_H_
#define SNAGPOST_INBOX_WORK_POOL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace inbox {

class WorkPool {
 public:
  WorkPool(int threads, std::size_t max_queued);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False when the queue is full or the pool is stopping.
  bool submit(std::function<void()> job);
  // Drops what is queued and waits up to `wait` for the jobs that run; true
  // when all ended. A job stuck in a call that never returns keeps its
  // thread, which is left behind (the process is about to end).
  bool stop(std::chrono::milliseconds wait);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_WORK_POOL_H_
