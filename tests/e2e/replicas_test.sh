#!/usr/bin/env bash
# Three registries over one bucket, coordinated through one etcd: a random mix of pushes (two
# replicas pushing one template at once, images shared between templates), reverts, deletions,
# listings and pulls, each sent to a random replica, leaves every listed version whole on every
# replica, numbered without gaps or duplicates, no image that nothing lists, and the same
# listings on every replica a second after the last change. The same mix over replicas left to
# in-process coordination must break at least one of those (reported). Then: a replica killed
# with -9 in the middle of a push lets another push the template within the lease time and
# leaves nothing listed; with etcd stopped, changes answer 503 while reads go on and the gauge
# reads 0, and once it is back changes succeed.
# Needs the S3 engine (KIVO_S3_ENV) and etcd; prints SKIP without them.
if [[ -z "${KIVO_S3_ENV:-}" || ! -f "${KIVO_S3_ENV}" ]]; then
  echo "SKIP: replicas: no S3 engine (run through ctest, fixture s3)"
  exit 0
fi
if ! command -v etcd >/dev/null; then
  echo "SKIP: replicas: etcd is not installed (scripts/install-deps.sh --etcd)"
  exit 0
fi
KIVO_E2E_BACKEND=s3
source "$(dirname "$0")/lib.sh"

MIX_SECONDS=${KIVO_REPLICAS_MIX_SECONDS:-12}
WORKERS=6
TEMPLATES=(t0 t1 t2)
# The templates the checks look at: those of the mix and the one its last round creates.
CHECKED=("${TEMPLATES[@]}" t3)
LEASE=3
ETCD_SCRIPT="$KIVO_SOURCE_DIR/scripts/etcd-server.sh"
ETCD_DIR="$WORK/etcd"
bash "$ETCD_SCRIPT" start "$ETCD_DIR"
AT_EXIT+=("bash '$ETCD_SCRIPT' stop '$ETCD_DIR'")
source "$ETCD_DIR/env"

# The files pushes send: a configuration and an NVRAM file per push, images of their own, and
# images shared by every template (the same bytes under the same name).
FILES="$WORK/files"
mkdir -p "$FILES"
head -c 128 /dev/zero >"$FILES/nvram"
for i in 0 1 2 3; do make_file "$FILES/shared-$i.img" $((20000 + i)); done

STARTED=$(date +%s)
phase() { echo "--- $1 (at $(($(date +%s) - STARTED)) s)"; }

# ---- the replicas ----
REPLICA_PIDS=()
REPLICA_URLS=()
METRICS_URLS=()

# start_replicas BUCKET [flags...]: three registries over BUCKET, each ready.
start_replicas() {
  local bucket=$1 i port mport
  shift
  REPLICA_PIDS=()
  REPLICA_URLS=()
  METRICS_URLS=()
  for i in 0 1 2; do
    mkdir -p "$DATA/r$i"
    port=$(free_port)
    mport=$(free_port)
    KIVO_TEST_HEARTBEAT_INTERVAL=1s "$KIVO_BINARY" -listen_addr="127.0.0.1:$port" \
      -base-path="$DATA/r$i" -log_dir="$LOGS" -backend-type=s3 -backend-s3-bucket="$bucket" \
      -backend-s3-use-path-style=true -enable_metrics -metrics-port="$mport" "$@" \
      >>"$WORK/registry.out" 2>&1 &
    REPLICA_PIDS+=($!)
    REPLICA_URLS+=("http://127.0.0.1:$port")
    METRICS_URLS+=("http://127.0.0.1:$mport/metrics")
  done
  for i in 0 1 2; do
    wait_until 20 replica_ready "$i" || { fail "replica $i did not become ready"; finish; }
  done
}

replica_ready() {
  [[ $(curl -s -o /dev/null -w '%{http_code}' "${REPLICA_URLS[$1]}/readyz") == 200 ]]
}

