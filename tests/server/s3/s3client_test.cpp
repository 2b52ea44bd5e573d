#include "server/s3/s3client.h"
#include "server/s3/s3signer.h"
#include "tests/support/MotoServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace {

using namespace kz::s3;
using tw::test::FaultProxy;
using tw::test::MotoServer;
using tw::test::pyStr;

const char* kBucket = "bkt-one";

std::string pattern(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

class S3ClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sMoto = new MotoServer(); }
    static void TearDownTestSuite() {
        delete sMoto;
        sMoto = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(sMoto->ok()) << "moto server did not start";
        ASSERT_TRUE(sMoto->reset());
        ASSERT_TRUE(sMoto->setAuthChecking(false)); // in case a test stopped half-way
        // A bucket straight through moto's REST interface: quicker than a
        // boto3 child, and the code under test is not involved.
        ASSERT_EQ(sMoto->httpRequest("PUT", std::string("/") + kBucket, ""), 200);
    }

    static ClientConfig config(const std::string& endpoint) {
        ClientConfig c;
        c.endpointOverride = endpoint;
        c.region = MotoServer::kRegion;
        c.useVirtualAddressing = false;
        c.userAgent = "TideWheel/0.1.0 test";
        return c;
    }

    static Credentials creds() { return {MotoServer::kAccessKey, MotoServer::kSecretKey, ""}; }

    static std::unique_ptr<S3Client> client(const std::string& endpoint = "") {
        return std::make_unique<S3Client>(creds(), config(endpoint.empty() ? sMoto->endpoint() : endpoint));
    }

    static MotoServer* sMoto;
};

MotoServer* S3ClientTest::sMoto = nullptr;

TEST(S3ClientKeys, OneLeadingSlashIsDropped) {
    EXPECT_EQ(keyAsSent("/a/b"), "a/b");
    EXPECT_EQ(keyAsSent("//a"), "/a");
    EXPECT_EQ(keyAsSent("a"), "a");
    EXPECT_EQ(keyAsSent(""), "");
}

