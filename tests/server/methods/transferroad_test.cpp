// The road of a transfer walked entirely through the API between two real
// servers: on A (127.0.0.2, two receive ports) a user defines a destination
// to B (127.0.0.3), builds a manifest of a real tree, creates the transfer
// with the name and password of B's receiving user and waits for it; B's
// files must be byte-identical and owned by that user. Along the road:
// encrypted and plain receivers, part files on and off, suspend, resume,
// fail, delete, a destination that cannot go while it holds a transfer,
// and a server killed mid-transfer that picks the transfer up again.

#include "tests/server/methods/transfersupport.h"

#include <sys/stat.h>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::TempDir;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twtr"));

// A tree with nested directories, an empty file, files not a multiple of
// any block size, and one large enough to take several blocks.
const std::vector<TreeFile>& smallTree() {
    static const std::vector<TreeFile> files = {
        {"top.bin", 1},
        {"empty.dat", 0},
        {"a/one.bin", 4097},
        {"a/b/two.bin", 100000},
        {"a/b/c/three.bin", 1500000},
    };
    return files;
}

// About 3 MB: at the road's rate limit it runs for seconds, long enough to
// be steered (or killed) while it is sending.
const std::vector<TreeFile>& slowTree() {
    static const std::vector<TreeFile> files = {
        {"slow/one.bin", 1000000},
        {"slow/two.bin", 1000000},
        {"slow/three.bin", 1000000},
    };
    return files;
}

// kbit/s: 3 MB take about 12 s.
const char kSlowRate[] = "2000";

// The files under root that tree describes must be there, byte for byte,
// owned by the receiving user.
void expectReceived(const boost::filesystem::path& root, const boost::filesystem::path& source,
                    const std::vector<TreeFile>& files) {
    for (const TreeFile& file : files) {
        SCOPED_TRACE(file.relative);
        const boost::filesystem::path received = root / file.relative;
        struct stat status {};
        ASSERT_EQ(::stat(received.c_str(), &status), 0) << received;
        EXPECT_EQ(status.st_uid, sAccounts.recv.uid);
        EXPECT_EQ(static_cast<size_t>(status.st_size), file.size);
        EXPECT_TRUE(readAll(received) == readAll(source / file.relative)) << "content differs: " << received;
    }
}

std::string withId(const std::string& id, const std::string& more = "") {
    return R"({"transferId":")" + id + "\"" + (more.empty() ? "" : "," + more) + "}";
}

// Whether text occurs in any file under dir. The server keeps running while
// this looks and may remove a file or folder under the walk: such a walk is
// started again, so "not found" is only said after one complete walk.
bool foundUnder(const boost::filesystem::path& dir, const std::string& text) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        boost::system::error_code error;
        boost::filesystem::recursive_directory_iterator it(dir, error), end;
        for (; !error && it != end; it.increment(error))
            if (boost::filesystem::is_regular_file(it->path()) && readAll(it->path()).find(text) != std::string::npos)
                return true;
        if (!error) return false;
    }
    ADD_FAILURE() << "no complete walk of " << dir;
    return false;
}

// A client that speaks WebSocket frames, plain from 127.0.0.1.
class WebsocketClient {
public:
    explicit WebsocketClient(const MethodServer& server) : mSocket(tw::test::rawClient(server.apiAddress())) {
        mUp = tw::test::upgradeToWebsocket(mSocket, "http://localhost");
    }
    bool up() const { return mUp; }
    // The answer, heartbeats counted and skipped.
    Answer call(const std::string& method, const std::string& parameters, int* heartbeats = nullptr) {
        if (!tw::test::sendClientFrame(mSocket, 1, tw::test::requestText(method, parameters))) return Answer();
        for (;;) {
            uint8_t opcode = 0;
            std::string payload;
            if (!tw::test::readServerFrame(mSocket, &opcode, &payload)) return Answer();
            if (payload != kz::tidewheel::kHeartbeatMessage) return tw::test::parseAnswer(payload);
            if (heartbeats) ++*heartbeats;
        }
    }

private:
    kz::TCPSocket mSocket;
    bool mUp = false;
};

class TransferRoadTest : public tw::test::ApiServingSuite {
protected:
    static void TearDownTestSuite() {
        sA.reset();
        sB.reset();
        tw::test::ApiServingSuite::TearDownTestSuite();
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        openToAll(mDir.path());
        if (sA) return;
        sB = startReceiver({});
        sA = startSender();
        ASSERT_TRUE(sA && sB);
    }

