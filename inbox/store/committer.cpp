/*
 * Takes posts from many threads into one bounded queue and writes them to the store in batches. A
 * post goes from submit to run, which gathers a batch under mutex_ and passes it to commit. Commit
 * turns the store's results into answers, which a second thread delivers under a lock of its own,
 * so slow callbacks do not delay the next transaction. Callbacks run with neither lock held, on
 * the submitting thread, the committing thread or the answering thread. At the end the queue is
 * drained first, then the answers, and only then is ended_ set.
 */
#include "inbox/store/committer.h"

#include "inbox/log.h"

namespace inbox {
namespace {

// What a waiting post holds: its text, and a map node for each member.
std::size_t bytes_of(const Incoming& in) {
  std::size_t n = sizeof in + in.report.extra_json.size() + in.received.size() + in.sender.size() + in.key.size() +
                  in.digest.size() + in.base_digest.size() + in.fill_since.size();
  for (const auto& f : in.report.fields) n += 64 + f.first.size() + f.second.size();
  return n;
}

}  // namespace

// Members are built in the order they are declared, so the threads, declared last, start when the
// locks and queues they use exist.
Committer::Committer(Store& store, std::size_t max_batch, std::size_t max_queued, std::size_t max_bytes,
                     Observer observer)
    : store_(store),
      max_batch_(max_batch),
      max_queued_(max_queued),
      max_bytes_(max_bytes),
      observer_(std::move(observer)),
      answerer_([this] { answer(); }),
      thread_([this] { run(); }) {}

Committer::~Committer() {
  if (stop(std::chrono::seconds(1)) || !thread_.joinable()) return;
  // The store never answered: the thread cannot be joined, and the process
  // is ending.
  thread_.detach();
  answerer_.detach();
}

void Committer::answer() {
  std::unique_lock<std::mutex> lock(answers_mutex_);
  for (;;) {
    answers_wake_.wait(lock, [this] { return answers_end_ || !answers_.empty(); });
    // The end flag alone does not stop the thread: batches still waiting are delivered first.
    if (answers_.empty()) return;  // and ending
    std::vector<Answer> batch = std::move(answers_.front());
    answers_.pop_front();
    lock.unlock();
    for (Answer& a : batch) a.done(a.id, a.why);
    batch.clear();
    lock.lock();
  }
}

// Every answer given before the committer says it has ended.
void Committer::end_answers() {
  {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    answers_end_ = true;
  }
  answers_wake_.notify_one();
  if (answerer_.joinable()) answerer_.join();
}

void Committer::submit(Incoming incoming, Done done, Clock::time_point deadline) {
  // Counted before the move below empties the strings, and kept with the post so that the same
  // number is taken off later.
  const std::size_t bytes = bytes_of(incoming);
  std::vector<Done> late;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // While the thread waits on a stalled store, the posts behind it are
    // let go here, so their memory does not outlive their answer.
    take_late(Clock::now(), late);
    // With nothing held, a post larger than max_bytes_ still gets in; otherwise it could never be
    // stored.
    if (!stopping_ && queue_.size() < max_queued_ && (bytes_ == 0 || bytes_ + bytes <= max_bytes_)) {
      bytes_ += bytes;
      queue_.push_back(Waiting{std::move(incoming), std::move(done), deadline, bytes});
      wake_.notify_one();
      taken = true;
    }
  }
  for (Done& d : late) d(std::nullopt, Failure::Unavailable);
  if (!taken) done(std::nullopt, Failure::Unavailable);
}

// The caller holds mutex_ and calls the callbacks in late after releasing it.
void Committer::take_late(Clock::time_point now, std::vector<Done>& late) {
  while (!queue_.empty() && queue_.front().deadline <= now) {
    bytes_ -= queue_.front().bytes;
    late.push_back(std::move(queue_.front().done));
    queue_.pop_front();
  }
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
    std::vector<Done> late;
    std::size_t batch_bytes = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      take_late(Clock::now(), late);
      // An empty queue with late posts does not mean stopping: the deadlines may have just emptied
      // it. Those are answered first, and the loop goes round again.
      if (queue_.empty() && late.empty()) {
        lock.unlock();
        end_answers();
        lock.lock();
        ended_ = true;
        ended_signal_.notify_all();
        return;
      }
      // A quarter of the bytes a transaction: the rest of the posts keep
      // their place while one waits on a stalled store.
      while (!queue_.empty() && batch.size() < max_batch_ &&
             (batch.empty() || batch_bytes + queue_.front().bytes <= max_bytes_ / 4)) {
        // The first post goes in whatever its size. With a 64 MiB limit a batch holds 16: of posts
        // of 10, 5 and 4 MiB, the first two go and the third waits.
        batch_bytes += queue_.front().bytes;
        batch.push_back(std::move(queue_.front().incoming));
        done.push_back(std::move(queue_.front().done));
        queue_.pop_front();
      }
    }
    for (Done& d : late) d(std::nullopt, Failure::Unavailable);
    if (!batch.empty()) commit(batch, done);
    // The posts are freed before their bytes are given back, so submit admits no new ones against
    // memory still in use.
    batch.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ -= batch_bytes;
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
  // A lone post has nothing to be separated from, and an unreachable store would fail each retry
  // too.
  if (batch.size() > 1 && !all.committed && !all.unavailable) {
    for (const Incoming& in : batch) one_by_one.push_back(store_.add_all({in}));
  }
  std::vector<Answer> answers;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const AddResult& own = one_by_one.empty() ? all : one_by_one[i];
    // Each retry held one report, so its result is at 0: for the third of a failed batch,
    // one_by_one[2].ids[0].
    const std::size_t at = one_by_one.empty() ? i : 0;
    const std::optional<int64_t> id = own.ids[at];
    Failure why = Failure::None;
    if (!id) why = own.unavailable ? Failure::Unavailable : own.key_taken[at] ? Failure::KeyTaken : Failure::Refused;
    if (why == Failure::Unavailable || why == Failure::Refused) {
      Log() << "snagpost-inbox: a report from " << batch[i].sender << " was not stored: " << own.error;
    }
    answers.push_back(Answer{std::move(done[i]), id, why});
  }
  {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    answers_.push_back(std::move(answers));
  }
  answers_wake_.notify_one();
}

}  // namespace inbox
