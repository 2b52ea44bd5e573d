/*
 * Tests password-based encryption. encryptWithPassword seals data under a password and a key text
 * into output 16 bytes longer, and decryptWithPassword opens it and refuses any change. An empty
 * key text selects a process-wide default pass phrase, which setDefaultPassPhrase replaces. The
 * output is deterministic for the same inputs, agrees with an external crypto oracle, and must
 * stay correct while the phrase changes during concurrent calls. The fixture restores the pinned
 * built-in phrase after each test.
 */
#include "arch/PasswordEncrypt.h"

#include "tests/support/CryptoOracle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The compiled-in default pass phrase. Pinned here because texts written
// under an empty key text by one build must open in every other build.
const std::string kBuiltInPhrase("\x82\x30\x5c\x72\xf2\xb4\x64\x05\x75\x97", 10);

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A seeded generator, so each case gets the same bytes on every run and a failure repeats.
Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes data(n);
    for (auto& b : data) b = static_cast<unsigned char>(gen());
    return data;
}

// A refusal fails the current test, but the function still returns whatever out holds.
Bytes encrypt(const Bytes& data, const std::string& password, const std::string& key) {
    Bytes out;
    EXPECT_TRUE(kz::encryptWithPassword(&out, data.data(), data.size(), password, key));
    return out;
}

// Decrypts into a vector that starts with a marker, so a failure that
// writes anything shows.
bool decrypt(const Bytes& data, const std::string& password, const std::string& key, Bytes* plain = nullptr) {
    const Bytes marker = bytesOf("untouched");
    Bytes out = marker;
    const bool ok = kz::decryptWithPassword(&out, data.data(), data.size(), password, key);
    if (!ok) {
        // A refused decryption must leave its output exactly as it was.
        EXPECT_EQ(out, marker) << "a failed decryption changed its output";
    }
    if (plain) *plain = out;
    return ok;
}

// Runs first on purpose: when the whole file runs in one process, later
// tests install other phrases (and restore the pinned value, which would
// hide a changed built-in one). Under CTest every test has its own process.
TEST(PasswordDefaultPhrase, IsTheCompiledInValue) {
    const Bytes data = bytesOf("default keyed");
    // Encrypting under an empty key text must equal encrypting under kBuiltInPhrase given
    // explicitly.
    EXPECT_EQ(encrypt(data, "pw", ""), encrypt(data, "pw", kBuiltInPhrase));
}

class PasswordEncrypt : public ::testing::Test {
protected:
    // An ASSERT in TearDown marks the finished test failed if the restore is refused.
    void TearDown() override { ASSERT_TRUE(kz::setDefaultPassPhrase(kBuiltInPhrase)); }
};

