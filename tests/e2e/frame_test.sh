#!/usr/bin/env bash
# The service frame seen from outside: probes, router answers, middleware headers, metrics, a
# second instance on a taken port, and the exit statuses of shutdown.
source "$(dirname "$0")/lib.sh"

METRICS_PORT=$(free_port)
start_registry -enable_metrics -metrics-port="$METRICS_PORT" -metrics-path=/custom-metrics

req GET /livez
check_status "livez" 200
check "probe cache header" "$(header Cache-Control)" "no-store, must-revalidate"
check "probe CORS header" "$(header Access-Control-Allow-Origin)" "*"
req HEAD /readyz
check_status "readyz after start" 200

req GET /
check_status "index" 200
check "index content type" "$(header Content-Type)" "text/html"

req GET /no/such/route
check_status "unknown path" 404
check "unknown path text" "$BODY" "404 page not found"
check "no middleware on 404" "$(header Access-Control-Allow-Origin)" ""

req POST /livez
check_status "wrong method" 405
check "empty 405 body" "$BODY" ""

req GET "/registry//status?x=1"
check_status "unclean path redirected" 301
check "redirect target" "$(header Location)" "/registry/status?x=1"

metrics=$(curl -s "http://127.0.0.1:$METRICS_PORT/custom-metrics")
grep -q 'kivo_registry_http_api_request_duration_count{method="GET",status="200",url="/livez"} 1' \
  <<<"$metrics" && pass "livez timed" || fail "livez not in metrics: $metrics"
grep -q 'url="/no/such/route"' <<<"$metrics" && fail "404 was timed" || pass "404 not timed"
grep -q '^process_resident_memory_bytes ' <<<"$metrics" && pass "process metrics" ||
  fail "no process metrics"

# A second instance on the same address fails to serve and ends with status 1.
set +e
"$KIVO_BINARY" -listen_addr="127.0.0.1:$PORT" -base-path="$DATA" -log_dir="$LOGS" \
  >"$WORK/second.out" 2>&1
rc=$?
set -e
check "second instance exit status" "$rc" 1

# SIGTERM: readiness goes, the process ends gracefully with status 0.
kill -TERM "$KIVO_PID"
set +e
wait "$KIVO_PID"
rc=$?
set -e
KIVO_PID=""
check "graceful exit status" "$rc" 0
grep -q "Exited gracefully" "$WORK/registry.out" && pass "graceful record" ||
  fail "no graceful record"

# A termination signal during a slow upload: the upload finishes inside the shutdown deadline
# (exit 0, version committed); a second one outlives it (exit 1).
SRC="$WORK/src"
mkdir -p "$SRC"
write_config T T "slow" "$SRC/T.yaml"
make_file "$SRC/slow.img" $((600 * 1024))

# slow_push_then_term TIMEOUT: starts a ~3 s upload, sends SIGTERM in its middle, and sets
# EXIT_STATUS and UPLOAD_STATUS.
slow_push_then_term() {
  start_registry -graceful-shutdown-timeout="$1"
  curl -s -o /dev/null -w '%{http_code}' --limit-rate 200k \
    -F "vm_files=@$SRC/T.yaml;filename=T.yaml" -F "image_files=@$SRC/slow.img;filename=slow.img" \
    "$URL/registry/vm?id=T&tag=$1" >"$WORK/upload.status" &
  local client=$!
  # The signal comes while the image is being received (its temporary file exists).
  wait_until 10 test -e "$DATA/images_dir/slow.img.upload" || fail "$1: image upload did not start"
  kill -TERM "$KIVO_PID"
  set +e
  wait "$KIVO_PID"
  EXIT_STATUS=$?
  set -e
  KIVO_PID=""
  wait "$client" || true
  UPLOAD_STATUS=$(cat "$WORK/upload.status")
}

slow_push_then_term 30s
check "upload inside the deadline: exit status" "$EXIT_STATUS" 0
check "upload inside the deadline: answered" "$UPLOAD_STATUS" 200
check "upload inside the deadline: committed" "$(cat "$DATA/vm_dir/T/0/tag" 2>/dev/null)" 30s

slow_push_then_term 500ms
check "upload past the deadline: exit status" "$EXIT_STATUS" 1
grep -q "failed to shutdown gracefully: context deadline exceeded" "$WORK/registry.out" &&
  pass "shutdown failure record" || fail "no shutdown failure record"
check "upload past the deadline: not committed" "$(test -e "$DATA/vm_dir/T/1" || echo absent)" \
  absent

finish
