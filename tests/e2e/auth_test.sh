#!/usr/bin/env bash
# Who may do what: credentials of every kind against the binary (root token, the "basic" cookie,
# root acting for a user, ingress-proxy headers), route permissions of groups over every
# registry route, and per-template grants filtering listings and refusing single operations.
source "$(dirname "$0")/lib.sh"
command -v openssl >/dev/null || { echo "openssl is required" >&2; exit 1; }

TOKEN="e2e-root-token-0123"
ROOT=(-u "root:$TOKEN")
UNAUTH='{"status":"FAIL","message":"Authentication Required","body":null}'

# --- start-up refusals ---
"$KIVO_BINARY" -listen_addr=127.0.0.1:1 -base-path="$DATA" -log_dir="$LOGS" -enable-auth \
  -root-token="$(printf 'x%.0s' {1..73})" >"$WORK/long.out" 2>/dev/null && rc=0 || rc=$?
check "a token longer than bcrypt reads is fatal" "$rc" 255
check "and is printed" "$(head -n1 "$WORK/long.out")" "password is too long: at most 72 bytes are used"

"$KIVO_BINARY" -listen_addr=127.0.0.1:1 -base-path="$DATA" -log_dir="$LOGS" -enable-auth \
  -enable-ingress-nginx >"$WORK/proxies.out" 2>/dev/null && rc=0 || rc=$?
check "proxy headers without trusted proxies are fatal" "$rc" 255
check "and say what is missing" "$(head -n1 "$WORK/proxies.out")" \
  "enable-ingress-nginx requires ingress-nginx-trusted-proxies: the addresses of the proxies whose certificate headers are trusted"

start_registry -enable-auth -enable-authorization -enable-resource-management \
  -enable-ingress-nginx -ingress-nginx-trusted-proxies=10.0.0.0/8,127.0.0.1 -root-token="$TOKEN"

# --- credentials ---
req GET /registry/status
check_status "no credentials" 401
check "no credentials body" "$BODY" "$UNAUTH"
check "401 carries CORS" "$(header Access-Control-Allow-Origin)" "*"
req GET /registry/status -u "root:wrong-token-0123"
check_status "wrong root token" 401
req GET /registry/status -u "admin:$TOKEN"
check_status "right token, other user" 401
req GET /registry/status "${ROOT[@]}"
check_status "root token" 200
req GET /registry/status -H "Cookie: basic=$(printf 'root:%s' "$TOKEN" | base64 -w0 | jq -sRr @uri)"
check_status "basic cookie" 200
req GET /registry/status -H "Cookie: basic=bm90LWNyZWRz"
check_status "cookie without credentials" 401
req OPTIONS /admin/v1/api/permission/group
check_status "preflight needs no credentials" 200
check "preflight methods" "$(header Access-Control-Allow-Methods)" "OPTIONS, GET, POST, DELETE"