TEST_F(PasswordEncrypt, RoundTripsAndAddsOnlyTheTag) {
    struct Case {
        size_t size;
        std::string password;
        std::string key;
    };
    // Sizes 15, 16 and 17 sit around 16 bytes. Passwords and keys include embedded NULs, an empty
    // string and 64 bytes, the longest key accepted.
    const Case cases[] = {
        {1, "secret", "key"},
        {15, "", "key"},
        {16, "secret", ""},
        {17, std::string("pa\0ss", 5), std::string(64, 'k')},
        {4096, std::string(1000, 'p'), std::string("\0\xff", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes data = randomBytes(c.size, static_cast<uint32_t>(c.size));
        const Bytes sealed = encrypt(data, c.password, c.key);
        // Exactly 16 bytes are added whatever the length. The next check treats the first 16 bytes
        // as the tag and expects the rest to differ from the plain data.
        ASSERT_EQ(sealed.size(), c.size + 16);
        EXPECT_NE(Bytes(sealed.begin() + 16, sealed.end()), data);
        Bytes plain;
        ASSERT_TRUE(decrypt(sealed, c.password, c.key, &plain));
        EXPECT_EQ(plain, data);
    }
}

TEST_F(PasswordEncrypt, SamePasswordAndKeyGiveIdenticalOutput) {
    const Bytes data = bytesOf("the same message");
    // There is no random element: equal inputs give equal bytes, and changing either the password
    // or the key changes them.
    EXPECT_EQ(encrypt(data, "pw", "key"), encrypt(data, "pw", "key"));
    EXPECT_NE(encrypt(data, "pw", "key"), encrypt(data, "pw2", "key"));
    EXPECT_NE(encrypt(data, "pw", "key"), encrypt(data, "pw", "key2"));
}

TEST_F(PasswordEncrypt, EmptyKeyTextUsesTheDefaultPassPhrase) {
    const Bytes data = bytesOf("default keyed");

    // Refused values leave the phrase in force.
    for (const std::string& bad : {std::string(), std::string(65, 'x')}) {
        // An empty phrase and one of 65 bytes are both refused, which bounds accepted phrases to 1
        // to 64 bytes.
        EXPECT_FALSE(kz::setDefaultPassPhrase(bad)) << bad.size();
        EXPECT_EQ(encrypt(data, "pw", ""), encrypt(data, "pw", kBuiltInPhrase));
    }

    const Bytes underBuiltIn = encrypt(data, "pw", "");
    for (const std::string& phrase : {std::string(1, 'a'), std::string(64, 'z')}) {
        SCOPED_TRACE(phrase.size());
        ASSERT_TRUE(kz::setDefaultPassPhrase(phrase));
        EXPECT_EQ(encrypt(data, "pw", ""), encrypt(data, "pw", phrase));
        // Once another phrase is set, text sealed under the built-in phrase no longer opens with
        // an empty key, but it still opens when the built-in phrase is given explicitly. The
        // phrase is read at each call.
        EXPECT_FALSE(decrypt(underBuiltIn, "pw", ""));
        EXPECT_TRUE(decrypt(underBuiltIn, "pw", kBuiltInPhrase));
    }
}

TEST_F(PasswordEncrypt, KeyTextsOver64BytesAreRefused) {
    const Bytes data = bytesOf("x");
    // 1 byte of data plus the 16-byte tag gives 17.
    const Bytes sealed = encrypt(data, "pw", std::string(64, 'k'));
    ASSERT_EQ(sealed.size(), 17u);
    EXPECT_TRUE(decrypt(sealed, "pw", std::string(64, 'k')));

    for (size_t length : {65u, 129u, 1000u}) {
        const std::string key(length, 'k');
        Bytes out = bytesOf("untouched");
        EXPECT_FALSE(kz::encryptWithPassword(&out, data.data(), data.size(), "pw", key)) << length;
        EXPECT_EQ(out, bytesOf("untouched"));
        // Decryption refuses over-long keys too, even though their first 64 bytes equal the key
        // that sealed this text.
        EXPECT_FALSE(decrypt(sealed, "pw", key)) << length;
    }
}

TEST_F(PasswordEncrypt, RefusesMissingOrShortInputAtOnce) {
    const Bytes data = randomBytes(40, 7);
    Bytes out = bytesOf("untouched");
    EXPECT_FALSE(kz::encryptWithPassword(nullptr, data.data(), data.size(), "pw", "key"));
    EXPECT_FALSE(kz::encryptWithPassword(&out, nullptr, data.size(), "pw", "key"));
    EXPECT_FALSE(kz::encryptWithPassword(&out, data.data(), 0, "pw", "key"));
    EXPECT_FALSE(kz::decryptWithPassword(nullptr, data.data(), data.size(), "pw", "key"));
    EXPECT_FALSE(kz::decryptWithPassword(&out, nullptr, data.size(), "pw", "key"));
    // 16 bytes or fewer is refused, since that is at most a tag with no data. Encryption also
    // refuses zero-length data.
    for (unsigned long size : {0ul, 1ul, 15ul, 16ul}) {
        EXPECT_FALSE(kz::decryptWithPassword(&out, data.data(), size, "pw", "key")) << size;
    }
    EXPECT_EQ(out, bytesOf("untouched"));
}

TEST_F(PasswordEncrypt, AnyChangeMakesDecryptionFail) {
    const Bytes sealed = encrypt(bytesOf("transfer credentials"), "pw", "key");
    EXPECT_FALSE(decrypt(sealed, "pw2", "key"));
    EXPECT_FALSE(decrypt(sealed, "", "key"));
    EXPECT_FALSE(decrypt(sealed, "pw", "key2"));
    EXPECT_FALSE(decrypt(sealed, "pw", ""));
    // Flipping the lowest or the highest bit of any byte, tag included, must make decryption fail.
    for (size_t i = 0; i < sealed.size(); ++i) {
        for (unsigned char bit : {0x01, 0x80}) {
            Bytes changed = sealed;
            changed[i] ^= bit;
            EXPECT_FALSE(decrypt(changed, "pw", "key")) << "byte " << i;
        }
    }
    Bytes shorter(sealed.begin(), sealed.end() - 1);
    EXPECT_FALSE(decrypt(shorter, "pw", "key"));
    Bytes longer = sealed;
    longer.push_back(0);
    EXPECT_FALSE(decrypt(longer, "pw", "key"));
}

TEST_F(PasswordEncrypt, AgreesWithAnIndependentImplementation) {
    struct Case {
        std::string password;
        std::string key;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {"secret", "key", bytesOf("a")},
        {"", kBuiltInPhrase, bytesOf("empty password, built-in phrase")},
        {std::string("\0\x01\xfe", 3), std::string(64, '\x7f'), randomBytes(1000, 1)},
        {std::string(300, 'p'), "k", randomBytes(65536, 2)},
    };
    std::vector<std::string> requests;
    std::vector<Bytes> ours;
    for (const Case& c : cases) {
        // An empty key text here stands for the phrase the oracle is given.
        const std::string key = c.key == kBuiltInPhrase ? std::string() : c.key;
        ours.push_back(encrypt(c.data, c.password, key));
        // Each case sends two requests in order, a decrypt of our output and then an encrypt of
        // the plain data, so answers 2i and 2i+1 belong to case i.
        const std::string head = tw::test::oracleHex(c.password) + " " + tw::test::oracleHex(c.key) + " ";
        requests.push_back("password_decrypt " + head + tw::test::oracleHex(ours.back()));
        requests.push_back("password_encrypt " + head + tw::test::oracleHex(c.data));
    }
    const auto answers = tw::test::runCryptoOracle(requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tw::test::oracleValue(answers[2 * i]), tw::test::oracleHex(cases[i].data));
        const std::string theirs = tw::test::oracleUnhex(tw::test::oracleValue(answers[2 * i + 1]));
        // Byte-for-byte agreement with the oracle works only because encryption is deterministic.
        EXPECT_EQ(bytesOf(theirs), ours[i]);
        Bytes plain;
        EXPECT_TRUE(decrypt(bytesOf(theirs), cases[i].password, cases[i].key, &plain));
        EXPECT_EQ(plain, cases[i].data);
    }
}

// The default phrase may change while other threads encrypt under explicit
// keys; those results must not be disturbed.
TEST_F(PasswordEncrypt, ConcurrentCallsAndPhraseChanges) {
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Alternates between a 64-byte phrase and the built-in one, and encrypts under the
            // empty key text so the phrase is read while it changes.
            EXPECT_TRUE(kz::setDefaultPassPhrase(i % 2 ? std::string(64, 'c') : kBuiltInPhrase));
            Bytes out;
            const Bytes data = bytesOf("phrase");
            EXPECT_TRUE(kz::encryptWithPassword(&out, data.data(), data.size(), "pw", ""));
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([t] {
            const std::string key = "key" + std::to_string(t);
            for (int i = 0; i < 300; ++i) {
                const Bytes data = randomBytes(1 + i % 50, static_cast<uint32_t>(t * 1000 + i));
                Bytes sealed, plain;
                // An ASSERT inside a thread only returns from the lambda, but gtest still records
                // the failure.
                ASSERT_TRUE(kz::encryptWithPassword(&sealed, data.data(), data.size(), "pw", key));
                ASSERT_TRUE(kz::decryptWithPassword(&plain, sealed.data(), sealed.size(), "pw", key));
                ASSERT_EQ(plain, data);
            }
        });
    }
    // The workers are joined before the changer is stopped, so phrase changes continue through all
    // their work.
    for (auto& w : workers) w.join();
    stop = true;
    changer.join();
}

} // namespace
