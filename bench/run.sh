#!/usr/bin/env bash
# Measures what a report costs against what the same job costs with public
# tools, on one generated log tree, interleaving the commands round by round
# (A B C ... A B C ...) so that machine noise spreads over all of them.
#   pack      snagpost with the upload and post aimed at closed loopback ports
#             (pack_threads at its default: the cores less one)
#   pack1     the same with pack_threads=1, the one-thread writer
#   7z        7-Zip's zip writer on all cores (7z a -tzip -mx=5)
#   pigz      tar of the tree into pigz on all cores
#   zip       zip -r -6 -q of the tree
#   cp+zip    cp -r of the tree, zip -r -6 of the copy, rm -rf of the copy
#   floor     raw deflate at level 6 of every file in 16 KiB blocks, one core
#   pfloor    the same on the packing threads: the files in as many shares
#   whole     snagpost against a local vsftpd and HTTP service
#   upload    snagpost's upload stage alone, on one archive
#   curl      curl -T of that archive to the same vsftpd, then rm of it
# Prints medians of wall time and peak memory, and the ratios. With MODE
# pack only the packing commands run (pack, pack1, floor, pfloor, 7z, pigz).
# Usage (as root, for vsftpd): bench/run.sh [small|many|medium|large|dump] [ROUNDS] [all|pack]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
size=${1:-medium}
rounds=${2:-5}
mode=${3:-all}

bash scripts/install-deps.sh > /dev/null
for p in time curl zip bc pigz p7zip-full; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" > /dev/null
done
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSNAGPOST_BUILD_TESTS=OFF -DSNAGPOST_BUILD_BENCH=ON > /dev/null
cmake --build "$build" -j"$(nproc)" > /dev/null

data=$top/$build/data/$size
if [ ! -d "$data" ]; then
  echo "generating the $size tree"
  python3 bench/gen_logs.py "$size" "$data.tmp" && mv "$data.tmp" "$data"
fi
files=$(find "$data" -type f | wc -l)
bytes=$(du -sb "$data" | cut -f1)

run=$(mktemp -d /tmp/snagpost-bench-XXXXXX)
# The FTP daemon's user must reach its folders below this one.
chmod 755 "$run"
source tests/servers/local-ftp.sh
mkdir -p "$run/http" "$run/cwd" "$run/results"
start_local_ftp "$run/ftp"
user=$ftp_user
password=$ftp_password
python3 tests/servers/http_recorder.py --dir "$run/http" --mode ok > /dev/null 2>&1 &
http_pid=$!
cleanup() { kill "$ftp_pid" "$http_pid" 2>/dev/null || true; rm -f "$ftp_pam_file"; rm -rf "$run"; }
trap cleanup EXIT
for _ in $(seq 100); do [ -f "$run/http/port" ] && break; sleep 0.05; done
http="http://127.0.0.1:$(cat "$run/http/port")/feedback"
closed=$(free_port)
export SNAGPOST_CONFIG=/dev/null SNAGPOST_FTP_ACCOUNT=$user SNAGPOST_FTP_PASSWORD=$password

# measure NAME COMMAND...: one timed run, "seconds peak_kib" appended to
# results/NAME (wall time to the nanosecond; /usr/bin/time for the memory).
measure() {
  local name=$1
  shift
  sync
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$run/time" "$@" > /dev/null 2> "$run/err" || { cat "$run/err" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc -l) $(cat "$run/time")" >> "$run/results/$name"
}

snagpost=$top/$build/snagpost
parent=$(dirname "$data")
name=$(basename "$data")
find "$data" -type f -print0 > "$run/files"

