// The transfer description records' JSON forms: key order on the written
// text (the parsed node sorts keys, so order is checked on the text with
// python's json module), round trips, the readers' defaults and reports in
// both error modes, and the sealed transfer user name.
#include "server/runtime/atrest.h"
#include "server/transfer/transferinfo.h"
#include "tests/apiclient/apitypes_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace tw::test::apitypes;
using kz::ManifestConfiguration;
using kz::PriorityLane;
using kz::TransferConfiguration;
using kz::TransferDefaults;
using kz::TransferInfo;
using kz::TransferTimes;
using kz::tidewheel::SendRate;
using Lanes = std::vector<PriorityLane>;

// Reads text with exceptions off and fails on any ERROR line.
template <typename Record>
Record readQuietly(const std::string& text, Record record = Record()) {
    // Exceptions are off, so a failed key is logged as an ERROR line instead of being thrown. Any
    // such line fails the expectation, but the record is still returned for further checks.
    Outcome outcome = runReader(text, false, [&](const q7::JsonNode& node) { node >> record; });
    EXPECT_EQ(std::vector<std::string>(), outcome.errorLines) << text;
    return record;
}

template <typename Record>
Record roundTrip(const Record& record) {
    // Writes the record with the production writer and reads it back quietly, so a field the
    // writer drops or the reader rejects shows up as a mismatch or an error line.
    return readQuietly<Record>(written(record));
}

// The keys of the objects at the given paths ("a/b"; "" for the top), in
// the order written, one line of comma-separated keys per path.
std::vector<std::string> keysOf(const std::string& text, const std::vector<std::string>& paths) {
    // One script holds every path so python runs once. Each path starts again from doc and indexes
    // one slash-separated part at a time before printing that object's keys on one line.
    std::string script;
    for (const std::string& path : paths) {
        script += "node = doc\n";
        if (!path.empty()) script += "for part in '" + path + "'.split('/'):\n    node = node[part]\n";
        script += "print(','.join(node.keys()))\n";
    }
    std::vector<std::string> lines;
    std::string out = python(text, script);
    size_t start = 0;
    // Splits the output on newlines only, so a key holding an embedded NUL, as in userData, stays
    // one whole line.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    // Keeps a final line that has no trailing newline.
    if (start < out.size()) lines.push_back(out.substr(start));
    return lines;
}

void expectSameManifest(const ManifestConfiguration& expected, const ManifestConfiguration& actual) {
    EXPECT_EQ(expected.readWriteFlags, actual.readWriteFlags);
    EXPECT_EQ(expected.overwriteMode, actual.overwriteMode);
    EXPECT_EQ(expected.fileTimeResolutionMicroseconds, actual.fileTimeResolutionMicroseconds);
}

void expectSameTransfer(const TransferConfiguration& expected, const TransferConfiguration& actual) {
    EXPECT_EQ(expected.checkpointFrequencySeconds, actual.checkpointFrequencySeconds);
    EXPECT_EQ(expected.priority, actual.priority);
    EXPECT_EQ(expected.lane, actual.lane);
    EXPECT_EQ(expected.sendRateMax.mKbps, actual.sendRateMax.mKbps);
    EXPECT_EQ(expected.minCipher, actual.minCipher);
    // The log file pointer is expected to be null on the read side whatever the original held; the
    // round trips below set stdout on the written copy to show it is not carried through.
    EXPECT_EQ(nullptr, actual.transferLogFile);
}

// Compares every field, the two settings through the helpers above, so one call checks a whole
// round trip.
void expectSameInfo(const TransferInfo& expected, const TransferInfo& actual) {
    EXPECT_EQ(expected.transferId, actual.transferId);
    EXPECT_EQ(expected.destinationId, actual.destinationId);
    EXPECT_EQ(expected.manifestId, actual.manifestId);
    EXPECT_EQ(expected.destinationPath, actual.destinationPath);
    EXPECT_EQ(expected.timeout, actual.timeout);
    expectSameManifest(expected.manifestConfiguration, actual.manifestConfiguration);
    expectSameTransfer(expected.transferConfiguration, actual.transferConfiguration);
    EXPECT_EQ(expected.userName, actual.userName);
    EXPECT_EQ(expected.userId, actual.userId);
    EXPECT_EQ(expected.tokenSessionId, actual.tokenSessionId);
    EXPECT_EQ(expected.transferUserName, actual.transferUserName);
    EXPECT_EQ(expected.userData, actual.userData);
}

