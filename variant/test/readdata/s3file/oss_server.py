#!/usr/bin/python3
"""A small OSS-like object server for the "oss://" tests: serves the files
of a folder as objects of any bucket (HEAD, ranged GET), and answers 403
unless the request carries a valid OSS header signature for the given key.

usage: oss_server.py ROOT ACCESS_KEY_ID SECRET PORTFILE LOGFILE
"""
import base64
import hashlib
import hmac
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

root, key_id, secret, port_path, log_path = sys.argv[1:6]


def expected_signature(handler):
    u = urlsplit(handler.path)
    bucket = handler.headers.get("Host", "").split(".")[0]
    headers = {k.lower(): v for k, v in handler.headers.items()}
    canon = "".join("%s:%s\n" % (k, headers[k]) for k in sorted(headers) if k.startswith("x-oss-"))
    resource = "/" + bucket + u.path
    to_sign = "\n".join([handler.command, headers.get("content-md5", ""), headers.get("content-type", ""),
                         headers.get("date", ""), canon + resource])
    mac = hmac.new(secret.encode(), to_sign.encode(), hashlib.sha1).digest()
    return "OSS %s:%s" % (key_id, base64.b64encode(mac).decode())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", extra=None):
        self.send_response(status)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve(self):
        with open(log_path, "a") as log:
            log.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Range", "-")))
        if self.headers.get("Authorization") != expected_signature(self):
            self.answer(403, b"<Error><Code>SignatureDoesNotMatch</Code></Error>")
            return
        path = os.path.join(root, urlsplit(self.path).path.lstrip("/"))
        if not os.path.isfile(path):
            self.answer(404, b"<Error><Code>NoSuchKey</Code></Error>")
            return
        size = os.path.getsize(path)
        if self.command == "HEAD":
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            return
        rng = self.headers.get("Range")
        with open(path, "rb") as f:
            if rng:
                a, b = (int(x) for x in rng[len("bytes="):].split("-"))
                b = min(b, size - 1)
                f.seek(a)
                self.answer(206, f.read(b - a + 1), {"Content-Range": "bytes %d-%d/%d" % (a, b, size)})
            else:
                self.answer(200, f.read())

    do_GET = serve
    do_HEAD = serve


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_path + ".tmp", port_path)
server.serve_forever()
