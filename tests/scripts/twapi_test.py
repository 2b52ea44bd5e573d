"""The Python API client's packet handling and exchange, against a scripted
server on a socket pair (the demo covers the real server)."""

import json
import os
import socket
import sys
import threading
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import twapi  # noqa: E402


def reader_over(data):
    view = memoryview(data)
    position = [0]

    def read(n):
        chunk = bytes(view[position[0]:position[0] + min(n, 3)])  # short reads on purpose
        position[0] += len(chunk)
        return chunk
    return twapi.PacketReader(read)


def compressed(text, announced=None):
    stream = zlib.compress(text)
    body = b"%08x" % (len(text) if announced is None else announced) + stream
    return b"TZ" + b"%08x" % len(body) + body


class PacketTest(unittest.TestCase):
    def test_packets_read_back_across_short_reads(self):
        text = json.dumps({"success": True, "message": "Größe ✓"}).encode()
        big = b"x" * 100000
        stream = twapi.encode_packet(text) + compressed(big) + twapi.encode_packet("tail")
        reader = reader_over(stream)
        self.assertEqual(reader.next(), text)
        self.assertEqual(reader.next(), big)
        self.assertEqual(reader.next(), b"tail")
        with self.assertRaisesRegex(twapi.ApiError, "closed"):
            reader.next()

    def test_header_is_magic_and_eight_hex_digits(self):
        self.assertEqual(twapi.encode_packet('{"a":1}'), b'TW00000007{"a":1}')
        self.assertEqual(twapi.encode_packet("é"), b"TW00000002\xc3\xa9")
        with self.assertRaises(ValueError):
            twapi.encode_packet("")

    def test_broken_streams_are_errors_not_hangs(self):
        cases = {
            "wrong magic": b"XX00000001a",
            "length not hex": b"TW0000000ga",
            "empty packet": b"TW00000000",
            "cut short": b"TW00000010abc",
            "size lies": compressed(b"y" * 5000, announced=4000),
            "size larger than stream": compressed(b"y" * 5000, announced=6000),
            "not zlib": b"TZ0000000c" + b"%08x" % 4 + b"abcd",
            "compressed too short": b"TZ00000004abcd",
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(twapi.ApiError):
                    reader_over(data).next()


# In an answer: close the connection after the packets before it.
CLOSE = object()


class ScriptedServer:
    """Accepts one connection on 127.0.0.1 and answers each request with
    the packets that answer(request) returns."""

    def __init__(self, answer):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.requests = []
        self.thread = threading.Thread(target=self._serve, args=(answer,), daemon=True)
        self.thread.start()

    def _serve(self, answer):
        connection, _ = self.listener.accept()
        with connection:
            reader = twapi.PacketReader(connection.recv)
            while True:
                try:
                    request = json.loads(reader.next())
                except twapi.ApiError:
                    return
                self.requests.append(request)
                packets = answer(request)
                connection.sendall(b"".join(packet for packet in packets if packet is not CLOSE))
                if CLOSE in packets:
                    return

    def close(self):
        self.listener.close()
        self.thread.join(10)


def reply(success=True, value=None, message=""):
    envelope = {"success": success, "message": message}
    if value is not None:
        envelope["return"] = value
    if not success:
        envelope["errorType"] = "InvalidParameters"
    return twapi.encode_packet(json.dumps(envelope))


class ExchangeTest(unittest.TestCase):
    def test_waiting_form_skips_heartbeats_and_uses_the_request_id(self):
        def answer(request):
            method = request["request"]
            if method == "authAsync":
                return [reply(value={"requestId": 7})]
            if method == "getRequestResult":
                return [twapi.encode_packet(twapi.HEARTBEAT)] * 3 + [reply(value=None)]
            if method == "send.waitForTransfer":
                return [twapi.encode_packet(twapi.HEARTBEAT), compressed(
                    json.dumps({"success": True, "return": {"status": "complete", "pad": "z" * 4000}}).encode())]
            return [reply(False, message="Unknown method")]

        server = ScriptedServer(answer)
        try:
            with twapi.Client("127.0.0.1", server.port, timeout=10) as api:
                api.auth("demo", "secret")
                self.assertEqual(api.call("send.waitForTransfer", {"transferId": "T"})["status"], "complete")
                self.assertEqual(api.heartbeats, 4)
                with self.assertRaisesRegex(twapi.ApiError, "InvalidParameters: Unknown method") as raised:
                    api.call("bogus")
                self.assertFalse(raised.exception.reply["success"])
        finally:
            server.close()
        self.assertEqual(server.requests[0], {"request": "authAsync",
                                              "parameters": {"userName": "demo", "password": "secret"}})
        self.assertEqual(server.requests[1], {"request": "getRequestResult", "parameters": {"requestId": 7}})
        self.assertEqual(server.requests[3], {"request": "bogus"})

    def test_a_server_that_goes_away_mid_wait_is_an_error(self):
        server = ScriptedServer(lambda request: [twapi.encode_packet(twapi.HEARTBEAT), CLOSE])
        try:
            with twapi.Client("127.0.0.1", server.port, timeout=10) as api:
                with self.assertRaisesRegex(twapi.ApiError, "closed"):
                    api.call("send.waitForTransfer", {"transferId": "T"})
                self.assertEqual(api.heartbeats, 1)
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