// Every operation once, in the order a real upload, copy and removal use
// them, with boto3 reading back the result.
TEST_F(S3ClientTest, EveryOperationAgainstTheServer) {
    auto s3 = client();
    const std::string small = pattern(1000, 1);
    const std::string part1 = pattern(5242880, 2);
    const std::string part2 = pattern(17, 3);

    // PutObject from three pieces sent back to back.
    PutObjectRequest put{kBucket, "dir/small", "", Body::fromPieces({{small.data(), 10}, {small.data() + 10, 0},
                                                                     {small.data() + 10, 990}})};
    auto putResult = s3->putObject(put);
    ASSERT_TRUE(putResult) << putResult.error.message;
    EXPECT_FALSE(putResult.value.eTag.empty());

    auto whole = s3->getObject({kBucket, "dir/small", ""});
    ASSERT_TRUE(whole) << whole.error.message;
    EXPECT_EQ(whole.value.body, small);
    auto ranged = s3->getObject({kBucket, "dir/small", "bytes=100-199"});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged.value.body, small.substr(100, 100));
    std::string into(50, '\0');
    auto intoResult = s3->getObjectInto({kBucket, "dir/small", "bytes=950-999"}, into.data(), into.size());
    ASSERT_TRUE(intoResult) << intoResult.error.message;
    EXPECT_EQ(into, small.substr(950));

    // Multipart: a 5 MiB part copied from another object, a 5 MiB part
    // from a stream and a short last part, completed in part order.
    const std::string five = pattern(5242880, 5);
    ASSERT_TRUE(s3->putObject({kBucket, "dir/five", "", Body::fromString(five)}));
    auto created = s3->createMultipartUpload({kBucket, "dir/big", "binary/octet-stream"});
    ASSERT_TRUE(created) << created.error.message;
    auto p1 = s3->uploadPartCopy({kBucket, "dir/big", created.value.uploadId, 1, "", "dir/five", "bytes=0-5242879"});
    ASSERT_TRUE(p1) << p1.error.message;
    std::istringstream stream(part1);
    auto p2 = s3->uploadPart({kBucket, "dir/big", created.value.uploadId, 2, Body::fromStream(&stream, part1.size())});
    ASSERT_TRUE(p2) << p2.error.message;
    auto p3 = s3->uploadPart({kBucket, "dir/big", created.value.uploadId, 3, Body::fromString(part2)});
    ASSERT_TRUE(p3) << p3.error.message;
    auto done = s3->completeMultipartUpload(
        {kBucket, "dir/big", created.value.uploadId, {{1, p1.value.eTag}, {2, p2.value.eTag}, {3, p3.value.eTag}}});
    ASSERT_TRUE(done) << done.error.message;
    ASSERT_TRUE(s3->deleteObject({kBucket, "dir/five"}));

    // An aborted upload leaves nothing behind.
    auto other = s3->createMultipartUpload({kBucket, "dir/aborted", ""});
    ASSERT_TRUE(other);
    ASSERT_TRUE(s3->abortMultipartUpload({kBucket, "dir/aborted", other.value.uploadId}));

    auto copied = s3->copyObject({kBucket, "copy/small", "", "dir/small"});
    ASSERT_TRUE(copied) << copied.error.message;
    EXPECT_FALSE(copied.value.eTag.empty());

    // An empty object, as a directory marker is made.
    ASSERT_TRUE(s3->putObject({kBucket, "dir/marker/", "", Body()}));

    auto listed = s3->listObjectsV2({kBucket, "dir/", "/", "", true, 0});
    ASSERT_TRUE(listed) << listed.error.message;
    std::vector<std::string> keys;
    for (const auto& o : listed.value.objects) keys.push_back(o.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"dir/big", "dir/small"}));
    EXPECT_EQ(listed.value.commonPrefixes, std::vector<std::string>{"dir/marker/"});
    EXPECT_EQ(listed.value.prefix, "dir/");
    ASSERT_EQ(listed.value.objects.size(), 2u);
    EXPECT_EQ(listed.value.objects[0].size, five.size() + part1.size() + part2.size());
    EXPECT_EQ(listed.value.objects[1].size, small.size());

    std::string out;
    ASSERT_EQ(sMoto->python("import hashlib\n"
                            "b = s3.get_object(Bucket='bkt-one', Key='dir/big')['Body'].read()\n"
                            "print('BIG', len(b), hashlib.sha256(b).hexdigest())\n"
                            "print('COPY', hashlib.sha256(s3.get_object(Bucket='bkt-one', Key='copy/small')['Body']"
                            ".read()).hexdigest())\n"
                            "print('UPLOADS', len(s3.list_multipart_uploads(Bucket='bkt-one').get('Uploads', [])))\n",
                            &out),
              0)
        << out;
    EXPECT_NE(out.find("BIG " + std::to_string(five.size() + part1.size() + part2.size()) + " " +
                       kz::s3::sha256Hex(five + part1 + part2)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("COPY " + kz::s3::sha256Hex(small)), std::string::npos) << out;
    EXPECT_NE(out.find("UPLOADS 0"), std::string::npos) << out;

    auto removed = s3->deleteObjects({kBucket, {"dir/small", "copy/small", "absent"}, false});
    ASSERT_TRUE(removed) << removed.error.message;
    EXPECT_TRUE(removed.value.errors.empty());
    EXPECT_EQ(removed.value.deleted.size(), 3u);
    ASSERT_TRUE(s3->deleteObject({kBucket, "dir/big"}));
    auto left = sMoto->listKeys(kBucket);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, std::vector<std::string>{"dir/marker/"});

    auto missing = s3->getObject({kBucket, "dir/small", ""});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error.code, "NoSuchKey");
    EXPECT_EQ(missing.error.httpStatus, 404);
}

