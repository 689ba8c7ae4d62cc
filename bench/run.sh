#!/usr/bin/env bash
# Runs every benchmark: the micro-benchmarks and the side-by-side scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
for target in $(cd bench && ls *_bench.cc 2>/dev/null | sed 's/\.cc$//'); do
  cmake --build build --target "$target" >/dev/null
  "./build/$target"
done
for script in bench/http_status.sh bench/pull_push.sh bench/https_pull_push.sh bench/auth.sh \
  bench/s3_pull_push.sh bench/s3_ops.sh bench/central_logs.sh bench/fleet.sh; do
  [[ -f $script ]] && bash "$script"
done