// Values unlike the defaults 3, 4 and 0 pinned further down, so a field the reader skips or resets
// shows.
ManifestConfiguration oddManifest() {
    ManifestConfiguration config;
    config.readWriteFlags = 29;
    config.overwriteMode = 5;
    config.fileTimeResolutionMicroseconds = 2'000'000;
    return config;
}

TransferConfiguration oddTransfer() {
    TransferConfiguration config;
    config.checkpointFrequencySeconds = 45;
    // Above the signed 32-bit maximum 2147483647, so the value has to stay unsigned through
    // writing and reading.
    config.priority = 4'000'000'000u;
    // The space and the quotes make the writer escape the lane text.
    config.lane = "bulk \"night\"";
    // A fractional rate checks that sendRateMax keeps its decimals; the comparison is made on
    // mKbps.
    config.sendRateMax = SendRate(1234.5, SendRate::KbitPerSec);
    config.minCipher = 3;
    return config;
}

// Sets every field, optional ones included, to a value no default has.
TransferInfo fullInfo() {
    TransferInfo info;
    info.transferId = "tx-1";
    info.destinationId = "dest-9";
    info.manifestId = "m-42";
    // Non-ASCII text in the path must survive writing and reading unchanged.
    info.destinationPath = "/in/é/dir";
    info.timeout = 90'000'000;
    info.manifestConfiguration = oddManifest();
    info.transferConfiguration = oddTransfer();
    info.userName = "alice";
    info.userId = 1001;
    // Written as an object whose keys come out as token, then session.
    info.tokenSessionId = kz::SharedTokenSessionId("tok", "sess");
    info.transferUserName = "guest bob";
    // Given out of order, the keys are expected written as a, b, then the four-byte key with an
    // embedded NUL. The value of a holds a quote and a newline that must be escaped.
    info.userData = {{"b", "2"}, {"a", "x\"y\n"}, {std::string("n\0ul", 4), ""}};
    return info;
}

TEST(TransferJsonTest, WritersPutKeysInTheirFixedOrder) {
    // Every writer once, under one document, so one python run reads them.
    q7::json::Writer writer;
    writer.StartObject();
    writer.Key("times");
    writer << TransferTimes();
    writer.Key("manifest");
    writer << ManifestConfiguration();
    writer.Key("transfer");
    writer << TransferConfiguration();
    writer.Key("defaults");
    writer << TransferDefaults();
    writer.Key("lanes");
    writer << Lanes{{"normal", 0.5f}, {"high", 0.25f}, {"background", 0.25f}};
    writer.Key("info");
    writer << fullInfo();
    writer.EndObject();

    const std::string times = "requestTimeOfDay,requestTime,queueTime,startTime,endTime,validTimes";
    const std::string manifest = "readWriteFlags,overwriteMode,fileTimeResolutionMicroseconds";
    const std::string transfer = "checkpointFrequencySeconds,priority,lane,sendRateMax,minCipher";
    // One line per path passed to keysOf below, in the same order. The defaults object nests
    // manifest and transfer, each written with the same key order as when it stands alone.
    const std::vector<std::string> expected = {
        times,
        manifest,
        transfer,
        "manifest,transfer",
        manifest,
        transfer,
        // Lanes in the list's order, not the names' order.
        "normal,high,background",
        "transferId,destinationId,manifestId,destinationPath,manifestConfiguration,transferConfiguration,"
        "userName,userId,tokenSessionId,timeout,transferUserName,userData",
        manifest,
        transfer,
        "token,session",
        std::string("a,b,n\0ul", 8),
    };
    EXPECT_EQ(expected, keysOf(writer.string(), {"times", "manifest", "transfer", "defaults", "defaults/manifest",
                                                 "defaults/transfer", "lanes", "info", "info/manifestConfiguration",
                                                 "info/transferConfiguration", "info/tokenSessionId",
                                                 "info/userData"}));
}

