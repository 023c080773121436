// The cost of reading one archive for its failure line, as the grouping
// pass does: prints ms=<wall time> line=<the line found>.
// Usage: failure_line ARCHIVE
#include <chrono>
#include <cstdio>
#include <string>

#include "inbox/triage/grouper.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: failure_line ARCHIVE\n");
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const auto line = inbox::first_failure_line(argv[1], "WINDOWS-1252");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("ms=%.0f line=%s\n", ms, line ? line->substr(0, 60).c_str() : "(none)");
  return 0;
}
