#include "packaging/worker_pool.h"

#include <algorithm>

#include "platform/platform.h"

namespace packaging {

WorkerPool::WorkerPool(unsigned threads, platform::WorkerClass floor) {
  // The first worker is the floor: it runs however busy the game keeps the
  // machine. The others take only what is idle.
  active_ = threads;
  for (unsigned i = 0; i < threads; ++i) {
    const platform::WorkerClass c = i == 0 ? floor : platform::WorkerClass::Background;
    workers_.emplace_back([this, i, c] { work(i, c); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  kept_out_.notify_all();
  wake_.notify_all();
  for (auto& w : workers_) w.join();
}

void WorkerPool::give(Task task) {
  if (workers_.empty()) return task(inline_deflater_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::set_active(unsigned count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = std::max(1u, count);
  }
  kept_out_.notify_all();
  wake_.notify_all();
}

unsigned WorkerPool::active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::min<unsigned>(active_, threads());
}

void WorkerPool::work(unsigned index, platform::WorkerClass worker_class) {
  platform::set_worker_class(worker_class);
  // Made here and ended when this function returns, not when the thread
  // does.
  Deflater deflater;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (index >= active_ && !stopping_) {
      // A wake-up meant for a worker that takes tasks goes on to another.
      if (!tasks_.empty()) wake_.notify_one();
      kept_out_.wait(lock, [this, index] { return index < active_ || stopping_; });
      continue;
    }
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task(deflater);
      lock.lock();
      continue;
    }
    if (stopping_) return;
    wake_.wait(lock);
  }
}

}  // namespace packaging
