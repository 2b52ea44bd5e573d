// Transfers out of a bucket between two test servers on loopback: server A
// lists a prefix of a moto bucket, reads its objects through the
// object-storage download cache and sends them to server B, which writes
// local files. boto3 puts the objects from local files; what B wrote must
// equal those files byte for byte.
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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::test::EtcSandbox;
using tw::test::MotoServer;

constexpr const char* kPassword = "S3-Xfer-Pw-5";
constexpr const char* kBucket = "twsrc";
constexpr uint64_t kChunk = 5242880;

EtcSandbox::Account sAccount;
std::string sPrivateKey, sPublicKey;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    sAccount = EtcSandbox::addUser("tws3x", kPassword);
    if (!kz::SecureSocket::generatePersistentKeys(sPrivateKey, sPublicKey)) return std::string("no key pair");
    return std::string();
}));

using Server = tw::test::TransferServerProcess;

// The progress state of the one transfer that "list" reports; -1 when the
// answer lists none or several.
int progressOfOnlyTransfer(const std::string& answer) {
    std::istringstream in(answer);
    std::string word, entry;
    in >> word;
    if (word != "ok" || !(in >> entry) || (in >> word)) return -1;
    std::replace(entry.begin(), entry.end(), '/', ' ');
    std::istringstream fields(entry);
    std::string destinationId, transferId;
    int progress = -1;
    fields >> destinationId >> transferId >> progress;
    return progress;
}

// The blocks acknowledged of the one transfer that "list" reports; 0 when
// the answer lists none or several.
unsigned long long ackedOfOnlyTransfer(const std::string& answer) {
    std::istringstream in(answer);
    std::string word, entry;
    in >> word;
    if (word != "ok" || !(in >> entry) || (in >> word)) return 0;
    std::replace(entry.begin(), entry.end(), '/', ' ');
    std::istringstream fields(entry);
    std::string destinationId, transferId;
    int progress = -1;
    unsigned long long acked = 0;
    fields >> destinationId >> transferId >> progress >> acked;
    return acked;
}

// Bytes that differ at every offset and between seeds, so that a shifted or
// misplaced range shows.
std::string content(uint64_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return bytes;
}

