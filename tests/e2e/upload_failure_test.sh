#!/usr/bin/env bash
# Uploads that overlap or break: what others see while an upload runs, a client that goes away
# in the middle of a part, bodies that end without their closing boundary, and two pushes of
# one template at the same moment.
source "$(dirname "$0")/lib.sh"
start_registry

SRC="$WORK/src"
mkdir -p "$SRC"
write_config T T "committed" "$SRC/T.yaml"
write_config T T "uploading" "$SRC/T-next.yaml"
make_file "$SRC/small.img" 1000
make_file "$SRC/big.img" $((2 * 1024 * 1024))

# gone PATH: whether the path no longer exists.
gone() { [[ ! -e "$1" ]]; }

# slow_push ID TAG OUT: pushes big.img at a limited rate in the background; the status goes to OUT.
slow_push() {
  curl -s -o /dev/null -w '%{http_code}' --limit-rate 400k \
    -F "vm_files=@$SRC/T-next.yaml;filename=$1.yaml" -F "image_files=@$SRC/big.img;filename=$1-big.img" \
    "$URL/registry/vm?id=$1&tag=$2" >"$3" &
}

push_upload "id=T&tag=v0" "vm_files=$SRC/T.yaml;filename=T.yaml" "image_files=$SRC/small.img;filename=small.img"
check_status "first version" 200

# --- while an upload runs ---
slow_push T v1 "$WORK/slow.status"
slow_pid=$!
wait_until 5 test -e "$DATA/vm_dir/T/1.upload" || fail "upload directory did not appear"
push_check T v9 "small.img" ""
check_fail "check during an upload" 429 "version upload in progress for vm T"
req DELETE "/registry/revert?id=T"
check_fail "revert during an upload" 429 "version upload in progress for vm T"
push_upload "id=T&tag=v9" "vm_files=$SRC/T.yaml;filename=T.yaml"
check_fail "second upload during an upload" 400 "version upload in progress for vm T"
req GET "/registry/vm?id=T"
check_json "description shows committed versions only" '.body.versions | map(.tag)' '["v0"]'
req GET "/registry/pull?id=T"
check_json "pull skips the upload" '.body | [.number, .tag]' '[0,"v0"]'
req GET "/registry/vm/info?id=T"
check_json "vm info skips the upload" '.body.description' '"committed"'
check "half-written image not under its name" "$(test -e "$DATA/images_dir/T-big.img" || echo absent)" absent
wait "$slow_pid"
check "slow upload" "$(cat "$WORK/slow.status")" 200
req GET "/registry/vm?id=T"
check_json "slow upload committed" '.body.versions | map(.tag)' '["v0","v1"]'

# --- the client goes away in the middle of a part ---
slow_push T v2 "$WORK/abort.status"
abort_pid=$!
# The client leaves while the image is being received (its temporary file exists).
wait_until 5 test -e "$DATA/images_dir/T-big.img.upload" || fail "image upload did not start"
kill "$abort_pid"
wait "$abort_pid" 2>/dev/null || true
wait_until 10 gone "$DATA/vm_dir/T/2.upload" && pass "broken upload rolled back" ||
  fail "broken upload left its upload directory"
check "no temporary image left" "$(ls "$DATA/images_dir" | grep -c '\.upload$' || true)" 0
push_upload "id=T&tag=v2" "vm_files=$SRC/T.yaml;filename=T.yaml"
check_status "push right after a broken upload" 200

# --- bodies that end without their closing boundary roll back ---
# body_without_end NAME TAIL: a multipart body with a configuration part and an image part,
# followed by TAIL instead of the closing boundary.
body_without_end() {
  {
    printf -- '--XX\r\nContent-Disposition: form-data; name="vm_files"; filename="cut.yaml"\r\n\r\n'
    cat "$SRC/T.yaml"
    printf -- '\r\n--XX\r\nContent-Disposition: form-data; name="image_files"; filename="cut.img"\r\n\r\n'
    cat "$SRC/small.img"
    printf -- "$2"
  } >"$WORK/$1"
}
body_without_end inside-part ''
body_without_end after-delimiter '\r\n--XX'
body_without_end after-delimiter-line '\r\n--XX\r\n'
for name in inside-part after-delimiter after-delimiter-line; do
  req POST "/registry/vm?id=cut&tag=v0" -H 'Content-Type: multipart/form-data; boundary=XX' \
    --data-binary "@$WORK/$name"
  check_fail "body ending $name" 500 "Internal server error"
  check "body ending $name left no template" "$(test -e "$DATA/vm_dir/cut" || echo none)" none
done
printf -- '\r\n--XX--\r\n' >>"$WORK/inside-part"
req POST "/registry/vm?id=cut&tag=v0" -H 'Content-Type: multipart/form-data; boundary=XX' \
  --data-binary "@$WORK/inside-part"
check_status "the same body, complete" 200

# --- two pushes of one new template at the same moment ---
slow_push race v0 "$WORK/race1.status"
p1=$!
slow_push race v0b "$WORK/race2.status"
p2=$!
wait "$p1" "$p2" || true
check "one push wins, the other is refused" \
  "$(cat "$WORK/race1.status" "$WORK/race2.status" | fold -w3 | sort | tr '\n' ' ')" "200 400 "
check "one version committed" "$(cd "$DATA/vm_dir/race" && ls -d */ | tr '\n' ' ')" "0/ "

finish
