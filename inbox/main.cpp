// snagpost-inbox [--listen=ADDR] [--port=N] [--path=/feedback] [--db=FILE]
//                [--max-body=BYTES] [--storage=DIR] [--request-timeout=SECONDS]
//                [--max-connections=N] [--threads=N] [--allowed-hosts=NAME,...]
//                [--trusted-proxies=ADDR,...] [--log-charset=CODEPAGE]
// The access tokens come from SNAGPOST_INBOX_TOKEN ("token" or
// "name:token", comma-separated), never from the command line, where other
// users of the machine could read them.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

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

std::vector<std::string> list_of(const std::string& text) {
  std::vector<std::string> items;
  if (!text.empty()) boost::algorithm::split(items, text, boost::algorithm::is_any_of(","));
  return items;
}

long positive(const std::string& text) {
  std::size_t end = 0;
  const long value = std::stol(text, &end);
  if (end != text.size() || value < 1) throw std::invalid_argument(text);
  return value;
}

// Every held connection is a descriptor: take all the system allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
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
      else if (parse_flag(arg, "max-body", v)) config.limits.max_body = static_cast<std::size_t>(positive(v));
      else if (parse_flag(arg, "storage", v)) config.storage = v;
      else if (parse_flag(arg, "request-timeout", v)) config.limits.request_deadline = std::chrono::seconds(positive(v));
      else if (parse_flag(arg, "max-connections", v)) config.limits.max_connections = static_cast<std::size_t>(positive(v));
      else if (parse_flag(arg, "threads", v)) config.limits.threads = static_cast<int>(positive(v));
      else if (parse_flag(arg, "allowed-hosts", v)) config.allowed_hosts = list_of(v);
      else if (parse_flag(arg, "trusted-proxies", v)) config.trusted_proxies = list_of(v);
      else if (parse_flag(arg, "log-charset", v)) config.log_charset = v;
      else throw std::invalid_argument(arg);
    } catch (const std::exception&) {
      std::cerr << "snagpost-inbox: unknown or malformed option " << arg << "\n";
      return 2;
    }
  }
  if (const char* token = std::getenv("SNAGPOST_INBOX_TOKEN")) config.token = token;
  raise_descriptor_limit();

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
    std::printf("snagpost-inbox listening on http://%s:%d/ (reports to %s)\n", config.listen.c_str(), server.port(),
                config.path.c_str());
    std::fflush(stdout);
    std::thread stopper([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      if (sig != 0) server.stop();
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
