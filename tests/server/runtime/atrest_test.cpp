/*
 * Tests the at-rest encryption API: round trips, the layout and length of the base64 text, the
 * size limit, rejection of changed or malformed texts, installing key material, agreement with an
 * external crypto oracle, and concurrent use. The secret and key constant are process-wide state.
 * The AtRest fixture installs a fixed 64-byte secret and the built-in constant before each test,
 * and some tests swap them mid-test and restore them. The first test depends on running before any
 * secret has been installed in the process.
 */
#include "server/runtime/atrest.h"

#include "arch/Base64.h"
#include "tests/support/AtRestConstants.h"
#include "tests/support/CryptoOracle.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tw::test::oracleHex;
using tw::test::oracleValue;

const std::string& kBuiltInConstant = tw::test::kAtRestBuiltInConstant;
const std::string& kLabel = tw::test::kAtRestLabel;

// The output depends only on the seed, so a failing case can be reproduced. Each 32-bit draw is
// truncated to its low byte.
std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    return data;
}

std::string b64(const std::string& bytes) {
    std::string out;
    q7::base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
    return out;
}

std::string unb64(const std::string& text) {
    std::string out;
    // The failure is recorded but the test goes on, so a bad decode returns whatever was written
    // to out.
    EXPECT_TRUE(q7::base64_decode(text, out));
    return out;
}

std::string encrypt(const std::string& plaintext) {
    std::string text;
    // On failure the expectation is recorded and an empty string is returned.
    EXPECT_TRUE(kz::encryptAtRest(plaintext, text));
    return text;
}

// Decrypts into a string that starts with a marker, so a failure that
// writes anything shows.
bool decrypt(const std::string& text, std::string* plaintext = nullptr) {
    std::string out = "untouched";
    const bool ok = kz::decryptAtRest(text, out);
    if (!ok) {
        EXPECT_EQ(out, "untouched") << "a failed decryption changed its output";
    }
    if (plaintext) *plaintext = out;
    return ok;
}

// The oracle's leading fields for the current key material.
std::string keyFields(const std::string& secret, const std::string& constant = kBuiltInConstant) {
    // Fields are constant, secret and label in hex, each followed by a space, so the caller
    // appends the payload directly.
    return oracleHex(constant) + " " + oracleHex(secret) + " " + oracleHex(kLabel) + " ";
}

// Runs first on purpose: when the whole file runs in one process, later
// tests install secrets. Under CTest every test has a process of its own.
TEST(AtRestInitialSecret, IsAllZeroUntilOneIsInstalled) {
    const std::string text = encrypt("before any secret");
    // The oracle is told the secret is 64 zero bytes; decrypting with it shows what key material
    // was in use before any install.
    const auto answers = tw::test::runCryptoOracle({"atrest_decrypt " + keyFields(std::string(64, '\0')) + text});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(oracleValue(answers[0]), oracleHex(std::string("before any secret")));
}

class AtRest : public ::testing::Test {
protected:
    void SetUp() override {
        // Seed 99 gives every test the same secret, which tests that replace it use to restore it.
        mSecret = randomBytes(64, 99);
        ASSERT_TRUE(kz::setAtRestSecret(b64(mSecret)));
        ASSERT_TRUE(kz::setAtRestKeyConstant(b64(kBuiltInConstant)));
    }
    std::string mSecret;
};

TEST_F(AtRest, RoundTripsAndTextLengthFollowsThePlaintext) {
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 4097u}) {
        SCOPED_TRACE(n);
        const std::string plaintext = randomBytes(n, static_cast<uint32_t>(n));
        const std::string text = encrypt(plaintext);
        // Decoded length is a 68-byte header plus the plaintext, padded to base64 groups. For
        // example, n=0 gives 4*(70/3)=92 and n=100 gives 4*(170/3)=224.
        EXPECT_EQ(text.size(), 4 * ((68 + n + 2) / 3));
        EXPECT_TRUE(q7::base64_validate(text));
        std::string back;
        ASSERT_TRUE(decrypt(text, &back));
        EXPECT_EQ(back, plaintext);
    }
    EXPECT_EQ(encrypt("").size(), 92u);

    // Input and output may be one string.
    std::string inPlace = "same string";
    // Passing the same string as input and output checks that the functions allow aliasing.
    ASSERT_TRUE(kz::encryptAtRest(inPlace, inPlace));
    ASSERT_TRUE(kz::decryptAtRest(inPlace, inPlace));
    EXPECT_EQ(inPlace, "same string");
}

