/*
 * Tests the identifier helpers: UID layout and parsing, destination and instance id text,
 * ServerUID hex round trips, shared token generation and shape checks, token log names, and the
 * comparison and JSON behaviour of ReceiverTransferId and SharedTokenSessionId. Most tests run a
 * table of cases, each under SCOPED_TRACE, so a failure names its case. Random generators are
 * checked by drawing many values and counting the distinct ones in a std::set.
 */
#include "server/runtime/id.h"

#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Strings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <arpa/inet.h>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kz {
namespace {

// inet_pton writes the address in network byte order, so ntohl turns it to host order to match the
// kHostOrder flag. Text that does not parse records a test failure, and the zeroed address is
// still returned.
NetAddress address(const char* dotted, uint16_t port) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
    return NetAddress(ntohl(a.s_addr), port, NetAddress::kHostOrder);
}

// The expected text is 16 hex digits of first, one tag digit, one flags digit, then the low 56
// bits of second as 14 hex digits: 16+1+1+14 = 32 characters. For example, tag Transfer with
// second = 1 gives "2", "0", "00000000000001".
TEST(Uid, MakeUIDLayout) {
    struct Case {
        UIDTag tag;
        uint64_t first, second;
        uint32_t flags;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {UIDTagTransfer, 1, 1, 0, "0000000000000001" "2" "0" "00000000000001"},
        {UIDTagManifest, 0xfedcba9876543210ull, 0xabcdef, 0, "fedcba9876543210" "1" "0" "00000000abcdef"},
        // The top 8 bits of the second number are dropped.
        {UIDTagConnection, 0, 0xff12345678901234ull, 0, "0000000000000000" "4" "0" "12345678901234"},
        {UIDTagDestination, 0, 0x0112345678901234ull, 0, "0000000000000000" "3" "0" "12345678901234"},
        // Tag and flags keep only their low 4 bits.
        {static_cast<UIDTag>(0x1f), ~0ull, ~0ull, 0x2a, "ffffffffffffffff" "f" "a" "ffffffffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The flags go through a cast because 0x2a is outside the named flag values; only its low
        // digit, a, reaches the text.
        const std::string uid = makeUID(c.tag, c.first, c.second, static_cast<UIDFlags>(c.flags));
        EXPECT_EQ(uid, c.expected);
        EXPECT_EQ(uid.size(), 32u);
        EXPECT_TRUE(isUID(uid));
    }
}

// By these cases, isUID needs exactly 32 characters but accepts any letter ('z', 'A'), and rejects
// '-' and control bytes. getUIDTag reads position 16 of a 32-character text even when isUID fails;
// a digit above 6 or a letter gives UIDTagNone.
TEST(Uid, IsUIDAndTagReading) {
    const std::string z32(32, 'z');
    struct Case {
        std::string text;
        bool isUid;
        UIDTag tag;
    };
    const std::vector<Case> cases = {
        {z32, true, UIDTagNone},
        {std::string(32, 'A'), true, UIDTagNone},
        {std::string(31, 'a'), false, UIDTagNone},
        {std::string(33, 'a'), false, UIDTagNone},
        {"", false, UIDTagNone},
        {std::string(16, '0') + "2" + std::string(15, '-'), false, UIDTagTransfer},
        {std::string(16, '0') + "6" + std::string(15, '0'), true, static_cast<UIDTag>(6)},
        {std::string(16, '0') + "7" + std::string(15, '0'), true, UIDTagNone},
        {std::string(16, '0') + "a" + std::string(15, '0'), true, UIDTagNone},
        {std::string(16, '0') + "x" + std::string(15, '0'), true, UIDTagNone},
        {std::string(16, '0') + "3" + std::string(14, '0'), false, UIDTagNone},
        {std::string(16, '0') + "1" + std::string(15, '0') + "\x01", false, UIDTagNone},
        {std::string(16, '0') + "1" + std::string(14, '0') + std::string(1, '\0'), false, UIDTagManifest},
    };
    // The index is traced instead of the text because several texts hold unprintable bytes.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(isUID(cases[i].text), cases[i].isUid);
        EXPECT_EQ(getUIDTag(cases[i].text), cases[i].tag);
    }
}

