#!/usr/bin/env python3
"""A forwarding HTTP proxy for the S3 file-operation tests.

It stands between the code under test and moto's server, forwards every
request unchanged and appends one line per request to a log file:

    METHOD PATH?QUERY keys=N

where N is the number of <Key> elements in the body (the keys of a
DeleteObjects request). Rules in a JSON file, read on every request, make it
answer some requests itself instead of forwarding them:

    [{"match": "GET /bucket?list-type=2", "skip": 1, "action": "error500"},
     {"match": "POST /bucket?delete", "action": "deleteError"}]

A rule applies to requests whose log text contains "match", after "skip"
such requests have passed; "times" (default: no limit) bounds how often it
fires. Actions: "error500" (an S3 InternalError), "deleteError" (a 200
DeleteResult whose every key failed with AccessDenied; nothing is deleted),
"emptyPage" (a truncated ListObjectsV2 page without keys whose next token is
the request's own, so the next request asks for the same page again).

Usage: s3_request_log_proxy.py UPSTREAM_PORT LOG_FILE RULES_FILE
Prints the port it listens on (127.0.0.1) as its first line.
"""

import http.client
import http.server
import json
import re
import sys
import threading
import urllib.parse
from xml.sax.saxutils import escape

UPSTREAM_PORT = int(sys.argv[1])
LOG_FILE = sys.argv[2]
RULES_FILE = sys.argv[3]
LOCK = threading.Lock()
SEEN = {}
FIRED = {}


def rule_for(text):
    try:
        with open(RULES_FILE) as f:
            rules = json.load(f)
    except (OSError, ValueError):
        return None
    with LOCK:
        for index, rule in enumerate(rules):
            if rule.get("match", "") not in text:
                continue
            key = (index, json.dumps(rule, sort_keys=True))
            SEEN[key] = SEEN.get(key, 0) + 1
            if SEEN[key] <= rule.get("skip", 0):
                continue
            if "times" in rule and FIRED.get(key, 0) >= rule["times"]:
                continue
            FIRED[key] = FIRED.get(key, 0) + 1
            return rule
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/xml"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        keys = len(re.findall(rb"<Key>", body))
        text = "%s %s keys=%d" % (self.command, self.path, keys)
        with LOCK:
            with open(LOG_FILE, "a") as log:
                log.write(text + "\n")
        rule = rule_for(text)
        if rule is not None:
            if rule["action"] == "error500":
                self.answer(500, b"<?xml version=\"1.0\"?><Error><Code>InternalError</Code>"
                                 b"<Message>Injected failure</Message></Error>")
                return
            if rule["action"] == "deleteError":
                names = re.findall(rb"<Key>(.*?)</Key>", body, re.S)
                errors = b"".join(b"<Error><Key>" + n + b"</Key><Code>AccessDenied</Code>"
                                  b"<Message>Access Denied</Message></Error>" for n in names)
                self.answer(200, b"<?xml version=\"1.0\"?><DeleteResult>" + errors + b"</DeleteResult>")
                return
            if rule["action"] == "emptyPage":
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                token = query.get("continuation-token", [""])[0]
                self.answer(200, ("<?xml version=\"1.0\"?><ListBucketResult><KeyCount>0</KeyCount>"
                                  "<IsTruncated>true</IsTruncated><NextContinuationToken>%s"
                                  "</NextContinuationToken></ListBucketResult>" % escape(token)).encode())
                return
        upstream = http.client.HTTPConnection("127.0.0.1", UPSTREAM_PORT, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "expect")}
        upstream.request(self.command, self.path, body=body, headers=headers)
        response = upstream.getresponse()
        data = response.read()
        self.send_response(response.status)
        for name, value in response.getheaders():
            if name.lower() not in ("transfer-encoding", "connection", "content-length", "server", "date"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        upstream.close()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
