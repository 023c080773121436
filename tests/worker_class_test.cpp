// Packing beside a running game: the workers' class as the system reports
// it, the floor worker, the count from idle cores, and the scheduling group
// of a tool started in a session of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packaging/worker_count.h"
#include "packaging/worker_pool.h"
#include "platform/cpu_stat.h"
#include "platform/platform.h"
#include "tests/support/ci.h"
#include "tests/support/worker_meeting.h"

namespace {

// Each worker's class and nice value, as the system reports them: one task a
// worker, each waiting until every worker holds one.
std::vector<std::pair<bool, int>> worker_classes(unsigned workers, platform::WorkerClass floor) {
  packaging::WorkerPool pool(workers, floor);
  std::vector<std::pair<bool, int>> out;
  for (const auto& c : testsupport::meet_on_workers<std::pair<bool, int>>(pool, workers, [] {
         return std::make_pair(platform::in_background_class(), getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
       })) {
    EXPECT_TRUE(c) << "a worker never came";
    if (c) out.push_back(*c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WorkerClassTest, OneWorkerIsTheFloorAndTheOthersRunInTheBackgroundClass) {
  // The floor at the default class: nice 19 beside idle cores, nice 10 when
  // every core was busy; the others in SCHED_IDLE (their nice is the floor's
  // before the class was set, which SCHED_IDLE does not use).
  const std::vector<std::pair<bool, int>> idle_machine = worker_classes(4, platform::WorkerClass::Floor);
  ASSERT_EQ(idle_machine.size(), 4u);
  EXPECT_EQ(idle_machine[0], std::make_pair(false, 19));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(idle_machine[i].first) << i;
  const std::vector<std::pair<bool, int>> busy_machine = worker_classes(2, platform::WorkerClass::BusyFloor);
  EXPECT_EQ(busy_machine[0], std::make_pair(false, 10));
  EXPECT_TRUE(busy_machine[1].first);
  EXPECT_FALSE(platform::in_background_class()) << "the tool's own thread keeps its class";
}

TEST(WorkerClassTest, TheWorkerCountFollowsTheIdleCores) {
  // Two samples of /proc/stat's first line, 100 ms apart on 16 cores
  // (1,600 ticks in all): user nice system idle iowait irq softirq steal.
  const std::string before = "cpu  1000 0 500 100000 200 0 10 0 0 0\ncpu0 1 2 3 4\n";
  const struct {
    const char* after;
    unsigned most;
    unsigned workers;
  } cases[] = {
      {"cpu  1000 0 500 101600 200 0 10 0 0 0", 15, 15},  // all idle: 16 cores less one
      {"cpu  1000 0 500 101600 200 0 10 0 0 0", 8, 8},    // never more than pack_threads
      {"cpu  1100 0 500 101500 200 0 10 0 0 0", 15, 14},  // a desktop's bit of work: one core less
      {"cpu  1800 0 500 100800 200 0 10 0 0 0", 15, 5},   // a game on 8 cores: 3/4 of 8 less one
      {"cpu  1800 0 500 100700 300 0 10 0 0 0", 15, 5},   // waiting for I/O is idle too
      {"cpu  2300 0 500 100300 200 0 10 0 0 0", 15, 1},   // a game on 13 cores: 3/4 of 3 idle less one
      {"cpu  2500 0 600 100000 200 0 10 0 0 0", 15, 1},   // every core busy: the floor alone
      {"cpu  1000 0 500 100000 200 0 10 0 0 0", 15, 15},  // no time passed: it cannot tell
  };
  platform::CpuTimes a, b;
  ASSERT_TRUE(platform::parse_proc_stat(before, a));
  EXPECT_EQ(a.idle, 100200u);
  EXPECT_EQ(a.total, 101710u);
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::parse_proc_stat(c.after, b)) << c.after;
    EXPECT_EQ(packaging::workers_for(c.most, a, b, 16), c.workers) << c.after;
  }
  // While packing: a game on 8 cores and our own workers on 4 more leave
  // 8 cores to us, not 4 (which would give two workers).
  ASSERT_TRUE(platform::parse_proc_stat("cpu  2200 0 500 100400 200 0 10 0 0 0", b));
  platform::CpuTimes ours = a;
  ours.own = 50;
  b.own = 50 + 400;
  EXPECT_EQ(packaging::workers_for(15, ours, b, 16), 5u);
  EXPECT_FALSE(platform::parse_proc_stat("intr 1 2 3", b));
  EXPECT_FALSE(platform::parse_proc_stat("cpu  1 2", b));
  EXPECT_EQ(packaging::workers_for(1, a, b, 16), 1u);
  // This machine, sampled for real.
  const unsigned now = packaging::idle_workers(64, std::chrono::milliseconds(50));
  EXPECT_GE(now, 1u);
  EXPECT_LE(now, 64u);
}

// Workers kept out take no task until let in again; the floor always
// takes them, and a pool that stops still runs every task it was given.
TEST(WorkerClassTest, OnlyTheWorkersLetInTakeTasks) {
  packaging::WorkerPool pool(4);
  pool.set_active(1);
  EXPECT_EQ(pool.active(), 1u);
  std::vector<std::future<std::thread::id>> ran;
  for (int i = 0; i < 50; ++i) ran.push_back(pool.run<std::thread::id>([] { return std::this_thread::get_id(); }));
  const std::thread::id first = ran[0].get();
  for (auto& r : ran) {
    if (r.valid()) EXPECT_EQ(r.get(), first);
  }
  // Four tasks that each wait for all four: only four workers at once end them.
  pool.set_active(4);
  for (const auto& met : testsupport::meet_on_workers<bool>(pool, 4, [] { return true; })) EXPECT_TRUE(met);
  pool.set_active(0);
  EXPECT_EQ(pool.active(), 1u) << "the floor is never sent away";
  std::atomic<int> done{0};
  {
    packaging::WorkerPool stopping(3);
    stopping.set_active(1);
    for (int i = 0; i < 100; ++i) stopping.post([&done] { ++done; });
  }
  EXPECT_EQ(done, 100);
}

TEST(WorkerClassTest, ASessionLeaderLowersItsOwnSchedulingGroupOnly) {
  std::ifstream probe("/proc/self/autogroup");
  if (!probe) SNAGPOST_SKIP_OUTSIDE_CI("this kernel has no autogroup");
  EXPECT_FALSE(platform::lower_own_scheduling_group()) << "the test runner shares its session";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As a launcher starts the tool in a session of its own.
    setsid();
    const bool lowered = platform::lower_own_scheduling_group();
    std::ifstream group("/proc/self/autogroup");
    std::string line;
    std::getline(group, line);
    _exit(lowered && line.find("nice 19") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