TEST(TransferJsonTest, WritesPlainNumbersAndRatesAsDoubles) {
    // The rate is written as a double even when it is whole (-1.0), while the counts stay plain
    // integers.
    EXPECT_EQ("{\n"
              " \"checkpointFrequencySeconds\": 120,\n"
              " \"priority\": 100,\n"
              " \"lane\": \"normal\",\n"
              " \"sendRateMax\": -1.0,\n"
              " \"minCipher\": 2\n"
              "}",
              written(TransferConfiguration()));

    TransferTimes times;
    // The largest values of both widths must be written as exact integers, not rounded through a
    // double.
    times.requestTimeOfDay = std::numeric_limits<uint64_t>::max();
    times.validTimes = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ("{\n"
              " \"requestTimeOfDay\": 18446744073709551615,\n"
              " \"requestTime\": 0,\n"
              " \"queueTime\": 0,\n"
              " \"startTime\": 0,\n"
              " \"endTime\": 0,\n"
              " \"validTimes\": 4294967295\n"
              "}",
              written(times));

    // No lanes writes an empty object, not an empty array.
    EXPECT_EQ("{}", written(Lanes()));
    // A float rate widened to double and written in its shortest exact form.
    EXPECT_EQ("{\n \"a\": 0.5,\n \"b\": 0.25,\n \"c\": 0.10000000149011612\n}",
              written(Lanes{{"a", 0.5f}, {"b", 0.25f}, {"c", 0.1f}}));
}

