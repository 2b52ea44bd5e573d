"""A small client of the TideWheel JSON API, standard library only.

One Client is one API connection. Requests and replies are whole JSON
texts, each sent as one native packet: the two-character magic "TW", the
payload length as eight hexadecimal digits, then the payload. The server may
answer with a compressed packet instead: magic "TZ", the length of what
follows, the uncompressed size as eight hexadecimal digits and a zlib
stream. While a request is being worked on the server sends heartbeat
packets; they are skipped here.

The server speaks plain TCP to a peer on 127.0.0.1 and TLS to any other
peer. Its certificate is normally one it made for itself, so TLS is used
without verification: use this client on loopback only.

    with Client("127.0.0.1", 8886) as api:
        api.auth("user", password)
        reply = api.call("getServerInfo")
"""

import json
import socket
import ssl
import zlib

HEARTBEAT = b'{"_heartbeat": true}'

_PLAIN_MAGIC = b"TW"
_COMPRESSED_MAGIC = b"TZ"
_HEADER_SIZE = 10
# Replies of a few hundred MiB exist (long file lists); anything beyond this
# is a broken stream, not an answer.
_MAX_PAYLOAD = 1 << 31


class ApiError(Exception):
    """A failed exchange, or a reply that reports failure.

    reply is the reply envelope when one was received, else None.
    """

    def __init__(self, message, reply=None):
        super().__init__(message)
        self.reply = reply


def encode_packet(payload):
    """The native packet that carries payload (bytes or text)."""
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    if not payload:
        raise ValueError("an API packet cannot be empty")
    if len(payload) > 0xFFFFFFFF:
        raise ValueError("payload too large for one packet")
    return _PLAIN_MAGIC + b"%08x" % len(payload) + payload


def _parse_hex8(field):
    text = field.decode("ascii", errors="replace")
    if len(text) != 8 or any(c not in "0123456789abcdefABCDEF" for c in text):
        raise ApiError("invalid packet header")
    return int(text, 16)


class PacketReader:
    """Reads native packets from a function that returns up to n bytes
    (b"" at the end of the stream)."""

    def __init__(self, read):
        self._read = read

    def _exact(self, length):
        parts = []
        while length > 0:
            chunk = self._read(min(length, 1 << 20))
            if not chunk:
                raise ApiError("connection closed by the server")
            parts.append(chunk)
            length -= len(chunk)
        return b"".join(parts)

    def next(self):
        header = self._exact(_HEADER_SIZE)
        magic = header[:2]
        if magic not in (_PLAIN_MAGIC, _COMPRESSED_MAGIC):
            raise ApiError("invalid packet magic %r" % magic)
        length = _parse_hex8(header[2:])
        if length == 0:
            raise ApiError("empty packet")
        if length > _MAX_PAYLOAD:
            raise ApiError("packet too large: %d bytes" % length)
        body = self._exact(length)
        if magic == _PLAIN_MAGIC:
            return body
        if length < 8:
            raise ApiError("compressed packet too short")
        size = _parse_hex8(body[:8])
        if size > _MAX_PAYLOAD:
            raise ApiError("compressed packet too large: %d bytes" % size)
        decompressor = zlib.decompressobj()
        try:
            text = decompressor.decompress(body[8:], size)
        except zlib.error as error:
            raise ApiError("corrupt compressed packet: %s" % error) from None
        if len(text) != size or decompressor.unconsumed_tail or not decompressor.eof:
            raise ApiError("compressed packet does not match its size")
        return text


def request_text(method, parameters=None):
    """The request envelope: the method and, when given, its parameters."""
    envelope = {"request": method}
    if parameters is not None:
        envelope["parameters"] = parameters
    return json.dumps(envelope, ensure_ascii=False)


class Client:
    """One API connection.

    tls: None chooses as the server does (plain to 127.0.0.1, TLS
    otherwise); True or False forces it. timeout is the longest wait for
    any one packet in seconds; the waiting methods send a heartbeat about
    once a second, so it bounds a silent server, not a long wait.
    """

    def __init__(self, host, port, tls=None, timeout=60.0, source=None):
        self.host = host
        self.port = port
        self._socket = socket.create_connection(
            (host, port), timeout=timeout, source_address=(source, 0) if source else None)
        if tls is None:
            peer = self._socket.getsockname()[0]
            tls = not (host == "127.0.0.1" and peer == "127.0.0.1")
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            self._socket = context.wrap_socket(self._socket)
        self._reader = PacketReader(self._socket.recv)
        self.heartbeats = 0

    def close(self):
        if self._socket is not None:
            try:
                self._socket.close()
            finally:
                self._socket = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, method, parameters=None):
        self._socket.sendall(encode_packet(request_text(method, parameters)))

    def receive(self):
        """The next reply envelope as a dict; heartbeats are counted and
        skipped."""
        while True:
            try:
                payload = self._reader.next()
            except (OSError, socket.timeout) as error:
                raise ApiError("receiving failed: %s" % error) from None
            if payload == HEARTBEAT:
                self.heartbeats += 1
                continue
            try:
                reply = json.loads(payload.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as error:
                raise ApiError("reply is not JSON: %s" % error) from None
            if not isinstance(reply, dict):
                raise ApiError("reply is not a JSON object")
            return reply

    def exchange(self, method, parameters=None):
        """Sends one request and returns its reply envelope, whatever it
        reports."""
        try:
            self.send(method, parameters)
        except OSError as error:
            raise ApiError("sending failed: %s" % error) from None
        return self.receive()

    def call(self, method, parameters=None):
        """The reply's "return" value (None when it has none); ApiError when
        the reply reports failure."""
        reply = self.exchange(method, parameters)
        if not reply.get("success"):
            raise ApiError("%s failed: %s: %s" % (method, reply.get("errorType", ""),
                                                  reply.get("message", "")), reply)
        return reply.get("return")

    def call_waiting(self, method, parameters=None):
        """The waiting form of an asynchronous method: method + "Async",
        then "getRequestResult" with its request id on this connection."""
        queued = self.call(method + "Async", parameters)
        if not isinstance(queued, dict) or "requestId" not in queued:
            raise ApiError("%sAsync answered no request id" % method)
        return self.call("getRequestResult", {"requestId": queued["requestId"]})

    def auth(self, user, password):
        """Logs the connection in with a user name and password."""
        self.call_waiting("auth", {"userName": user, "password": password})
