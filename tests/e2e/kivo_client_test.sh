#!/usr/bin/env bash
# The kivo client against the binary: push a template, pull it byte for byte, push a next
# version that sends only what changed, pull it over the first and fetch only what changed, an
# interrupted pull that resumes, digest failures, the listing and removal commands, a busy
# template waited out, error messages and exit codes, API-key login and HTTPS.
source "$(dirname "$0")/lib.sh"
: "${KIVO_CLIENT:?KIVO_CLIENT must name the kivo client}"
export XDG_CONFIG_HOME="$WORK/config" HOME="$WORK"
unset KIVO_URL KIVO_TOKEN

METRICS_PORT=$(free_port)
start_registry -enable_metrics -metrics-port="$METRICS_PORT"
kivo() { "$KIVO_CLIENT" --url "$URL" "$@"; }
# run NAME CMD...: runs CMD, keeping its exit code in RC, stdout in OUT and stderr in ERR.
run() {
  RC=0
  "$@" >"$WORK/out" 2>"$WORK/err" || RC=$?
  OUT=$(cat "$WORK/out")
  ERR=$(cat "$WORK/err")
}
# downloads: the GET requests of each download path so far, from the registry's metrics.
downloads() {
  curl -s "http://127.0.0.1:$METRICS_PORT/metrics" |
    grep '^kivo_registry_http_api_request_duration_count{' | grep 'method="GET"' |
    grep -o 'url="/download/[^"]*"} [0-9]*' | sort
}
# downloaded_since SNAPSHOT: the names of the files downloaded since the snapshot, sorted.
downloaded_since() {
  comm -13 <(echo "$1") <(downloads) | sed -e 's|"}.*||' -e 's|.*/||' | sort | tr '\n' ' '
}

SRC="$WORK/src"
mkdir -p "$SRC/images" "$SRC/state_files"
write_config ubuntu Ubuntu "first release" "$SRC/ubuntu.yaml"
make_file "$SRC/nvram" 128
make_file "$SRC/images/a.img" 1048576
make_file "$SRC/images/b.img" 2097152
make_file "$SRC/images/c.img" $((64 << 20))
make_file "$SRC/state_files/mem.state" 4096

# --- push v1: everything goes up, each part with its Content-Digest ---
run kivo push "$SRC" --id ubuntu --tag v1 --json
check "push v1 exit" "$RC" 0
check "push v1 sent every file" "$(jq -c '[.sent, .held]' <<<"$OUT")" \
  '[["nvram","ubuntu.yaml","a.img","b.img","c.img","mem.state"],[]]'
check "push v1 stored the image whole" "$(stored_cat images_dir/c.img | cmp -s "$SRC/images/c.img" - && echo same)" same

# --- pull v1 into an empty directory: the same bytes and layout ---
run kivo pull ubuntu "$WORK/v1" --json
check "pull v1 exit" "$RC" 0
check "pull v1 is the pushed directory" "$(diff -r "$SRC" "$WORK/v1" && echo same)" same
check "pull v1 reports" "$(jq -c '[.version, .tag, (.downloaded|length), .skipped]' <<<"$OUT")" '[0,"v1",6,[]]'
check "no .part files are left" "$(find "$WORK/v1" -name '*.part' | wc -l)" 0

# --- push v2: b.img goes, d.img comes; only d.img and the version's own files are sent ---
SRC2="$WORK/src2"
cp -r "$SRC" "$SRC2"
rm "$SRC2/images/b.img"
make_file "$SRC2/images/d.img" 3000000
write_config ubuntu Ubuntu "beta build" "$SRC2/ubuntu.yaml"
stamp_a=$(stored_stamp images_dir/a.img)
stamp_c=$(stored_stamp images_dir/c.img)
run kivo push "$SRC2" --id ubuntu --tag v2 --json
check "push v2 exit" "$RC" 0
check "push v2 sends only what changed" "$(jq -c '[.sent, .held]' <<<"$OUT")" \
  '[["nvram","ubuntu.yaml","d.img"],["a.img","c.img","mem.state"]]'
own_bytes=$(($(stat -c %s "$SRC2/ubuntu.yaml") + 128 + 3000000))
check "push v2 content bytes" "$(jq .bytes <<<"$OUT")" "$own_bytes"
check "held images were not written again" "$(stored_stamp images_dir/a.img)|$(stored_stamp images_dir/c.img)" "$stamp_a|$stamp_c"

# --- pull v2 over the v1 directory: only what changed comes (d.img and the configuration; the
# NVRAM file's digest is the one already there) ---
before=$(downloads)
run kivo pull ubuntu "$WORK/v1" --tag v2 --json
check "pull v2 over v1 exit" "$RC" 0
check "pull v2 is the second directory" "$(diff -r "$SRC2" "$WORK/v1" && echo same)" same
check "pull v2 downloaded only the changed files" "$(downloaded_since "$before")" "d.img ubuntu.yaml "
check "pull v2 removed the image v2 does not list" "$(jq -c .removed <<<"$OUT")" '["images/b.img"]'

