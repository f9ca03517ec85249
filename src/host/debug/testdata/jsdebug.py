#!/usr/bin/env python3
# A stand-in for js-debug's DAP server: listens on the socket path it is given
# as its last argument; on the first connection it answers "initialize" and
# asks for a child session with "startDebugging", then reports the answer it
# got as an "output" event; later connections (child sessions) get the same.
import json, os, socket, sys

path = sys.argv[-1]
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(4)
srv.settimeout(30)
seq = 0

def send(f, msg):
    global seq
    seq += 1
    msg["seq"] = seq
    b = json.dumps(msg).encode()
    f.write(b"Content-Length: %d\r\n\r\n" % len(b) + b)
    f.flush()

def read(f):
    length = None
    while True:
        line = f.readline(9000)
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    return json.loads(f.read(length))

for n in range(2):
    conn, _ = srv.accept()
    f = conn.makefile("rwb")
    req = read(f)
    send(f, {"type": "response", "request_seq": req["seq"], "command": req["command"], "success": True,
             "body": {"supportsConfigurationDoneRequest": True}})
    send(f, {"type": "request", "command": "startDebugging",
             "arguments": {"request": "launch", "configuration": {"__pendingTargetId": "child-%d" % n}}})
    answer = read(f)
    send(f, {"type": "event", "event": "output",
             "body": {"output": "startDebugging %s" % ("allowed" if answer and answer["success"] else "refused")}})
    read(f)  # until the host closes
    conn.close()
