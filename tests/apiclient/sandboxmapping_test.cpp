// The client and server records share one JSON form; every table here runs
// against both record types. Server-only refusals are tested with the
// server records.
#include "apiclient/sandboxmapping.h"
#include "server/users/sandboxmapping.h"
#include "tests/apiclient/apitypes_testing.h"
#include "tests/apiclient/golden.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace tw::test::apitypes;

// Typed fixture shared by the table tests below. M is the record type, Path its root type, and
// Mappings the by-name map form, so every helper builds or reads the right type for whichever
// record the suite is running.
template <typename M>
class SandboxMappingTest : public testing::Test {
public:
    using Mapping = M;
    using Path = typename M::Path;
    using Mappings = std::map<std::string, M>;

    // Sets only the path and leaves every other member at its default. A default Path is a File
    // root, and the unchanged checks in PathReadErrors rely on this for a target that only had its
    // path set.
    static Path fileRoot(const std::string& dir) {
        Path path;
        path.path = dir;
        return path;
    }

    // The S3 sample comes from the shared helper, so the values the Python check in GoldenTexts
    // prints, such as proxyPort 3128, are fixed there.
    static Path s3Root() { return s3RootSample<Path>(); }

    // Holds one File root and one S3 root, under the names "data" and "bucket". The kMapping
    // golden and the doc['alice']['bucket'] lookup both depend on these names.
    static Mapping alice() {
        Mapping mapping;
        mapping.userName = "alice";
        mapping.sandboxRoots["data"] = fileRoot("/srv/data");
        mapping.sandboxRoots["bucket"] = s3Root();
        return mapping;
    }

    // Value-initialises the target, then fills it through the library's stream operator. The
    // exceptions flag goes straight to the reader, so callers can read with errors thrown or only
    // recorded.
    template <typename T>
    static T read(const std::string& text, bool exceptions = true) {
        q7::JsonReader reader(text, exceptions);
        T out{};
        reader.document() >> out;
        return out;
    }
};

using RecordTypes = testing::Types<kz::tidewheel::SandboxMapping, kz::SandboxMapping>;
// Each TYPED_TEST below runs once for the client record and once for the server record, against
// the same golden texts.
TYPED_TEST_SUITE(SandboxMappingTest, RecordTypes);

TYPED_TEST(SandboxMappingTest, GoldenTexts) {
    // A File root without a share is written as a bare JSON string, while the S3 root is written
    // as an object.
    EXPECT_EQ(kS3Root, written(TestFixture::s3Root()));
    EXPECT_EQ("\"/srv/data\"", written(TestFixture::fileRoot("/srv/data")));
    EXPECT_EQ(kMapping, written(TestFixture::alice()));

    // A record with no roots at all still writes; compare MappingReadErrors, where reading an
    // empty roots object is refused.
    TypeParam carol;
    carol.userName = "carol";
    EXPECT_EQ(kMappingWithoutRoots, written(carol));

    typename TestFixture::Mappings all;
    all["alice"] = TestFixture::alice();
    // Written under the record's own name, not the key it is held under.
    all["zz-held-as"].userName = "bob";
    // The Python check parses the text on its own. The top-level names come out as alice, then
    // bob, and the bucket object has all eighteen members, with its booleans and port typed as
    // JSON values.
    const std::string text = written(all);
    EXPECT_EQ(kMapForm, text);
    EXPECT_EQ("['alice', 'bob'] 18 secret/key+1 pp False True 3128\n",
              python(text, "b = doc['alice']['bucket']\n"
                           "print(list(doc), len(b), b['secretKey'], b['proxyPassword'], b['verifySSL'],"
                           " b['useVirtualAdressing'], b['proxyPort'])\n"));
}

TYPED_TEST(SandboxMappingTest, GoldenTextsReadBackToTheSameText) {
    // Each golden text, read back and written again, must come out byte-identical, so any member
    // the reader drops or the writer reorders shows up here.
    EXPECT_EQ(kS3Root, written(TestFixture::template read<typename TestFixture::Path>(kS3Root)));
    EXPECT_EQ(kMapping, written(TestFixture::template read<TypeParam>(kMapping)));
    EXPECT_EQ(kMappingWithoutRoots, written(TestFixture::template read<TypeParam>(kMappingWithoutRoots)));
    EXPECT_EQ(kMapForm, written(TestFixture::template read<typename TestFixture::Mappings>(kMapForm)));

    // Reading the map form keys each record by its userName. So "bob" is found under "bob", even
    // though it was written from the key "zz-held-as".
    auto all = TestFixture::template read<typename TestFixture::Mappings>(kMapForm);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ("bob", all["bob"].userName);
    EXPECT_TRUE(all["bob"].sandboxRoots.empty());
    EXPECT_EQ("alice", all["alice"].userName);
}