TEST_F(AtRest, HeaderHoldsIndexLengthAndFreshNonceAndSalt) {
    const std::string a = unb64(encrypt("same plaintext"));
    const std::string b = unb64(encrypt("same plaintext"));
    // 68 header bytes plus the 14 bytes of "same plaintext".
    ASSERT_EQ(a.size(), 68u + 14);
    // Bytes 0-3 are key index 0, and bytes 4-7 hold the length 14 (0x0e) in little-endian order.
    EXPECT_EQ(a.substr(0, 8), std::string("\0\0\0\0\x0e\0\0\0", 8));
    // The nonce occupies bytes 8-19 and the salt bytes 20-51, and both must differ between two
    // encryptions of one plaintext.
    EXPECT_NE(a.substr(8, 12), b.substr(8, 12)) << "nonce reused";
    EXPECT_NE(a.substr(20, 32), b.substr(20, 32)) << "salt reused";
    EXPECT_NE(a, b);
    std::string back;
    ASSERT_TRUE(decrypt(b64(a), &back));
    EXPECT_EQ(back, "same plaintext");
    ASSERT_TRUE(decrypt(b64(b), &back));
    EXPECT_EQ(back, "same plaintext");
}

TEST_F(AtRest, SizeLimitIsOneMebibyte) {
    const std::string largest = randomBytes(1048576, 5);
    std::string text;
    ASSERT_TRUE(kz::encryptAtRest(largest, text));
    std::string back;
    ASSERT_TRUE(decrypt(text, &back));
    EXPECT_TRUE(back == largest);

    std::string out = "untouched";
    // 1048577 bytes is one over the limit. The refusal must leave the output untouched.
    EXPECT_FALSE(kz::encryptAtRest(largest + "x", out));
    EXPECT_EQ(out, "untouched");

    // A text holding one byte more than the largest stored text is refused
    // by its size alone, even when its header claims a legal length.
    std::string oversized = unb64(text) + "x";
    // Decoded size is 68+1048576+1, one byte too many, while the header still says 1048576.
    EXPECT_FALSE(decrypt(b64(oversized)));
}

TEST_F(AtRest, AnyChangedByteIsRejected) {
    const std::string stored = unb64(encrypt("manifest body of some length"));
    for (size_t i = 0; i < stored.size(); ++i) {
        std::string changed = stored;
        // Flips the low bit of even-indexed bytes and the high bit of odd-indexed bytes, so
        // header, ciphertext and tag bytes are each changed once.
        changed[i] = static_cast<char>(changed[i] ^ (i % 2 ? 0x80 : 0x01));
        EXPECT_FALSE(decrypt(b64(changed))) << "byte " << i;
    }
    // Key index 1 is refused outright; so is a stored length beyond the data.
    std::string indexOne = stored;
    indexOne[0] = 1;
    EXPECT_FALSE(decrypt(b64(indexOne)));
    std::string tooLong = stored;
    // Raises the stored length from 28 to 29, one byte more than the data holds.
    tooLong[4] = static_cast<char>(tooLong[4] + 1);
    EXPECT_FALSE(decrypt(b64(tooLong)));
    // Dropping the last byte leaves less data than the stored length.
    EXPECT_FALSE(decrypt(b64(stored.substr(0, stored.size() - 1))));
}

TEST_F(AtRest, BytesAfterTheStoredLengthAreIgnored) {
    const std::string stored = unb64(encrypt("short"));
    // The one NUL byte is the smallest extra; the 1000 random bytes make a large one.
    for (const std::string& extra : {std::string(1, '\0'), std::string("trailing bytes"), randomBytes(1000, 3)}) {
        std::string back;
        ASSERT_TRUE(decrypt(b64(stored + extra), &back)) << extra.size();
        EXPECT_EQ(back, "short");
    }
}

TEST_F(AtRest, MalformedTextsAreRefused) {
    const std::string good = encrypt("x");
    std::string badChar = good;
    badChar[10] = '!';
    std::string urlSafe = good;
    urlSafe[10] = '-';
    const std::string cases[] = {
        "",
        "QQ=",
        "QUJD",                               // valid base64, 3 bytes
        good.substr(0, good.size() - 1),      // length not a multiple of 4
        good + "A",
        good + "\n",
        good.substr(0, 40) + "\n" + good.substr(40),
        badChar,
        urlSafe,
        b64(std::string(67, '\0')),           // one byte short of a header
        b64(std::string(68, '\0')),           // a header of zeros: the tag fails
    };
    // Each case must fail without touching the output; decrypt checks that.
    for (const std::string& text : cases) EXPECT_FALSE(decrypt(text)) << text;
}

TEST_F(AtRest, SecretMustDecodeToExactly64Bytes) {
    const std::string text = encrypt("under the first secret");
    const std::string refused[] = {
        b64(randomBytes(63, 1)),
        b64(randomBytes(65, 2)),
        b64(randomBytes(64, 3)).substr(0, 86),
        b64(randomBytes(64, 4)) + "AAAA",
        "not base64 at all!",
        "",
    };
    for (const std::string& secret : refused) {
        // Both setters share the rule: the text must decode to exactly 64 bytes.
        EXPECT_FALSE(kz::setAtRestSecret(secret)) << secret;
        EXPECT_FALSE(kz::setAtRestKeyConstant(secret)) << secret;
    }
    // The text still decrypts, so every refused value left the key material as it was.
    EXPECT_TRUE(decrypt(text)) << "a refused value replaced the key material";

    ASSERT_TRUE(kz::setAtRestSecret(b64(randomBytes(64, 6))));
    // A text made under one secret must not open under another, and must open again once the first
    // is back.
    EXPECT_FALSE(decrypt(text));
    ASSERT_TRUE(kz::setAtRestSecret(b64(mSecret)));
    EXPECT_TRUE(decrypt(text));

    ASSERT_TRUE(kz::setAtRestKeyConstant(b64(randomBytes(64, 7))));
    EXPECT_FALSE(decrypt(text));
    ASSERT_TRUE(kz::setAtRestKeyConstant(b64(kBuiltInConstant)));
    EXPECT_TRUE(decrypt(text));
}

