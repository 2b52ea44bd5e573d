// The golden texts as files: read through the file reader into records and
// written back unchanged, and replayed through the fuzz target's checks
// (every reader, both error modes, write-read stability).
#define APITYPES_FUZZ_NO_MAIN
#include "fuzz/apitypes_fuzz.cpp"

#include "apiclient/command.h"
#include "tests/apiclient/apitypes_testing.h"
#include "tests/apiclient/golden.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tw::test::apitypes;

// Writes the text to a file in the temporary directory with mode 0600, loads it through the
// reader's file path, and reads it into a value-initialised record. The result is written back
// through the fuzz target's writer, so a match shows that the file path loses nothing the writer
// emits.
template <typename T>
std::string fromFile(const tw::test::TempDir& dir, const std::string& name, const std::string& text) {
    auto path = dir.write(name, text, 0600);
    q7::JsonReader reader(true);
    // This uses EXPECT rather than ASSERT, so a failed load still reaches the comparison, which
    // then reports the difference too.
    EXPECT_TRUE(reader.load(path.string())) << name;
    T record{};
    reader.document() >> record;
    return apitypes_fuzz::writeRecord(record);
}

TEST(FixturesTest, GoldenFilesReadAndWriteBackUnchanged) {
    namespace api = kz::tidewheel;
    tw::test::TempDir dir;
    EXPECT_EQ(kFileMappings, fromFile<api::FileMappings>(dir, "mappings.json", kFileMappings));
    EXPECT_EQ(kS3Root, fromFile<api::SandboxMapping::Path>(dir, "s3.json", kS3Root));
    EXPECT_EQ(kShareRoot, fromFile<api::SandboxMapping::Path>(dir, "share.json", kShareRoot));
    EXPECT_EQ(kMapping, fromFile<kz::SandboxMapping>(dir, "mapping.json", kMapping));
    // The same map-form text is read into two distinct mapping types, and each must write it back
    // identically.
    EXPECT_EQ(kMapForm, fromFile<kz::SandboxMappings>(dir, "server_state.json", kMapForm));
    EXPECT_EQ(kMapForm, fromFile<api::SandboxMappings>(dir, "result.json", kMapForm));
    EXPECT_EQ(kSyncRecord, fromFile<api::SyncFolderInfo>(dir, "sync.json", kSyncRecord));
    // A negative rate round-trips as written, including its ".0".
    EXPECT_EQ("-1.0", fromFile<api::SendRate>(dir, "rate.json", "-1.0"));
}

TEST(FixturesTest, FuzzChecksPassOverGoldenAndHostileTexts) {
    // The inputs start with every golden text, including the reply samples, which are never
    // written, and the two bare rate numbers.
    std::vector<std::string> inputs = allFixtures();
    // Texts that once needed care: wrong kinds at every level, numbers at
    // the edges of their types, odd member names, deep nesting.
    const std::vector<std::string> hostile = {
        R"({"alice": {"r": {"type": "S3", "bucketName": "b", "accessKeyId": "k", "secretKey": "s",
            "proxyPort": 65535, "verifySSL": 2}}, "bob": false})",
        R"({"userName": "u", "sandboxRoots": {"r": {"type": "File", "path": "/x", "shareName": "",
            "userName": ""}}})",
        R"({"a\u0000b": {"src": "x\u0000y", "size": 18446744073709551615, "flags": 65535,
            "access": -2147483648, "mtimeus": 0}, "a\u0000b/": "dup"})",
        R"({"srcPath": 5, "fileSize": 1, "isEmptyDir": "yes"})",
        R"({"type": 0, "userId": "", "username": "", "localPath": "", "watchFolders": {" -0": {"direction":
            -2147483648, "uid": "", "userId": "", "username": "", "path": "", "description": "",
            "expiryTime": 18446744073709551615}, "99999999999999999999": {}},
            "syncFolder": {"direction": 0, "uid": "", "userId": "", "username": "", "path": "",
            "description": "", "expiryTime": 0}})",
        R"({"success": 1, "message": "", "return": {"files": [{"type": 65535, "mtime": -9223372036854775808}],
            "supportedHashType": [1, null]}})",
        // A repeated member name loads only without exceptions.
        R"({"userName": "a", "userName": "b", "sandboxRoots": {"r": "/x"}})",
        "3.4028235677973366e38", "1e39", "-0.0", "1e-45", "null", "\"x\"", "[]", "{}",
        std::string(300, '[') + std::string(300, ']'),
    };
    inputs.insert(inputs.end(), hostile.begin(), hostile.end());
    // Collects the error reports that the hostile inputs produce instead of letting them through.
    tw::test::DebugCapture quiet;
    for (const std::string& text : inputs) {
        SCOPED_TRACE(text);
        // The fuzz entry takes raw bytes and a length and must return 0 for each input, including
        // the 300-deep nesting and the repeated member name.
        EXPECT_EQ(0, apitypes_fuzz::run(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
}

} // namespace
