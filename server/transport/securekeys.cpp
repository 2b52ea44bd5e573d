/*
 * Handles the protocol's elliptic-curve keys on secp521r1: it parses and formats base64 texts of
 * public and private keys, generates static and ephemeral key pairs, and signs and verifies with
 * ECDSA over SHA-512. One lazily validated curve object is shared by every function, and the
 * validating paths refuse to trust a point or exponent unless that curve passed its check. Public
 * key text is base64 of a two-byte prefix 0x00 0x01 followed by the uncompressed point; private
 * key text is base64 of the same prefix followed by the key's DER. Most entry points catch
 * Crypto++ exceptions and turn them into false.
 */
#include "server/transport/securekeys.h"

#include "arch/Base64.h"
#include "arch/Debug.h"

#include <crypto++/asn.h>
#include <crypto++/filters.h>
#include <crypto++/hmac.h>
#include <crypto++/oids.h>
#include <crypto++/queue.h>

#include <mutex>

namespace kz {
namespace secure {

using Params = CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP>;
using Verifier = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA512>::Verifier;
using Signer = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA512>::Signer;

namespace {

// The fixed curve, checked once: every later validation checks only the
// point or the exponent against it.
const Params& curve(bool* valid = nullptr) {
    // The function-local statics are built once per process, and call_once makes concurrent first
    // callers wait until validation has finished.
    static Params params(CryptoPP::ASN1::secp521r1());
    static bool ok = false;
    static std::once_flag once;
    std::call_once(once, [] {
        SeededRandomPool rng;
        try {
            // The curve gets the full level-3 check once, with a local pool; an exception during
            // it counts as invalid.
            ok = params.Validate(rng, 3);
        } catch (const CryptoPP::Exception&) {
            ok = false;
        }
    });
    // The parameters are returned even when validation failed, so code that depends on a sound
    // curve must ask curveValid first.
    if (valid) *valid = ok;
    return params;
}

bool curveValid() {
    bool ok = false;
    curve(&ok);
    return ok;
}

bool decodePoint(const PublicKey& key, CryptoPP::ECP::Point& point) {
    // Only the uncompressed form travels; other encodings would make the
    // same key look like different texts.
    if (key[0] != 0x04) return false;
    // Decoding alone is not treated as proof; every caller here still runs validatePoint on the
    // result.
    return curve().GetCurve().DecodePoint(point, key.data(), key.size());
}

bool encodePoint(PublicKey& out, const CryptoPP::ECP::Point& point) {
    const Params& params = curve();
    const unsigned size = params.GetEncodedElementSize(true);
    // The uncompressed encoding must be exactly kPublicKeySize bytes, so EncodePoint cannot write
    // past out.
    Q7_ASSERT(size == kPublicKeySize);
    // The false argument selects the uncompressed form, the only one decodePoint accepts.
    params.GetCurve().EncodePoint(out.data(), point, false);
    return true;
}

} // namespace

SeededRandomPool::SeededRandomPool() {
    SecArray<32> seed;
    // The seed comes from the OS generator in non-blocking mode.
    CryptoPP::OS_GenerateRandomBlock(false, seed.data(), seed.size());
    IncorporateEntropy(seed.data(), seed.size());
}

std::string publicKeyText(const PublicKey& key) {
    // This layout is exactly what parsePublicKeyText requires: the prefix bytes, then the point,
    // with a fixed total length.
    uint8_t bytes[2 + kPublicKeySize];
    bytes[0] = 0;
    bytes[1] = 1;
    std::memcpy(bytes + 2, key.data(), kPublicKeySize);
    std::string text;
    q7::base64_encode(bytes, sizeof(bytes), text);
    return text;
}

// Not infinity and on the curve. P-521's cofactor is 1 (checked with the
// curve), so every point on it lies in the prime-order group and the costly
// multiplication by the order that a level-3 check adds proves nothing more.
static bool validatePoint(const CryptoPP::ECP::Point& point) {
    const Params& params = curve();
    return params.ValidateElement(params.GetCofactor() == CryptoPP::Integer::One() ? 1 : 3, point, nullptr);
}

// Returns false on an invalid curve, a wrong leading byte, an undecodable or off-curve point, or
// any library exception.
bool validatePublicPoint(const PublicKey& key) {
    try {
        if (!curveValid()) return false;
        CryptoPP::ECP::Point point;
        if (!decodePoint(key, point)) return false;
        return validatePoint(point);
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

bool parsePublicKeyText(const std::string& text, PublicKey& key, CryptoPP::RandomNumberGenerator&,
                        bool fullValidation) {
    if (text.empty() || text.size() != kPublicKeyTextSize || !q7::base64_validate(text)) return false;
    // The decoded length must be the prefix plus one point; any other length is rejected before
    // decoding.
    if (q7::base64_outputLen(text) != 2 + kPublicKeySize) return false;
    uint8_t bytes[2 + kPublicKeySize];
    if (!q7::base64_decode(text, bytes, sizeof(bytes))) return false;
    if (bytes[0] != 0x00 || bytes[1] != 0x01) return false;
    PublicKey parsed;
    std::memcpy(parsed.data(), bytes + 2, kPublicKeySize);
    // With fullValidation off, only the format and prefix are checked, so a text can pass here and
    // still fail verifySignature later.
    if (fullValidation && !validatePublicPoint(parsed)) return false;
    // The caller's key is written only on success and is left untouched on any failure.
    key = parsed;
    return true;
}

// The exponent must lie in [1, n-1]; for example, 0 and n are both rejected.
static bool validatePrivateExponent(const StaticPrivateKey& key) {
    if (!curveValid()) return false;
    const CryptoPP::Integer& x = key.GetPrivateExponent();
    const CryptoPP::Integer& n = curve().GetSubgroupOrder();
    return x.IsPositive() && x < n;
}

bool parsePrivateKeyText(const std::string& text, StaticPrivateKey& key, CryptoPP::RandomNumberGenerator&,
                         bool fullValidation) {
    if (text.empty() || text.size() > kMaxPrivateKeyTextSize || !q7::base64_validate(text)) return false;
    std::string bytes;
    if (!q7::base64_decode(text, bytes)) return false;
    // Wipe zeroes the decoded DER on every exit, including the early returns and the exception
    // path.
    struct Wipe {
        std::string& s;
        ~Wipe() { byte_array_detail::zeroMem(reinterpret_cast<uint8_t*>(s.data()), s.size()); }
    } wipe{bytes};
    // At least one DER byte must follow the prefix.
    if (bytes.size() <= 2 || bytes[0] != 0x00 || bytes[1] != 0x01) return false;
    try {
        StaticPrivateKey parsed;
        // Load parses the DER and throws on malformed input, which is caught below and returns
        // false.
        CryptoPP::ArraySource source(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2, true);
        parsed.Load(source);
        // Only keys on our curve are keys of this protocol.
        if (parsed.GetGroupParameters().GetCurve().GetField().GetModulus() !=
                curve().GetCurve().GetField().GetModulus() ||
            parsed.GetGroupParameters().GetSubgroupOrder() != curve().GetSubgroupOrder())
            return false;
        if (fullValidation && !validatePrivateExponent(parsed)) return false;
        // Only the exponent is carried over. The key is rebuilt on the named curve, so it holds
        // secp521r1 parameters whether the DER spelled them out or named them.
        key.AccessGroupParameters().Initialize(CryptoPP::ASN1::secp521r1());
        key.SetPrivateExponent(parsed.GetPrivateExponent());
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    return true;
}

bool computePublicKey(PublicKey& out, const StaticPrivateKey& key, CryptoPP::RandomNumberGenerator&) {
    try {
        // The public point is x times the base point, and validity is checked afterwards; an
        // exponent of 0 gives the point at infinity, which validatePoint rejects.
        const CryptoPP::ECP::Point point = curve().ExponentiateBase(key.GetPrivateExponent());
        if (!curveValid() || !validatePoint(point)) {
            Q7_ERROR("Invalid private key: failed to generate corresponding public key.");
            return false;
        }
        return encodePoint(out, point);
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("Failed to calculate public key: %s", e.what());
        return false;
    }
}

bool generateStaticKeyPair(StaticPrivateKey& key, PublicKey& publicKey, CryptoPP::RandomNumberGenerator& rng) {
    try {
        // The loop draws new candidates from rng until one passes both the range check and the
        // public-key check.
        for (;;) {
            StaticPrivateKey candidate;
            candidate.Initialize(rng, CryptoPP::ASN1::secp521r1());
            if (!curveValid()) {
                Q7_ERROR("Failed to generate public/private keys: %s", "invalid curve parameters");
                return false;
            }
            const CryptoPP::Integer& x = candidate.GetPrivateExponent();
            const CryptoPP::Integer& n = curve().GetSubgroupOrder();
            if (!x.IsPositive() || x >= n || CryptoPP::Integer::Gcd(x, n) != CryptoPP::Integer::One())
                continue;
            PublicKey pub;
            if (!computePublicKey(pub, candidate, rng)) continue;
            // The outputs are written only after both checks pass, and the exponent is copied into
            // a key on the named curve.
            key.AccessGroupParameters().Initialize(CryptoPP::ASN1::secp521r1());
            key.SetPrivateExponent(x);
            publicKey = pub;
            return true;
        }
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("Failed to generate public/private keys: %s", e.what());
        return false;
    }
}

bool generateEphemeralKeyPair(SecArray<kPrivateKeySize>& privateKey, PublicKey& publicKey,
                              CryptoPP::RandomNumberGenerator& rng) {
    try {
        CryptoPP::ECDH<CryptoPP::ECP>::Domain domain(CryptoPP::ASN1::secp521r1());
        // The asserts tie the raw ECDH byte layouts to the fixed protocol buffer sizes that
        // GenerateKeyPair writes into.
        Q7_ASSERT(domain.PrivateKeyLength() == kPrivateKeySize);
        Q7_ASSERT(domain.PublicKeyLength() == kPublicKeySize);
        domain.GenerateKeyPair(rng, privateKey.data(), publicKey.data());
        return true;
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("Failed to generate public/private keys: %s", e.what());
        return false;
    }
}

bool signMessage(Signature& signature, const StaticPrivateKey& key, const uint8_t* message, size_t length,
                 CryptoPP::RandomNumberGenerator& rng) {
    try {
        Signer signer(key);
        // The Signature buffer has a fixed size, so a signer whose maximum length differs is
        // refused instead of writing past it.
        if (signer.MaxSignatureLength() != kSignatureSize) return false;
        // Success requires exactly kSignatureSize bytes to have been written.
        return signer.SignMessage(rng, message, length, signature.data()) == kSignatureSize;
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("%s", e.what());
        return false;
    }
}

bool verifySignature(const PublicKey& key, const Signature& signature, const uint8_t* message, size_t length,
                     CryptoPP::RandomNumberGenerator&) {
    try {
        if (!curveValid()) return false;
        CryptoPP::ECP::Point point;
        // A malformed or off-curve key gives false here rather than reaching the verifier.
        if (!decodePoint(key, point) || !validatePoint(point)) return false;
        Verifier verifier;
        // A copy of the checked curve, instead of building it from its OID.
        verifier.AccessKey().AccessGroupParameters() = curve();
        verifier.AccessKey().SetPublicElement(point);
        return verifier.VerifyMessage(message, length, signature.data(), signature.size());
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("%s", e.what());
        return false;
    }
}

bool generatePersistentKeys(std::string& privateKeyText, std::string& publicKeyTextOut) {
    SeededRandomPool rng;
    StaticPrivateKey key;
    PublicKey pub;
    if (!generateStaticKeyPair(key, pub, rng)) return false;
    std::string der;
    try {
        // Encoding the parameters as an OID keeps the DER short; parsePrivateKeyText accepts it by
        // comparing the modulus and the subgroup order.
        key.AccessGroupParameters().SetEncodeAsOID(true);
        CryptoPP::StringSink sink(der);
        key.Save(sink);
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("Failed to generate public/private keys: %s", e.what());
        return false;
    }
    // Empty or oversized DER is wiped and rejected before any text is produced.
    if (der.empty() || der.size() > kMaxPrivateKeyTextSize) {
        byte_array_detail::zeroMem(reinterpret_cast<uint8_t*>(der.data()), der.size());
        return false;
    }
    std::string bytes;
    bytes.reserve(der.size() + 2);
    bytes.push_back('\0');
    bytes.push_back('\1');
    bytes += der;
    q7::base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), privateKeyText);
    // The intermediate copies are zeroed once the text exists; the returned privateKeyText is left
    // for the caller.
    byte_array_detail::zeroMem(reinterpret_cast<uint8_t*>(der.data()), der.size());
    byte_array_detail::zeroMem(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    publicKeyTextOut = publicKeyText(pub);
    return true;
}

bool derivePublicKey(const std::string& privateKeyText, std::string& publicKeyTextOut) {
    SeededRandomPool rng;
    StaticPrivateKey key;
    // Full validation runs here, so an out-of-range exponent fails before any point is computed.
    if (!parsePrivateKeyText(privateKeyText, key, rng, true)) return false;
    PublicKey pub;
    if (!computePublicKey(pub, key, rng)) return false;
    publicKeyTextOut = publicKeyText(pub);
    return true;
}

bool isValidPublicKey(const std::string& text) {
    SeededRandomPool rng;
    PublicKey key;
    // This checks the format only; the point itself is not validated against the curve.
    return parsePublicKeyText(text, key, rng, false);
}

namespace {

// One side's test message: static key, ephemeral key, signature over both.
struct TestIdentity {
    StaticPrivateKey staticKey;
    PublicKey staticPublic;
    SecArray<kPrivateKeySize> ephemeralPrivate;
    PublicKey ephemeralPublic;
    // The layout is the static public key, then the ephemeral public key, then a signature over
    // those first 2 × kPublicKeySize bytes.
    uint8_t message[2 * kPublicKeySize + kSignatureSize];

    bool make(CryptoPP::RandomNumberGenerator& rng) {
        if (!generateStaticKeyPair(staticKey, staticPublic, rng)) return false;
        if (!generateEphemeralKeyPair(ephemeralPrivate, ephemeralPublic, rng)) return false;
        std::memcpy(message, staticPublic.data(), kPublicKeySize);
        std::memcpy(message + kPublicKeySize, ephemeralPublic.data(), kPublicKeySize);
        Signature signature;
        if (!signMessage(signature, staticKey, message, 2 * kPublicKeySize, rng)) return false;
        std::memcpy(message + 2 * kPublicKeySize, signature.data(), kSignatureSize);
        return true;
    }
    bool verify(CryptoPP::RandomNumberGenerator& rng) const {
        Signature signature;
        std::memcpy(signature.data(), message + 2 * kPublicKeySize, kSignatureSize);
        return verifySignature(staticPublic, signature, message, 2 * kPublicKeySize, rng);
    }
};

bool roundTrip(EncryptedConnectionState& from, EncryptedConnectionState& to, const ByteArray<kHashSize>& data,
               uint32_t cipher) {
    uint8_t buffer[kHashSize];
    ByteArray<kTagSize> tag;
    ByteArray<4> sequence;
    // The message is encrypted into buffer with no associated data, then decrypted in place on the
    // other state under the same cipher and compared with the original.
    if (!from.encrypt(buffer, kHashSize, tag, sequence, nullptr, 0, data.data(), cipher)) return false;
    uint64_t number = 0;
    if (!to.decrypt(buffer, kHashSize, tag, sequence, nullptr, 0, buffer, &number, cipher)) return false;
    return byte_array_detail::checkEqual(buffer, data.data(), kHashSize);
}

} // namespace

// Runs the whole handshake locally as a self-test. It signs and verifies both identities, then
// hashes the client message before the server message, and both states must use that same hash.
// Each state is set up with its own ephemeral private key and the peer's ephemeral public key. The
// client finished hash makes one round trip, and the server finished hash makes five, one for each
// cipher. Any failure or library exception returns false.
bool testEncryption() {
    try {
        SeededRandomPool rng;
        TestIdentity client;
        TestIdentity server;
        if (!client.make(rng)) return false;
        {
            // The cookie's HMAC must work, even though nothing checks it here.
            SecArray<32> cookieKey;
            rng.GenerateBlock(cookieKey.data(), cookieKey.size());
            CryptoPP::HMAC<CryptoPP::SHA256> hmac(cookieKey.data(), cookieKey.size());
            uint8_t cookie[32];
            // The digest is computed and then discarded; only a throw would matter, and it reaches
            // the catch below.
            hmac.CalculateDigest(cookie, client.message, sizeof(client.message));
        }
        if (!server.make(rng)) return false;

        ByteArray<kHashSize> hash;
        CryptoPP::SHA512 sha;
        sha.Update(client.message, sizeof(client.message));
        sha.Update(server.message, sizeof(server.message));
        sha.Final(hash.data());

        EncryptedConnectionState clientState(EncryptedConnectionState::Client, 171, server.staticPublic, 2, 31);
        EncryptedConnectionState serverState(EncryptedConnectionState::Server, 171, client.staticPublic, 2, 31);
        // The signatures are checked before either state is initialised from the ephemeral keys.
        if (!client.verify(rng) || !server.verify(rng)) return false;
        if (!clientState.init(client.ephemeralPrivate, server.ephemeralPublic, hash)) return false;
        if (!serverState.init(server.ephemeralPrivate, client.ephemeralPublic, hash)) return false;

        ByteArray<kHashSize> clientFinished;
        if (!clientState.calculateClientFinishHash(clientFinished, hash)) return false;
        if (!roundTrip(clientState, serverState, clientFinished, CipherAES128GCM)) return false;
        ByteArray<kHashSize> serverFinished;
        if (!serverState.calculateServerFinishHash(serverFinished, hash, clientFinished.data(), kHashSize))
            return false;
        for (uint32_t cipher : {CipherAES128GCM, CipherAES256GCM, CipherNone, CipherGMAC, CipherBLAKE2b})
            if (!roundTrip(serverState, clientState, serverFinished, cipher)) return false;
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

} // namespace secure
} // namespace kz
