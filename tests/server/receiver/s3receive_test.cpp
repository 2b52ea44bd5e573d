// Local files into a bucket between two test servers, each a process of its
// own on loopback: A sends a tree, B receives it into an S3 root of its
// receiving account (moto on loopback). boto3 reads the objects back. Also
// the ways a transfer into a bucket is interrupted: a suspension, and the
// receiving server killed and restarted.
#include "server/transfer/transferstate.h"
#include "server/transport/qivsocketsecure.h"
#include "server/runtime/atrest.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/MotoServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TransferServerProcess.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::test::EtcSandbox;

constexpr const char* kPassword = "S3-Recv-Pw-5";
constexpr const char* kBucket = "tw-landing";
// The sending server's source bucket, for transfers between buckets.
constexpr const char* kSourceBucket = "tw-source";
constexpr uint64_t kChunk = 5242880;
constexpr uint64_t kMiB = 1048576;

EtcSandbox::Account sAccount;
std::string sPrivateKey, sPublicKey;
tw::test::MotoServer* sMoto = nullptr;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    sAccount = EtcSandbox::addUser("twxs3r", kPassword);
    if (!kz::SecureSocket::generatePersistentKeys(sPrivateKey, sPublicKey)) return std::string("no key pair");
    return std::string();
}));

using Server = tw::test::TransferServerProcess;

using tw::test::Listed;
using tw::test::parseList;

std::string content(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return bytes;
}

