#!/usr/bin/env bash
# A boot storm: over HTTPS, slow downloads of one image, log followers, uploads stalled after
# their header and HTTP/2 clients resetting streams as fast as they open them, all at once,
# while normal clients push, pull, list and post logs. Every normal request is answered 200, a
# posted line reaches every follower, the thread count stays under a constant whatever the
# number of connections, the stalled uploads are closed at the (shortened) progress limit while
# the slow readers go on, and threads and memory come back afterwards. Prints the p99 latency of
# /registry/status and the resident memory under load. The counts are set for a shared test
# machine; bench/fleet.sh runs the full storm (10,000 downloads, 2,000 streams, 1,000 stalled).
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[[ -x $PY ]] && $PY -c 'import h2' 2>/dev/null || { echo "SKIP: needs python3 with python3-h2"; exit 0; }
command -v openssl >/dev/null || { echo "openssl is required" >&2; exit 1; }

: "${KIVO_SLOW_READERS:?KIVO_SLOW_READERS must name the slow download client}"
DOWNLOADS=${DOWNLOADS:-1000}
IMAGE_MIB=${IMAGE_MIB:-64}
RATE=$((64 * 1024))  # bytes/s each download reads
STREAMS=${STREAMS:-200}
STALLED=${STALLED:-100}
RESETTERS=8           # HTTP/2 connections of 1,000 reset streams each
PROGRESS=20           # the progress limit, in seconds, for this run
# A posted line reaches the followers once the central log writer writes it out (every second).
LINE_DUE_MS=2000
# The service's own threads (I/O and fibers at most 64, watcher, heartbeats, logs): a constant.
MAX_THREADS=96
ulimit -n "$(ulimit -Hn)"
# A download holds its socket (every download of the image shares one descriptor of it); a
# stream holds its socket and the file it follows.
need=$((DOWNLOADS + 2 * STREAMS + STALLED + 500))
if (($(ulimit -n) < need)); then
  echo "SKIP: needs $need descriptors, the hard limit is $(ulimit -Hn)"
  exit 0
