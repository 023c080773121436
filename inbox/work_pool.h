// A few threads for the work that may block: the store's queries and the
// reading of archives. The event loop's threads only parse, route and
// write, so a database that stops answering costs pooled requests their
// deadline and nothing else. The queue is bounded and shared fairly: each
// client (a key) has a queue of its own, the threads take from them in
// turn, and when the whole queue is full a job of a client holding fewer
// than the one holding most takes that one's newest place, which is
// refused. So one client, or a few, flooding the pool keeps nobody else out.
#ifndef SNAGPOST_INBOX_WORK_POOL_H_
#define SNAGPOST_INBOX_WORK_POOL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace inbox {

class WorkPool {
 public:
  WorkPool(int threads, std::size_t max_queued);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False when the queue is full or the pool is stopping. A job that is
  // queued and then gives its place to another client's has refused
  // called instead (on the submitting thread of that other job).
  bool submit(const std::string& key, std::function<void()> job, std::function<void()> refused = nullptr);
  // A job of no client's: the one key "".
  bool submit(std::function<void()> job) { return submit(std::string(), std::move(job)); }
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
