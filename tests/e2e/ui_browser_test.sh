#!/usr/bin/env bash
# The web console at /ui/ in headless Chromium (driven by ui_cdp.py): with authentication on and
# a few pushed templates, sign-in, the table and its sizes, sorting, search, a template's
# versions and files with digests, revert and delete through the confirmation, storage, the log
# links, a session without the delete permission and one without any, a name holding markup.
# Then a registry of 2,000 templates written straight into the store: the time the table takes
# to show is printed. Screenshots go to test-tmp/ui-screenshots/ (their paths are printed).
source "$(dirname "$0")/lib.sh"
CHROMIUM=$(command -v chromium || true)
if [[ -z "$CHROMIUM" ]]; then
  skip "console in a browser" "chromium is not installed (scripts/install-deps.sh --browser)"
  exit 0
fi
command -v python3 >/dev/null || { echo "python3 is required" >&2; exit 1; }
: "${KIVO_TAP_CLIENT:?KIVO_TAP_CLIENT must name the exchange client}"
HERE=$(dirname "$0")
SHOTS="$(dirname "$WORK")/ui-screenshots"
rm -rf "$SHOTS"
mkdir -p "$SHOTS"

ROOT_TOKEN=ui-root-token-0123456789
start_registry -enable-auth -enable-authorization -root-token="$ROOT_TOKEN" -enable-api-keys
AS=(-u "root:$ROOT_TOKEN")

# --- the page itself: public, no data, a strict policy, cacheable assets ---
AS_ROOT=("${AS[@]}")
AS=()
req GET /ui/
check_status "the page needs no credentials" 200
check "the page is revalidated" "$(header Cache-Control)" "no-cache"
case "$(header Content-Security-Policy)" in
  *"script-src 'self';"*"style-src 'self';"*) pass "the page has a strict policy" ;;
  *) fail "the page's policy: $(header Content-Security-Policy)" ;;
esac
APP=$(grep -o 'assets/[0-9a-f]*/app.js' <<<"$BODY" | head -n1)
req GET "/ui/$APP"
check "the scripts are kept" "$(header Cache-Control)" "public, max-age=31536000, immutable"
AS=("${AS_ROOT[@]}")

# --- fixture: three templates, one with two versions, one whose name holds markup ---
SRC="$WORK/src"
mkdir -p "$SRC"
make_file "$SRC/a.img" $((3 * 1024 * 1024))
make_file "$SRC/b.img" $((3 * 512 * 1024))
make_file "$SRC/c.img" $((200 * 1024))
make_file "$SRC/d.img" 4096
make_file "$SRC/nvram" 64
MARKUP='<script>window.pwned=1</script><b>bold</b>'
write_config ubuntu "Ubuntu Server" "long term" "$SRC/ubuntu.yaml"
write_config alpine Alpine "beta build" "$SRC/alpine.yaml"
write_config xss "'$MARKUP'" "markup" "$SRC/xss.yaml"
push_upload "id=ubuntu&tag=v1&arch=amd64" "vm_files=$SRC/ubuntu.yaml" "image_files=$SRC/a.img"
check_status "ubuntu v1 pushed" 200
push_upload "id=ubuntu&tag=v2" "vm_files=$SRC/ubuntu.yaml" "vm_files=$SRC/nvram" \
  "image_files=$EMPTY;filename=a.img" "image_files=$SRC/b.img"
check_status "ubuntu v2 pushed" 200
push_upload "id=alpine&tag=v1&arch=arm64" "vm_files=$SRC/alpine.yaml" "image_files=$SRC/c.img"
check_status "alpine pushed" 200
push_upload "id=xss&tag=v1" "vm_files=$SRC/xss.yaml" "image_files=$SRC/d.img"
check_status "the template with markup in its name pushed" 200
req POST /log -d '{"service":"ui-test","machine_name":"m","content":"hello"}'
check_status "a log line for the logs page" 200