TEST(TransferJsonTest, RoundTripsReproduceEveryField) {
    // endTime at the 64-bit maximum checks that the reader accepts the full unsigned range.
    TransferTimes times{1'700'000'000'000'000ull, 5, 6, 7, std::numeric_limits<uint64_t>::max(), 15};
    EXPECT_TRUE(times == roundTrip(times));

    expectSameManifest(oddManifest(), roundTrip(oddManifest()));

    TransferConfiguration withLog = oddTransfer();
    // stdout is set only on the copy written out; expectSameTransfer then checks that the read
    // copy has no log file.
    withLog.transferLogFile = stdout;
    expectSameTransfer(oddTransfer(), roundTrip(withLog));

    TransferDefaults defaults{oddManifest(), oddTransfer()};
    TransferDefaults defaultsBack = roundTrip(defaults);
    expectSameManifest(defaults.manifest, defaultsBack.manifest);
    expectSameTransfer(defaults.transfer, defaultsBack.transfer);

    TransferInfo info = fullInfo();
    info.transferConfiguration.transferLogFile = stdout;
    expectSameInfo(fullInfo(), roundTrip(info));
}

TEST(TransferJsonTest, ReadersResetToDefaultsAndIgnoreNonObjectsSilently) {
    // Records dirtied first, so that a reader that skips its reset shows.
    TransferConfiguration dirtyTransfer = oddTransfer();
    dirtyTransfer.transferLogFile = stdout;
    const TransferTimes dirtyTimes{1, 2, 3, 4, 5, 6};
    // Each text is valid JSON that either is not an object or holds only an unknown key. Every
    // reader must return its defaults and log nothing.
    for (const char* text : {"{}", "[]", "[1]", "7", "null", "\"x\"", "{\"unknown\": {\"a\": 1}}"}) {
        SCOPED_TRACE(text);
        expectSameTransfer(TransferConfiguration(), readQuietly(text, dirtyTransfer));
        expectSameManifest(ManifestConfiguration(), readQuietly(text, oddManifest()));
        EXPECT_TRUE(TransferTimes() == readQuietly(text, dirtyTimes));
        TransferDefaults defaults = readQuietly(text, TransferDefaults{oddManifest(), oddTransfer()});
        expectSameManifest(ManifestConfiguration(), defaults.manifest);
        expectSameTransfer(TransferConfiguration(), defaults.transfer);
        // Lanes read from such text come back empty, with the old entry dropped.
        EXPECT_TRUE(readQuietly(text, Lanes{{"old", 1.0f}}).empty());

        // Exceptions on: still nothing thrown.
        Outcome strict = runReader(text, true, [](const q7::JsonNode& node) {
            TransferConfiguration config;
            node >> config;
            TransferDefaults d;
            node >> d;
            Lanes lanes;
            node >> lanes;
        });
        EXPECT_EQ(std::string("nothing"), thrownName(strict.thrown)) << strict.what;
    }

    // Pins the defaults the resets above are compared against, so a changed default fails here by
    // name.
    const TransferConfiguration fresh;
    EXPECT_EQ("normal", fresh.lane);
    EXPECT_EQ(100u, fresh.priority);
    EXPECT_EQ(120u, fresh.checkpointFrequencySeconds);
    EXPECT_EQ(-1.0, fresh.sendRateMax.as(SendRate::KbitPerSec));
    EXPECT_EQ(2u, fresh.minCipher);
    const ManifestConfiguration manifest;
    EXPECT_EQ(3u, manifest.readWriteFlags);
    EXPECT_EQ(4u, manifest.overwriteMode);
    EXPECT_EQ(0u, manifest.fileTimeResolutionMicroseconds);
}

TEST(TransferJsonTest, OlderMillisecondKeyWinsAndRoundsUp) {
    struct Case {
        const char* json;
        uint32_t seconds;
    };
    // checkpointFrequencyMs is used whenever present, before or after the seconds key, and is
    // divided by 1000 rounding up: 1500 gives 2, 1001 gives 2, 1 gives 1 and 2147483647 gives
    // 2147484. Zero and negative values give 0. With neither key the field stays at its default of
    // 120.
    const Case cases[] = {
        {R"({"checkpointFrequencyMs": 1500, "checkpointFrequencySeconds": 10})", 2},
        {R"({"checkpointFrequencySeconds": 10, "checkpointFrequencyMs": 1000})", 1},
        {R"({"checkpointFrequencyMs": -5})", 0},
        {R"({"checkpointFrequencyMs": 0, "checkpointFrequencySeconds": 10})", 0},
        {R"({"checkpointFrequencyMs": 1})", 1},
        {R"({"checkpointFrequencyMs": 1001})", 2},
        {R"({"checkpointFrequencyMs": 2147483647})", 2147484},
        {R"({"checkpointFrequencyMs": -2147483648})", 0},
        {R"({"checkpointFrequencySeconds": 10})", 10},
        {R"({"checkpointFrequencySeconds": 0})", 0},
        {R"({"priority": 5})", 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.seconds, readQuietly<TransferConfiguration>(c.json).checkpointFrequencySeconds);
    }
}

// Each row gives the text, the exception kind and message with exceptions on, the ERROR lines with
// them off, and a check on the record read without exceptions.
TEST(TransferJsonTest, ConfigurationReadErrorsNameTheirKeys) {
    const std::string intText = "Failed to store value: unexpected String type.";
    runErrorTable<TransferConfiguration>({
        {R"({"priority": "high", "minCipher": 1})", Thrown::JsonRuntime,
         "Failed to parse key: \"priority\": " + intText,
         {intText},
         [](const TransferConfiguration& c) {
             // The failed key is left at 0, not its default 100, while minCipher is still read.
             EXPECT_EQ(0u, c.priority);
             EXPECT_EQ(1u, c.minCipher);
         }},
        {R"({"lane": -3})", Thrown::JsonRuntime,
         "Failed to parse key: \"lane\": Failed to store value: unexpected Integer type.",
         {"Failed to store value: unexpected Integer type."}, nullptr},
        {R"({"sendRateMax": "fast"})", Thrown::JsonRuntime,
         "Failed to parse key: \"sendRateMax\": " + intText,
         {intText},
         [](const TransferConfiguration& c) { EXPECT_EQ(-1.0, c.sendRateMax.mKbps); }},
        // A larger number than the field holds keeps the converter's own
        // text, as every keyed read does.
        {R"({"checkpointFrequencyMs": 2147483648})", Thrown::JsonOutOfBounds,
         "Failed to store value: value out of range.",
         {"Failed to store value: value out of range."},
         [](const TransferConfiguration& c) { EXPECT_EQ(0u, c.checkpointFrequencySeconds); }},
        {R"({"minCipher": -1})", Thrown::JsonOutOfBounds, "Failed to store value: value out of range.",
         {"Failed to store value: value out of range."}, nullptr},
    });

    // An error inside a nested object carries every enclosing key in the thrown message, while the
    // logged line holds only the innermost text. The sibling object is still read.
    runErrorTable<TransferDefaults>({
        {R"({"manifest": {"overwriteMode": true}, "transfer": {"priority": 9}})", Thrown::JsonRuntime,
         "Failed to parse key: \"manifest\": Failed to parse key: \"overwriteMode\": "
         "Failed to store value: unexpected Bool type.",
         {"Failed to store value: unexpected Bool type."},
         [](const TransferDefaults& d) { EXPECT_EQ(9u, d.transfer.priority); }},
        {R"({"transfer": {"lane": null}})", Thrown::JsonRuntime,
         "Failed to parse key: \"transfer\": Failed to parse key: \"lane\": Cannot store NULL type.",
         {"Cannot store NULL type."},
         [](const TransferDefaults& d) { EXPECT_EQ("normal", d.transfer.lane); }},
    });
}

// value returns false for a missing key and true for a present one. It reads the value as a whole
// record, so unnamed fields keep defaults such as priority 100.
TEST(TransferJsonTest, NodeValueReadsConfigurationsUnderAKey) {
    Outcome outcome = runReader(R"({"m": {"overwriteMode": 2}, "t": {"lane": "x"}})", true,
                                [](const q7::JsonNode& node) {
                                    ManifestConfiguration manifest;
                                    TransferConfiguration transfer;
                                    EXPECT_FALSE(node.value("absent", manifest));
                                    EXPECT_TRUE(node.value("m", manifest));
                                    EXPECT_EQ(2u, manifest.overwriteMode);
                                    EXPECT_TRUE(node.value("t", transfer));
                                    EXPECT_EQ("x", transfer.lane);
                                    EXPECT_EQ(100u, transfer.priority);
                                });
    EXPECT_EQ(std::string("nothing"), thrownName(outcome.thrown)) << outcome.what;
}

// Lanes read back are sorted by name in byte order, whatever the written order, so the uppercase Z
// comes before the lowercase names.
TEST(TransferJsonTest, LanesReadBackSortedByNameSkippingContainers) {
    const Lanes lanes = roundTrip(Lanes{{"normal", 0.5f}, {"high", 0.25f}, {"background", 0.125f}, {"Z", 0.125f}});
    ASSERT_EQ(4u, lanes.size());
    const Lanes expected = {{"Z", 0.125f}, {"background", 0.125f}, {"high", 0.25f}, {"normal", 0.5f}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].name, lanes[i].name);
        EXPECT_EQ(expected[i].rate, lanes[i].rate);
    }

    // Array and object values are skipped without an error line, leaving only the numeric entries
    // b and d.
    const Lanes mixed = readQuietly<Lanes>(R"({"b": 0.75, "a": [0.5], "c": {"rate": 0.25}, "d": 0.25})");
    ASSERT_EQ(2u, mixed.size());
    EXPECT_EQ("b", mixed[0].name);
    EXPECT_EQ("d", mixed[1].name);
}

