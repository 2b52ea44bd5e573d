#!/usr/bin/env python3
"""Forwarding proxy in front of moto for the chunk-cache and upload tests.

Every request is forwarded unchanged and logged as one line "METHOD PATH"
(path with its query) in the log file. Rules in a JSON file, read on every
request, change the answer of matching requests:

    [{"match": "partNumber=2", "action": "error500", "skip": 0, "times": 1}]

A rule applies to requests whose line contains "match", once "skip" of them
have passed, at most "times" times (no limit without it). Actions:
  error500      answer an S3 InternalError without forwarding;
  noSuchUpload  forward, then answer 404 NoSuchUpload (as if the answer to
                a completion that did succeed had been lost).

Usage: s3_cache_proxy.py UPSTREAM_PORT LOG_FILE RULES_FILE
Prints its port (on 127.0.0.1) as the first line.
"""

import http.client
import http.server
import json
import sys
import threading

UPSTREAM_PORT = int(sys.argv[1])
LOG_FILE, RULES_FILE = sys.argv[2], sys.argv[3]
LOCK = threading.Lock()
COUNTS = {}


def matching_rule(line):
    try:
        with open(RULES_FILE) as f:
            rules = json.load(f)
    except (OSError, ValueError):
        return None
    with LOCK:
        for index, rule in enumerate(rules):
            if rule.get("match", "") not in line:
                continue
            key = (index, json.dumps(rule, sort_keys=True))
            seen, fired = COUNTS.get(key, (0, 0))
            seen += 1
            if seen <= rule.get("skip", 0) or ("times" in rule and fired >= rule["times"]):
                COUNTS[key] = (seen, fired)
                continue
            COUNTS[key] = (seen, fired + 1)
            return rule
    return None


def error_body(code, message):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code><Message>%s</Message></Error>"
            % (code, message)).encode()


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def forward(self, body):
        upstream = http.client.HTTPConnection("127.0.0.1", UPSTREAM_PORT, timeout=120)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "expect")}
        upstream.request(self.command, self.path, body=body, headers=headers)
        response = upstream.getresponse()
        data = response.read()
        kept = [(k, v) for k, v in response.getheaders()
                if k.lower() not in ("transfer-encoding", "connection", "content-length", "server", "date")]
        upstream.close()
        return response.status, kept, data

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        line = "%s %s" % (self.command, self.path)
        with LOCK:
            with open(LOG_FILE, "a") as log:
                log.write(line + "\n")
        rule = matching_rule(line)
        action = rule.get("action") if rule else None
        if action == "error500":
            self.reply(500, [("Content-Type", "application/xml")], error_body("InternalError", "Injected failure"))
            return
        status, headers, data = self.forward(body)
        if action == "noSuchUpload":
            self.reply(404, [("Content-Type", "application/xml")],
                       error_body("NoSuchUpload", "The specified upload does not exist."))
            return
        self.reply(status, headers, data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
print(server.server_address[1], flush=True)
server.serve_forever()
