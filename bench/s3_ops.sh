#!/usr/bin/env bash
# The latency and the S3 requests of the everyday registry operations on the S3 backend (a RADOS
# Gateway on loopback), side by side with the same operations on the disk store:
#   push v1, push vN  a small push (the check and the upload of a 1 KB image and a one-line
#                     configuration) creating version 1, then version VERSIONS, of one template;
#   pull description  GET /registry/pull of that template's latest version;
#   listing cold      GET /registry/v2/vm over TEMPLATES templates of PER versions each, right
#                     after a push emptied the listing cache; listing cached: the same again;
#                     listing restarted: the first one after a restart of the registry, whose
#                     S3 backend then has read nothing yet;
#   revert            DELETE /registry/revert of the last REVERT versions of the first template;
#   delete            DELETE /registry/vm of that template.
# Requests are the growth of backend_s3_total_requests over the operation. Latency is the time
# curl measured from connecting to the last byte of the answer (summed over the two requests of
# a push): what a client that is already running waits. "wall" adds the start-up of the curl
# processes. Every operation must answer 200, checked before a figure is printed.
# Goals (S3): push at version 50 under 100 ms, revert of 10 under 1 s, cold listing of 200 x 5
# under 2 s, cached under 1 ms.
source "$(dirname "$0")/lib.sh"

VERSIONS=${VERSIONS:-50}
TEMPLATES=${TEMPLATES:-200}
PER=${PER:-5}
REVERT=${REVERT:-10}
JOBS=${JOBS:-4}
S3_PORT=18094
DISK_PORT=18095
METRICS_PORT=18096

export KIVO_S3_MEMSTORE_BYTES=$((1 << 30))
echo "starting the S3 engine..." >&2
bash "$ROOT/scripts/s3-server.sh" start "$WORK/s3" >"$WORK/s3.out" 2>&1 ||
  { cat "$WORK/s3.out" >&2; exit 1; }
trap 'bash "$ROOT/scripts/s3-server.sh" stop "$WORK/s3"; cleanup' EXIT
trap 'exit 1' INT TERM
# shellcheck disable=SC1091
source "$WORK/s3/env"

mkdir -p "$WORK/src"
head -c 1024 /dev/urandom >"$WORK/src/small.img"

