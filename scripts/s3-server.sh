#!/usr/bin/env bash
# A real S3 engine for tests, on loopback: a one-node Ceph cluster (one monitor, one in-memory OSD)
# with its RADOS Gateway, everything under one directory.
#
#   scripts/s3-server.sh start DIR   builds and starts the cluster in DIR (created; a cluster an
#                                    earlier run left there is stopped first) and writes DIR/env: the variables that point an
#                                    S3 client at it (AWS_ENDPOINT_URL, keys, region)
#   scripts/s3-server.sh stop DIR    stops the daemons started in DIR and removes DIR
#
# The OSD keeps objects in memory, KIVO_S3_MEMSTORE_BYTES at the most (default 4 GiB; deleted
# objects are freed by the gateway's garbage collection, later). The packages come from
# scripts/install-deps.sh --s3. Runs as root or as any user: nothing is
# written outside DIR and no service manager is involved.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
[[ $# -eq 2 ]] || usage
cmd=$1
dir=$2

# The daemons write their pid files under DIR/run; stop ends exactly those processes.
stop() {
  local pidfile pid i
  [[ -d "$dir/run" ]] || { rm -rf "$dir"; return 0; }
  for pidfile in "$dir"/run/client.rgw.a.pid "$dir"/run/osd.*.pid "$dir"/run/mon.a.pid; do
    [[ -f "$pidfile" ]] || continue
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || continue
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}

source "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds or SECONDS have passed.
wait_for() {
  local deadline=$(($(date +%s) + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    (($(date +%s) < deadline)) || return 1
    sleep 0.2
  done
}

start() {
  for tool in monmaptool ceph-mon ceph-osd radosgw radosgw-admin ceph; do
    command -v "$tool" >/dev/null || {
      echo "$tool is missing: run scripts/install-deps.sh --s3" >&2
      exit 1
    }
  done
  # What an earlier run left in DIR (it was killed before its stop) goes first.
  stop
  mkdir -p "$dir"/{run,log,mon,osd}
  dir=$(cd "$dir" && pwd)
  local mon_port rgw_port fsid uuid id
  mon_port=$(free_port 2)
  rgw_port=$(free_port)
  fsid=$(cat /proc/sys/kernel/random/uuid)
  local conf="$dir/ceph.conf"
  local user=()
  [[ $(id -u) -eq 0 ]] && user=(--setuser root --setgroup root)
  cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$mon_port,v1:127.0.0.1:$((mon_port + 1))]
public addr = 127.0.0.1
cluster addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon max pg per osd = 1000
osd crush chooseleaf type = 0
run dir = $dir/run
log file = $dir/log/\$name.log
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
keyring = /dev/null
[mon.a]
mon data = $dir/mon
[osd]
osd objectstore = memstore
osd data = $dir/osd
memstore device bytes = ${KIVO_S3_MEMSTORE_BYTES:-4294967296}
[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw data = $dir/rgw
EOF
  mkdir -p "$dir/rgw"
  local c=(--conf "$conf")
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port,v1:127.0.0.1:$((mon_port + 1))]" \
    "$dir/monmap" >/dev/null
  ceph-mon "${c[@]}" "${user[@]}" --mkfs -i a --monmap "$dir/monmap" >/dev/null
  # The daemons' own chatter goes to DIR/log.
  ceph-mon "${c[@]}" "${user[@]}" -i a 2>>"$dir/log/start.err"
  wait_for 30 ceph "${c[@]}" --connect-timeout 5 mon stat || {
    echo "ceph-mon did not come up" >&2
    exit 1
  }
  uuid=$(cat /proc/sys/kernel/random/uuid)
  id=$(ceph "${c[@]}" osd new "$uuid")
  ceph-osd "${c[@]}" "${user[@]}" -i "$id" --mkfs --osd-uuid "$uuid" >>"$dir/log/start.err" 2>&1
  ceph-osd "${c[@]}" "${user[@]}" -i "$id" 2>>"$dir/log/start.err"
  osd_up() { ceph "${c[@]}" osd stat | grep -q "1 up"; }
  wait_for 60 osd_up || {
    echo "ceph-osd did not come up" >&2
    exit 1
  }
  radosgw "${c[@]}" "${user[@]}" -n client.rgw.a 2>>"$dir/log/start.err"
  rgw_up() { curl -s -o /dev/null "http://127.0.0.1:$rgw_port/"; }
  wait_for 90 rgw_up || {
    echo "radosgw did not come up" >&2
    exit 1
  }
  local access=KIVOTESTACCESSKEY secret=kivo-test-secret-key
  radosgw-admin "${c[@]}" user create --uid=test --display-name=test \
    --access-key="$access" --secret-key="$secret" >/dev/null
  cat >"$dir/env" <<EOF
export AWS_ENDPOINT_URL=http://127.0.0.1:$rgw_port
export AWS_ACCESS_KEY_ID=$access
export AWS_SECRET_ACCESS_KEY=$secret
export AWS_REGION=us-east-1
export AWS_EC2_METADATA_DISABLED=true
EOF
}

# On a failed start: what the daemons said, then nothing left running.
failed() {
  echo "start failed in $dir; last log lines:" >&2
  tail -n 5 "$dir"/log/* >&2 2>/dev/null || true
  stop
}

case "$cmd" in
  start)
    # A start that fails half-way is tried once more (a port taken meanwhile), then gives up.
    # Each attempt is a process of its own, so that any failing step ends it.
    if ! bash "$0" start-once "$dir"; then
      failed
      echo "trying again" >&2
      bash "$0" start-once "$dir" || { failed; exit 1; }
    fi
    ;;
  start-once) start ;;
  stop) stop ;;
  *) usage ;;
esac