TYPED_TEST(SandboxMappingTest, DefaultsOfShortForms) {
    // A bare string is a File root with everything else at its default.
    auto file = TestFixture::template read<typename TestFixture::Path>("\"/srv/x\"");
    EXPECT_EQ(TestFixture::Path::File, file.type);
    EXPECT_EQ("/srv/x", file.path);
    EXPECT_EQ("", file.fileNetShare.shareName);
    // The S3 settings exist on a File root too, and they still take their defaults: both flags
    // true and proxyPort 0.
    EXPECT_TRUE(file.s3Bucket.verifySSL);
    EXPECT_TRUE(file.s3Bucket.useVirtualAdressing);
    EXPECT_EQ(0, file.s3Bucket.proxyPort);

    // Only the required members; unknown members ignored.
    auto s3 = TestFixture::template read<typename TestFixture::Path>(
        R"({"type": "S3", "bucketName": "b", "accessKeyId": "k", "secretKey": "s", "bucket": "ignored"})");
    EXPECT_EQ(TestFixture::Path::S3, s3.type);
    EXPECT_EQ("b", s3.s3Bucket.bucketName);
    EXPECT_TRUE(s3.s3Bucket.verifySSL);
    EXPECT_TRUE(s3.s3Bucket.useVirtualAdressing);
    EXPECT_EQ(0, s3.s3Bucket.proxyPort);
    // Written back with all eighteen members.
    EXPECT_EQ(R"({
 "type": "S3",
 "scheme": "",
 "bucketName": "b",
 "region": "",
 "endpointOverride": "",
 "accessKeyId": "k",
 "secretKey": "s",
 "sessionToken": "",
 "proxyScheme": "",
 "proxyHost": "",
 "proxyPort": 0,
 "proxyUserName": "",
 "proxyPassword": "",
 "verifySSL": true,
 "caPath": "",
 "caFile": "",
 "path": "",
 "useVirtualAdressing": true
})",
              written(s3));

    // A boolean member takes an integer too.
    auto numeric = TestFixture::template read<typename TestFixture::Path>(
        R"({"type": "S3", "bucketName": "b", "accessKeyId": "k", "secretKey": "s", "verifySSL": 0})");
    // verifySSL given as 0 reads as false, overriding its true default.
    EXPECT_FALSE(numeric.s3Bucket.verifySSL);
}

