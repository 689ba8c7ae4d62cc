#!/usr/bin/env bash
# Downloads as a pulling client makes them: whole files, single and multiple byte ranges,
# unsatisfiable ranges, HEAD, and paths that name nothing readable.
source "$(dirname "$0")/lib.sh"
start_registry

SRC="$WORK/src"
mkdir -p "$SRC"
make_file "$SRC/a.img" 300000
write_config tpl Tpl "d" "$SRC/tpl.yaml"
push_upload "id=tpl&tag=v1" "vm_files=$SRC/tpl.yaml;filename=tpl.yaml" \
  "image_files=$SRC/a.img;filename=a.img"
check_status "push" 200

# whole file
STATUS=$(curl -s -o "$WORK/whole" -D "$WORK/headers" -w '%{http_code}' "$URL/download/images_dir/a.img")
HEADERS=$(tr -d '\r' <"$WORK/headers")
check "whole download status" "$STATUS" 200
check "whole download bytes" "$(cmp -s "$WORK/whole" "$SRC/a.img" && echo same)" same
check "whole download type" "$(header Content-Type)" application/octet-stream
check "whole download length" "$(header Content-Length)" 300000
check "ranges offered" "$(header Accept-Ranges)" bytes
check "no validators" "$(header Last-Modified)$(header ETag)" ""

# one range
STATUS=$(curl -s -o "$WORK/part" -D "$WORK/headers" -w '%{http_code}' -H 'Range: bytes=0-99' \
  "$URL/download/images_dir/a.img")
HEADERS=$(tr -d '\r' <"$WORK/headers")
check "range status" "$STATUS" 206
check "range bytes" "$(cmp -s "$WORK/part" <(head -c 100 "$SRC/a.img") && echo same)" same
check "range header" "$(header Content-Range)" "bytes 0-99/300000"
STATUS=$(curl -s -o "$WORK/part" -w '%{http_code}' -H 'Range: bytes=-1000' "$URL/download/images_dir/a.img")
check "suffix range" "$STATUS:$(cmp -s "$WORK/part" <(tail -c 1000 "$SRC/a.img") && echo same)" "206:same"
STATUS=$(curl -s -o "$WORK/part" -w '%{http_code}' -H 'Range: bytes=299990-' "$URL/download/images_dir/a.img")
check "open range" "$STATUS:$(cmp -s "$WORK/part" <(tail -c 10 "$SRC/a.img") && echo same)" "206:same"

# resuming an interrupted download
head -c 123456 "$SRC/a.img" >"$WORK/resumed"
curl -s -C - -o "$WORK/resumed" "$URL/download/images_dir/a.img"
check "resumed download" "$(cmp -s "$WORK/resumed" "$SRC/a.img" && echo same)" same

# several ranges: a multipart/byteranges body
STATUS=$(curl -s -o "$WORK/multi" -D "$WORK/headers" -w '%{http_code}' \
  -H 'Range: bytes=0-9,1000-1009' "$URL/download/images_dir/a.img")
HEADERS=$(tr -d '\r' <"$WORK/headers")
check "multi-range status" "$STATUS" 206
type=$(header Content-Type)
check "multi-range type" "${type%%;*}" multipart/byteranges
boundary=${type#*boundary=}
parts=$(grep -ac -- "--$boundary" "$WORK/multi")
check "multi-range has two parts and a closing boundary" "$parts" 3
check "multi-range part headers" "$(tr -d '\r' <"$WORK/multi" | grep -a '^Content-Range' | tr '\n' ' ')" \
  "Content-Range: bytes 0-9/300000 Content-Range: bytes 1000-1009/300000 "
check "multi-range length header matches" "$(header Content-Length)" "$(stat -c %s "$WORK/multi")"

# unsatisfiable
req GET /download/images_dir/a.img -H 'Range: bytes=300000-300100'
check_status "unsatisfiable range" 416
check "unsatisfiable range header" "$(header Content-Range)" "bytes */300000"

# conditional headers never give 304
req GET /download/images_dir/a.img -H 'If-Modified-Since: Wed, 01 Jan 2100 00:00:00 GMT' -H 'If-None-Match: *'
check_status "no 304" 200

# HEAD
raw_head /download/images_dir/a.img
check "head status" "$(head -n1 <<<"$RAW_HEAD")" "HTTP/1.1 200 OK"
check "head length" "$(grep -i '^content-length:' <<<"$RAW_HEAD" | cut -d' ' -f2)" 300000
check "head sends no body" "$RAW_EXTRA" 0

# a version's own files
req GET /download/vm_dir/tpl/0/tpl.yaml
check "version file" "$BODY" "$(cat "$SRC/tpl.yaml")"

# paths that name nothing readable
req GET /download/nosuchstore/x
check_fail "unknown store" 404 "no such backend/store nosuchstore"
req GET /download/images_dir
check_fail "store name alone" 404 "not enough paths in [images_dir]"
req GET /download/images_dir/missing.img
check_status "missing file" 404
req GET /download/vm_dir/tpl
check_status "a directory is not a file" 404
req GET "/download/images_dir/..%2fvm_dir%2ftpl%2f0%2ftpl.yaml"
check "path leaving its store is not served" "$([[ $STATUS != 200 ]] && echo refused)" refused

# several clients at once, each with its own stream
clients=()
for i in 1 2 3 4; do
  curl -s -o "$WORK/par$i" -H "Range: bytes=$((i * 1000))-$((i * 1000 + 49999))" \
    "$URL/download/images_dir/a.img" &
  clients+=($!)
done
wait "${clients[@]}"
same=0
for i in 1 2 3 4; do
  cmp -s "$WORK/par$i" <(tail -c +$((i * 1000 + 1)) "$SRC/a.img" | head -c 50000) && same=$((same + 1))
done
check "parallel ranged downloads" "$same" 4

finish