    static std::unique_ptr<MethodServer> startReceiver(const std::vector<std::string>& extra) {
        auto server = std::make_unique<MethodServer>();
        if (!server->start(roadReceiverOptions(extra))) return nullptr;
        return server;
    }
    static std::unique_ptr<MethodServer> startSender(const std::vector<std::string>& extra = {}) {
        auto server = std::make_unique<MethodServer>();
        if (!server->start(roadSenderOptions(extra))) return nullptr;
        return server;
    }

    // The owner's destination on a sender towards receiver: authenticated
    // by the receiver's key when it encrypts.
    // exclusive: a destination of its own, not the identical one an earlier
    // test of the suite made (which still holds that test's transfers).
    static std::string destinationTo(ApiClient& owner, const MethodServer& receiver, bool authenticate,
                                     bool exclusive = false) {
        std::string extra = exclusive ? R"("exclusive":true)" : "";
        if (authenticate && exclusive) extra += ",";
        if (authenticate) {
            const std::string key = publicKeyOf(receiver, sAccounts.owner);
            EXPECT_FALSE(key.empty());
            extra += R"("destinationPublicKey":")" + key + R"(","authenticateDestination":true)";
        }
        return createDestination(owner, receiver.host(), receiver.receivePorts().front(), extra);
    }

    // A directory on the receiving side that the receiving user owns.
    boost::filesystem::path receiveDir(const std::string& name) {
        const boost::filesystem::path dir = mDir.path() / name;
        boost::filesystem::create_directories(dir);
        EXPECT_EQ(::chown(dir.c_str(), sAccounts.recv.uid, static_cast<gid_t>(-1)), 0);
        return dir;
    }

    // A source tree under this test's directory.
    boost::filesystem::path sourceTree(const std::string& name, const std::vector<TreeFile>& files) {
        const boost::filesystem::path root = mDir.path() / name;
        writeTree(root, files);
        return root;
    }

    // The receiving user's credentials and where the files go.
    static std::string receiveAs(const boost::filesystem::path& into, const std::string& more = "") {
        std::string text = R"("userName":")" + sAccounts.recv.name + R"(","password":")" + sAccounts.recv.password +
                           R"(","destinationPath":")" + into.string() + "\"";
        return more.empty() ? text : text + "," + more;
    }

    static Answer waitFor(ApiClient& client, const std::string& transferId) {
        return waitForTransfer(client, transferId);
    }

    TempDir mDir;

    static inline std::unique_ptr<MethodServer> sA;
    static inline std::unique_ptr<MethodServer> sB;
};

