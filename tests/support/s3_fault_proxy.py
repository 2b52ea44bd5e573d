#!/usr/bin/env python3
"""A forwarding HTTP proxy in front of an S3 server that logs and injects faults.

    s3_fault_proxy.py UPSTREAM_PORT [--cert FILE --key FILE] [--log FILE]

Listens on a free port of 127.0.0.1 and prints it on the first line of
stdout. Requests are forwarded to 127.0.0.1:UPSTREAM_PORT unchanged (origin
form, or absolute form as sent to a forward proxy). With --cert and --key it
speaks TLS to its clients (a TLS front). With --log every request it gets
(control requests aside) is appended to FILE as one line

    METHOD PATH?QUERY keys=N

where N is the number of <Key> elements in the body (the keys of a
DeleteObjects request), written before the request is answered.

Control (handled here, never forwarded nor logged):
  POST /__fault__   body JSON {"fault": NAME, "match": TEXT, "count": N,
                    "delay": SECONDS}: the next N (default 1) requests whose
                    "METHOD path?query" contains TEXT get the fault.
  POST /__faults__  body JSON [{"fault": NAME, "match": TEXT, "skip": N,
                    "count": N, "delay": SECONDS}, ...]: replaces every fault
                    (and what was counted for them); a fault applies once
                    "skip" matching requests have passed, at most "count"
                    times (no limit without it). "[]" clears them.
  GET  /__stats__   JSON {"requests": N, "proxyAuth": [...], "signedHeaders":
                    [...]} and clears it: the requests forwarded or faulted,
                    their Proxy-Authorization headers and the SignedHeaders
                    lists of their Authorization headers.

Faults (the first one that matches applies):
  "500"            500 with an InternalError document;
  "500-empty"      500 without a body;
  "reset"          the connection is reset, no answer;
  "delay"          the answer is held back for "delay" seconds;
  "nosuchupload"   404 NoSuchUpload, nothing forwarded;
  "nosuchupload-late"  forwarded, then answered 404 NoSuchUpload (the answer
                   to a completion that did succeed was lost);
  "error200"       200 with an <Error> document;
  "deleteerrors"   a DeleteObjects answer listing every requested key as
                   AccessDenied; nothing deleted;
  "emptypage"      a truncated ListObjectsV2 page without keys whose next
                   token is the request's own (the same page is asked again);
  "short"          the upstream answer's headers with only half its body,
                   then the connection closes.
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
from xml.sax.saxutils import escape

UPSTREAM_PORT = 0
LOG_FILE = None
LOCK = threading.Lock()
# Each: {"fault", "match", "skip", "count" (None: no limit), "delay", "seen"}
FAULTS = []
STATS = {"requests": 0, "proxyAuth": [], "signedHeaders": []}


def make_fault(spec, default_count):
    count = spec.get("count", default_count)
    return {"fault": spec["fault"], "match": spec.get("match", ""), "skip": int(spec.get("skip", 0)),
            "count": None if count is None else int(count), "delay": float(spec.get("delay", 0)), "seen": 0}


def take_fault(request_line):
    with LOCK:
        for f in FAULTS:
            if f["match"] not in request_line:
                continue
            f["seen"] += 1
            if f["seen"] <= f["skip"] or f["count"] == 0:
                continue
            if f["count"] is not None:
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
        if self.command != "HEAD":
            self.wfile.write(body)

    def _xml(self, status, body):
        return self._reply(status, body, {"Content-Type": "application/xml"})

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _control(self, path, body):
        if path.startswith("/__faults__"):
            specs = json.loads(body or b"[]")
            with LOCK:
                FAULTS[:] = [make_fault(spec, None) for spec in specs]
            return self._reply(200, b"ok")
        if path.startswith("/__fault__"):
            spec = json.loads(body or b"{}")
            with LOCK:
                FAULTS.append(make_fault(spec, 1))
            return self._reply(200, b"ok")
        with LOCK:
            out = json.dumps(STATS).encode()
            STATS["requests"] = 0
            STATS["proxyAuth"] = []
            STATS["signedHeaders"] = []
        return self._reply(200, out)

    def _forward(self, path, body):
        upstream = http.client.HTTPConnection("127.0.0.1", UPSTREAM_PORT, timeout=120)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-authorization", "proxy-connection", "connection", "expect")}
        upstream.request(self.command, path, body=body, headers=headers)
        answer = upstream.getresponse()
        data = answer.read()
        upstream.close()
        kept = [(k, v) for k, v in answer.getheaders()
                if k.lower() not in ("content-length", "transfer-encoding", "connection", "server", "date")]
        return answer.status, kept, data

    def _handle(self):
        path = self._path()
        body = self._body()
        if path.startswith("/__fault__") or path.startswith("/__faults__") or path.startswith("/__stats__"):
            return self._control(path, body)
        line = self.command + " " + path
        with LOCK:
            STATS["requests"] += 1
            if self.headers.get("Proxy-Authorization"):
                STATS["proxyAuth"].append(self.headers.get("Proxy-Authorization"))
            signed = re.search(r"SignedHeaders=([^, ]*)", self.headers.get("Authorization") or "")
            if signed:
                STATS["signedHeaders"].append(signed.group(1))
            if LOG_FILE:
                with open(LOG_FILE, "a") as log:
                    log.write("%s keys=%d\n" % (line, len(re.findall(rb"<Key>", body))))
        fault = take_fault(line)
        name = fault["fault"] if fault else None
        if name == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if name == "delay":
            time.sleep(fault["delay"])
        if name == "500":
            return self._xml(500, error_doc("InternalError", "Injected failure"))
        if name == "500-empty":
            return self._reply(500, b"")
        if name == "nosuchupload":
            return self._xml(404, error_doc("NoSuchUpload", "The specified upload does not exist."))
        if name == "error200":
            return self._xml(200, error_doc("InternalError", "Failed late."))
        if name == "deleteerrors":
            doc = b'<?xml version="1.0" encoding="UTF-8"?><DeleteResult>'
            for k in re.findall(rb"<Key>(.*?)</Key>", body, re.S):
                doc += b"<Error><Key>" + k + b"</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
            return self._xml(200, doc + b"</DeleteResult>")
        if name == "emptypage":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
            token = query.get("continuation-token", [""])[0]
            return self._xml(200, ("<?xml version=\"1.0\"?><ListBucketResult><KeyCount>0</KeyCount>"
                                   "<IsTruncated>true</IsTruncated><NextContinuationToken>%s"
                                   "</NextContinuationToken></ListBucketResult>" % escape(token)).encode())

        status, headers, data = self._forward(path, body)
        if name == "nosuchupload-late":
            return self._xml(404, error_doc("NoSuchUpload", "The specified upload does not exist."))
        self.send_response(status)
        for k, v in headers:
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
    global UPSTREAM_PORT, LOG_FILE
    UPSTREAM_PORT = int(sys.argv[1])
    cert = key = None
    args = sys.argv[2:]
    while len(args) >= 2:
        if args[0] == "--cert":
            cert = args[1]
        elif args[0] == "--key":
            key = args[1]
        elif args[0] == "--log":
            LOG_FILE = args[1]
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
