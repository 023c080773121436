// Whether the store takes writes, for /readyz. A thread of its own asks the
// store's writing connection once a second, so the answer waits neither for
// the store nor for the work pool: a flood of health checks costs nothing
// more than that one statement a second.
#ifndef SNAGPOST_INBOX_READINESS_H_
#define SNAGPOST_INBOX_READINESS_H_

#include <chrono>
#include <memory>

namespace inbox {

class Store;

class Readiness {
 public:
  // Counts as ready until the first look: the store was just opened.
  explicit Readiness(Store& store, std::chrono::milliseconds every = std::chrono::seconds(1));
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // The latest look's answer; a look out for more than two seconds (a
  // database that stopped answering) is not ready.
  bool ready();
  // Ends the thread, waiting up to wait for a look under way; false when
  // it is left behind (the process is about to end).
  bool stop(std::chrono::milliseconds wait);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_READINESS_H_
