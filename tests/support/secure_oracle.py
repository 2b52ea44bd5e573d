#!/usr/bin/python3
"""Independent reference for the encrypted transfer protocol.

Built from the protocol description with Python's hashlib/hmac and the
'cryptography' package only, so that the C++ code and this script share no
implementation. Modes:

  packets   "key=value" lines on stdin -> "key=value" lines on stdout: ECDH, key schedule, finished
            hashes and one data packet per cipher from fixed inputs; ECDSA
            checks both ways; loading a PKCS#8 private key text.
  client    HOST PORT PAYLOAD_HEX: a full handshake over UDP against a
            server socket, then one data packet per cipher, each of which
            the server is expected to echo. Prints JSON with what happened.
"""
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CURVE = ec.SECP521R1()
LABEL_KEY128 = b"TideWheel session key A\0"
LABEL_SERVER_IV = b"TideWheel server-to-client implicit IV B\0"
LABEL_CLIENT_IV = b"TideWheel client-to-server implicit IV C\0"
LABEL_KEY256 = b"TideWheel session key 256 D\0"
LABEL_BLAKE = b"TideWheel MAC2\0"
LABEL_CLIENT_FIN = b"TideWheel client finish.\0"
LABEL_SERVER_FIN = b"TideWheel server finish.\0"
assert [len(x) for x in (LABEL_KEY128, LABEL_SERVER_IV, LABEL_CLIENT_IV, LABEL_KEY256, LABEL_BLAKE,
                         LABEL_CLIENT_FIN, LABEL_SERVER_FIN)] == [24, 41, 41, 28, 15, 25, 25]


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA512(), length=length, salt=salt, info=info).derive(ikm)


def point_of(private_int):
    key = ec.derive_private_key(private_int, CURVE)
    return key, key.public_key().public_bytes(serialization.Encoding.X962,
                                             serialization.PublicFormat.UncompressedPoint)


def public_key(point):
    return ec.EllipticCurvePublicKey.from_encoded_point(CURVE, point)


def key_text(point):
    return base64.b64encode(b"\x00\x01" + point).decode()


class Keys:
    def __init__(self, own_private_int, peer_point, handshake_hash, side):
        own, _ = point_of(own_private_int)
        self.shared = own.exchange(ec.ECDH(), public_key(peer_point))
        self.k128 = hkdf(self.shared, handshake_hash, LABEL_KEY128, 16)
        siv = bytearray(hkdf(self.shared, handshake_hash, LABEL_SERVER_IV, 8))
        siv[0] &= 0x7F
        civ = bytearray(hkdf(self.shared, handshake_hash, LABEL_CLIENT_IV, 8))
        civ[0] |= 0x80
        self.server_iv, self.client_iv = bytes(siv), bytes(civ)
        self.k256 = hkdf(self.shared, handshake_hash, LABEL_KEY256, 32)
        self.side = side  # 'client' or 'server'

    def iv(self, seq4, sending):
        own = self.client_iv if self.side == "client" else self.server_iv
        other = self.server_iv if self.side == "client" else self.client_iv
        return seq4 + (own if sending else other)

    def client_finished(self, hh):
        return hkdf(self.k128, hh, LABEL_CLIENT_FIN, 64)

    def server_finished(self, hh, data):
        h1 = hashlib.sha512(data).digest()
        h2 = hashlib.sha512(hh + h1).digest()
        return hkdf(self.k128, h2, LABEL_SERVER_FIN, 64)

    def protect(self, cipher, iv, aad, payload):
        """(body, tag) for one payload under cipher 0..4."""
        if cipher in (0, 1):
            key = self.k128 if cipher == 0 else self.k256
            enc = Cipher(algorithms.AES(key), modes.GCM(iv)).encryptor()
            enc.authenticate_additional_data(aad)
            body = enc.update(payload) + enc.finalize()
            return body, enc.tag[:12]
        if cipher == 2:
            return payload, bytes(12)
        if cipher == 3:
            enc = Cipher(algorithms.AES(self.k256), modes.GCM(iv)).encryptor()
            enc.authenticate_additional_data(aad + payload)
            enc.finalize()
            return payload, enc.tag[:12]
        if cipher == 4:
            mac = hashlib.blake2b(aad + payload, digest_size=12, key=self.k256, salt=self.k128,
                                  person=LABEL_BLAKE)
            return payload, mac.digest()
        raise ValueError(cipher)

    def unprotect(self, cipher, iv, aad, body, tag):
        if cipher in (0, 1):
            key = self.k128 if cipher == 0 else self.k256
            dec = Cipher(algorithms.AES(key), modes.GCM(iv, tag, min_tag_length=12)).decryptor()
            dec.authenticate_additional_data(aad)
            return dec.update(body) + dec.finalize()
        _, expected = self.protect(cipher, iv, aad, body)
        if not hmac.compare_digest(expected, tag) and cipher != 2:
            raise ValueError("bad tag")
        return body

    def data_packet(self, cipher, version, session, seq, payload):
        ptype = 0x86 + (cipher if version > 1 else 0)
        seq4 = struct.pack("<I", seq)
        header = bytes([ptype, session]) + seq4
        body, tag = self.protect(cipher, self.iv(seq4, True), header, payload)
        return header + tag + body

    def open_packet(self, packet):
        header, tag, body = packet[:6], packet[6:18], packet[18:]
        cipher = packet[0] - 0x86
        return cipher, struct.unpack("<I", packet[2:6])[0], self.unprotect(cipher, self.iv(packet[2:6], False),
                                                                          header, body, tag)


