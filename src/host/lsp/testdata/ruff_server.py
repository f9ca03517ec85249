#!/usr/bin/python3
# Stands in for "ruff server" as far as formatting goes: it formats by putting
# a line at the top of the file, slowly, and logs what it is told, with times,
# to .ruff.log in its working folder.
import json
import sys
import time

from lspwire import read, send

if sys.argv[1:] != ["server"]:
    sys.exit(2)


def log(*words):
    with open(".ruff.log", "a") as f:
        f.write(" ".join(words) + " %.6f\n" % time.monotonic())


texts = {}
while True:
    m = read()
    method, params = m.get("method", ""), m.get("params") or {}
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"capabilities": {
            "documentFormattingProvider": True, "documentRangeFormattingProvider": True}}})
    elif method == "textDocument/didOpen":
        texts[params["textDocument"]["uri"]] = params["textDocument"]["text"]
        log("didOpen", params["textDocument"]["uri"])
    elif method == "textDocument/didClose":
        texts.pop(params["textDocument"]["uri"], None)
        log("didClose", params["textDocument"]["uri"])
    elif method in ("textDocument/formatting", "textDocument/rangeFormatting"):
        uri = params["textDocument"]["uri"]
        log("formatting", uri, "known" if uri in texts else "unknown")
        time.sleep(0.3)  # long enough for a second request to overlap, were it let through
        start = {"line": 0, "character": 0}
        send({"jsonrpc": "2.0", "id": m["id"], "result": [
            {"range": {"start": start, "end": start}, "newText": "# %d\n" % len(texts.get(uri, ""))}]})
        log("formatted", uri)
    elif method == "shutdown":
        send({"jsonrpc": "2.0", "id": m["id"], "result": None})
    elif method == "exit":
        sys.exit(0)
    elif "id" in m and method:
        send({"jsonrpc": "2.0", "id": m["id"], "result": None})
