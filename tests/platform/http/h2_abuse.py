#!/usr/bin/python3
"""An HTTP/2 client that misbehaves on purpose, for the server's tests.

h2_abuse.py PORT CASE, CASE one of:
  rapid_reset  streams opened and reset at once, 1,000 of them
  streams      200 streams held open, beyond the 128 the server allows
  stall        a download whose client grants no flow-control window
Prints what ended it: "goaway CODE", "rst STREAM CODE" (stall only) or "eof", then exits.
"""
import socket
import ssl
import sys

import hpack
from hyperframe.frame import Frame, GoAwayFrame, HeadersFrame, RstStreamFrame, SettingsFrame

port, case = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"])
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20))
assert sock.selected_alpn_protocol() == "h2"
encoder = hpack.Encoder()
buf = b""


def headers(stream_id, method, path, end):
    f = HeadersFrame(stream_id)
    f.data = encoder.encode([(":method", method), (":scheme", "https"), (":path", path),
                             (":authority", "127.0.0.1")])
    f.flags.add("END_HEADERS")
    if end:
        f.flags.add("END_STREAM")
    return f.serialize()


def rst(stream_id):
    f = RstStreamFrame(stream_id)
    f.error_code = 8  # CANCEL
    return f.serialize()


def next_frame():
    """The next frame from the server, or None at the end of the connection."""
    global buf
    while True:
        if len(buf) >= 9:
            f, length = Frame.parse_frame_header(memoryview(buf[:9]))
            if len(buf) >= 9 + length:
                f.parse_body(memoryview(buf[9:9 + length]))
                buf = buf[9 + length:]
                return f
        try:
            data = sock.recv(65536)
        except (ConnectionError, ssl.SSLError):
            return None
        if not data:
            return None
        buf += data


def outcome(frame):
    """The line that ends the run for frame, or None to go on."""
    if frame is None:
        return "eof"
    if isinstance(frame, GoAwayFrame):
        return "goaway %d" % frame.error_code
    if isinstance(frame, RstStreamFrame) and case == "stall":
        return "rst %d %d" % (frame.stream_id, frame.error_code)
    if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
        ack = SettingsFrame(0)
        ack.flags.add("ACK")
        sock.sendall(ack.serialize())
    return None


def settle():
    """Exchanges the settings: the server's limits are in force afterwards."""
    while True:
        f = next_frame()
        if f is None or (isinstance(f, SettingsFrame) and "ACK" in f.flags):
            return
        outcome(f)


settings = SettingsFrame(0)
if case == "stall":
    settings.settings = {SettingsFrame.INITIAL_WINDOW_SIZE: 0}
sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings.serialize())
settle()
if case == "rapid_reset":
    try:
        for i in range(1000):
            sock.sendall(headers(2 * i + 1, "GET", "/", True) + rst(2 * i + 1))
    except (ConnectionError, ssl.SSLError):
        pass
elif case == "streams":
    try:
        sock.sendall(b"".join(headers(2 * i + 1, "POST", "/hold", False) for i in range(200)))
    except (ConnectionError, ssl.SSLError):
        pass
elif case == "stall":
    sock.sendall(headers(1, "GET", "/big", True))
while True:
    line = outcome(next_frame())
    if line:
        print(line, flush=True)
        break
