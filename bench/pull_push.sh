#!/usr/bin/env bash
# Pull and push of one large image, side by side with peers on the same machine:
#   pull: GET /download/images_dir/IMAGE against nginx (sendfile) serving the same file;
#   push: the multipart upload against an nginx WebDAV PUT of the same bytes and against `cat`
#         of the same bytes into the same file system;
#   memory: the registry's peak resident set (VmHWM) after the pushes and after the pulls;
#   digests and durability: the push (digests and synced commits) against the same with
#         -sync-commits=false, against the push of MAIN_BINARY (default the main worktree's build:
#         the push before digests, when it is there), and against socat copying the same bytes
#         from a socket into a file on the same file system, plain and followed by `sync FILE`.
# Each figure is the best of RUNS runs. SIZE_MB sets the image size (default 1024).
source "$(dirname "$0")/lib.sh"

SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
BYTES=$((SIZE_MB * 1024 * 1024))
REG=http://127.0.0.1:18091
NGX=http://127.0.0.1:18092

mkdir -p "$WORK/src" "$WORK/cat"
head -c "$BYTES" /dev/urandom >"$WORK/src/big.img"
printf 'name: bench\ndescription: bench\n' >"$WORK/src/bench.yaml"

start_registry 18091
start_nginx 18092 "$WORK/data/images_dir" \
  "location /put/ { dav_methods PUT; create_full_put_path on; client_body_buffer_size 1m; }"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mibs() { awk -v s="$1" -v n="$BYTES" 'BEGIN { printf "%.0f", n / 1048576 / s }'; }
