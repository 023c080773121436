#!/usr/bin/env bash
# Runs the file-permission tests as an unprivileged user: root reads and
# removes every file, so as root those tests can only skip.
# Usage: run_unprivileged.sh UNIT_TEST_BINARY
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: these tests already ran unprivileged"
  exit 77
fi
if ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
  echo "setpriv or the user nobody is missing"
  exit 77
fi
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp "$1" "$copy/tests"
chmod 755 "$copy" "$copy/tests"
cd "$copy"
exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- ./tests \
  --gtest_filter='StagingTest.*:ArchiveTest.*:OutboxRulesTest.*'
