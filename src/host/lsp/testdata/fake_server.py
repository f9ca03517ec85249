#!/usr/bin/python3
# A scripted language server for the manager's tests. The first argument picks
# its behaviour; it logs each method it hears to the file named by the second.
import json
import os
import subprocess
import sys
import time

from lspwire import read, send

mode = sys.argv[1] if len(sys.argv) > 1 else "plain"
heard = sys.argv[2] if len(sys.argv) > 2 else None
# Mode "canned": answers read afresh from this JSON file at each request, by
# method; "capabilities" is what initialize offers, "errors" (method: message)
# the requests answered with an error.
answers = sys.argv[3] if len(sys.argv) > 3 else (os.path.join(os.path.dirname(heard), ".answers.json") if heard else None)


def canned():
    try:
        with open(answers) as f:
            return json.load(f)
    except (OSError, TypeError, ValueError):
        return {}


def note(method, params):
    if heard:
        with open(heard, "a") as f:
            f.write(method + " " + json.dumps(params) + "\n")


if mode == "exit-early":
    sys.exit(3)
if mode == "hold-stderr":
    # A child that keeps standard error open after the server is gone.
    subprocess.Popen(["sleep", "30"], stderr=sys.stderr, start_new_session=True)

while True:
    m = read()
    method = m.get("method", "")
    note(method, m.get("params"))
    if method == "initialize":
        if mode == "slow-init":
            time.sleep(30)
        if mode == "fail-init":
            send({"jsonrpc": "2.0", "id": m["id"], "error": {"code": -32603, "message": "no"}})
            continue
        caps = canned().get("capabilities", {}) if mode == "canned" else {"documentSymbolProvider": True}
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"capabilities": caps}})
    elif method == "initialized":
        if mode == "canned":
            for params in canned().get("publish", []):
                send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": params})
        if mode == "publish":
            root = m.get("params") and None
            uri = os.environ.get("FAKE_URI", "")
            for version in (5, 3):
                send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                      "params": {"uri": uri, "version": version, "diagnostics": [
                          {"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 1}},
                           "severity": 1, "message": "v%d" % version}]}})
        if mode == "publish-many":
            # Four files of 200 long diagnostics each, then one of a single short one.
            for name, count, size in (("f1.go", 200, 1000), ("f2.go", 200, 1000), ("f3.go", 200, 1000),
                                      ("f4.go", 200, 1000), ("f5.go", 1, 10)):
                send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                      "params": {"uri": "file://" + os.getcwd() + "/" + name, "diagnostics": [
                          {"range": {"start": {"line": i, "character": 0}, "end": {"line": i, "character": 1}},
                           "severity": 1, "message": "m" * size} for i in range(count)]}})
    elif method == "textDocument/didChange" and mode == "publish-old":
        # What it found in the text before, then in this one.
        doc = m["params"]["textDocument"]
        for version, message in ((doc["version"] - 1, "old"), (doc["version"], "v%d" % doc["version"])):
            send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                  "params": {"uri": doc["uri"], "version": version, "diagnostics": [
                      {"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 1}},
                       "severity": 2, "message": message}]}})
    elif method == "exit":
        sys.exit(0)
    elif "id" in m and method:
        if mode == "hang" and method != "shutdown":
            continue
        if mode == "die":
            sys.exit(1)
        if mode == "hover" and method == "textDocument/hover":
            send({"jsonrpc": "2.0", "id": m["id"], "result": {
                "contents": {"kind": "markdown", "value": "```go\nfunc main()\n```"},
                "range": {"start": {"line": 2, "character": 5}, "end": {"line": 2, "character": 9}}}})
            continue
        if mode == "canned":
            script = canned()
            if method in script.get("errors", {}):
                send({"jsonrpc": "2.0", "id": m["id"], "error": {"code": -32603, "message": script["errors"][method]}})
                continue
            send({"jsonrpc": "2.0", "id": m["id"], "result": script.get(method)})
            continue
        if mode.startswith("error"):
            # A message of that many bytes: two-byte letters, after an "x" when odd.
            n = int(mode[len("error"):])
            message = "x" * (n % 2) + "\u00e9" * (n // 2)
            send({"jsonrpc": "2.0", "id": m["id"], "error": {"code": -32603, "message": message}})
            continue
        send({"jsonrpc": "2.0", "id": m["id"], "result": None})