stop_replicas() {
  local pid
  for pid in "${REPLICA_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${REPLICA_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# call OUT METHOD URL [curl args...]: the answer's body into OUT; prints the status.
call() {
  local out=$1 method=$2 url=$3
  shift 3
  curl -s -m 20 -X "$method" -o "$out" -w '%{http_code}' "$@" "$url" || echo 000
}

# push URL ID TAG OUT IMAGE...: the check, then the upload with held images as empty parts;
# prints the upload's status (or the check's when it refused).
push() {
  local url=$1 id=$2 tag=$3 out=$4 name status args=()
  shift 4
  printf '%s' "$tag" >"$out.tag"
  args=(-F "tag=@$out.tag;filename=tag")
  for name in "$@"; do args+=(-F "image_files=@$EMPTY;filename=$(basename "$name")"); done
  status=$(call "$out" POST "$url/registry/vm/head?id=$id" "${args[@]}")
  if [[ $status != 200 ]]; then
    echo "$status"
    return
  fi
  write_config "$tag" "$id" "pushed as $tag" "$out.yaml"
  args=(-F "vm_files=@$out.yaml;filename=$id.yaml" -F "vm_files=@$FILES/nvram")
  for name in "$@"; do
    if [[ $(jq -r --arg n "$(basename "$name")" '.body.images[$n]' "$out") == true ]]; then
      args+=(-F "image_files=@$EMPTY;filename=$(basename "$name")")
    else
      args+=(-F "image_files=@$name")
    fi
  done
  call "$out" POST "$url/registry/vm?id=$id&tag=$tag&arch=amd64" "${args[@]}"
}

# worker N: random operations on random replicas until the mix's end; one log line each.
worker() {
  local w=$1 end=$(($(date +%s) + MIX_SECONDS)) n=0 out="$WORK/w$w" r r2 id tag own images op
  while (($(date +%s) < end)); do
    n=$((n + 1))
    r=$((RANDOM % 3))
    id=${TEMPLATES[$((RANDOM % ${#TEMPLATES[@]}))]}
    tag="w$w-$n"
    own="$FILES/u-w$w-$n.img"
    op=$((RANDOM % 20))
    if ((op < 8)); then
      make_file "$own" $((1000 + RANDOM % 4000))
      images=("$own")
      ((RANDOM % 2)) && images+=("$FILES/shared-$((RANDOM % 4)).img")
      echo "push $id $tag r$r $(push "${REPLICA_URLS[$r]}" "$id" "$tag" "$out" "${images[@]}")"
    elif ((op < 11)); then
      # Two replicas push new versions of one template at once.
      r2=$(((r + 1 + RANDOM % 2) % 3))
      make_file "$own" 1500
      make_file "$own.2" 1600
      push "${REPLICA_URLS[$r]}" "$id" "$tag" "$out.a" "$own" "$FILES/shared-0.img" >"$out.sa" &
      push "${REPLICA_URLS[$r2]}" "$id" "${tag}b" "$out.b" "$own.2" "$FILES/shared-1.img" \
        >"$out.sb"
      wait
      echo "double $id $tag r$r:$(cat "$out.sa") r$r2:$(cat "$out.sb")"
    elif ((op < 13)); then
      echo "revert $id r$r $(call "$out" DELETE "${REPLICA_URLS[$r]}/registry/revert?id=$id")"
    elif ((op < 14)); then
      echo "delete $id r$r $(call "$out" DELETE "${REPLICA_URLS[$r]}/registry/vm?id=$id")"
    elif ((op < 17)); then
      call "$out" GET "${REPLICA_URLS[$r]}/registry/v2/vm" >/dev/null
      echo "describe $id r$r $(call "$out" GET "${REPLICA_URLS[$r]}/registry/vm?id=$id")"
    else
      local status path
      status=$(call "$out" GET "${REPLICA_URLS[$r]}/registry/pull?id=$id")
      path=$(jq -r '.body.config_file // empty' "$out" 2>/dev/null)
      [[ -n "$path" ]] && status="$status $(call "$out.f" GET "${REPLICA_URLS[$r]}$path")"
      echo "pull $id r$r $status"
    fi
  done
}

# run_mix NAME: the workers at once; their log in $WORK/NAME.ops.
run_mix() {
  local w pids=()
  phase "$1: replicas ready, mix starts"
  for w in $(seq 1 $WORKERS); do
    worker "$w" >"$WORK/$1.w$w.ops" 2>&1 &
    pids+=($!)
  done
  for w in "${pids[@]}"; do wait "$w" || true; done
  # The last round: every replica reads the listings (and caches them), then one replica
  # creates a template.
  for w in 0 1 2; do
    call "$WORK/last" GET "${REPLICA_URLS[$w]}/registry/v2/vm" >/dev/null
    for id in "${CHECKED[@]}"; do
      call "$WORK/last" GET "${REPLICA_URLS[$w]}/registry/vm?id=$id" >/dev/null
    done
  done
  make_file "$FILES/last-$1.img" 2000
  echo "push t3 last-$1 r0 $(push "${REPLICA_URLS[0]}" t3 "last-$1" "$WORK/last" \
    "$FILES/last-$1.img")" >>"$WORK/$1.w1.ops"
  cat "$WORK/$1".w*.ops >"$WORK/$1.ops"
  echo "$1 mix: $(wc -l <"$WORK/$1.ops") operations: $(awk '{print $1}' "$WORK/$1.ops" |
    sort | uniq -c | tr -s ' ' | tr '\n' ',')"
}

# ---- what must hold afterwards; each fault is one line in $FAULTS ----
FAULTS="$WORK/faults"

fault() { echo "$*" >>"$FAULTS"; }

# sha256 of a file as Repr-Digest writes it.
digest_of() { openssl dgst -sha256 -binary "$1" | base64; }

# check_version URL ID NUMBER: the version pulls whole: every file downloads with the digest
# the registry announces for it.
check_version() {
  local url=$1 id=$2 number=$3 out="$WORK/check.$2.$3" path status want
  status=$(call "$out" GET "$url/registry/pull?id=$id&version=$number")
  if [[ $status != 200 ]]; then
    fault "pull: $url $id version $number answered $status"
    return
  fi
  for path in $(jq -r '.body | [.config_file, .nvram] + [.images[], .state_files[]] | .[] |
      select(. != "")' "$out"); do
    status=$(curl -s -m 20 -o "$out.file" -D "$out.headers" -w '%{http_code}' "$url$path")
    want=$(tr -d '\r' <"$out.headers" | grep -i '^repr-digest:' | sed 's/.*sha-256=:\(.*\):.*/\1/')
    if [[ $status != 200 ]]; then
      fault "pull: $url $id version $number: $path answered $status"
    elif [[ -n "$want" && "$want" != "$(digest_of "$out.file")" ]]; then
      fault "pull: $url $id version $number: $path does not match its digest"
    fi
  done
}

# verify NAME: the checks on every replica; the number of faults found is in $FOUND.
verify() {
  phase "$1: verify"
  : >"$FAULTS"
  local i id url listed numbers tags
  # A second after the last change every replica must answer the same.
  sleep 1
  for i in 0 1 2; do
    url=${REPLICA_URLS[$i]}
    call "$WORK/list$i" GET "$url/registry/v2/vm" >/dev/null
    jq -S '.body | sort_by(.id) | map(del(.last_pull))' "$WORK/list$i" >"$WORK/list$i.n"
    for id in "${CHECKED[@]}"; do
      call "$WORK/vm$i.$id" GET "$url/registry/vm?id=$id" >/dev/null || true
      jq -S '.body | if . == null then null else del(.last_pull) |
        .versions |= map(del(.last_pull)) end' "$WORK/vm$i.$id" >>"$WORK/vms$i.n"
    done
  done
  for i in 1 2; do
    cmp -s "$WORK/list0.n" "$WORK/list$i.n" ||
      fault "listing: replica $i lists other templates than replica 0 a second after the last change"
    cmp -s "$WORK/vms0.n" "$WORK/vms$i.n" ||
      fault "listing: replica $i describes the templates otherwise than replica 0"
  done
  rm -f "$WORK"/vms*.n
  local tags
  for i in 0 1 2; do
    for id in "${CHECKED[@]}"; do
      [[ $(jq -r '.status' "$WORK/vm$i.$id") == OK ]] || continue
      numbers=$(jq -c '[.body.versions[].number]' "$WORK/vm$i.$id")
      [[ "$(jq -c 'sort' <<<"$numbers")" == "$(jq -c '[range(length)]' <<<"$numbers")" ]] ||
        fault "numbering: replica $i: $id has versions $numbers"
      tags=$(jq -r '.body.versions[].tag' "$WORK/vm$i.$id")
      [[ $(sort <<<"$tags" | uniq -d) == "" ]] || fault "numbering: replica $i: $id repeats a tag"
    done
  done
  # Every listed version pulls whole, each through one of the replicas in turn (their listings
  # were compared above), six at once.
  local pids=() number=0
  for id in "${CHECKED[@]}"; do
    for number in $(jq -r '.body.versions[]?.number' "$WORK/vm0.$id" 2>/dev/null); do
      check_version "${REPLICA_URLS[$((number % 3))]}" "$id" "$number" &
      pids+=($!)
      if ((${#pids[@]} == 6)); then
        wait "${pids[@]}"
        pids=()
      fi
    done
  done
  ((${#pids[@]} == 0)) || wait "${pids[@]}"
  # Images in the bucket that no version of any template lists.
  listed=$(for id in "${CHECKED[@]}"; do
    jq -r '.body.versions[]?.images[]' "$WORK/vm0.$id" 2>/dev/null
  done | sort -u)
  s3_request "?list-type=2&prefix=images_dir%2F" | grep -o '<Key>[^<]*</Key>' |
    sed -e 's|<Key>images_dir/||' -e 's|</Key>||' | grep -v '^\.sha256/' | sort -u >"$WORK/stored"
  comm -23 "$WORK/stored" <(echo "$listed") | while read -r name; do
    fault "orphan: images_dir/$name is listed by no version"
  done
  FOUND=$(wc -l <"$FAULTS")
  sort "$FAULTS" | uniq -c | sed "s/^/  $1: /"
}

# ---- 1. the mix over in-process coordination must break something ----
phase "in-process mix"
BUCKET_LOCAL="$S3_BUCKET-local"
start_replicas "$BUCKET_LOCAL"
S3_BUCKET=$BUCKET_LOCAL run_mix in-process
S3_BUCKET=$BUCKET_LOCAL verify in-process
if ((FOUND > 0)); then
  pass "in-process coordination shows $FOUND fault(s) (above): the checks can fail"
else
  fail "in-process coordination showed no fault: the checks prove nothing"
fi
stop_replicas

# ---- 2. the same mix through etcd ----
phase "etcd mix"
ETCD_FLAGS=(-coordinator=etcd -etcd-endpoints="$KIVO_ETCD_ENDPOINT" -etcd-lease-ttl="${LEASE}s")
start_replicas "$S3_BUCKET" "${ETCD_FLAGS[@]}"
run_mix etcd
verify etcd
check "etcd coordination: faults after the mix" "$FOUND" 0
grep -q ' 200$\| r.:200' "$WORK/etcd.ops" && pass "etcd mix: pushes succeeded" ||
  fail "etcd mix: no push succeeded"
echo "etcd mix: simultaneous pushes of one template (answers): $(grep '^double' "$WORK/etcd.ops" |
  awk '{print $4, $5}' | sed 's/r.://g' | sort | uniq -c | tr -s ' ' | tr '\n' ',')"

# ---- 3. kill -9 in the middle of a push ----
phase "kill -9"
make_file "$FILES/first.img" 3000
check "kill -9: first version" "$(push "${REPLICA_URLS[0]}" killed v1 "$WORK/first" \
  "$FILES/first.img")" 200
make_file "$FILES/big.img" $((8 * 1024 * 1024))
write_config killed killed "killed" "$WORK/killed.yaml"
curl -s -m 60 --limit-rate 200k -o /dev/null -F "vm_files=@$WORK/killed.yaml;filename=killed.yaml" \
  -F "vm_files=@$FILES/nvram" -F "image_files=@$FILES/big.img" \
  "${REPLICA_URLS[0]}/registry/vm?id=killed&tag=slow&arch=amd64" &
slow_push=$!
push_running() {
  [[ $(call "$WORK/k" POST "${REPLICA_URLS[1]}/registry/vm/head?id=killed" \
    -F "tag=@$EMPTY;filename=tag") == 429 ]]
}
wait_until 10 push_running && pass "kill -9: replica 1 sees replica 0's push (429)" ||
  fail "kill -9: replica 1 never saw replica 0's push"
kill -9 "${REPLICA_PIDS[0]}"
killed_at=$(date +%s%3N)
wait "$slow_push" 2>/dev/null || true
make_file "$FILES/after.img" 3000
push_after() {
  [[ $(push "${REPLICA_URLS[1]}" killed after "$WORK/after" "$FILES/after.img") == 200 ]]
}
if wait_until $((LEASE + 5)) push_after; then
  took=$(($(date +%s%3N) - killed_at))
  pass "kill -9: replica 1 pushed the template ${took} ms after the kill (lease ${LEASE} s)"
else
  fail "kill -9: replica 1 could not push the template within the lease time"
fi
call "$WORK/k" GET "${REPLICA_URLS[2]}/registry/vm?id=killed" >/dev/null
check "kill -9: the killed push left nothing listed" "$(jq -c '[.body.versions[].tag]' "$WORK/k")" \
  '["v1","after"]'

# ---- 4. etcd stopped, then back ----
phase "etcd stopped"
gauge() { curl -s "${METRICS_URLS[$1]}" | awk '$1 == "kivo_registry_coordinator_up" {print $2}'; }
check "gauge while etcd runs" "$(gauge 1)" 1
bash "$ETCD_SCRIPT" pause "$ETCD_DIR"
status=$(push "${REPLICA_URLS[1]}" t9 down "$WORK/down" "$FILES/after.img")
check "etcd stopped: push answers 503" "$status" 503
check "etcd stopped: the message" "$(jq -r .message "$WORK/down")" "coordination unavailable"
check "etcd stopped: revert answers 503" \
  "$(call "$WORK/d" DELETE "${REPLICA_URLS[2]}/registry/revert?id=killed")" 503
check "etcd stopped: delete answers 503" \
  "$(call "$WORK/d" DELETE "${REPLICA_URLS[2]}/registry/vm?id=killed")" 503
check "etcd stopped: the template is unchanged" \
  "$(call "$WORK/d" GET "${REPLICA_URLS[2]}/registry/vm?id=killed")" 200
check "etcd stopped: pull answers 200" \
  "$(call "$WORK/d" GET "${REPLICA_URLS[2]}/registry/pull?id=killed")" 200
check "etcd stopped: download answers 200" \
  "$(call "$WORK/d.f" GET "${REPLICA_URLS[2]}$(jq -r .body.config_file "$WORK/d")")" 200
check "etcd stopped: listing answers 200" \
  "$(call "$WORK/d" GET "${REPLICA_URLS[1]}/registry/v2/vm")" 200
check "etcd stopped: still ready" "$(call "$WORK/d" GET "${REPLICA_URLS[1]}/readyz")" 200
gauge_is() { [[ $(gauge "$1") == "$2" ]]; }
wait_until 5 gauge_is 1 0 && pass "etcd stopped: the gauge reads 0" ||
  fail "etcd stopped: the gauge reads $(gauge 1)"
bash "$ETCD_SCRIPT" resume "$ETCD_DIR"
push_back() { [[ $(push "${REPLICA_URLS[1]}" t9 back "$WORK/back" "$FILES/after.img") == 200 ]]; }
wait_until 15 push_back && pass "etcd back: a push succeeds" || fail "etcd back: pushes still fail"
check "etcd back: the gauge reads 1" "$(gauge 1)" 1
check "etcd back: revert succeeds" \
  "$(call "$WORK/d" DELETE "${REPLICA_URLS[2]}/registry/revert?id=t9")" 200

stop_replicas
phase "end"
finish
