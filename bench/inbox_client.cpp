// A load of report posts for bench/inbox_load.py: CLIENTS threads share
// POSTS reports, each on its own libcurl handle (kept alive or reconnecting
// for every post). Report i has the title "load i" and a content made from
// i, so the database can be checked afterwards, from one of 100,000 players
// (a name, an id, an e-mail address) on one of five versions of the game,
// as players' reports come; each goes under an Idempotency-Key of its own,
// as the tool's posts do. Writes one line per
// acknowledged report ("i id") to ACKED and prints posts/s and the 50th
// and 99th percentile latency; with LATENCIES, appends each post's latency
// there in milliseconds, one a line; with FIRST, the reports are numbered
// from it. Every request is bounded by 30 s.
// Usage: inbox_client URL POSTS CLIENTS keepalive|close ACKED [LATENCIES [FIRST]]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string content_of(long i) {
  std::string out;
  for (int k = 0; k < 20; ++k) out += "report " + std::to_string(i) + " ";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string url = argv[1];
  const long posts = std::atol(argv[2]);
  const int clients = std::atoi(argv[3]);
  const bool keep_alive = std::string(argv[4]) == "keepalive";
  FILE* acked = std::fopen(argv[5], "w");
  curl_global_init(CURL_GLOBAL_ALL);
  // Keys of this run, not another's on the same database.
  std::random_device random;
  const unsigned long long run = (static_cast<unsigned long long>(random()) << 32) | random();
  const long first = argc > 7 ? std::atol(argv[7]) : 0;
  std::atomic<long> next{first};
  std::atomic<long> failed{0};
  std::mutex mutex;
  std::vector<double> latencies;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      CURL* curl = curl_easy_init();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
      std::vector<double> mine;
      for (long i; (i = next++) < first + posts;) {
        char key[64];
        std::snprintf(key, sizeof key, "Idempotency-Key: %016llx%016lx", run, i);
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: Application/json");
        if (!keep_alive) headers = curl_slist_append(headers, "Connection: close");
        headers = curl_slist_append(headers, key);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        const std::string player = std::to_string(i * 7919 % 100000);
        const std::string body = "{\"title\":\"load " + std::to_string(i) + "\",\"content\":\"" + content_of(i) +
                                 "\",\"playername\":\"player " + player + "\",\"playerid\":\"" + player +
                                 "\",\"email\":\"player" + player + "@example.com\",\"gameversion\":\"2.4." +
                                 std::to_string(i % 5) + "\"}";
        std::string reply;
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        const auto t0 = std::chrono::steady_clock::now();
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        mine.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        curl_slist_free_all(headers);
        const std::size_t at = reply.find("\"id\":");
        if (status == 200 && at != std::string::npos) {
          std::lock_guard<std::mutex> lock(mutex);
          std::fprintf(acked, "%ld %s\n", i, reply.substr(at + 5, reply.find('}', at) - at - 5).c_str());
        } else {
          ++failed;
        }
      }
      curl_easy_cleanup(curl);
      std::lock_guard<std::mutex> lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fclose(acked);
  if (argc > 6) {
    FILE* out = std::fopen(argv[6], "a");
    for (double l : latencies) std::fprintf(out, "%.3f\n", l * 1000);
    std::fclose(out);
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
  };
  std::printf("%ld posts, %d clients, %s: %.2f s, %.0f posts/s, p50 %.1f ms, p99 %.1f ms, failed %ld\n", posts,
              clients, keep_alive ? "keep-alive" : "new connection each", seconds, posts / seconds,
              percentile(0.5) * 1000, percentile(0.99) * 1000, failed.load());
  curl_global_cleanup();
  return 0;
}
