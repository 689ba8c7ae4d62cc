#!/usr/bin/env bash
# The central log store side by side with a plain writer on the same machine:
#   ingest: log messages per second through POST /log with CONNS concurrent clients (wrk),
#           against nginx taking the same bodies from the same clients and appending them to
#           one file (its access log, with the same 256 KiB buffer and 5-second flush);
#           each peer counts only when every answered request left its line in the file;
#   memory: the registry's resident set while one live stream follows a file that grows by
#           GROW_MB of lines.
# SECONDS_PER_RUN (default 10) and CONNS (default 8) set the load; the two peers take turns for
# RUNS rounds (default 3), and the ratio is that of their median rates, so that a slow spell of
# the machine does not decide it.
source "$(dirname "$0")/lib.sh"

RUN_SECONDS=${SECONDS_PER_RUN:-10}
RUNS=${RUNS:-3}
CONNS=${CONNS:-8}
GROW_MB=${GROW_MB:-256}
REG=http://127.0.0.1:18093
NGX=http://127.0.0.1:18094
BODY='{"machine_name":"bench-host","service":"bench","host":"","content":"I1215 10:00:00.000000 1234 bench.go:42] a log line of typical length, with a few words of detail"}'

start_registry 18093
mkdir -p "$WORK/nginx-root" "$WORK/peer"
chmod 0777 "$WORK/peer"
start_nginx 18094 "$WORK/nginx-root" \
  "location = /log { echo_read_request_body; echo ok; access_log $WORK/peer/lines.log lines buffer=256k flush=5s; }" \
  "log_format lines escape=none '\$request_body';" \
  "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;"

cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$BODY'
wrk.headers["Content-Type"] = "application/json"
LUA

# run URL: sets RATE (messages per second), REQUESTS (answered requests) and NON2XX.
run() {
  wrk -t2 -c"$CONNS" -d"${RUN_SECONDS}s" -s "$WORK/post.lua" "$1" >"$WORK/wrk.out"
  RATE=$(awk '/Requests\/sec/ { print $2 }' "$WORK/wrk.out")
  REQUESTS=$(awk '/requests in/ { print $1 }' "$WORK/wrk.out")
  NON2XX=$(awk '/Non-2xx/ { print $NF }' "$WORK/wrk.out")
}

# lines FILE PATTERN: how many lines of FILE hold PATTERN.
lines() { grep -c -- "$2" "$1" 2>/dev/null || true; }
# must_hold NAME COUNT FILES...: once the writer flushed, the files hold at least COUNT lines of
# the message; the run stops otherwise.
must_hold() {
  local name=$1 want=$2 got=0 i
  shift 2
  for i in $(seq 1 40); do
    got=$(cat "$@" 2>/dev/null | grep -c 'a log line of typical length' || true)
    [[ $got -ge $want ]] && return 0
    sleep 0.5
  done
  echo "$name: $got lines stored, $want requests answered" >&2
  exit 1
}

reg_rates=() ngx_rates=() reg_requests=0 ngx_requests=0
for round in $(seq "$RUNS"); do
  run "$REG/log"
  [[ -z $NON2XX ]] || { echo "registry: $NON2XX answers were not 2xx" >&2; exit 1; }
  reg_rates+=("$RATE")
  reg_requests=$((reg_requests + REQUESTS))
  run "$NGX/log"
  [[ -z $NON2XX ]] || { echo "nginx: $NON2XX answers were not 2xx" >&2; exit 1; }
  ngx_rates+=("$RATE")
  ngx_requests=$((ngx_requests + REQUESTS))
  echo "round $round: registry ${reg_rates[-1]} msg/s, nginx ${ngx_rates[-1]} msg/s" >&2
done
must_hold registry "$reg_requests" "$WORK"/data/files/central-logs/bench/bench.log.*
must_hold nginx "$ngx_requests" "$WORK/peer/lines.log"
reg_rate=$(median "${reg_rates[@]}")
ngx_rate=$(median "${ngx_rates[@]}")

echo "central log ingest, ${CONNS} clients, ${RUN_SECONDS}s each, median of $RUNS rounds:"
printf '  registry POST /log : %10.0f msg/s (%d messages, all stored)\n' "$reg_rate" "$reg_requests"
printf '  nginx to one file  : %10.0f msg/s (%d messages, all stored)\n' "$ngx_rate" "$ngx_requests"
echo "  ratio registry/nginx: $(ratio "$reg_rate" "$ngx_rate")"

# --- memory while one stream follows a growing file ---
rss_mib() { awk -v k="$1" '$1 == k":" { printf "%.1f", $2 / 1024 }' "/proc/$REGISTRY_PID/status"; }
curl -fsS -o /dev/null "$REG/log" -d '{"service":"grow","content":"start"}'
link="$WORK/data/files/central-logs/grow/grow.log"
for _ in $(seq 1 100); do [[ -e $link ]] && break; sleep 0.1; done
current="$WORK/data/files/central-logs/grow/$(readlink "$link")"
curl -sN -o "$WORK/streamed" "$REG/log?service=grow" &
STREAM=$!
PIDS+=("$STREAM")
sleep 1
before=$(rss_mib VmRSS)
line=$(head -c 999 /dev/zero | tr '\0' x)
samples=()
for i in $(seq 1 "$GROW_MB"); do
  # One MiB of 1000-byte lines per step, appended to the file the stream follows.
  yes "$line" | head -c 1048576 >>"$current" || true  # yes ends on the closed pipe
  if ((i % 32 == 0)); then samples+=("$(rss_mib VmRSS)"); fi
done
grown=$(stat -c %s "$current")
# Until the stream has passed on the whole file (its event framing adds bytes).
for _ in $(seq 1 1200); do
  [[ $(stat -c %s "$WORK/streamed") -ge $grown ]] && break
  sleep 0.1
done
streamed=$(stat -c %s "$WORK/streamed")
after=$(rss_mib VmRSS)
peak=$(rss_mib VmHWM)
kill "$STREAM" 2>/dev/null || true
[[ $streamed -ge $grown ]] || { echo "the stream delivered $streamed bytes of a $grown-byte file" >&2; exit 1; }
echo "memory while one stream follows a file growing by ${GROW_MB} MiB (stream delivered $((streamed / 1048576)) MiB):"
echo "  resident before: ${before} MiB; every 32 MiB: ${samples[*]} MiB; after: ${after} MiB; peak: ${peak} MiB"
