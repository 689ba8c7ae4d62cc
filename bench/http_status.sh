#!/usr/bin/env bash
# Keep-alive GET /registry/status and /livez against nginx serving a static JSON file of the same
# size; prints requests/s of both and the ratio.
source "$(dirname "$0")/lib.sh"

DURATION=${DURATION:-10s}
CONNS=${CONNS:-32}
start_registry 18089
body=$(curl -fs http://127.0.0.1:18089/registry/status)
mkdir -p "$WORK/www"
printf '%s\n' "$body" >"$WORK/www/status.json"
: >"$WORK/www/livez"
start_nginx 18090 "$WORK/www"

rps() { wrk -t2 -c"$CONNS" -d"$DURATION" "$1" | awk '/Requests\/sec/ { print $2 }'; }
for pair in "registry/status status.json" "livez livez"; do
  set -- $pair
  ours=$(rps "http://127.0.0.1:18089/$1")
  theirs=$(rps "http://127.0.0.1:18090/$2")
  printf '/%-16s registry %10s req/s   nginx %10s req/s   ratio %s\n' "$1" "$ours" "$theirs" \
    "$(ratio "$ours" "$theirs")"
done