fi

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$WORK/server.key" -out "$WORK/server.pem" 2>/dev/null
SCHEME=https
READY_CURL_ARGS=(-k)
AS=(-k)
export KIVO_TEST_PROGRESS_TIMEOUT=${PROGRESS}s
start_registry -use-https -server-cert="$WORK/server.pem" -server-key="$WORK/server.key"
threads() { awk '/^Threads:/ {print $2}' "/proc/$KIVO_PID/status"; }
rss_mib() { awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$KIVO_PID/status"; }

make_file "$WORK/a.img" $((IMAGE_MIB << 20))
write_config base Base "the image everyone boots" "$WORK/base.yaml"
push_check base v1 "a.img" ""
check_status "push check of the image" 200
push_upload "id=base&tag=v1" "vm_files=$WORK/base.yaml;filename=base.yaml" \
  "image_files=$WORK/a.img;filename=a.img"
check_status "push of the image" 200
req POST /log -d '{"service":"fleet","content":"start"}'
check_status "first log line" 200
start_threads=$(threads)
start_rss=$(rss_mib)
echo "before the load: $start_threads threads, $start_rss MiB resident"

# The idle connections first: the downloads then take what CPU the machine has.
coproc FLEET { $PY "$(dirname "$0")/fleet.py" "$PORT" "$STREAMS" "$STALLED"; }
# Every connection the fleet opens gives up after 60 s, so "ready" comes well before this.
read -r -t 150 ready <&"${FLEET[0]}" || true
check "fleet connected" "$ready" "ready $STREAMS $STALLED"
[[ -n "$ready" ]] || finish
"$KIVO_SLOW_READERS" "$PORT" /download/images_dir/a.img "$DOWNLOADS" "$RATE" "$WORK/readers" &
READERS_PID=$!
# readers FIELD: a figure of the slow readers' last status line.
readers() { awk -v f="$1" '{for (i = 1; i < NF; i += 2) if ($i == f) print $(i + 1)}' \
  "$WORK/readers" 2>/dev/null || echo 0; }
readers_started() { (($(readers connected) + $(readers failed) == DOWNLOADS)); }
wait_until 120 readers_started || true
check "downloads started" "$(readers connected) $(readers failed)" "$DOWNLOADS 0"
resetters=()
for _ in $(seq "$RESETTERS"); do
  $PY "$(dirname "$(dirname "$0")")/platform/http/h2_abuse.py" "$PORT" rapid_reset \
    >>"$WORK/resets" 2>&1 &
  resetters+=($!)
done
ask() {
  echo "$1" >&"${FLEET[1]}"
  read -r -t 120 ANSWER <&"${FLEET[0]}"
}

# Normal clients while the fleet holds its connections.
make_file "$WORK/b.img" 3000000
write_config web Web "under load" "$WORK/web.yaml"
push_check web v1 "b.img" ""
check_status "push check under load" 200
push_upload "id=web&tag=v1" "vm_files=$WORK/web.yaml;filename=web.yaml" \
  "image_files=$WORK/b.img;filename=b.img"
check_status "push under load" 200
req GET "/registry/pull?id=web&tag_name=v1"
check_status "pull under load" 200
req GET /registry/vm
check_status "listing under load" 200
STATUS=$(curl -sk -o "$WORK/b.down" -w '%{http_code}' "$URL/download/images_dir/b.img")
check "download under load" "$STATUS" 200
check "downloaded bytes" "$(cmp -s "$WORK/b.img" "$WORK/b.down" && echo same)" same
for i in 1 2 3; do
  ask "post $i"
  read -r reached ms code <<<"${ANSWER#reached }"
  echo "line $i reached $reached of $STREAMS streams, the last after $ms ms"
  check "log post $i under load" "$code" 200
  check "line $i reached every stream" "$reached" "$STREAMS"
  ((ms >= 0 && ms <= LINE_DUE_MS)) && pass "line $i within $LINE_DUE_MS ms" ||
    fail "line $i took $ms ms"
done
ask "status 200"
read -r ok p99 <<<"${ANSWER#status }"
echo "/registry/status under load: p99 $p99 ms"
check "status answers under load" "$ok" 200
for pid in "${resetters[@]}"; do wait "$pid" || true; done
check "every resetting connection calmed" "$(sort -u "$WORK/resets")" "goaway 11"

threads_now=$(threads)
echo "under load: $threads_now threads, $(rss_mib) MiB resident"
((threads_now <= MAX_THREADS)) && pass "threads $threads_now <= $MAX_THREADS" ||
  fail "threads $threads_now > $MAX_THREADS"

# The stalled uploads end at the progress limit (their handlers see the body fail, as on a
# dropped connection, and store nothing).
stalled_closed() {
  ask stalled
  [[ "$ANSWER" == "closed $STALLED" ]]
}
wait_until $((PROGRESS + 30)) stalled_closed || true
check "stalled uploads closed at the progress limit" "$ANSWER" "closed $STALLED"
# The downloads and streams that keep reading are still served.
ask count
check "streams kept past the progress limit" "$ANSWER" "open $STREAMS"
check "downloads kept past the progress limit" "$(readers open)" "$DOWNLOADS"
echo "the downloads read $(($(readers bytes) >> 20)) MiB"

echo close >&"${FLEET[1]}"
wait "$FLEET_PID" 2>/dev/null || true
kill "$READERS_PID" 2>/dev/null
wait "$READERS_PID" 2>/dev/null || true
# Threads beyond the minimum leave after 30 s without work; memory goes back within a second.
settled() { (($(threads) <= start_threads + 2 && $(rss_mib) <= start_rss + 64)); }
wait_until 60 settled || true
echo "after the load: $(threads) threads, $(rss_mib) MiB resident"
((($(threads)) <= start_threads + 2)) && pass "threads back near the start" ||
  fail "threads $(threads), $start_threads at the start"
(($(rss_mib) <= start_rss + 64)) && pass "memory back near the start" ||
  fail "resident $(rss_mib) MiB, $start_rss MiB at the start"
req GET /livez
check_status "serving after the load" 200
finish
