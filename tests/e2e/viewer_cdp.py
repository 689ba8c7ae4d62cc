"""Opens the live log viewer in headless Chromium and checks that lines posted after the page
opened appear on it. Drives the browser through its DevTools protocol over a pipe
(--remote-debugging-pipe: commands on descriptor 3, answers on 4, each message ending in NUL).
With PREFIX the page is opened under that path prefix, as behind a proxy that strips it: the
browser's requests under the prefix are sent to the registry without it, unseen by the page.

usage: viewer_cdp.py CHROMIUM BASE_URL SERVICE PROFILE_DIR [PREFIX]
"""
import json
import os
import subprocess
import sys
import time
import urllib.request


class Browser:
    def __init__(self, binary, profile):
        self.cmd_r, self.cmd_w = os.pipe()
        self.out_r, self.out_w = os.pipe()
        flags = [
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank",
        ]
        line = "exec %s %s 3<&%d 4>&%d" % (binary, " ".join(flags), self.cmd_r, self.out_w)
        self.proc = subprocess.Popen(["bash", "-c", line], pass_fds=(self.cmd_r, self.out_w),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(self.cmd_r)
        os.close(self.out_w)
        self.next_id = 0
        self.pending = b""
        self.on_event = None  # called with each event the browser sends

    def send(self, method, params, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self.cmd_w, json.dumps(msg).encode() + b"\0")
        return self.next_id

    def call(self, method, params=None, session=None, timeout=30):
        wanted = self.send(method, params or {}, session)
        deadline = time.time() + timeout
        while time.time() < deadline:
            while b"\0" in self.pending:
                raw, self.pending = self.pending.split(b"\0", 1)
                answer = json.loads(raw)
                if "method" in answer and self.on_event:
                    self.on_event(answer)
                if answer.get("id") == wanted:
                    if "error" in answer:
                        raise RuntimeError("%s: %s" % (method, answer["error"]))
                    return answer["result"]
            chunk = os.read(self.out_r, 65536)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.pending += chunk
        raise RuntimeError("no answer to " + method)

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def post(base, service, content):
    body = json.dumps({"service": service, "machine_name": "browser-test", "content": content})
    with urllib.request.urlopen(urllib.request.Request(base + "/log", body.encode(), method="POST")) as r:
        assert r.status == 200, r.status


def main():
    binary, base, service, profile = sys.argv[1:5]
    prefix = sys.argv[5] if len(sys.argv) > 5 else ""
    browser = Browser(binary, profile)
    failures = 0
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"})
        session = browser.call("Target.attachToTarget",
                               {"targetId": target["targetId"], "flatten": True})["sessionId"]
        if prefix:
            def strip_prefix(event):
                if event["method"] == "Fetch.requestPaused":
                    url = event["params"]["request"]["url"].replace(base + prefix, base, 1)
                    browser.send("Fetch.continueRequest",
                                 {"requestId": event["params"]["requestId"], "url": url}, session)
            browser.on_event = strip_prefix
            browser.call("Fetch.enable", {"patterns": [{"urlPattern": base + prefix + "/*"}]}, session)
        browser.call("Page.navigate",
                     {"url": "%s%s/log/streamer?service=%s" % (base, prefix, service)}, session)

        def page(expression):
            result = browser.call("Runtime.evaluate",
                                  {"expression": expression, "returnByValue": True}, session)
            return result["result"].get("value")

        def wait_for(what, expression, seconds=40):
            deadline = time.time() + seconds
            while time.time() < deadline:
                if page(expression):
                    print("ok: " + what)
                    return True
                time.sleep(0.2)
            print("FAIL: " + what + "; the page shows: " + repr(page("document.body.innerText")[-600:]))
            return False

        texts = "Array.from(document.getElementsByTagName('p')).map(p => p.textContent)"
        if not wait_for("the page shows the line posted before it opened",
                        "%s.some(t => t.includes('before-open'))" % texts):
            return 1
        failures += page("getComputedStyle(document.body).backgroundColor") != "rgb(0, 0, 0)"
        for i in range(120):
            post(base, service, "after-open %d <b>not markup</b>" % i)
        if not wait_for("lines posted after the page opened appear",
                        "%s.some(t => t.includes('after-open 119 <b>not markup</b>'))" % texts):
            failures += 1
        count = page("document.getElementsByTagName('p').length")
        if 90 <= count <= 100 and not page("%s.some(t => t.includes('before-open'))" % texts):
            print("ok: the page keeps about the last 100 lines (%d)" % count)
        else:
            print("FAIL: the page shows %d paragraphs" % count)
            failures += 1
        if page("document.getElementsByTagName('b').length") == 0:
            print("ok: line text is shown as text")
        else:
            print("FAIL: line text became markup")
            failures += 1
    finally:
        browser.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