// Keys that need encoding reach the service as their text: boto3 sees the
// same key, the listing gives it back (URL-encoded, decoded here), and a
// copy whose source holds "%41" copies that object and not "A".
TEST_F(S3ClientTest, AwkwardKeysRoundTrip) {
    auto s3 = client();
    const std::vector<std::string> keys = {
        "a b", "+", "%41", "?", "dir/\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt", "x&y=z#w", "tilde~star*", "A",
    };
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(s3->putObject({kBucket, keys[i], "", Body::fromString("data " + std::to_string(i))}))
            << keys[i];
    }
    auto oracle = sMoto->listKeys(kBucket);
    ASSERT_TRUE(oracle);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(*oracle, sorted);

    auto listed = s3->listObjectsV2({kBucket, "", "", "", true, 0});
    ASSERT_TRUE(listed);
    std::vector<std::string> decoded;
    for (const auto& o : listed.value.objects) decoded.push_back(decodeListedKey(o.key));
    EXPECT_EQ(decoded, sorted);

    for (size_t i = 0; i < keys.size(); ++i) {
        auto got = s3->getObject({kBucket, keys[i], ""});
        ASSERT_TRUE(got) << keys[i] << ": " << got.error.message;
        EXPECT_EQ(got.value.body, "data " + std::to_string(i)) << keys[i];
        // A listing with a prefix that needs encoding finds exactly it.
        auto one = s3->listObjectsV2({kBucket, keys[i], "", "", true, 0});
        ASSERT_TRUE(one);
        ASSERT_FALSE(one.value.objects.empty()) << keys[i];
        EXPECT_EQ(decodeListedKey(one.value.objects[0].key), keys[i]);
    }

    for (const auto& key : keys) {
        auto copied = s3->copyObject({kBucket, "moved/" + key, "", key});
        ASSERT_TRUE(copied) << key << ": " << copied.error.message;
    }
    auto fromPercent = sMoto->readObject(kBucket, "moved/%41");
    ASSERT_TRUE(fromPercent);
    EXPECT_EQ(*fromPercent, "data 2");
    for (size_t i = 0; i < keys.size(); ++i) {
        auto got = s3->getObject({kBucket, "moved/" + keys[i], ""});
        ASSERT_TRUE(got);
        EXPECT_EQ(got.value.body, "data " + std::to_string(i)) << keys[i];
    }
}

// A key handed over with a leading "/" names the same object as without:
// what is written is found by listings and reads that use the plain key.
TEST_F(S3ClientTest, LeadingSlashKeysNameThePlainKey) {
    auto s3 = client();
    ASSERT_TRUE(s3->putObject({kBucket, "/lead/x", "", Body::fromString("one")}));
    auto keysNow = sMoto->listKeys(kBucket);
    ASSERT_TRUE(keysNow);
    EXPECT_EQ(*keysNow, std::vector<std::string>{"lead/x"});

    auto got = s3->getObject({kBucket, "lead/x", ""});
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value.body, "one");
    auto listed = s3->listObjectsV2({kBucket, "/lead/", "", "", true, 0});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed.value.objects.size(), 1u);
    EXPECT_EQ(listed.value.objects[0].key, "lead/x");

    ASSERT_TRUE(s3->copyObject({kBucket, "/lead/y", "", "/lead/x"}));
    auto created = s3->createMultipartUpload({kBucket, "/lead/z", ""});
    ASSERT_TRUE(created);
    auto part = s3->uploadPart({kBucket, "/lead/z", created.value.uploadId, 1, Body::fromString("zz")});
    ASSERT_TRUE(part);
    auto completed = s3->completeMultipartUpload({kBucket, "/lead/z", created.value.uploadId, {{1, part.value.eTag}}});
    ASSERT_TRUE(completed) << completed.error.code << ": " << completed.error.message;
    auto after = sMoto->listKeys(kBucket);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, (std::vector<std::string>{"lead/x", "lead/y", "lead/z"}));

    auto removed = s3->deleteObjects({kBucket, {"/lead/x", "/lead/y"}, false});
    ASSERT_TRUE(removed);
    ASSERT_TRUE(s3->deleteObject({kBucket, "/lead/z"}));
    auto none = sMoto->listKeys(kBucket);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(S3ClientTest, ListingPagesWithContinuationTokens) {
    auto s3 = client();
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(s3->putObject({kBucket, "p/k" + std::to_string(i), "", Body()}));
    ASSERT_TRUE(s3->putObject({kBucket, "p/sub/deep", "", Body()}));
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    std::string token;
    int pages = 0;
    do {
        auto page = s3->listObjectsV2({kBucket, "p/", "/", token, true, 3});
        ASSERT_TRUE(page) << page.error.message;
        for (const auto& o : page.value.objects) keys.push_back(o.key);
        for (const auto& p : page.value.commonPrefixes) prefixes.push_back(p);
        token = page.value.isTruncated ? page.value.nextContinuationToken : "";
        ++pages;
    } while (!token.empty() && pages < 10);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(keys.size(), 7u);
    EXPECT_EQ(prefixes, std::vector<std::string>{"p/sub/"});
}