best() { printf '%s\n' "$@" | sort -n | head -n1; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# timed_get url: seconds to fetch url, which must deliver the whole image.
timed_get() {
  local out
  out=$(curl -fsS -o /dev/null -w '%{time_total} %{size_download}' "$1")
  [[ ${out#* } == "$BYTES" ]] || { echo "$1 delivered ${out#* } bytes, want $BYTES" >&2; exit 1; }
  echo "${out% *}"
}
hwm_mib() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$REGISTRY_PID/status"; }

# --- push: the three writers take turns, each starting with no dirty pages left behind ---
# A directory the nginx workers may write, on the same file system.
mkdir -p "$WORK/data/images_dir/put"
chmod 0777 "$WORK/data/images_dir/put"
push_times=()
put_times=()
cat_times=()
for i in $(seq 1 "$RUNS"); do
  sync
  push_times+=("$(curl -fsS -o /dev/null -w '%{time_total}' \
    -F "vm_files=@$WORK/src/bench.yaml;filename=bench.yaml" \
    -F "image_files=@$WORK/src/big.img;filename=push$i.img" \
    "$REG/registry/vm?id=bench$i&tag=v1")")
  must_size "$WORK/data/images_dir/push$i.img" "$BYTES"
  [[ $i -lt $RUNS ]] && curl -fsS -o /dev/null -X DELETE "$REG/registry/vm?id=bench$i"
  sync
  put_times+=("$(curl -fsS -o /dev/null -w '%{time_total}' -T "$WORK/src/big.img" "$NGX/put/put$i.img")")
  must_size "$WORK/data/images_dir/put/put$i.img" "$BYTES"
  rm -f "$WORK/data/images_dir/put/put$i.img"
  sync
  start=$(now)
  cat "$WORK/src/big.img" >"$WORK/cat/cat$i.img"
  cat_times+=("$(elapsed "$start" "$(now)")")
  must_size "$WORK/cat/cat$i.img" "$BYTES"
  rm -f "$WORK/cat/cat$i.img"
done
push_hwm=$(hwm_mib)

# --- pull (the last pushed image stays) ---
image="push$RUNS.img"
pull_times=()
ngx_times=()
for i in $(seq 1 "$RUNS"); do
  pull_times+=("$(timed_get "$REG/download/images_dir/$image")")
  ngx_times+=("$(timed_get "$NGX/$image")")
done
pull_hwm=$(hwm_mib)

push=$(best "${push_times[@]}")
put=$(best "${put_times[@]}")
cat_t=$(best "${cat_times[@]}")
pull=$(best "${pull_times[@]}")
ngx=$(best "${ngx_times[@]}")
med() { mibs "$(median "$@")"; }

echo "image: $SIZE_MB MiB, best of $RUNS (medians in brackets)"
printf 'pull   registry %6s [%s] MiB/s  nginx      %6s [%s] MiB/s  ratio %s (goal >= 1.00)\n' \
  "$(mibs "$pull")" "$(med "${pull_times[@]}")" "$(mibs "$ngx")" "$(med "${ngx_times[@]}")" \
  "$(ratio "$ngx" "$pull")"
printf 'push   registry %6s [%s] MiB/s  nginx PUT  %6s [%s] MiB/s  ratio %s (goal >= 1.30)\n' \
  "$(mibs "$push")" "$(med "${push_times[@]}")" "$(mibs "$put")" "$(med "${put_times[@]}")" \
  "$(ratio "$put" "$push")"
printf 'push   registry %6s [%s] MiB/s  cat        %6s [%s] MiB/s  ratio %s (goal >= 0.75)\n' \
  "$(mibs "$push")" "$(med "${push_times[@]}")" "$(mibs "$cat_t")" "$(med "${cat_times[@]}")" \
  "$(ratio "$cat_t" "$push")"
printf 'memory registry peak RSS after pushes %s MiB, after pulls %s MiB (goal < 64)\n' \
  "$push_hwm" "$pull_hwm"

# --- digests and durability: each writer in turn, starting with no dirty pages ---
command -v socat >/dev/null || { echo "socat is required (scripts/install-deps.sh --bench)" >&2; exit 1; }
MAIN_BINARY=${MAIN_BINARY:-$ROOT/../main/build/kivo-registry}
NOSYNC=http://127.0.0.1:18093
MAIN=http://127.0.0.1:18094
REGISTRY_DATA="$WORK/nosync" start_registry 18093 -sync-commits=false
have_main=false
if [[ -x $MAIN_BINARY ]]; then
  REGISTRY_BIN=$MAIN_BINARY REGISTRY_DATA="$WORK/main" start_registry 18094
  have_main=true
fi
mkdir -p "$WORK/socat"
# timed_push url data_dir id: seconds to push the image as version v1 of id, then removes it.
timed_push() {
  local t
  sync
  t=$(curl -fsS -o /dev/null -w '%{time_total}' \
    -F "vm_files=@$WORK/src/bench.yaml;filename=bench.yaml" \
    -F "image_files=@$WORK/src/big.img;filename=$3.img" "$1/registry/vm?id=$3&tag=v1")
  must_size "$2/images_dir/$3.img" "$BYTES"
  curl -fsS -o /dev/null -X DELETE "$1/registry/vm?id=$3"
  echo "$t"
}
# timed_socat port [sync]: seconds for socat to copy the image from a socket into a file (and
# sync the file).
timed_socat() {
  local out="$WORK/socat/copy.img" start t
  sync
  start=$(now)
  socat -b 262144 -u "TCP-LISTEN:$1,reuseaddr,bind=127.0.0.1" "CREATE:$out" &
  local listener=$!
  # A probe would be taken for the copy: the sender retries until the listener is up.
  socat -b 262144 -u "FILE:$WORK/src/big.img" "TCP:127.0.0.1:$1,retry=100,interval=0.02"
  wait "$listener"
  [[ ${2:-} == sync ]] && sync "$out"
  t=$(elapsed "$start" "$(now)")
  must_size "$out" "$BYTES"
  rm -f "$out"
  echo "$t"
}
synced=() unsynced=() main_push=() copy=() copy_sync=()
for i in $(seq 1 "$RUNS"); do
  synced+=("$(timed_push "$REG" "$WORK/data" "durable$i")")
  unsynced+=("$(timed_push "$NOSYNC" "$WORK/nosync" "nosync$i")")
  $have_main && main_push+=("$(timed_push "$MAIN" "$WORK/main" "main$i")")
  copy+=("$(timed_socat 18095)")
  copy_sync+=("$(timed_socat 18096 sync)")
done
echo "digests and durability, $SIZE_MB MiB, medians of $RUNS"
printf 'push   digests+syncs     %6s MiB/s  socat+sync %6s MiB/s  ratio %s (goal >= 0.80)\n' \
  "$(med "${synced[@]}")" "$(med "${copy_sync[@]}")" \
  "$(ratio "$(median "${copy_sync[@]}")" "$(median "${synced[@]}")")"
printf 'push   -sync-commits=false %4s MiB/s  socat      %6s MiB/s  ratio %s (goal >= 0.80)\n' \
  "$(med "${unsynced[@]}")" "$(med "${copy[@]}")" \
  "$(ratio "$(median "${copy[@]}")" "$(median "${unsynced[@]}")")"
if $have_main; then
  printf 'push   -sync-commits=false %4s MiB/s  main today %6s MiB/s  ratio %s (goal >= 0.85)\n' \
    "$(med "${unsynced[@]}")" "$(med "${main_push[@]}")" \
    "$(ratio "$(median "${main_push[@]}")" "$(median "${unsynced[@]}")")"
else
  echo "push   main today: no binary at $MAIN_BINARY (set MAIN_BINARY)"
fi
