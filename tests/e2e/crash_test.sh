#!/usr/bin/env bash
# The service dies (kill -9) in the middle of an upload. Nothing half-written may become
# visible, the dead upload blocks pushes only while its heartbeat is fresh, and the next push
# after that cleans it up and succeeds. The partial image it left is removed at start-up.
source "$(dirname "$0")/lib.sh"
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
for i in $(seq 1 100); do
  [[ -e "$DATA/images_dir/big.img.upload" ]] && break
  sleep 0.05
done
sleep 1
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

# The dead upload's last sign of life: the later of its heartbeat file and its directory, read
# after the restart, since start-up may still add files to the directory.
upload_dir="$DATA/vm_dir/T/1.upload"
last_beat=$( (stat -c %Y "$upload_dir" "$upload_dir/.progress" 2>/dev/null || true) | sort -n | tail -n1)
req GET "/registry/vm?id=T"
check_json "restarted registry shows committed versions only" '.body.versions | map(.tag)' '["v0"]'
req GET /registry/v2/vm
check_json "detailed listing after the crash" '.body | map(.id)' '["T"]'
req GET "/registry/pull?id=T"
check_json "pull after the crash" '.body | [.number, .tag]' '[0,"v0"]'
req GET /download/images_dir/big.img
check_status "partial image not downloadable" 404

if (($(date +%s) < last_beat + 9)); then
  push_check T v1 "big.img" ""
  check_fail "check while the dead upload's heartbeat is fresh" 429 "version upload in progress for vm T"
fi
if (($(date +%s) < last_beat + 19)); then
  push_upload "id=T&tag=v1" "vm_files=$SRC/T-next.yaml;filename=T.yaml"
  check_fail "push while the dead upload's heartbeat is fresh" 400 "version upload in progress for vm T"
fi

# four heartbeats (20 s) after the last one the upload counts as dead
wait_until=$((last_beat + 22))
while (($(date +%s) < wait_until)); do sleep 0.5; done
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
