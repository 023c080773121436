// A stand-in for a game beside the packer. "frames": threads that each do a
// fixed amount of work a frame and then meet at a barrier, as a job system
// does, so one thread held off its core delays the whole frame; it prints
// each frame's end. "work": the same threads without the barrier; it prints
// the iterations done in each 100 ms. Times are CLOCK_MONOTONIC seconds, as
// Python's time.monotonic() reads them.
// Usage: stand_in_game frames|work THREADS SECONDS [WORK_PER_FRAME]
// (SECONDS 0: until its standard input closes)
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Work that touches a thread's own 256 KiB, as a frame's simulation and
// culling touch their data: it needs the core and its caches.
uint64_t work(std::vector<uint32_t>& data, uint64_t iterations, uint64_t seed) {
  uint64_t x = seed;
  for (uint64_t i = 0; i < iterations; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    uint32_t& cell = data[(x >> 33) % data.size()];
    cell = cell * 31 + static_cast<uint32_t>(x);
  }
  return x;
}

class Barrier {
 public:
  explicit Barrier(unsigned count) : count_(count) {}
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t generation = generation_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++generation_;
      wake_.notify_all();
      return;
    }
    wake_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  const unsigned count_;
  unsigned arrived_ = 0;
  uint64_t generation_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: stand_in_game frames|work THREADS SECONDS [WORK_PER_FRAME]\n");
    return 2;
  }
  const bool frames = std::strcmp(argv[1], "frames") == 0;
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
  const double seconds = std::atof(argv[3]);
  const uint64_t per_frame = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 400000;
  const double end = seconds > 0 ? now() + seconds : 1e300;
  std::atomic<bool> stop{false};
  if (seconds <= 0) {
    std::thread([&stop] {
      while (std::getchar() != EOF) {
      }
      stop = true;
    }).detach();
  }
  std::atomic<uint64_t> done{0};
  Barrier barrier(threads);
  bool barrier_stop = false;
  std::vector<double> frame_ends;
  frame_ends.reserve(1 << 20);
  std::vector<std::thread> pool;
  uint64_t sink = 0;
  std::mutex sink_mutex;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<uint32_t> data(64 * 1024, t);
      uint64_t x = t + 1;
      for (;;) {
        if (frames) {
          x = work(data, per_frame, x);
          barrier.wait();
          if (t == 0) {
            const double at = now();
            frame_ends.push_back(at);
            if (at >= end) stop = true;
            barrier_stop = stop.load();
          }
          barrier.wait();  // everyone sees thread 0's reading of stop
          if (barrier_stop) break;
        } else {
          x = work(data, 10000, x);
          done += 10000;
          if (stop) break;
        }
      }
      std::lock_guard<std::mutex> lock(sink_mutex);
      sink ^= x;
    });
  }
  if (!frames) {
    uint64_t last = 0;
    for (double tick = now() + 0.1; tick < end && !stop; tick += 0.1) {
      const double wait = tick - now();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
      const uint64_t total = done.load();
      std::printf("%.6f %llu\n", tick, static_cast<unsigned long long>(total - last));
      last = total;
    }
    stop = true;
  }
  for (auto& p : pool) p.join();
  if (frames) {
    for (double at : frame_ends) std::printf("%.6f\n", at);
  }
  std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(sink));
  return 0;
}
