#!/usr/bin/env bash
# The kivo client against curl on the same registry and the same bytes:
#   pull: `kivo pull` of a template of four images (digests checked when the registry sends
#         them), against four parallel `curl -o` downloads of the same four files;
#   push: `kivo push` of a new template (check request, a digest per part, the upload), against
#         one `curl -F` upload of the same files.
# Each figure is the median of RUNS runs; the ratios are kivo's time over curl's (goals: pull
# <= 1.0, push <= 1.05). SIZE_MB is the template's size (default 1024).
source "$(dirname "$0")/lib.sh"

KIVO=${KIVO_CLIENT:-$ROOT/build/kivo}
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
IMAGE_BYTES=$((SIZE_MB * 1024 * 1024 / 4))
REG=http://127.0.0.1:18095

SRC="$WORK/src"
mkdir -p "$SRC/images"
for i in 1 2 3 4; do head -c "$IMAGE_BYTES" /dev/urandom >"$SRC/images/img$i.img"; done
printf 'name: bench\ndescription: bench\n' >"$SRC/bench.yaml"
head -c 128 /dev/zero >"$SRC/nvram"

start_registry 18095

now() { date +%s.%N; }
# Each timed run starts with the page cache clean, so that neither side runs while the bytes of
# the run before are still being written back, and with memory that was just touched and freed:
# on a virtual machine, the first write to memory the host has not backed yet costs several
# times the copy, and which side met such memory otherwise depended on the order of the runs.
start() {
  dd if=/dev/zero of=/dev/shm/kivo-bench-warm bs=1M count=$((2 * SIZE_MB)) status=none
  rm -f /dev/shm/kivo-bench-warm
  sync
  now
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
mibs() { awk -v s="$1" -v n="$SIZE_MB" 'BEGIN { printf "%.0f", n / s }'; }

# A template directory whose images carry names of their own (image files are stored once by
# name, so a push of names the registry holds would send nothing): hard links, no copies.
fresh_dir() {  # dir prefix
  mkdir -p "$1/images"
  cp "$SRC/bench.yaml" "$SRC/nvram" "$1/"
  for f in "$SRC"/images/*; do ln "$f" "$1/images/$2-$(basename "$f")"; done
}

# --- push ---
kivo_push=() curl_push=()
for run in $(seq "$RUNS"); do
  fresh_dir "$WORK/k$run" "k$run"
  t0=$(start)
  "$KIVO" --url "$REG" -q push "$WORK/k$run" --id "k$run" --tag v1
  kivo_push+=("$(elapsed "$t0" "$(now)")")

  fresh_dir "$WORK/c$run" "c$run"
  args=(-F "vm_files=@$WORK/c$run/bench.yaml" -F "vm_files=@$WORK/c$run/nvram")
  for f in "$WORK/c$run"/images/*; do args+=(-F "image_files=@$f"); done
  t0=$(start)
  curl -fsS -o /dev/null "${args[@]}" "$REG/registry/vm?id=c$run&tag=v1"
  curl_push+=("$(elapsed "$t0" "$(now)")")
  echo "push run $run: kivo ${kivo_push[-1]}s, curl -F ${curl_push[-1]}s" >&2
done

# --- pull ---
kivo_pull=() curl_pull=()
for run in $(seq "$RUNS"); do
  rm -rf "$WORK/pull"
  t0=$(start)
  "$KIVO" --url "$REG" -q pull k1 "$WORK/pull"
  kivo_pull+=("$(elapsed "$t0" "$(now)")")
  cmp -s "$SRC/images/img1.img" "$WORK/pull/images/k1-img1.img" || { echo "pull differs" >&2; exit 1; }

  rm -rf "$WORK/curl" && mkdir -p "$WORK/curl"
  t0=$(start)
  curls=()
  for i in 1 2 3 4; do
    curl -fsS -o "$WORK/curl/$i.img" "$REG/download/images_dir/k1-img$i.img" &
    curls+=($!)
  done
  wait "${curls[@]}"
  curl_pull+=("$(elapsed "$t0" "$(now)")")
  echo "pull run $run: kivo ${kivo_pull[-1]}s, 4x curl ${curl_pull[-1]}s" >&2
done

kp=$(median "${kivo_pull[@]}") cp_=$(median "${curl_pull[@]}")
ku=$(median "${kivo_push[@]}") cu=$(median "${curl_push[@]}")
echo "template: $SIZE_MB MiB in 4 images, median of $RUNS runs"
echo "pull: kivo ${kp}s ($(mibs "$kp") MiB/s), 4x curl ${cp_}s ($(mibs "$cp_") MiB/s), ratio $(ratio "$kp" "$cp_") (goal <= 1.0)"
echo "push: kivo ${ku}s ($(mibs "$ku") MiB/s), curl -F ${cu}s ($(mibs "$cu") MiB/s), ratio $(ratio "$ku" "$cu") (goal <= 1.05)"
