#!/usr/bin/env bash
# The central log store end to end: several clients post 10,000 lines at once while another
# client follows the service's live stream; then the service's archive is downloaded. No line
# may be lost, and each client's lines keep their order, in the stream and in the archive.
source "$(dirname "$0")/lib.sh"
command -v tar >/dev/null || { echo "tar is required" >&2; exit 1; }

CLIENTS=4
PER_CLIENT=2500
SERVICE=e2e
start_registry

# The first line creates the service; the stream follows its file from the start.
req POST /log -d "{\"service\":\"$SERVICE\",\"machine_name\":\"setup\",\"content\":\"begin\"}"
check_status "first line accepted" 200
curl -sN "$URL/log?service=$SERVICE" >"$WORK/stream" &
FOLLOWER=$!
wait_until 30 grep -q ') begin $' "$WORK/stream" || fail "the stream shows the first line"

# Each client posts its lines one request after another over one connection.
for c in $(seq 1 "$CLIENTS"); do
  awk -v url="$URL/log" -v c="$c" -v n="$PER_CLIENT" -v s="$SERVICE" 'BEGIN {
    for (i = 1; i <= n; i++) {
      printf "url = \"%s\"\n", url
      printf "data = \"{\\\"service\\\":\\\"%s\\\",\\\"machine_name\\\":\\\"client%d\\\",\\\"content\\\":\\\"line %d\\\"}\"\n", s, c, i
      printf "output = \"/dev/null\"\nwrite-out = \"%%{http_code}\\n\"\n"
      if (i < n) print "next"
    }
  }' >"$WORK/client$c.cfg"
  curl -s -K "$WORK/client$c.cfg" >"$WORK/client$c.codes" &
  POSTERS+=($!)
done
for pid in "${POSTERS[@]}"; do wait "$pid" || fail "a client's curl failed"; done
for c in $(seq 1 "$CLIENTS"); do
  check "client $c: every post answered 200" "$(grep -c '^200$' "$WORK/client$c.codes")" "$PER_CLIENT"
done

# "data: <address> (clientN) line I " -> "N I", in the order the lines came.
client_lines() { sed -n 's/^\(data: \)\?[^ ]* (client\([0-9]*\)) line \([0-9]*\) $/\2 \3/p' "$@"; }
total=$((CLIENTS * PER_CLIENT))
stream_has_all() { [[ $(client_lines "$WORK/stream" | wc -l) -ge $total ]]; }
wait_until 60 stream_has_all || true
kill "$FOLLOWER" 2>/dev/null || true
wait "$FOLLOWER" 2>/dev/null || true

# check_order NAME FILE: every client's lines, each once and in order.
check_order() {
  client_lines "$2" >"$WORK/pairs"
  check "$1: line count" "$(wc -l <"$WORK/pairs")" "$total"
  local c
  for c in $(seq 1 "$CLIENTS"); do
    if awk -v c="$c" '$1 == c { print $2 }' "$WORK/pairs" | cmp -s - <(seq 1 "$PER_CLIENT"); then
      pass "$1: client $c in order, none lost"
    else
      fail "$1: client $c lines lost or out of order"
    fi
  done
}
check_order "stream" "$WORK/stream"

curl -s -o "$WORK/archive.tar.gz" -D "$WORK/archive.headers" "$URL/log/archive?service=$SERVICE"
grep -qi "^Content-Disposition: attachment; filename=$SERVICE.tar.gz" "$WORK/archive.headers" ||
  fail "archive named after the service"
mkdir -p "$WORK/archive"
if tar -tzf "$WORK/archive.tar.gz" >"$WORK/archive.list"; then
  pass "the archive is a gzip-compressed tar"
  grep -qv '^e2e\.log\.[0-9]\{8\}-[0-9]\{6\}\.[0-9]*$' "$WORK/archive.list" &&
    fail "archive holds only the service's files by relative name: $(cat "$WORK/archive.list")"
  tar -xzf "$WORK/archive.tar.gz" -C "$WORK/archive"
  (cd "$WORK/archive" && sort "$WORK/archive.list" | xargs cat) >"$WORK/archived"
  check_order "archive" "$WORK/archived"
else
  fail "tar cannot list the archive"
fi
finish