// A stream body is rewound at the start of each call, so a caller that
// retries sends the same bytes again; a stream shorter than its stated
// length fails the call instead of storing a short object.
TEST_F(S3ClientTest, StreamBodiesAreRewoundAndMustHoldTheirLength) {
    auto s3 = client();
    const std::string data = pattern(70000, 9);
    std::istringstream stream(data);
    Body body = Body::fromStream(&stream, data.size());
    ASSERT_TRUE(s3->putObject({kBucket, "first", "", body}));
    ASSERT_TRUE(s3->putObject({kBucket, "second", "", body}));
    auto second = s3->getObject({kBucket, "second", ""});
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value.body, data);

    std::istringstream shortStream(data.substr(0, 1000));
    auto failedPut = s3->putObject({kBucket, "short", "", Body::fromStream(&shortStream, 2000)});
    EXPECT_FALSE(failedPut);
    auto keys = sMoto->listKeys(kBucket);
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, (std::vector<std::string>{"first", "second"}));
}

// Faults injected between the client and the server each surface as the
// error the callers tell apart.
TEST_F(S3ClientTest, FaultsSurfaceAsErrors) {
    FaultProxy proxy(sMoto->port());
    ASSERT_TRUE(proxy.ok());
    ClientConfig cfg = config(proxy.endpoint());
    cfg.requestTimeoutMs = 1000;
    S3Client s3(creds(), cfg);
    ASSERT_TRUE(s3.putObject({kBucket, "obj", "", Body::fromString(pattern(4000, 4))}));

    struct Row {
        const char* fault;
        int count;
        const char* what;
        int status;
        const char* code;
        const char* messagePart;
    };
    // curl sends a request once more on a fresh connection when a reused
    // one dies before any answer (the request may never have arrived), so
    // a reset fails the call only when that second connection is reset too.
    const Row rows[] = {
        {"500", 1, "500 with a document", 500, "InternalError", "Injected failure"},
        {"500-empty", 1, "500 without a body", 500, "", ""},
        {"reset", 2, "connection reset", 0, "", "curlCode: "},
        {"delay", 1, "answer beyond the time-out", 0, "", "curlCode: 28"},
        {"short", 1, "body cut short", 200, "", "curlCode: 18"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(proxy.inject(row.fault, "GET /bkt-one/obj", row.count, 3));
        auto got = s3.getObject({kBucket, "obj", ""});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error.httpStatus, row.status);
        EXPECT_EQ(got.error.code, row.code);
        EXPECT_NE(got.error.message.find(row.messagePart), std::string::npos) << got.error.message;
        EXPECT_FALSE(got.error.isNoSuchUpload());
    }
    // The client recovers once the faults are used up.
    EXPECT_TRUE(s3.getObject({kBucket, "obj", ""}));

    // A short body into a caller's buffer.
    std::string buf(4000, '\0');
    ASSERT_TRUE(proxy.inject("short", "GET /bkt-one/obj"));
    EXPECT_FALSE(s3.getObjectInto({kBucket, "obj", ""}, buf.data(), buf.size()));
    // A body of another length than the buffer fails either way.
    EXPECT_FALSE(s3.getObjectInto({kBucket, "obj", "bytes=0-99"}, buf.data(), 200));
    EXPECT_FALSE(s3.getObjectInto({kBucket, "obj", "bytes=0-99"}, buf.data(), 50));
    EXPECT_TRUE(s3.getObjectInto({kBucket, "obj", "bytes=0-99"}, buf.data(), 100));

    // NoSuchUpload on completion is recognisable as such.
    auto created = s3.createMultipartUpload({kBucket, "mp", ""});
    ASSERT_TRUE(created);
    auto part = s3.uploadPart({kBucket, "mp", created.value.uploadId, 1, Body::fromString("x")});
    ASSERT_TRUE(part);
    ASSERT_TRUE(proxy.inject("nosuchupload", "POST /bkt-one/mp?uploadId="));
    auto completed = s3.completeMultipartUpload({kBucket, "mp", created.value.uploadId, {{1, part.value.eTag}}});
    ASSERT_FALSE(completed);
    EXPECT_TRUE(completed.error.isNoSuchUpload());
    EXPECT_EQ(completed.error.httpStatus, 404);

    // An <Error> document in a 200 answer is a failure.
    ASSERT_TRUE(proxy.inject("error200", "POST /bkt-one/mp?uploadId="));
    completed = s3.completeMultipartUpload({kBucket, "mp", created.value.uploadId, {{1, part.value.eTag}}});
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error.httpStatus, 200);
    EXPECT_EQ(completed.error.code, "InternalError");
    ASSERT_TRUE(proxy.inject("error200", "PUT /bkt-one/copied"));
    auto copied = s3.copyObject({kBucket, "copied", "", "obj"});
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error.code, "InternalError");
    ASSERT_TRUE(proxy.inject("error200", "PUT /bkt-one/mp?partNumber=2"));
    auto partCopy = s3.uploadPartCopy({kBucket, "mp", created.value.uploadId, 2, "", "obj", "bytes=0-9"});
    ASSERT_FALSE(partCopy);
    EXPECT_EQ(partCopy.error.code, "InternalError");
    ASSERT_TRUE(s3.abortMultipartUpload({kBucket, "mp", created.value.uploadId}));

    // Per-object failures of a batch deletion are reported per key.
    ASSERT_TRUE(proxy.inject("deleteerrors", "POST /bkt-one?delete"));
    auto removed = s3.deleteObjects({kBucket, {"obj", "a&b"}, false});
    ASSERT_TRUE(removed);
    ASSERT_EQ(removed.value.errors.size(), 2u);
    EXPECT_EQ(removed.value.errors[0].key, "obj");
    EXPECT_EQ(removed.value.errors[0].code, "AccessDenied");
    EXPECT_EQ(removed.value.errors[1].key, "a&b");
    EXPECT_TRUE(s3.getObject({kBucket, "obj", ""}));
}

