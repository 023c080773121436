#include "inbox/store/committer.h"

#include <iostream>

namespace inbox {

Committer::Committer(Store& store, std::size_t max_batch, std::size_t max_queued, Observer observer)
    : store_(store),
      max_batch_(max_batch),
      max_queued_(max_queued),
      observer_(std::move(observer)),
      thread_([this] { run(); }) {}

Committer::~Committer() {
  if (stop(std::chrono::seconds(1)) || !thread_.joinable()) return;
  // The store never answered: the thread cannot be joined, and the process
  // is ending.
  thread_.detach();
}

void Committer::submit(Incoming incoming, Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && queue_.size() < max_queued_) {
      queue_.emplace_back(std::move(incoming), std::move(done));
      wake_.notify_one();
      return;
    }
  }
  done(std::nullopt, Failure::Unavailable);
}

bool Committer::stop(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_one();
  if (!ended_signal_.wait_for(lock, wait, [this] { return ended_; })) return false;
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

void Committer::run() {
  for (;;) {
    std::vector<Incoming> batch;
    std::vector<Done> done;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        ended_ = true;
        ended_signal_.notify_all();
        return;
      }
      while (!queue_.empty() && batch.size() < max_batch_) {
        batch.push_back(std::move(queue_.front().first));
        done.push_back(std::move(queue_.front().second));
        queue_.pop_front();
      }
    }
    commit(batch, done);
  }
}

void Committer::commit(std::vector<Incoming>& batch, std::vector<Done>& done) {
  const auto started = std::chrono::steady_clock::now();
  AddResult all = store_.add_all(batch);
  if (observer_) {
    observer_(batch.size(), std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              all.committed);
  }
  std::vector<AddResult> one_by_one;
  if (batch.size() > 1 && !all.committed && !all.unavailable) {
    for (const Incoming& in : batch) one_by_one.push_back(store_.add_all({in}));
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const AddResult& own = one_by_one.empty() ? all : one_by_one[i];
    const std::size_t at = one_by_one.empty() ? i : 0;
    const std::optional<int64_t> id = own.ids[at];
    Failure why = Failure::None;
    if (!id) why = own.unavailable ? Failure::Unavailable : own.key_taken[at] ? Failure::KeyTaken : Failure::Refused;
    if (why == Failure::Unavailable || why == Failure::Refused) {
      std::cerr << "snagpost-inbox: a report from " << batch[i].sender << " was not stored: " << own.error << "\n";
    }
    done[i](id, why);
  }
}

}  // namespace inbox
