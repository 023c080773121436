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
    if [ "${CI:-}" = true ]; then
      echo "windows: FAILED: $tool is not installed, and in CI every part runs (scripts/install-deps.sh installs it)"
      exit 1
    fi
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

# Wine takes the ANSI code page from the locale's language and file names
# from its codeset: zh_CN.UTF-8 gives code page 936 with names in UTF-8,
# C.UTF-8 gives 1252.
code_pages="zh_CN.UTF-8:936 C.UTF-8:1252"

# A new prefix is made whole, and its registry written out, before any test
# runs: a wineserver killed while the first run was still setting the prefix
# up leaves it without the computer name, among others.
wineserver -k 2> /dev/null || true
wine wineboot --init > /dev/null 2>&1 || true
wineserver -w

# 1. The platform layer, the scanner and the document on Windows APIs.
expected_name=$(hostname | cut -d. -f1 | tr '[:lower:]' '[:upper:]' | cut -c1-15)
for pair in $code_pages; do
  locale=${pair%%:*} cp=${pair##*:}
  wineserver -k 2> /dev/null || true
  set +e
  LC_ALL=$locale SNAGPOST_EXPECTED_COMPUTER_NAME=$expected_name wine "$build/win32_tests.exe" \
    > "$build/win32_tests-$cp.log" 2>&1
  code=$?
  set -e
  grep -E '^\[  (PASSED|FAILED|SKIPPED) \]|Failure' "$build/win32_tests-$cp.log" || true
  result "$code" "win32_tests.exe under wine with code page $cp"
done

# 2. The settings file beside an executable in a folder whose name no
#    ANSI code page holds.
for pair in $code_pages; do
  locale=${pair%%:*} cp=${pair##*:}
  install_dir=$top/$build/"Игра 😀 게임"
  rm -rf "$install_dir" && mkdir -p "$install_dir"
  cp "$build/settings_probe.exe" "$install_dir/"
  printf '\xEF\xBB\xBFftp_account = studio-\xED\x95\x9C\n' > "$install_dir/snagpost.conf"
  rm -f "$build/settings.txt"
  set +e
  LC_ALL=$locale wine "$install_dir/settings_probe.exe" "Z:${top//\//\\}\\$build\\settings.txt" > /dev/null 2>&1
  set -e
  expected="dir[Z:${top//\//\\}\\$build\\Игра 😀 게임]
account[studio-한]"
  [ "$(cat "$build/settings.txt" 2>/dev/null)" = "$expected" ]; code=$?
  [ "$code" = 0 ] || cat "$build/settings.txt" 2>/dev/null || true
  result "$code" "settings found beside the executable in a folder outside code page $cp"
done

# 3. The GUI entry: a launcher starts it with an exact UTF-16 command line;
#    it opens a console, shows "Report finish!" and waits until OK is pressed.
wineserver -k 2> /dev/null || true
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 > "$build/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
sleep 1
probe_out=$top/$build/probe.txt
line_file=$top/$build/probe-line.txt
line='-console -api=svc/a -content="two words -x" /Log="C:\a b\logs;D:\c" -account=😀x -title="한글 제목" tail'
printf '%s' "$line" > "$line_file"
expected="line[$line]
account=[😀x]
api=[svc/a]
console=[1]
content=[two words -x]
log=[C:\\a b\\logs;D:\\c]
title=[한글 제목]
console[opened]
waiting
closed"
for pair in $code_pages; do
  locale=${pair%%:*} cp=${pair##*:}
  rm -f "$probe_out"
  set +e
  DISPLAY=$display LC_ALL=$locale SNAGPOST_PROBE_OUT="Z:${probe_out//\//\\}" \
    SNAGPOST_PROBE_LINE="Z:${line_file//\//\\}" \
    timeout 120 wine "$build/launcher.exe" "$build/gui_probe.exe" 1 > "$build/launcher.log" 2>&1
  code=$?
  set -e
  cat "$build/launcher.log"
  if [ "$code" = 0 ] && [ "$(cat "$probe_out" 2>/dev/null)" = "$expected" ]; then code=0; else code=1; cat "$probe_out" || true; fi
  result "$code" "GUI entry under code page $cp: the UTF-16 command line reaches the scanner as UTF-8, console opened, message box waits for OK"
done

echo "windows: $passed passed, $failed failed"
[ "$failed" = 0 ]