# --- a reader (no delete, no revert) and an outsider (nothing), each with a session ---
req POST /admin/v1/api/permission/group \
  -d '{"name":"readers","permissions":["list_vms","vm_info","pull_vm","get_disk_info"]}'
check_status "readers group saved" 200
session() {
  req POST /v1/apikey -d "{\"id\":\"$1\",\"ttl\":600,\"groups\":[\"$2\"]}"
  jq -r .body <<<"$BODY" >"$WORK/$1.b64"
  "$KIVO_TAP_CLIENT" "$URL" "$1" <"$WORK/$1.b64"
}
READER=$(session reader readers)
OUTSIDER=$(session outsider nobody)

hex() { sha256sum "$1" | cut -d' ' -f1; }
yaml_size=$(stat -c %s "$SRC/ubuntu.yaml")
jq -n --arg root "$ROOT_TOKEN" --arg reader "$READER" --arg outsider "$OUTSIDER" \
  --arg markup "$MARKUP" --arg yaml "$yaml_size B" \
  --arg y "sha256:$(hex "$SRC/ubuntu.yaml")" --arg n "sha256:$(hex "$SRC/nvram")" \
  --arg a "sha256:$(hex "$SRC/a.img")" --arg b "sha256:$(hex "$SRC/b.img")" '{
  root: $root, reader_token: $reader, outsider_token: $outsider, markup_name: $markup,
  sizes: {"Ubuntu Server": "4.5 MiB", "Alpine": "200 KiB", ($markup): "4.0 KiB"},
  version_counts: {"Ubuntu Server": "2", "Alpine": "1", ($markup): "1"},
  by_size: ["xss", "alpine", "ubuntu"],
  search: "beta", search_hit: "Alpine",
  template: {
    id: "ubuntu", tags: ["v1", "v2"], reverted: "#1 (v2)",
    pull: "pull ubuntu ./ubuntu --version 1",
    files: [["ubuntu.yaml", "configuration", $yaml, $y], ["nvram", "NVRAM", "64 B", $n],
            ["a.img", "image", "3.0 MiB", $a], ["b.img", "image", "1.5 MiB", $b]]
  },
  delete: "alpine", largest: "Ubuntu Server", log_service: "ui-test"
}' >"$WORK/expect.json"

run_browser() {
  mkdir -p "$WORK/profile-$1"
  timeout 120 python3 "$HERE/ui_cdp.py" "$CHROMIUM" "$URL" "$WORK/profile-$1" "$SHOTS" "$@"
}
if run_browser walk "$WORK/expect.json"; then
  pass "the console in headless Chromium"
else
  fail "the console in headless Chromium"
fi
stop_registry

# --- 2,000 templates, written the way the disk store lays them out ---
DATA="$WORK/big"
python3 - "$DATA" 2000 <<'PY'
import os, sys
base, count = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.join(base, "images_dir"))
for i in range(count):
    tid = "tpl%04d" % i
    version = os.path.join(base, "vm_dir", tid, "0")
    os.makedirs(version)
    with open(os.path.join(base, "vm_dir", tid, "arch"), "w") as f:
        f.write("amd64" if i % 3 else "arm64")
    files = {"tag": "v1", "images": "%s.img\n" % tid, "state_files": "", "last_push": "",
             tid + ".yaml": "name: Template %d\ndescription: fixture\n" % i}
    for name, text in files.items():
        with open(os.path.join(version, name), "w") as f:
            f.write(text)
    with open(os.path.join(base, "images_dir", tid + ".img"), "wb") as f:
        f.write(b"x" * (i * 7 % 5000))
PY
start_registry
req GET "/registry/v2/vm?version_count"
check "the big store lists 2,000 templates" "$(jq '.body | length' <<<"$BODY")" 2000
if run_browser big 2000; then
  pass "2,000 templates in headless Chromium"
else
  fail "2,000 templates in headless Chromium"
fi
finish
