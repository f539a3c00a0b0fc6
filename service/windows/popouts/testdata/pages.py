#!/usr/bin/env python3
"""Pages for the browser panel tests, on 127.0.0.1 at a free port."""
import http.server
import sys
import time


class Pages(http.server.BaseHTTPRequestHandler):
    def page(self, status, title, body="", headers=()):
        data = f"<!doctype html><html><head><title>{title}</title></head><body>{body}</body></html>".encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        port = self.server.server_address[1]
        path = self.path.split("?")[0]
        if path == "/page":
            self.page(200, "Good page", '<input id="field" autofocus>'
                      '<script>document.getElementById("field").focus();'
                      'document.getElementById("field").addEventListener("input", e => document.title = "typed " + e.target.value);'
                      '</script>')
        elif path == "/second":
            self.page(200, "Second page")
        elif path == "/broken-image":
            self.page(200, "Image missing", '<img src="/nothing.png"><script src="/nothing.js"></script>')
        elif path == "/missing":
            self.page(404, "Not here")
        elif path == "/redirect":
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{port}/second")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/slow":
            time.sleep(14)
            self.page(200, "Slow page")
        elif path in ("/popup", "/popup-file"):
            target = f"http://127.0.0.1:{port}/second" if path == "/popup" else "file:///etc/hostname"
            self.page(200, "Pop-ups", f'<a id="link" target="_blank" href="{target}">open</a>'
                      '<script>document.getElementById("link").focus();</script>')
        else:
            self.page(404, "Not here")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
server.daemon_threads = True
print(f"listening on port {server.server_address[1]}", flush=True)
sys.stdout.flush()
server.serve_forever()