// With moto's key and signature checking on: an IAM user's keys pass, a
// wrong secret or an unknown key id is refused.
TEST_F(S3ClientTest, CredentialsAreChecked) {
    auto key = sMoto->createIamKey("tidewheel");
    ASSERT_TRUE(key);
    ASSERT_TRUE(sMoto->setAuthChecking(true));
    struct Row {
        const char* what;
        std::string id;
        std::string secret;
        bool passes;
    };
    const Row rows[] = {
        {"good keys", key->first, key->second, true},
        {"wrong secret", key->first, key->second + "x", false},
        {"unknown key id", "AKIAUNKNOWNKEY000000", key->second, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        S3Client s3({row.id, row.secret, ""}, config(sMoto->endpoint()));
        auto put = s3.putObject({kBucket, "auth/x", "", Body::fromString("x")});
        auto list = s3.listObjectsV2({kBucket, "", "", "", true, 0});
        EXPECT_EQ(static_cast<bool>(put), row.passes) << put.error.code << " " << put.error.message;
        EXPECT_EQ(static_cast<bool>(list), row.passes) << list.error.code;
        if (!row.passes) {
            EXPECT_EQ(put.error.httpStatus, 403);
            EXPECT_FALSE(put.error.code.empty());
            EXPECT_EQ(put.error.message.find(row.secret), std::string::npos);
        }
    }
    ASSERT_TRUE(sMoto->setAuthChecking(false));
}

// Temporary credentials with moto's checking on: the session token goes
// with each request as x-amz-security-token, among the signed headers (moto
// checks the signature over the headers the request lists as signed, so
// the proxy in between shows that the token is one of them), a wrong or
// missing token is refused, and neither token nor secret reaches an error
// text or the log.
TEST_F(S3ClientTest, SessionTokenIsSentAndSigned) {
    auto session = sMoto->createSessionCredentials("tidewheel-role");
    ASSERT_TRUE(session);
    ASSERT_FALSE(session->sessionToken.empty());
    FaultProxy proxy(sMoto->port());
    ASSERT_TRUE(proxy.ok());
    tw::test::DebugCapture capture;
    ASSERT_TRUE(sMoto->setAuthChecking(true));
    struct Row {
        const char* what;
        std::string secret;
        std::string token;
        bool passes;
        const char* code;
        int status;
    };
    const Row rows[] = {
        {"token of the session", session->secretKey, session->sessionToken, true, "", 200},
        {"token changed", session->secretKey, session->sessionToken + "x", false, "InvalidToken", 400},
        {"no token", session->secretKey, "", false, "InvalidAccessKeyId", 403},
        {"wrong secret", session->secretKey + "x", session->sessionToken, false, "SignatureDoesNotMatch", 403},
    };
    std::vector<std::string> texts;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        S3Client s3({session->accessKeyId, row.secret, row.token}, config(proxy.endpoint()));
        auto put = s3.putObject({kBucket, "session/x", "", Body::fromString("with a token")});
        auto got = s3.getObject({kBucket, "session/x", "bytes=5-"});
        // A prefix without "/": with checking on, moto refuses any query
        // value holding an encoded "/" (boto3's requests too).
        auto list = s3.listObjectsV2({kBucket, "session", "", "", true, 0});
        EXPECT_EQ(static_cast<bool>(put), row.passes) << put.error.code << " " << put.error.message;
        EXPECT_EQ(static_cast<bool>(got), row.passes) << got.error.code;
        EXPECT_EQ(static_cast<bool>(list), row.passes) << list.error.code;
        if (row.passes) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got.value.body, "a token");
            ASSERT_TRUE(list);
            EXPECT_EQ(list.value.objects.size(), 1u);
        } else {
            EXPECT_EQ(put.error.httpStatus, row.status);
            EXPECT_EQ(put.error.code, row.code);
            EXPECT_EQ(list.error.code, row.code);
        }
        for (const auto* error : {&put.error, &got.error, &list.error})
            texts.push_back(error->code + " " + error->message);
        std::vector<std::string> signedHeaders;
        EXPECT_EQ(proxy.takeRequestCount(nullptr, &signedHeaders), 3);
        ASSERT_EQ(signedHeaders.size(), 3u);
        for (const std::string& names : signedHeaders) {
            const bool tokenSigned = (";" + names + ";").find(";x-amz-security-token;") != std::string::npos;
            EXPECT_EQ(tokenSigned, !row.token.empty()) << names;
        }
    }
    ASSERT_TRUE(sMoto->setAuthChecking(false));
    const std::vector<std::string> logged = capture.texts();
    texts.insert(texts.end(), logged.begin(), logged.end());
    for (const std::string& text : texts) {
        for (const std::string& forbidden : {session->sessionToken, session->secretKey}) {
            EXPECT_EQ(text.find(forbidden), std::string::npos) << text;
        }
    }
}

