#!/usr/bin/env bash
# What authentication and authorization cost a request: keep-alive GET /registry/apiVersion (a
# named route, so the route check runs) on a registry with -enable-auth -enable-authorization,
# as a user of a group that holds the route, against the same request on a registry without
# authentication. Two kinds of caller: root acting for the user (a bcrypt comparison per
# request) and a user certified by the ingress proxy's headers. Prints requests/s and ratios.
source "$(dirname "$0")/lib.sh"

DURATION=${DURATION:-10s}
CONNS=${CONNS:-32}
TOKEN="bench-root-token-0123"
OPEN=18091
AUTH=18092

start_registry "$OPEN"
mkdir -p "$WORK/auth"
"$BIN" -listen_addr=127.0.0.1:"$AUTH" -base-path="$WORK/auth" -log_dir="$WORK/data/logs" \
  -alsologtostderr=false -stderrthreshold=3 -enable-auth -enable-authorization \
  -enable-ingress-nginx -ingress-nginx-trusted-proxies=127.0.0.1 -root-token="$TOKEN" >"$WORK/auth.out" 2>&1 &
PIDS+=($!)
wait_http "http://127.0.0.1:$AUTH/readyz"
curl -fs -u "root:$TOKEN" -o /dev/null "http://127.0.0.1:$AUTH/admin/v1/api/permission/group" \
  -d '{"name":"bench","permissions":["api_version"]}'

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/k.pem" \
  -out "$WORK/c.pem" -subj "/O=bench/CN=carol" -days 1 2>/dev/null
CERT=$(jq -sRr @uri <"$WORK/c.pem")
BASIC=$(printf 'root:%s' "$TOKEN" | base64 -w0)
ROOT_AS_USER=(-H "Authorization: Basic $BASIC" -H "X-Auth-User: alice" -H "X-Auth-Group: bench")
PROXY_USER=(-H "Ssl-Client-Cert: $CERT" -H "Ssl-Client-Verify: SUCCESS")

# answers_200 URL [header args...]: whether the request is served (200), so that a rate of
# refusals is never taken for a rate of answers.
answers_200() {
  local url=$1
  shift
  [[ $(curl -s -o /dev/null -w '%{http_code}' "$@" "$url") == 200 ]]
}

# rps URL [header args...]: requests/s of a keep-alive run; fails when any answer was not 2xx.
rps() {
  local url=$1 out
  shift
  out=$(wrk -t2 -c"$CONNS" -d"$DURATION" "$@" "$url")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "failed answers from $url: $(grep 'Non-2xx' <<<"$out")" >&2
    return 1
  fi
  awk '/Requests\/sec/ { print $2 }' <<<"$out"
}

path=/registry/apiVersion
answers_200 "http://127.0.0.1:$OPEN$path" || { echo "open registry not answering 200" >&2; exit 1; }
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$AUTH$path") == 401 ]] ||
  { echo "the registry with authentication serves callers without credentials" >&2; exit 1; }
for caller in ROOT_AS_USER PROXY_USER; do
  declare -n headers=$caller
  answers_200 "http://127.0.0.1:$AUTH$path" "${headers[@]}" ||
    { echo "$caller not served 200" >&2; exit 1; }
done
open_rps=$(rps "http://127.0.0.1:$OPEN$path")
printf '%-28s %10s req/s\n' "auth off" "$open_rps"
for caller in ROOT_AS_USER PROXY_USER; do
  declare -n headers=$caller
  auth_rps=$(rps "http://127.0.0.1:$AUTH$path" "${headers[@]}")
  printf '%-28s %10s req/s   auth off / auth on = %s\n' "auth on, $caller" "$auth_rps" \
    "$(ratio "$open_rps" "$auth_rps")"
done
