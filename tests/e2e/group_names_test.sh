#!/usr/bin/env bash
# Group names become directories of the group and grant stores: "." would be the whole group
# store. Every name that is no single directory entry is refused with 400 on every group route
# before any file is touched, and every group and grant stays.
source "$(dirname "$0")/lib.sh"

TOKEN="e2e-root-token-0123"
start_registry -enable-auth -enable-authorization -enable-resource-management -root-token="$TOKEN"
AS=(-u "root:$TOKEN")
GROUPS_PATH=/admin/v1/api/permission/group

for g in devs ops; do
  req POST "$GROUPS_PATH" -d "{\"name\":\"$g\",\"permissions\":[\"list_vms\"]}"
  check_status "group $g saved" 200
  req POST "$GROUPS_PATH/$g/resources" -d '[{"id":"T1","type":"template","permissions":["list"]}]'
  check_status "grants of $g saved" 200
done
tree() { (cd "$DATA" && find groups resources | sort | tr '\n' ' '); }
before=$(tree)

for id in . .. %2E %2e%2E a%2Fb a%00b a%5Cb; do
  req DELETE "$GROUPS_PATH?id=$id"
  check_status "DELETE id=$id refused" 400
  req GET "$GROUPS_PATH?id=$id"
  check_status "GET id=$id refused" 400
done
req DELETE "$GROUPS_PATH?id=."
check_fail "DELETE id=. says why" 400 'invalid name "."'
for name in . .. ' . ' 'a\u0000b'; do
  req POST "$GROUPS_PATH" -d "{\"name\":\"$name\",\"permissions\":[\"list_vms\"]}"
  check_status "POST of a group named '$name' refused" 400
done
req POST "$GROUPS_PATH/%20.%20/resources" -d '[{"id":"T1","type":"template","permissions":["list"]}]'
check_fail "grants for a group named ' . '" 400 "invalid group name"

check "no file of either store was touched" "$(tree)" "$before"
req GET "$GROUPS_PATH"
check_json "both groups are still listed" '[.body[].name] | sort' '["devs","ops"]'
check "no listing found a stray entry" "$(grep -c 'is not a directory' "$LOGS"/* "$WORK/registry.out" 2>/dev/null | awk -F: '{ n += $NF } END { print n + 0 }')" 0

req DELETE "$GROUPS_PATH?id=devs"
check_status "a group's own name still deletes it" 200
check "only that group and its grants went" "$(ls "$DATA/groups") $(ls "$DATA/resources")" "ops ops"
finish