// Each table row gives the input, the kind of exception, its message, the expected error lines,
// and a check of the target after the failure (nullptr for none). The closing lambda builds the
// target each row starts from.
TYPED_TEST(SandboxMappingTest, PathReadErrors) {
    using P = typename TestFixture::Path;
    const std::string notString = "Invalid path specification: path names must be strings.";
    const std::string unknownType = "Invalid path specification: unknown path type.";
    const std::string range = "Failed to store value: value out of range.";
    // The target starts as a File root at /prev.
    auto unchanged = [](const P& p) {
        EXPECT_EQ(P::File, p.type);
        EXPECT_EQ("/prev", p.path);
        EXPECT_EQ("", p.s3Bucket.bucketName);
    };
    // Used for S3 rows that miss a required member. The type has already switched to S3, members
    // read before the missing one are kept, and path stays /prev. For example, the row without
    // accessKeyId keeps bucketName "b" and an empty key.
    auto s3So = [](std::string bucket, std::string key) {
        return [bucket, key](const P& p) {
            EXPECT_EQ(P::S3, p.type);
            EXPECT_EQ(bucket, p.s3Bucket.bucketName);
            EXPECT_EQ(key, p.s3Bucket.accessKeyId);
            EXPECT_EQ("/prev", p.path);
        };
    };
    // Notable rows: the type name is matched case-sensitively, so "s3" is unknown. A numeric type
    // yields two error lines, because the unknown-type check follows the failed store. A proxyPort
    // of 65536 is out of range and leaves the port at 0.
    runErrorTable<P>(
        {
            {"5", Thrown::PlainRuntime, notString, {notString}, unchanged},
            {"true", Thrown::PlainRuntime, notString, {notString}, unchanged},
            {"null", Thrown::PlainRuntime, notString, {notString}, unchanged},
            {"[\"/x\"]", Thrown::PlainRuntime, "Invalid path specification: unknown path format.",
             {"Invalid path specification: unknown path format."}, unchanged},
            {R"({"path": "/x"})", Thrown::JsonRuntime, "Required key not found: type",
             {"Required key not found: type"}, unchanged},
            {R"({"type": "s3", "bucketName": "b", "accessKeyId": "k", "secretKey": "s"})", Thrown::PlainRuntime,
             unknownType, {unknownType}, unchanged},
            {R"({"type": 1, "path": "/x"})", Thrown::JsonRuntime,
             "Failed to parse key: \"type\": Failed to store value: unexpected UnsignedInteger type.",
             {"Failed to store value: unexpected UnsignedInteger type.", unknownType}, unchanged},
            // Only the first missing required member is reported.
            {R"({"type": "S3", "secretKey": "s"})", Thrown::JsonRuntime, "Required key not found: bucketName",
             {"Required key not found: bucketName"}, s3So("", "")},
            {R"({"type": "S3", "bucketName": "b", "secretKey": "s"})", Thrown::JsonRuntime,
             "Required key not found: accessKeyId", {"Required key not found: accessKeyId"}, s3So("b", "")},
            {R"({"type": "S3", "bucketName": "b", "accessKeyId": "k"})", Thrown::JsonRuntime,
             "Required key not found: secretKey", {"Required key not found: secretKey"}, s3So("b", "k")},
            {R"({"type": "S3", "bucketName": "b", "accessKeyId": "k", "secretKey": "s", "proxyPort": 65536})",
             Thrown::JsonOutOfBounds, range, {range},
             [](const P& p) { EXPECT_EQ(0, p.s3Bucket.proxyPort); }},
            {R"({"type": "S3", "bucketName": "b", "accessKeyId": "k", "secretKey": 7})", Thrown::JsonRuntime,
             "Failed to parse key: \"secretKey\": Failed to store value: unexpected UnsignedInteger type.",
             {"Failed to store value: unexpected UnsignedInteger type."}, nullptr},
            {R"({"type": "File", "shareName": ""})", Thrown::JsonRuntime, "Required key not found: path",
             {"Required key not found: path"}, unchanged},
        },
        [] {
            P p;
            p.path = "/prev";
            return p;
        });
}

TYPED_TEST(SandboxMappingTest, MappingReadErrors) {
    // Checks the user name, and that no roots remain after the failed read.
    auto noRoots = [](std::string user) {
        return [user](const TypeParam& m) {
            EXPECT_EQ(user, m.userName);
            EXPECT_TRUE(m.sandboxRoots.empty());
        };
    };
    // One message covers every roots value that is neither an object nor false: true, a string,
    // null, an array and 0 all get it.
    const std::string kind = "Key must be a mapping or false: sandboxRoots";
    // The first row shows that false is an accepted roots value, since that row fails only on the
    // missing userName. In the last row both roots are kept, the good and the bad, so the size is
    // 2.
    runErrorTable<TypeParam>(
        {
            {R"({"sandboxRoots": false})", Thrown::JsonRuntime, "Required key not found: userName",
             {"Required key not found: userName"}, noRoots("")},
            // The record's own messages are plain runtime errors, not the
            // JSON library's types.
            {R"({"userName": "bob"})", Thrown::PlainRuntime, "Required key not found: sandboxRoots",
             {"Required key not found: sandboxRoots"}, noRoots("bob")},
            {R"({"userName": "bob", "sandboxRoots": {}})", Thrown::PlainRuntime,
             "Key must not be an empty mapping: sandboxRoots", {"Key must not be an empty mapping: sandboxRoots"},
             noRoots("bob")},
            {R"({"userName": "bob", "sandboxRoots": true})", Thrown::PlainRuntime, kind, {kind}, noRoots("bob")},
            {R"({"userName": "bob", "sandboxRoots": "x"})", Thrown::PlainRuntime, kind, {kind}, noRoots("bob")},
            {R"({"userName": "bob", "sandboxRoots": null})", Thrown::PlainRuntime, kind, {kind}, noRoots("bob")},
            {R"({"userName": "bob", "sandboxRoots": ["/x"]})", Thrown::PlainRuntime, kind, {kind}, noRoots("bob")},
            {R"({"userName": "bob", "sandboxRoots": 0})", Thrown::PlainRuntime, kind, {kind}, noRoots("bob")},
            // A bad root: without exceptions the roots reader still stores it.
            {R"({"userName": "bob", "sandboxRoots": {"a": "/a", "r": 5}})", Thrown::PlainRuntime,
             "Invalid path specification: path names must be strings.",
             {"Invalid path specification: path names must be strings."},
             [](const TypeParam& m) { EXPECT_EQ(2u, m.sandboxRoots.size()); }},
        },
        [] {
            // Reading clears whatever the record held.
            TypeParam m;
            // The old name and root must not survive. With userName missing, the first row expects
            // "" rather than "old", and every row expects the "old" root gone.
            m.userName = "old";
            m.sandboxRoots["old"].path = "/old";
            return m;
        });
}

