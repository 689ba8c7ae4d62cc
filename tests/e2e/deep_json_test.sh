#!/usr/bin/env bash
# JSON bodies the routes that read them whole must refuse: nested far deeper than any document
# the service reads (400, and the process lives on, whatever the route's stack use), and larger
# than the route takes (413), declared or chunked.
source "$(dirname "$0")/lib.sh"

ROOT_TOKEN=e2e-root-token-0123456789
start_registry -enable-auth -root-token="$ROOT_TOKEN" -enable-authorization -enable-api-keys
AS=(-u "root:$ROOT_TOKEN")
head -c 200000 /dev/zero | tr '\0' '[' >"$WORK/deep.json"
# An object of objects, closed, as deep.
for _ in $(seq 2000); do printf '{"a":'; done >"$WORK/deep-object.json"
printf '1' >>"$WORK/deep-object.json"
for _ in $(seq 2000); do printf '}'; done >>"$WORK/deep-object.json"

for route in "POST /log" "POST /log/event" "POST /admin/v1/api/permission/group" \
  "POST /v1/apikey" "PUT /v1/apikey" "DELETE /v1/apikey" "POST /tap/v1/hand" "POST /tap/v1/shake"; do
  for body in deep deep-object; do
    req ${route% *} "${route#* }" --data-binary "@$WORK/$body.json"
    check_status "$route with $body" 400
    kill -0 "$KIVO_PID" 2>/dev/null || { fail "the registry died on $route with $body"; exit 1; }
  done
done
# Over the limits: 8 MiB for the log routes, 1 MiB for the others.
head -c $((8 * 1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' >"$WORK/big-log.json"
head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' >"$WORK/big.json"
for route in "POST /log" "POST /log/event" "POST /admin/v1/api/permission/group" \
  "POST /v1/apikey" "POST /tap/v1/hand" "PUT /registry/vm/arch"; do
  body=big.json
  [[ $route == *" /log"* ]] && body=big-log.json
  for framing in declared chunked; do
    extra=()
    [[ $framing == chunked ]] && extra=(-H "Transfer-Encoding: chunked")
    req ${route% *} "${route#* }" "${extra[@]}" --data-binary "@$WORK/$body"
    check_status "$route with a $framing body over its limit" 413
  done
done
# A batch of log lines well within the limit is taken.
req POST /log -d '{"service":"limits","machine_name":"m","content":"'"$(head -c 100000 /dev/zero | tr '\0' a)"'"}'
check_status "a 100 kB message is stored" 200

req GET /registry/status
check_status "the registry still serves" 200
finish