// A rate that is not a float logs exactly one ERROR entry in both modes and never throws. Integers
// convert to floats, while strings, booleans and null give 0.
TEST(TransferJsonTest, NonFloatLaneRatesAreReportedAndGiveIntegersOrZero) {
    struct Case {
        const char* json;
        float rate;
    };
    // The largest unsigned 64-bit integer becomes the nearest float, not 0.
    const Case cases[] = {
        {R"({"l": 1})", 1.0f},
        {R"({"l": -3})", -3.0f},
        {R"({"l": 18446744073709551615})", 18446744073709551615.0f},
        {R"({"l": "0.5"})", 0.0f},
        {R"({"l": true})", 0.0f},
        {R"({"l": null})", 0.0f},
    };
    for (bool exceptions : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.json << (exceptions ? " with exceptions" : ""));
            // Captures the debug output so that the single ERROR entry can be checked.
            tw::test::DebugCapture capture;
            q7::JsonReader reader(exceptions);
            // The text is valid, so any entry captured comes from the lane read alone.
            ASSERT_TRUE(reader.loadString(c.json, q7::JsonReader::Silent));
            Lanes lanes;
            EXPECT_NO_THROW(reader.document() >> lanes);
            ASSERT_EQ(1u, lanes.size());
            EXPECT_EQ(c.rate, lanes[0].rate);
            const auto entries = capture.entries();
            ASSERT_EQ(1u, entries.size());
            EXPECT_EQ(q7::Debug::ERROR_DEBUG, entries[0].channel);
            EXPECT_NE(std::string::npos, entries[0].text.find("Double == mScalarTag"));
            // The entry carries both the failed type check and the asFloat mismatch text.
            EXPECT_NE(std::string::npos, entries[0].text.find("Json::asFloat(): Value type mismatch."));
        }
    }
}

