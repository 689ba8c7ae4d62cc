#!/usr/bin/env python3
"""Holds many connections to the registry for the load and limit tests.

conns.py PORT IDLE SLOW BODY
  Opens IDLE keep-alive connections (each serves one GET /livez, then waits), SLOW connections
  that send a header one byte every 2 s, and BODY connections that start an upload and then
  send nothing (each holds an exchange). Then answers commands read from stdin, one per line:
    status  -> "open IDLE_OPEN SLOW_OPEN BODY_OPEN ANSWERS" (ANSWERS: status codes seen on the
               BODY connections, or on refused ones)
    reuse   -> "reused N": N idle connections answered a second GET /livez with 200
    close   -> closes everything and exits
"""
import selectors
import socket
import sys
import threading
import time

port, n_idle, n_slow, n_body = (int(a) for a in sys.argv[1:5])
lock = threading.Lock()
idle, slow, body = [], [], []
answers = {}
failed_connects = 0


def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.settimeout(30)
    return s


def read_answer(s):
    """Reads one answer with a Content-Length body; its status code, or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return int(head.split(b" ")[1])


GET = b"GET /livez HTTP/1.1\r\nHost: t\r\n\r\n"
for _ in range(n_idle):
    try:
        s = connect()
        s.sendall(GET)
        if read_answer(s) == 200:
            idle.append(s)
        else:
            s.close()
    except OSError:
        failed_connects += 1

HEAD_START = b"GET /livez HTTP/1.1\r\nHost: t\r\nX-Slow: "
for _ in range(n_slow):
    try:
        s = connect()
        s.sendall(HEAD_START[:1])
        slow.append([s, 1])
    except OSError:
        failed_connects += 1


def upload_head(i):
    return (f"POST /registry/vm?id=held{i}&tag=v1 HTTP/1.1\r\nHost: t\r\n"
            "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000000\r\n\r\n"
            "--b\r\n").encode()


for i in range(n_body):
    try:
        s = connect()
        s.sendall(upload_head(i))
        body.append(s)
    except OSError:
        failed_connects += 1


def dribble():
    while True:
        time.sleep(2)  # the pace of a slow client, which is what the slow connections test
        with lock:
            for entry in slow:
                s, sent = entry
                if s is None:
                    continue
                try:
                    s.sendall(b"x")
                    entry[1] = sent + 1
                except OSError:
                    s.close()
                    entry[0] = None


threading.Thread(target=dribble, daemon=True).start()


def is_open(s):
    """Whether the server still holds s open (no end of stream pending)."""
    s.setblocking(False)
    try:
        data = s.recv(65536, socket.MSG_PEEK)
        if data:
            code = data.split(b" ")[1].decode() if data.startswith(b"HTTP/") else "?"
            answers[code] = answers.get(code, 0) + 1
        return data != b"" and not data.startswith(b"HTTP/")
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        s.setblocking(True)


print(f"ready idle={len(idle)} slow={len(slow)} body={len(body)} failed={failed_connects}",
      flush=True)
for line in sys.stdin:
    cmd = line.strip()
    if cmd == "status":
        with lock:
            answers.clear()
            idle_open = sum(is_open(s) for s in idle)
            slow_open = sum(1 for s, _ in slow if s is not None and is_open(s))
            body_open = sum(is_open(s) for s in body)
        codes = ",".join(f"{k}:{v}" for k, v in sorted(answers.items())) or "-"
        print(f"open {idle_open} {slow_open} {body_open} {codes}", flush=True)
    elif cmd == "reuse":
        ok = 0
        for s in idle:
            try:
                s.sendall(GET)
                ok += read_answer(s) == 200
            except OSError:
                pass
        print(f"reused {ok}", flush=True)
    elif cmd == "close":
        break
with lock:
    for s in idle + body + [s for s, _ in slow if s is not None]:
        s.close()
    slow.clear()