def sign(private_key, message):
    der = private_key.sign(message, ec.ECDSA(hashes.SHA512()))
    r, s = decode_dss_signature(der)
    return r.to_bytes(66, "big") + s.to_bytes(66, "big")


def verify(point, signature, message):
    r = int.from_bytes(signature[:66], "big")
    s = int.from_bytes(signature[66:], "big")
    try:
        public_key(point).verify(encode_dss_signature(r, s), message, ec.ECDSA(hashes.SHA512()))
        return True
    except InvalidSignature:
        return False


def packets(request):
    h = bytes.fromhex
    out = {}
    cpriv = int(request["clientEphemeralPrivate"], 16)
    spriv = int(request["serverEphemeralPrivate"], 16)
    _, cpoint = point_of(cpriv)
    _, spoint = point_of(spriv)
    out["clientEphemeralPublic"] = cpoint.hex()
    out["serverEphemeralPublic"] = spoint.hex()
    hh = h(request["handshakeHash"])
    client = Keys(cpriv, spoint, hh, "client")
    server = Keys(spriv, cpoint, hh, "server")
    assert client.shared == server.shared
    out["clientFinished"] = client.client_finished(hh).hex()
    out["serverFinished"] = server.server_finished(hh, h(request["serverFinishedData"])).hex()
    payload = h(request["payload"])
    version = request.get("version", 2)
    out["clientPackets"] = [client.data_packet(c, version, request["session"], request["sequence"], payload).hex()
                            for c in range(5)]
    out["serverPackets"] = [server.data_packet(c, version, request["session"], request["sequence"], payload).hex()
                            for c in range(5)]
    # Signatures both ways.
    if "signPoint" in request:
        point = h(request["signPoint"])
        out["theirSignatureValid"] = verify(point, h(request["signature"]), h(request["signedMessage"]))
        out["tamperedSignatureValid"] = verify(point, h(request["signature"]), h(request["signedMessage"]) + b"x")
    signer = ec.generate_private_key(CURVE)
    message = h(request["signedMessage"])
    out["oraclePoint"] = signer.public_key().public_bytes(serialization.Encoding.X962,
                                                           serialization.PublicFormat.UncompressedPoint).hex()
    out["oracleSignature"] = sign(signer, message).hex()
    if "privateKeyText" in request:
        raw = base64.b64decode(request["privateKeyText"])
        assert raw[:2] == b"\x00\x01"
        key = serialization.load_der_private_key(raw[2:], password=None)
        assert isinstance(key.curve, ec.SECP521R1)
        out["privateKeyPublicText"] = key_text(key.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint))
    return out


