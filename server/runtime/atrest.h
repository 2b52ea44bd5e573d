// Authenticated encryption of single texts inside the server's JSON state
// files (manifests, transfer user names).
//
// Stored text: standard base64 of
//   [u32 key index, always 0][u32 plaintext length, at most 1 MiB]
//   [12-byte GCM nonce][32-byte HKDF salt][16-byte GCM tag][ciphertext]
// with little-endian integers. The first 52 bytes are the additional
// authenticated data. The AES-128 key of each text is HKDF-SHA-512 over
// (key constant of the index || at-rest secret), salted with the header's
// salt, with a fixed public label as info. Nonce and salt are fresh random
// bytes for every text, so two encryptions of one plaintext differ.
//
// The at-rest secret is process-wide, all zero until setAtRestSecret
// installs one (the server does that before it reads any state file), and
// wiped at exit. The key constant of index 0 is compiled in (random bytes
// chosen once; every build that reads another build's files needs the same
// value); a deployment may replace it with setAtRestKeyConstant.
//
// Every failure is a false result with the output left untouched; nothing
// is logged. Derived keys, key inputs and unverified plaintext are wiped on
// every path.
//
// Thread safety: encryptAtRest and decryptAtRest may run on any number of
// threads at once (each call has its own random pool and cipher objects).
// The two setters take no lock: call them at start-up, before any other
// thread encrypts or decrypts.
#pragma once

#include <cstddef>
#include <string>

namespace kz {

// The largest plaintext a stored text may hold.
constexpr size_t kMaxAtRestPlaintextBytes = 1048576;

// Installs the secret from standard base64 text that decodes to exactly 64
// bytes (88 characters). False, with the secret unchanged, otherwise.
bool setAtRestSecret(const std::string& base64Secret);

// A new secret: 64 bytes from the operating system's non-blocking random
// source as 88 characters of base64. Empty when no random bytes could be had
// (setAtRestSecret refuses that).
std::string generateAtRestSecret();

// Replaces the key constant of index 0 with the 64 bytes that the standard
// base64 text decodes to; texts written under the old constant no longer
// decrypt. False, with the constant unchanged, unless the text decodes to
// exactly 64 bytes.
bool setAtRestKeyConstant(const std::string& base64Constant);

// output becomes the stored text of plaintext. False, output unchanged, for
// a plaintext over kMaxAtRestPlaintextBytes or a cryptographic failure.
bool encryptAtRest(const std::string& plaintext, std::string& output);

// output becomes the plaintext of text. False, output unchanged, for
// anything but a valid, authentic stored text under the current secret and
// key constant. Bytes after the stored length of ciphertext are ignored.
bool decryptAtRest(const std::string& text, std::string& output);

} // namespace kz
