/*
 * Runs jobs on detached threads that take them from per-client queues in rotation. submit files a
 * job under its key and wakes a worker, which takes the oldest job of the client at the head of
 * turns. One mutex guards the queues, the turns and the counters. Each worker shares ownership of
 * State, so it may outlive the WorkPool. Once stop has set stopping, submit returns false and
 * workers leave after their current job.
 */
#include "inbox/work_pool.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

namespace inbox {

// A key stands in turns exactly once while it has a queue, and queued is the sum of the queue
// sizes: change them together, under one lock.
struct WorkPool::State {
  struct Job {
    std::function<void()> run;
    std::function<void()> refused;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::map<std::string, std::deque<Job>> queues;  // by client, none empty
  std::deque<std::string> turns;                  // the clients with jobs, next first
  std::size_t queued = 0;
  std::size_t max_queued = 0;
  int live = 0;
  bool stopping = false;

  static void run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->wake.wait(lock, [&] { return state->stopping || state->queued > 0; });
      if (state->stopping) break;
      const std::string key = std::move(state->turns.front());
      state->turns.pop_front();
      auto found = state->queues.find(key);
      std::function<void()> job = std::move(found->second.front().run);
      found->second.pop_front();
      --state->queued;
      if (found->second.empty())
        state->queues.erase(found);
      else
        state->turns.push_back(key);
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        std::cerr << "snagpost-inbox: a job failed: " << e.what() << "\n";
      }
      // Destroys what the closure holds before the mutex is retaken, so a destructor that is slow
      // or submits again blocks nobody.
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
      // Counted before the thread starts, so that an early stop waits for it rather than seeing
      // zero.
      ++state_->live;
    }
    // Detached, holding the state: one stuck in a frozen database must
    // not hold up the end of the process.
    std::thread(State::run, state_).detach();
  }
}

WorkPool::~WorkPool() { stop(std::chrono::milliseconds(1000)); }

bool WorkPool::submit(const std::string& key, std::function<void()> job, std::function<void()> refused) {
  std::function<void()> displaced;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return false;
    std::deque<State::Job>* mine = nullptr;
    auto own = state_->queues.find(key);
    const std::size_t held = own != state_->queues.end() ? own->second.size() : 0;
    if (state_->queued >= state_->max_queued) {
      // Full: the client holding most gives up its newest place, if it
      // holds more than this one would with it.
      auto most = state_->queues.end();
      for (auto it = state_->queues.begin(); it != state_->queues.end(); ++it) {
        if (most == state_->queues.end() || it->second.size() > most->second.size()) most = it;
      }
      // With 4 places, A holding 3 and B 1, B's next job displaces A's newest (3 > 2); the one
      // after is refused (2 <= 3). The queue robbed is thus never the submitter's own.
      if (most == state_->queues.end() || most->second.size() <= held + 1) return false;
      displaced = std::move(most->second.back().refused);
      most->second.pop_back();
      --state_->queued;
      // Never empty here: it held more than one.
    }
    mine = &state_->queues[key];
    if (mine->empty()) state_->turns.push_back(key);
    mine->push_back(State::Job{std::move(job), std::move(refused)});
    ++state_->queued;
    state_->wake.notify_one();
  }
  // Called with the mutex released, so that the callback may itself call submit.
  if (displaced) displaced();
  return true;
}

bool WorkPool::stop(std::chrono::milliseconds wait) {
  // Declared before the lock, so the dropped jobs are destroyed after its release; neither their
  // run nor their refused is called.
  std::map<std::string, std::deque<State::Job>> dropped;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->queues);
  state_->turns.clear();
  state_->queued = 0;
  state_->wake.notify_all();
  const bool all = state_->ended.wait_for(lock, wait, [&] { return state_->live == 0; });
  lock.unlock();
  return all;
}

}  // namespace inbox