# Proxy headers: certificates the proxy verified, percent-encoded PEM.
cert() { # SUBJECT FILE
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/k.pem" \
    -out "$2" -subj "$1" -days 1 2>/dev/null
}
cert "/O=devs/CN=carol" "$WORK/carol.pem"
cert "/O=devs" "$WORK/nameless.pem"
CAROL=$(jq -sRr @uri <"$WORK/carol.pem")
NAMELESS=$(jq -sRr @uri <"$WORK/nameless.pem")
req GET /registry/status -H "Ssl-Client-Cert: $CAROL" -H "Ssl-Client-Verify: SUCCESS"
check_status "proxy-verified certificate" 200
req GET /registry/status -H "Ssl-Client-Cert: $CAROL" -H "Ssl-Client-Verify: FAILED:expired"
check_status "certificate the proxy did not verify" 401
req GET /registry/status -H "Ssl-Client-Cert: $NAMELESS" -H "Ssl-Client-Verify: SUCCESS"
check_status "certificate without a common name" 401
grep -q 'IngressNginx: certificate common name is missing' "$LOGS"/*ERROR* 2>/dev/null ||
  grep -q 'IngressNginx: certificate common name is missing' "$WORK/registry.out"
check "refusal logged with the authenticator's name" "$?" 0

# --- templates pushed by root ---
SRC="$WORK/src"
mkdir -p "$SRC"
printf 'nvram' >"$SRC/nvram"
for id in T1 T2 T3; do
  write_config "$id" "$id" "d" "$SRC/$id.yaml"
  AS=("${ROOT[@]}")
  push_upload "id=$id&tag=v1&arch=amd64" "vm_files=$SRC/$id.yaml;filename=$id.yaml" \
    "vm_files=$SRC/nvram;filename=nvram"
  check_status "root pushes $id" 200
done
AS=()

# --- route permissions ---
# as USER GROUPS: later requests are root acting for USER with GROUPS.
as() { AS=("${ROOT[@]}" -H "X-Auth-User: $1" -H "X-Auth-Group: $2"); }
as alice nogroup
ROUTES=(
  "GET /registry/vm list_vms /registry/vm"
  "GET /registry/v2/vm list_vms /registry/v2/vm"
  "GET /registry/vm/info?id=T1 vm_info /registry/vm/info"
  "POST /registry/vm/head?id=T1 push_vm /registry/vm/head"
  "POST /registry/vm?id=T1&tag=v2 push_vm /registry/vm"
  "PUT /registry/vm/arch change_vm_arch /registry/vm/arch"
  "DELETE /registry/vm?id=T3 delete_vm /registry/vm"
  "GET /registry/pull?id=T1&tag_name=v1 pull_vm /registry/pull"
  "DELETE /registry/revert?id=T3&tag_name=v1 revert /registry/revert"
  "GET /registry/disk get_disk_info /registry/disk"
  "GET /registry/apiVersion api_version /registry/apiVersion"
  "GET /download/vm_dir/T1/0/nvram pull_vm /download/{path:.*}"
  "GET /admin/v1/api/permission view_permissions /admin/v1/api/permission"
  "GET /admin/v1/api/permission/group view_prmission_groups /admin/v1/api/permission/group"
)
for route in "${ROUTES[@]}"; do
  read -r method path name template <<<"$route"
  req "$method" "$path"
  check_fail "$method $path refused" 403 \
    "user doesnt have required permission \"$name\" to access \"$method\" \"$template\""
done
req HEAD /download/vm_dir/T1/0/nvram
check_status "HEAD download needs pull_vm" 403
req GET /registry/status
check_status "the unnamed status route is open" 200
req GET /
check_status "the index page is open" 200
AS=()
req GET /registry/status -H "X-Auth-Group: x" "${ROOT[@]}"
check_status "a group without a user" 401

AS=("${ROOT[@]}")
req POST /admin/v1/api/permission/group -d '{"name":" Devs ","permissions":["list_vms","vm_info","push_vm","change_vm_arch","delete_vm","pull_vm","revert"]}'
check_status "root saves a group" 200
check "saved as lower case" "$(ls "$DATA/groups")" "devs"
req GET /admin/v1/api/permission
check_json "permission list" '[.body[].name] | map(select(. == "push_vm" or . == "pull_vm" or . == "list_vms")) | length' 6
req POST /admin/v1/api/permission/group/devs/resources -d '[
  {"id":"T1","type":"template","permissions":["list","pull","get_config"]},
  {"id":"T2","type":"template","permissions":["push_tag","delete_revert","set_arch"]}]'
check_status "root grants templates to devs" 200
req POST /admin/v1/api/permission/group/devs/resources -d '[{"id":"T1","type":"node","permissions":["list"]}]'
check_fail "node grants refused" 400 'validation failed: unexpected resource type "node"'
req POST /admin/v1/api/permission/group/nogroup/resources -d '[{"id":"T1","type":"template","permissions":["list"]}]'
check_fail "grants for a missing group" 404 "group nogroup does not exist"

# --- resource grants, for a member of devs (the route check ignores case) ---
as bob DEVS
req GET /registry/vm
check_status "route check matches DEVS to devs" 200
check_json "resource check matches group names exactly" '.body' '[]'
as bob devs
req GET /registry/vm
check_json "list v1 keeps the granted template" '.body' '[{"T1":"T1"}]'
req GET /registry/v2/vm
check_json "list v2 keeps the granted template" '[.body[].id]' '["T1"]'
GRANTS=(
  "200 GET /registry/vm?id=T1"
  "403 GET /registry/vm?id=T2 list T2"
  "200 GET /registry/vm/info?id=T1&tag_name=v1"
  "403 GET /registry/vm/info?id=T2&tag_name=v1 get_config T2"
  "200 GET /registry/pull?id=T1&tag_name=v1"
  "403 GET /registry/pull?id=T2&tag_name=v1 pull T2"
  "403 DELETE /registry/revert?id=T1&tag_name=v1 delete_revert T1"
  "403 DELETE /registry/vm?id=T3 delete_revert T3"
)
for grant in "${GRANTS[@]}"; do
  read -r code method path permission id <<<"$grant"
  req "$method" "$path"
  if [[ $code == 403 ]]; then
    check_fail "$method $path" 403 "access denied: missing resource permission \"$permission\" for resource \"$id\""
  else
    check_status "$method $path" "$code"
  fi
done
req PUT /registry/vm/arch -d '{"id":"T1","arch":"arm64"}'
check_fail "arch change of T1" 403 'access denied: missing resource permission "set_arch" for resource "T1"'
req PUT /registry/vm/arch -d '{"id":"T2","arch":"arm64"}'
check_status "arch change of T2" 200
push_check T1 v2 "" ""
check_fail "push check of T1" 403 'access denied: missing resource permission "push_tag" for resource "T1"'
push_check T2 v2 "" ""
check_status "push check of T2" 200
req DELETE "/registry/vm?id=T2"
check_status "delete of T2" 200

# A proxy-certified user carries the certificate's organisations as groups.
AS=(-H "Ssl-Client-Cert: $CAROL" -H "Ssl-Client-Verify: SUCCESS")
req GET /registry/v2/vm
check_json "carol (O=devs) lists T1" '[.body[].id]' '["T1"]'

AS=("${ROOT[@]}")
req GET /registry/v2/vm
check_json "root is never filtered" '[.body[].id] | sort' '["T1","T3"]'
req DELETE "/admin/v1/api/permission/group?id=devs"
check_status "group deleted" 200
check "its grants went with it" "$(ls "$DATA/resources")" ""
AS=()
stop_registry

# --- without authentication nothing is asked or filtered, and there is no /admin ---
start_registry -enable-authorization -enable-resource-management
req GET /registry/v2/vm
check_json "unauthenticated requests are not filtered" '[.body[].id] | sort' '["T1","T3"]'
req GET /admin/v1/api/permission
check_status "no admin routes without enable-auth" 404
stop_registry

# --- authentication without a root token accepts no basic credentials ---
start_registry -enable-auth
req GET /registry/status "${ROOT[@]}"
check_status "no root token: basic credentials refused" 401
finish