// A complete description as written, with one key changed or removed.
std::string infoWith(const std::string& key, const char* replacement) {
    tw::test::DebugCapture quiet;
    q7::JsonReader reader(false);
    // Reloads the full record's written text, so every other key keeps the value the writer gave
    // it.
    EXPECT_TRUE(reader.loadString(written(fullInfo()), q7::JsonReader::Silent));
    q7::json::Writer writer;
    writer.StartObject();
    for (const auto& [name, child] : reader.document().members()) {
        if (name == key) {
            // A null replacement drops the key altogether.
            if (!replacement) continue;
            writer.Key(name.c_str());
            // The replacement goes in verbatim as raw JSON, so it can be any kind of value, not
            // only an object.
            writer.RawValue(replacement, std::strlen(replacement), rapidjson::kObjectType);
        } else {
            writer.Key(name.c_str());
            writer.write(*child);
        }
    }
    writer.EndObject();
    return writer.string();
}

// The keys whose absence is reported. userName has an owner fallback tested separately, and
// timeout, transferUserName and userData are not reported when absent.
TEST(TransferInfoJsonTest, EachRequiredKeyIsReportedWhenMissing) {
    for (const char* key : {"transferId", "destinationId", "manifestId", "destinationPath", "manifestConfiguration",
                            "transferConfiguration", "userId", "tokenSessionId"}) {
        const std::string text = infoWith(key, nullptr);
        const std::string message = std::string("Required key not found: ") + key;
        // Without exceptions the rest of the record is still read.
        runErrorTable<TransferInfo>({{text.c_str(), Thrown::JsonRuntime, message, {message},
                                      [&](const TransferInfo& info) {
                                          EXPECT_EQ("alice", info.userName);
                                          EXPECT_EQ("guest bob", info.transferUserName);
                                          EXPECT_EQ(3u, info.userData.size());
                                      }}});
    }

    const std::string message = "Required key not found: transferId";
    // An array lacks every key. With exceptions the first missing key, transferId, is thrown;
    // without them all nine are logged, userName included since there is no owner either.
    runErrorTable<TransferInfo>({{"[]", Thrown::JsonRuntime, message,
                                  {message, "Required key not found: destinationId",
                                   "Required key not found: manifestId", "Required key not found: destinationPath",
                                   "Required key not found: manifestConfiguration",
                                   "Required key not found: transferConfiguration",
                                   "Required key not found: userName", "Required key not found: userId",
                                   "Required key not found: tokenSessionId"}, nullptr}});
}

