#!/usr/bin/env bash
# Pushes whose connection breaks off inside an image, of a new image and of one the store already
# holds, and a stop of the registry in the middle of one: the image under its name stays as it
# was (absent, or with its old bytes), the push check and the download say so, no unfinished
# upload is left in the store, and the files the broken push completed before are removed again.
source "$(dirname "$0")/lib.sh"
command -v python3 >/dev/null || { echo "python3 is required" >&2; exit 1; }

MIB=$((1024 * 1024))
FLAGS=(-graceful-shutdown-timeout=1s)
# Parts of 5 MiB, so that a 12 MiB image goes up in three of them.
[[ "$BACKEND" == s3 ]] && FLAGS+=(-backend-s3-upload-part-size=$((5 * MIB)))
start_registry "${FLAGS[@]}"

SRC="$WORK/src"
mkdir -p "$SRC"
write_config base Base "base" "$SRC/base.yaml"
make_file "$SRC/old.img" $((12 * MIB))
make_file "$SRC/other.img" $((12 * MIB))
make_file "$SRC/first.img" 1000
SIZE=$((12 * MIB))

push_upload "id=base&tag=v0" "vm_files=$SRC/base.yaml;filename=base.yaml" \
  "image_files=$SRC/old.img;filename=old.img"
check_status "first version" 200
OLD_SUM=$(sha256sum <"$SRC/old.img")

# cut_push NAME BYTES: pushes version v1 of base with first.img, then other.img's bytes under
# NAME, and half-closes the connection after BYTES bytes of that image. Sets STATUS to the answer's
# status ("none" when no answer came).
cut_push() {
  local body="$WORK/cut-body" prefix
  {
    printf -- '--XX\r\nContent-Disposition: form-data; name="vm_files"; filename="base.yaml"\r\n\r\n'
    cat "$SRC/base.yaml"
    printf -- '\r\n--XX\r\nContent-Disposition: form-data; name="image_files"; filename="first.img"\r\n\r\n'
    cat "$SRC/first.img"
    printf -- '\r\n--XX\r\nContent-Disposition: form-data; name="image_files"; filename="%s"\r\n\r\n' "$1"
  } >"$body"
  prefix=$(stat -c %s "$body")
  { cat "$SRC/other.img"; printf -- '\r\n--XX--\r\n'; } >>"$body"
  STATUS=$(python3 - "$PORT" "$body" $((prefix + $2)) <<'PY'
import socket, sys
port, path, cut = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
body = open(path, "rb").read()
s = socket.create_connection(("127.0.0.1", port), timeout=60)
s.sendall(b"POST /registry/vm?id=base&tag=v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          b"Content-Type: multipart/form-data; boundary=XX\r\n"
          b"Content-Length: %d\r\n\r\n" % len(body) + body[:cut])
s.shutdown(socket.SHUT_WR)
answer = b""
try:
    while chunk := s.recv(65536):
        answer += chunk
except OSError:
    pass
print(answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/") else "none")
PY
  )
}

# no_unfinished_uploads: the store holds no upload that was neither finished nor aborted.
no_unfinished_uploads() {
  if [[ "$BACKEND" == s3 ]]; then
    local listing
    listing=$(s3_request "?uploads=")
    [[ "$listing" == *"<ListMultipartUploadsResult"* && "$listing" != *"<Upload>"* ]]
  else
    ! ls "$DATA/images_dir" | grep -q '\.upload$'
  fi
}

# check_untouched CASE NAME: NAME is stored as before the broken push (old.img with its bytes,
# any other name not at all), and so are the check answer and the download; the push left
# nothing else behind.
check_untouched() {
  local case=$1 name=$2
  if [[ "$name" == old.img ]]; then
    check "$case: stored bytes kept" "$(stored_cat images_dir/old.img | sha256sum)" "$OLD_SUM"
    req GET "/download/images_dir/old.img"
    check "$case: download serves the old bytes" "$(sha256sum <"$WORK/body")" "$OLD_SUM"
  else
    check "$case: nothing stored" "$(stored "images_dir/$name" && echo stored || echo absent)" absent
    req GET "/download/images_dir/$name"
    check_status "$case: no download" 404
  fi
  push_check base v1 "old.img $name first.img" ""
  check_json "$case: check answer" '.body.images' \
    "$(jq -cnS --arg n "$name" '{"first.img": false, "old.img": true} + {($n): ($n == "old.img")}')"
  check "$case: completed file of the push removed" \
    "$(stored images_dir/first.img && echo stored || echo absent)" absent
  check "$case: no unfinished upload" "$(no_unfinished_uploads && echo none || echo some)" none
  req GET "/registry/pull?id=base"
  check_json "$case: no version added" '.body.number' 0
}

# Inside the first part, after one and after two parts went up, and after every byte of the
# image but before its delimiter.
CUTS=(1000 $((5 * MIB + 1000)) $((10 * MIB + 1000)) "$SIZE")
for name in new.img old.img; do
  for cut in "${CUTS[@]}"; do
    cut_push "$name" "$cut"
    check "$name cut after $cut: push fails" "$STATUS" 500
    check_untouched "$name cut after $cut" "$name"
  done
done
# A new image whose part ended at its delimiter is whole, but the push it belongs to failed.
cut_push new.img $((SIZE + 6))
check "new.img cut after its delimiter: push fails" "$STATUS" 500
check_untouched "new.img cut after its delimiter" new.img

# A push that refers to the image the broken push never finished is refused.
push_upload "id=base&tag=v1" "vm_files=$SRC/base.yaml;filename=base.yaml" \
  "image_files=$EMPTY;filename=new.img"
check_status "empty part for the unfinished image" 500

# --- the registry stops in the middle of an image ---
curl -s -o /dev/null --limit-rate 1M -F "vm_files=@$SRC/base.yaml;filename=base.yaml" \
  -F "image_files=@$SRC/other.img;filename=new.img" "$URL/registry/vm?id=base&tag=v1" &
# in_progress: the image is being received and, on S3, a part of it went up.
in_progress() {
  if [[ "$BACKEND" == s3 ]]; then
    s3_request "?uploads=" | grep -q '<Key>images_dir/new.img</Key>'
  else
    [[ -e "$DATA/images_dir/new.img.upload" ]]
  fi
}
wait_until 20 in_progress || fail "the image upload did not start"
stop_registry
start_registry "${FLAGS[@]}"
check_untouched "stop during an upload" new.img

finish
