#include "server/manifest/manifestmaker.h"

#include "server/runtime/atrest.h"

#include "arch/JsonReader.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kz {
namespace {

std::string sealed(const std::string& text) {
    std::string out;
    EXPECT_TRUE(encryptAtRest(text, out));
    return out;
}

TEST(ManifestSetReading, KeepsThePairOnlyWhenBothTextsDecrypt) {
    const std::string read = sealed("{\"t\": 0, \"fp\": [\"/a\"]}");
    const std::string write = sealed("{\"t\": 0, \"fp\": [\"/b\"]}");
    const std::string empty = sealed("");
    std::string damaged = read;
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';

    struct Case {
        const char* what;
        std::string json;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"both", "{\"readManifest\": \"" + read + "\", \"writeManifest\": \"" + write + "\"}", true},
        {"null", "null", false},
        {"sequence", "[\"" + read + "\", \"" + write + "\"]", false},
        {"string", "\"" + read + "\"", false},
        {"empty write text", "{\"readManifest\": \"" + read + "\", \"writeManifest\": \"" + empty + "\"}", false},
        {"damaged read text", "{\"readManifest\": \"" + damaged + "\", \"writeManifest\": \"" + write + "\"}", false},
        {"not encrypted", "{\"readManifest\": \"plain\", \"writeManifest\": \"plain\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        q7::JsonReader reader(c.json, true);
        ManifestMaker::ManifestSet set{"stale", "stale"};
        reader.document() >> set;
        EXPECT_EQ(set.readManifest, c.kept ? "{\"t\": 0, \"fp\": [\"/a\"]}" : "");
        EXPECT_EQ(set.writeManifest, c.kept ? "{\"t\": 0, \"fp\": [\"/b\"]}" : "");
    }
}

TEST(ManifestSetReading, MissingOrMistypedMembersAreReported) {
    tw::test::DebugCapture capture;
    struct Case {
        std::string json;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"{\"writeManifest\": \"x\"}", "Required key not found: readManifest"},
        {"{\"readManifest\": \"x\"}", "Required key not found: writeManifest"},
        {"{\"readManifest\": 5, \"writeManifest\": \"x\"}", "Failed to parse key: \"readManifest\": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        q7::JsonReader reader(c.json, true);
        ManifestMaker::ManifestSet set{"stale", "stale"};
        try {
            reader.document() >> set;
            ADD_FAILURE() << "no error";
        } catch (const q7::JsonRuntimeError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
        EXPECT_EQ(set.readManifest, "");
        EXPECT_EQ(set.writeManifest, "");
    }
    // Without exceptions the read goes on and the pair stays empty.
    q7::JsonReader quiet("{\"writeManifest\": \"x\"}", false);
    ManifestMaker::ManifestSet set{"stale", "stale"};
    quiet.document() >> set;
    EXPECT_EQ(set.readManifest, "");
}

} // namespace
} // namespace kz
