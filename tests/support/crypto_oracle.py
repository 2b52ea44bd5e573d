#!/usr/bin/env python3
"""An independent implementation of TideWheel's stored-text and password
encryption, built on Python's hashlib and the cryptography package, that the
C++ tests run as a child process to check their output in both directions.

Reads one request per line on stdin and writes one answer line per request
on stdout: "ok <value>" or "fail <reason>". Byte fields are lower-case hex,
with "-" for no bytes.

  atrest_encrypt  <constant> <secret> <label> <plaintext> [<trailing bytes>]
  atrest_decrypt  <constant> <secret> <label> <base64 text>
  password_encrypt <password> <key> <data>
  password_decrypt <password> <key> <data>

Stored text: base64 of [u32 key index 0][u32 length][12-byte nonce]
[32-byte salt][16-byte tag][ciphertext], little-endian; the first 52 bytes
are the additional data; the AES-128 key is HKDF-SHA-512 over constant +
secret with the header's salt and the label as info.

Password output: [16-byte tag][ciphertext]; key and nonce are bytes 0-15 and
16-27 of BLAKE2b(password, digest_size=28, key=key).
"""

import base64
import binascii
import hashlib
import os
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.hashes import SHA512
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HEADER = 68
AAD = 52
MAX_PLAINTEXT = 1048576


def unhex(field):
    return b"" if field == "-" else bytes.fromhex(field)


def tohex(data):
    return data.hex() if data else "-"


def atrest_key(constant, secret, salt, label):
    return HKDF(algorithm=SHA512(), length=16, salt=salt, info=label).derive(constant + secret)


def atrest_encrypt(constant, secret, label, plaintext, trailing=b""):
    if len(plaintext) > MAX_PLAINTEXT:
        raise ValueError("plaintext too long")
    nonce = os.urandom(12)
    salt = os.urandom(32)
    head = struct.pack("<II", 0, len(plaintext)) + nonce + salt
    sealed = AESGCM(atrest_key(constant, secret, salt, label)).encrypt(nonce, plaintext, head)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    return base64.b64encode(head + tag + ciphertext + trailing).decode("ascii")


def atrest_decrypt(constant, secret, label, text):
    raw = base64.b64decode(text, validate=True)
    if not HEADER <= len(raw) <= HEADER + MAX_PLAINTEXT:
        raise ValueError("decoded size %d out of range" % len(raw))
    index, length = struct.unpack_from("<II", raw, 0)
    if index != 0:
        raise ValueError("key index %d" % index)
    if length > len(raw) - HEADER:
        raise ValueError("stored length %d beyond the data" % length)
    salt = raw[20:52]
    tag = raw[52:68]
    ciphertext = raw[HEADER:HEADER + length]
    key = atrest_key(constant, secret, salt, label)
    return AESGCM(key).decrypt(raw[8:20], ciphertext + tag, raw[:AAD])


def password_key_and_nonce(password, key):
    digest = hashlib.blake2b(password, digest_size=28, key=key).digest()
    return digest[:16], digest[16:]


def password_encrypt(password, key, data):
    aes_key, nonce = password_key_and_nonce(password, key)
    sealed = AESGCM(aes_key).encrypt(nonce, data, None)
    return sealed[-16:] + sealed[:-16]


def password_decrypt(password, key, data):
    if len(data) <= 16:
        raise ValueError("too short")
    aes_key, nonce = password_key_and_nonce(password, key)
    return AESGCM(aes_key).decrypt(nonce, data[16:] + data[:16], None)


def answer(fields):
    op = fields[0]
    if op == "atrest_encrypt":
        trailing = unhex(fields[5]) if len(fields) > 5 else b""
        return atrest_encrypt(unhex(fields[1]), unhex(fields[2]), unhex(fields[3]), unhex(fields[4]), trailing)
    if op == "atrest_decrypt":
        return tohex(atrest_decrypt(unhex(fields[1]), unhex(fields[2]), unhex(fields[3]), fields[4]))
    if op == "password_encrypt":
        return tohex(password_encrypt(unhex(fields[1]), unhex(fields[2]), unhex(fields[3])))
    if op == "password_decrypt":
        return tohex(password_decrypt(unhex(fields[1]), unhex(fields[2]), unhex(fields[3])))
    raise ValueError("unknown request " + op)


def main():
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        try:
            result = "ok " + answer(fields)
        except InvalidTag:
            result = "fail tag"
        except (ValueError, IndexError, binascii.Error) as error:
            result = "fail " + (str(error).replace("\n", " ") or type(error).__name__)
        sys.stdout.write(result + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
