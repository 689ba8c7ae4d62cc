#!/usr/bin/env bash
# The service frame seen from outside: probes, router answers, middleware headers, metrics, a
# second instance on a taken port, and the exit statuses of shutdown.
source "$(dirname "$0")/lib.sh"

METRICS_PORT=$(shuf -i 20000-60000 -n 1)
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

finish