// Encrypted (the receiver's key pinned) and plain (a sender without keys to
// a receiver working in clear), each with part files (overwrite mode 4)
// and writing in place (mode 1).
TEST_F(TransferRoadTest, TreeArrivesIdenticalAndOwnedByTheReceivingUser) {
    std::unique_ptr<MethodServer> plainA = startSender({"--seam-no-encryption", "--seam-recv-no-encryption"});
    std::unique_ptr<MethodServer> plainB = startReceiver({"--seam-recv-no-encryption"});
    ASSERT_TRUE(plainA && plainB);
    const boost::filesystem::path source = sourceTree("src", smallTree());
    auto owner = connectOver(*sA, sAccounts.owner);
    auto plainOwner = connectOver(*plainA, sAccounts.owner);
    ASSERT_TRUE(owner && plainOwner);

    struct Row {
        const char* name;
        bool encrypted;
        int overwriteMode;
    };
    for (const Row row : {Row{"encrypted-part", true, 4}, Row{"encrypted-inplace", true, 1},
                          Row{"plain-part", false, 4}, Row{"plain-inplace", false, 1}}) {
        SCOPED_TRACE(row.name);
        ApiClient& client = row.encrypted ? *owner : *plainOwner;
        const MethodServer& receiver = row.encrypted ? *sB : *plainB;
        const std::string manifestId = createManifest(client, source.string(), "tree");
        ASSERT_FALSE(manifestId.empty());
        const std::string destinationId = destinationTo(client, receiver, row.encrypted);
        ASSERT_FALSE(destinationId.empty());
        const boost::filesystem::path into = receiveDir(row.name);
        const std::string mode = "\"overwriteMode\":" + std::to_string(row.overwriteMode);
        const std::string transferId = createTransferId(client, destinationId, manifestId, receiveAs(into, mode));
        ASSERT_FALSE(transferId.empty());

        const Answer done = waitFor(client, transferId);
        ASSERT_TRUE(done.success) << done.text;
        EXPECT_EQ(done.message, "Transfer finished.");
        ASSERT_EQ(statusOf(done), "complete") << done.text;
        EXPECT_EQ(done.returned()["overwriteMode"].uintValue(), static_cast<uint64_t>(row.overwriteMode));
        EXPECT_EQ(done.returned()["transferOwner"].text(), sAccounts.recv.name);
        expectReceived(into / "tree", source, smallTree());
        // The per-file completion flags come only when asked for.
        EXPECT_EQ(getTransfer(client, transferId).returned().find("transferFileFlags"), nullptr);
        const Answer flags =
            client.call("send.getTransfer", withId(transferId, R"("getCompleteFlags":true)"));
        ASSERT_TRUE(flags.success) << flags.text;
        // (The sender has them only for transfers that track file errors.)
        if (const q7::JsonNode* fileFlags = flags.returned().find("transferFileFlags")) {
            EXPECT_EQ(fileFlags->elements().size(), smallTree().size()) << flags.text;
        }
        const Answer destination =
            client.call("send.getDestination", R"({"destinationId":")" + destinationId + "\"}");
        ASSERT_TRUE(destination.success) << destination.text;
        EXPECT_EQ(destination.returned()["encryptionEnabled"].boolValue(), row.encrypted) << destination.text;
    }
}

