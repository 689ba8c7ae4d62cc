#!/usr/bin/env bash
# Push and pull of one large image through the registry on the S3 backend, side by side with the
# same bytes put and got directly against the same RADOS Gateway with curl (libcurl, SigV4):
#   push: the registry's multipart upload against one direct PUT of the image;
#   pull: GET /download/images_dir/IMAGE against one direct GET of the object;
#   memory: the registry's peak resident set (VmHWM) after the pushes and after the pulls, against
#           part size x (concurrency + 1) + 32 MiB.
# Every transfer must answer 200 and move every byte, checked before any figure is printed.
# Each figure is the best of RUNS runs. SIZE_MB sets the image size (default 1024).
source "$(dirname "$0")/lib.sh"

SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-1}
BYTES=$((SIZE_MB * 1024 * 1024))
PART=${PART:-20971520}
CONCURRENCY=${CONCURRENCY:-2}
REG=http://127.0.0.1:18093

# Room in the gateway's memory store for every object of every run: deleted objects are freed
# only by its garbage collection, later.
export KIVO_S3_MEMSTORE_BYTES=$(((2 * RUNS + 1) * BYTES + (1 << 30)))
echo "starting the S3 engine..." >&2
s3_start=$(date +%s.%N)
bash "$ROOT/scripts/s3-server.sh" start "$WORK/s3" >"$WORK/s3.out" 2>&1 ||
  { cat "$WORK/s3.out" >&2; exit 1; }
s3_ready=$(date +%s.%N)
trap 'bash "$ROOT/scripts/s3-server.sh" stop "$WORK/s3"; cleanup' EXIT
trap 'exit 1' INT TERM
# shellcheck disable=SC1091
source "$WORK/s3/env"
BUCKET=bench
S3="$AWS_ENDPOINT_URL/$BUCKET"
s3curl() {
  curl -sS --aws-sigv4 "aws:amz:$AWS_REGION:s3" --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}
# object_size KEY: the stored object's length, from a HEAD request.
object_size() {
  s3curl -I "$S3/$1" | tr -d '\r' | awk 'tolower($1) == "content-length:" { print $2 }'
}
must_object() {
  local got
  got=$(object_size "$1")
  [[ $got == "$2" ]] || { echo "object $1: ${got:-missing} bytes, want $2" >&2; exit 1; }
}

mkdir -p "$WORK/src"
head -c "$BYTES" /dev/urandom >"$WORK/src/big.img"
printf 'name: bench\ndescription: bench\n' >"$WORK/src/bench.yaml"
start_registry 18093 -backend-type=s3 -backend-s3-bucket=$BUCKET -backend-s3-use-path-style=true \
  -backend-s3-upload-part-size="$PART" -backend-s3-upload-concurrency="$CONCURRENCY"

best() { printf '%s\n' "$@" | sort -n | head -n1; }
mibs() { awk -v s="$1" -v n="$BYTES" 'BEGIN { printf "%.0f", n / 1048576 / s }'; }
hwm_mib() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$REGISTRY_PID/status"; }
# timed CURL-ARGS...: "seconds" of a transfer that must answer 200.
timed() {
  local out
  out=$("$@" -o /dev/null -w '%{http_code} %{time_total} %{size_download}')
  [[ ${out%% *} == 200 ]] || { echo "status ${out%% *} from: $*" >&2; exit 1; }
  echo "${out#* }"
}
# downloaded TIME_AND_SIZE: the time, once the size is checked.
downloaded() {
  [[ ${1#* } == "$BYTES" ]] || { echo "delivered ${1#* } bytes, want $BYTES" >&2; exit 1; }
  echo "${1% *}"
}

push_times=()
put_times=()
pull_times=()
get_times=()
for i in $(seq 1 "$RUNS"); do
  t=$(timed curl -sS -F "vm_files=@$WORK/src/bench.yaml;filename=bench.yaml" \
    -F "image_files=@$WORK/src/big.img;filename=push.img" "$REG/registry/vm?id=bench$i&tag=v1")
  push_times+=("${t% *}")
  must_object images_dir/push.img "$BYTES"
  t=$(timed s3curl -T "$WORK/src/big.img" "$S3/direct.img")
  put_times+=("${t% *}")
  must_object direct.img "$BYTES"

  pull_times+=("$(downloaded "$(timed curl -sS "$REG/download/images_dir/push.img")")")
  get_times+=("$(downloaded "$(timed s3curl "$S3/direct.img")")")
  [[ $i -eq 1 ]] && push_hwm=$(hwm_mib)
  s3curl -o /dev/null -X DELETE "$S3/direct.img"
  curl -fsS -o /dev/null -X DELETE "$REG/registry/vm?id=bench$i"
done
pull_hwm=$(hwm_mib)

push=$(best "${push_times[@]}")
put=$(best "${put_times[@]}")
pull=$(best "${pull_times[@]}")
get=$(best "${get_times[@]}")
bound=$(awk -v p="$PART" -v c="$CONCURRENCY" 'BEGIN { printf "%.0f", p * (c + 1) / 1048576 + 32 }')
echo "image: $SIZE_MB MiB, best of $RUNS; part size $PART, concurrency $CONCURRENCY"
echo "S3 engine (RADOS Gateway, memstore) started in $(awk -v a="$s3_start" -v b="$s3_ready" 'BEGIN { printf "%.1f", b - a }') s"
printf 'push   registry %6s MiB/s  direct PUT %6s MiB/s  time ratio %s (goal <= 1.15)\n' \
  "$(mibs "$push")" "$(mibs "$put")" "$(ratio "$push" "$put")"
printf 'pull   registry %6s MiB/s  direct GET %6s MiB/s  time ratio %s (goal <= 1.15)\n' \
  "$(mibs "$pull")" "$(mibs "$get")" "$(ratio "$pull" "$get")"
printf 'memory registry peak RSS after the first push and pull %s MiB, at the end %s MiB (goal <= %s)\n' \
  "$push_hwm" "$pull_hwm" "$bound"
