# Shared helpers of the end-to-end scripts: start and stop the built registry in a temporary
# directory, send requests with curl the way a client does, and check the answers.
# Each script sources this file; KIVO_BINARY names the binary under test.
set -euo pipefail

: "${KIVO_BINARY:?KIVO_BINARY must name the registry binary}"
command -v curl >/dev/null || { echo "curl is required" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is required" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kivo-e2e.XXXXXX")
DATA="$WORK/data"
LOGS="$WORK/logs"
mkdir -p "$DATA" "$LOGS"
KIVO_PID=""
PORT=""
URL=""
# The scheme start_registry serves ("https" with -use-https) and what its readiness check needs
# to reach it (such as --cacert).
SCHEME=http
READY_CURL_ARGS=()
FAILURES=0
# Commands that undo what a script set up outside $WORK; run at exit, after the registry ended.
AT_EXIT=()

cleanup() {
  local rc=$?
  jobs -p | xargs -r kill 2>/dev/null || true
  if [[ -n "$KIVO_PID" ]]; then
    kill -9 "$KIVO_PID" 2>/dev/null || true
    wait "$KIVO_PID" 2>/dev/null || true
  fi
  local undo
  for undo in "${AT_EXIT[@]}"; do eval "$undo" || true; done
  if [[ $rc -ne 0 || $FAILURES -ne 0 ]]; then
    echo "--- registry output (last 40 lines) ---" >&2
    tail -n 40 "$WORK/registry.out" 2>/dev/null >&2 || true
    [[ -z "${KEEP_WORK:-}" ]] || echo "work directory kept: $WORK" >&2
  fi
  [[ -n "${KEEP_WORK:-}" ]] || rm -rf "$WORK"
}
trap cleanup EXIT

# The store under test: the directory $DATA, or with KIVO_E2E_BACKEND=s3 a fresh bucket of the
# test run's S3 engine, whose settings the file named by KIVO_S3_ENV exports.
BACKEND=${KIVO_E2E_BACKEND:-disk}
BACKEND_FLAGS=()
if [[ "$BACKEND" == s3 ]]; then
  # shellcheck disable=SC1090
  source "${KIVO_S3_ENV:?KIVO_S3_ENV must name the settings of the S3 engine}"
  S3_BUCKET=$(basename "$WORK" | tr 'A-Z._' 'a-z--')-$$
  BACKEND_FLAGS=(-backend-type=s3 "-backend-s3-bucket=$S3_BUCKET" -backend-s3-use-path-style=true)
fi

# s3_request [curl args...] KEY_OR_QUERY: a signed request to the test bucket.
s3_request() {
  local target=${*: -1}
  curl -s --aws-sigv4 "aws:amz:$AWS_REGION:s3" --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "${@:1:$#-1}" "$AWS_ENDPOINT_URL/$S3_BUCKET/$target"
}

# The store's content, whichever the backend; PATH is relative to the store's root
# (vm_dir/ID/N/images, images_dir/NAME).
# stored PATH: whether the file exists.
stored() {
  if [[ "$BACKEND" == s3 ]]; then
    [[ $(s3_request -o /dev/null -w '%{http_code}' -I "$1") == 200 ]]
  else
    [[ -f "$DATA/$1" ]]
  fi
}
# stored_dir DIR: whether anything is stored under DIR.
stored_dir() {
  if [[ "$BACKEND" == s3 ]]; then
    s3_request "?list-type=2&prefix=$(printf '%s/' "$1" | sed 's|/|%2F|g')" | grep -q '<Key>'
  else
    [[ -e "$DATA/$1" ]]
  fi
}
# stored_cat PATH: the file's bytes.
stored_cat() {
  if [[ "$BACKEND" == s3 ]]; then s3_request "$1"; else cat "$DATA/$1"; fi
}
# stored_stamp PATH: a text that changes whenever the file is written again.
stored_stamp() {
  if [[ "$BACKEND" == s3 ]]; then
    s3_request -I "$1" | tr -d '\r' | grep -iE '^(etag|last-modified):' | sort
  else
    stat -c %Y.%s "$DATA/$1"
  fi
}
# stored_dirs DIR: the names of the directories right under DIR, one a line, sorted.
stored_dirs() {
  if [[ "$BACKEND" == s3 ]]; then
    local prefix
    prefix=$(printf '%s/' "$1" | sed 's|/|%2F|g')
    s3_request "?delimiter=%2F&list-type=2&prefix=$prefix" |
      grep -o '<CommonPrefixes><Prefix>[^<]*</Prefix>' |
      sed -e 's|.*<Prefix>||' -e 's|/</Prefix>||' -e "s|^$1/||" | sort
  else
    (cd "$DATA/$1" && ls -d -- */ | tr -d / | sort)
  fi
}

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/ports.sh"