// A running transfer is suspended (the wait answers "suspended"), resumed
// without its rate limit and completes; another is failed, another deleted
// after suspending; a destination holding a transfer cannot be deleted.
TEST_F(TransferRoadTest, SteeringARunningTransfer) {
    auto owner = connectOver(*sA, sAccounts.owner);
    ASSERT_TRUE(owner);
    const boost::filesystem::path source = sourceTree("src", slowTree());
    const std::string manifestId = createManifest(*owner, source.string(), "tree");
    const std::string destinationId = destinationTo(*owner, *sB, true, true);
    ASSERT_FALSE(manifestId.empty());
    ASSERT_FALSE(destinationId.empty());
    const std::string slow = std::string("\"sendRateMax\":") + kSlowRate;

    const boost::filesystem::path resumedInto = receiveDir("resumed");
    const std::string resumed = createTransferId(*owner, destinationId, manifestId, receiveAs(resumedInto, slow));
    const std::string failed =
        createTransferId(*owner, destinationId, manifestId, receiveAs(receiveDir("failed"), slow));
    const std::string deleted =
        createTransferId(*owner, destinationId, manifestId, receiveAs(receiveDir("deleted"), slow));
    ASSERT_FALSE(resumed.empty() || failed.empty() || deleted.empty());

    // The destination holds transfers: it stays, and so do they.
    const Answer keep = owner->call("send.deleteDestination", R"({"destinationId":")" + destinationId + "\"}");
    EXPECT_FALSE(keep.success);
    EXPECT_EQ(keep.message, "Cannot delete destination while transfers are in progress.") << keep.text;
    EXPECT_TRUE(owner->call("send.getDestination", R"({"destinationId":")" + destinationId + "\"}").success);
    for (const std::string& id : {resumed, failed, deleted}) EXPECT_TRUE(getTransfer(*owner, id).success) << id;

    // Suspended while sending: the wait answers at once with "suspended".
    const Answer sending = pollCall(*owner, "send.getTransfer", withId(resumed), [](const Answer& a) {
        return a.success && a.returned()["bytesSent"].uintValue() > 0;
    });
    ASSERT_GT(sending.returned()["bytesSent"].uintValue(), 0u) << sending.text;
    const Answer suspend = owner->call("send.suspendTransferAsync", withId(resumed));
    ASSERT_TRUE(suspend.success) << suspend.text;
    ASSERT_TRUE(requestResult(*owner, suspend).success);
    const Answer waitSuspended = waitFor(*owner, resumed);
    ASSERT_TRUE(waitSuspended.success) << waitSuspended.text;
    EXPECT_EQ(statusOf(waitSuspended), "suspended") << waitSuspended.text;

    // Failed while sending: the answer comes before the sender acts; the
    // transfer ends in error and can then be deleted.
    const Answer fail = owner->call("send.failTransfer", withId(failed, R"("message":"given up")"));
    ASSERT_TRUE(fail.success) << fail.text;
    const Answer waitFailed = waitFor(*owner, failed);
    ASSERT_TRUE(waitFailed.success) << waitFailed.text;
    EXPECT_EQ(statusOf(waitFailed), "error") << waitFailed.text;
    const Answer deleteFailed = owner->call("send.deleteTransfer", withId(failed));
    EXPECT_TRUE(deleteFailed.success) << deleteFailed.text;

    // Deleted after suspending.
    const Answer suspendOther = owner->call("send.suspendTransferAsync", withId(deleted));
    ASSERT_TRUE(suspendOther.success) << suspendOther.text;
    ASSERT_TRUE(requestResult(*owner, suspendOther).success);
    const Answer deleteSuspended = owner->call("send.deleteTransfer", withId(deleted));
    ASSERT_TRUE(deleteSuspended.success) << deleteSuspended.text;
    EXPECT_EQ(deleteSuspended.message, "Transfer deleted.");
    EXPECT_EQ(failureOf(getTransfer(*owner, deleted)), transferNotFound(deleted));

    // Resumed without a limit: it completes where it left off.
    const Answer unlimited = owner->call("send.setTransferSendRateMaxAsync", withId(resumed, R"("sendRateMax":-1)"));
    ASSERT_TRUE(unlimited.success) << unlimited.text;
    ASSERT_TRUE(requestResult(*owner, unlimited).success);
    const Answer resume = owner->call("send.resumeTransferAsync", withId(resumed));
    ASSERT_TRUE(resume.success) << resume.text;
    const Answer done = waitFor(*owner, resumed);
    ASSERT_TRUE(done.success) << done.text;
    ASSERT_EQ(statusOf(done), "complete") << done.text;
    expectReceived(resumedInto / "tree", source, slowTree());

    // Once nothing is left on it, the destination can go.
    const Answer deleteResumed = owner->call("send.deleteTransfer", withId(resumed));
    EXPECT_TRUE(deleteResumed.success) << deleteResumed.text;
    const Answer gone = owner->call("send.deleteDestination", R"({"destinationId":")" + destinationId + "\"}");
    EXPECT_TRUE(gone.success) << gone.text;

    // The receiving user's password, given with every transfer, is in no
    // log or state file of either server.
    for (const MethodServer* server : {sA.get(), sB.get()}) {
        EXPECT_EQ(server->log().find(sAccounts.recv.password), std::string::npos) << server->host();
        EXPECT_FALSE(foundUnder(server->dir(), sAccounts.recv.password)) << server->host();
    }
}

