// Encryption of a byte buffer under a password, with nothing added but a
// 16-byte authentication tag.
//
// Format: [16-byte AES-GCM tag][ciphertext, as long as the plaintext]. The
// AES-128 key and the 12-byte GCM nonce are bytes 0-15 and 16-27 of one
// 28-byte BLAKE2b digest of the password, keyed with the key text (or, when
// the key text is empty, with the process-wide default pass phrase). There is
// no salt, nonce field or additional data.
//
// LIMITATION: the same password and key text always give the same key AND
// the same nonce, and the hash is a single fast unsalted BLAKE2b. Encrypting
// two different messages under one (password, key) pair reuses a GCM nonce,
// which reveals the XOR of the plaintexts and lets an observer forge tags.
// Use one (password, key) pair for one message only, and do not rely on this
// format to slow down guessing of a weak password.
//
// Key texts longer than 64 bytes (BLAKE2b's key limit) are refused: both
// functions return false. Derived key material and unverified plaintext are
// wiped on every path; no failure is logged, every failure is a false result.
//
// Thread safety: the two functions may run on any number of threads at once.
// The default pass phrase is guarded by a lock, so it may be set at any time;
// a call that is running when it changes uses either the old or the new one.
#pragma once

#include <string>
#include <vector>

namespace kz {

// Replaces *out with tag and ciphertext (size + 16 bytes). False at once for
// a null out or data, size 0, or a key text over 64 bytes; false too when the
// cipher fails, *out then unchanged.
bool encryptWithPassword(std::vector<unsigned char>* out, const unsigned char* data, unsigned long size,
                         const std::string& password, const std::string& key);

// Replaces *out with the size - 16 plaintext bytes when the tag verifies.
// False at once for a null out or data, size <= 16, or a key text over 64
// bytes; false when the tag does not verify (wrong password, wrong key, any
// changed byte) or the cipher fails, *out then unchanged.
bool decryptWithPassword(std::vector<unsigned char>* out, const unsigned char* data, unsigned long size,
                         const std::string& password, const std::string& key);

// The pass phrase that keys the hash when a caller's key text is empty. It
// starts as a fixed 10-byte value compiled into every build (texts written by
// one build are read by another, so that value never changes). False, with
// the phrase unchanged, for an empty phrase or one over 64 bytes.
bool setDefaultPassPhrase(const std::string& phrase);

} // namespace kz