# wait_until SECONDS COMMAND [ARGS...]: runs COMMAND until it succeeds (answers 0) or SECONDS
# have passed (answers 1). Scripts wait for what they need this way, never for a fixed time.
wait_until() {
  local deadline=$(($(date +%s%3N) + $1 * 1000))
  shift
  until "$@"; do
    (($(date +%s%3N) < deadline)) || return 1
    sleep 0.05
  done
}

# ready_or_gone: whether the registry answers /readyz with 200 or its process has ended.
ready_or_gone() {
  ! kill -0 "$KIVO_PID" 2>/dev/null ||
    [[ $(curl -s "${READY_CURL_ARGS[@]}" -o /dev/null -w '%{http_code}' "$URL/readyz") == 200 ]]
}

# start_registry [extra flags...]: starts the binary on a free loopback port over $DATA and
# waits until /readyz answers 200. Retries with another port if the chosen one was taken.
start_registry() {
  local attempt
  for attempt in 1 2 3 4 5; do
    PORT=$(free_port) || continue
    "$KIVO_BINARY" -listen_addr="127.0.0.1:$PORT" -base-path="$DATA" -log_dir="$LOGS" \
      ${BACKEND_FLAGS[@]+"${BACKEND_FLAGS[@]}"} "$@" \
      >>"$WORK/registry.out" 2>&1 &
    KIVO_PID=$!
    URL="${SCHEME:-http}://127.0.0.1:$PORT"
    if ! wait_until 20 ready_or_gone; then
      echo "registry did not become ready" >&2
      return 1
    fi
    kill -0 "$KIVO_PID" 2>/dev/null && return 0
    wait "$KIVO_PID" 2>/dev/null || true
    KIVO_PID=""
  done
  echo "registry failed to start" >&2
  return 1
}

# stop_registry: SIGTERM and wait for a graceful exit.
stop_registry() {
  kill -TERM "$KIVO_PID"
  wait "$KIVO_PID" || true
  KIVO_PID=""
}

# kill9_registry: the process dies at once, with no chance to clean up.
kill9_registry() {
  kill -9 "$KIVO_PID"
  wait "$KIVO_PID" 2>/dev/null || true
  KIVO_PID=""
}

# Credentials and headers that every request of req carries (curl arguments), such as
# (-u "root:$TOKEN"); empty for none.
AS=()

# req METHOD PATH [curl args...]: sets STATUS, BODY (the answer's bytes, in $WORK/body) and
# HEADERS (in $WORK/headers).
req() {
  local method=$1 path=$2
  shift 2
  local method_flag=(-X "$method")
  [[ "$method" == HEAD ]] && method_flag=(-I)
  STATUS=$(curl -s "${method_flag[@]}" "${AS[@]}" -o "$WORK/body" -D "$WORK/headers" \
    -w '%{http_code}' "$@" "$URL$path") || true
  BODY=$(tr -d '\0' <"$WORK/body")
  HEADERS=$(tr -d '\r' <"$WORK/headers")
}

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

pass() { echo "ok: $*"; }

# skip NAME REASON: a check that cannot be made says so instead of passing in silence.
skip() { echo "SKIP: $1: $2"; }

