#!/usr/bin/env bash
# The central log agent against a log store that is slow but still accepts: the first post is
# refused with a status line of the store's own wording, which the agent's error record carries;
# every later post is held for longer than the agent's client waits. Shutdown cancels the post
# in flight at the graceful deadline, sends nothing after it, and the process ends within it.
source "$(dirname "$0")/lib.sh"
command -v python3 >/dev/null || { echo "python3 is required" >&2; exit 1; }

STORE_PORT=$(free_port)
POSTS="$WORK/posts"  # one line per post the store received: the time it arrived, in ms
: >"$POSTS"
python3 - "$STORE_PORT" "$POSTS" >>"$WORK/store.out" 2>&1 <<'PY' &
import http.server, sys, time

port, posts = int(sys.argv[1]), sys.argv[2]

class SlowStore(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(posts, "a") as f:
            f.write("%d\n" % int(time.time() * 1000))
        first = sum(1 for _ in open(posts)) == 1
        if not first:
            time.sleep(30)  # longer than any client waits
        body = b'{"status":"OK","message":"","body":null}\n'
        self.send_response(503 if first else 200, "Try Later" if first else "OK")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer(("127.0.0.1", port), SlowStore).serve_forever()
PY
STORE_PID=$!
AT_EXIT+=("kill $STORE_PID 2>/dev/null")
wait_until 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$STORE_PORT" 2>/dev/null || fail "the slow store listens"

start_registry -enable-central-logging -log_server_addr="http://127.0.0.1:$STORE_PORT" \
  -graceful-shutdown-timeout=4s
# The agent starts 15 s after the registry; its first post is refused, the next one (5 s later)
# is held by the store.
wait_until 60 bash -c "(( \$(wc -l <'$POSTS') >= 2 ))" || fail "the agent posts to the slow store"
grep -qs 'server responded with status code "503 Try Later"' "$LOGS"/*.ERROR* &&
  pass "the error record carries the status line as received" ||
  fail "the error record carries the status line as received: $(cat "$LOGS"/*.ERROR* 2>/dev/null | tail -n 3)"

before=$(date +%s%3N)
stop_registry
took=$(($(date +%s%3N) - before))
check "the process ends within the deadline and a second (took ${took} ms)" "$((took <= 5000))" 1
late=$(awk -v limit=$((before + 4000)) '$1 > limit' "$POSTS" | wc -l)
check "nothing is posted after the deadline" "$late" 0
finish
