#!/usr/bin/env bash
# A client's life with one registry: push two versions of a template (the second reusing a
# held image through an empty part), push a second template, then list, describe and pull.
source "$(dirname "$0")/lib.sh"
start_registry

SRC="$WORK/src"
mkdir -p "$SRC"
make_file "$SRC/a.img" 65536
make_file "$SRC/b.img" 32768
make_file "$SRC/c.img" 4096
make_file "$SRC/d.img" 1000
make_file "$SRC/mem.state" 2048
make_file "$SRC/nvram" 128
write_config ubuntu Ubuntu "first release" "$SRC/ubuntu-v1.yaml"
write_config ubuntu Ubuntu "beta build" "$SRC/ubuntu-v2.yaml"
write_config debian Debian "stable" "$SRC/debian.yaml"

# --- first push of a new template ---
push_check ubuntu v1 "a.img b.img" "mem.state"
check_status "check of a new template" 200
check_json "check answers what the stores lack" '.body' \
  '{"images":{"a.img":false,"b.img":false},"state_files":{"mem.state":false}}'
check_json "check answer frame" '[.status, .message]' '["OK",""]'
check "check is not cached" "$(header Cache-Control)" "no-store, must-revalidate"

push_upload "id=ubuntu&tag=v1&arch=amd64" \
  "vm_files=$SRC/ubuntu-v1.yaml;filename=ubuntu.yaml" "vm_files=$SRC/nvram;filename=nvram" \
  "image_files=$SRC/a.img;filename=a.img" "image_files=$SRC/b.img;filename=b.img" \
  "state_files=$SRC/mem.state;filename=mem.state"
check_status "first upload" 200
check "first upload answer" "$BODY" '{"status":"OK","message":"","body":null}'
check "image stored whole" "$(stored_cat images_dir/a.img | cmp -s "$SRC/a.img" - && echo same)" same
check "committed as version 0" "$(stored_dirs vm_dir/ubuntu)" "0"

# --- second version: a.img is held, so it goes as an empty part ---
push_check ubuntu v1 "a.img" ""
check_fail "check of a used tag" 400 "version with tag v1 already exist for vm ubuntu"
push_check ubuntu v2 "a.img c.img" ""
check_json "check knows the held image" '.body' \
  '{"images":{"a.img":true,"c.img":false},"state_files":{}}'
before=$(stored_stamp images_dir/a.img)
push_upload "id=ubuntu&tag=v2" \
  "vm_files=$SRC/ubuntu-v2.yaml;filename=ubuntu.yaml" \
  "image_files=$EMPTY;filename=a.img" "image_files=$SRC/c.img;filename=c.img"
check_status "second upload" 200
check "held image not rewritten" "$(stored_stamp images_dir/a.img)" "$before"
check "version lists the held image" "$(stored_cat vm_dir/ubuntu/1/images)" "$(printf 'a.img\nc.img')"

# --- a second template, sharing a.img, with an upper-case architecture ---
push_upload "id=debian&tag=stable&arch=ARM64" \
  "vm_files=$SRC/debian.yaml;filename=debian.yaml" \
  "image_files=$EMPTY;filename=a.img" "image_files=$SRC/d.img;filename=d.img"
check_status "push of a second template" 200
check "architecture recorded in lower case" "$(stored_cat vm_dir/debian/arch)" arm64

# --- listings ---
req GET /registry/vm
check_status "version 1 listing" 200
check_json "version 1 listing body" '.body' '[{"debian":"Debian"},{"ubuntu":"Ubuntu"}]'
check "listing is not cached by clients" "$(header Cache-Control)" "no-store, must-revalidate"
check "listing is JSON" "$(header Content-Type)" "application/json"

req GET /registry/v2/vm
check_json "version 2 listing" '.body | map([.id, .name, .arch])' \
  '[["debian","Debian","arm64"],["ubuntu","Ubuntu","amd64"]]'
ubuntu_size=$((65536 + 32768 + 4096 + 2048))
check_json "template size counts each shared file once" '.body[1].size' "$ubuntu_size"
check_json "listing item keys" '.body[0] | keys_unsorted' \
  '["id","name","size","arch","last_pull","last_push"]'
for search in "=beta:[\"ubuntu\"]" "=stable:[\"debian\"]" "=:[\"debian\",\"ubuntu\"]" \
  "=nothing-like-this:[]" "=Ubu:[\"ubuntu\"]"; do
  query=${search%%:*}
  req GET "/registry/v2/vm?search$query"
  check_json "search$query" '.body | map(.id)' "${search#*:}"
done
req GET "/registry/v2/vm?id="
check_json "empty id lists" '.body | length' 2

# --- description of one template ---
req GET "/registry/vm?id=ubuntu"
check_status "description" 200
check_json "description versions" '.body | [.id, .name, .arch, (.versions | map([.number, .tag, .description, .images, .state_files]))]' \
  '["ubuntu","Ubuntu","amd64",[[0,"v1","first release",["a.img","b.img"],["mem.state"]],[1,"v2","beta build",["a.img","c.img"],[]]]]'
check_json "version sizes" '.body.versions | map(.size)' "[$((65536 + 32768 + 2048)),$((65536 + 4096))]"
check_json "version files" '.body.versions[0] | [.config_file, .nvram, .state_file, .creation_date]' \
  '["ubuntu.yaml","nvram","mem.state",1714557600]'
