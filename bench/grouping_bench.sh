#!/usr/bin/env bash
# The grouping benchmark (bench/grouping_corpus.py) on a Release build of
# the inbox, on SQLite and, where PostgreSQL is installed, on a database of
# a private cluster started for the run: groups per problem, purity, the
# largest group's share, and the top signatures before and after the
# corpus's one rule.
# Usage: bench/grouping_bench.sh [REPORTS] [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
reports=${1:-3145}
seed=${2:-31}

bash scripts/install-deps.sh > /dev/null
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSNAGPOST_BUILD_TESTS=OFF -DSNAGPOST_BUILD_BENCH=ON > /dev/null
cmake --build "$build" -j"$(nproc)" --target snagpost-inbox > /dev/null
inbox=$build/inbox/snagpost-inbox

echo "### SQLite"
python3 bench/grouping_corpus.py "$inbox" --reports "$reports" --seed "$seed"

if command -v pg_ctlcluster > /dev/null || ls /usr/lib/postgresql/*/bin/initdb > /dev/null 2>&1; then
  cluster=$(mktemp -d /tmp/snagpost-grouping-pg-XXXXXX)
  url=$(bash tests/servers/postgres.sh start "$cluster" | tail -1)
  trap 'bash tests/servers/postgres.sh stop "$cluster" > /dev/null 2>&1 || true; rm -rf "$cluster"' EXIT
  echo "### PostgreSQL"
  python3 bench/grouping_corpus.py "$inbox" --reports "$reports" --seed "$seed" --postgres "$url"
fi