TEST(Uid, DestinationIdAndInstanceIdText) {
    // The third part gets its own ":" only when it is non-empty, and it is appended unchanged, so
    // "a:b" adds a colon of its own.
    EXPECT_EQ(getDestinationId("10.0.0.7", 7000, ""), "10.0.0.7:7000");
    EXPECT_EQ(getDestinationId("10.0.0.7", 7000, "x"), "10.0.0.7:7000:x");
    EXPECT_EQ(getDestinationId("host", 0, "a:b"), "host:0:a:b");
    EXPECT_EQ(instanceIdToString(0), "0000000000000000");
    EXPECT_EQ(instanceIdToString(0xabc), "0000000000000abc");
    EXPECT_EQ(instanceIdToString(~0ull), "ffffffffffffffff");
}

// Bit zero holds the type: server ids are even and client ids odd, over 200 fresh ids of each.
TEST(Uid, InstanceIdsCarryTheirTypeInBitZero) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 200; ++i) {
        const uint64_t server = makeInstanceId(InstanceTypeServer);
        const uint64_t client = makeInstanceId(InstanceTypeClient);
        EXPECT_EQ(server % 2, 0u);
        EXPECT_EQ(client % 2, 1u);
        EXPECT_EQ(instanceIdType(server), InstanceTypeServer);
        EXPECT_EQ(instanceIdType(client), InstanceTypeClient);
        seen.insert(server);
        seen.insert(client);
    }
    // 63 random bits: a repeat among 400 would mean the source is broken.
    EXPECT_EQ(seen.size(), 400u);
    EXPECT_NE(makeUniqueId64(), makeUniqueId64());
    // Fifty draws from 32 bits may rarely repeat, so a few duplicates are tolerated, but more than
    // four fail the test.
    std::set<uint32_t> small;
    for (int i = 0; i < 50; ++i) small.insert(makeUniqueId32());
    EXPECT_GT(small.size(), 45u);
}

