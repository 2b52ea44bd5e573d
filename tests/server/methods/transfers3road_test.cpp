// The road of a transfer out of a bucket, walked entirely through the API
// between two real servers: a moto bucket is the owner's "s3" sandbox root
// on A (127.0.0.2), given in the server state written before A's first
// start; the owner builds a manifest of a prefix of that root, defines a
// destination to B (127.0.0.3) and creates the transfer with the name and
// password of B's receiving user. B's files must be byte-identical to the
// objects boto3 put.

#include "tests/server/methods/transfersupport.h"
#include "tests/support/MotoServer.h"

#include <sys/stat.h>

#include <map>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::MotoServer;
using tw::test::TempDir;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twsr"));

constexpr const char* kBucket = "twroad";
// The size of the chunks the object-storage cache fetches: objects on
// either side of it make chunk boundaries fall inside and at the end of
// an object.
constexpr size_t kChunk = 5242880;

// Objects under "road/" (nested, empty, around a chunk) and one beside the
// prefix that must stay behind.
const std::vector<TreeFile>& roadObjects() {
    static const std::vector<TreeFile> objects = {
        {"top.bin", 1},
        {"empty.dat", 0},
        {"a/one.bin", 4097},
        {"a/b/two.bin", 300000},
        {"a/b/c/three.bin", kChunk + 17},
    };
    return objects;
}

class TransferS3RoadTest : public tw::test::ApiServingSuite {
protected:
    static void SetUpTestSuite() {
        tw::test::ApiServingSuite::SetUpTestSuite();
        sMoto = std::make_unique<MotoServer>();
    }
    static void TearDownTestSuite() {
        sMoto.reset();
        tw::test::ApiServingSuite::TearDownTestSuite();
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        ASSERT_TRUE(sMoto && sMoto->ok()) << "moto did not start";
        ASSERT_TRUE(sMoto->reset());
        ASSERT_TRUE(sMoto->makeBucket(kBucket));
        openToAll(mDir.path());
    }

    // The owner's sandbox: one S3 root named "s3" on the whole bucket,
    // reached over plain HTTP in path style, in the stored form of the
    // server state.
    static std::string ownerS3Mapping() {
        return R"("sandboxMappings": {")" + sAccounts.owner.name +
               R"(": {"s3": {"type": "S3", "bucketName": ")" + kBucket +
               R"(", "scheme": "http", "region": ")" + MotoServer::kRegion + R"(", "endpointOverride": ")" +
               sMoto->hostPort() + R"(", "useVirtualAdressing": false, "accessKeyId": ")" + MotoServer::kAccessKey +
               R"(", "secretKey": ")" + MotoServer::kSecretKey + R"(", "path": "/"}}})";
    }

    // Puts every object with its deterministic content; the contents by key.
    static std::map<std::string, std::string> putObjects(const std::string& prefix,
                                                         const std::vector<TreeFile>& objects, uint32_t seed) {
        std::map<std::string, std::string> put;
        for (const TreeFile& object : objects) {
            const std::string data = bytesOf(object.size, seed++);
            EXPECT_TRUE(sMoto->putObject(kBucket, prefix + object.relative, data)) << object.relative;
            put[object.relative] = data;
        }
        return put;
    }

    boost::filesystem::path receiveDir(const std::string& name) {
        const boost::filesystem::path dir = mDir.path() / name;
        boost::filesystem::create_directories(dir);
        EXPECT_EQ(::chown(dir.c_str(), sAccounts.recv.uid, static_cast<gid_t>(-1)), 0);
        return dir;
    }

    static inline std::unique_ptr<MotoServer> sMoto;
    TempDir mDir;
};

// Encrypted (B's key pinned) and plain (a sender without keys to a
// receiver working in clear).
TEST_F(TransferS3RoadTest, BucketPrefixArrivesIdenticalAtTheReceiver) {
    const std::map<std::string, std::string> objects = putObjects("road/", roadObjects(), 7);
    ASSERT_TRUE(sMoto->putObject(kBucket, "roadside.bin", "beside the prefix"));

    struct Row {
        const char* name;
        bool encrypted;
    };
    for (const Row row : {Row{"encrypted", true}, Row{"plain", false}}) {
        SCOPED_TRACE(row.name);
        MethodServer b;
        ASSERT_TRUE(b.start(roadReceiverOptions(row.encrypted ? std::vector<std::string>{}
                                                             : std::vector<std::string>{"--seam-recv-no-encryption"})));
        MethodServer a;
        MethodServer::Options aOptions = roadSenderOptions(
            row.encrypted ? std::vector<std::string>{}
                          : std::vector<std::string>{"--seam-no-encryption", "--seam-recv-no-encryption"});
        aOptions.extraServerState = ownerS3Mapping();
        ASSERT_TRUE(a.start(aOptions));

        auto owner = connectOver(a, sAccounts.owner);
        ASSERT_TRUE(owner);
        // The manifest walks the bucket: its files are the root's objects
        // under the prefix, named by the root, and nothing beside it.
        const std::string manifestId = createManifest(*owner, "s3:/road", "tree");
        ASSERT_FALSE(manifestId.empty()) << a.log();
        const Answer files = owner->call("send.getManifestFiles", R"({"manifestId":")" + manifestId + "\"}");
        ASSERT_TRUE(files.success) << files.text;
        size_t listed = 0;
        for (const q7::JsonNode* file : files.returned()["fileMappings"].elements()) {
            const std::string source = (*file)["srcPath"].text();
            EXPECT_EQ(source.rfind("s3:/road/", 0), 0u) << files.text;
            if (!(*file)["isEmptyDir"].boolValue()) ++listed;
        }
        EXPECT_EQ(listed, roadObjects().size()) << files.text;

        std::string extra;
        if (row.encrypted) {
            const std::string key = publicKeyOf(b, sAccounts.owner);
            ASSERT_FALSE(key.empty());
            extra = R"("destinationPublicKey":")" + key + R"(","authenticateDestination":true)";
        }
        const std::string destinationId = createDestination(*owner, b.host(), b.receivePorts().front(), extra);
        ASSERT_FALSE(destinationId.empty());
        const boost::filesystem::path into = receiveDir(row.name);
        const std::string transferId = createTransferId(
            *owner, destinationId, manifestId,
            R"("userName":")" + sAccounts.recv.name + R"(","password":")" + sAccounts.recv.password +
                R"(","destinationPath":")" + into.string() + "\"");
        ASSERT_FALSE(transferId.empty());

        const Answer done = waitForTransfer(*owner, transferId);
        ASSERT_TRUE(done.success) << done.text;
        ASSERT_EQ(statusOf(done), "complete") << done.text << "\n" << a.log();
        for (const auto& [relative, data] : objects) {
            SCOPED_TRACE(relative);
            const boost::filesystem::path received = into / "tree" / relative;
            struct stat status {};
            ASSERT_EQ(::stat(received.c_str(), &status), 0) << received;
            EXPECT_EQ(status.st_uid, sAccounts.recv.uid);
            EXPECT_EQ(static_cast<size_t>(status.st_size), data.size());
            EXPECT_TRUE(readAll(received) == data) << "content differs: " << received;
        }
        EXPECT_FALSE(boost::filesystem::exists(into / "roadside.bin"));
        EXPECT_FALSE(boost::filesystem::exists(into / "tree" / "roadside.bin"));
    }
}

} // namespace
