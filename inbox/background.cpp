/*
 * Runs one function on its own thread and ends it in bounded time: stopping_, guarded by mutex_,
 * wakes rest, and the task's future lets stop wait with a limit, which join alone cannot.
 */
#include "inbox/background.h"

namespace inbox {

void Background::start(std::function<void()> run) {
  std::packaged_task<void()> work(std::move(run));
  ended_ = work.get_future();
  thread_ = std::thread(std::move(work));
}

void Background::stop_soon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool Background::stop(std::chrono::milliseconds wait) {
  stop_soon();
  if (!thread_.joinable()) return true;
  if (ended_.wait_for(wait) != std::future_status::ready) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

bool Background::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

bool Background::rest(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate ignores spurious wakeups and ends the wait at once when the stop came before
  // this call.
  return wake_.wait_for(lock, pause, [this] { return stopping_; });
}

}  // namespace inbox
