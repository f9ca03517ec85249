#!/usr/bin/env python3
# A stand-in for js-debug's DAP server, listening on the socket path it is
# given as its last argument.
#
# With no other argument: on each of two connections it answers "initialize",
# asks for a child session with "startDebugging" and reports the answer it got
# as an "output" event.
#
# With a timeline and a log file before the path ("jsdebug.py TIMELINE LOG
# PATH") it plays a whole session as js-debug does: the first connection is the
# parent, which answers "launch" before it sends "initialized" and then asks for
# child sessions; every later connection is a child that launches, stops on
# thread 1 and answers inspection. Every request and every answer to
# "startDebugging" is written to LOG as one JSON line. Timelines:
#   one      one child; it lists no thread and refuses "next"
#   many     33 children asked for
#   big      the parent sends a body of 4 MiB and one byte
#   abrupt   the parent closes its connection without a word
import json, os, socket, sys, threading

path = sys.argv[-1]
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(64)
srv.settimeout(60)
lock = threading.Lock()
seq = 0


def send(f, msg):
    global seq
    with lock:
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


def answer(f, req, body=None, success=True, message=None):
    m = {"type": "response", "request_seq": req["seq"], "command": req["command"], "success": success}
    if body is not None:
        m["body"] = body
    if message:
        m["message"] = message
    send(f, m)


def event(f, name, body):
    send(f, {"type": "event", "event": name, "body": body})


if len(sys.argv) == 2:
    for n in range(2):
        conn, _ = srv.accept()
        f = conn.makefile("rwb")
        req = read(f)
        answer(f, req, {"supportsConfigurationDoneRequest": True})
        send(f, {"type": "request", "command": "startDebugging",
                 "arguments": {"request": "launch", "configuration": {"__pendingTargetId": "child-%d" % n}}})
        got = read(f)
        event(f, "output", {"output": "startDebugging %s" % ("allowed" if got and got["success"] else "refused")})
        read(f)  # until the host closes
        conn.close()
    sys.exit(0)

timeline, logpath = sys.argv[1], sys.argv[2]
logf = open(logpath, "a")


def log(**entry):
    with lock:
        logf.write(json.dumps(entry) + "\n")
        logf.flush()


def parent(conn):
    f = conn.makefile("rwb")
    asked = {}
    while True:
        req = read(f)
        if req is None:
            return
        if req.get("type") == "response":
            log(conn="parent", startDebugging=asked.get(req["request_seq"]), success=req["success"])
            continue
        log(conn="parent", command=req["command"], arguments=req.get("arguments"))
        cmd = req["command"]
        if cmd == "initialize":
            answer(f, req, {"supportsConfigurationDoneRequest": True})
        elif cmd == "launch":
            answer(f, req)
            event(f, "initialized", {})
        elif cmd == "configurationDone":
            answer(f, req)
            if timeline == "abrupt":
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
                return
            if timeline == "big":
                body = b"x" * (4 * 1024 * 1024 + 1)
                f.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
                f.flush()
                continue
            for i in range(33 if timeline == "many" else 1):
                global seq
                send(f, {"type": "request", "command": "startDebugging",
                         "arguments": {"request": "launch", "configuration": {"__pendingTargetId": "t%d" % i}}})
                asked[seq] = i
        elif cmd == "disconnect":
            answer(f, req)
            event(f, "terminated", {})
        else:
            answer(f, req)


def child(conn):
    f = conn.makefile("rwb")
    while True:
        req = read(f)
        if req is None:
            return
        if req.get("type") != "request":
            continue
        log(conn="child", command=req["command"], arguments=req.get("arguments"))
        cmd = req["command"]
        if cmd == "initialize":
            answer(f, req, {"supportsConfigurationDoneRequest": True})
        elif cmd == "launch":
            answer(f, req)
            event(f, "initialized", {})
        elif cmd == "setBreakpoints":
            bps = req["arguments"].get("breakpoints") or []
            answer(f, req, {"breakpoints": [{"id": i + 1, "verified": True, "line": b["line"]} for i, b in enumerate(bps)]})
        elif cmd == "configurationDone":
            answer(f, req)
            event(f, "stopped", {"reason": "entry", "threadId": 1})
        elif cmd == "threads":
            answer(f, req, {"threads": [] if timeline == "one" else [{"id": 1, "name": "Main Thread"}]})
        elif cmd == "stackTrace":
            answer(f, req, {"stackFrames": [{"id": 5, "name": "main", "line": 3, "column": 1,
                                             "source": {"name": "main.js", "path": "/elsewhere/main.js"}}]})
        elif cmd == "next" and timeline == "one":
            answer(f, req, success=False, message="cannot step here")
        else:
            answer(f, req)


first = True
threads = []
while True:
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        break
    t = threading.Thread(target=parent if first else child, args=(conn,), daemon=True)
    first = False
    t.start()
    threads.append(t)
    if timeline in ("big", "abrupt"):
        t.join()
        break
for t in threads:
    t.join(timeout=60)
