"""A test page at the window's address that posts what it is told to.

Serves one page on the loopback. Lines on standard input are JSON objects the
page carries out in order: {"post": text} posts text through the window's
message handler, {"run": script} runs a script. The page reports on standard
output, as JSON lines, what reaches it: {"seen": "loaded", "detail": address},
{"seen": "command", "detail": ...} and {"seen": "folder", "detail": ...}.
Prints "ready" first, then {"port": N}.
"""

import json
import queue
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = b"""<!doctype html><title>Test page</title><body style="background:#234">
<h1 style="color:#fff">Test page</h1>
<script>
const seen = (what, detail) =>
  fetch("/seen", { method: "POST", body: JSON.stringify({ seen: what, detail }) });
addEventListener("quillmere:command", (e) => seen("command", e.detail));
addEventListener("quillmere:folder", (e) => seen("folder", e.detail === undefined ? null : e.detail));
seen("loaded", location.href);
(async () => {
  for (;;) {
    let job;
    try {
      job = await (await fetch("/next")).json();
    } catch (e) {
      await new Promise((r) => setTimeout(r, 100));
      continue;
    }
    if (job.post !== undefined) window.webkit.messageHandlers.external.postMessage(job.post);
    if (job.run !== undefined) {
      try { (0, eval)(job.run); } catch (e) { seen("error", String(e)); }
    }
  }
})();
</script>
"""

jobs = queue.Queue()
out = threading.Lock()


def say(obj):
    with out:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/next":
            try:
                job = jobs.get(timeout=20)
            except queue.Empty:
                job = {}
            try:
                return self.reply(json.dumps(job).encode(), "application/json")
            except OSError:
                # A page that went away (another address was loaded) left its
                # poll behind: the job waits for the next page.
                if job:
                    with jobs.mutex:
                        jobs.queue.appendleft(job)
                        jobs.not_empty.notify()
                return
        if self.path == "/favicon.ico":
            self.send_response(404)
            self.end_headers()
            return
        self.reply(PAGE, "text/html; charset=utf-8")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(min(n, 1 << 20))
        try:
            say(json.loads(body))
        except ValueError:
            pass
        self.reply(b"{}", "application/json")


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    say("ready")
    say({"port": srv.server_address[1]})
    for line in sys.stdin:
        line = line.strip()
        if line:
            jobs.put(json.loads(line))


main()