# check NAME ACTUAL EXPECTED
check() {
  if [[ "$2" == "$3" ]]; then pass "$1"; else fail "$1: got [$2], want [$3]"; fi
}

# check_status NAME CODE: the last answer's status.
check_status() {
  if [[ "$STATUS" == "$2" ]]; then pass "$1"; else fail "$1: status $STATUS, want $2; body: $BODY"; fi
}

# check_json NAME JQ_FILTER EXPECTED: the filter applied to the last answer (compact output).
check_json() {
  local got
  got=$(jq -c "$2" <<<"$BODY" 2>&1) || got="(not JSON: $BODY)"
  check "$1" "$got" "$3"
}

# check_fail NAME CODE MESSAGE: an error answer with its status and message.
check_fail() {
  check_status "$1 status" "$2"
  check_json "$1 message" '[.status, .message]' "$(jq -cn --arg m "$3" '["FAIL", $m]')"
}

# header NAME: the value of a header of the last answer.
header() { grep -i "^$1:" <<<"$HEADERS" | head -n1 | cut -d' ' -f2-; }

finish() {
  if [[ $FAILURES -ne 0 ]]; then
    echo "$FAILURES check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# raw_head PATH: a HEAD request over a plain socket, to see exactly what the server sends.
# Sets RAW_HEAD (the status line and headers) and RAW_EXTRA (how many bytes followed them).
raw_head() {
  exec 3<>"/dev/tcp/127.0.0.1/$PORT"
  printf 'HEAD %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
  timeout 5 cat <&3 >"$WORK/raw" || true
  exec 3<&-
  local end
  end=$(grep -obUaPz '\r\n\r\n' "$WORK/raw" | tr '\0' '\n' | head -n1 | cut -d: -f1)
  RAW_HEAD=$(head -c "${end:-0}" "$WORK/raw" | tr -d '\r')
  RAW_EXTRA=$(($(stat -c %s "$WORK/raw") - ${end:-0} - 4))
}

# ---- client side of the push protocol ----

# make_file PATH BYTES: a file of random bytes.
make_file() { head -c "$2" /dev/urandom >"$1"; }

EMPTY="$WORK/empty"
: >"$EMPTY"

# write_config ID NAME DESCRIPTION PATH: a version configuration file.
write_config() {
  cat >"$4" <<YAML
uuid: 6f1c2a9e-$1
name: $2
description: $3
version: 1
creation_date: 2024-05-01T10:00:00Z
ram: 2G
nvram: true
firmware:
  type: efi
cpu:
  cores: 2
  arch: 64
usb:
  host: 1
  pci_slot: 3
  tablet: 1
display:
  frame_buffer:
    width: 1024
hard_drives:
  - name: disk0
    size: 10
network_cards:
  - mac_address: 52:54:00:12:34:56
    mode: nat
    pci_slot: 2
    port_forwarding_rules:
      - vmport: 22
        nodeport: 2222
        protocol: tcp
        name: ssh
state_file: mem.state
YAML
}

# push_check ID TAG IMAGE_NAMES STATE_NAMES: the check request; names are space-separated.
push_check() {
  local id=$1 tag=$2 n args=()
  printf '%s' "$tag" >"$WORK/tag"
  args+=(-F "tag=@$WORK/tag;filename=tag")
  for n in $3; do args+=(-F "image_files=@$EMPTY;filename=$n"); done
  for n in $4; do args+=(-F "state_files=@$EMPTY;filename=$n"); done
  req POST "/registry/vm/head?id=$id" "${args[@]}"
}

# push_upload QUERY PART... : the upload request; each PART is FIELD=PATH[;filename=NAME].
# An image the registry already holds is sent as an empty part (PATH=$EMPTY).
push_upload() {
  local query=$1 p args=()
  shift
  for p in "$@"; do args+=(-F "${p%%=*}=@${p#*=}"); done
  req POST "/registry/vm?$query" "${args[@]}"
}
