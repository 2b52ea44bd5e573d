// Checking a presented token: unknown tokens, passwords given, missing and
// wrong, expiry on the test clock, what a successful check copies out, and
// lookups from several threads; token sessions and their key.
#include "server/users/sharedtokenmanager.h"

#include "tests/support/FakeClock.h"

#include "arch/Base64.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::SharedTokenManager;
using tw::test::FakeClock;
using TokenInfo = SharedTokenManager::TokenInfo;

TokenInfo token(const std::string& text, SharedTokenManager::TokenType type, uint64_t expiry) {
    TokenInfo info;
    info.type = type;
    info.token = text;
    info.owner = "alice";
    info.ownerUserId = 1234;
    info.path = "/projects/in";
    info.sandboxed = true;
    info.permissions = 0x4000000000000000ull;
    info.expiryTime = expiry;
    return info;
}

class SharedTokens : public ::testing::Test {
protected:
    void SetUp() override {
        // Expiry times are set from the fake clock's reading here, in microseconds. For example
        // "download" gets now+1: it is still accepted at now and at now+1, and refused at now+2,
        // as ExpiryFollowsTheClock traces.
        const uint64_t now = clock.wallUs();
        // Five tokens. One is unprotected and never expires, because expiry 0 is used for that.
        // One is protected and lives 60 s. One expires one microsecond ahead. Two expired one
        // microsecond ago, and one of those has a password. ASSERT in SetUp stops the test if any
        // add is refused.
        ASSERT_TRUE(manager.addToken(token("open-api", SharedTokenManager::API, 0), "").success());
        ASSERT_TRUE(manager.addToken(token("locked-api", SharedTokenManager::API, now + 60'000'000), "s3cret").success());
        ASSERT_TRUE(manager.addToken(token("download", SharedTokenManager::Download, now + 1), "").success());
        ASSERT_TRUE(manager.addToken(token("gone", SharedTokenManager::API, now - 1), "").success());
        ASSERT_TRUE(manager.addToken(token("gone-locked", SharedTokenManager::API, now - 1), "pw").success());
    }

    FakeClock clock;
    // The order of the members matters: clock is declared first, so it is already constructed when
    // it is handed to the manager's constructor.
    SharedTokenManager manager{clock};
};

TEST_F(SharedTokens, PresentedTokensAreCheckedForPasswordThenExpiry) {
    struct Case {
        const char* token;
        const char* password;
        kz::ErrorType expected; // Success: accepted
        // A null message means only the error type is checked for that case.
        const char* message;
    };
    // Token text must match exactly, so a prefix or an empty text is not found. The password must
    // match exactly, so missing, shortened or trailing-space passwords fail. Any password given to
    // an unprotected token is also refused.
    const std::vector<Case> cases = {
        {"open-api", "", kz::Success, ""},
        {"locked-api", "s3cret", kz::Success, ""},
        // Expiry is "after": a token whose expiry is one microsecond ahead
        // still counts.
        {"download", "", kz::Success, ""},
        {"nope", "", kz::SharedTokenNotFound, nullptr},
        {"open-ap", "", kz::SharedTokenNotFound, nullptr},
        {"", "", kz::SharedTokenNotFound, nullptr},
        {"open-api", "x", kz::InvalidCredentials, "Incorrect token password."},
        {"locked-api", "", kz::InvalidCredentials, "Incorrect token password."},
        {"locked-api", "s3cre", kz::InvalidCredentials, "Incorrect token password."},
        {"locked-api", "s3cret ", kz::InvalidCredentials, "Incorrect token password."},
        {"gone", "", kz::SharedTokenExpired, "Token has expired."},
        // The password is judged first: a wrong guess learns nothing about
        // the expiry.
        {"gone-locked", "guess", kz::InvalidCredentials, "Incorrect token password."},
        {"gone-locked", "pw", kz::SharedTokenExpired, "Token has expired."},
    };
    for (const Case& c : cases) {
        // Labels each failure with the token and password of the case, so a failing row of the
        // table can be identified.
        SCOPED_TRACE(std::string(c.token) + " / " + c.password);
        TokenInfo out;
        // A sentinel owner shows whether a refused lookup wrote into the output record. Every
        // failing case expects it unchanged.
        out.owner = "untouched";
        const kz::Response result = manager.findAndValidateToken(c.token, c.password, out);
        if (c.expected == kz::Success) {
            EXPECT_TRUE(result.success()) << result.message();
            EXPECT_EQ(out.token, c.token);
            EXPECT_EQ(out.owner, "alice");
            // Accepted cases skip the error checks below. The copied record must carry the
            // presented token and the owner from the helper.
            continue;
        }
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.errorType(), c.expected);
        if (c.message != nullptr) {
            EXPECT_EQ(result.message(), c.message);
        }
        EXPECT_EQ(out.owner, "untouched");
    }
    // The not-found text names what the caller presented, nothing more.
    TokenInfo out;
    const kz::Response missing = manager.findAndValidateToken("secret-guess", "", out);
    // The message embeds the presented token text in quotes, followed by a fixed reason.
    EXPECT_EQ(missing.message(), "Could not access token 'secret-guess': Token not found.");
}

