#!/usr/bin/env bash
# Bodies nested far deeper than any document the service reads: every route that decodes JSON
# answers 400 and the process lives on, whatever the route's stack use.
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
req GET /registry/status
check_status "the registry still serves" 200
finish
