#include "inbox/readiness.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "inbox/store/store.h"

namespace inbox {

using Clock = std::chrono::steady_clock;

struct Readiness::State {
  Store* store;
  std::chrono::milliseconds every;
  std::mutex mutex;
  std::condition_variable wake;
  bool looking = false;
  bool ok = true;
  bool stopping = false;
  bool ended = false;
  Clock::time_point started;  // of the latest look
  Clock::time_point answered;

  static void run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->wake.wait_for(lock, state->every, [&] { return state->stopping; });
      if (state->stopping) break;
      state->looking = true;
      state->started = Clock::now();
      lock.unlock();
      bool ok = true;
      try {
        state->store->check();
      } catch (const std::exception& e) {
        ok = false;
        std::cerr << "snagpost-inbox: not ready: " << e.what() << "\n";
      }
      lock.lock();
      state->looking = false;
      state->ok = ok;
      state->answered = Clock::now();
    }
    state->ended = true;
    state->wake.notify_all();
  }
};

Readiness::Readiness(Store& store, std::chrono::milliseconds every) : state_(std::make_shared<State>()) {
  state_->store = &store;
  state_->every = every;
  state_->started = state_->answered = Clock::now();
  // Detached, holding the state: a look stuck in a frozen database must not
  // hold up the end of the process.
  std::thread(State::run, state_).detach();
}

Readiness::~Readiness() { stop(std::chrono::milliseconds(500)); }

bool Readiness::ready() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const Clock::time_point now = Clock::now();
  // A look at a healthy store takes milliseconds, or a commit's time while
  // it waits for the writer; one out for longer is a store not answering.
  if (state_->looking && now - state_->started > 2 * state_->every) return false;
  return state_->ok;
}

bool Readiness::stop(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  return state_->wake.wait_for(lock, wait, [this] { return state_->ended; });
}

}  // namespace inbox
