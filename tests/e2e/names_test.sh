#!/usr/bin/env bash
# Names a client chooses against the names the store keeps for itself: ids the listing would
# hide, ids too long for any directory, file names that name no file, collide with the store's
# own files or hold control characters, names too long for their temporary name; a file sent
# twice, a body with no part; and a vm_dir that cannot be listed.
source "$(dirname "$0")/lib.sh"
start_registry

SRC="$WORK/src"
mkdir -p "$SRC"
write_config T T "d" "$SRC/T.yaml"
make_file "$SRC/a.img" 5000
make_file "$SRC/b.img" 300

vm_dir_entries() { ls -A "$DATA/vm_dir" 2>/dev/null | tr '\n' ' '; }
versions_of() { (cd "$DATA/vm_dir/$1" 2>/dev/null && ls -d -- */ 2>/dev/null | tr '\n' ' ') || true; }
temporaries() { find "$DATA" -name '*.upload' | wc -l; }

# --- ids that a listing of the templates would leave out are refused like other unsafe ids ---
for id in .t .hidden arch size.cache tmpsize_1; do
  push_check "$id" v1 "a.img" ""
  check_fail "check with id $id" 400 "invalid vm id \"$id\""
  push_upload "id=$id&tag=v1" "vm_files=$SRC/T.yaml;filename=T.yaml"
  check_fail "upload with id $id" 400 "invalid vm id \"$id\""
  req GET "/registry/vm?id=$id"
  check_fail "description with id $id" 400 "invalid vm id \"$id\""
done
# Ids holding a control character, sent percent-encoded: the message quotes them escaped.
for pair in 'a%0Ab a\nb' 'a%09b a\tb' 'a%0D a\r'; do
  read -r id quoted <<<"$pair"
  push_check "$id" v1 "a.img" ""
  check_fail "check with id $id" 400 "invalid vm id \"$quoted\""
  push_upload "id=$id&tag=v1" "vm_files=$SRC/T.yaml;filename=T.yaml"
  check_fail "upload with id $id" 400 "invalid vm id \"$quoted\""
  req GET "/registry/vm?id=$id"
  check_fail "description with id $id" 400 "invalid vm id \"$quoted\""
done
check "nothing written for ids the listing hides" "$(vm_dir_entries)" ""

# --- an id too long for any directory is simply not there ---
long_id=$(printf 'x%.0s' $(seq 1 300))
push_check "$long_id" v1 "a.img" ""
check_status "check with a 300-character id (a new template)" 200
check_json "check with a 300-character id answers the stores" '.body.images' '{"a.img":false}'
req GET "/registry/vm?id=$long_id"
check_status "description of a 300-character id" 404
push_upload "id=$long_id&tag=v1" "vm_files=$SRC/T.yaml;filename=T.yaml"
check_status "upload with a 300-character id" 400
check "upload with a 300-character id message" "$(jq -r .message <<<"$BODY" | cut -c1-31)" \
  "failed to init new version for "

# --- file names that name no file fail the push and roll it back ---
for name in .. . /; do
  for field in vm_files image_files state_files; do
    push_upload "id=dots&tag=v1" "vm_files=$SRC/T.yaml;filename=T.yaml" \
      "$field=$SRC/b.img;filename=$name"
    check_fail "$field named '$name'" 500 "Internal server error"
  done
done
check "pushes with such names left no template" "$(test -e "$DATA/vm_dir/dots" || echo none)" none

# --- names the store uses for itself, and names with control characters, are refused ---
push_upload "id=T&tag=v0" "vm_files=$SRC/T.yaml;filename=T.yaml" \
  "image_files=$SRC/a.img;filename=a.img"
check_status "first version" 200
for part in "image_files;disk.img.upload" "state_files;s.upload" "vm_files;images" \
  "vm_files;state_files" "vm_files;tag" "vm_files;last_push" "vm_files;.progress" \
  "vm_files;size.cache" "vm_files;x.upload"; do
  IFS=';' read -r field name <<<"$part"
  push_upload "id=T&tag=v1" "vm_files=$SRC/T.yaml;filename=T.yaml" "$field=$SRC/b.img;filename=$name"
  check_fail "$field named $name" 500 "Internal server error"
