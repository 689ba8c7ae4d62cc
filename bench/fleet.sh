#!/usr/bin/env bash
# The full boot storm over HTTPS: 10,000 downloads of a 64 MiB image read at 64 KiB/s each,
# 2,000 log followers, 1,000 uploads stalled after their header and rapid-reset HTTP/2
# clients, while normal clients push, pull, list and post logs. Runs the fleet test at that
# scale; it prints the p99 latency of /registry/status, the threads and the resident memory
# before, under and after the load, and fails when a normal request failed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export KIVO_BINARY=${KIVO_BINARY:-$ROOT/build/kivo-registry}
export KIVO_SLOW_READERS=${KIVO_SLOW_READERS:-$ROOT/build/kivo-slow-readers}
export DOWNLOADS=${DOWNLOADS:-10000} STREAMS=${STREAMS:-2000} STALLED=${STALLED:-1000}
export IMAGE_MIB=${IMAGE_MIB:-64}
exec bash "$ROOT/tests/e2e/fleet_test.sh"
