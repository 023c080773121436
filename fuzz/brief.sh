#!/usr/bin/env bash
# Runs one fuzz target for a short time: first over its seed corpus, then on
# new inputs. A crash leaves its input in fuzz-artifacts/ of the build folder;
# copy it into the target's corpus folder to keep it as a regression case.
# Usage: brief.sh TARGET CORPUS SECONDS
set -euo pipefail
target=$1 corpus=$2 seconds=${3:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$(dirname "$target")/fuzz-artifacts"
mkdir -p "$artifacts"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$(basename "$target")-" "$work" "$corpus"