done
# A name given in the extended form, holding a line break.
{
  printf -- '--XX\r\nContent-Disposition: form-data; name="vm_files"; filename="T.yaml"\r\n\r\n'
  cat "$SRC/T.yaml"
  printf -- "\r\n--XX\r\nContent-Disposition: form-data; name=\"image_files\"; filename*=UTF-8''a%%0Ab\r\n\r\n"
  cat "$SRC/b.img"
  printf -- '\r\n--XX--\r\n'
} >"$WORK/newline-body"
req POST "/registry/vm?id=T&tag=v1" -H 'Content-Type: multipart/form-data; boundary=XX' \
  --data-binary "@$WORK/newline-body"
check_fail "image name holding a line break" 500 "Internal server error"
check "refused pushes were rolled back" "$(versions_of T)" "0/ "
check "refused names left no files" \
  "$(cd "$DATA" && find images_dir state_file_dir -type f 2>/dev/null | sort | tr '\n' ' ')" \
  "images_dir/.sha256/a.img images_dir/a.img "
check "no temporary file left" "$(temporaries)" 0
req GET "/registry/pull?id=T"
check_json "the template still pulls its one version" '.body | [.number, .tag, (.images|keys)]' '[0,"v0",["a.img"]]'

# --- image names too long for their temporary name get a clear 400 ---
name248=$(printf 'n%.0s' $(seq 1 248))
name249=$(printf 'n%.0s' $(seq 1 249))
push_upload "id=T&tag=v1" "vm_files=$SRC/T.yaml;filename=T.yaml" "image_files=$SRC/b.img;filename=$name249"
check_fail "image name of 249 bytes" 400 "file name \"$name249\" is too long: at most 248 bytes"
check "too long a name rolled back" "$(versions_of T)" "0/ "
push_upload "id=T&tag=v1" "vm_files=$SRC/T.yaml;filename=T.yaml" "image_files=$SRC/b.img;filename=$name248"
check_status "image name of 248 bytes" 200
check "the 248-byte name is stored" "$(cmp -s "$SRC/b.img" "$DATA/images_dir/$name248" && echo same)" same

# --- the same image twice in one push is listed and counted once ---
push_upload "id=twice&tag=v0" "vm_files=$SRC/T.yaml;filename=T.yaml" \
  "image_files=$SRC/a.img;filename=a2.img" "image_files=$SRC/a.img;filename=a2.img"
check_status "push naming one image twice" 200
req GET "/registry/vm?id=twice"
check_json "image listed once, counted once" '.body.versions[0] | [.images, .size]' '[["a2.img"],5000]'
check_json "template size counts it once" '.body.size' 5000

# --- a body holding only its closing boundary commits nothing ---
printf -- '--XX--\r\n' >"$WORK/no-part"
req POST "/registry/vm?id=empty&tag=v0" -H 'Content-Type: multipart/form-data; boundary=XX' \
  --data-binary "@$WORK/no-part"
check_fail "upload with no part" 500 "Internal server error"
check "upload with no part left no template" "$(test -e "$DATA/vm_dir/empty" || echo none)" none
printf -- '--XX--\r\n' >"$WORK/no-part"
req POST "/registry/vm?id=T&tag=v9" -H 'Content-Type: multipart/form-data; boundary=XX' \
  --data-binary "@$WORK/no-part"
check_fail "upload with no part to an existing template" 500 "Internal server error"
check "existing template keeps its versions" "$(versions_of T)" "0/ 1/ "

# --- the usage listing shows no default for an unset trace location ---
usage=$("$KIVO_BINARY" -h 2>&1 || true)
check "usage of -log_backtrace_at" "$(grep -c -- '^-log_backtrace_at .*(default' <<<"$usage" || true)" 0
check "usage lists -log_backtrace_at" "$(grep -c -- '^-log_backtrace_at ' <<<"$usage" || true)" 1

# --- a vm_dir that cannot be listed is an error, not an absent template ---
stop_registry
rm -rf "$DATA/vm_dir"
printf 'not a directory' >"$DATA/vm_dir"
start_registry
req GET "/registry/vm?id=T"
check_fail "description when vm_dir is not a directory" 500 "Internal server error"

finish
