// A fixed set of worker threads that run tasks in the order given, beside
// a game that may still be running: one at the default class, the floor,
// the rest in the background class (see platform::WorkerClass), of which
// as many take tasks as the game leaves cores idle. With no threads, each
// task runs at once in the thread that gives it: the one-thread packer is
// the same code. Each worker owns a deflate stream that its tasks may use;
// the pool makes it and ends it on the worker's own stack, before the
// thread ends.
#ifndef SNAGPOST_PACKAGING_WORKER_POOL_H_
#define SNAGPOST_PACKAGING_WORKER_POOL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "packaging/deflate_job.h"
#include "platform/platform.h"

namespace packaging {

class WorkerPool {
 public:
  // The first worker runs in the floor class given, the others in the
  // background class.
  explicit WorkerPool(unsigned threads, platform::WorkerClass floor = platform::WorkerClass::Floor);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

  // How many of the workers take tasks (the floor always does): the others
  // wait, after the task in hand, until they are let in again.
  void set_active(unsigned count);
  unsigned active() const;

  // The task's result, once a worker has run it; a task may take the
  // worker's deflate stream.
  template <class Result>
  std::future<Result> run(std::function<Result(Deflater&)> task) {
    auto packaged = std::make_shared<std::packaged_task<Result(Deflater&)>>(std::move(task));
    std::future<Result> result = packaged->get_future();
    give([packaged](Deflater& deflater) { (*packaged)(deflater); });
    return result;
  }
  template <class Result>
  std::future<Result> run(std::function<Result()> task) {
    return run<Result>(std::function<Result(Deflater&)>([task = std::move(task)](Deflater&) { return task(); }));
  }

  // A task nobody waits for; the pool runs it before it stops.
  void post(std::function<void()> task) {
    give([task = std::move(task)](Deflater&) { task(); });
  }

 private:
  using Task = std::function<void(Deflater&)>;
  void give(Task task);
  void work(unsigned index, platform::WorkerClass worker_class);

  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;      // workers that take tasks
  std::condition_variable kept_out_;  // the others
  std::deque<Task> tasks_;
  Deflater inline_deflater_;  // with no threads, for the thread that gives the tasks
  bool stopping_ = false;
  unsigned active_ = 0;
};

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_WORKER_POOL_H_
