#!/usr/bin/env bash
# Resource limits from outside: under a pids limit (no thread for another worker) and under a
# low descriptor limit the registry refuses what does not fit, stays alive, and serves again
# once the load has gone.
source "$(dirname "$0")/lib.sh"
command -v python3 >/dev/null || { echo "python3 is required" >&2; exit 1; }
CONNS="$(dirname "$0")/conns.py"

# hold_and_release IDLE BODY: holds connections, prints the holder's status line, releases.
hold_and_release() {
  coproc HOLDER { python3 "$CONNS" "$PORT" "$1" 0 "$2"; }
  local ready status
  read -r -t 120 ready <&"${HOLDER[0]}"
  echo "holder: $ready" >&2
  sleep 1  # the registry refuses what it cannot serve at its own pace; let it answer
  echo status >&"${HOLDER[1]}"
  read -r -t 60 status <&"${HOLDER[0]}"
  echo close >&"${HOLDER[1]}"
  wait "$HOLDER_PID" 2>/dev/null || true
  HELD="$status"
}

# alive_and_serving NAME: the process runs and answers again once the connections are gone.
alive_and_serving() {
  kill -0 "$KIVO_PID" 2>/dev/null && pass "$1: process alive" || fail "$1: process died"
  local i
  for i in $(seq 1 50); do
    req GET /livez
    [[ "$STATUS" == 200 ]] && break
    sleep 0.2
  done
  check_status "$1: serving again" 200
}

# --- a pids limit: threads for workers run out ---
cgroup=""
if grep -qw pids /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  echo +pids >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
  cgroup=/sys/fs/cgroup/kivo-e2e-$$
elif [[ -d /sys/fs/cgroup/pids ]]; then
  cgroup=/sys/fs/cgroup/pids/kivo-e2e-$$  # a v1 pids hierarchy has the same pids.max
fi
if [[ -n "$cgroup" ]] && mkdir "$cgroup" 2>/dev/null && [[ -w "$cgroup/pids.max" ]]; then
  parent=$(dirname "$cgroup")
  echo $$ >"$cgroup/cgroup.procs"
  start_registry
  echo $$ >"$parent/cgroup.procs"
  sleep 0.5
  pids=$(cat "$cgroup/pids.current")
  echo $((pids + 2)) >"$cgroup/pids.max"
  echo "registry threads $pids, pids.max $((pids + 2))"
  hold_and_release 0 40
  echo "held uploads: $HELD"
  [[ "$HELD" =~ 503: ]] && pass "uploads beyond the threads answered 503" ||
    fail "no 503 under the pids limit: $HELD"
  grep -q "cannot start a server thread" "$WORK/registry.out" "$LOGS"/* 2>/dev/null &&
    pass "exhausted threads logged" || fail "no log line for exhausted threads"
  alive_and_serving "pids limit"
  echo max >"$cgroup/pids.max"
  stop_registry
  rmdir "$cgroup" 2>/dev/null || true
else
  echo "SKIP: pids limit part: no writable pids cgroup (v2 or v1) on this machine"
  [[ -n "$cgroup" ]] && rmdir "$cgroup" 2>/dev/null
fi

# --- a low descriptor limit: connections beyond it are refused ---
start_registry
prlimit --pid "$KIVO_PID" --nofile=64:64
hold_and_release 150 0
echo "held idle connections: $HELD"
grep -q "accept error" "$WORK/registry.out" "$LOGS"/* 2>/dev/null &&
  pass "exhausted descriptors logged" || fail "no log line for exhausted descriptors"
alive_and_serving "descriptor limit"
stop_registry
finish
