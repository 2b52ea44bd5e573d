/*
 * Tests how sandbox mappings are written to JSON and read back in three forms. The plain form
 * keeps S3 credentials. The redacted form blanks them but keeps every field. The stored form seals
 * them with an at-rest secret that the fixture sets before each test. A file root is read from a
 * bare string or from an object, and an object with a share name or share credentials is refused
 * with a runtime error that reaches the caller unchanged, even from inside a mapping.
 */
#include "server/users/sandboxmapping.h"
#include "apiclient/sandboxmapping.h"
#include "server/runtime/atrest.h"
#include "tests/apiclient/golden.h"
#include "tests/apiclient/apitypes_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kz::SandboxMapping;
using kz::SandboxMappings;
using namespace tw::test::apitypes;
using Path = SandboxMapping::Path;

// Every credential field gets a distinct value, so a test can search the output for each one.
Path s3Root() {
    Path root;
    root.type = Path::S3;
    root.path = "/in";
    root.s3Bucket.bucketName = "b";
    root.s3Bucket.accessKeyId = "AKID";
    root.s3Bucket.secretKey = "S3CRET";
    root.s3Bucket.sessionToken = "T0KEN";
    root.s3Bucket.proxyUserName = "proxyuser";
    root.s3Bucket.proxyPassword = "PR0XY";
    return root;
}

// Dave has a file root and the S3 root; erin has none, and the scripts below print her entry as
// False, so a mapping without roots is written as JSON false.
SandboxMappings sample() {
    SandboxMappings all;
    all["dave"].userName = "dave";
    all["dave"].sandboxRoots["home"] = Path("/home/dave");
    all["dave"].sandboxRoots["cloud"] = s3Root();
    all["erin"].userName = "erin";
    return all;
}

// A file root with no other settings is written as a bare JSON string. Reading that string back
// gives type File, the path, an empty share name and verifySSL true.
TEST(ServerSandboxMappingTest, RootFromPathString) {
    Path root("/srv/data");
    EXPECT_EQ(Path::File, root.type);
    EXPECT_EQ("\"/srv/data\"", written(root));
    // The second argument is the exceptions flag, so a read error here throws instead of being
    // recorded.
    q7::JsonReader reader(written(root), true);
    Path back;
    reader.document() >> back;
    EXPECT_EQ(Path::File, back.type);
    EXPECT_EQ("/srv/data", back.path);
    EXPECT_EQ("", back.fileNetShare.shareName);
    EXPECT_TRUE(back.s3Bucket.verifySSL);
}

TEST(ServerSandboxMappingTest, FileObjectsOnlyWithoutShareSettings) {
    // Accepted: type and path, and at most an empty share name.
    q7::JsonReader accepted(R"({"type": "File", "path": "/x", "shareName": ""})", true);
    Path root;
    accepted.document() >> root;
    EXPECT_EQ("\"/x\"", written(root));

    const std::string share = "Invalid path specification: network share credentials only supported on Windows.";
    const std::string credentials =
        "Invalid path specification: userName and password only permitted with a share name.";
    // Each row gives the input, the exception kind and text expected, the texts expected when
    // reading without exceptions, and an optional check of the target afterwards.
    runErrorTable<Path>({
        {R"({"type": "File", "path": "/x", "shareName": "//nas/s"})", Thrown::PlainRuntime, share, {share},
         [](const Path& p) {
             // Without exceptions the target keeps what was read.
             EXPECT_EQ("/x", p.path);
             EXPECT_EQ("//nas/s", p.fileNetShare.shareName);
         }},
        {R"({"type": "File", "path": "/x", "shareName": "//nas/s", "userName": "u"})", Thrown::PlainRuntime,
         share, {share}, nullptr},
        {R"({"type": "File", "path": "/x", "userName": ""})", Thrown::PlainRuntime, credentials, {credentials},
         nullptr},
        {R"({"type": "File", "path": "/x", "shareName": "", "password": "p"})", Thrown::PlainRuntime,
         credentials, {credentials}, [](const Path& p) { EXPECT_EQ("p", p.fileNetShare.password); }},
    });

    // From a root inside a mapping, the plain error reaches the caller
    // unchanged.
    Outcome outcome = runReader(R"({"userName": "u", "sandboxRoots": {"r": {"type": "File", "path": "/x",
                                  "userName": "u"}}})",
                                true, [](const q7::JsonNode& node) {
                                    SandboxMapping mapping;
                                    node >> mapping;
                                });
    EXPECT_EQ(Thrown::PlainRuntime, outcome.thrown);
    EXPECT_EQ(credentials, outcome.what);
}

// Changing the copy's bucket and adding a root leave the original unchanged, so the copy owns its
// roots and buckets.
TEST(ServerSandboxMappingTest, CopiesAreIndependent) {
    SandboxMapping original;
    original.userName = "dave";
    original.sandboxRoots["cloud"] = s3Root();
    SandboxMapping copy(original);
    copy.sandboxRoots["cloud"].s3Bucket.bucketName = "other";
    copy.sandboxRoots["new"] = Path("/n");
    EXPECT_EQ("b", original.sandboxRoots["cloud"].s3Bucket.bucketName);
    EXPECT_EQ(1u, original.sandboxRoots.size());
}

TEST(ServerSandboxMappingTest, PlainFormCarriesCredentials) {
    // The script reads the text as doc and prints the three S3 credentials exactly as they were
    // set.
    const std::string text = written(sample());
    EXPECT_EQ("S3CRET T0KEN PR0XY\n",
              python(text, "c = doc['dave']['cloud']\n"
                           "print(c['secretKey'], c['sessionToken'], c['proxyPassword'])\n"));
}

