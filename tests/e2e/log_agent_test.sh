#!/usr/bin/env bash
# The central log agent against the binary: a registry forwards its own log to a second
# registry's log store, which is down when the agent starts; nothing is lost once the store is
# up, the lines arrive as messages that start with a newline, and shutdown ends within the
# graceful deadline.
source "$(dirname "$0")/lib.sh"

# The store's port is chosen now and served later.
STORE_PORT=$(free_port)
STORE_URL="http://127.0.0.1:$STORE_PORT"
STORE_DATA="$WORK/store"
mkdir -p "$STORE_DATA/logs"

start_registry -enable-central-logging -log_server_addr="$STORE_URL" -graceful-shutdown-timeout=5s
started=$(date +%s)
# The agent starts 15 s after the registry and finds the store down: it keeps retrying.
# (The glob is expanded at every try: the ERROR file appears with the first error.)
wait_until 40 bash -c "cat '$LOGS'/*.ERROR* 2>/dev/null | grep -q 'failed to send log message'" ||
  fail "the agent reports the unreachable store"
check "the agent waited 15 s before starting" "$(( $(date +%s) - started >= 14 ))" 1

"$KIVO_BINARY" -listen_addr="127.0.0.1:$STORE_PORT" -base-path="$STORE_DATA" \
  -log_dir="$STORE_DATA/logs" >>"$WORK/store.out" 2>&1 &
STORE_PID=$!
AT_EXIT+=("kill -9 $STORE_PID 2>/dev/null; wait $STORE_PID 2>/dev/null")
wait_until 20 bash -c "curl -s -o /dev/null '$STORE_URL/readyz'" || fail "the store starts"
# stored TEXT: whether the store's copy of the registry's log holds TEXT (the stream answers
# what the file holds, then follows it; two seconds are enough to see the former).
stored() { { curl -s --max-time 2 "$STORE_URL/log?service=registry" || true; } | grep -q "$1"; }
wait_until 30 stored "Starting log agent" && pass "the agent's lines reach the store after its outage" ||
  fail "the agent's lines reach the store after its outage"
# A message's content starts with a newline: the stored entry's head line ends after the machine.
stored "($(hostname)) \$" && pass "a message starts with a newline" || fail "a message starts with a newline"
stored "Starting registry server on 127.0.0.1:$PORT" &&
  pass "lines logged before the outage ended arrive" || fail "a line logged during the outage is missing"
wait_until 15 stored "failed to send log message" &&
  pass "the agent's records of the outage arrive too" || fail "error records missing in the store"

before=$(date +%s)
stop_registry
check "shutdown ends within the graceful deadline" "$(( $(date +%s) - before <= 6 ))" 1
finish