// Virtual-host addressing puts the bucket in the host name; curl resolves
// that name to loopback.
TEST_F(S3ClientTest, VirtualHostAddressing) {
    ClientConfig cfg = config("http://s3.tidewheel.test:" + std::to_string(sMoto->port()));
    cfg.useVirtualAddressing = true;
    cfg.resolve = {std::string(kBucket) + ".s3.tidewheel.test:" + std::to_string(sMoto->port()) + ":127.0.0.1"};
    S3Client s3(creds(), cfg);
    ASSERT_TRUE(s3.putObject({kBucket, "v/x y", "", Body::fromString("virtual")}));
    auto listed = s3.listObjectsV2({kBucket, "v/", "", "", true, 0});
    ASSERT_TRUE(listed) << listed.error.message;
    ASSERT_EQ(listed.value.objects.size(), 1u);
    EXPECT_EQ(decodeListedKey(listed.value.objects[0].key), "v/x y");
    auto data = sMoto->readObject(kBucket, "v/x y");
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "virtual");
}

// TLS through a front with a certificate made here: the CA file is used, a
// wrong CA is refused while verifying and accepted without.
TEST_F(S3ClientTest, TlsVerification) {
    tw::test::TempDir dir;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string otherCert = (dir / "other.pem").string(), otherKey = (dir / "otherkey.pem").string();
    for (const auto& [c, k] : {std::make_pair(cert, key), std::make_pair(otherCert, otherKey)}) {
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                    "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                                    k + " -out " + c + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    FaultProxy front(sMoto->port(), cert, key);
    ASSERT_TRUE(front.ok());

    struct Row {
        const char* what;
        std::string caFile;
        bool verify;
        bool passes;
    };
    const Row rows[] = {
        {"right CA", cert, true, true},
        {"wrong CA", otherCert, true, false},
        {"wrong CA, no verification", otherCert, false, true},
        {"system CAs only", "", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ClientConfig cfg = config(front.endpoint());
        cfg.caFile = row.caFile;
        cfg.verifySSL = row.verify;
        S3Client s3(creds(), cfg);
        auto list = s3.listObjectsV2({kBucket, "", "", "", true, 0});
        EXPECT_EQ(static_cast<bool>(list), row.passes) << list.error.message;
        if (!row.passes) {
            EXPECT_EQ(list.error.httpStatus, 0);
        }
    }
}

// Requests go through the configured proxy with its credentials; without
// one, the proxy variables of the environment are not read.
TEST_F(S3ClientTest, ProxyComesFromTheConfigurationOnly) {
    FaultProxy proxy(sMoto->port());
    ASSERT_TRUE(proxy.ok());
    {
        ClientConfig cfg = config(sMoto->endpoint());
        cfg.proxyHost = "127.0.0.1";
        cfg.proxyPort = proxy.port();
        cfg.proxyUserName = "puser";
        cfg.proxyPassword = "ppass-secret";
        S3Client s3(creds(), cfg);
        ASSERT_TRUE(s3.putObject({kBucket, "via-proxy", "", Body::fromString("p")}));
        std::vector<std::string> auth;
        EXPECT_EQ(proxy.takeRequestCount(&auth), 1);
        // "Basic " + base64("puser:ppass-secret")
        EXPECT_EQ(auth, std::vector<std::string>{"Basic cHVzZXI6cHBhc3Mtc2VjcmV0"});
    }
    {
        const std::string viaEnv = "http://127.0.0.1:" + std::to_string(proxy.port());
        ::setenv("http_proxy", viaEnv.c_str(), 1);
        ::setenv("HTTP_PROXY", viaEnv.c_str(), 1);
        ::setenv("ALL_PROXY", viaEnv.c_str(), 1);
        auto s3 = client();
        auto got = s3->getObject({kBucket, "via-proxy", ""});
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        ::unsetenv("ALL_PROXY");
        ASSERT_TRUE(got);
        EXPECT_EQ(proxy.takeRequestCount(), 0);
    }
}

// No secret, session token, proxy password or signature reaches an error
// text or the log, whatever fails.
TEST_F(S3ClientTest, SecretsStayOutOfErrorsAndLogs) {
    tw::test::DebugCapture capture;
    const std::string secret = "SECRETsecretSECRET/+=";
    const std::string token = "TOKENtokenTOKEN";
    const std::string proxyPassword = "PROXYpasswordPROXY";
    std::vector<Error> errors;
    {
        // Refused by the service.
        ASSERT_TRUE(sMoto->setAuthChecking(true));
        S3Client s3({"AKIAUNKNOWNKEY000000", secret, token}, config(sMoto->endpoint()));
        errors.push_back(s3.listObjectsV2({kBucket, "", "", "", true, 0}).error);
        errors.push_back(s3.putObject({kBucket, "x", "", Body::fromString("x")}).error);
        ASSERT_TRUE(sMoto->setAuthChecking(false));
    }
    {
        // A proxy that is not there.
        ClientConfig cfg = config(sMoto->endpoint());
        cfg.proxyHost = "127.0.0.1";
        cfg.proxyPort = 1;
        cfg.proxyUserName = "u";
        cfg.proxyPassword = proxyPassword;
        S3Client s3({"AKIAUNKNOWNKEY000000", secret, token}, cfg);
        errors.push_back(s3.getObject({kBucket, "x", ""}).error);
    }
    {
        // A server that is not there.
        S3Client s3({"AKIAUNKNOWNKEY000000", secret, token}, config("http://127.0.0.1:1"));
        errors.push_back(s3.deleteObject({kBucket, "x"}).error);
    }
    std::vector<std::string> texts = capture.texts();
    for (const auto& e : errors) texts.push_back(e.code + " " + e.message);
    EXPECT_EQ(errors.size(), 4u);
    for (const auto& e : errors) EXPECT_FALSE(e.code.empty() && e.message.empty());
    for (const auto& text : texts) {
        for (const std::string& forbidden : {secret, token, proxyPassword, std::string("Signature="),
                                             std::string("Authorization")}) {
            EXPECT_EQ(text.find(forbidden), std::string::npos) << text;
        }
    }
}

// One client serves many threads at once with fewer connections than
// threads; every object arrives intact.
TEST_F(S3ClientTest, SharedByManyThreads) {
    ClientConfig cfg = config(sMoto->endpoint());
    cfg.maxConnections = 3;
    S3Client s3(creds(), cfg);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
                const std::string data = pattern(3000 + t * 100 + i, t * 10 + i);
                if (!s3.putObject({kBucket, key, "", Body::fromString(data)})) ++failures;
                auto got = s3.getObject({kBucket, key, ""});
                if (!got || got.value.body != data) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto keys = sMoto->listKeys(kBucket);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 32u);
}

TEST(MotoFixture, StartsResetsAndAnswersTheOracle) {
    MotoServer moto;
    ASSERT_TRUE(moto.ok());
    ASSERT_TRUE(moto.reset());
    ASSERT_TRUE(moto.makeBucket("bkt1"));
    ASSERT_TRUE(moto.putObject("bkt1", "dir/\xc3\xa9 x+%41", std::string("a\0b", 3)));
    auto body = moto.readObject("bkt1", "dir/\xc3\xa9 x+%41");
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, std::string("a\0b", 3));
    auto keys = moto.listKeys("bkt1");
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, std::vector<std::string>{"dir/\xc3\xa9 x+%41"});
    auto uploads = moto.listMultipartUploads("bkt1");
    ASSERT_TRUE(uploads);
    EXPECT_TRUE(uploads->empty());
    ASSERT_TRUE(moto.reset());
    EXPECT_FALSE(moto.readObject("bkt1", "dir/\xc3\xa9 x+%41"));
}

