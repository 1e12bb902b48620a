#!/usr/bin/env python3
"""Reference for the web-hook benchmark: the standard library's http.server giving
the answers the app gives to GET and PUT of one point (the same JSON, Connection:
close). Writes its port to the file named by the first argument."""
import http.server
import json
import os
import sys

value = "FLOAT(20.00)"


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, obj):
        body = json.dumps(obj, separators=(",", ":")).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer({"name": "temp", "direction": 1, "type": 10, "value": value, "unit": "C"})

    def do_PUT(self):
        global value
        length = int(self.headers.get("Content-Length", "0"))
        text = json.loads(self.rfile.read(length))["value"]
        value = "FLOAT(%.2f)" % float(text[6:-1])
        self.answer({"value": value, "result": 0})

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
