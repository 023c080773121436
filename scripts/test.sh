#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAGPOST_BUILD_TESTS=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# The Windows side, cross-built with mingw-w64 and run under wine.
bash tests/windows/run.sh

# Again under AddressSanitizer and UndefinedBehaviorSanitizer, built with
# clang, with each fuzz target run briefly: a memory fault fails the run.
sanitize=${SANITIZE_BUILD_DIR:-build-sanitize}
CC=clang CXX=clang++ cmake -S . -B "$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAGPOST_BUILD_TESTS=ON \
  -DSNAGPOST_SANITIZE=ON -DSNAGPOST_FUZZ=ON
cmake --build "$sanitize" -j"$(nproc)"
ctest --test-dir "$sanitize" --output-on-failure -j"$(nproc)"