# One archive of the tree, from snagpost itself, for the upload comparison.
(cd "$run/cwd" && "$snagpost" -log="$data" -ftp="127.0.0.1:$ftp_port/seed" -api= > "$run/seed.out") || true
grep -q "ftp upload result\[0\]" "$run/seed.out" || { cat "$run/seed.out" >&2; exit 1; }
archive=$run/archive.zip
mv "$run"/ftp/store/seed/*.zip "$archive"

# snagpost's default: the cores the system has (not only those taskset
# leaves it) less one; pigz gets as many.
cores=$(getconf _NPROCESSORS_ONLN)
threads=$(( cores > 1 ? cores - 1 : 1 ))
for r in $(seq "$rounds"); do
  echo "round $r of $rounds"
  measure pack sh -c "cd '$run/cwd' && exec '$snagpost' -log='$data' -ftp=127.0.0.1:$closed -api=http://127.0.0.1:$closed/"
  measure pack1 sh -c "cd '$run/cwd' && SNAGPOST_PACK_THREADS=1 exec '$snagpost' -log='$data' -ftp=127.0.0.1:$closed \
    -api=http://127.0.0.1:$closed/"
  measure floor sh -c "xargs -0 '$top/$build/bench/deflate_floor' < '$run/files'"
  measure pfloor sh -c "xargs -0 -P $threads -n $(( (files + threads - 1) / threads )) \
    '$top/$build/bench/deflate_floor' < '$run/files'"
  measure 7z sh -c "cd '$parent' && 7z a -tzip -mx=5 -mmt=on -bd '$run/z.zip' '$name' > /dev/null"
  rm -f "$run/z.zip"
  measure pigz sh -c "cd '$parent' && tar -cf - '$name' | pigz -6 -p $threads > '$run/z.tgz'"
  rm -f "$run/z.tgz"
  [ "$mode" = pack ] && continue
  measure zip sh -c "cd '$parent' && zip -r -6 -q '$run/z.zip' '$name'"
  rm -f "$run/z.zip"
  # A script doing the same job removes its copy afterwards, as snagpost does.
  measure cp+zip sh -c "cp -r '$data' '$run/copy' && cd '$run' && zip -r -6 -q z.zip copy && rm -rf copy"
  rm -f "$run/z.zip"
  measure whole sh -c "cd '$run/cwd' && exec '$snagpost' -log='$data' -ftp=127.0.0.1:$ftp_port/whole -api='$http'"
  rm -rf "$run/ftp/store/whole"
  # Both send a fresh copy and delete it afterwards, as the upload stage
  # deletes the archive it sent.
  cp "$archive" "$run/cwd/upload.zip"
  measure upload "$top/$build/bench/upload_once" "$run/cwd/upload.zip" "127.0.0.1:$ftp_port/up" "$user" "$password"
  cp "$archive" "$run/cwd/curl.zip"
  measure curl sh -c "curl -sS -T '$run/cwd/curl.zip' --ftp-create-dirs -u '$user:$password' \
    'ftp://127.0.0.1:$ftp_port/curl/a.zip' && rm -f '$run/cwd/curl.zip'"
  rm -rf "$run/ftp/store/up" "$run/ftp/store/curl"
done

python3 - "$run/results" "$size" "$files" "$bytes" "$(stat -c %s "$archive")" "$threads" <<'PY'
import os, statistics, sys
results, size, files, nbytes, archive, threads = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
m = {}
for name in ["pack", "pack1", "floor", "pfloor", "7z", "pigz", "zip", "cp+zip", "whole", "upload", "curl"]:
    path = os.path.join(results, name)
    if not os.path.exists(path):
        continue
    rows = [tuple(map(float, l.split())) for l in open(path) if l.strip()]
    m[name] = (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows) / 1024, len(rows))
print(f"\ntree: {size}, {files} files, {nbytes / 1e6:.1f} MB; archive {archive / 1e6:.1f} MB; {threads} packing threads")
print(f"{'command':<8} {'wall s':>8} {'peak MiB':>9} runs")
for name, (wall, mib, n) in m.items():
    print(f"{name:<8} {wall:>8.3f} {mib:>9.1f} {n:>4}")
print()
floor = m["floor"][0]
for name in ["pack", "pack1", "pfloor", "7z", "pigz"]:
    print(f"{name + ' / floor':<18} {m[name][0] / floor:.3f}")
print(f"{'pack / pfloor':<18} {m['pack'][0] / m['pfloor'][0]:.3f}")
if "cp+zip" in m:
    print(f"pack / (cp+zip)    {m['pack'][0] / m['cp+zip'][0]:.3f}")
    print(f"upload / curl      {m['upload'][0] / m['curl'][0]:.3f}")
bound = 16 + 8 * threads
print(f"pack peak memory   {m['pack'][1]:.1f} MiB   bound 16 + 8 x {threads} = {bound} MiB")
PY
