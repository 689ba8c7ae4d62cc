#!/usr/bin/env bash
# The service dies (kill -9) in the middle of an upload. Nothing half-written may become
# visible, the dead upload blocks pushes only while its heartbeat is fresh, and the next push
# after that cleans it up and succeeds. The partial image it left is removed at start-up.
source "$(dirname "$0")/lib.sh"
# A heartbeat of one second instead of five: a dead upload blocks the push check for 2 s after
# its last heartbeat and pushes for 4 s, so the script waits seconds, not half a minute.
export KIVO_TEST_HEARTBEAT_INTERVAL=1s
BEAT_MS=1000
start_registry

SRC="$WORK/src"
mkdir -p "$SRC"
write_config T T "committed" "$SRC/T.yaml"
write_config T T "second" "$SRC/T-next.yaml"
make_file "$SRC/small.img" 1000
make_file "$SRC/big.img" $((4 * 1024 * 1024))

push_upload "id=T&tag=v0" "vm_files=$SRC/T.yaml;filename=T.yaml" "image_files=$SRC/small.img;filename=small.img"
check_status "first version" 200

curl -s -o /dev/null --limit-rate 200k -F "vm_files=@$SRC/T-next.yaml;filename=T.yaml" \
  -F "image_files=@$SRC/big.img;filename=big.img" "$URL/registry/vm?id=T&tag=v1" &
client=$!
# The crash comes while the image is being received (its temporary file exists).
wait_until 20 test -e "$DATA/images_dir/big.img.upload" || fail "the image upload did not start"
kill9_registry
wait "$client" 2>/dev/null || true

# --- what the crash left on disk ---
check "upload directory left behind" "$(test -d "$DATA/vm_dir/T/1.upload" && echo yes)" yes
check "partial image not under its name" "$(test -e "$DATA/images_dir/big.img" || echo absent)" absent
check "committed version intact" "$(cat "$DATA/vm_dir/T/0/tag")" v0
check "partial image left under its temporary name" \
  "$(test -e "$DATA/images_dir/big.img.upload" && echo yes)" yes

start_registry
check "temporary image removed at start-up" "$(ls "$DATA/images_dir" | grep -c '\.upload$' || true)" 0

upload_dir="$DATA/vm_dir/T/1.upload"
# beat: a heartbeat of the dead upload now, as if the process had died just after writing it
# (the last one it really wrote is older by the restart). BEAT_AT is its time in milliseconds.
beat() {
  touch "$upload_dir/.progress"
  BEAT_AT=$(date +%s%3N)
}
# beat_within MS: whether at most MS milliseconds have passed since the beat.
beat_within() { (($(date +%s%3N) - BEAT_AT <= $1)); }

req GET "/registry/vm?id=T"
check_json "restarted registry shows committed versions only" '.body.versions | map(.tag)' '["v0"]'
req GET /registry/v2/vm
check_json "detailed listing after the crash" '.body | map(.id)' '["T"]'
req GET "/registry/pull?id=T"
check_json "pull after the crash" '.body | [.number, .tag]' '[0,"v0"]'
req GET /download/images_dir/big.img
check_status "partial image not downloadable" 404

# While the heartbeat is fresh (two periods for the check, four for a push) the dead upload
# counts as running. An answer that comes later than that cannot tell, and says so.
beat
push_check T v1 "big.img" ""
if beat_within $((2 * BEAT_MS - 100)); then
  check_fail "check while the dead upload's heartbeat is fresh" 429 "version upload in progress for vm T"
else
  skip "check while the dead upload's heartbeat is fresh" "answered too late after the heartbeat"
fi
beat
push_upload "id=T&tag=v1" "vm_files=$SRC/T-next.yaml;filename=T.yaml"
if beat_within $((4 * BEAT_MS - 100)); then
  check_fail "push while the dead upload's heartbeat is fresh" 400 "version upload in progress for vm T"
else
  skip "push while the dead upload's heartbeat is fresh" "answered too late after the heartbeat"
fi

# Four heartbeats after the last one the upload counts as dead. Letting that time pass is what
# is tested here, so this wait is on the clock.
rest=$((BEAT_AT + 4 * BEAT_MS + 200 - $(date +%s%3N)))
((rest <= 0)) || sleep "$((rest / 1000)).$(printf '%03d' $((rest % 1000)))"
push_check T v1 "big.img" ""
check_json "check after the heartbeat limit" '[.status, .body.images]' '["OK",{"big.img":false}]'
push_upload "id=T&tag=v1" "vm_files=$SRC/T-next.yaml;filename=T.yaml" "image_files=$SRC/big.img;filename=big.img"
check_status "push after the heartbeat limit" 200
check "stale upload cleaned" "$(cd "$DATA/vm_dir/T" && ls -d */ | tr '\n' ' ')" "0/ 1/ "
check "no temporary image left" "$(ls "$DATA/images_dir" | grep -c '\.upload$' || true)" 0
check "image complete" "$(cmp -s "$DATA/images_dir/big.img" "$SRC/big.img" && echo same)" same
req GET "/registry/vm?id=T"
check_json "versions after the clean-up" '.body.versions | map([.tag, .description])' \
  '[["v0","committed"],["v1","second"]]'

finish
