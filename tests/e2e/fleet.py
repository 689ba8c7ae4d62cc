#!/usr/bin/python3
"""The idle half of the boot-storm test's fleet: log followers and stalled uploads at once.

fleet.py PORT STREAMS STALLED
  Over HTTPS (HTTP/1.1) to 127.0.0.1:PORT: STREAMS clients follow GET /log?service=fleet,
  STALLED clients start POST /log with a body they never send. Prints "ready L U" once all are
  open (counts that got their answer header or, for uploads, sent theirs), then answers commands
  read from stdin:
    post N    -> posts line N to the fleet log; "reached K MS": K streams got it, the last MS ms
                 after the post began
    status N  -> N requests of /registry/status, one connection each; "status OK P99_MS"
    stalled   -> "closed C": stalled uploads the registry has closed
    count     -> "open L": streams still open
    close     -> ends everything and exits
"""
import asyncio
import ssl
import sys
import time

port = int(sys.argv[1])
n_streams, n_stalled = (int(a) for a in sys.argv[2:4])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
stream_lines = []  # per stream: the text received so far (only its tail is kept)
arrived = {}       # marker -> list of arrival times
open_streams = 0
stalled_closed = 0
# The loop holds its tasks weakly and a client stream holds its reader weakly, so a task waiting
# on a read is referenced only from its own cycle: without this set the collector may destroy it.
tasks = set()


async def connect():
    return await asyncio.open_connection("127.0.0.1", port, ssl=ctx, limit=1 << 20)


async def head(reader):
    """Reads an answer header; its status code."""
    data = await reader.readuntil(b"\r\n\r\n")
    return int(data.split(b" ", 2)[1])


async def begin(ready, request, answered=True):
    """Opens a connection and sends request; sets ready to whether it went as wanted (an answer
    header of 200 when answered). The reader, or None."""
    try:
        r, w = await asyncio.wait_for(connect(), 60)
        w.write(request)
        await w.drain()
        ok = await asyncio.wait_for(head(r), 60) == 200 if answered else True
    except Exception:
        ready.set_result(False)
        return None
    ready.set_result(ok)
    return r if ok else None


async def follow(ready):
    global open_streams
    r = await begin(ready, b"GET /log?service=fleet HTTP/1.1\r\nHost: x\r\n\r\n")
    if not r:
        return
    open_streams += 1
    tail = b""
    try:
        while True:
            got = await r.read(65536)
            if not got:
                break
            tail = (tail + got)[-4096:]
            for marker in list(arrived):
                if marker in tail and id(r) not in arrived[marker][1]:
                    arrived[marker][1].add(id(r))
                    arrived[marker][0].append(time.monotonic())
    except Exception:
        pass
    open_streams -= 1


async def stall(ready):
    global stalled_closed
    r = await begin(ready, b"POST /log HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    b"Content-Length: 100000\r\n\r\n{\"service\":\"fleet\",\"content\":\"",
                    answered=False)
    if not r:
        return
    try:
        while await r.read(65536):
            pass
    except Exception:
        pass
    stalled_closed += 1


async def request(method, target, body=b""):
    r, w = await connect()
    w.write(b"%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (method.encode(), target.encode(), len(body), body))
    code = await head(r)
    await r.read()
    w.close()
    return code


async def open_all(fn, n):
    futures = []
    for i in range(n):
        f = asyncio.get_running_loop().create_future()
        tasks.add(asyncio.ensure_future(fn(f)))
        futures.append(f)
        if i % 50 == 49:
            await asyncio.sleep(0.05)  # a storm, not one burst of SYNs
    return sum(await asyncio.gather(*futures))


async def main():
    l = await open_all(follow, n_streams)
    u = await open_all(stall, n_stalled)
    print("ready %d %d" % (l, u), flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).split()
        if not line or line[0] == "close":
            return
        if line[0] == "post":
            marker = ("fleet-marker-" + line[1]).encode()
            arrived[marker] = ([], set())
            start = time.monotonic()
            code = await request("POST", "/log",
                                 b'{"service":"fleet","content":"%s"}' % marker)
            deadline = time.monotonic() + 10
            while len(arrived[marker][0]) < open_streams and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            times = arrived[marker][0]
            last = (max(times) - start) * 1000 if times else -1
            print("reached %d %d %d" % (len(times), last, code), flush=True)
        elif line[0] == "status":
            took, ok = [], 0
            for _ in range(int(line[1])):
                start = time.monotonic()
                ok += await request("GET", "/registry/status") == 200
                took.append((time.monotonic() - start) * 1000)
            took.sort()
            print("status %d %d" % (ok, took[int(len(took) * 0.99) - 1]), flush=True)
        elif line[0] == "stalled":
            print("closed %d" % stalled_closed, flush=True)
        elif line[0] == "count":
            print("open %d" % open_streams, flush=True)


asyncio.run(main())
