#!/usr/bin/python3
"""Recorder for the graphical client's test pages, on the client's loopback.

Pages POST /rec with {"page", "fn", "args"} for every call the program makes
into them; they poll GET /next?page=NAME for the messages the test queued
with POST /push?page=NAME (one JSON object per message: {"text": ...} is
posted to the bridge as is, {"js": ...} runs in the page). The test reads
GET /records?since=N, which waits (up to 20 s) for a record past N.
GET /foreign.html is a page that is not the program's own; it reports
"foreign-loaded" once painted.
Prints "PORT <n>" once listening; ends when standard input closes.
"""
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

records = []
queues = {}
cond = threading.Condition()

FOREIGN = b"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Other</title></head><body>
<h1>Not a page of the program</h1>
<div style="margin-top:150px;font-size:48px;background:#c33;color:#fff">OTHER</div><script>
var base = location.origin, via = location.search.substring(1), result = "no handler";
try { window.webkit.messageHandlers.kyvel.postMessage(JSON.stringify({command: "AddConnection"}));
      result = "posted"; } catch (e) { result = "threw"; }
// Told once painted: a screenshot may follow at once.
requestAnimationFrame(function () { requestAnimationFrame(function () {
  fetch(base + "/rec", {method: "POST", body: JSON.stringify({page: "foreign", fn: "foreign-loaded", args: [via, result]})});
}); });
</script></body></html>"""


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _send(self, code, body=b"", ctype="application/json"):
        self.send_response(code)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n).decode("utf-8", "surrogateescape")

    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        if u.path == "/next":
            page = q.get("page", [""])[0]
            with cond:
                msgs = queues.pop(page, [])
            self._send(200, json.dumps(msgs).encode())
        elif u.path == "/records":
            since = int(q.get("since", ["0"])[0])
            with cond:
                cond.wait_for(lambda: len(records) > since, timeout=20)
                out = records[since:]
            self._send(200, json.dumps(out).encode())
        elif u.path == "/foreign.html":
            self._send(200, FOREIGN, "text/html; charset=utf-8")
        else:
            self._send(404)

    def do_POST(self):
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        body = self._body()
        if u.path == "/rec":
            with cond:
                records.append(json.loads(body))
                cond.notify_all()
            self._send(204)
        elif u.path == "/push":
            with cond:
                queues.setdefault(q.get("page", [""])[0], []).append(json.loads(body))
            self._send(204)
        else:
            self._send(404)


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("PORT %d" % srv.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
