// snagpost-inbox [--listen=ADDR] [--port=N] [--path=/feedback] [--db=FILE]
//                [--max-body=BYTES] [--storage=DIR]
// The access token comes from SNAGPOST_INBOX_TOKEN, never from the command
// line, where other users of the machine could read it.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "inbox/server.h"

namespace {

bool parse_flag(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  inbox::Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    try {
      if (parse_flag(arg, "listen", v)) config.listen = v;
      else if (parse_flag(arg, "port", v)) config.port = std::stoi(v);
      else if (parse_flag(arg, "path", v)) config.path = v;
      else if (parse_flag(arg, "db", v)) config.database = v;
      else if (parse_flag(arg, "max-body", v)) config.max_body = std::stoul(v);
      else if (parse_flag(arg, "storage", v)) config.storage = v;
      else throw std::invalid_argument(arg);
    } catch (const std::exception&) {
      std::cerr << "snagpost-inbox: unknown or malformed option " << arg << "\n";
      return 2;
    }
  }
  if (const char* token = std::getenv("SNAGPOST_INBOX_TOKEN")) config.token = token;

  // SIGTERM and SIGINT are taken by one thread that stops the server, so a
  // request in progress is finished and the database closed cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    inbox::Server server(config);
    if (!server.bind()) {
      std::cerr << "snagpost-inbox: cannot listen on " << config.listen << ":" << config.port << "\n";
      return 1;
    }
    std::printf("snagpost-inbox listening on http://%s:%d/ (reports to %s)\n", config.listen.c_str(), server.port(),
                config.path.c_str());
    std::fflush(stdout);
    std::thread stopper([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      server.stop();
    });
    server.serve();
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  } catch (const std::exception& e) {
    std::cerr << "snagpost-inbox: " << e.what() << "\n";
    return 1;
  }
  std::printf("snagpost-inbox stopped\n");
  return 0;
}
