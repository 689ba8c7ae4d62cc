#!/usr/bin/env bash
# The cost of coordinating replicas through etcd: the same small pushes (the check and the
# upload of a 1 KB image and a configuration, each a new version of one template) and pulls (the
# pull description and the download of the configuration and the image) against a registry on
# the S3 backend with in-process coordination and against one with -coordinator etcd, each over
# its own bucket. Prints the median latency of each operation on both and the requests the etcd
# one sent to etcd per operation (the growth of etcd's grpc_server_handled_total, the lease
# renewals of the time included).
# Uses the S3 engine named by KIVO_S3_ENV when set, else starts one (scripts/s3-server.sh).
source "$(dirname "$0")/lib.sh"

N=${N:-30}
LOCAL_PORT=18097
ETCD_REG_PORT=18098

if [[ -n "${KIVO_S3_ENV:-}" ]]; then
  # shellcheck disable=SC1090
  source "$KIVO_S3_ENV"
else
  echo "starting the S3 engine..." >&2
  bash "$ROOT/scripts/s3-server.sh" start "$WORK/s3" >"$WORK/s3.out" 2>&1 ||
    { cat "$WORK/s3.out" >&2; exit 1; }
  trap 'bash "$ROOT/scripts/s3-server.sh" stop "$WORK/s3"; cleanup' EXIT
  # shellcheck disable=SC1091
  source "$WORK/s3/env"
fi
bash "$ROOT/scripts/etcd-server.sh" start "$WORK/etcd" >&2
trap 'bash "$ROOT/scripts/etcd-server.sh" stop "$WORK/etcd"; cleanup' EXIT
# shellcheck disable=SC1091
source "$WORK/etcd/env"

head -c 1024 /dev/urandom >"$WORK/small.img"
printf 'name: one\ndescription: cost\n' >"$WORK/one.yaml"

etcd_requests() {
  curl -fsS "$KIVO_ETCD_ENDPOINT/metrics" |
    awk '/^grpc_server_handled_total\{/ { n += $NF } END { printf "%d", n }'
}
now() { date +%s%N; }

# push REG TAG: the check and the upload; fails unless both answer 200.
push() {
  local code
  code=$(curl -sS -o /dev/null -w '%{http_code}' -F "tag=$2;filename=tag" \
    -F "image_files=;filename=$2.img" "$1/registry/vm/head?id=one")
  [[ $code == 200 ]] || { echo "push check $2: status $code" >&2; return 1; }
  code=$(curl -sS -o /dev/null -w '%{http_code}' -F "vm_files=@$WORK/one.yaml" \
    -F "image_files=@$WORK/small.img;filename=$2.img" "$1/registry/vm?id=one&tag=$2")
  [[ $code == 200 ]] || { echo "push $2: status $code" >&2; return 1; }
}
# pull REG: the description of the latest version and the download of its files.
pull() {
  local path
  for path in $(curl -fsS "$1/registry/pull?id=one" |
    jq -r '.body | [.config_file] + [.images[]] | .[]'); do
    curl -fsS -o /dev/null "$1$path"
  done
}

# run NAME REG OP: N runs of OP; prints the median in ms and the etcd requests per run.
run() {
  local name=$1 reg=$2 op=$3 i t0 r0 times=()
  r0=$(etcd_requests)
  for i in $(seq 1 "$N"); do
    t0=$(now)
    if [[ $op == push ]]; then push "$reg" "$name-$i"; else pull "$reg"; fi
    times+=($((($(now) - t0) / 1000)))
  done
  printf '%s %s %s\n' "$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {
    printf "%.1f", a[int((NR + 1) / 2)] / 1000 }')" "$(($(etcd_requests) - r0))" "$N"
}

REGISTRY_DATA=$WORK/local start_registry "$LOCAL_PORT" -backend-type=s3 \
  -backend-s3-bucket="cost-local-$$" -backend-s3-use-path-style=true
REGISTRY_DATA=$WORK/etcd-reg start_registry "$ETCD_REG_PORT" -backend-type=s3 \
  -backend-s3-bucket="cost-etcd-$$" -backend-s3-use-path-style=true -coordinator=etcd \
  -etcd-endpoints="$KIVO_ETCD_ENDPOINT"
push "http://127.0.0.1:$LOCAL_PORT" warm
push "http://127.0.0.1:$ETCD_REG_PORT" warm

printf '%-6s %16s %14s %20s\n' op "in-process ms" "etcd ms" "etcd requests/op"
for op in push pull; do
  read -r local_ms _ _ < <(run local "http://127.0.0.1:$LOCAL_PORT" "$op")
  read -r etcd_ms reqs n < <(run etcd "http://127.0.0.1:$ETCD_REG_PORT" "$op")
  printf '%-6s %16s %14s %20s\n' "$op" "$local_ms" "$etcd_ms" \
    "$(awk -v r="$reqs" -v n="$n" 'BEGIN { printf "%.1f", r / n }')"
done