class S3TransfersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sMoto = new MotoServer(); }
    static void TearDownTestSuite() {
        delete sMoto;
        sMoto = nullptr;
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        ASSERT_TRUE(sMoto && sMoto->ok()) << "moto did not start";
        ASSERT_TRUE(sMoto->reset());
        ASSERT_TRUE(sMoto->makeBucket(kBucket));
        mSecret = kz::generateAtRestSecret();
        // The receiving account walks down to its target directory.
        ASSERT_EQ(0, ::chmod(mDir.path().c_str(), 0755));
        mDir.write("private.key", sPrivateKey, 0600);
        mDir.write("public.key", sPublicKey, 0600);
        mDir.write("s3.credentials", std::string(MotoServer::kAccessKey) + "\n" + MotoServer::kSecretKey + "\n", 0600);
        fs::create_directories(mDir / "objects");
        mDestination = mDir / "dst";
        fs::create_directories(mDestination);
        ASSERT_EQ(0, ::chown(mDestination.c_str(), sAccount.uid, sAccount.gid));
    }

    fs::path config(const std::string& name, uint16_t port = 0) {
        std::string text = "{\"stateDir\":\"" + (mDir / name).string() + "\",\"atRestSecret\":\"" + mSecret +
                           "\",\"privateKeyFile\":\"" + (mDir / "private.key").string() +
                           "\",\"publicKeyFile\":\"" + (mDir / "public.key").string() + "\",\"user\":\"" +
                           sAccount.name + "\",\"password\":\"" + kPassword + "\",\"port\":" +
                           std::to_string(port) + ",\"s3Buckets\":[\"" + kBucket + "\"],\"s3Endpoint\":\"" +
                           sMoto->hostPort() + "\",\"s3CredentialsFile\":\"" +
                           (mDir / "s3.credentials").string() + "\",\"logWarnings\":true}";
        return mDir.write(name + ".json", text, 0600);
    }

    bool start(Server& server, const std::string& name, uint16_t port = 0) {
        return server.start(config(name, port), mDir / (name + ".log"));
    }

    std::string logTail(const std::string& name) {
        const std::string all = tw::test::readFile(mDir / (name + ".log"));
        return name + ".log:\n" + all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
    }

    // Puts key with the bytes of a local file through boto3, keeping the
    // file as the expected content.
    void putObject(const std::string& key, const std::string& bytes) {
        const fs::path file = mDir.write("objects/" + std::to_string(mObjects.size()), bytes);
        mObjects[key] = file;
        ASSERT_EQ(0, sMoto->python("s3.put_object(Bucket=" + tw::test::pyStr(kBucket) + ", Key=" +
                                   tw::test::pyStr(key) + ", Body=open(" + tw::test::pyStr(file.string()) +
                                   ", 'rb').read())"))
            << key;
    }

    // A to B: "create" from the bucket prefix into the destination
    // directory, the connection capped at rateKbps kbit/s when given;
    // returns the create answer.
    std::string create(Server& a, uint16_t receiverPort, const std::string& prefix, bool skip = false,
                       int rateKbps = -1) {
        std::string command = "destination 127.0.0.1 " + std::to_string(receiverPort);
        if (rateKbps > 0) command += " " + std::to_string(rateKbps);
        const std::string destination = a.ask(command);
        if (destination.rfind("ok ", 0) != 0) return destination;
        return a.ask("create " + destination.substr(3) + " s3://" + kBucket + "/" + prefix + " " +
                     mDestination.string() + (skip ? " skip" : ""));
    }

    // Waits until the one transfer of A ends; its progress state.
    int waitForEnd(Server& a) {
        int progress = -1;
        tw::test::waitFor(
            [&] {
                progress = progressOfOnlyTransfer(a.ask("list"));
                return progress == int(kz::TransferComplete) || progress == int(kz::TransferError);
            },
            180000);
        return progress;
    }

    // Every object put under prefix (but directory markers) arrived at its
    // relative path with the bytes boto3 put.
    void expectObjectsArrived(const std::string& prefix, const std::string& except = "") {
        for (const auto& [key, file] : mObjects) {
            // Directory markers are checked as directories by the tests.
            if (key.rfind(prefix, 0) != 0 || key == except || key.back() == '/') continue;
            const fs::path received = mDestination / key.substr(prefix.size());
            ASSERT_TRUE(fs::is_regular_file(received)) << key;
            EXPECT_EQ(fs::file_size(file), fs::file_size(received)) << key;
            EXPECT_TRUE(tw::test::readFile(file) == tw::test::readFile(received)) << key << " differs";
        }
    }

    static MotoServer* sMoto;
    tw::test::TempDir mDir;
    std::string mSecret;
    fs::path mDestination;
    std::map<std::string, fs::path> mObjects;
};

MotoServer* S3TransfersTest::sMoto = nullptr;

// A tree with empty objects and directory markers: files, empty files and
// empty directories all arrive, and the markers of directories that hold
// objects add nothing of their own. Objects beside the prefix stay out.
TEST_F(S3TransfersTest, TreeWithEmptyObjectsAndDirectoryMarkers) {
    putObject("tree/a.txt", content(1000, 1));
    putObject("tree/empty", "");
    putObject("tree/sub/", "");
    putObject("tree/sub/b.bin", content(300000, 2));
    putObject("tree/sub/deeper/empty.txt", "");
    putObject("tree/marker/", "");
    putObject("tree/marker/inner/", "");
    putObject("treeside.txt", content(10, 3));

    Server b, a;
    ASSERT_TRUE(start(b, "b")) << logTail("b");
    ASSERT_TRUE(start(a, "a")) << logTail("a");
    const std::string created = create(a, b.port, "tree");
    ASSERT_EQ(0u, created.rfind("ok ", 0)) << created;
    ASSERT_EQ(int(kz::TransferComplete), waitForEnd(a)) << logTail("a") << logTail("b");

    expectObjectsArrived("tree/");
    EXPECT_EQ(0u, fs::file_size(mDestination / "empty"));
    EXPECT_EQ(0u, fs::file_size(mDestination / "sub" / "deeper" / "empty.txt"));
    EXPECT_TRUE(fs::is_directory(mDestination / "marker" / "inner"));
    EXPECT_TRUE(fs::is_empty(mDestination / "marker" / "inner"));
    EXPECT_FALSE(fs::exists(mDestination / "treeside.txt"));
}

