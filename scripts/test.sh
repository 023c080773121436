#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}

# A private PostgreSQL cluster on a loopback port, so the store and service
# tests run against both backends; stopped again at the end.
if [ -x tests/servers/postgres.sh ] && ls /usr/lib/postgresql/*/bin/initdb > /dev/null 2>&1; then
  pg_dir=$(mktemp -d /tmp/snagpost-pg-XXXXXX)
  trap 'bash tests/servers/postgres.sh stop "$pg_dir" > /dev/null 2>&1 || true; rm -rf "$pg_dir"' EXIT
  SNAGPOST_TEST_POSTGRES=$(bash tests/servers/postgres.sh start "$pg_dir")
  export SNAGPOST_TEST_POSTGRES
elif [ "${CI:-}" = true ]; then
  echo "PostgreSQL is not installed, and in CI every part runs (scripts/install-deps.sh installs it)" >&2
  exit 1
else
  echo "note: PostgreSQL is not installed; its store and service tests are skipped" >&2
fi

# The players' Windows program, cross-built with mingw-w64 against the
# libraries scripts/install-deps.sh built from Debian's sources; the tests
# run it under wine beside the Linux build.
windows=${WINDOWS_BUILD_DIR:-build-mingw}
windows_build=
if cmake --preset mingw -B "$windows" > /dev/null; then
  cmake --build "$windows" -j"$(nproc)"
  windows_build=$(cd "$windows" && pwd)
elif [ "${CI:-}" = true ]; then
  echo "the Windows program cannot be configured, and in CI every part runs" >&2
  exit 1
else
  echo "note: the Windows program cannot be configured here; its tests are skipped" >&2
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAGPOST_BUILD_TESTS=ON \
  -DSNAGPOST_WINDOWS_BUILD="$windows_build"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# Again under AddressSanitizer and UndefinedBehaviorSanitizer, built with
# clang, with each fuzz target run briefly: a memory fault fails the run.
sanitize=${SANITIZE_BUILD_DIR:-build-sanitize}
# The Windows program's cases ran above; its exe is no different here.
CC=clang CXX=clang++ cmake -S . -B "$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAGPOST_BUILD_TESTS=ON \
  -DSNAGPOST_SANITIZE=ON -DSNAGPOST_FUZZ=ON -DSNAGPOST_WINDOWS_TESTS=OFF
cmake --build "$sanitize" -j"$(nproc)"
ctest --test-dir "$sanitize" --output-on-failure -j"$(nproc)"

# The threads under ThreadSanitizer: the unit tests of the staging copy and
# the archive writer, which run the packing workers, and the inbox's tests,
# whose service is this tree's build of it (event loop, work pool,
# committer, acceptor and stop).
tsan=${TSAN_BUILD_DIR:-build-tsan}
CC=clang CXX=clang++ cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAGPOST_BUILD_TESTS=ON \
  -DSNAGPOST_TSAN=ON -DSNAGPOST_WINDOWS_TESTS=OFF > /dev/null
cmake --build "$tsan" -j"$(nproc)" --target snagpost_unit_tests snagpost_inbox_tests snagpost-inbox snagpost
TSAN_OPTIONS=halt_on_error=1 "$tsan/tests/snagpost_unit_tests" --gtest_filter='ArchiveTest.*:ArchiveFileTest.*:DeflateAheadTest.*:StagingTest.*:StagedName*:WorkerClassTest.OnlyTheWorkersLetInTakeTasks'
TSAN_OPTIONS=halt_on_error=1 "$tsan/tests/snagpost_inbox_tests"