TEST_F(SharedTokens, ExpiryFollowsTheClock) {
    TokenInfo out;
    ASSERT_TRUE(manager.findAndValidateToken("download", "", out).success());
    // Now clock equals expiry (now+1) and the token is still accepted, so a token expires only
    // once the clock is past its expiry.
    clock.advanceUs(1);
    ASSERT_TRUE(manager.findAndValidateToken("download", "", out).success());
    // Clock is now at now+2, one past the expiry, so the same token is refused as expired.
    clock.advanceUs(1);
    EXPECT_EQ(manager.findAndValidateToken("download", "", out).errorType(), kz::SharedTokenExpired);
    // Never-expiring tokens stay valid.
    clock.advanceUs(10ull * 365 * 24 * 3600 * 1'000'000);
    EXPECT_TRUE(manager.findAndValidateToken("open-api", "", out).success());
}

TEST_F(SharedTokens, TheRecordIsCopiedOutWithOnlyAHashOfThePassword) {
    TokenInfo out;
    ASSERT_TRUE(manager.findAndValidateToken("locked-api", "s3cret", out).success());
    EXPECT_EQ(out.type, SharedTokenManager::API);
    EXPECT_EQ(out.owner, "alice");
    EXPECT_EQ(out.ownerUserId, 1234u);
    EXPECT_EQ(out.path, "/projects/in");
    EXPECT_TRUE(out.sandboxed);
    EXPECT_EQ(out.permissions, 0x4000000000000000ull);
    // The clock has not moved since SetUp, so wallUs() still returns the value the expiry was
    // computed from.
    EXPECT_EQ(out.expiryTime, clock.wallUs() + 60'000'000);
    EXPECT_TRUE(out.passwordProtected);
    EXPECT_EQ(out.passwordHashMethod, 0u);
    EXPECT_FALSE(out.passwordHash == kz::SecArray<32>());
    // Views the stored hash as raw bytes to check that the plain password text does not appear in
    // it.
    const std::string hashBytes(reinterpret_cast<const char*>(out.passwordHash.data()), out.passwordHash.size());
    EXPECT_EQ(hashBytes.find("s3cret"), std::string::npos);

    // The same password on another token gets another salt, so another hash.
    ASSERT_TRUE(manager.addToken(token("twin", SharedTokenManager::API, 0), "s3cret").success());
    TokenInfo twin;
    ASSERT_TRUE(manager.findAndValidateToken("twin", "s3cret", twin).success());
    EXPECT_FALSE(twin.passwordSalt == out.passwordSalt);
    EXPECT_FALSE(twin.passwordHash == out.passwordHash);

    // A text is never registered twice: the second add is refused and the
    // first token, password included, stays.
    const kz::Response again = manager.addToken(token("locked-api", SharedTokenManager::Download, 0), "");
    EXPECT_EQ(again.message(), "Failed to add token.");
    EXPECT_EQ(again.errorType(), kz::OperationFailed);
    // The original record survives, because an empty password is still refused for this text and
    // the type is still API.
    EXPECT_EQ(manager.findAndValidateToken("locked-api", "", out).errorType(), kz::InvalidCredentials);
    ASSERT_TRUE(manager.findAndValidateToken("locked-api", "s3cret", out).success());
    EXPECT_EQ(out.type, SharedTokenManager::API);
}

