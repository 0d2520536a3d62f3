#!/usr/bin/env python3
"""A scripted HTTP and HTTPS server on loopback for the web-service tests.

Each --listen PORT[:CERT:KEY] serves plain HTTP, and TLS too when a certificate is given (the
first byte of a connection tells them apart), so one host name serves both schemes.

Replies come from the JSON file given by --routes, read again for every request: an object that
maps a path (without its query) to a reply or to a list of replies used in turn (the last one
repeats). A reply is {"status": 200, "body": text, "body_b64": bytes, "size": n (a body of n
"7"s), "silent": true (read the request, never answer), "headers": {name: value} (added, such as
a redirect's Location), "short": n (announce the whole body, send n bytes, close), "pace": s
(send the body in 4 KiB pieces, s seconds apart)}. Every request is appended to --log as
one JSON line. The server stops by itself after --lifetime seconds.
"""
import argparse
import base64
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

lock = threading.Lock()
served = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.tls = False
        ctx = self.server.ssl_context
        if ctx is not None:
            self.request.settimeout(10)
            first = self.request.recv(1, socket.MSG_PEEK)
            if first == b"\x16":
                # A refused certificate ends the handshake here; the test sees it on its side.
                self.request = ctx.wrap_socket(self.request, server_side=True)
                self.tls = True
            self.request.settimeout(None)
        super().setup()

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        parts = urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": parts.path,
            "query": parts.query,
            "query_items": parse_qsl(parts.query, keep_blank_values=True),
            "headers": {k: v for k, v in self.headers.items()},
            "body_b64": base64.b64encode(body).decode(),
            "form_items": parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True),
            "tls": self.tls,
            "port": self.server.server_address[1],
        }
        with lock:
            with open(self.server.args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
            reply = self.pick(parts.path)
        if reply.get("silent"):
            # Hold the connection without a word until the client gives up.
            deadline = time.time() + 120
            while time.time() < deadline:
                readable, _, _ = select.select([self.connection], [], [], 0.5)
                if readable and not self.connection.recv(1, socket.MSG_PEEK):
                    break
            self.close_connection = True
            return
        if "body_b64" in reply:
            data = base64.b64decode(reply["body_b64"])
        elif "size" in reply:
            data = b"7" * int(reply["size"])
        else:
            data = reply.get("body", "").encode("utf-8")
        self.send_response(int(reply.get("status", 200)))
        self.send_header("Content-Type", reply.get("content_type", "text/plain"))
        self.send_header("Content-Length", str(len(data)))
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        self.end_headers()
        if "short" in reply:
            data = data[: int(reply["short"])]
            self.close_connection = True
        pace = float(reply.get("pace", 0))
        step = 4096 if pace > 0 else max(len(data), 1)
        try:
            for at in range(0, len(data), step):
                self.wfile.write(data[at : at + step])
                self.wfile.flush()
                if pace > 0:
                    time.sleep(pace)
        except OSError:
            pass

    def pick(self, path):
        try:
            with open(self.server.args.routes, encoding="utf-8") as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        reply = routes.get(path, {"status": 404, "body": "no route"})
        if isinstance(reply, list):
            n = served.get(path, 0)
            served[path] = n + 1
            reply = reply[min(n, len(reply) - 1)]
        return reply


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        print("stub: connection ended: %s" % (sys.exc_info()[1],), file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", action="append", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()
    for listen in args.listen:
        port, *tls = listen.split(":")
        server = Server(("127.0.0.1", int(port)), Handler)
        server.args = args
        server.ssl_context = None
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls[0], tls[1])
            server.ssl_context = ctx
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("stub: listening", flush=True)
    time.sleep(args.lifetime)
    os._exit(0)


if __name__ == "__main__":
    main()
