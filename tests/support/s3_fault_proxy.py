#!/usr/bin/env python3
"""A forwarding HTTP proxy in front of an S3 server that injects faults.

    s3_fault_proxy.py UPSTREAM_PORT [--cert FILE --key FILE]

Listens on a free port of 127.0.0.1 and prints it on the first line of
stdout. Requests are forwarded to 127.0.0.1:UPSTREAM_PORT unchanged (origin
form, or absolute form as sent to a forward proxy). With --cert and --key it
speaks TLS to its clients (a TLS front).

Control (handled here, never forwarded):
  POST /__fault__  body JSON {"fault": NAME, "match": TEXT, "count": N,
                   "delay": SECONDS}: the next N requests whose
                   "METHOD path?query" contains TEXT get the fault.
  GET  /__stats__  JSON {"requests": N, "proxyAuth": [...]} and clears it.

Faults: "500" (500 with an InternalError document), "500-empty" (500, no
body), "reset" (the connection is reset, no answer), "delay" (the answer is
held back for "delay" seconds), "nosuchupload" (404 NoSuchUpload),
"error200" (200 with an <Error> document), "deleteerrors" (a DeleteObjects
answer listing every requested key as AccessDenied; nothing deleted),
"short" (the upstream answer's headers with only half its body, then the
connection closes).
"""
import http.client
import http.server
import json
import re
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse

UPSTREAM_PORT = 0
LOCK = threading.Lock()
FAULTS = []  # [{"fault", "match", "count", "delay"}]
STATS = {"requests": 0, "proxyAuth": []}


def take_fault(request_line):
    with LOCK:
        for f in FAULTS:
            if f["match"] in request_line and f["count"] > 0:
                f["count"] -= 1
                return dict(f)
    return None


def error_doc(code, message):
    return ('<?xml version="1.0" encoding="UTF-8"?><Error><Code>%s</Code><Message>%s</Message>'
            '<RequestId>fault</RequestId></Error>' % (code, message)).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _path(self):
        if self.path.startswith("http://") or self.path.startswith("https://"):
            parts = urllib.parse.urlsplit(self.path)
            return parts.path + ("?" + parts.query if parts.query else "")
        return self.path

    def _reply(self, status, body, headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        path = self._path()
        body = self._body()
        if path.startswith("/__fault__"):
            spec = json.loads(body or b"{}")
            with LOCK:
                FAULTS.append({"fault": spec["fault"], "match": spec.get("match", ""),
                               "count": int(spec.get("count", 1)), "delay": float(spec.get("delay", 0))})
            return self._reply(200, b"ok")
        if path.startswith("/__stats__"):
            with LOCK:
                out = json.dumps(STATS).encode()
                STATS["requests"] = 0
                STATS["proxyAuth"] = []
            return self._reply(200, out)
        with LOCK:
            STATS["requests"] += 1
            if self.headers.get("Proxy-Authorization"):
                STATS["proxyAuth"].append(self.headers.get("Proxy-Authorization"))
        fault = take_fault(self.command + " " + path)
        name = fault["fault"] if fault else None
        if name == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if name == "delay":
            time.sleep(fault["delay"])
        if name == "500":
            return self._reply(500, error_doc("InternalError", "We encountered an internal error."))
        if name == "500-empty":
            return self._reply(500, b"")
        if name == "nosuchupload":
            return self._reply(404, error_doc("NoSuchUpload", "The specified upload does not exist."))
        if name == "error200":
            return self._reply(200, error_doc("InternalError", "Failed late."))
        if name == "deleteerrors":
            keys = re.findall(rb"<Key>(.*?)</Key>", body)
            doc = b'<?xml version="1.0" encoding="UTF-8"?><DeleteResult>'
            for k in keys:
                doc += b"<Error><Key>" + k + b"</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
            doc += b"</DeleteResult>"
            return self._reply(200, doc)

        upstream = http.client.HTTPConnection("127.0.0.1", UPSTREAM_PORT, timeout=120)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-authorization", "proxy-connection", "connection")}
        upstream.request(self.command, path, body=body, headers=headers)
        answer = upstream.getresponse()
        data = answer.read()
        upstream.close()
        self.send_response(answer.status)
        for k, v in answer.getheaders():
            if k.lower() not in ("content-length", "transfer-encoding", "connection", "server", "date"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        if name == "short":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global UPSTREAM_PORT
    UPSTREAM_PORT = int(sys.argv[1])
    cert = key = None
    args = sys.argv[2:]
    while args:
        if args[0] == "--cert":
            cert = args[1]
        elif args[0] == "--key":
            key = args[1]
        args = args[2:]
    server = Server(("127.0.0.1", 0), Handler)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
