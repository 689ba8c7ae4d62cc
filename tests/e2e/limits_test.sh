#!/usr/bin/env bash
# Resource limits from outside: under a pids limit (no thread to spare) stalled uploads are held
# without threads and others are served; under a low descriptor limit the registry refuses what
# does not fit, stays alive, and serves again once the load has gone.
source "$(dirname "$0")/lib.sh"
command -v python3 >/dev/null || { echo "python3 is required" >&2; exit 1; }
CONNS="$(dirname "$0")/conns.py"

# held_status: the holder's status line, in HELD.
held_status() {
  echo status >&"${HOLDER[1]}"
  read -r -t 60 HELD <&"${HOLDER[0]}"
}

# held_answered CODE: whether a held or refused connection has seen an answer with that status.
held_answered() {
  held_status
  [[ "$HELD" =~ $1: ]]
}

# logged TEXT: whether the registry's output or log holds the text.
logged() { grep -q "$1" "$WORK/registry.out" "$LOGS"/* 2>/dev/null; }

# hold_and_release IDLE BODY UNTIL...: holds connections until the command UNTIL succeeds (the
# registry refuses what it cannot serve at its own pace; at most 20 s), sets HELD to the
# holder's status line and releases.
hold_and_release() {
  local idle=$1 body=$2 ready
  shift 2
  coproc HOLDER { python3 "$CONNS" "$PORT" "$idle" 0 "$body"; }
  read -r -t 120 ready <&"${HOLDER[0]}"
  echo "holder: $ready" >&2
  wait_until 20 "$@" || true
  held_status
  echo close >&"${HOLDER[1]}"
  wait "$HOLDER_PID" 2>/dev/null || true
}

# serving: whether the registry answers /livez with 200.
serving() {
  req GET /livez
  [[ "$STATUS" == 200 ]]
}

# alive_and_serving NAME: the process runs and answers again once the connections are gone.
alive_and_serving() {
  kill -0 "$KIVO_PID" 2>/dev/null && pass "$1: process alive" || fail "$1: process died"
  wait_until 10 serving || true
  check_status "$1: serving again" 200
}

# --- a pids limit: threads for workers run out ---
# threads_settled: whether the cgroup's task count is the one seen at the previous call (the
# registry's own threads may still be starting when /readyz first answers).
threads_settled() {
  local before=${LAST_TASKS:-}
  LAST_TASKS=$(cat "$cgroup/pids.current")
  [[ "$LAST_TASKS" == "$before" ]]
}
cgroup=""
if grep -qw pids /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  echo +pids >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
  cgroup=/sys/fs/cgroup/kivo-e2e-$$
elif [[ -d /sys/fs/cgroup/pids ]]; then
  cgroup=/sys/fs/cgroup/pids/kivo-e2e-$$  # a v1 pids hierarchy has the same pids.max
fi
if [[ -n "$cgroup" ]] && mkdir "$cgroup" 2>/dev/null && [[ -w "$cgroup/pids.max" ]]; then
  parent=$(dirname "$cgroup")
  AT_EXIT+=("echo $$ >'$parent/cgroup.procs' 2>/dev/null; rmdir '$cgroup' 2>/dev/null")
  echo $$ >"$cgroup/cgroup.procs"
  start_registry
  echo $$ >"$parent/cgroup.procs"
  wait_until 5 threads_settled || true
  pids=$(cat "$cgroup/pids.current")
  echo $((pids + 2)) >"$cgroup/pids.max"
  echo "registry threads $pids, pids.max $((pids + 2))"
  # Stalled uploads park without a thread: more of them than threads are held, none refused,
  # and others are served meanwhile.
  hold_and_release 0 40 serving
  echo "held uploads: $HELD"
  [[ "$HELD" =~ 503: ]] && fail "uploads refused under the pids limit: $HELD" ||
    pass "uploads beyond the threads held without a 503"
  alive_and_serving "pids limit"
  echo max >"$cgroup/pids.max"
  stop_registry
else
  echo "SKIP: pids limit part: no writable pids cgroup (v2 or v1) on this machine"
  [[ -n "$cgroup" ]] && rmdir "$cgroup" 2>/dev/null
fi

# --- a low descriptor limit: connections beyond it are refused ---
start_registry
prlimit --pid "$KIVO_PID" --nofile=64:64
hold_and_release 150 0 logged "accept error"
echo "held idle connections: $HELD"
grep -q "accept error" "$WORK/registry.out" "$LOGS"/* 2>/dev/null &&
  pass "exhausted descriptors logged" || fail "no log line for exhausted descriptors"
alive_and_serving "descriptor limit"
stop_registry
finish