check_json "push time recorded" '.body.last_push > 0' true
req GET "/registry/v2/vm?id=debian"
check_json "version 2 route describes with an id" '.body | [.id, (.versions | length)]' '["debian",1]'
req GET "/registry/vm?x=1"
check_fail "description needs an id" 400 "missing required argument: id"
req GET "/registry/vm?id=nosuch"
check_fail "description of an unknown template" 404 "vm nosuch not found"

# --- configuration of one version ---
req GET "/registry/vm/info?id=ubuntu&tag=v1"
check_status "vm info by tag" 200
check_json "vm info body" '.body | [.uuid, .name, .description, .version, .ram, .nvram, .firmware, .cpu, .usb]' \
  '["6f1c2a9e-ubuntu","Ubuntu","first release",1,"2G",true,{"type":"efi"},{"cores":2,"arch":64},{"host":1,"pci_slot":3,"tablet":1}]'
check_json "port forwarding rule keys" '.body.network_cards[0].port_forwarding_rules[0]' \
  '{"guest_port":22,"host_port":2222,"protocol":"tcp","name":"ssh"}'
check_json "free-form maps" '[.body.display, .body.hard_drives]' \
  '[{"frame_buffer":{"width":1024}},[{"name":"disk0","size":10}]]'
req GET "/registry/vm/info?id=ubuntu&tag_name=v2&tag=v1"
check_json "tag_name wins over tag" '.body.description' '"beta build"'
req GET "/registry/vm/info?id=ubuntu&version=0"
check_json "vm info by number" '.body.description' '"first release"'
req GET "/registry/vm/info?id=ubuntu"
check_json "vm info of the latest version" '.body.description' '"beta build"'
req GET "/registry/vm/info?id=ubuntu&version=abc"
check_status "vm info with a bad number" 400
req GET "/registry/vm/info?id=ubuntu&version=7"
check_status "vm info of a missing number" 404

# --- pull ---
req GET "/registry/pull?id=ubuntu&tag_name=v1"
check_status "pull by tag" 200
check_json "pull by tag body" '.body' \
  '{"number":0,"tag":"v1","config_file":"/download/vm_dir/ubuntu/0/ubuntu.yaml","nvram":"/download/vm_dir/ubuntu/0/nvram","images":{"a.img":"/download/images_dir/a.img","b.img":"/download/images_dir/b.img"},"state_files":{"mem.state":"/download/state_file_dir/mem.state"}}'
check "pull by tag recorded" "$(stored vm_dir/ubuntu/0/last_pull && echo yes)" yes
check "pull is not cached" "$(header Cache-Control)" "no-store, must-revalidate"

req GET "/registry/pull?id=ubuntu"
check_status "pull of the latest version" 200
check_json "pull of the latest version body" '.body | [.number, .tag, .nvram, .images]' \
  '[1,"v2","",{"a.img":"/download/images_dir/a.img","c.img":"/download/images_dir/c.img"}]'
check "pull of the latest version recorded on it" \
  "$(stored vm_dir/ubuntu/1/last_pull && echo yes)" yes
req GET "/registry/pull?id=ubuntu&tag=v1"
check_json "pull ignores tag" '.body.number' 1
req GET "/registry/pull?id=ubuntu&version=0"
check_json "pull by number" '.body | [.number, .tag]' '[0,"v1"]'
req GET "/registry/pull?id=ubuntu&version=x"
check_status "pull with a bad number" 400
req GET "/registry/pull?id=nosuch"
check_status "pull of an unknown template" 404
req GET "/registry/pull"
check_fail "pull needs an id" 400 "missing required argument: id"

# --- fetch what the pull described ---
req GET "/registry/pull?id=ubuntu&tag_name=v1"
config=$(jq -r .body.config_file <<<"$BODY")
image=$(jq -r '.body.images["b.img"]' <<<"$BODY")
state=$(jq -r '.body.state_files["mem.state"]' <<<"$BODY")
curl -s -o "$WORK/got.yaml" "$URL$config"
check "pulled configuration" "$(cmp -s "$WORK/got.yaml" "$SRC/ubuntu-v1.yaml" && echo same)" same
curl -s -o "$WORK/got.img" "$URL$image"
check "pulled image" "$(cmp -s "$WORK/got.img" "$SRC/b.img" && echo same)" same
curl -s -o "$WORK/got.state" "$URL$state"
check "pulled state file" "$(cmp -s "$WORK/got.state" "$SRC/mem.state" && echo same)" same

# --- service information ---
req GET /registry/status
check_json "status" '[.body.status, (.body.version | length > 0)]' '["Running",true]'
req GET /registry/apiVersion
check_json "api version" '.body' '{"version":"v2"}'
req GET /registry/disk
check_json "disk keys" '.body | keys_unsorted' '["free","total"]'
check_json "disk figures" '.body.total > 0 and .body.free > 0 and .body.free <= .body.total' true

# --- the data survives a restart ---
stop_registry
start_registry
req GET "/registry/vm?id=ubuntu"
check_json "versions after a restart" '.body.versions | map(.tag)' '["v1","v2"]'

finish
