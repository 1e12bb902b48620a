#!/usr/bin/env python3
"""Hook receiver for the web-hook tests: listens on 127.0.0.1 on a free port, writes
the port to <folder>/receiver.port and one JSON line per request to
<folder>/receiver.log: the path, the raw query and its parameters as parsed by
the standard library (every value of every name, blanks kept)."""
import http.server
import json
import os
import sys
import urllib.parse

folder = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        params = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        with open(os.path.join(folder, "receiver.log"), "a") as log:
            log.write(json.dumps({"path": parts.path, "query": parts.query, "params": params}) + "\n")
        body = b"ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(folder, "receiver.port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "receiver.port.tmp"), os.path.join(folder, "receiver.port"))
server.serve_forever()
