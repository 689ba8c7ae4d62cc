#!/usr/bin/env python3
"""A stand-in registry for the client's verification checks: one template "t" whose files are
served from SERVED/ while each download's Repr-Digest is the digest of the file of the same
name in TRUTH/, as a registry that recorded the digest at push time would send it. A file that
differs between the two is a stored file damaged after its push.

    digest_server.py PORT SERVED TRUTH
"""
import base64
import hashlib
import http.server
import json
import os
import sys
import urllib.parse

PORT, SERVED, TRUTH = int(sys.argv[1]), sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, body):
        data = json.dumps({"status": "OK" if status == 200 else "FAIL", "message": "",
                           "body": body}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_HEAD(self):
        self.do_GET(head=True)

    def do_GET(self, head=False):
        url = urllib.parse.urlparse(self.path)
        names = sorted(os.listdir(SERVED))
        if url.path == "/registry/vm":
            return self.send_json(200, {"id": "t", "versions": [{"number": 0, "tag": "v1"}]})
        if url.path == "/registry/pull":
            return self.send_json(200, {
                "number": 0, "tag": "v1", "config_file": "/download/vm_dir/t.yaml", "nvram": "",
                "images": {n: "/download/images_dir/" + n for n in names if n != "t.yaml"},
                "state_files": {}})
        if not url.path.startswith("/download/"):
            return self.send_json(404, None)
        name = os.path.basename(url.path)
        with open(os.path.join(SERVED, name), "rb") as f:
            data = f.read()
        with open(os.path.join(TRUTH, name), "rb") as f:
            digest = base64.b64encode(hashlib.sha256(f.read()).digest()).decode()
        start = 0
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.send_header("Repr-Digest", "sha-256=:%s:" % digest)
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        if not head:
            self.wfile.write(data[start:])


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