// Objects around the 5 MiB chunk: many small objects that share the first
// chunk, then objects of exactly one chunk and one byte either side, so
// that chunk boundaries fall at an object's start, end and middle.
TEST_F(S3TransfersTest, SmallObjectsSharingAChunkAndChunkSizedObjects) {
    for (unsigned n = 0; n < 60; ++n) putObject("set/small/" + std::to_string(n), content(1 + n * 997, 10 + n));
    putObject("set/exact", content(kChunk, 100));
    putObject("set/minus", content(kChunk - 1, 101));
    putObject("set/plus", content(kChunk + 1, 102));

    Server b, a;
    ASSERT_TRUE(start(b, "b")) << logTail("b");
    ASSERT_TRUE(start(a, "a")) << logTail("a");
    const std::string created = create(a, b.port, "set/");
    ASSERT_EQ(0u, created.rfind("ok ", 0)) << created;
    ASSERT_EQ(int(kz::TransferComplete), waitForEnd(a)) << logTail("a") << logTail("b");
    expectObjectsArrived("set/");
}

// An object deleted after the scan: with skipping on, the transfer goes
// on, the others arrive intact and the missing object's bytes arrive as
// zeros; without it, the transfer fails. The receiver starts only after the
// deletion, so no byte of the object can have been fetched before it.
TEST_F(S3TransfersTest, ObjectDeletedAfterTheScan) {
    putObject("skip/first.bin", content(70000, 20));
    putObject("skip/gone.bin", content(50000, 21));
    putObject("skip/last.bin", content(kChunk + 12345, 22));

    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skipping" : "not skipping");
        const std::string a1 = skip ? "a1" : "a2", b1 = skip ? "b1" : "b2";
        if (!skip) {
            fs::remove_all(mDestination);
            fs::create_directories(mDestination);
            ASSERT_EQ(0, ::chown(mDestination.c_str(), sAccount.uid, sAccount.gid));
            putObject("skip/gone.bin", content(50000, 21));
        }
        const uint16_t receiverPort = tw::test::freePort(SOCK_DGRAM);
        ASSERT_NE(0, receiverPort);
        Server a, b;
        ASSERT_TRUE(start(a, a1)) << logTail(a1);
        const std::string created = create(a, receiverPort, "skip/", skip);
        ASSERT_EQ(0u, created.rfind("ok ", 0)) << created;
        ASSERT_EQ(0,
                  sMoto->python("s3.delete_object(Bucket=" + tw::test::pyStr(kBucket) + ", Key='skip/gone.bin')"));
        ASSERT_TRUE(start(b, b1, receiverPort)) << logTail(b1);

        if (!skip) {
            EXPECT_EQ(int(kz::TransferError), waitForEnd(a)) << logTail(a1) << logTail(b1);
            continue;
        }
        ASSERT_EQ(int(kz::TransferComplete), waitForEnd(a)) << logTail(a1) << logTail(b1);
        expectObjectsArrived("skip/", "skip/gone.bin");
        const fs::path gone = mDestination / "gone.bin";
        ASSERT_TRUE(fs::is_regular_file(gone));
        EXPECT_TRUE(std::string(50000, '\0') == tw::test::readFile(gone)) << "the skipped object is not all zeros";
    }
}