// The record starts full, so the zeros below show that the reader resets it before reading and
// stops at the failing userId key. Keys read before it keep their values; userId and the keys read
// after it stay at defaults.
TEST(TransferInfoJsonTest, FirstReportWithExceptionsLeavesLaterKeysAtDefaults) {
    TransferInfo info = fullInfo();
    // userId given as a string makes the read throw at that key.
    Outcome outcome = runReader(infoWith("userId", "\"1001\""), true, [&](const q7::JsonNode& node) { node >> info; });
    EXPECT_EQ("Failed to parse key: \"userId\": Failed to store value: unexpected String type.", outcome.what);
    EXPECT_EQ("tx-1", info.transferId);
    expectSameTransfer(oddTransfer(), info.transferConfiguration);
    EXPECT_EQ("alice", info.userName);
    EXPECT_EQ(0u, info.userId);
    EXPECT_EQ(kz::SharedTokenSessionId(), info.tokenSessionId);
    EXPECT_EQ(0u, info.timeout);
    EXPECT_EQ("", info.transferUserName);
    EXPECT_TRUE(info.userData.empty());
}

TEST(TransferInfoJsonTest, UserNameFallsBackToOwner) {
    const std::string ownerOnly = infoWith("userName", nullptr);
    // Drops the closing brace and appends an owner key, so the record has owner but no userName.
    const std::string withOwner = ownerOnly.substr(0, ownerOnly.size() - 1) + ", \"owner\": \"carol\"}";
    EXPECT_EQ("carol", readQuietly<TransferInfo>(withOwner).userName);

    const std::string both = written(fullInfo());
    // When both keys are present, userName wins over owner.
    EXPECT_EQ("alice",
              readQuietly<TransferInfo>(both.substr(0, both.size() - 1) + ", \"owner\": \"carol\"}").userName);

    const std::string missing = "Required key not found: userName";
    // With neither key, userName is reported missing and the rest, such as userId, still reads.
    runErrorTable<TransferInfo>({{ownerOnly.c_str(), Thrown::JsonRuntime, missing, {missing},
                                  [](const TransferInfo& info) { EXPECT_EQ(1001u, info.userId); }}});
}

TEST(TransferInfoJsonTest, ValuesOfTheWrongKindNameTheirKeys) {
    const std::string manifestId = infoWith("manifestId", "5");
    const std::string userDataScalar = infoWith("userData", "{\"k\": 1}");
    const std::string userDataList = infoWith("userData", "[\"k\"]");
    const std::string session = infoWith("tokenSessionId", "{\"token\": 1}");
    const std::string integer = "Failed to store value: unexpected UnsignedInteger type.";
    const std::string notMapping = "Cannot store non-mapping value into a mapping type.";
    // An unsigned number where a string belongs gives the converter's text under the key's name,
    // also inside userData and tokenSessionId. A list for userData is rejected as a non-mapping
    // and leaves userData empty.
    runErrorTable<TransferInfo>({
        {manifestId.c_str(), Thrown::JsonRuntime, "Failed to parse key: \"manifestId\": " + integer, {integer},
         [](const TransferInfo& info) {
             // The failed key is left empty while destinationPath still reads.
             EXPECT_EQ("", info.manifestId);
             EXPECT_EQ("/in/é/dir", info.destinationPath);
         }},
        {userDataScalar.c_str(), Thrown::JsonRuntime, "Failed to parse key: \"userData\": " + integer, {integer}, nullptr},
        {userDataList.c_str(), Thrown::JsonRuntime, "Failed to parse key: \"userData\": " + notMapping,
         {notMapping}, [](const TransferInfo& info) { EXPECT_TRUE(info.userData.empty()); }},
        {session.c_str(), Thrown::JsonRuntime,
         "Failed to parse key: \"tokenSessionId\": Failed to parse key: \"token\": " + integer, {integer}, nullptr},
    });

    // A settings value that is not an object keeps the settings' defaults.
    for (const char* key : {"manifestConfiguration", "transferConfiguration"}) {
        SCOPED_TRACE(key);
        const TransferInfo info = readQuietly<TransferInfo>(infoWith(key, "7"));
        // Only the replaced settings fall back to defaults; the other keeps its odd values.
        expectSameManifest(std::string(key) == "manifestConfiguration" ? ManifestConfiguration() : oddManifest(),
                           info.manifestConfiguration);
        expectSameTransfer(std::string(key) == "transferConfiguration" ? TransferConfiguration() : oddTransfer(),
                           info.transferConfiguration);
    }
}

