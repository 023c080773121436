#include "packaging/worker_pool.h"

#include "platform/platform.h"

namespace packaging {

WorkerPool::WorkerPool(unsigned threads, platform::WorkerClass floor) {
  // The first worker is the floor: it runs however busy the game keeps the
  // machine. The others take only what is idle.
  for (unsigned i = 0; i < threads; ++i) {
    const platform::WorkerClass c = i == 0 ? floor : platform::WorkerClass::Background;
    workers_.emplace_back([this, c] { work(c); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& w : workers_) w.join();
}

void WorkerPool::give(std::function<void()> task) {
  if (workers_.empty()) return task();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::work(platform::WorkerClass worker_class) {
  platform::set_worker_class(worker_class);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace packaging