# --- an interrupted pull resumes from its .part files ---
"$KIVO_CLIENT" --url "$URL" pull ubuntu "$WORK/v3" --version 0 --limit-rate 8M -q &
pull_pid=$!
part_grew() { [[ $(stat -c %s "$WORK/v3/images/c.img.part" 2>/dev/null || echo 0) -gt $((8 << 20)) ]]; }
wait_until 30 part_grew || fail "the slow pull did not progress"
kill -INT "$pull_pid"
rc=0
wait "$pull_pid" || rc=$?
check "Ctrl-C stops the pull" "$rc" 130
had=$(stat -c %s "$WORK/v3/images/c.img.part")
check "the .part stays for a resume" "$((had > 0 && had < (64 << 20)))" 1
check "the unfinished image has no name yet" "$([[ -e $WORK/v3/images/c.img ]] && echo yes || echo no)" no
run kivo pull ubuntu "$WORK/v3" --version 0 --json
check "resumed pull exit" "$RC" 0
check "resumed pull is whole" "$(diff -r "$SRC" "$WORK/v3" && echo same)" same
check "resumed pull continued the .part" "$(jq '.resumed >= 1' <<<"$OUT")" true
total=$(du -sb --apparent-size "$SRC" | cut -f1)
received=$(jq .bytes <<<"$OUT")
check "resumed pull received less than the whole" "$((received < total - had + 1048576))" 1

# --- listing, description and removal commands ---
run kivo ls --json
check "ls" "$(jq -c '[.[] | .id]' <<<"$OUT")" '["ubuntu"]'
run kivo ls
check "ls table" "$(head -n1 <<<"$OUT" | tr -s ' ')" "ID NAME ARCH SIZE PUSHED PULLED"
check "ls row" "$(sed -n 2p <<<"$OUT" | awk '{print $1, $2, $3}')" "ubuntu Ubuntu amd64"
run kivo versions ubuntu
check "versions table" "$(tail -n +3 <<<"$OUT" | awk '{print $1, $2}' | tr '\n' ' ')" "0 v1 1 v2 "
run kivo info ubuntu --tag v1 --json
check "info of a tag" "$(jq -r .description <<<"$OUT")" "first release"
run kivo status --json
check "status" "$(jq -r .status <<<"$OUT")" "Running"
run kivo disk --json
check "disk" "$(jq '.free > 0 and .total >= .free' <<<"$OUT")" true
run kivo arch ubuntu ARM64
check "arch" "$RC|$OUT" "0|ubuntu is now arm64"
run kivo revert ubuntu --tag v2
check "revert exit" "$RC" 0
run kivo versions ubuntu --json
check "revert left v1" "$(jq -c '[.versions[].tag]' <<<"$OUT")" '["v1"]'

# --- error messages and exit codes ---
run kivo push "$SRC" --id ubuntu --tag v1 --arch arm64
check "a used tag" "$RC|$ERR" "1|kivo push: push check: registry answered 400: version with tag v1 already exist for vm ubuntu"
run kivo info nosuch
check "an unknown template" "$RC|$ERR" "1|kivo info: registry answered 404: Could not find VM nosuch"
run kivo pull ubuntu "$WORK/x" --tag nosuch
check "an unknown tag fails" "$RC" 1
run kivo push "$SRC" --id ubuntu
check "a usage error" "$RC" 2
[[ "$ERR" == *"--tag is required"* ]] && pass "usage error names the option" || fail "usage error: $ERR"
run "$KIVO_CLIENT" --url "http://127.0.0.1:$(free_port)" status
check "no registry" "$RC" 1
run kivo help pull
[[ "$OUT" == *"--parallel"* && "$OUT" == *"Exit codes"* ]] && pass "help pull" || fail "help pull: $OUT"

# --- a busy template is waited out ---
make_file "$WORK/slow.img" $((6 << 20))
curl -s --limit-rate 2M -F vm_files=@"$SRC/ubuntu.yaml" -F image_files=@"$WORK/slow.img" \
  "$URL/registry/vm?id=ubuntu&tag=slow&arch=arm64" >/dev/null &
slow_pid=$!
busy() { push_check ubuntu probe "" ""; [[ "$STATUS" == 429 ]]; }
wait_until 10 busy || fail "the slow upload did not make the template busy"
run kivo push "$SRC2" --id ubuntu --tag v3 --json
wait "$slow_pid" || true
check "push after the busy template" "$RC" 0
[[ "$ERR" == *"version upload in progress for vm ubuntu; checking again"* ]] && pass "push said it waits" ||
  fail "push did not wait: $ERR"