// The oracle's snippets share one python3 child; each must still behave as
// if it ran in a python3 of its own.
TEST(MotoFixture, OracleSnippetsRunAsOnTheirOwn) {
    MotoServer moto;
    ASSERT_TRUE(moto.ok());
    struct Case {
        const char* snippet;
        int status;
        const char* output; // contained in the output
    };
    const Case cases[] = {
        {"print('plain')", 0, "plain\n"},
        {"import sys\nprint('a', flush=True)\nsys.stdout.buffer.write(b'\\x00b\\n')\nprint('c', file=sys.stderr)", 0,
         "a\n"},
        {"leaked = 1", 0, ""},
        {"print('leaked' in globals())", 0, "False"},
        {"raise ValueError('boom')", 1, "ValueError: boom"},
        {"import sys\nsys.exit(3)", 3, ""},
        {"import sys\nsys.exit('why')", 1, "why"},
        {"import os\nos._exit(4)", 4, ""},                     // the child itself ends
        {"s3.create_bucket(Bucket='after')\nprint('ok')", 0, "ok"}, // a new child takes over
        {"s3.head_bucket(Bucket='after')", 0, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(moto.python(c.snippet, &out), c.status) << c.snippet << "\n" << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << c.snippet << "\n" << out;
    }
    // Text and binary output keep their order; stderr is captured as well.
    std::string out;
    ASSERT_EQ(moto.python(cases[1].snippet, &out), 0);
    EXPECT_EQ(out, std::string("a\n\0b\nc\n", 7));
}

} // namespace