# push REG ID TAG: the check and the upload of one small version; fails unless both answer 200.
# Prints the seconds the two took.
push() {
  local reg=$1 id=$2 tag=$3 code check upload
  printf 'name: %s\ndescription: release %s\n' "$id" "$tag" >"$WORK/src/$id-$tag.yaml"
  read -r code check < <(curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' \
    -F "tag=$tag;filename=tag" -F "image_files=;filename=$id.img" "$reg/registry/vm/head?id=$id")
  [[ $code == 200 ]] || { echo "push check $id $tag: status $code" >&2; return 1; }
  read -r code upload < <(curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' \
    -F "vm_files=@$WORK/src/$id-$tag.yaml;filename=$id.yaml" \
    -F "image_files=@$WORK/src/small.img;filename=$id.img" "$reg/registry/vm?id=$id&tag=$tag")
  [[ $code == 200 ]] || { echo "push $id $tag: status $code" >&2; return 1; }
  rm -f "$WORK/src/$id-$tag.yaml"
  awk -v a="$check" -v b="$upload" 'BEGIN { print a + b }'
}
export -f push
export WORK

requests() {  # the S3 requests made so far; 0 on the disk store
  [[ $1 == s3 ]] || { echo 0; return; }
  curl -fsS "http://127.0.0.1:$METRICS_PORT/metrics" |
    awk '/^backend_s3_total_requests\{/ { n += $NF } END { printf "%d", n }'
}

now() { date +%s.%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) * 1000 }'; }

# measure BACKEND LABEL COMMAND...: runs the command once and records its latency (the seconds
# it prints), its wall time and its requests.
declare -A LAT WALL REQ
measure() {
  local backend=$1 label=$2 r0 t0 t1 took
  shift 2
  r0=$(requests "$backend")
  t0=$(now)
  took=$("$@") || exit 1
  t1=$(now)
  LAT[$backend,$label]=$(awk -v s="$took" 'BEGIN { printf "%.1f", s * 1000 }')
  WALL[$backend,$label]=$(ms "$t0" "$t1")
  REQ[$backend,$label]=$(($(requests "$backend") - r0))
}

get200() {  # URL [curl args]: fails unless 200; prints the seconds it took
  local code took
  read -r code took < <(curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' "${@:2}" "$1")
  [[ $code == 200 ]] || { echo "$1: status $code" >&2; return 1; }
  echo "$took"
}

run_ops() {  # BACKEND PORT
  local backend=$1 reg=http://127.0.0.1:$2 i t
  echo "$backend: pushing $VERSIONS versions and $TEMPLATES x $PER templates..." >&2
  push "$reg" one v0 >/dev/null
  measure "$backend" "push v1" push "$reg" one v1
  for i in $(seq 2 $((VERSIONS - 1))); do push "$reg" one "v$i" >/dev/null; done
  measure "$backend" "push v$VERSIONS" push "$reg" one "v$VERSIONS"
  measure "$backend" "pull description" get200 "$reg/registry/pull?id=one"

  for t in $(seq -f 'l%03g' 1 "$TEMPLATES"); do echo "$t"; done |
    xargs -P "$JOBS" -I{} bash -c "for v in \$(seq 1 $PER); do push $reg {} r\$v >/dev/null || exit 255; done"
  push "$reg" side v0 >/dev/null  # empties the listing cache
  measure "$backend" "listing cold" get200 "$reg/registry/v2/vm"
  measure "$backend" "listing cached" get200 "$reg/registry/v2/vm"
  kill "$REGISTRY_PID"
  wait "$REGISTRY_PID" 2>/dev/null || true
  "start_$backend"
  measure "$backend" "listing restarted" get200 "$reg/registry/v2/vm"

  measure "$backend" "revert $REVERT" get200 \
    "$reg/registry/revert?id=one&version=$((VERSIONS + 1 - REVERT))" -X DELETE
  measure "$backend" "delete" get200 "$reg/registry/vm?id=one" -X DELETE
}

# start BACKEND PORT FLAGS...: starts a registry and waits until it is ready; a restart over a
# full store first repairs the times of every version, which takes a while.
start() {
  local backend=$1 port=$2 i
  shift 2
  mkdir -p "$WORK/registry-$backend"
  "$BIN" -listen_addr=127.0.0.1:"$port" -base-path="$WORK/registry-$backend" \
    -log_dir="$WORK/registry-$backend" -alsologtostderr=false -stderrthreshold=3 "$@" \
    >>"$WORK/registry-$backend.out" 2>&1 &
  REGISTRY_PID=$!
  PIDS+=("$REGISTRY_PID")
  for i in $(seq 1 6000); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/readyz" && return 0
    sleep 0.1
  done
  echo "$backend registry not ready" >&2
  return 1
}
start_s3() {
  start s3 "$S3_PORT" -backend-type=s3 -backend-s3-bucket=ops -backend-s3-use-path-style=true \
    -enable_metrics -metrics-port="$METRICS_PORT"
}
start_disk() { start disk "$DISK_PORT"; }
start_s3
run_ops s3 "$S3_PORT"
start_disk
run_ops disk "$DISK_PORT"

echo "one template of $VERSIONS versions; listing of $TEMPLATES x $PER; revert of $REVERT"
printf '%-18s %10s %12s %10s %10s %12s\n' operation "S3 ms" "S3 wall ms" "S3 reqs" "disk ms" \
  "disk wall ms"
for label in "push v1" "push v$VERSIONS" "pull description" "listing cold" "listing cached" \
  "listing restarted" "revert $REVERT" "delete"; do
  printf '%-18s %10s %12s %10s %10s %12s\n' "$label" "${LAT[s3,$label]}" "${WALL[s3,$label]}" \
    "${REQ[s3,$label]}" "${LAT[disk,$label]}" "${WALL[disk,$label]}"
done
