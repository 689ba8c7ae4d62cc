#!/usr/bin/env bash
# Answers to requests the registry refuses: missing or unusable ids, bad architectures, bodies
# that are not multipart, too little space; and parts of an upload that are skipped.
source "$(dirname "$0")/lib.sh"
start_registry

SRC="$WORK/src"
mkdir -p "$SRC"
write_config T T "d" "$SRC/T.yaml"
make_file "$SRC/a.img" 5000

vm_dir_entries() { ls -A "$DATA/vm_dir" 2>/dev/null | tr '\n' ' '; }

# --- the id is required everywhere ---
for case in "GET /registry/vm/info" "GET /registry/pull" "DELETE /registry/vm" \
  "DELETE /registry/revert" "POST /registry/vm/head" "POST /registry/vm"; do
  read -r method path <<<"$case"
  req "$method" "$path?id=" -F "vm_files=@$SRC/T.yaml;filename=T.yaml"
  check_fail "$case without id" 400 "missing required argument: id"
done

# --- ids that cannot name a template directory are refused before anything is written ---
for id in . .. "..%2F..%2Fescape" "a%2Fb" "a%5Cb" "a%00b"; do
  push_check "$id" v1 "a.img" ""
  check_status "check with id $id" 400
  check "check with id $id message" "$(jq -r .message <<<"$BODY" | cut -c1-13)" "invalid vm id"
  push_upload "id=$id&tag=v1" "vm_files=$SRC/T.yaml;filename=T.yaml" \
    "image_files=$SRC/a.img;filename=a.img"
  check_status "upload with id $id" 400
  check "upload with id $id message" "$(jq -r .message <<<"$BODY" | cut -c1-13)" "invalid vm id"
  for case in "GET /registry/vm" "GET /registry/vm/info" "GET /registry/pull" \
    "DELETE /registry/vm" "DELETE /registry/revert"; do
    read -r method path <<<"$case"
    req "$method" "$path?id=$id"
    check_status "$case with id $id" 400
  done
done
check "nothing written for refused ids" "$(vm_dir_entries)$(ls -A "$DATA" | grep -v -e vm_dir -e '^files$' | tr '\n' ' ')" ""
check "no escape" "$(test -e "$WORK/escape" || echo none)" none

# --- architecture ---
push_upload "id=T&tag=v1&arch=x86" "vm_files=$SRC/T.yaml;filename=T.yaml"
check_fail "unknown architecture" 400 "vm architecture x86 is invalid. Valid architectures are: arm64, amd64"
check "nothing written for a bad architecture" "$(vm_dir_entries)" ""

# --- bodies that are not multipart ---
req POST "/registry/vm?id=T&tag=v1" -H 'Content-Type: text/plain' --data-binary 'hello'
check_fail "upload that is not multipart" 500 "Internal server error"
req POST "/registry/vm/head?id=T" -H 'Content-Type: text/plain' --data-binary 'hello'
check_fail "check that is not multipart" 500 "Internal server error"
check "nothing written for a body that is not multipart" "$(vm_dir_entries)" ""

# --- too little space: the client sees a fixed text and nothing is written ---
# The client announces its body and waits for the go-ahead, as large uploads do.
printf 'x' >"$SRC/small"
req POST "/registry/vm?id=T&tag=v1" -H 'Content-Type: multipart/form-data; boundary=XX' \
  -H 'Content-Length: 999999999999999999' -H 'Expect: 100-continue' --expect100-timeout 30 \
  --data-binary "@$SRC/small" --max-time 10
check_fail "upload larger than the free space" 507 "insufficient storage free space"
check "nothing written for too large an upload" "$(vm_dir_entries)" ""

# --- an answer decided by the headers alone comes before any body byte is sent ---
# headers_only PATH LENGTH: sends a push's headers announcing LENGTH body bytes, sends none of
# them, and prints the status line that arrives within 5 s (empty when none does).
headers_only() {
  exec 3<>"/dev/tcp/127.0.0.1/$PORT"
  printf 'POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XX\r\nContent-Length: %s\r\n\r\n' \
    "$1" "$2" >&3
  local line=""
  IFS= read -r -t 5 line <&3 || true
  exec 3<&-
  printf '%s' "${line%$'\r'}"
}
check "bad id answered before the body" "$(headers_only "/registry/vm?id=a%2Fb&tag=v1" 1000)" \
  "HTTP/1.1 400 Bad Request"
check "too little space answered before the body" \
  "$(headers_only "/registry/vm?id=T&tag=v1" 999999999999999999)" "HTTP/1.1 507 Insufficient Storage"
# A push that sends its headers and pauses holds the template; a second one is refused at once.
exec 4<>"/dev/tcp/127.0.0.1/$PORT"
printf 'POST /registry/vm?id=T&tag=v1 HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XX\r\nContent-Length: 100000\r\n\r\n--XX\r\n' >&4
wait_until 20 test -d "$DATA/vm_dir/T/0.upload" && pass "first push under way" ||
  fail "first push under way"
check "busy template answered before the body" \
  "$(headers_only "/registry/vm?id=T&tag=v9" 1000)" "HTTP/1.1 400 Bad Request"
exec 4<&-
wait_until 20 test ! -e "$DATA/vm_dir/T" && pass "paused push rolled back" ||
  fail "paused push rolled back"

# --- a chunked upload has no length to check and is accepted ---
req POST "/registry/vm?id=T&tag=v1" -H 'Transfer-Encoding: chunked' \
  -F "vm_files=@$SRC/T.yaml;filename=T.yaml" -F "image_files=@$SRC/a.img;filename=a.img"
check_status "chunked upload" 200

# --- parts without a file name, or with an unknown field name, are skipped ---
printf 'other' >"$SRC/o.txt"
req POST "/registry/vm?id=T&tag=v2" -F "vm_files=@$SRC/T.yaml;filename=T.yaml" \
  -F "vm_files=no file name" -F "other=@$SRC/o.txt;filename=o.txt" \
  -F "image_files=plain text"
check_status "upload with skipped parts" 200
check "only the named file part was stored" "$(ls "$DATA/vm_dir/T/1")" "$(printf 'T.yaml\ndigests\nimages\nlast_push\nsize.cache\nstate_files\ntag')"
check "no image listed" "$(cat "$DATA/vm_dir/T/1/images")" ""

# --- a file name is reduced to its last element ---
req POST "/registry/vm?id=T&tag=v3" -F "vm_files=@$SRC/T.yaml;filename=T.yaml" \
  -F "image_files=@$SRC/a.img;filename=../../evil.img"
check_status "upload with a path in a file name" 200
check "file stored under its last element" \
  "$(test -e "$DATA/images_dir/evil.img" && test ! -e "$WORK/evil.img" && echo inside)" inside

# --- an image the store lacks sent as an empty part fails the upload and rolls it back ---
req POST "/registry/vm?id=T&tag=v4" -F "vm_files=@$SRC/T.yaml;filename=T.yaml" \
  -F "image_files=@$EMPTY;filename=never-sent.img"
check_fail "empty part for a missing image" 500 "Internal server error"
check "failed upload rolled back" "$(cd "$DATA/vm_dir/T" && ls -d */ | tr '\n' ' ')" "0/ 1/ 2/ "

# --- unknown routes and methods are the router's ---
req GET /registry/nosuch
check_status "unknown route" 404
req PATCH /registry/vm
check_status "unknown method" 405

finish
