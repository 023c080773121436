// The grouping pass's rate: stores REPORTS reports in DATABASE (a fresh
// one), then runs passes until every one is placed, and prints
//   round_trip_ms=<median of 200 one-statement reads> placements_per_s=<...>
// Written against the store's and grouper's interfaces only, so that
// bench/grouper.sh builds it against an older version too.
// Usage: grouper_place DATABASE REPORTS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inbox/store/store.h"
#include "inbox/triage/grouper.h"
#include "inbox/store/group_book.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: grouper_place DATABASE REPORTS\n");
    return 2;
  }
  using clock = std::chrono::steady_clock;
  const int count = std::atoi(argv[2]);
  auto store = inbox::open_store(argv[1]);
  // Titles and players repeat as players' reports do: a few hundred
  // problems, each reported by several players in several versions.
  std::vector<inbox::Incoming> batch;
  for (int i = 0; i < count; ++i) {
    inbox::Incoming in;
    for (const char* m : inbox::kMembers) in.report.fields[m] = "";
    in.report.fields["title"] = "Crash number " + std::to_string(i % 400) + " in the level";
    in.report.fields["gamename"] = "Demo";
    in.report.fields["type"] = std::to_string(1 + i % 3);
    in.report.fields["gameversion"] = "1." + std::to_string(i % 7);
    in.report.fields["playername"] = "player" + std::to_string(i % 997);
    in.report.extra_json = "{}";
    in.received = "2026-12-" + std::to_string(10 + i % 10) + "T10:00:00Z";
    in.sender = "10.0.0.1";
    batch.push_back(std::move(in));
    if (batch.size() == 1000 || i + 1 == count) {
      store->add_all(batch);
      batch.clear();
    }
  }
  std::vector<double> trips;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = clock::now();
    store->newest_id();
    trips.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
  }
  std::sort(trips.begin(), trips.end());
  inbox::GroupBook book(*store);
  inbox::Grouper grouper(book, inbox::GrouperConfig{});
  const auto t0 = clock::now();
  std::size_t placed = 0;
  while (placed < static_cast<std::size_t>(count)) {
    const std::size_t n = grouper.pass();
    if (n == 0) break;
    placed += n;
  }
  const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
  std::printf("round_trip_ms=%.3f placed=%zu placements_per_s=%.0f\n", trips[trips.size() / 2], placed,
              placed / seconds);
  return placed == static_cast<std::size_t>(count) ? 0 : 1;
}
