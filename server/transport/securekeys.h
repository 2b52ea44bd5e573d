// Static P-521 transport keys: key texts, key generation, ECDSA-SHA-512
// signatures over handshake messages, and the start-up self-test.
//
// Key texts: a public key text is base64 of 0x00 0x01 and the 133-byte
// uncompressed point (180 characters); a private key text is base64 of
// 0x00 0x01 and the PKCS#8 DER of the key on secp521r1.
//
// "Full validation" checks the point against the curve (on the curve, in
// the prime-order group, not infinity). The curve parameters themselves are
// fixed and are validated once per process, not per key: that check costs
// several milliseconds and would otherwise run on every handshake.
//
// Thread safety: every function is free of shared state except the
// once-per-process curve check, which is thread-safe.
#pragma once

// First, for its sanitizer note on Crypto++.
#include "server/transport/secureconnection.h"

#include "arch/SecArray.h"

#include <crypto++/eccrypto.h>
#include <crypto++/osrng.h>
#include <crypto++/sha.h>

#include <string>

namespace kz {
namespace secure {

using StaticPrivateKey = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA512>::PrivateKey;
using PublicKey = ByteArray<kPublicKeySize>;
constexpr size_t kSignatureSize = 132;
constexpr size_t kPublicKeyTextSize = 180;
constexpr size_t kMaxPrivateKeyTextSize = 1024;
using Signature = ByteArray<kSignatureSize>;

// A fresh random pool seeded with 32 bytes from the operating system.
class SeededRandomPool : public CryptoPP::RandomPool {
public:
    SeededRandomPool();
};

// The public key text of a 133-byte point.
std::string publicKeyText(const PublicKey& key);

bool parsePublicKeyText(const std::string& text, PublicKey& key, CryptoPP::RandomNumberGenerator& rng,
                        bool fullValidation);
bool parsePrivateKeyText(const std::string& text, StaticPrivateKey& key,
                         CryptoPP::RandomNumberGenerator& rng, bool fullValidation);
bool computePublicKey(PublicKey& out, const StaticPrivateKey& key, CryptoPP::RandomNumberGenerator& rng);
bool generateStaticKeyPair(StaticPrivateKey& key, PublicKey& publicKey,
                           CryptoPP::RandomNumberGenerator& rng);
bool generateEphemeralKeyPair(SecArray<kPrivateKeySize>& privateKey, PublicKey& publicKey,
                              CryptoPP::RandomNumberGenerator& rng);
bool signMessage(Signature& signature, const StaticPrivateKey& key, const uint8_t* message,
                 size_t length, CryptoPP::RandomNumberGenerator& rng);
bool verifySignature(const PublicKey& key, const Signature& signature, const uint8_t* message,
                     size_t length, CryptoPP::RandomNumberGenerator& rng);

// Full validation of a public point on P-521.
bool validatePublicPoint(const PublicKey& key);

// The static operations of the secure socket, kept here so that they work
// without a socket.
bool generatePersistentKeys(std::string& privateKeyText, std::string& publicKeyText);
bool derivePublicKey(const std::string& privateKeyText, std::string& publicKeyText);
bool isValidPublicKey(const std::string& text);
bool testEncryption();

} // namespace secure
} // namespace kz