class S3ReceiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sMoto = new tw::test::MotoServer(); }
    static void TearDownTestSuite() {
        delete sMoto;
        sMoto = nullptr;
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        ASSERT_TRUE(sMoto->ok()) << "moto server did not start";
        ASSERT_TRUE(sMoto->reset());
        ASSERT_TRUE(sMoto->makeBucket(kBucket));
        ASSERT_TRUE(sMoto->makeBucket(kSourceBucket));
        mSecret = kz::generateAtRestSecret();
        ASSERT_EQ(0, ::chmod(mDir.path().c_str(), 0755));
        mDir.write("private.key", sPrivateKey, 0600);
        mDir.write("public.key", sPublicKey, 0600);
    }

    // The test bucket is a sandbox root of its own name for the receiving
    // account.
    fs::path config(const std::string& name, uint16_t port = 0, const std::string& s3Endpoint = std::string()) {
        const fs::path credentials = mDir.write(
            "s3.credentials",
            std::string(tw::test::MotoServer::kAccessKey) + "\n" + tw::test::MotoServer::kSecretKey + "\n", 0600);
        std::string text = "{\"stateDir\":\"" + (mDir / name).string() + "\",\"atRestSecret\":\"" + mSecret +
                           "\",\"privateKeyFile\":\"" + (mDir / "private.key").string() +
                           "\",\"publicKeyFile\":\"" + (mDir / "public.key").string() + "\",\"user\":\"" +
                           sAccount.name + "\",\"password\":\"" + kPassword +
                           "\",\"saveIntervalSeconds\":1,\"port\":" + std::to_string(port) +
                           ",\"s3Buckets\":[\"" + kBucket + "\",\"" + kSourceBucket + "\"],\"s3Endpoint\":\"" + (s3Endpoint.empty() ? sMoto->hostPort() : s3Endpoint) +
                           "\",\"s3CredentialsFile\":\"" + credentials.string() + "\",\"logWarnings\":true}";
        return mDir.write(name + ".json", text, 0600);
    }

    bool start(Server& server, const std::string& name, uint16_t port = 0,
               const std::string& s3Endpoint = std::string()) {
        return server.start(config(name, port, s3Endpoint), mDir / (name + ".log"));
    }

    // The end of a server's log, for the report of a failure.
    std::string logTail(const std::string& name) {
        std::ifstream in((mDir / (name + ".log")).string());
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        return name + ".log:\n" + all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
    }

    void writeTree(const std::vector<std::pair<std::string, size_t>>& files,
                   const std::vector<std::string>& emptyDirs = {}) {
        for (size_t n = 0; n < files.size(); ++n) {
            const fs::path file = mDir / "src" / files[n].first;
            fs::create_directories(file.parent_path());
            std::ofstream(file.string(), std::ios::binary) << content(files[n].second, unsigned(n + 1));
            mFiles.push_back(files[n]);
        }
        for (const std::string& dir : emptyDirs) fs::create_directories(mDir / "src" / dir);
    }

    // A and B started, a destination on A for B, a transfer of source
    // (default: the local src directory) into the bucket under prefix; rate
    // in kbit/s (-1: unlimited).
    void startTransfer(const std::string& prefix, double rateKbps = -1, std::string source = std::string(),
                       const std::string& receiverS3Endpoint = std::string()) {
        if (source.empty()) source = (mDir / "src").string();
        ASSERT_TRUE(start(mB, "b", 0, receiverS3Endpoint)) << logTail("b");
        ASSERT_TRUE(start(mA, "a")) << logTail("a");
        std::string command = "destination 127.0.0.1 " + std::to_string(mB.port);
        if (rateKbps > 0) command += " " + std::to_string(int(rateKbps));
        const std::string destination = mA.ask(command);
        ASSERT_EQ(0u, destination.rfind("ok ", 0)) << destination;
        mDestinationId = destination.substr(3);
        const std::string created = mA.ask("create " + mDestinationId + " " + source + " " +
                                           kBucket + std::string(":/") + prefix);
        ASSERT_EQ(0u, created.rfind("ok ", 0)) << created;
        mTransferId = created.substr(3);
        mPrefix = prefix;
    }

    // The state of A's one transfer; waits for acknowledged blocks or the end.
    Listed waitUntil(const std::function<bool(const Listed&)>& condition, int timeoutMs = 180000) {
        Listed seen;
        const bool reached = tw::test::waitFor(
            [&] {
                const auto listed = parseList(mA.ask("list"));
                if (listed.size() != 1) return false;
                seen = listed[0];
                return condition(seen);
            },
            timeoutMs);
        EXPECT_TRUE(reached) << "progress " << seen.progress << ", " << seen.acked << " of " << seen.blocks << "\n"
                             << logTail("a") << logTail("b");
        return seen;
    }
    Listed waitForEnd() {
        return waitUntil([](const Listed& t) {
            return t.progress == unsigned(kz::TransferComplete) || t.progress == unsigned(kz::TransferError);
        });
    }

    // Every file of the tree is an object of the same bytes (boto3 compares
    // them with the source files), every empty directory an empty marker.
    void expectBucketHoldsTree(const std::vector<std::string>& emptyDirs = {}) {
        std::string snippet;
        std::string expected;
        auto get = [&](const std::string& key) {
            return "s3.get_object(Bucket=" + tw::test::pyStr(kBucket) + ", Key=" + tw::test::pyStr(key) +
                   ")['Body'].read()";
        };
        for (const auto& file : mFiles) {
            const std::string key = mPrefix + "/" + file.first;
            snippet += "b = " + get(key) + "\nl = open(" + tw::test::pyStr((mDir / "src" / file.first).string()) +
                       ", 'rb').read()\nprint(" + tw::test::pyStr(key) +
                       ", 'same' if b == l else 'differs: %d of %d bytes' % (len(b), len(l)))\n";
            expected += key + " same\n";
        }
        for (const std::string& dir : emptyDirs) {
            const std::string key = mPrefix + "/" + dir + "/";
            snippet += "print(" + tw::test::pyStr(key) + ", len(" + get(key) + "))\n";
            expected += key + " 0\n";
        }
        std::string out;
        EXPECT_EQ(0, sMoto->python(snippet, &out)) << out;
        EXPECT_EQ(out, expected);
    }

    std::vector<std::string> multipartUploads() {
        const auto uploads = sMoto->listMultipartUploads(kBucket);
        EXPECT_TRUE(uploads.has_value());
        return uploads.value_or(std::vector<std::string>{"<boto3 failed>"});
    }

    tw::test::TempDir mDir;
    std::string mSecret;
    Server mA, mB;
    std::string mDestinationId, mTransferId, mPrefix;
    std::vector<std::pair<std::string, size_t>> mFiles;
};

