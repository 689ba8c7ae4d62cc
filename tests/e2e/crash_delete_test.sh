#!/usr/bin/env bash
# The service dies (kill -9) at several moments of a revert and of a template deletion of a
# template with a few hundred versions. After every restart each listed version is whole (its
# record reads and every image it lists downloads with its content), the numbering has no gaps,
# and once the operation is repeated no image is left that no version lists.
source "$(dirname "$0")/lib.sh"

N=300
# Moments of the kill after the request is sent: some before the service has started on it,
# some while versions leave sight or shared files are released, some after it finished.
REVERT_DELAYS=(0.03 0.06 0.08 0.1 0.15)
DELETE_DELAYS=(0.005 0.01 0.02 0.03 0.05)

# A store written in the on-disk layout: T with N versions, each listing its own image and one
# of ten shared ones; U with three versions listing two of the shared images and its own.
build_store() {
  rm -rf "$DATA"
  mkdir -p "$DATA/vm_dir" "$DATA/images_dir" "$DATA/state_file_dir"
  local i d
  mkdir -p $(printf "$DATA/vm_dir/T/%d " $(seq 0 $((N - 1))))
  for i in $(seq 0 $((N - 1))); do
    d="$DATA/vm_dir/T/$i"
    printf 't%d' "$i" >"$d/tag"
    printf 'name: T\ndescription: v%d\n' "$i" >"$d/T.yaml"
    printf 'own%d.img\nshared%d.img\n' "$i" $((i % 10)) >"$d/images"
    : >"$d/state_files"
    echo "own$i.img" >"$DATA/images_dir/own$i.img"
  done
  for i in $(seq 0 9); do echo "shared$i.img" >"$DATA/images_dir/shared$i.img"; done
  for i in 0 1 2; do
    d="$DATA/vm_dir/U/$i"
    mkdir -p "$d"
    printf 'u%d' "$i" >"$d/tag"
    printf 'name: U\ndescription: u%d\n' "$i" >"$d/U.yaml"
    printf 'shared0.img\nshared5.img\nu.img\n' >"$d/images"
    : >"$d/state_files"
  done
  echo u.img >"$DATA/images_dir/u.img"
}

# listed_images ID: the image names the template's versions list; checks that the record reads
# and that the versions are numbered 0, 1, ... without gaps. Nothing for a deleted template.
listed_images() {
  req GET "/registry/vm?id=$1"
  if [[ "$STATUS" == 404 && "$BODY" == *"vm $1 not found"* ]]; then return; fi
  [[ "$STATUS" == 200 ]] || { fail "record of $1 after a crash: $STATUS $BODY"; return; }
  local numbers want
  numbers=$(jq -c '[.body.versions[].number]' <<<"$BODY")
  want=$(jq -c '[range(0; .body.versions | length)]' <<<"$BODY")
  [[ "$numbers" == "$want" ]] || fail "$1 numbered with gaps: $numbers"
  jq -r '.body.versions[].images[]' <<<"$BODY"
}

# check_whole WHAT: every listed version of T and U downloads whole; the listing answers.
check_whole() {
  local names name status bad=0 args=()
  names=$( (listed_images T; listed_images U) | sort -u)
  rm -rf "$WORK/got" && mkdir -p "$WORK/got"
  # One client for all downloads: a process per image is most of this test's time.
  for name in $names; do args+=(-o "$WORK/got/$name" "$URL/download/images_dir/$name"); done
  if ((${#args[@]})); then
    while read -r status; do
      [[ "$status" == 200 ]] || bad=$((bad + 1))
    done < <(curl -s -w '%{http_code}\n' "${args[@]}")
  fi
  for name in $names; do
    [[ -f "$WORK/got/$name" && "$(<"$WORK/got/$name")" == "$name" ]] || bad=$((bad + 1))
  done
  check "$1: images of listed versions" "$bad" 0
  req GET "/registry/v2/vm"
  check_status "$1: detailed listing" 200
  check "$1: U untouched" "$(listed_images U | sort -u | tr '\n' ' ')" "shared0.img shared5.img u.img "
}

# check_no_orphans WHAT: the image store holds exactly what the listed versions name, and no
# hidden leftovers remain.
check_no_orphans() {
  check "$1: no orphans" "$(ls "$DATA/images_dir" | sort | tr '\n' ' ')" \
    "$( (listed_images T; listed_images U) | sort -u | tr '\n' ' ')"
  check "$1: no leftovers" "$(find "$DATA/vm_dir" -name '.*' | wc -l)" 0
}

# crash_during METHOD PATH DELAY: sends the request, kills the service DELAY seconds later.
crash_during() {
  curl -s -o /dev/null -X "$1" "$URL$2" &
  local client=$!
  sleep "$3"  # the moment of the crash is what each round varies, not a wait for something
  kill9_registry
  wait "$client" 2>/dev/null || true
  echo "killed after $3s: $(find "$DATA/vm_dir" -mindepth 1 -maxdepth 2 -name '.*' | wc -l) hidden" \
    "and $(ls "$DATA/vm_dir/T" 2>/dev/null | wc -l) visible directories of T," \
    "$(ls "$DATA/images_dir" | wc -l) images"
}

# --- revert: each round cuts fifty more versions and is killed at another moment ---
build_store
cut=$N
for delay in "${REVERT_DELAYS[@]}"; do
  start_registry
  check_whole "revert, before the cut to $((cut - 50))"
  cut=$((cut - 50))
  crash_during DELETE "/registry/revert?id=T&version=$cut" "$delay"
done
start_registry
check_whole "revert, after the last crash"
req DELETE "/registry/revert?id=T&version=$((cut - 50))"
check_status "revert to the end" 200
check "versions left" "$(listed_images T >/dev/null; jq '.body.versions | length' <<<"$BODY")" \
  $((cut - 50))
check_no_orphans "revert"
stop_registry

# --- template deletion, killed at each moment of its own ---
for delay in "${DELETE_DELAYS[@]}"; do
  build_store
  start_registry
  crash_during DELETE "/registry/vm?id=T" "$delay"
  start_registry
  check_whole "delete killed after ${delay}s"
  req DELETE "/registry/vm?id=T"
  [[ "$STATUS" == 200 || "$STATUS" == 404 ]] || fail "repeated delete: $STATUS $BODY"
  check_no_orphans "delete killed after ${delay}s"
  stop_registry
done

finish
