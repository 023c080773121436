// snagpost-inbox [options]; --help lists them. The staff tokens come from
// SNAGPOST_INBOX_TOKEN ("token" or "name:token", comma-separated), never
// from the command line, where other users of the machine could read them.
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "inbox/log.h"
#include "inbox/options.h"
#include "inbox/service.h"

namespace {

// Every held connection is a descriptor: take all the system allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A body of a megabyte is allocated and freed per post: with a fixed
// threshold such blocks are mapped and given back when freed, where glibc's
// sliding one would keep them in the heap after the first is freed, and
// a burst of posts would leave the process at its peak for good.
void give_large_blocks_back() {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 4);
}

// The last lines get this long to reach standard error: a reader that does
// not read holds no stop.
constexpr std::chrono::milliseconds kLastLines{50};

[[noreturn]] void log_and_exit(const std::string& line) {
  // The first thread here ends the process; one that comes while its last
  // line is written waits for that end, its own reason being the same.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  inbox::log_line(line);
  inbox::log_drain(kLastLines);
  std::fflush(stdout);
  _exit(1);
}

// Standard output is often the same stalled journal as standard error: the
// last line goes out only if the pipe takes it within kLastLines.
void say_stopped() {
  static const char line[] = "snagpost-inbox stopped\n";
  std::fflush(stdout);
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, static_cast<int>(kLastLines.count())) == 1 && (out.revents & POLLOUT) != 0) {
    if (write(STDOUT_FILENO, line, sizeof line - 1) < 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  inbox::Config config;
  std::string message;
  switch (inbox::parse_options(argc, argv, config, message)) {
    case inbox::Parsed::Help:
      std::cout << message;
      return 0;
    case inbox::Parsed::Error:
      std::cerr << "snagpost-inbox: " << message << " (--help lists the options)\n";
      return 2;
    case inbox::Parsed::Run:
      break;
  }
  if (const char* token = std::getenv("SNAGPOST_INBOX_TOKEN")) config.token = token;
  if (!inbox::webhooks_from(std::getenv("SNAGPOST_INBOX_WEBHOOKS"), std::getenv("SNAGPOST_INBOX_CHAT_WEBHOOKS"),
                            config, message)) {
    std::cerr << "snagpost-inbox: " << message << "\n";
    return 2;
  }
  raise_descriptor_limit();
  give_large_blocks_back();

  // SIGTERM and SIGINT are taken by one thread that stops the server, so
  // requests in flight are answered and the database closed cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    inbox::Server server(config);
    std::string error;
    if (!server.bind(error)) {
      inbox::Log() << "snagpost-inbox: cannot listen on " << config.listen << ":" << config.port << ": " << error;
      inbox::log_drain(kLastLines);
      return 1;
    }
    const std::string host = config.listen.find(':') != std::string::npos ? "[" + config.listen + "]" : config.listen;
    std::printf("snagpost-inbox listening on http://%s:%d/ (reports to %s)\n", host.c_str(), server.port(),
                config.path.c_str());
    if (server.token_was_made()) {
      // As notebook servers do: the one address that opens the desk, on
      // the operator's own terminal.
      std::printf("staff desk: http://%s:%d/?token=%s\n", host.c_str(), server.port(), server.tokens().c_str());
    }
    std::fflush(stdout);
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::thread stopper([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      std::unique_lock<std::mutex> lock(mutex);
      if (done) return;
      server.stop();
      // Whatever the store does, the service ends within its stop budget
      // and a moment (three seconds with the default grace). The stop's own
      // steps fit inside it, so this is only for one that hangs past them.
      const auto deadline = server.stop_budget() + std::chrono::milliseconds(200);
      if (!done_signal.wait_for(lock, deadline, [&] { return done; })) {
        log_and_exit("snagpost-inbox: the stop ran past its budget; stopping without it");
      }
    });
    const bool clean = server.serve();
    if (!clean) {
      // A thread is still inside the store: closing it under that thread
      // is not safe, and nothing acknowledged waits on it.
      log_and_exit("snagpost-inbox: the store did not finish in time; stopping without it");
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      done_signal.notify_all();
    }
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  } catch (const std::exception& e) {
    inbox::Log() << "snagpost-inbox: " << e.what();
    inbox::log_drain(kLastLines);
    return 1;
  }
  inbox::log_drain(kLastLines);
  say_stopped();
  return 0;
}
