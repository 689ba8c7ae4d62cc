#!/usr/bin/env bash
# Digests end to end: a push records the SHA-256 of every file, checks the Content-Digest its
# parts announce (a wrong one fails the push and leaves nothing), downloads carry the recorded
# Repr-Digest even after a stored byte went bad, and GET /registry/vm/digests answers the map.
source "$(dirname "$0")/lib.sh"
command -v openssl >/dev/null || { echo "openssl is required" >&2; exit 1; }

TOKEN=digests-root-token-0123456789
METRICS_PORT=$(free_port)
# A scrub reads 3 MiB at 2 MiB a second: long enough to be seen running.
start_registry -enable-auth -root-token="$TOKEN" -enable_metrics -metrics-port="$METRICS_PORT" \
  -scrub-rate=2
AS=(-u "root:$TOKEN")

SRC="$WORK/src"
mkdir -p "$SRC"
write_config d D "digests" "$SRC/d.yaml"
make_file "$SRC/a.img" $((3 * 1024 * 1024 + 17))
make_file "$SRC/c.img" 4096
b64() { openssl dgst -sha256 -binary "$1" | base64 -w0; }
hex() { sha256sum "$1" | cut -d' ' -f1; }
# announce FIELD PATH NAME [DIGEST_OF]: a part with its Content-Digest (of DIGEST_OF, else PATH).
announce() { echo "$1=$2;filename=$3;headers=\"Content-Digest: sha-256=:$(b64 "${4:-$2}"):\""; }

# --- a push whose digests are right ---
push_upload "id=d&tag=v0" "$(announce vm_files "$SRC/d.yaml" d.yaml)" \
  "$(announce image_files "$SRC/a.img" a.img)"
check_status "push with right digests" 200
req GET "/registry/vm/digests?id=d&version=0"
check_status "digests route" 200
check_json "digests of version 0" '.body' \
  "$(jq -cn --arg a "sha256:$(hex "$SRC/a.img")" --arg y "sha256:$(hex "$SRC/d.yaml")" \
    '{"a.img": $a, "d.yaml": $y}')"
req GET "/registry/vm/digests?id=d&tag=nosuch&version=7"
check_status "digests of a version that does not exist" 404
req GET "/registry/vm/digests"
check_fail "digests without id" 400 "missing required argument: id"

req GET /download/images_dir/a.img
check "whole download carries the digest" "$(header Repr-Digest)" "sha-256=:$(b64 "$SRC/a.img"):"
req GET /download/images_dir/a.img -H "Range: bytes=100-199"
check_status "ranged download" 206
check "ranged download carries the whole file's digest" "$(header Repr-Digest)" \
  "sha-256=:$(b64 "$SRC/a.img"):"
req GET "/registry/pull?id=d&version=0"
CONFIG=$(jq -r .body.config_file <<<"$BODY")
req GET "$CONFIG"
check "a version file's download carries its digest" "$(header Repr-Digest)" \
  "sha-256=:$(b64 "$SRC/d.yaml"):"
# The console's view of the same version: each file with kind, size, digest and download path.
req GET "/registry/vm/files?id=d&version=0"
check_json "files of version 0" '.body' "$(jq -cn --arg config "$CONFIG" \
  --arg y "sha256:$(hex "$SRC/d.yaml")" --argjson ysize "$(stat -c %s "$SRC/d.yaml")" \
  --arg a "sha256:$(hex "$SRC/a.img")" --argjson asize "$(stat -c %s "$SRC/a.img")" \
  '[{name: "d.yaml", kind: "config", size: $ysize, digest: $y, path: $config},
    {name: "a.img", kind: "image", size: $asize, digest: $a, path: "/download/images_dir/a.img"}]')"

# --- a held image (empty part) takes the store's digest, and is checked against it ---
push_upload "id=d&tag=v1" "vm_files=$SRC/d.yaml;filename=d.yaml" \
  "$(announce image_files "$EMPTY" a.img "$SRC/a.img")"
check_status "push of a held image with its right digest" 200
req GET "/registry/vm/digests?id=d&tag=v1"
check_json "the held image's digest" '.body["a.img"]' "\"sha256:$(hex "$SRC/a.img")\""

# --- wrong digests fail the push and leave nothing ---
for wrong in image vm held; do
  case $wrong in
    image) parts=("vm_files=$SRC/d.yaml;filename=d.yaml" \
             "$(announce image_files "$SRC/c.img" c.img "$SRC/d.yaml")") name=c.img ;;
    vm) parts=("$(announce vm_files "$SRC/d.yaml" d.yaml "$SRC/c.img")" \
          "image_files=$SRC/c.img;filename=c.img") name=d.yaml ;;
    held) parts=("vm_files=$SRC/d.yaml;filename=d.yaml" \
            "$(announce image_files "$EMPTY" a.img "$SRC/c.img")") name=a.img ;;
  esac
  push_upload "id=d&tag=bad-$wrong" "${parts[@]}"
  check_fail "wrong digest of a $wrong file" 400 "digest mismatch for $name"
  stored_dir vm_dir/d/2 && fail "wrong $wrong digest: version 2 was left behind"
  stored_dir vm_dir/d/2.upload && fail "wrong $wrong digest: its upload was left behind"
  stored images_dir/c.img && fail "wrong $wrong digest: c.img was left in the store"
done
req GET "/registry/vm?id=d"
check_json "two versions remain" '.body.versions | length' 2

# --- a damaged image is still served with the digest it was pushed with ---
cp "$SRC/a.img" "$WORK/bad.img"
printf '\xff' | dd of="$WORK/bad.img" bs=1 seek=1000 conv=notrunc status=none
if [[ "$BACKEND" == s3 ]]; then
  s3_request -o /dev/null -X PUT --data-binary "@$WORK/bad.img" images_dir/a.img
else
  printf '\xff' | dd of="$DATA/images_dir/a.img" bs=1 seek=1000 conv=notrunc status=none
fi
[[ $(stored_cat images_dir/a.img | sha256sum | cut -d' ' -f1) == "$(hex "$WORK/bad.img")" ]] ||
  fail "the stored image was not damaged as planned"
req GET /download/images_dir/a.img
check "a damaged image keeps its recorded digest" "$(header Repr-Digest)" \
  "sha-256=:$(b64 "$SRC/a.img"):"
check "so the client sees the damage" "$(hex "$WORK/body")" "$(hex "$WORK/bad.img")"

# --- a scrub reports exactly the damaged file, and the gauge counts it ---
scrub_done() { req GET /admin/v1/api/scrub && [[ $(jq -r .body.running <<<"$BODY") == false ]]; }
req POST /admin/v1/api/scrub
check_status "scrub started" 202
req POST /admin/v1/api/scrub
check_fail "one scrub at a time" 409 "a scrub is already running"
wait_until 60 scrub_done || fail "the scrub did not finish"
check_json "scrub findings" '[.body.corrupt[] | [.file, .recorded, .computed]]' \
  "$(jq -cn --arg r "sha256:$(hex "$SRC/a.img")" --arg c "sha256:$(hex "$WORK/bad.img")" \
    '[["images_dir/a.img", $r, $c]]')"
check_json "every file checked, none unreadable" '[.body.files_checked, .body.errors]' '[3,[]]'
check "gauge" "$(curl -s "http://127.0.0.1:$METRICS_PORT/metrics" |
  grep '^kivo_registry_scrub_corrupt_files ')" "kivo_registry_scrub_corrupt_files 1"

finish
