# Free loopback ports for the servers that scripts and tests start; sourced, not run.

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# free_port [2]: a port p nothing listens on (and p+1 too when asked for two) on 127.0.0.1,
# below the kernel's range of ports for outgoing connections (from 32768), so that the many
# connections of tests never hold it.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$(shuf -i 20000-32766 -n 1)
    port_is_free "$p" || continue
    [[ ${1:-1} -eq 2 ]] && ! port_is_free $((p + 1)) && continue
    echo "$p"
    return 0
  done
  echo "no free port found" >&2
  return 1
}
