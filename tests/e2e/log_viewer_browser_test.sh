#!/usr/bin/env bash
# The live log viewer in a real browser: headless Chromium opens the page, lines posted after it
# opened must appear on it through the event stream (see viewer_cdp.py), also when the page is
# served under a path prefix that holds "log" itself.
source "$(dirname "$0")/lib.sh"
CHROMIUM=$(command -v chromium || true)
if [[ -z "$CHROMIUM" ]]; then
  skip "log viewer in a browser" "chromium is not installed (scripts/install-deps.sh --browser)"
  exit 0
fi
command -v python3 >/dev/null || { echo "python3 is required" >&2; exit 1; }

start_registry
# One service for each address of the page: plain, and under a prefix.
for prefix in "" /pre/catalog; do
  service=viewer${prefix//\//-}
  req POST /log -d '{"service":"'"$service"'","machine_name":"m","content":"before-open"}'
  check_status "first line of $service accepted" 200
  stream_open() { [[ $(curl -s -o /dev/null -m 1 -w '%{http_code}' "$URL/log?service=$service") == 200 ]]; }
  wait_until 20 stream_open || fail "$service can be followed"
  mkdir -p "$WORK/profile$prefix"
  if python3 "$(dirname "$0")/viewer_cdp.py" "$CHROMIUM" "$URL" "$service" "$WORK/profile$prefix" $prefix; then
    pass "viewer page in headless Chromium at '$prefix/log/streamer'"
  else
    fail "viewer page in headless Chromium at '$prefix/log/streamer'"
  fi
done
finish