# --------------------------------------------------------------------------
# A handshake client over real UDP.

def client(host, port, payload, min_cipher_set=31):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(5)
    peer = (host, port)
    static = ec.generate_private_key(CURVE)
    static_point = static.public_key().public_bytes(serialization.Encoding.X962,
                                                    serialization.PublicFormat.UncompressedPoint)
    eph_int = int.from_bytes(os.urandom(66), "big") % (2 ** 520)
    eph, eph_point = point_of(eph_int)
    hid = os.urandom(2)
    report = {"clientKey": key_text(static_point)}

    def connect_msg(cookie):
        body = bytes([0x81, 0]) + struct.pack("<H", 2) + hid + eph_point + static_point + cookie
        return body + sign(static, body)

    sock.sendto(connect_msg(bytes(32)), peer)
    verify_msg, _ = sock.recvfrom(2000)
    assert len(verify_msg) == 38 and verify_msg[0] == 0x82 and verify_msg[4:6] == hid, verify_msg.hex()
    assert struct.unpack("<H", verify_msg[2:4])[0] == 2
    cookie = verify_msg[6:38]
    second = connect_msg(cookie)
    sock.sendto(second, peer)
    server_connect, _ = sock.recvfrom(2000)
    assert len(server_connect) == 406 and server_connect[0] == 0x83 and server_connect[4:6] == hid
    cipher_set = server_connect[6]
    s_eph = server_connect[7:140]
    s_static = server_connect[140:273]
    session = server_connect[273]
    report["serverSignatureValid"] = verify(s_static, server_connect[274:406], server_connect[:274])
    report["serverKey"] = key_text(s_static)
    report["cipherSet"] = cipher_set
    hh = hashlib.sha512(second + server_connect).digest()
    keys = Keys(eph_int, s_eph, hh, "client")
    fin = keys.client_finished(hh)
    header = bytes([0x84, 0]) + struct.pack("<H", 2) + hid
    body, tag = keys.protect(1, keys.iv(bytes(4), True), header, fin)
    sock.sendto(header + tag + body, peer)
    expected_server_fin = keys.server_finished(hh, header + tag + fin)
    secured, _ = sock.recvfrom(2000)
    assert len(secured) == 84 and secured[0] == 0x85, secured.hex()
    plain = keys.unprotect(1, keys.iv(bytes(4), False), secured[:6], secured[18:84], secured[6:18])
    report["serverFinishedMatches"] = hmac.compare_digest(plain[:64], expected_server_fin)
    report["rejected"] = plain[64]
    echoes = []
    seq = 1
    for cipher in range(5):
        if not (cipher_set & (1 << cipher)):
            echoes.append(None)
            continue
        sock.sendto(keys.data_packet(cipher, 2, session, seq, payload), peer)
        seq += 1
        answer, _ = sock.recvfrom(2000)
        got_cipher, _, plain = keys.open_packet(answer)
        echoes.append({"cipher": got_cipher, "payload": plain.hex()})
    report["echoes"] = echoes
    return report


def main():
    mode = sys.argv[1]
    if mode == "packets":
        request = {}
        for line in sys.stdin.read().splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                request[key] = int(value) if key in ("session", "sequence", "version") else value
        for key, value in packets(request).items():
            if isinstance(value, list):
                for i, item in enumerate(value):
                    print("%s.%d=%s" % (key, i, item))
            else:
                print("%s=%s" % (key, int(value) if isinstance(value, bool) else value))
    elif mode == "client":
        json.dump(client(sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4])), sys.stdout)
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
