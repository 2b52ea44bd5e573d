#!/usr/bin/env python3
"""A telemetry collector for tests, with its own decoder of the telemetry
session record, packets and entries, written from the format description
alone (standard library only).

    telemetry_decoder.py collect [--defer-listen] [--poke-on-accept]

Binds 127.0.0.1 on a free port, listens and prints "port N". With --defer-listen it
only listens after a "listen" command (until then connections are refused).
Commands on stdin, one per line: "listen", "poke CONN" (send one byte on the
connection), "quit". Events on stdout, one per line:

    port N | listening | accept CONN | closed CONN | poked CONN
    session CONN VERSION FLAG START UIDHEX PRODUCTHEX PLATFORMHEX REVISIONHEX
            ARCHHEX BUILDTIMEHEX VERSIONHEX     (empty texts as "-")
    packet CONN FORMAT LENGTH ENTRIES
    entry CONN TIMESTAMP IDHEX COUNT CODE:VALUE ...
    error CONN TEXT

Values: integers in decimal, floats and doubles as repr() of the decoded
number, strings as hex ("-" when empty).
"""
import os
import selectors
import socket
import struct
import sys

SESSION_MAGIC = b"TWTS"


def out(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def hexa(data):
    return data.hex() if data else "-"


class DecodeError(Exception):
    pass


def decode_values(payload):
    """The values of one entry's payload as (code, text) pairs."""
    values = []
    pos = 0
    fixed = {1: "<B", 2: "<b", 3: "<B", 4: "<h", 5: "<H", 6: "<i", 7: "<I",
             8: "<q", 9: "<Q", 10: "<f", 11: "<d"}
    while pos < len(payload):
        code = payload[pos]
        pos += 1
        if code in fixed:
            size = struct.calcsize(fixed[code])
            if pos + size > len(payload):
                raise DecodeError("value of code %d cut short" % code)
            (number,) = struct.unpack_from(fixed[code], payload, pos)
            pos += size
            values.append((code, repr(number) if code in (10, 11) else str(number)))
        elif code == 0 or code > 15:
            values.append((code, ""))
        elif code == 12:
            values.append((code, "-"))
        elif code == 13:
            text = bytearray()
            while True:
                if pos >= len(payload):
                    raise DecodeError("ASCII string without its last byte")
                byte = payload[pos]
                pos += 1
                text.append(byte & 0x7F)
                if byte & 0x80:
                    break
            values.append((code, hexa(bytes(text))))
        else:
            width = 1 if code == 14 else 2
            if pos + width > len(payload):
                raise DecodeError("string length cut short")
            length = payload[pos] if width == 1 else struct.unpack_from("<H", payload, pos)[0]
            pos += width
            if pos + length > len(payload):
                raise DecodeError("string bytes cut short")
            values.append((code, hexa(payload[pos:pos + length])))
            pos += length
    return values


def decode_entries(body):
    """The entries of a packet's body as (timestamp, id, values)."""
    entries = []
    pos = 0
    while pos < len(body):
        if pos + 16 > len(body):
            raise DecodeError("entry header cut short")
        timestamp, ident, zero, length = struct.unpack_from("<QIHH", body, pos)
        if zero != 0:
            raise DecodeError("entry header bytes 12-13 are not zero")
        pos += 16
        if pos + length > len(body):
            raise DecodeError("entry payload cut short")
        entries.append((timestamp, ident, decode_values(body[pos:pos + length])))
        pos += length
    return entries


def decode_session(data):
    """(consumed, fields) or None while incomplete."""
    if len(data) < 8:
        return None
    if data[:4] != SESSION_MAGIC:
        raise DecodeError("no session record")
    version, rest = struct.unpack_from("<HH", data, 4)
    if len(data) < 8 + rest:
        return None
    record = data[8:8 + rest]
    if len(record) < 9:
        raise DecodeError("session record too short")
    flag = record[0]
    (start,) = struct.unpack_from("<Q", record, 1)
    pos = 9
    texts = []
    for _ in range(7):
        if pos + 2 > len(record):
            raise DecodeError("session text length cut short")
        (length,) = struct.unpack_from("<H", record, pos)
        pos += 2
        if pos + length > len(record):
            raise DecodeError("session text cut short")
        texts.append(record[pos:pos + length])
        pos += length
    if pos != len(record):
        raise DecodeError("session record has trailing bytes")
    return 8 + rest, [version, flag, start] + [hexa(t) for t in texts]


class Connection:
    def __init__(self, number, sock):
        self.number = number
        self.sock = sock
        self.data = b""
        self.session = False
        self.failed = False

    def feed(self, chunk):
        self.data += chunk
        while not self.failed:
            try:
                if not self.session:
                    result = decode_session(self.data)
                    if result is None:
                        return
                    used, fields = result
                    out("session", self.number, *fields)
                    self.session = True
                    self.data = self.data[used:]
                    continue
                if len(self.data) < 4:
                    return
                fmt, length = struct.unpack_from("<HH", self.data, 0)
                if len(self.data) < 4 + length:
                    return
                body = self.data[4:4 + length]
                self.data = self.data[4 + length:]
                entries = decode_entries(body)
                out("packet", self.number, fmt, 4 + length, len(entries))
                for timestamp, ident, values in entries:
                    out("entry", self.number, timestamp, "%08x" % ident, len(values),
                        *["%d:%s" % v for v in values])
            except DecodeError as error:
                out("error", self.number, str(error).replace(" ", "_"))
                self.failed = True


def collect(defer_listen, poke_on_accept):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    selector = selectors.DefaultSelector()
    connections = {}
    count = 0
    commands = b""

    def start_listening():
        listener.listen(16)
        listener.setblocking(False)
        selector.register(listener, selectors.EVENT_READ, "listener")
        out("listening")

    if not defer_listen:
        start_listening()
    # Only now: a client told the port may connect at once.
    out("port", listener.getsockname()[1])
    selector.register(0, selectors.EVENT_READ, "stdin")
    while True:
        for key, _ in selector.select():
            if key.data == "listener":
                sock, _ = listener.accept()
                count += 1
                connection = Connection(count, sock)
                connections[sock] = connection
                selector.register(sock, selectors.EVENT_READ, "conn")
                out("accept", count)
                if poke_on_accept:
                    sock.sendall(b"!")
                    out("poked", count)
            elif key.data == "stdin":
                chunk = os.read(0, 4096)
                if not chunk:
                    return
                commands += chunk
                while b"\n" in commands:
                    line, commands = commands.split(b"\n", 1)
                    words = line.decode().split()
                    if words == ["quit"]:
                        return
                    if words == ["listen"]:
                        start_listening()
                    elif len(words) == 2 and words[0] == "poke":
                        for connection in connections.values():
                            if connection.number == int(words[1]):
                                connection.sock.sendall(b"!")
                                out("poked", connection.number)
            else:
                connection = connections[key.fileobj]
                try:
                    chunk = key.fileobj.recv(65536)
                except ConnectionError:
                    chunk = b""
                if chunk:
                    connection.feed(chunk)
                else:
                    if connection.data and not connection.failed:
                        out("error", connection.number, "stream_ends_inside_a_record")
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    del connections[key.fileobj]
                    out("closed", connection.number)


def main():
    args = sys.argv[1:]
    if not args or args[0] != "collect":
        sys.stderr.write(__doc__)
        return 2
    collect("--defer-listen" in args, "--poke-on-accept" in args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