TYPED_TEST(SandboxMappingTest, MapFormReadErrors) {
    using All = typename TestFixture::Mappings;
    // Checks that each entry's key matches its record's userName, and that the keys, in the map's
    // sorted order, are exactly the given names.
    auto users = [](std::vector<std::string> names) {
        return [names](const All& all) {
            std::vector<std::string> got;
            for (const auto& [key, mapping] : all) {
                EXPECT_EQ(key, mapping.userName);
                got.push_back(key);
            }
            EXPECT_EQ(names, got);
        };
    };
    // Given to any map entry that is neither an object nor false, such as a string or true.
    const std::string kind = "Sandbox mapping be a mapping or false.";
    // Entries before a bad entry are kept and later ones are not. In the second row "a" (false, so
    // a user without roots) survives, "b" is an empty mapping, and "c" is never stored. A bad root
    // type is different: in that row "b", after the Disk root, is still read.
    runErrorTable<All>(
        {
            {"[]", Thrown::PlainRuntime, "Invalid sandbox mappings specification: must by a mapping.",
             {"Invalid sandbox mappings specification: must by a mapping."}, users({})},
            {R"({"a": false, "b": {}, "c": false})", Thrown::PlainRuntime, "Sandbox mapping cannot be empty.",
             {"Sandbox mapping cannot be empty."}, users({"a"})},
            {R"({"a": {"r": "/x"}, "b": "str", "c": false})", Thrown::PlainRuntime, kind, {kind}, users({"a"})},
            {R"({"a": true})", Thrown::PlainRuntime, kind, {kind}, users({})},
            {R"({"a": {"r": {"type": "Disk"}}, "b": false})", Thrown::PlainRuntime,
             "Invalid path specification: unknown path type.",
             {"Invalid path specification: unknown path type."}, users({"a", "b"})},
        },
        [] {
            // Every row's expected names omit "old", so reading replaces the whole map, even when
            // the input is an array.
            All all;
            all["old"].userName = "old";
            return all;
        });
}

// The client keeps network-share settings and writes them as a File object.
TEST(ClientSandboxMappingTest, ShareRootRoundTrips) {
    using Path = kz::tidewheel::SandboxMapping::Path;
    Path share;
    share.path = "/dir";
    share.fileNetShare = {"//nas/share", "u", "p"};
    // With a share name set, the File root is written as the kShareRoot object instead of a bare
    // string.
    EXPECT_EQ(kShareRoot, written(share));

    q7::JsonReader reader(kShareRoot, true);
    Path back;
    reader.document() >> back;
    // Writing the read-back root gives the same text again, so reading the object form keeps the
    // share settings.
    EXPECT_EQ(kShareRoot, written(back));

    // A user name without a share name is not written.
    Path plain;
    plain.path = "/dir";
    plain.fileNetShare.userName = "u";
    plain.fileNetShare.password = "p";
    // Because the bare string carries only the path, reading this text back would not restore the
    // user name and password.
    EXPECT_EQ("\"/dir\"", written(plain));
}

} // namespace