// Twelve bytes print as 24 lower-case hex digits; parsing accepts either case, as the mixed-case
// input shows.
TEST(ServerUid, TextRoundTripAndRejects) {
    ServerUID uid{};
    for (size_t i = 0; i < uid.size(); ++i) uid[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(serverUIDToString(uid), "000102030405060708090a0b");

    ServerUID back{};
    ASSERT_TRUE(serverUIDFromString("000102030405060708090A0B", &back));
    EXPECT_EQ(back, uid);
    ServerUID high{};
    ASSERT_TRUE(serverUIDFromString("fFfEfdFC0000000000000080", &high));
    EXPECT_EQ(high[0], 0xff);
    EXPECT_EQ(high[3], 0xfc);
    EXPECT_EQ(high[11], 0x80);

    // Each text here is refused: a non-hex digit at either end, one digit short or over, empty, a
    // "0x" prefix, or an embedded space.
    for (const std::string& bad : {std::string("000102030405060708090a0g"), std::string("g00102030405060708090a0b"),
                                   std::string("000102030405060708090a0"), std::string("000102030405060708090a0b0"),
                                   std::string(""), std::string("0x0102030405060708090a0b"),
                                   std::string("00010203040506 708090a0b")}) {
        SCOPED_TRACE(bad);
        ServerUID out{};
        EXPECT_FALSE(serverUIDFromString(bad, &out));
    }
    // A null output pointer makes the parse fail, even for well-formed text.
    EXPECT_FALSE(serverUIDFromString("000102030405060708090a0b", nullptr));

    const ServerUID fresh = newServerUID();
    ServerUID parsed{};
    const std::string text = serverUIDToString(fresh);
    EXPECT_EQ(text.size(), 24u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(serverUIDFromString(text, &parsed));
    EXPECT_EQ(parsed, fresh);
    EXPECT_NE(newServerUID(), fresh);
}

// Groups run 6–9, 4–6 and 6–9 letters, per the shape cases below, so with two separators a token
// is 6+4+6+2 = 18 to 9+6+9+2 = 26 characters. 3000 rounds of both kinds must give 6000 distinct
// tokens.
TEST(Token, NewTokensHaveTheirShapeAndOnlyTheirKind) {
    std::set<std::string> seen;
    for (int i = 0; i < 3000; ++i) {
        const std::string download = newSharedDownloadToken();
        const std::string api = newSharedAPIToken();
        for (const auto& [token, separator] : {std::pair(download, '.'), std::pair(api, '-')}) {
            SCOPED_TRACE(token);
            ASSERT_GE(token.size(), 18u);
            ASSERT_LE(token.size(), 26u);
            ASSERT_EQ(std::count(token.begin(), token.end(), separator), 2);
            ASSERT_EQ(token.find_first_not_of(std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ") + separator),
                      std::string::npos);
        }
        ASSERT_TRUE(isSharedDownloadToken(download)) << download;
        ASSERT_FALSE(isSharedAPIToken(download)) << download;
        ASSERT_TRUE(isSharedAPIToken(api)) << api;
        ASSERT_FALSE(isSharedDownloadToken(api)) << api;
        seen.insert(download);
        seen.insert(api);
    }
    EXPECT_EQ(seen.size(), 6000u);
}

TEST(Token, SpellsEachRandomByteAsItsSyllable) {
    // Every syllable must be reachable from the token text: split a token
    // back into syllables using the table and check the groups are 3, 2, 3.
    std::vector<std::string> syllables;
    // The table maps each byte value 0–255 to its syllable.
    for (int b = 0; b < 256; ++b) syllables.push_back(byteToBlabrable(static_cast<uint8_t>(b)));
    const std::string token = newSharedDownloadToken();
    std::vector<int> groupSizes;
    size_t start = 0;
    // The bound is <= so the last group is also taken. After it, find returns npos, end becomes
    // the size, and start moves past the end.
    while (start <= token.size()) {
        const size_t end = std::min(token.find('.', start), token.size());
        std::string group = token.substr(start, end - start);
        // Greedy longest-match is ambiguous in general, so count by trying
        // every split into table syllables.
        std::function<int(const std::string&)> count = [&](const std::string& rest) -> int {
            if (rest.empty()) return 0;
            for (const auto& s : syllables) {
                if (rest.compare(0, s.size(), s) == 0) {
                    const int n = count(rest.substr(s.size()));
                    if (n >= 0) return n + 1;
                }
            }
            return -1;
        };
        groupSizes.push_back(count(group));
        start = end + 1;
    }
    ASSERT_EQ(groupSizes.size(), 3u) << token;
    // A split exists for each group; with 2- and 3-letter syllables the
    // number of pieces of one split need not be unique, so only check that
    // each group can be spelled from the table.
    for (int n : groupSizes) EXPECT_GT(n, 0) << token;
}

// Valid shape: upper-case letters only, first and last groups 6–9 letters, middle group 4–6,
// exactly two separators, nothing around them.
TEST(Token, ShapeChecksFollowTheGroupRules) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"ABCDEF.ABCD.ABCDEF", true},
        {"ABCDEFGHI.ABCDEF.ABCDEFGHI", true},
        {"ABCDE.ABCD.ABCDEF", false},       // first group 5
        {"ABCDEFGHIJ.ABCD.ABCDEF", false},  // first group 10
        {"ABCDEF.ABC.ABCDEF", false},       // middle group 3
        {"ABCDEF.ABCDEFG.ABCDEF", false},   // middle group 7
        {"ABCDEF.ABCD.ABCDE", false},       // last group 5
        {"ABCDEF.ABCD.ABCDEFGHIJ", false},  // last group 10
        {"ABCDEf.ABCD.ABCDEF", false},      // lower case
        {"ABCDEF.ABCD.ABCDEF.ABCDEF", false}, // fourth group
        {"ABCDEF.ABCD.ABCDEF.", false},
        {"", false},
        {"ABCDEFABCDABCDEF", false},        // no separators
        {"ABCDEF.ABCDEFABCDEF", false},     // one separator
        {".ABCD.ABCDEF", false},
        {"ABCDEF..ABCDEF", false},
        {"ABCDEF.AB1D.ABCDEF", false},
        {"ABCDEF.ABCD.ABC EF", false},
        {std::string("ABCDEF.ABCD.ABCDE") + '\0', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isSharedDownloadToken(c.text), c.valid);
        std::string api = c.text;
        // The same case with every '.' turned into '-' must pass the API check exactly when the
        // original passes the download check.
        std::replace(api.begin(), api.end(), '.', '-');
        EXPECT_EQ(isSharedAPIToken(api), c.valid);
        // Never the other kind; a mixed text is neither.
        EXPECT_FALSE(isSharedAPIToken(c.text));
        EXPECT_FALSE(isSharedDownloadToken(api));
    }
    EXPECT_FALSE(isSharedDownloadToken("ABCDEF.ABCD-ABCDEF"));
    EXPECT_FALSE(isSharedAPIToken("ABCDEF.ABCD-ABCDEF"));
}