// The sizes around the part limits, small files, an empty file and empty
// directories arrive byte-identical; no multipart upload is left.
TEST_F(S3ReceiveTest, TreeArrivesByteIdentical) {
    const std::vector<std::string> emptyDirs = {"empty-dir", "a/b/deep-empty"};
    writeTree({{"zero", 0},
               {"one", 1},
               {"a/exact", kChunk},
               {"a/over", kChunk + 1},
               {"a/b/twelve", 12 * kMiB + 1},
               {"a/small-1", 300},
               {"a/small-2", 4097}},
              emptyDirs);
    ASSERT_NO_FATAL_FAILURE(startTransfer("tree"));
    const Listed end = waitForEnd();
    ASSERT_EQ(unsigned(kz::TransferComplete), end.progress) << logTail("a") << logTail("b");
    expectBucketHoldsTree(emptyDirs);
    EXPECT_TRUE(multipartUploads().empty());
    EXPECT_FALSE(fs::exists(fs::path("/tree"))) << "an S3 path was created on the receiver's disk";
    EXPECT_TRUE(mA.terminate());
    EXPECT_TRUE(mB.terminate());
}

// Suspended in the middle of a multipart upload and resumed: the resumed
// session offers the receiver the blocks it acknowledged, but an object
// cannot be continued, so the receiver refuses the resume ("Transfer cannot
// be resumed") and the sender starts again from block 0, its acknowledged
// count falling back. The transfer completes with the objects intact; the
// superseded session's upload is aborted, so no multipart upload is left.
TEST_F(S3ReceiveTest, SuspendAndResumeMidUploadStartsAgainFromBlockZero) {
    writeTree({{"big", 12 * kMiB + 1}, {"small", 10}});
    ASSERT_NO_FATAL_FAILURE(startTransfer("suspended", 16000));
    const Listed suspendedAt = waitUntil([](const Listed& t) { return t.acked > (6 * kMiB) / 256; });
    ASSERT_NE(unsigned(kz::TransferComplete), suspendedAt.progress) << "ended before the suspension";
    ASSERT_EQ("ok", mA.ask("suspend " + mTransferId));
    ASSERT_EQ("ok", mA.ask("resume " + mTransferId));
    // The refusal clears what the sender counted as received; the new
    // start takes seconds at this rate to come back to the old count.
    const Listed restarted = waitUntil([&](const Listed& t) {
        return t.acked < suspendedAt.acked || t.progress == unsigned(kz::TransferComplete) ||
               t.progress == unsigned(kz::TransferError);
    });
    EXPECT_LT(restarted.acked, suspendedAt.acked) << "the sender did not start again";
    const Listed end = waitForEnd();
    ASSERT_EQ(unsigned(kz::TransferComplete), end.progress) << logTail("a") << logTail("b");
    expectBucketHoldsTree();
    EXPECT_TRUE(multipartUploads().empty()) << logTail("b");
    const std::string log = tw::test::readFile(mDir / "a.log");
    EXPECT_NE(std::string::npos, log.find("Resetting transfer since resuming is not supported.")) << logTail("a");
    EXPECT_TRUE(mA.terminate());
    EXPECT_TRUE(mB.terminate());
}