TEST_F(AtRest, GeneratedSecretsAreFreshAndInstallable) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string secret = kz::generateAtRestSecret();
        // Base64 of 64 bytes is 22 groups, 88 characters, ending in two padding characters.
        ASSERT_EQ(secret.size(), 88u);
        EXPECT_EQ(secret.substr(86), "==");
        // insert returns false in .second for a duplicate.
        EXPECT_TRUE(seen.insert(secret).second) << "repeated secret";
        EXPECT_TRUE(kz::setAtRestSecret(secret));
    }
    const std::string text = encrypt("under a generated secret");
    EXPECT_TRUE(decrypt(text));
}

TEST_F(AtRest, AgreesWithAnIndependentImplementation) {
    const std::string plaintexts[] = {
        "",
        "alice",
        std::string("nul\0inside\xff", 11),
        randomBytes(70000, 8),
        randomBytes(1048576, 9),
    };
    const std::string otherConstant = randomBytes(64, 10);
    std::vector<std::string> requests;
    for (const std::string& p : plaintexts) {
        // Each plaintext adds two requests: decrypt our text, and encrypt for us to decrypt. The
        // answers are read back in this order below.
        requests.push_back("atrest_decrypt " + keyFields(mSecret) + encrypt(p));
        requests.push_back("atrest_encrypt " + keyFields(mSecret) + oracleHex(p));
    }
    // Trailing bytes after the ciphertext; a text under another secret; and
    // a replaced key constant, in both directions.
    requests.push_back("atrest_encrypt " + keyFields(mSecret) + oracleHex(std::string("tail")) + " 00ff00ff");
    requests.push_back("atrest_encrypt " + keyFields(randomBytes(64, 11)) + oracleHex(std::string("other")));
    requests.push_back("atrest_encrypt " + keyFields(mSecret, otherConstant) + oracleHex(std::string("const")));
    // Encrypts "const" under the other constant, then restores the built-in one so the fixture
    // state holds for the remaining checks.
    ASSERT_TRUE(kz::setAtRestKeyConstant(b64(otherConstant)));
    requests.push_back("atrest_decrypt " + keyFields(mSecret, otherConstant) + encrypt("const"));
    ASSERT_TRUE(kz::setAtRestKeyConstant(b64(kBuiltInConstant)));

    const auto answers = tw::test::runCryptoOracle(requests);
    ASSERT_EQ(answers.size(), requests.size());
    size_t next = 0;
    for (const std::string& p : plaintexts) {
        SCOPED_TRACE(p.size());
        // Compares with == instead of EXPECT_EQ so a failure does not print megabyte-long values.
        EXPECT_TRUE(oracleValue(answers[next++]) == oracleHex(p)) << "the oracle read our text differently";
        std::string back;
        EXPECT_TRUE(decrypt(oracleValue(answers[next++]), &back));
        EXPECT_TRUE(back == p);
    }
    std::string back;
    EXPECT_TRUE(decrypt(oracleValue(answers[next++]), &back));
    EXPECT_EQ(back, "tail");
    EXPECT_FALSE(decrypt(oracleValue(answers[next++])));
    const std::string underOtherConstant = oracleValue(answers[next++]);
    // The oracle's text under the other constant fails under the built-in constant and opens once
    // that constant is installed.
    EXPECT_FALSE(decrypt(underOtherConstant));
    EXPECT_EQ(oracleValue(answers[next++]), oracleHex(std::string("const")));
    ASSERT_TRUE(kz::setAtRestKeyConstant(b64(otherConstant)));
    EXPECT_TRUE(decrypt(underOtherConstant, &back));
    EXPECT_EQ(back, "const");
}

TEST_F(AtRest, ConcurrentCallsAreIndependent) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // Lengths run 0, 7, ..., 1393 with seeds unique per thread and iteration.
                const std::string plaintext = randomBytes(static_cast<size_t>(i * 7), static_cast<uint32_t>(t * 1000 + i));
                std::string text, back;
                ASSERT_TRUE(kz::encryptAtRest(plaintext, text));
                ASSERT_TRUE(kz::decryptAtRest(text, back));
                ASSERT_EQ(back, plaintext);
            }
        });
    }
    // A fatal assertion inside a thread only returns from its lambda, so failures still show as
    // test failures after the join.
    for (auto& t : threads) t.join();
}

} // namespace