// Four threads run 200 rounds each. Each round expects "open-api" to be accepted and "gone" to be
// refused. Thread 0 also adds extra0..extra199 while the other threads look tokens up. Every
// unexpected result increments an atomic counter that is checked after the joins.
TEST_F(SharedTokens, LookupsFromManyThreads) {
    std::atomic<unsigned> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Everything is captured by reference except t, which is copied so each thread keeps its
        // own index.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                TokenInfo out;
                if (!manager.findAndValidateToken("open-api", "", out).success()) ++failures;
                if (manager.findAndValidateToken("gone", "", out).success()) ++failures;
                if (t == 0 && !manager.addToken(token("extra" + std::to_string(i), SharedTokenManager::API, 0), "")
                                   .success())
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0u);
    TokenInfo out;
    // extra199 is thread 0's last add, so finding it shows its additions were stored.
    EXPECT_TRUE(manager.findAndValidateToken("extra199", "", out).success());
}

// Encodes arbitrary bytes, so sessions of chosen decoded lengths can be built.
std::string b64(const std::string& bytes) {
    std::string out;
    q7::base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
    return out;
}

TEST(SharedTokenManagerSession, SessionsBelongToOneTokenAndOneKey) {
    SharedTokenManager manager;
    ASSERT_TRUE(manager.init({}, nullptr).success()); // draws a key, persists nothing
    const std::string token = "ALPHABET.QUIZ.MONOLITH";
    std::string session;
    ASSERT_TRUE(manager.createSession(token, session));
    // 56 base64 characters decode to 56/4*3 = 42 bytes. The 41- and 43-byte cases below show that
    // only exactly 42 is accepted.
    ASSERT_EQ(session.size(), 56u);
    EXPECT_TRUE(manager.validateSession(token, session));
    std::string second;
    ASSERT_TRUE(manager.createSession(token, second));
    EXPECT_NE(second, session) << "sessions carry fresh random bytes";
    EXPECT_TRUE(manager.validateSession(token, second));

    std::string decoded;
    // The decoded bytes are kept to build sessions one byte shorter and one byte longer.
    ASSERT_TRUE(q7::base64_decode(session, decoded));
    std::string flipped = session;
    // Character 20 is swapped for another base64 letter, so the string still decodes but carries
    // different bytes.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    struct Case {
        const char* label;
        std::string token;
        std::string session;
    };
    // Every case here must be rejected: a different or extended token, an altered, truncated,
    // empty or non-base64 session, wrong decoded lengths, and the fixed API-token session string.
    const std::vector<Case> refused = {
        {"another token", "ALPHABET.QUIZ.MONOLITX", session},
        {"token text with a suffix", token + ".", session},
        {"one character changed", token, flipped},
        {"truncated", token, session.substr(0, 52)},
        {"empty", token, ""},
        {"not base64", token, std::string(56, '*')},
        {"41 bytes", token, b64(decoded.substr(0, 41))},
        {"43 bytes", token, b64(decoded + "x")},
        {"API-token session", token, SharedTokenManager::APITokenSession()},
    };
    for (const Case& c : refused) EXPECT_FALSE(manager.validateSession(c.token, c.session)) << c.label;

    // Another registry has another key: the session means nothing there.
    SharedTokenManager other;
    ASSERT_TRUE(other.init({}, nullptr).success());
    // Each init draws its own key, so a session made by one manager does not validate in another.
    EXPECT_FALSE(other.validateSession(token, session));
}

TEST(SharedTokenManagerSession, APITokenSessionIsTenDigitsAndStable) {
    const std::string& session = SharedTokenManager::APITokenSession();
    ASSERT_EQ(session.size(), 10u);
    for (char c : session) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << session;
    // Equal addresses show that every call returns a reference to the same stored string, not a
    // new one.
    EXPECT_EQ(&SharedTokenManager::APITokenSession(), &session);
}

} // namespace