// userData is left out of the text when empty, and a record without it still reads back equal.
TEST(TransferInfoJsonTest, UserDataKeyOnlyWhenThereIsUserData) {
    TransferInfo info = fullInfo();
    info.userData.clear();
    const std::string text = written(info);
    EXPECT_EQ(std::string::npos, text.find("userData"));
    expectSameInfo(info, readQuietly<TransferInfo>(text));
}

TEST(TransferInfoJsonTest, TransferUserNameIsStoredSealed) {
    TransferInfo info = fullInfo();
    info.transferUserName = "guest-bob-7f3a";
    const std::string text = written(info);
    // The plain name never appears in the written text.
    EXPECT_EQ(std::string::npos, text.find("guest-bob-7f3a"));
    q7::JsonReader reader(false);
    ASSERT_TRUE(reader.loadString(text, q7::JsonReader::Silent));
    // The written value is taken as text so that it can be opened directly.
    const std::string sealed = reader.document()["transferUserName"].text();
    std::string opened;
    // decryptAtRest opens the written value back to the original name.
    ASSERT_TRUE(kz::decryptAtRest(sealed, opened));
    EXPECT_EQ("guest-bob-7f3a", opened);

    // An empty name is sealed too, so the key is there.
    info.transferUserName.clear();
    EXPECT_NE(std::string::npos, written(info).find("\"transferUserName\""));

    // Absent, not a sealed text, or tampered with: read as an empty name
    // without a report in either mode, the rest of the record intact.
    std::string tampered = sealed;
    // Sets the middle character to A, or to B if it already was A, so the sealed text always
    // changes.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    // absent drops the key, plain stores the unsealed name, and altered stores the tampered text.
    const std::string absent = infoWith("transferUserName", nullptr);
    const std::string plain = infoWith("transferUserName", "\"guest-bob-7f3a\"");
    const std::string altered = infoWith("transferUserName", ("\"" + tampered + "\"").c_str());
    for (const std::string& variant : {absent, plain, altered}) {
        runErrorTable<TransferInfo>({{variant.c_str(), Thrown::Nothing, "", {}, [](const TransferInfo& read) {
                                          EXPECT_EQ("", read.transferUserName);
                                          EXPECT_EQ("alice", read.userName);
                                          EXPECT_EQ(3u, read.userData.size());
                                      }}});
    }
    // A value that is not a string is still an error named by its key.
    runErrorTable<TransferInfo>({{infoWith("transferUserName", "[]").c_str(), Thrown::JsonRuntime,
                                  "Failed to parse key: \"transferUserName\": Cannot store a sequence into a scalar type.",
                                  {"Cannot store a sequence into a scalar type."}, nullptr}});
}

TEST(TransferInfoJsonTest, NameThatCannotBeSealedIsLeftOutAndReadsBackEmpty) {
    TransferInfo info = fullInfo();
    // One byte past the largest plaintext that can be sealed.
    info.transferUserName.assign(kz::kMaxAtRestPlaintextBytes + 1, 'n');
    const std::string text = written(info);
    // Neither the key nor any run of the plain name is written.
    EXPECT_EQ(std::string::npos, text.find("transferUserName"));
    EXPECT_EQ(std::string::npos, text.find("nnnn"));

    // Reading back gives the full record with an empty name and no reports.
    TransferInfo expected = info;
    expected.transferUserName.clear();
    runErrorTable<TransferInfo>(
        {{text.c_str(), Thrown::Nothing, "", {}, [&](const TransferInfo& read) { expectSameInfo(expected, read); }}});
}

} // namespace
