// Transport keys: key texts, signatures and the self-test, checked against
// the Python reference where an independent answer exists.
#include "server/transport/securekeys.h"

#include "arch/Base64.h"
#include "tests/support/SecureTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kz;
using namespace kz::secure;

namespace {

// Encodes the bytes as base64 text through the q7 encoder; an empty vector gives whatever the
// encoder writes for zero bytes.
std::string textOf(const std::vector<uint8_t>& bytes) {
    std::string out;
    q7::base64_encode(bytes.data(), bytes.size(), out);
    return out;
}

// A decoding failure is recorded as a test failure, but the bytes still come back, so the caller
// goes on with whatever the decoder left in raw.
std::vector<uint8_t> bytesOf(const std::string& text) {
    std::string raw;
    EXPECT_TRUE(q7::base64_decode(text, raw));
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

} // namespace

TEST(SecureKeys, GeneratedPairRoundTripsAndMatchesTheReference) {
    std::string priv, pub;
    // The public text must have its fixed size, and the private text must stay within its limit,
    // so both fit wherever those constants set the bounds.
    ASSERT_TRUE(generatePersistentKeys(priv, pub));
    EXPECT_EQ(pub.size(), kPublicKeyTextSize);
    EXPECT_LE(priv.size(), kMaxPrivateKeyTextSize);
    EXPECT_TRUE(isValidPublicKey(pub));

    std::string derived;
    ASSERT_TRUE(derivePublicKey(priv, derived));
    EXPECT_EQ(derived, pub);

    // An independent PKCS#8 reader finds the same key on the same curve.
    auto out = tw::test::runOracle({{"clientEphemeralPrivate", "01"},
                                    {"serverEphemeralPrivate", "02"},
                                    {"handshakeHash", std::string(128, '0')},
                                    {"serverFinishedData", "00"},
                                    {"payload", "00"},
                                    {"session", "1"},
                                    {"sequence", "1"},
                                    {"signedMessage", "00"},
                                    {"privateKeyText", priv}});
    // The oracle's own reading of the private key text must give exactly the public key text the
    // generator returned.
    EXPECT_EQ(out["privateKeyPublicText"], pub);
}

TEST(SecureKeys, PublicKeyTexts) {
    std::string priv, pub;
    ASSERT_TRUE(generatePersistentKeys(priv, pub));
    const std::vector<uint8_t> good = bytesOf(pub);
    // The test assumes this decoded layout: two prefix bytes at offsets 0 and 1, then the point
    // with its tag at offset 2, so every mutation below changes one known field.
    ASSERT_EQ(good.size(), 135u);

    std::vector<uint8_t> wrongPrefix = good;
    wrongPrefix[1] = 0x02;
    std::vector<uint8_t> offCurve = good;
    // Offset 100 falls inside the point coordinates, past the prefix and tag.
    offCurve[100] ^= 0x01;  // a changed Y no longer lies on the curve
    std::vector<uint8_t> compressedTag = good;
    compressedTag[2] = 0x02;
    // Dropping the last 3 bytes leaves 132, too short to parse even without validation.
    std::vector<uint8_t> shortKey(good.begin(), good.end() - 3);

    struct Case {
        const char* name;
        std::string text;
        bool parses;     // without full validation
        bool validates;  // with it
    } cases[] = {
        {"good", pub, true, true},
        {"prefix 00 02", textOf(wrongPrefix), false, false},
        {"point off the curve", textOf(offCurve), true, false},
        {"not an uncompressed point", textOf(compressedTag), true, false},
        {"132 bytes", textOf(shortKey), false, false},
        {"empty", "", false, false},
        {"not base64", std::string(179, 'A') + "!", false, false},
        {"extra character", pub + "A", false, false},
    };
    SeededRandomPool rng;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PublicKey key;
        EXPECT_EQ(isValidPublicKey(c.text), c.parses);
        // Without full validation only the layout is checked, so the off-curve and wrong-tag texts
        // still parse; with validation they fail.
        EXPECT_EQ(parsePublicKeyText(c.text, key, rng, false), c.parses);
        EXPECT_EQ(parsePublicKeyText(c.text, key, rng, true), c.validates);
    }
}