run kivo rm ubuntu
check "rm" "$RC|$OUT" "0|deleted ubuntu"
run kivo ls --json
check "nothing left" "$OUT" "[]"

# --- digests: a damaged stored file and a damaged .part fail with exit 3 ---
if command -v python3 >/dev/null; then
  SERVED="$WORK/served" TRUTH="$WORK/truth"
  mkdir -p "$SERVED" "$TRUTH"
  write_config t T "digests" "$TRUTH/t.yaml"
  make_file "$TRUTH/good.img" 300000
  make_file "$TRUTH/bad.img" 200000
  cp "$TRUTH"/* "$SERVED/"
  # One byte of the served copy flipped.
  python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(1000); b = f.read(1); f.seek(1000); f.write(bytes([b[0] ^ 0xff]))' \
    "$SERVED/bad.img"
  fixture_port=$(free_port)
  python3 "$(dirname "$0")/tools/digest_server.py" "$fixture_port" "$SERVED" "$TRUTH" &
  fixture() { curl -s -o /dev/null "http://127.0.0.1:$fixture_port/registry/vm"; }
  wait_until 10 fixture || fail "the digest fixture did not start"
  fkivo() { "$KIVO_CLIENT" --url "http://127.0.0.1:$fixture_port" "$@"; }
  run fkivo pull t "$WORK/d1"
  check "a damaged stored file" "$RC" 3
  [[ "$ERR" == *"verification failed for images/bad.img: digest sha256:"* ]] && pass "the damaged file is named" ||
    fail "damaged file: $ERR"
  check "the damaged file is neither kept nor named" "$(ls "$WORK/d1/images" | tr '\n' ' ')" "good.img "
  cp "$TRUTH/bad.img" "$SERVED/bad.img"
  mkdir -p "$WORK/d2/images"
  head -c 100000 /dev/urandom >"$WORK/d2/images/good.img.part"
  run fkivo pull t "$WORK/d2"
  check "a damaged .part" "$RC" 3
  [[ "$ERR" == *"verification failed for images/good.img"* ]] && pass "the damaged .part is named" ||
    fail "damaged .part: $ERR"
  check "the damaged .part is removed" "$(ls "$WORK/d2/images" | tr '\n' ' ')" "bad.img "
  run fkivo pull t "$WORK/d2" --json
  check "the next pull heals it" "$RC|$(jq -c '[.downloaded, .verified]' <<<"$OUT")" '0|[["t.yaml","images/good.img"],2]'
  check "healed bytes" "$(cmp -s "$TRUTH/good.img" "$WORK/d2/images/good.img" && echo same)" same
else
  skip "digest failures" "python3 is missing"
fi
stop_registry

# --- root token and API-key login ---
ROOT_TOKEN=e2e-root-token-0123456789
start_registry -enable-auth -root-token="$ROOT_TOKEN" -enable-api-keys
run kivo ls
check "no credentials" "$RC|$ERR" "4|kivo ls: registry answered 401: Authentication Required"
run kivo --root-token "$ROOT_TOKEN" push "$SRC" --id ubuntu --tag v1 -q
check "root pushes" "$RC|$OUT" "0|"
curl -s -u "root:$ROOT_TOKEN" -d '{"id":"ci-bot","ttl":3600,"groups":["dev"]}' "$URL/v1/apikey" |
  jq -r .body >"$WORK/key.b64"
run kivo login --key-id ci-bot --key "$WORK/key.b64"
check "login" "$RC" 0
check "the token file is private" "$(stat -c %a "$XDG_CONFIG_HOME/kivo/token")" 600
run kivo ls --json
check "the kept token works" "$RC|$(jq -c '[.[].id]' <<<"$OUT")" '0|["ubuntu"]'
run env KIVO_TOKEN="$(cat "$XDG_CONFIG_HOME/kivo/token")x" "$KIVO_CLIENT" --url "$URL" ls
check "KIVO_TOKEN is used" "$RC" 4
run kivo login --key-id nobody --key "$WORK/key.b64"
check "login with an unknown key" "$RC" 4
stop_registry

# --- HTTPS (HTTP/2 where the server offers it) ---
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/tls.key" -out "$WORK/tls.pem" -days 1 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
SCHEME=https
READY_CURL_ARGS=(--cacert "$WORK/tls.pem")
start_registry -use-https -server-cert="$WORK/tls.pem" -server-key="$WORK/tls.key"
run kivo --cacert "$WORK/tls.pem" pull ubuntu "$WORK/tls-pull" --json
check "pull over HTTPS" "$RC|$(diff -r "$SRC" "$WORK/tls-pull" && echo same)" "0|same"
run kivo status
check "an unknown certificate is refused" "$RC" 1
run kivo --insecure status
check "--insecure" "$RC" 0

finish