// A sender killed with SIGKILL while the transfer runs (after it has been
// saved and has passed checkpoints) lists the transfer after its restart
// and completes it.
TEST_F(TransferRoadTest, KilledSenderCompletesTheTransferAfterRestart) {
    std::unique_ptr<MethodServer> a = startSender();
    ASSERT_TRUE(a);
    auto owner = connectOver(*a, sAccounts.owner);
    ASSERT_TRUE(owner);
    const boost::filesystem::path source = sourceTree("src", slowTree());
    const std::string manifestId = createManifest(*owner, source.string(), "tree");
    const std::string destinationId = destinationTo(*owner, *sB, true);
    ASSERT_FALSE(manifestId.empty());
    ASSERT_FALSE(destinationId.empty());
    const boost::filesystem::path into = receiveDir("into");
    const std::string id = createTransferId(
        *owner, destinationId, manifestId,
        receiveAs(into, std::string("\"sendRateMax\":") + kSlowRate + ",\"checkpointFrequencySeconds\":1"));
    ASSERT_FALSE(id.empty());

    // Sending, and saved: a change queues the save of transfers, which
    // writes the transfer's own file.
    const Answer sending = pollCall(*owner, "send.getTransfer", withId(id), [](const Answer& answer) {
        return answer.success && answer.returned()["blocksAcked"].uintValue() > 0;
    });
    ASSERT_GT(sending.returned()["blocksAcked"].uintValue(), 0u) << sending.text;
    const Answer priority = owner->call("send.setTransferPriorityAsync", withId(id, R"("priority":50)"));
    ASSERT_TRUE(priority.success) << priority.text;
    ASSERT_TRUE(requestResult(*owner, priority).success);
    const boost::filesystem::path saved = a->stateDir() / "transfers" / (id + ".json");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!boost::filesystem::exists(saved) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(boost::filesystem::exists(saved)) << a->log();
    // Past at least one checkpoint, still short of the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const Answer before = getTransfer(*owner, id);
    ASSERT_TRUE(before.success) << before.text;
    ASSERT_TRUE(before.returned()["processing"].boolValue()) << "finished before the kill; slow it down: "
                                                            << before.text;

    owner.reset();
    a->kill9();
    ASSERT_TRUE(a->restart());
    owner = connectOver(*a, sAccounts.owner);
    ASSERT_TRUE(owner);
    const Answer listed = owner->call("send.getTransfers");
    ASSERT_TRUE(listed.success) << listed.text;
    bool found = false;
    for (const q7::JsonNode* entry : listed.returned().elements()) found = found || (*entry)["transferId"].text() == id;
    ASSERT_TRUE(found) << listed.text << "\n" << a->log();

    // The rest of the way without the limit.
    const Answer unlimited = owner->call("send.setTransferSendRateMaxAsync", withId(id, R"("sendRateMax":-1)"));
    ASSERT_TRUE(unlimited.success) << unlimited.text;
    const Answer done = waitFor(*owner, id);
    ASSERT_TRUE(done.success) << done.text << "\nA: " << a->log() << "\nB: " << sB->log();
    ASSERT_EQ(statusOf(done), "complete") << done.text << "\n" << a->log();
    expectReceived(into / "tree", source, slowTree());
    EXPECT_EQ(a->stop(), 0);
}

// The same road over WebSocket, from a client on the local host.
TEST_F(TransferRoadTest, RoadOverWebsocket) {
    MethodServer local;
    ASSERT_TRUE(local.start());
    WebsocketClient client(local);
    ASSERT_TRUE(client.up());
    const Answer queued = client.call("authAsync", R"({"userName":")" + sAccounts.owner.name + R"(","password":")" +
                                                       sAccounts.owner.password + "\"}");
    ASSERT_TRUE(queued.success) << queued.text;
    const Answer login = client.call("getRequestResult", "{\"requestId\":" + std::to_string(queued.requestId()) + "}");
    ASSERT_TRUE(login.success) << login.text;

    const boost::filesystem::path source = sourceTree("src", smallTree());
    const Answer manifest =
        client.call("send.createManifest", R"({"fileMappings":{")" + source.string() + R"(":"tree"}})");
    ASSERT_TRUE(manifest.success) << manifest.text;
    const std::string manifestId = manifest.returned()["manifestId"].text();
    const Answer scanned = client.call("send.waitForManifest", R"({"manifestId":")" + manifestId + "\"}");
    ASSERT_EQ(scanned.returned()["status"].text(), "complete") << scanned.text;
    const Answer destination = client.call(
        "send.createDestination", R"({"destinationAddress":")" + sB->host() + R"(","destinationPort":)" +
                                      std::to_string(sB->receivePorts().front()) + R"(,"destinationPublicKey":")" +
                                      publicKeyOf(*sB, sAccounts.owner) + R"(","authenticateDestination":true})");
    ASSERT_TRUE(destination.success) << destination.text;
    const boost::filesystem::path into = receiveDir("ws");
    const Answer created = client.call("send.createTransfer", R"({"destinationId":")" +
                                                                  destination.returned()["destinationId"].text() +
                                                                  R"(","manifestId":")" + manifestId + "\"," +
                                                                  receiveAs(into) + "}");
    ASSERT_TRUE(created.success) << created.text;
    const std::string transferId = created.returned()["transferId"].text();

    const Answer done = client.call("send.waitForTransfer", withId(transferId));
    ASSERT_TRUE(done.success) << done.text;
    ASSERT_EQ(statusOf(done), "complete") << done.text;
    expectReceived(into / "tree", source, smallTree());
    const Answer listed = client.call("send.getTransfers", "{}");
    ASSERT_TRUE(listed.success) << listed.text;
    ASSERT_EQ(listed.returned().elements().size(), 1u) << listed.text;
    EXPECT_EQ((*listed.returned().elements()[0])["transferId"].text(), transferId);
}

} // namespace
