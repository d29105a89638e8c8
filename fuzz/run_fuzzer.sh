#!/usr/bin/env bash
# Runs one fuzzer for a fixed time on its saved corpus; fails when it finds a crash, a leak, undefined
# behaviour or a time-out. New inputs it finds go to WORK_DIR (the build directory), crash inputs too.
# Usage: run_fuzzer.sh FUZZER SECONDS CORPUS_DIR WORK_DIR
set -euo pipefail
fuzzer=$1 seconds=$2 corpus=$3 work=$4
mkdir -p "$work"
dirs=("$work")
[ -d "$corpus" ] && dirs+=("$corpus")
cd "$work"
# -timeout: one input that takes this long is a hang; -rss_limit_mb: one that grows this large is a fault.
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "${dirs[@]}"