TEST(SecureKeys, PrivateKeyTexts) {
    std::string priv, pub;
    ASSERT_TRUE(generatePersistentKeys(priv, pub));
    std::vector<uint8_t> raw = bytesOf(priv);

    std::vector<uint8_t> wrongPrefix = raw;
    wrongPrefix[0] = 0x01;
    std::vector<uint8_t> truncated(raw.begin(), raw.begin() + raw.size() / 2);
    // Valid base64 with the right prefix, but 1,028 characters long: refused
    // on its length before anything is decoded.
    std::vector<uint8_t> oversized = raw;
    // Padding to 771 bytes keeps the valid two-byte prefix; 771 bytes encode to 257 groups of 4
    // base64 characters.
    oversized.resize(771, 0);
    const std::string oversizedText = textOf(oversized);
    // Guards the premise of the case: the text must exceed the limit, or the length check would
    // not be what refuses it.
    ASSERT_GT(oversizedText.size(), kMaxPrivateKeyTextSize);

    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"good", priv, true},
        {"wrong prefix", textOf(wrongPrefix), false},
        {"truncated DER", textOf(truncated), false},
        {"only the prefix", textOf({0, 1}), false},
        {"oversized", oversizedText, false},
        {"empty", "", false},
        {"not base64", priv.substr(0, priv.size() - 4) + "@@@@", false},
    };
    SeededRandomPool rng;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StaticPrivateKey key;
        std::string derived;
        EXPECT_EQ(parsePrivateKeyText(c.text, key, rng, true), c.ok);
        // derivePublicKey must accept and refuse exactly the same texts as parsePrivateKeyText
        // with full validation.
        EXPECT_EQ(derivePublicKey(c.text, derived), c.ok);
    }
}

TEST(SecureKeys, SignaturesAgreeWithTheReferenceBothWays) {
    SeededRandomPool rng;
    StaticPrivateKey key;
    PublicKey pub;
    ASSERT_TRUE(generateStaticKeyPair(key, pub, rng));
    const std::string message = "ClientConnect bytes 0 to 303, or any message";
    Signature signature;
    // Signing draws on the random pool, so the reference can only check the signature, not
    // reproduce it.
    ASSERT_TRUE(signMessage(signature, key, reinterpret_cast<const uint8_t*>(message.data()), message.size(), rng));

    auto out = tw::test::runOracle({{"clientEphemeralPrivate", "01"},
                                    {"serverEphemeralPrivate", "02"},
                                    {"handshakeHash", std::string(128, '0')},
                                    {"serverFinishedData", "00"},
                                    {"payload", "00"},
                                    {"session", "1"},
                                    {"sequence", "1"},
                                    {"signPoint", tw::test::toHex(pub)},
                                    {"signature", tw::test::toHex(signature)},
                                    {"signedMessage", tw::test::toHex(reinterpret_cast<const uint8_t*>(message.data()),
                                                                      message.size())}});
    // The reference accepts our signature over the message, and it rejects a copy of the signature
    // that it changed itself.
    EXPECT_EQ(out["theirSignatureValid"], "1");
    EXPECT_EQ(out["tamperedSignatureValid"], "0");

    const auto oraclePoint = tw::test::fromHex(out["oraclePoint"]);
    const auto oracleSignature = tw::test::fromHex(out["oracleSignature"]);
    // The sizes are asserted before the fixed-size copies, so a short oracle answer stops the test
    // instead of overrunning the arrays.
    ASSERT_EQ(oraclePoint.size(), kPublicKeySize);
    ASSERT_EQ(oracleSignature.size(), kSignatureSize);
    PublicKey theirKey;
    Signature theirSignature;
    std::memcpy(theirKey.data(), oraclePoint.data(), kPublicKeySize);
    std::memcpy(theirSignature.data(), oracleSignature.data(), kSignatureSize);
    const auto* m = reinterpret_cast<const uint8_t*>(message.data());
    EXPECT_TRUE(verifySignature(theirKey, theirSignature, m, message.size(), rng));
    // Leaving off the last message byte must fail, which shows the signature covers the whole
    // length.
    EXPECT_FALSE(verifySignature(theirKey, theirSignature, m, message.size() - 1, rng));
    Signature flipped = theirSignature;
    // Flipping a single bit in the signature bytes is enough to make verification fail.
    flipped[5] ^= 0x40;
    EXPECT_FALSE(verifySignature(theirKey, flipped, m, message.size(), rng));
    // A signature checked against our own key fails.
    EXPECT_FALSE(verifySignature(pub, theirSignature, m, message.size(), rng));
}

TEST(SecureKeys, SelfTestPasses) {
    // The module's own self-test has to pass on its own, with no reference oracle involved.
    EXPECT_TRUE(testEncryption());
}

TEST(SecureKeys, EphemeralPairsAreFreshAndValid) {
    SeededRandomPool rng;
    SecArray<kPrivateKeySize> a, b;
    PublicKey pa, pb;
    ASSERT_TRUE(generateEphemeralKeyPair(a, pa, rng));
    ASSERT_TRUE(generateEphemeralKeyPair(b, pb, rng));
    // Two pairs drawn one after the other from the same pool must give different private keys.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(validatePublicPoint(pa));
    EXPECT_TRUE(validatePublicPoint(pb));
    // The public point starts with 0x04, the standard tag for an uncompressed elliptic-curve
    // point.
    EXPECT_EQ(pa[0], 0x04);
}
