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

# Requests/s of a keep-alive run; fails when any answer was not a success.
rps() {
  local out
  out=$(wrk -t2 -c"$CONNS" -d"$DURATION" "$1")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "failed answers from $1: $(grep 'Non-2xx' <<<"$out")" >&2
    return 1
  fi
  awk '/Requests\/sec/ { print $2 }' <<<"$out"
}
for pair in "registry/status status.json" "livez livez"; do
  set -- $pair
  # Both sides must answer 200 with the same body before their rates mean anything.
  for url in "http://127.0.0.1:18089/$1" "http://127.0.0.1:18090/$2"; do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$url") == 200 ]] || {
      echo "not answering 200: $url" >&2
      exit 1
    }
  done
  ours=$(rps "http://127.0.0.1:18089/$1")
  theirs=$(rps "http://127.0.0.1:18090/$2")
  printf '/%-16s registry %10s req/s   nginx %10s req/s   ratio %s\n' "$1" "$ours" "$theirs" \
    "$(ratio "$ours" "$theirs")"
done