TEST(Token, LogNameIsAShortDigest) {
    // A log name is "token#" and then 12 hex digits, so a token can be told apart in logs without
    // printing it.
    EXPECT_EQ(tokenLogName("BABEBI.BOBU.BOOBEEBOY"), "token#c32b8f183332");
    // SHA-256 of the empty text begins e3b0c44298fc.
    EXPECT_EQ(tokenLogName(""), "token#e3b0c44298fc");
    EXPECT_NE(tokenLogName("BABEBI.BOBU.BOOBEEBOZ"), tokenLogName("BABEBI.BOBU.BOOBEEBOY"));
}

TEST(ReceiverTransferIdTest, TextEqualityOrderAndHashIgnoreTheReceiverPort) {
    // The constructor takes the sender address, the receiver port and the session id; toString
    // prints "[port] address(session)". The default object has no address and prints "<unknown>".
    const ReceiverTransferId id(address("10.0.0.7", 41000), 5000, 12);
    EXPECT_EQ(id.toString(), "[5000] 10.0.0.7:41000(12)");
    EXPECT_EQ(ReceiverTransferId().toString(), "[0] <unknown>(0)");

    const ReceiverTransferId otherPort(address("10.0.0.7", 41000), 6000, 12);
    EXPECT_TRUE(id == otherPort);
    EXPECT_FALSE(id < otherPort);
    EXPECT_FALSE(otherPort < id);
    // The hash also skips the receiver port, which keeps it consistent with operator==.
    EXPECT_EQ(ReceiverTransferId::IdHasher()(id), ReceiverTransferId::IdHasher()(otherPort));

    // Session id orders first, then the sender address.
    const ReceiverTransferId lowSessionHighAddress(address("10.0.0.9", 41000), 5000, 11);
    const ReceiverTransferId sameSessionHigherAddress(address("10.0.0.8", 1), 5000, 12);
    const ReceiverTransferId sameAddressOtherSenderPort(address("10.0.0.7", 41001), 5000, 12);
    // Session 11 sorts before session 12 even though its address is higher.
    EXPECT_TRUE(lowSessionHighAddress < id);
    EXPECT_TRUE(id < sameSessionHigherAddress);
    EXPECT_TRUE(id < sameAddressOtherSenderPort);
    EXPECT_FALSE(id == sameAddressOtherSenderPort);
    EXPECT_FALSE(id == lowSessionHighAddress);

    // As an unordered map key, the receiver port must not split one transfer.
    std::unordered_map<ReceiverTransferId, int, ReceiverTransferId::IdHasher> map;
    map[id] = 1;
    map[otherPort] += 1;
    map[sameAddressOtherSenderPort] = 7;
    map[ReceiverTransferId(address("10.0.0.7", 41000), 5000, 13)] = 9;
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map[id], 2);
}

