#!/usr/bin/env bash
# Builds the fuzz targets with clang and fuzzes each for SECONDS (default
# 300), growing a work corpus in the build folder from the seeds here.
# Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAGPOST_SANITIZE=ON \
  -DSNAGPOST_FUZZ=ON -DSNAGPOST_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" -j"$(nproc)"
for target in command_line document base_name percent_encode; do
  mkdir -p "$build/corpus-$target"
  echo "== fuzz_$target for ${seconds}s"
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz_$target-" "$build/corpus-$target" "fuzz/corpus/$target"
done
