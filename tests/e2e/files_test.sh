#!/usr/bin/env bash
# The file server against the binary: the central log store lies under its root and is read
# through it but never written; names that name no single file, hold a control character
# (however they are sent) or are too long for the file system are refused with 400 and write
# nothing.
source "$(dirname "$0")/lib.sh"
start_registry
FILES="$DATA/files"
LOGROOT="$FILES/central-logs"

# upload_raw TARGET DISPOSITION_PARAMS: one part "f" whose Content-Disposition ends with the
# given bytes (printf escapes allowed), holding "forged".
upload_raw() {
  { printf -- '--XX\r\nContent-Disposition: form-data; name="f"; '
    printf -- "$2"
    printf -- '\r\n\r\nforged\r\n--XX--\r\n'; } >"$WORK/raw-body"
  req POST "$1" -H 'Content-Type: multipart/form-data; boundary=XX' --data-binary "@$WORK/raw-body"
}

# --- the log store: read through the file server, never written through it ---
req POST /log -d '{"service":"svcA","machine_name":"m","content":"a real line"}'
check_status "a service's first line" 200
wait_until 20 grep -q 'a real line' "$LOGROOT/svcA/svcA.log" || fail "the line reaches the log file"
snapshot() { (cd "$LOGROOT" && find . -printf '%p %s %l\n' | sort && cat svcA/svcA.log) | md5sum; }
before=$(snapshot)

printf 'forged line\n' >"$WORK/forged"
req POST /files/central-logs/svcA -F "f=@$WORK/forged;filename=svcA.log"
check_fail "rewriting a service's live log" 403 'path "central-logs/svcA/svcA.log" belongs to the log store'
req POST /files/central-logs/ghost -F "f=@$WORK/forged;filename=ghost.log"
check_fail "a new directory in the log store" 403 'path "central-logs/ghost/ghost.log" belongs to the log store'
req POST /files/ -F "f=@$WORK/forged;filename=central-logs"
check_fail "a file in place of the log store" 403 'path "central-logs" belongs to the log store'
check "the log store is unchanged" "$(snapshot)" "$before"
req GET /log
check_json "no new service appeared" '.body' '["svcA"]'
req GET /files/central-logs/svcA/svcA.log
check_status "the log is still read through the file server" 200
check "and holds the real line" "$(grep -c 'a real line' "$WORK/body")" 1
req POST /files/central-logs-old -F "f=@$WORK/forged;filename=kept"
check_status "a neighbour of the log store is an ordinary directory" 200

# --- names ---
printf 'plain' >"$WORK/plain.txt"
req POST /files/up/a -F "f=@$WORK/plain.txt;filename=plain.txt"
check_status "an ordinary upload" 200
files_before=$(cd "$FILES" && find . -path ./central-logs -prune -o -print | sort | md5sum)

req GET '/files/up/a/plain.txt%00.png'
check_fail "a path cut at a NUL byte" 400 'invalid name "up/a/plain.txt\x00.png": it holds a control character'
req POST '/files/up/a%09b' -F "f=@$WORK/plain.txt;filename=p.txt"
check_fail "an upload path holding a tab" 400 'invalid name "up/a\tb": it holds a control character'
upload_raw /files/up/a 'filename="x\0y.txt"'
check_fail "a part named x<NUL>y.txt" 400 'invalid name "x\x00y.txt": it holds a control character'
upload_raw /files/up/a "filename*=UTF-8''a%%0Ab"
check_fail "a line break given through filename*" 400 'invalid name "a\nb": it holds a control character'
for name in . .. /; do
  upload_raw /files/up/a "filename=\"$name\""
  check_fail "a part named '$name'" 400 "invalid name \"$name\": it names no single file"
done
long=$(printf 'n%.0s' $(seq 1 300))
upload_raw /files/up/a "filename=\"$long\""
check_fail "a 300-byte name" 400 "invalid name \"up/a/$long\": too long for the file system"
req GET "/files/up/$long"
check_status "reading a 300-byte name" 400
check "nothing was written" "$(cd "$FILES" && find . -path ./central-logs -prune -o -print | sort | md5sum)" \
  "$files_before"
finish