// Suspended while it reads the middle of a multi-chunk object and resumed:
// the new session offers the receiver the blocks it acknowledged, the
// receiver keeps them, and the sender goes on reading the object from
// where it stopped, not from its first chunk. The files arrive intact.
TEST_F(S3TransfersTest, SuspendedMidTransferAndResumed) {
    putObject("pause/big", content(3 * kChunk + 4321, 30));
    putObject("pause/small", content(5000, 31));

    Server b, a;
    ASSERT_TRUE(start(b, "b")) << logTail("b");
    ASSERT_TRUE(start(a, "a")) << logTail("a");
    const std::string created = create(a, b.port, "pause/", false, 16000);
    ASSERT_EQ(0u, created.rfind("ok ", 0)) << created;
    const std::string transferId = created.substr(3);

    // Into the second chunk of the big object.
    const unsigned long long into = (kChunk + kChunk / 2) / 256;
    ASSERT_TRUE(tw::test::waitFor([&] { return ackedOfOnlyTransfer(a.ask("list")) > into; }, 120000))
        << logTail("a") << logTail("b");
    ASSERT_NE(int(kz::TransferComplete), progressOfOnlyTransfer(a.ask("list"))) << "ended before the suspension";
    ASSERT_EQ("ok", a.ask("suspend " + transferId));
    ASSERT_EQ("ok", a.ask("resume " + transferId));
    ASSERT_EQ(int(kz::TransferComplete), waitForEnd(a)) << logTail("a") << logTail("b");
    expectObjectsArrived("pause/");

    // The receiver took the offered blocks: the sender resumed on them
    // rather than being told to start again.
    const std::string log = tw::test::readFile(mDir / "a.log");
    EXPECT_NE(std::string::npos, log.find("Resuming transfer.")) << logTail("a");
    EXPECT_EQ(std::string::npos, log.find("Resetting transfer since resuming is not supported.")) << logTail("a");
    EXPECT_TRUE(a.terminate());
    EXPECT_TRUE(b.terminate());
}

// The sending server killed (-9) while it reads the middle of a multi-chunk
// object, after a checkpoint was saved, and restarted on its state
// directory: the restored transfer rewinds to its checkpoint, reads the
// rest of the object from the bucket and completes byte-identical.
TEST_F(S3TransfersTest, SenderKilledMidTransferAndRestarted) {
    putObject("kill/big", content(3 * kChunk + 4321, 40));
    putObject("kill/small", content(5000, 41));
    putObject("kill/sub/other", content(kChunk / 3, 42));

    Server b, a;
    ASSERT_TRUE(start(b, "b")) << logTail("b");
    ASSERT_TRUE(start(a, "a")) << logTail("a");
    const std::string created = create(a, b.port, "kill/", false, 16000);
    ASSERT_EQ(0u, created.rfind("ok ", 0)) << created;
    const std::string transferId = created.substr(3);

    const unsigned long long into = (kChunk + kChunk / 2) / 256;
    ASSERT_TRUE(tw::test::waitFor([&] { return ackedOfOnlyTransfer(a.ask("list")) > into; }, 120000))
        << logTail("a") << logTail("b");
    // Two saves after that point: checkpoints are asked for every second,
    // so the second save holds a confirmed one past the first chunk.
    const fs::path record = mDir / "a" / "transfers" / (transferId + ".json");
    for (int save = 0; save < 2; ++save) {
        ASSERT_TRUE(tw::test::waitFor([&] { return fs::exists(record); }, 30000));
        const auto before = fs::last_write_time(record);
        ASSERT_TRUE(tw::test::waitFor([&] { return fs::last_write_time(record) != before; }, 30000));
    }
    ASSERT_NE(int(kz::TransferComplete), progressOfOnlyTransfer(a.ask("list"))) << "ended before the kill";
    a.kill();
    const size_t killedAt = tw::test::readFile(mDir / "a.log").size();

    ASSERT_TRUE(start(a, "a")) << logTail("a");
    ASSERT_EQ(int(kz::TransferComplete), waitForEnd(a)) << logTail("a") << logTail("b");
    expectObjectsArrived("kill/");

    const std::string restarted = tw::test::readFile(mDir / "a.log").substr(killedAt);
    EXPECT_NE(std::string::npos, restarted.find("Rewinding transfer to last checkpoint")) << logTail("a");
    EXPECT_TRUE(a.terminate());
    EXPECT_TRUE(b.terminate());
}

} // namespace
