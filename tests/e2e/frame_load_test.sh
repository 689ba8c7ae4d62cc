#!/usr/bin/env bash
# Many connections at once: 5000 idle keep-alive connections and 1000 that send their header a
# byte at a time stay open while normal clients push and pull; the clients are served and the
# registry's thread count stays small (idle and half-sent connections hold no thread).
source "$(dirname "$0")/lib.sh"
command -v python3 >/dev/null || { echo "python3 is required" >&2; exit 1; }

IDLE=5000
SLOW=1000
# Threads of the process (I/O and exchange threads, log, watcher, heartbeats), and the
# threads a few normal clients need: far below one per held connection.
MAX_THREADS=64
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < 2 * (IDLE + SLOW) + 200)); then
  echo "SKIP: needs $((2 * (IDLE + SLOW) + 200)) descriptors, the hard limit is $(ulimit -Hn)"
  exit 0
fi

start_registry
coproc HOLDER { python3 "$(dirname "$0")/conns.py" "$PORT" "$IDLE" "$SLOW" 0; }
read -r -t 120 ready <&"${HOLDER[0]}"
check "connections held" "$ready" "ready idle=$IDLE slow=$SLOW body=0 failed=0"

# Normal clients while the connections are held.
make_file "$WORK/a.img" 3000000
write_config web Web "under load" "$WORK/web.yaml"
push_check web v1 "a.img" ""
check_status "push check under load" 200
push_upload "id=web&tag=v1" "vm_files=$WORK/web.yaml;filename=web.yaml" \
  "image_files=$WORK/a.img;filename=a.img"
check_status "push under load" 200
req GET "/registry/pull?id=web&tag_name=v1"
check_status "pull under load" 200
STATUS=$(curl -s -o "$WORK/a.down" -w '%{http_code}' -r 1000-2999999 "$URL/download/images_dir/a.img")
check "ranged download under load" "$STATUS" 206
check "ranged download bytes" "$(tail -c +1001 "$WORK/a.img" | cmp -s - "$WORK/a.down" && echo same)" same

threads=$(awk '/^Threads:/ {print $2}' "/proc/$KIVO_PID/status")
echo "registry threads with $IDLE idle and $SLOW slow-header connections: $threads"
(( threads <= MAX_THREADS )) && pass "thread count $threads <= $MAX_THREADS" ||
  fail "thread count $threads > $MAX_THREADS"

echo status >&"${HOLDER[1]}"
read -r -t 60 status <&"${HOLDER[0]}"
check "held connections still open" "$status" "open $IDLE $SLOW 0 -"
echo reuse >&"${HOLDER[1]}"
read -r -t 120 reused <&"${HOLDER[0]}"
check "idle connections serve again" "$reused" "reused $IDLE"
echo close >&"${HOLDER[1]}"
wait "$HOLDER_PID" 2>/dev/null || true

req GET /livez
check_status "serving after the load" 200
finish
