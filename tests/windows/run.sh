#!/usr/bin/env bash
# Cross-builds the Windows parts with mingw-w64 and runs their tests under
# wine: the Win32 platform layer with code page 936, and, under Xvfb, the
# GUI entry started by a launcher with its closing message box.
# Prints "windows: N passed, M failed"; exits non-zero when a test failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
for tool in x86_64-w64-mingw32-g++-posix wine Xvfb; do
  if ! command -v "$tool" > /dev/null; then
    echo "windows: skipped: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 0
  fi
done
build=${WINDOWS_BUILD_DIR:-build-win}
cmake -S windows -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/windows/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j"$(nproc)" > /dev/null

export WINEPREFIX=$top/$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
passed=0
failed=0
result() {
  if [ "$1" = 0 ]; then passed=$((passed + 1)); echo "ok: $2"; else failed=$((failed + 1)); echo "FAILED: $2"; fi
}

# 1. The platform layer, the scanner and the document on Windows APIs, with
#    the ANSI code page 936.
wineserver -k 2> /dev/null || true
expected_name=$(hostname | cut -d. -f1 | tr '[:lower:]' '[:upper:]' | cut -c1-15)
set +e
LC_ALL=zh_CN.GBK SNAGPOST_EXPECTED_COMPUTER_NAME=$expected_name wine "$build/win32_tests.exe" > "$build/win32_tests.log" 2>&1
code=$?
set -e
grep -E '^\[  (PASSED|FAILED|SKIPPED) \]|Failure' "$build/win32_tests.log" || true
if grep -q 'SKIPPED' "$build/win32_tests.log"; then code=1; echo "code page 936 was not in force"; fi
result "$code" "win32_tests.exe under wine with code page 936"

# 2. The GUI entry: a launcher starts it with an exact command line; it opens
#    a console, shows "Report finish!" and waits until OK is pressed.
wineserver -k 2> /dev/null || true
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 > "$build/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
sleep 1
probe_out=$top/$build/probe.txt
rm -f "$probe_out"
line='-console -api=svc/a -content="two words -x" /Log="C:\a b\logs;D:\c" tail'
set +e
DISPLAY=$display SNAGPOST_PROBE_OUT="Z:${probe_out//\//\\}" SNAGPOST_PROBE_LINE=$line \
  timeout 120 wine "$build/launcher.exe" "$build/gui_probe.exe" 1 > "$build/launcher.log" 2>&1
code=$?
set -e
cat "$build/launcher.log"
expected="line[$line]
api=[svc/a]
console=[1]
content=[two words -x]
log=[C:\\a b\\logs;D:\\c]
console[opened]
waiting
closed"
if [ "$code" = 0 ] && [ "$(cat "$probe_out" 2>/dev/null)" = "$expected" ]; then code=0; else code=1; cat "$probe_out" || true; fi
result "$code" "GUI entry: command line reaches the scanner unchanged, console opened, message box waits for OK"

echo "windows: $passed passed, $failed failed"
[ "$failed" = 0 ]
