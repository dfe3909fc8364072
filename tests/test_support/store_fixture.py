#!/usr/bin/env python3
"""A loopback extension store for tests: serves ROOT on 127.0.0.1 at an ephemeral port.

Each request reads ROOT/routes.json afresh: {"/path": {"status": 200, "file": "name" or
"body": "text", "delay": seconds, "type": "content type"}}. A path without a route is served
from ROOT when such a file exists, else answered 404. The port is printed on the first line
of standard output. The server stops by itself after at most 300 seconds.
"""
import http.server
import json
import os
import sys
import threading
import time

ROOT = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(path + "\n")
        try:
            with open(os.path.join(ROOT, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(path)
        if route is None:
            local = os.path.normpath(os.path.join(ROOT, path.lstrip("/")))
            if local.startswith(ROOT + os.sep) and os.path.isfile(local):
                route = {"file": os.path.relpath(local, ROOT), "type": "application/octet-stream"}
            else:
                route = {"status": 404, "body": "not here"}
        delay = min(float(route.get("delay", 0)), 30.0)
        if delay:
            time.sleep(delay)
        if "file" in route:
            with open(os.path.join(ROOT, route["file"]), "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        try:
            self.send_response(int(route.get("status", 200)))
            self.send_header("Content-Type", route.get("type", "application/json"))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Timer(300, lambda: os._exit(0)).start()
server.serve_forever()
