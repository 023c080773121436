#include "inbox/work_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "inbox/log.h"

namespace inbox {

struct WorkPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  std::size_t max_queued = 0;
  int live = 0;
  bool stopping = false;

  static void run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->stopping) break;
      std::function<void()> job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        Log() << "snagpost-inbox: a job failed: " << e.what() << "\n";
      }
      job = nullptr;
      lock.lock();
    }
    --state->live;
    state->ended.notify_all();
  }
};

WorkPool::WorkPool(int threads, std::size_t max_queued) : state_(std::make_shared<State>()) {
  state_->max_queued = max_queued;
  for (int i = 0; i < threads; ++i) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->live;
    }
    // Detached, holding the state: one stuck in a frozen database must
    // not hold up the end of the process.
    std::thread(State::run, state_).detach();
  }
}

WorkPool::~WorkPool() { stop(std::chrono::milliseconds(1000)); }

bool WorkPool::submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopping || state_->queue.size() >= state_->max_queued) return false;
  state_->queue.push_back(std::move(job));
  state_->wake.notify_one();
  return true;
}

bool WorkPool::stop(std::chrono::milliseconds wait) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->wake.notify_all();
  const bool all = state_->ended.wait_for(lock, wait, [&] { return state_->live == 0; });
  lock.unlock();
  return all;
}

}  // namespace inbox