// The receiving server killed (-9) in the middle of a multipart upload and
// restarted on its port: the transfer completes, and no multipart upload is
// left but those the killed process had open.
TEST_F(S3ReceiveTest, ReceiverKilledMidUploadAndRestarted) {
    writeTree({{"big", 12 * kMiB + 1}});
    ASSERT_NO_FATAL_FAILURE(startTransfer("killed", 16000));
    waitUntil([](const Listed& t) { return t.acked > (6 * kMiB) / 256; });
    ASSERT_TRUE(tw::test::waitFor([&] { return !multipartUploads().empty(); }, 60000))
        << "no multipart upload open before the kill";
    const uint16_t port = mB.port;
    mB.kill();
    const std::vector<std::string> left = multipartUploads();

    ASSERT_TRUE(start(mB, "b", port)) << logTail("b");
    const Listed end = waitForEnd();
    ASSERT_EQ(unsigned(kz::TransferComplete), end.progress) << logTail("a") << logTail("b");
    expectBucketHoldsTree();
    EXPECT_LE(multipartUploads().size(), left.size()) << "the restarted receiver left a multipart upload";
    EXPECT_TRUE(mA.terminate());
    EXPECT_TRUE(mB.terminate());
}

// The sending server killed (-9) in the middle of a multipart upload and
// restarted on its state directory. The receiver never confirms a
// checkpoint into a bucket, so the restored transfer holds no flushed
// blocks: it offers no resume, starts again from block 0 and completes. The
// receiver's superseded session aborts its upload once it times out, so no
// multipart upload is left.
TEST_F(S3ReceiveTest, SenderKilledMidUploadStartsAgainFromBlockZero) {
    writeTree({{"big", 12 * kMiB + 1}, {"small", 10}});
    ASSERT_NO_FATAL_FAILURE(startTransfer("sender-killed", 8000));
    waitUntil([](const Listed& t) { return t.acked > (4 * kMiB) / 256; });
    ASSERT_TRUE(fs::exists(mDir / "a" / "transfers" / (mTransferId + ".json"))) << "no transfer record saved";
    const auto beforeKill = parseList(mA.ask("list"));
    ASSERT_EQ(1u, beforeKill.size());
    ASSERT_LT(beforeKill[0].acked, beforeKill[0].blocks) << "every block was sent before the kill";
    mA.kill();
    const size_t killedLog = tw::test::readFile(mDir / "a.log").size();

    ASSERT_TRUE(start(mA, "a")) << logTail("a");
    const auto restored = parseList(mA.ask("list"));
    ASSERT_EQ(1u, restored.size());
    EXPECT_EQ(0u, restored[0].acked) << "the restored transfer counts blocks the bucket does not hold";
    const Listed end = waitForEnd();
    ASSERT_EQ(unsigned(kz::TransferComplete), end.progress) << logTail("a") << logTail("b");
    expectBucketHoldsTree();
    const std::string restarted = tw::test::readFile(mDir / "a.log").substr(killedLog);
    EXPECT_EQ(std::string::npos, restarted.find("Rewinding transfer to last checkpoint")) << logTail("a");
    EXPECT_TRUE(tw::test::waitFor([&] { return multipartUploads().empty(); }, 150000)) << logTail("b");
    EXPECT_TRUE(mA.terminate());
    EXPECT_TRUE(mB.terminate());
}

// Objects of one bucket into another, between the two servers: A reads
// them through its download cache, B uploads them.
TEST_F(S3ReceiveTest, BucketToBucket) {
    writeTree({{"one", 1}, {"over", kChunk + 1}, {"d/small", 3000}});
    std::string snippet;
    for (const auto& file : mFiles)
        snippet += "s3.put_object(Bucket=" + tw::test::pyStr(kSourceBucket) + ", Key=" +
                   tw::test::pyStr("from/" + file.first) + ", Body=open(" +
                   tw::test::pyStr((mDir / "src" / file.first).string()) + ", 'rb').read())\n";
    ASSERT_EQ(0, sMoto->python(snippet));
    ASSERT_NO_FATAL_FAILURE(startTransfer("copy", -1, std::string("s3://") + kSourceBucket + "/from"));
    const Listed end = waitForEnd();
    ASSERT_EQ(unsigned(kz::TransferComplete), end.progress) << logTail("a") << logTail("b");
    expectBucketHoldsTree();
    EXPECT_TRUE(multipartUploads().empty());
    EXPECT_TRUE(mA.terminate());
    EXPECT_TRUE(mB.terminate());
}

} // namespace
