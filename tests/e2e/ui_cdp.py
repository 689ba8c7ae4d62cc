"""Drives the web console at /ui/ in headless Chromium through its DevTools protocol (the
Browser of viewer_cdp.py) and checks what a person would see.

usage:
  ui_cdp.py CHROMIUM BASE_URL PROFILE_DIR SHOTS_DIR walk EXPECT_JSON
      the fixture's templates with authentication on: sign-in, table, sorting, search, a
      template's versions and files, revert and delete through the dialog, storage, logs, a
      session without the delete permission and one without any; EXPECT_JSON holds the
      credentials and the expected figures.
  ui_cdp.py CHROMIUM BASE_URL PROFILE_DIR SHOTS_DIR big COUNT
      a registry of COUNT templates: prints how long the table took to show.
Screenshots of each page at 1280x800 and 360x740 are written to SHOTS_DIR.
"""
import base64
import json
import os
import sys
import time

from viewer_cdp import Browser

SIZES = [(1280, 800), (360, 740)]

# Set up before any page script runs: records every Content-Security-Policy violation.
WATCH_CSP = """
window.__csp = [];
document.addEventListener('securitypolicyviolation',
    e => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
"""


class Page:
    def __init__(self, browser, session, shots):
        self.browser = browser
        self.session = session
        self.shots = shots
        self.failures = 0

    def call(self, method, params=None):
        return self.browser.call(method, params or {}, self.session)

    def js(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def ok(self, what, good, detail=""):
        if good:
            print("ok: " + what)
        else:
            print("FAIL: %s %s" % (what, detail))
            self.failures += 1
        return good

    def wait(self, what, expression, seconds=15):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.js(expression):
                return self.ok(what, True)
            time.sleep(0.05)
        text = self.js("document.getElementById('main').innerText") or ""
        return self.ok(what, False, "; the page shows: %r" % text[:600])

    def check(self, what, expression, want):
        got = self.js(expression)
        return self.ok(what, got == want, "; got %r, want %r" % (got, want))

    def go(self, hash_):
        self.js("location.hash = %s" % json.dumps(hash_))

    def click(self, selector):
        self.js("document.querySelector(%s).click()" % json.dumps(selector))

    def fill(self, selector, text):
        self.js("(() => { const i = document.querySelector(%s); i.value = %s; "
                "i.dispatchEvent(new Event('input')); })()" % (json.dumps(selector), json.dumps(text)))

    def submit(self, selector):
        self.js("(e => (e.form || e).requestSubmit())(document.querySelector(%s))"
                % json.dumps(selector))

    def size(self, width, height):
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})

    def screenshots(self, name, whole=True):
        """The page (whole, or what the viewport shows) at both viewport sizes; checks that
        nothing sticks out sideways."""
        for width, height in SIZES:
            self.size(width, height)
            time.sleep(0.2)
            wide = self.js("document.documentElement.scrollWidth")
            self.ok("%s fits %d px wide" % (name, width), wide <= width, "; it is %d px" % wide)
            tall = self.call("Page.getLayoutMetrics")["cssContentSize"]["height"] if whole else 0
            shot = self.call("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": width, "height": max(height, tall), "scale": 1}})
            path = os.path.join(self.shots, "%s-%dx%d.png" % (name, width, height))
            with open(path, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            print("screenshot: " + path)
        self.size(*SIZES[0])

    def labelled(self, name):
        """Every field has a label and every button a name (controls are native, so the
        keyboard reaches them)."""
        self.check(name + ": every field has a label",
                   "[...document.querySelectorAll('input')].filter(i => !i.labels.length && "
                   "!i.getAttribute('aria-label')).map(i => i.id)", [])
        self.check(name + ": every button says what it does",
                   "[...document.querySelectorAll('button')].filter(b => !b.textContent.trim() "
                   "&& !b.getAttribute('aria-label')).length", 0)

    def rows(self, table):
        return self.js("[...document.querySelectorAll('#%s tbody tr')].map(r => "
                       "[...r.cells].map(c => c.innerText.trim()))" % table)


def column(page, table, index):
    return [r[index] for r in page.rows(table)]


def open_page(binary, profile, shots, url):
    browser = Browser(binary, profile)
    target = browser.call("Target.createTarget", {"url": "about:blank"})
    session = browser.call("Target.attachToTarget",
                           {"targetId": target["targetId"], "flatten": True})["sessionId"]
    page = Page(browser, session, shots)
    page.call("Page.enable")
    page.call("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_CSP})
    page.size(*SIZES[0])
    page.call("Page.navigate", {"url": url})
    return browser, page


def sign_in(page, field, token):
    page.fill("#" + field, token)
    page.submit("#" + field)


def walk(page, want):
    table = "document.querySelectorAll('#templates tbody tr').length"
    # --- authentication on: the page shows the sign-in ---
    page.wait("without credentials the sign-in shows", "!!document.getElementById('root-token')")
    page.labelled("sign-in")
    page.screenshots("sign-in")
    sign_in(page, "root-token", "wrong-" + want["root"])
    page.wait("a wrong root token is refused", "document.querySelector('.login .error')"
              ".textContent.includes('refused')")
    sign_in(page, "root-token", want["root"])
    page.wait("root signs in and the table lists the templates", "%s === %d" % (table, len(want["sizes"])))

    # --- the table: sizes, names as text, sorting, search ---
    names = column(page, "templates", 0)
    sizes = dict(zip(names, column(page, "templates", 3)))
    page.ok("the table shows the right sizes", sizes == want["sizes"], "; got %r" % sizes)
    counts = dict(zip(names, column(page, "templates", 4)))
    page.ok("the versions column counts versions", counts == want["version_counts"],
            "; got %r" % counts)
    page.check("a name holding markup shows as text",
               "[...document.querySelectorAll('#templates td a')].some(a => a.textContent === %s)"
               % json.dumps(want["markup_name"]), True)
    page.check("... and runs nothing",
               "[document.querySelectorAll('main script, main b').length, window.pwned === undefined]",
               [0, True])
    page.check("relative times carry the exact time on hover",
               "!!document.querySelector('#templates time[title][datetime]')", True)
    page.click("th[data-key=size] button")
    page.check("sorting by size, smallest first", "[...document.querySelectorAll('#templates tbody tr')]"
               ".map(r => r.cells[1].innerText)", want["by_size"])
    page.click("th[data-key=size] button")
    page.check("sorting by size again, largest first", "[...document.querySelectorAll('#templates tbody tr')]"
               ".map(r => r.cells[1].innerText)", list(reversed(want["by_size"])))
    page.check("the sorted column says so", "document.querySelector('th[data-key=size]')"
               ".getAttribute('aria-sort')", "descending")
    for key in ["name", "id", "arch", "version_count", "last_push", "last_pull"]:
        page.click("th[data-key=%s] button" % key)
        page.check("sortable by %s" % key, "document.querySelector('th[data-key=%s]')"
                   ".getAttribute('aria-sort')" % key, "ascending")
    page.labelled("templates")
    page.screenshots("templates")
    page.fill("#search", want["search"])
    page.submit("form.search")
    page.wait("search narrows the table", "%s === 1 && document.querySelector('#templates td')"
              ".innerText.includes(%s)" % (table, json.dumps(want["search_hit"])))
    page.fill("#search", "no-such-template")
    page.submit("form.search")
    page.wait("a search without match says so", "!!document.querySelector('#results .empty')")
    page.fill("#search", "")
    page.submit("form.search")
    page.wait("an empty search lists everything again", "%s === %d" % (table, len(want["sizes"])))

    # --- one template: versions, files, digests, pull command ---
    t = want["template"]
    page.go("#/t/" + t["id"])
    page.wait("the template page lists its versions", "document.querySelectorAll('#versions tbody tr')"
              ".length === %d && !!document.querySelector('#files')" % len(t["tags"]))
    page.check("versions with their tags", "[...document.querySelectorAll('#versions tbody tr')]"
               ".map(r => r.cells[1].innerText)", t["tags"])
    files = page.rows("files")
    page.ok("the latest version's files with kind, size and digest",
            sorted(files) == sorted(t["files"]), "; got %r, want %r" % (files, t["files"]))
    page.check("download links name the download route",
               "[...document.querySelectorAll('#files a')].every(a => a.getAttribute('href')"
               ".startsWith('/download/'))", True)
    page.check("the pull command to copy", "document.getElementById('pull-command').value"
               ".replace(/^.* pull /, 'pull ')", t["pull"])
    page.labelled("template")
    page.screenshots("template")

    # --- revert through the dialog ---
    revert = "[...document.querySelectorAll('button')].find(b => b.textContent.startsWith('Revert'))"
    page.js(revert + ".click()")
    page.wait("revert asks first, naming what goes",
              "document.getElementById('confirm').open && document.getElementById('confirm-body')"
              ".textContent.includes(%s)" % json.dumps(t["reverted"]))
    page.screenshots("revert-dialog")
    page.click("#confirm button[value=cancel]")
    page.wait("cancel keeps everything", "!document.getElementById('confirm').open")
    page.check("... the versions stay", "document.querySelectorAll('#versions tbody tr').length",
               len(t["tags"]))
    page.js(revert + ".click()")
    page.wait("the dialog opens again", "document.getElementById('confirm').open")
    page.click("#confirm-ok")
    page.wait("revert removes the version it named", "document.querySelectorAll('#versions tbody tr')"
              ".length === %d" % (len(t["tags"]) - 1))
    page.check("the listing agrees", "fetch('/registry/v2/vm?id=%s').then(r => r.json())"
               ".then(j => j.body.versions.map(v => v.tag))" % t["id"], t["tags"][:-1])

    # --- delete through the dialog ---
    d = want["delete"]
    page.go("#/t/" + d)
    page.wait("the template to delete shows", "!!document.querySelector('#files')")
    page.js("[...document.querySelectorAll('button')].find(b => b.textContent === 'Delete template')"
            ".click()")
    page.wait("delete asks first, naming the template",
              "document.getElementById('confirm').open && document.getElementById('confirm-body')"
              ".textContent.includes('template %s with its 1 version')" % d)
    page.click("#confirm-ok")
    page.wait("after the deletion the table no longer lists it",
              "location.hash === '#/' && %s === %d" % (table, len(want["sizes"]) - 1))
    page.check("... and the registry no longer holds it",
               "fetch('/registry/v2/vm?id=%s').then(r => r.status)" % d, 404)

    # --- storage and logs ---
    page.go("#/storage")
    page.wait("the storage page shows the space", "!!document.getElementById('disk-meter') && "
              "document.getElementById('disk-figures').innerText.includes('Free')")
    page.check("the largest template comes first",
               "document.querySelector('#largest tbody td').innerText",
               want["largest"])
    page.labelled("storage")
    page.screenshots("storage")
    page.go("#/logs")
    page.wait("the logs page links each service's log viewer",
              "[...document.querySelectorAll('#services a')].some(a => a.getAttribute('href') === "
              "'/log/streamer?service=%s')" % want["log_service"])
    page.screenshots("logs")

    # --- a session that may not delete, and one that may do nothing ---
    page.click("#sign-out")
    page.wait("signing out shows the sign-in", "!!document.getElementById('session-token')")
    sign_in(page, "session-token", want["reader_token"])
    page.wait("a session token signs in", "!document.getElementById('sign-out').hidden && "
              "!!document.querySelector('main h1:not(:empty)') && "
              "!document.getElementById('session-token')")
    page.go("#/t/" + t["id"])
    page.wait("a reader sees the template and its files", "!!document.querySelector('#files')")
    page.check("... without delete or revert buttons",
               "[...document.querySelectorAll('main button')].map(b => b.textContent)"
               ".filter(t => /Delete|Revert/.test(t))", [])
    page.check("the session token is kept for this tab only",
               "[sessionStorage.length, document.cookie.includes('basic=')]", [1, False])
    page.click("#sign-out")
    page.wait("signed out again", "!!document.getElementById('session-token')")
    sign_in(page, "session-token", want["outsider_token"])
    page.wait("a 403 says which permission is missing",
              "document.querySelector('main .error') && document.querySelector('main .error')"
              ".textContent.includes('\"list_vms\"')")
    page.screenshots("forbidden")
    page.check("no page broke the Content-Security-Policy", "window.__csp", [])


def big(page, count):
    table = "document.querySelectorAll('#templates tbody tr').length"
    if not page.wait("the table lists %d templates" % count, "%s === %d" % (table, count), 40):
        return
    marks = page.js("Object.fromEntries(performance.getEntriesByType('mark')"
                    ".map(m => [m.name, m.startTime]))")
    shown = marks["templates-rendered"]
    print("render time of %d templates: %.0f ms from navigation to the filled table "
          "(%.0f ms after the listing was asked for)"
          % (count, shown, shown - marks["templates-requested"]))
    took = page.js("(() => { const t = performance.now(); "
                   "document.querySelector('th[data-key=size] button').click(); "
                   "document.body.offsetHeight; return performance.now() - t; })()")
    print("sorting %d templates by size: %.0f ms" % (count, took))
    page.screenshots("templates-%d" % count, whole=False)


def main():
    binary, base, profile, shots, mode, arg = sys.argv[1:7]
    browser, page = open_page(binary, profile, shots, base + "/ui/")
    try:
        if mode == "walk":
            with open(arg) as f:
                walk(page, json.load(f))
        else:
            big(page, int(arg))
    finally:
        browser.close()
    return 1 if page.failures else 0


if __name__ == "__main__":
    sys.exit(main())
