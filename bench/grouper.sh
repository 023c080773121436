#!/usr/bin/env bash
# The grouping pass's placements a second against PostgreSQL a round trip
# away, before (commit 1c367d2: about eight statements a report) and after
# (a few set-based statements a batch). PostgreSQL and the pass run in a
# network namespace this script makes, over its loopback; netem is not
# used: a tc tbf on that loopback, at a rate where a one-statement read
# takes about 1 ms, stands for a distant server. tbf delays by bytes, not
# by packets, so a large statement costs more than a round trip there;
# the measured round trip is printed beside each figure. Then the same
# without tbf, at the namespace's own round trip. Last, what one archive
# costs the pass: a zip of about 230 MB of log text whose FATAL line is
# near its end, read for its failure line before and after.
# Usage (as root): bench/grouper.sh [REPORTS] [RATE]   (defaults 4000, 2400kbit)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
reports=${1:-4000}
rate=${2:-2400kbit}
build=build-bench
before=$top/$build/before
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSNAGPOST_BUILD_TESTS=OFF -DSNAGPOST_BUILD_BENCH=ON > /dev/null
cmake --build "$build" -j"${JOBS:-4}" --target grouper_place failure_line > /dev/null
if [ ! -x "$before/build/bench/failure_line" ]; then
  rm -rf "$before/src"
  git worktree prune
  git worktree add --detach "$before/src" 1c367d2 > /dev/null 2>&1
  cp bench/grouper_place.cpp bench/failure_line.cpp "$before/src/bench/"
  sed -n '/grouper.sh/,$p' bench/CMakeLists.txt >> "$before/src/bench/CMakeLists.txt"
  cmake -S "$before/src" -B "$before/build" -DCMAKE_BUILD_TYPE=Release -DSNAGPOST_BUILD_TESTS=OFF \
    -DSNAGPOST_BUILD_BENCH=ON > /dev/null
  cmake --build "$before/build" -j"${JOBS:-4}" --target grouper_place failure_line > /dev/null
fi
ns=snagpost-grouper-$$
pg=$(mktemp -d /tmp/grouper-rtt.XXXXXX)
cleanup() {
  ip netns exec "$ns" bash tests/servers/postgres.sh stop "$pg" > /dev/null 2>&1 || true
  ip netns delete "$ns" 2> /dev/null || true
  rm -rf "$pg"
}
trap cleanup EXIT
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
chmod 755 "$pg"
url=$(ip netns exec "$ns" bash tests/servers/postgres.sh start "$pg")
run() {  # LABEL BINARY DBNAME
  ip netns exec "$ns" psql -q "$url" -c "CREATE DATABASE $3" > /dev/null
  printf '%-8s %s\n' "$1" "$(ip netns exec "$ns" "$2" "${url%/postgres}/$3" "$reports")"
}
for link in tbf plain; do
  if [ "$link" = tbf ]; then
    # lo's MTU down to Ethernet's, so the bucket's burst is one full frame.
    ip netns exec "$ns" ip link set lo mtu 1500
    ip netns exec "$ns" tc qdisc add dev lo root tbf rate "$rate" burst 1600 latency 400ms
    echo "link: tc tbf rate $rate burst 1600 on the namespace's loopback"
  else
    ip netns exec "$ns" tc qdisc del dev lo root
    echo "link: the namespace's loopback as it is"
  fi
  out_before=$(run before "$before/build/bench/grouper_place" "b_$link")
  out_after=$(run after "$top/$build/bench/grouper_place" "a_$link")
  echo "$out_before"
  echo "$out_after"
  b=$(sed -n 's/.*placements_per_s=\([0-9]*\).*/\1/p' <<< "$out_before")
  a=$(sed -n 's/.*placements_per_s=\([0-9]*\).*/\1/p' <<< "$out_after")
  echo "ratio after/before: $(python3 -c "print(round($a / max($b, 1), 1))")"
done
big=$pg/long.zip
python3 - "$big" <<'PY'
import sys, zipfile
line = b"12:00:00.000 INFO frame done in 16 ms, errors=0\n"
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("game.log", "w") as f:
        f.write(b"1 INFO start\n")
        block = line * 20000
        for _ in range(230 * 1000 * 1000 // len(block)):
            f.write(block)
        f.write(b"2 FATAL device lost\n3 INFO closing\n")
PY
echo "archive: $(du -k "$big" | cut -f1) KiB zip of 230 MB of text"
printf '%-8s %s\n' before "$("$before/build/bench/failure_line" "$big")"
printf '%-8s %s\n' after "$("$top/$build/bench/failure_line" "$big")"
