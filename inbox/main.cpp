// snagpost-inbox [options]; --help lists them. The staff tokens come from
// SNAGPOST_INBOX_TOKEN ("token" or "name:token", comma-separated), never
// from the command line, where other users of the machine could read them.
#include <malloc.h>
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
      std::cerr << "snagpost-inbox: cannot listen on " << config.listen << ":" << config.port << ": " << error << "\n";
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
        std::cerr << "snagpost-inbox: the stop ran past its budget; stopping without it\n";
        std::fflush(stdout);
        _exit(1);
      }
    });
    const bool clean = server.serve();
    if (!clean) {
      // A thread is still inside the store: closing it under that thread
      // is not safe, and nothing acknowledged waits on it.
      std::cerr << "snagpost-inbox: the store did not finish in time; stopping without it\n";
      std::fflush(stdout);
      _exit(1);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      done_signal.notify_all();
    }
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  } catch (const std::exception& e) {
    std::cerr << "snagpost-inbox: " << e.what() << "\n";
    return 1;
  }
  std::printf("snagpost-inbox stopped\n");
  return 0;
}
