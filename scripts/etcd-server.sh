#!/usr/bin/env bash
# A throwaway one-member etcd for tests, on loopback, everything under one directory.
#
#   scripts/etcd-server.sh start DIR   starts etcd with its data in DIR (created; a server an earlier
#                                      run left there is stopped first) and writes DIR/env:
#                                      KIVO_ETCD_ENDPOINT=http://127.0.0.1:PORT
#   scripts/etcd-server.sh stop DIR    stops the server started in DIR and removes DIR
#   scripts/etcd-server.sh pause DIR   stops the server but keeps DIR (its data and port)
#   scripts/etcd-server.sh resume DIR  starts it again on the same port and data
#
# The package comes from scripts/install-deps.sh --etcd. Runs as any user; nothing is written
# outside DIR.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|pause|resume DIR" >&2
  exit 2
}
[[ $# -eq 2 ]] || usage
cmd=$1
dir=$2

source "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

# Ends the server whose pid DIR/etcd.pid holds, if it runs.
halt() {
  local pid i
  [[ -f "$dir/etcd.pid" ]] || return 0
  pid=$(cat "$dir/etcd.pid")
  rm -f "$dir/etcd.pid"
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
}

# Starts etcd on the port recorded in DIR/port and waits (10 s at most) until it answers.
run() {
  local port url deadline
  port=$(cat "$dir/port")
  url="http://127.0.0.1:$port"
  etcd --name kivo-test --data-dir "$dir/data" \
    --listen-client-urls "$url" --advertise-client-urls "$url" \
    --listen-peer-urls "http://127.0.0.1:$((port + 1))" \
    --initial-advertise-peer-urls "http://127.0.0.1:$((port + 1))" \
    --initial-cluster "kivo-test=http://127.0.0.1:$((port + 1))" \
    --log-level error --logger zap >>"$dir/etcd.log" 2>&1 &
  echo $! >"$dir/etcd.pid"
  deadline=$(($(date +%s) + 10))
  until curl -fs -m 1 -X POST -d '{}' "$url/v3/maintenance/status" >/dev/null 2>&1; do
    if (($(date +%s) >= deadline)); then
      echo "etcd did not answer on $url; its log:" >&2
      tail -n 20 "$dir/etcd.log" >&2
      return 1
    fi
    sleep 0.1
  done
}

case "$cmd" in
  start)
    command -v etcd >/dev/null || {
      echo "etcd is missing: run scripts/install-deps.sh --etcd" >&2
      exit 1
    }
    halt
    rm -rf "$dir"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    free_port 2 >"$dir/port"  # the client port, and the peer port after it
    run
    echo "KIVO_ETCD_ENDPOINT=http://127.0.0.1:$(cat "$dir/port")" >"$dir/env"
    ;;
  stop)
    halt
    rm -rf "$dir"
    ;;
  pause) halt ;;
  resume) run ;;
  *) usage ;;
esac
