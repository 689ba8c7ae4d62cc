#!/usr/bin/env bash
# Revert by number, by tag and of the last version, template deletion and the architecture
# change; image files that a remaining version or another template lists must survive.
source "$(dirname "$0")/lib.sh"
start_registry

SRC="$WORK/src"
mkdir -p "$SRC"
for n in s x y z w q; do make_file "$SRC/$n.img" $((1000 + RANDOM)); done

# push_version ID TAG IMAGE... : one version with its configuration and the given images.
push_version() {
  local id=$1 tag=$2 parts=() n
  shift 2
  write_config "$id" "$id" "version $tag" "$SRC/$id.yaml"
  parts+=("vm_files=$SRC/$id.yaml;filename=$id.yaml")
  for n in "$@"; do parts+=("image_files=$SRC/$n;filename=$n"); done
  push_upload "id=$id&tag=$tag" "${parts[@]}"
  [[ "$STATUS" == 200 ]] || fail "push of $id $tag: $STATUS $BODY"
}

tags() {
  req GET "/registry/vm?id=$1"
  jq -c '[.body.versions[]?.tag]' <<<"$BODY"
}

stored_images() {
  local n out=()
  for n in "$@"; do stored "images_dir/$n" && out+=("$n"); done
  echo "${out[*]}"
}

push_version A t0 s.img
push_version A t1 x.img
push_version A t2 y.img
push_version A t3 x.img z.img
push_version A t4 z.img w.img
push_version B b0 s.img z.img

# --- revert by number: versions 2, 3 and 4 go ---
req DELETE "/registry/revert?id=A&version=2"
check_status "revert by number" 200
check "revert answer" "$BODY" '{"status":"OK","message":"","body":null}'
check "revert is not cached" "$(header Cache-Control)" "no-store, must-revalidate"
check "versions left" "$(tags A)" '["t0","t1"]'
check "files kept by remaining versions and by B" "$(stored_images s.img x.img y.img z.img w.img)" \
  "s.img x.img z.img"

# --- revert errors ---
for case in \
  "?version=1|400|missing required argument: id" \
  "?id=A&tag=nosuch|400|Did not find any versions with tag nosuch ,for VM A" \
  "?id=A&version=9|400|Did not find any versions with version number 9 for VM A" \
  "?id=nosuch|404|vm nosuch not found"; do
  IFS='|' read -r query code message <<<"$case"
  req DELETE "/registry/revert$query"
  check_fail "revert $query" "$code" "$message"
done
req DELETE "/registry/revert?id=A&version=x"
check_status "revert with a bad number" 400
check "revert with a bad number message" "$(jq -r .message <<<"$BODY" | cut -c1-30)" \
  "failed to parse version number"
check "errors deleted nothing" "$(tags A)" '["t0","t1"]'

# --- revert by tag; tag_name wins over tag ---
push_version A t2 y.img
push_version A t3 q.img
req DELETE "/registry/revert?id=A&tag_name=t3&tag=t1"
check_status "revert by tag_name" 200
check "tag_name chose the version" "$(tags A)" '["t0","t1","t2"]'
check "file of the reverted version deleted" "$(stored_images q.img y.img)" "y.img"
req DELETE "/registry/revert?id=A&tag=t1"
check_status "revert by tag" 200
check "revert by tag removes later versions too" "$(tags A)" '["t0"]'
check "files of reverted versions deleted" "$(stored_images s.img x.img y.img z.img)" "s.img z.img"

# --- revert with neither: only the last version goes ---
push_version A t1 x.img
push_version A t2 y.img
req DELETE "/registry/revert?id=A"
check_status "revert of the last version" 200
check "only the last version went" "$(tags A)" '["t0","t1"]'

# --- template deletion ---
req DELETE "/registry/vm?id=A"
check_status "delete" 200
check "delete answer" "$BODY" '{"status":"OK","message":"","body":null}'
check "template gone" "$(stored_dir vm_dir/A || echo gone)" gone
check "files of other templates kept" "$(stored_images s.img x.img y.img z.img)" "s.img z.img"
req GET "/registry/vm?id=A"
check_status "deleted template unknown" 404
req GET /registry/vm
check_json "deleted template not listed" '.body' '[{"B":"B"}]'
req DELETE "/registry/vm?id=A"
check_fail "delete of an unknown template" 404 "vm A not found"
req DELETE "/registry/vm"
check_fail "delete needs an id" 400 "missing required argument: id"

# --- architecture change ---
for case in \
  '{"id":"B","arch":"ARM64"}|200|' \
  '{"id":"B"}|400|missing required argument: arch' \
  '{"id":"B","arch":"x86"}|400|arch x86 is invalid. valid options are: arm64, amd64' \
  '{"id":"nosuch","arch":"amd64"}|400|template nosuch does not exist'; do
  IFS='|' read -r body code message <<<"$case"
  req PUT /registry/vm/arch -H 'Content-Type: application/json' --data-binary "$body"
  if [[ $code == 200 ]]; then
    check_status "arch change $body" 200
  else
    check_fail "arch change $body" "$code" "$message"
  fi
done
check "architecture recorded" "$(stored_cat vm_dir/B/arch)" arm64
req PUT /registry/vm/arch --data-binary '{"id":'
check_status "arch change with bad JSON" 400
check "bad JSON message" "$(jq -r .message <<<"$BODY" | cut -c1-22)" "failed to parse json: "
push_upload "id=B&tag=b1&arch=amd64" "vm_files=$SRC/B.yaml;filename=B.yaml"
check_fail "push of another architecture" 400 "can not upload vm with arch amd64 to template B with arch arm64"

finish