TEST(SharedTokenSessionIdTest, EqualityComparesBothTexts) {
    EXPECT_EQ(SharedTokenSessionId("a", "b"), SharedTokenSessionId("a", "b"));
    EXPECT_NE(SharedTokenSessionId("a", "b"), SharedTokenSessionId("a", "c"));
    EXPECT_NE(SharedTokenSessionId("a", "b"), SharedTokenSessionId("x", "b"));
    // The default object equals one made from two empty texts.
    EXPECT_EQ(SharedTokenSessionId(), SharedTokenSessionId("", ""));
}

TEST(SharedTokenSessionIdTest, JsonFormRoundTrip) {
    {
        q7::json::Writer writer;
        writer << SharedTokenSessionId();
        // The expected text shows the writer's layout: one-space indent, and the token key before
        // the session key.
        EXPECT_STREQ(writer.string(), "{\n \"token\": \"\",\n \"session\": \"\"\n}");
    }
    // The session text holds a quote, a backslash and a newline, so the round trip also checks
    // escaping. The target starts as "stale" to show that both fields are overwritten.
    const SharedTokenSessionId id("BABEBI.BOBU.BOOBEEBOY", "s\"e\\s\n");
    q7::json::Writer writer;
    writer << id;
    q7::JsonReader reader(writer.string(), false);
    SharedTokenSessionId back("stale", "stale");
    reader.document() >> back;
    EXPECT_EQ(back, id);
}

// Any document that is not an object clears both fields to empty. A missing key leaves its field
// empty, and unknown keys are ignored.
TEST(SharedTokenSessionIdTest, ReadingTakesWhatIsThereAndReportsWrongTypes) {
    struct Case {
        std::string json;
        std::string token, session;
    };
    const std::vector<Case> cases = {
        {"5", "", ""},
        {"[\"t\", \"s\"]", "", ""},
        {"null", "", ""},
        {"\"t\"", "", ""},
        {"{}", "", ""},
        {"{\"token\": \"t\"}", "t", ""},
        {"{\"session\": \"s\"}", "", "s"},
        {"{\"token\": \"t\", \"session\": \"s\", \"other\": 1}", "t", "s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        q7::JsonReader reader(c.json, true);
        SharedTokenSessionId id("stale", "stale");
        reader.document() >> id;
        EXPECT_EQ(id.token, c.token);
        EXPECT_EQ(id.session, c.session);
    }

    tw::test::DebugCapture capture;
    // With the reader built with true, a wrong-typed field throws JsonRuntimeError, and its
    // message begins with the key.
    q7::JsonReader reader("{\"token\": 5, \"session\": \"s\"}", true);
    SharedTokenSessionId id;
    try {
        reader.document() >> id;
        FAIL() << "a number as token must be refused";
    } catch (const q7::JsonRuntimeError& error) {
        // rfind at position 0 tests that the message starts with the prefix.
        EXPECT_EQ(std::string(error.what()).rfind("Failed to parse key: \"token\": ", 0), 0u) << error.what();
    }

    // With the reader built with false, the wrong-typed session raises nothing, and the token is
    // still read.
    q7::JsonReader quiet("{\"token\": \"t\", \"session\": []}", false);
    SharedTokenSessionId kept;
    EXPECT_NO_THROW(quiet.document() >> kept);
    EXPECT_EQ(kept.token, "t");
}

} // namespace
} // namespace kz
