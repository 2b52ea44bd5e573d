#!/usr/bin/env python3
"""A recording stand-in for a TideWheel API server, for client tests.

Listens on 127.0.0.1 on a port of the system's choice and prints that port,
alone, as the first line on standard output (then flushes). Speaks native
framing: "TW" (or "TZ" for a zlib-compressed payload, whose first eight hex
digits give the inflated size) + 8 hexadecimal digits of length + payload.
Connections are served one after another until the process is killed; the
script's request counter runs on across them.

Usage:
  fake_api_server.py --script FILE --record FILE [--tls CERT KEY]
                     [--then silence|close|ok]

--script  a JSON file: a list whose n-th element answers the n-th request
          (counted from 0 over all connections). Each element is a list of
          actions, done in order:
            "ok"                 {"success": true, "message": "", "errorType": "Success"}
            "heartbeat"          the exact heartbeat {"_heartbeat": true}
            "heartbeat-noblank"  the same without the blank: {"_heartbeat":true}
            "empty"              a packet with an empty payload (TW00000000)
            "bad-header"         ten bytes that are not a packet header
            "async-no-id"        an asynchronous success without "requestId"
            "silence"            answer nothing more on this connection (go on
                                 reading and recording until the client goes)
            "close"              close the connection at once
            {"reply": TEXT}      one packet with TEXT as its payload, byte for byte
            {"json": VALUE}      one packet with VALUE written as JSON
            {"async": ID}        {"success": true, ..., "return": {"requestId": ID}}
            {"sleep": SECONDS}   wait before the next action
            {"heartbeats": N, "interval": SECONDS}
                                 N heartbeats, SECONDS apart (first after SECONDS)
          An element may also be a single action instead of a list.
--record  every request payload received is appended as one line and flushed
          before the answer goes out. A JSON payload is written as it came
          with its line breaks and the indentation after each taken out
          (raw line breaks only ever stand between tokens of valid JSON, so
          key order, blanks after colons and number forms are kept); any
          other payload is written as a JSON string.
--tls     serve TLS with this certificate and key (PEM files); the client
          must force TLS, since it stays plain towards 127.0.0.1.
--then    what a request beyond the script gets: "silence" (default),
          "close" or "ok".

Python standard library only.
"""

import argparse
import json
import re
import socket
import ssl
import sys
import time
import zlib

HEARTBEAT = b'{"_heartbeat": true}'
OK = b'{"success": true, "message": "", "errorType": "Success"}'


def packet(payload):
    return b"TW" + b"%08x" % len(payload) + payload


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_request(conn):
    header = read_exact(conn, 10)
    if header is None:
        return None
    magic, length = header[:2], int(header[2:], 16)
    payload = read_exact(conn, length) if length else b""
    if payload is None:
        return None
    if magic == b"TZ":
        payload = zlib.decompress(payload[8:])
    return payload


def record_line(payload):
    text = payload.decode("utf-8", "replace")
    try:
        json.loads(text)
    except ValueError:
        return json.dumps(text)
    return re.sub(r"[\r\n][ \t\r\n]*", "", text)


class Closed(Exception):
    pass


class Silent(Exception):
    pass


def perform(conn, action):
    """Does one action; raises Closed or Silent to end the answers."""
    if isinstance(action, str):
        simple = {
            "ok": packet(OK),
            "heartbeat": packet(HEARTBEAT),
            "heartbeat-noblank": packet(b'{"_heartbeat":true}'),
            "empty": packet(b""),
            "bad-header": b"XX0000000z",
            "async-no-id": packet(b'{"success": true, "message": "", "errorType": "Success", "return": {}}'),
        }
        if action in simple:
            conn.sendall(simple[action])
        elif action == "silence":
            raise Silent()
        elif action == "close":
            raise Closed()
        else:
            raise ValueError("unknown action: " + action)
        return
    if "reply" in action:
        conn.sendall(packet(action["reply"].encode("utf-8")))
    elif "json" in action:
        conn.sendall(packet(json.dumps(action["json"]).encode("utf-8")))
    elif "async" in action:
        reply = {"success": True, "message": "", "errorType": "Success", "return": {"requestId": action["async"]}}
        conn.sendall(packet(json.dumps(reply).encode("utf-8")))
    elif "sleep" in action:
        time.sleep(float(action["sleep"]))
    elif "heartbeats" in action:
        for _ in range(int(action["heartbeats"])):
            time.sleep(float(action.get("interval", 1)))
            conn.sendall(packet(HEARTBEAT))
    else:
        raise ValueError("unknown action: " + json.dumps(action))


def serve_connection(conn, script, counter, record, then):
    silent = False
    while True:
        try:
            payload = read_request(conn)
        except (OSError, ValueError, zlib.error):
            return
        if payload is None:
            return
        record.write(record_line(payload) + "\n")
        record.flush()
        index = counter[0]
        counter[0] += 1
        if silent:
            continue
        actions = script[index] if index < len(script) else [then]
        if not isinstance(actions, list):
            actions = [actions]
        try:
            for action in actions:
                perform(conn, action)
        except Silent:
            silent = True
        except Closed:
            return
        except OSError:
            return


def main():
    parser = argparse.ArgumentParser(description="Recording fake TideWheel API server.")
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--then", choices=["silence", "close", "ok"], default="silence")
    args = parser.parse_args()

    with open(args.script, encoding="utf-8") as handle:
        script = json.load(handle)
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)

    counter = [0]
    with open(args.record, "a", encoding="utf-8") as record:
        while True:
            conn, _ = listener.accept()
            try:
                if context:
                    try:
                        conn = context.wrap_socket(conn, server_side=True)
                    except (OSError, ssl.SSLError):
                        conn.close()
                        continue
                serve_connection(conn, script, counter, record, args.then)
            finally:
                try:
                    conn.close()
                except OSError:
                    pass


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