TEST(ServerSandboxMappingTest, RedactedFormBlanksCredentialsAndKeepsTheShape) {
    q7::json::Writer writer;
    kz::writeRedactedSandboxMappings(writer, sample());
    const std::string text = writer.string();
    for (const char* secret : {"S3CRET", "T0KEN", "PR0XY"}) EXPECT_EQ(std::string::npos, text.find(secret)) << text;
    // The S3 object keeps all 18 keys: the three credentials become empty strings, while the
    // access key id and proxy user name stay. The home root is still a bare string.
    EXPECT_EQ("18 '' '' '' AKID proxyuser /home/dave False\n",
              python(text, "c = doc['dave']['cloud']\n"
                           "print(len(c), repr(c['secretKey']), repr(c['sessionToken']), repr(c['proxyPassword']),"
                           " c['accessKeyId'], c['proxyUserName'], doc['dave']['home'], doc['erin'])\n"));

    // Clients still read it.
    q7::JsonReader reader(text, true);
    // The client's own type reads the redacted text, taking the blanks as empty credentials rather
    // than refusing them.
    kz::tidewheel::SandboxMappings client;
    reader.document() >> client;
    ASSERT_EQ(2u, client.size());
    EXPECT_EQ("AKID", client["dave"].sandboxRoots["cloud"].s3Bucket.accessKeyId);
    EXPECT_EQ("", client["dave"].sandboxRoots["cloud"].s3Bucket.secretKey);
}

// Before each test, SetUp installs the at-rest secret that the stored form uses to seal and open
// credentials.
class StoredSandboxMappingTest : public testing::Test {
protected:
    void SetUp() override {
        // A fixed secret: 64 bytes of 0x5a.
        ASSERT_TRUE(kz::setAtRestSecret(
            "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWg=="));
    }

    // A failed seal is flagged as a test failure, but the text is still returned so the caller's
    // checks run too.
    static std::string stored(const SandboxMappings& mappings) {
        q7::json::Writer writer;
        EXPECT_TRUE(kz::writeStoredSandboxMappings(writer, mappings));
        return writer.string();
    }

    // Exceptions are off by default, so a read error does not throw here.
    static SandboxMappings readStored(const std::string& text, bool exceptions = false) {
        q7::JsonReader reader(text, exceptions);
        SandboxMappings all;
        kz::readStoredSandboxMappings(reader.document(), all);
        return all;
    }
};

TEST_F(StoredSandboxMappingTest, CredentialsAreSealedAndComeBack) {
    SandboxMappings all = sample();
    // The session token is cleared to show that an empty credential is written empty rather than
    // sealed.
    all["dave"].sandboxRoots["cloud"].s3Bucket.sessionToken.clear();
    const std::string text = stored(all);
    for (const char* secret : {"S3CRET", "PR0XY"}) EXPECT_EQ(std::string::npos, text.find(secret)) << text;
    // Sealed texts are base64 of a 68-byte header and the ciphertext (6 and
    // 5 bytes here: 100 characters each); an empty credential stays empty;
    // everything else is as in the plain form.
    EXPECT_EQ("100 100 '' AKID proxyuser /home/dave False\n",
              python(text, "c = doc['dave']['cloud']\n"
                           "print(len(c['secretKey']), len(c['proxyPassword']), repr(c['sessionToken']),"
                           " c['accessKeyId'], c['proxyUserName'], doc['dave']['home'], doc['erin'])\n"));

    // Reading the stored text opens the sealed credentials again, so its plain form matches the
    // one before sealing.
    SandboxMappings back = readStored(text);
    EXPECT_EQ(written(all), written(back));
    // Sealing twice gives other texts (fresh nonce and salt).
    EXPECT_NE(text, stored(all));
}

TEST_F(StoredSandboxMappingTest, ClearTextFilesStillLoad) {
    // A file written before credentials were sealed, and values that merely
    // look like sealed text.
    SandboxMappings older = readStored(tw::test::apitypes::kMapForm);
    EXPECT_EQ("secret/key+1", older["alice"].sandboxRoots["bucket"].s3Bucket.secretKey);
    EXPECT_EQ("pp", older["alice"].sandboxRoots["bucket"].s3Bucket.proxyPassword);

    SandboxMappings all = sample();
    // A long run of base64 characters that is not a sealed text is kept as clear text, unchanged.
    const std::string lookalike(92, 'A');
    all["dave"].sandboxRoots["cloud"].s3Bucket.secretKey = lookalike;
    EXPECT_EQ(lookalike, readStored(written(all))["dave"].sandboxRoots["cloud"].s3Bucket.secretKey);
}

TEST_F(StoredSandboxMappingTest, FailedSealingWritesNothing) {
    SandboxMappings all = sample();
    // One byte past kMaxAtRestPlaintextBytes makes sealing fail; the writer is then left empty, so
    // a partly written document never results.
    all["dave"].sandboxRoots["cloud"].s3Bucket.sessionToken.assign(kz::kMaxAtRestPlaintextBytes + 1, 't');
    q7::json::Writer writer;
    EXPECT_FALSE(kz::writeStoredSandboxMappings(writer, all));
    EXPECT_STREQ("", writer.string());
}

TEST_F(StoredSandboxMappingTest, ReaderErrorsAsThePlainForm) {
    // A user whose value is an empty object throws the same error as the plain reader.
    Outcome outcome = runReader(R"({"dave": {}})", true, [](const q7::JsonNode& node) {
        SandboxMappings all;
        kz::readStoredSandboxMappings(node, all);
    });
    EXPECT_EQ(Thrown::PlainRuntime, outcome.thrown);
    EXPECT_EQ("Sandbox mapping cannot be empty.", outcome.what);
}

} // namespace
