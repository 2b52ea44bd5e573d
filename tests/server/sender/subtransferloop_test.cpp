// Sending sub-transfers end to end over loopback UDP: the driver sends real
// trees through a forwarder that drops, duplicates and reorders datagrams
// both ways (seeded; the seed is printed on failure), a scripted receiver
// writes them through the real receiving stream, and the trees must end
// byte-identical. Two kill tests: the receiver process killed mid-transfer
// and started again (a new instance: the sender falls back to its last
// confirmed checkpoint), and the driver thrown away after saving its
// checkpoint and the sub-transfer rebuilt from that checkpoint.
#include "server/manifest/manifestmaker.h"
#include "server/sender/sendertransfer.h"
#include "server/transfer/filemapper.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/user.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/ScriptedReceiver.h"
#include "tests/support/transfer/SubTransferDriver.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kz {
namespace {

namespace fs = boost::filesystem;
using tw::test::EtcSandbox;
using tw::test::ScaledClock;
using tw::test::ScriptedReceiver;
using tw::test::SubTransferDriver;
using tw::test::TempDir;
using tw::test::UdpMangler;

EtcSandbox::Account sOwner;

// The private /etc comes before any thread; the receive side's process-wide
// set-up is needed by every test here.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment(
    [] {
        ::umask(022);
        ScriptedReceiver::initProcess();
    },
    [] {
        sOwner = EtcSandbox::addUser("twloop", "loop-Pw-1");
        return std::string();
    }));

const std::string kTransferId = "5ab7c0de5ab7c0de5ab7c0de5ab7c0de";
// The sub-transfer's clock runs ten times as fast as real time: one-second
// checkpoints and five-second resend time-outs pass quickly.
constexpr uint64_t kTimeScale = 10;
constexpr uint32_t kManifestChecksums = 4;
constexpr int kTransferTimeoutMs = 30000;
constexpr uint16_t kCompletionSession = 1000;

std::string contentOf(const std::string& name, size_t size) {
    std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>()(name)));
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

// One entry of a tree: a file of a size, or an empty directory.
struct Entry {
    std::string name;
    uint64_t size = 0;
    bool dir = false;
};

std::vector<Entry> boundarySizes() {
    std::vector<Entry> entries;
    for (uint64_t size : {0ull, 1ull, 255ull, 256ull, 257ull, 65535ull, 65536ull, 65537ull, (1ull << 20) + 1})
        entries.push_back({"sizes/f" + std::to_string(size), size});
    entries.push_back({"sizes/empty/inner", 0, true});
    return entries;
}

std::vector<Entry> manySmallFiles() {
    std::vector<Entry> entries;
    for (int i = 0; i < 300; ++i)
        entries.push_back({"many/d" + std::to_string(i % 7) + "/f" + std::to_string(i), uint64_t((i * 389) % 3001)});
    for (int i = 0; i < 5; ++i) entries.push_back({"many/empty" + std::to_string(i), 0, true});
    return entries;
}

// Enough data that the transfer is still running after two checkpoints.
std::vector<Entry> killTree() {
    return {{"k/big", 6u << 20}, {"k/small", 3000}, {"k/zero", 0}, {"k/tail", 70000}};
}

// One handshake on this thread before the test's threads exist: the crypto
// library builds its shared signature objects lazily on first use, in code
// the thread sanitizer cannot see, so the first uses must not race between
// the driver's and the receiver's threads.
void warmUpSecureLayer() {
    std::string serverPrivate, serverPublic, clientPrivate, clientPublic;
    ASSERT_TRUE(SecureSocket::generatePersistentKeys(serverPrivate, serverPublic));
    ASSERT_TRUE(SecureSocket::generatePersistentKeys(clientPrivate, clientPublic));
    const NetAddress loopback(0x7F000001, 0, NetAddress::kHostOrder);
    SecureSocket server, client;
    ASSERT_TRUE(server.bind(loopback));
    ASSERT_TRUE(server.setEncryptedReceiver(serverPrivate, serverPublic, {}, MinCipherEncrypted));
    client.restrictDestination(server.boundAddress());
    ASSERT_TRUE(client.bind(loopback));
    ASSERT_TRUE(client.setEncryptedSender(clientPrivate, clientPublic, MinCipherEncrypted));
    uint8_t buffer[1500];
    ASSERT_TRUE(tw::test::waitFor([&] {
        client.service(client.destinationAddress());
        server.pollRecv(5);
        while (server.recv(buffer) != -1) {
        }
        client.pollRecv(5);
        while (client.recv(buffer) != -1) {
        }
        return !client.isSenderDisconnected();
    }));
    // Data both ways, so that every cipher path has run once.
    const uint8_t ping[8] = {};
    ASSERT_GT(client.send(ping, sizeof(ping), serverPublic, MinCipherEncrypted), 0);
    NetAddress from;
    SecureSocket::CipherData cipher{};
    ASSERT_TRUE(tw::test::waitFor([&] {
        server.pollRecv(5);
        return server.recv(buffer, &from, nullptr, nullptr, &cipher) > 0;
    }));
    ASSERT_GT(server.send(ping, sizeof(ping), from, cipher), 0);
}

// Every entry of both trees, relative, with a file's bytes; directories as
// "<dir>".
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        out[relative] = fs::is_directory(it->path()) ? std::string("<dir>") : tw::test::readFile(it->path());
    }
    return out;
}

// The receiver as a process of its own, so that it can be killed.
class ReceiverProcess {
public:
    ~ReceiverProcess() { kill(); }

    bool start(uint16_t port) {
        const std::string program = tw::test::testProgram("scripted_receiver");
        const std::string portText = std::to_string(port);
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) return false;
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::execl(program.c_str(), program.c_str(), portText.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        mStdin = toChild[1];
        // Its log lines may come first.
        std::string output;
        unsigned bound = 0;
        pollfd fd{fromChild[0], POLLIN, 0};
        while (mPid > 0 && bound == 0 && ::poll(&fd, 1, 10000) == 1) {
            char buffer[256];
            const ssize_t n = ::read(fromChild[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            output.append(buffer, size_t(n));
            for (size_t at = output.find("port "); at != std::string::npos; at = output.find("port ", at + 1))
                if ((at == 0 || output[at - 1] == '\n') && output.find('\n', at) != std::string::npos)
                    std::sscanf(output.c_str() + at, "port %u", &bound);
        }
        ::close(fromChild[0]);
        mPort = uint16_t(bound);
        return bound != 0;
    }

    void kill() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
        if (mStdin >= 0) ::close(mStdin);
        mPid = -1;
        mStdin = -1;
    }

    uint16_t port() const { return mPort; }

private:
    pid_t mPid = -1;
    int mStdin = -1;
    uint16_t mPort = 0;
};

class SubTransferLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        User::allowDowngrade();
        User::upgradeThread();
        mUser = User::createAsLocalNoPassword({});
        ASSERT_TRUE(mUser->auth(""));
    }
    void TearDown() override { User::upgradeThread(); }

    // Writes the tree under src/ and makes its manifests for dst/: one set,
    // and with part files the completion manifest that moves them into
    // place.
    ManifestMaker::TransferManifest makeTransfer(const std::vector<Entry>& entries, bool partFiles) {
        std::vector<ManifestMaker::FileData> records;
        for (const Entry& e : entries) {
            const fs::path source = mDir / ("src/" + e.name);
            if (e.dir) {
                fs::create_directories(source);
            } else {
                fs::create_directories(source.parent_path());
                mDir.write("src/" + e.name, contentOf(e.name, e.size));
            }
            records.push_back({source.string(), e.name, e.size, 1700000000000000ull, e.dir, 0});
        }
        ManifestMaker maker;
        std::string error;
        EXPECT_TRUE(maker.addFileData(records, mUser, &error)) << error;
        auto generated = maker.generateManifests((mDir / "dst").string(), "bob", "pw", "", "", "", kManifestChecksums,
                                                 partFiles ? 1 : 0, Manifest::OverwriteAlways, 0, kTransferId, {}, "",
                                                 uint64_t(0xFFFFFFFF) * 256);
        EXPECT_TRUE(generated.success()) << generated.message();
        EXPECT_EQ(generated.value().sets.size(), 1u);
        EXPECT_EQ(generated.value().completion.writeManifest.empty(), !partFiles);
        return generated.value();
    }

    // Sends one sub-transfer to its end through a driver of its own.
    // Session ids start at firstSession: sub-transfers of one sender never
    // share one.
    void sendSubTransfer(const ManifestMaker::ManifestSet& set, const NetAddress& to, const Clock& clock,
                         const ScriptedReceiver* receiver, uint16_t firstSession,
                         SubTransferDriver::Options options = {}) {
        auto transfer = build(set, clock, 1, options.privateKey.empty() ? MinCipherAny : MinCipherEncrypted);
        options.firstSession = firstSession;
        SubTransferDriver driver(*transfer, to, clock, options);
        const uint64_t completedBefore = receiver ? receiver->stats().completed : 0;
        ASSERT_TRUE(driver.start());
        const bool finished = driver.waitFinished(kTransferTimeoutMs);
        const auto sent = driver.stats();
        ASSERT_TRUE(finished) << "stalled in state " << transfer->getState() << " after " << sent.sessions
                              << " sessions, " << sent.acksProcessed << " replies applied, " << sent.acksIgnored
                              << " ignored; receiver: " << (receiver ? receiver->stats().sessions : 0)
                              << " sessions, " << (receiver ? receiver->stats().errorsSent : 0) << " errors sent, "
                              << (receiver ? receiver->stats().lastError : "");
        EXPECT_EQ(transfer->getState(), SenderTransfer::State_Complete)
            << transfer->lastErrorMessage() << " / receiver: " << (receiver ? receiver->stats().lastError : "");
        if (receiver) {
            EXPECT_TRUE(tw::test::waitFor([&] { return receiver->stats().completed == completedBefore + 1; }))
                << "the receiver got the final transfer-complete packet";
        }
    }

    // The completion manifest of a transfer with part files, after its data.
    void sendCompletion(const ManifestMaker::TransferManifest& manifests, const NetAddress& to, const Clock& clock,
                        const ScriptedReceiver* receiver = nullptr) {
        if (!manifests.completion.writeManifest.empty())
            sendSubTransfer(manifests.completion, to, clock, receiver, kCompletionSession);
    }

    std::unique_ptr<SenderTransfer> build(const ManifestMaker::ManifestSet& set, const Clock& clock,
                                          uint32_t checkpointSeconds = 1, SecureMinCipher cipher = MinCipherAny) {
        auto t = std::make_unique<SenderTransfer>(&mMapper, nullptr, set, TransferFlag_FileData, checkpointSeconds,
                                                  cipher, mUser, clock);
        EXPECT_FALSE(t->hasError()) << t->lastErrorMessage();
        return t;
    }

    // Random drop, duplication and reordering both ways.
    static void mangle(UdpMangler& mangler) {
        const UdpMangler::Faults faults{0.03, 0.02, 0.03};
        mangler.setRandomFaults(UdpMangler::chooseSeed(), faults, faults);
    }

    void expectSameTrees() {
        const auto source = snapshot(mDir / "src");
        const auto destination = snapshot(mDir / "dst");
        ASSERT_FALSE(source.empty());
        for (const auto& [name, bytes] : destination)
            EXPECT_TRUE(source.count(name)) << "left over: " << name;
        for (const auto& [name, bytes] : source) {
            auto found = destination.find(name);
            ASSERT_NE(found, destination.end()) << name;
            EXPECT_TRUE(found->second == bytes) << name << ": " << found->second.size() << " bytes, expected "
                                                << bytes.size();
        }
    }

    TempDir mDir;
    // Room for every file of a tree: a pass over many small files then maps
    // each once instead of evicting one per block (which the thread
    // sanitizer makes very slow).
    FileMapper mMapper{FileMapper::Read, 512};
    boost::intrusive_ptr<User> mUser;
};

// ---------------------------------------------------------------------------

struct TreeRow {
    const char* name;
    std::vector<Entry> (*entries)();
    bool partFiles;
};

TEST_F(SubTransferLoopTest, TreesArriveByteIdenticalThroughALossyPath) {
    const TreeRow rows[] = {
        {"boundary sizes", boundarySizes, false},
        {"boundary sizes, part files", boundarySizes, true},
        {"many small files", manySmallFiles, false},
        {"many small files, part files", manySmallFiles, true},
    };
    for (const TreeRow& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(mDir / "src");
        fs::remove_all(mDir / "dst");
        const auto manifests = makeTransfer(row.entries(), row.partFiles);
        ScriptedReceiver receiver({});
        ASSERT_TRUE(receiver.start());
        UdpMangler mangler(0x7F000001, receiver.port());
        mangle(mangler);
        const NetAddress front(mangler.frontIp(), mangler.frontPort(), NetAddress::kHostOrder);
        ScaledClock clock(kTimeScale);
        sendSubTransfer(manifests.sets[0], front, clock, &receiver, 1);
        sendCompletion(manifests, front, clock, &receiver);
        expectSameTrees();
        EXPECT_GT(mangler.dropped(UdpMangler::Direction::ToServer) + mangler.dropped(UdpMangler::Direction::ToClient),
                  0u);
    }
}

// The receiver process dies mid-transfer and a new one (another instance)
// takes its port: the sender's next packets meet an unknown session, it
// opens a new one, learns of the new instance from the manifest
// acknowledgement and falls back to the blocks the dead receiver had
// flushed at its last confirmed checkpoint.
TEST_F(SubTransferLoopTest, ReceiverKilledAndRestartedEndsByteIdentical) {
    const auto manifests = makeTransfer(killTree(), true);
    const auto& set = manifests.sets[0];
    ReceiverProcess child;
    ASSERT_TRUE(child.start(0));
    const uint16_t port = child.port();
    UdpMangler mangler(0x7F000001, port);
    mangle(mangler);
    ScaledClock clock(kTimeScale);
    auto transfer = build(set, clock);
    SubTransferDriver::Options options;
    options.budget = 40 * 1024;
    SubTransferDriver driver(*transfer, NetAddress(mangler.frontIp(), mangler.frontPort(), NetAddress::kHostOrder),
                             clock, options);
    ASSERT_TRUE(driver.start());
    ASSERT_TRUE(driver.waitCheckpoints(2, kTransferTimeoutMs));
    child.kill();
    ASSERT_FALSE(driver.finished()) << "the tree is too small to be killed mid-transfer";
    ASSERT_TRUE(child.start(port));
    ASSERT_TRUE(driver.waitFinished(kTransferTimeoutMs)) << "stalled";
    EXPECT_EQ(transfer->getState(), SenderTransfer::State_Complete) << transfer->lastErrorMessage();
    EXPECT_GE(driver.stats().restarts, 1u);
    EXPECT_GE(transfer->fileStreamData().resumeCount, 1u) << "rewound to a checkpoint, not restarted from zero";
    sendCompletion(manifests, NetAddress(mangler.frontIp(), mangler.frontPort(), NetAddress::kHostOrder), clock);
    expectSameTrees();
}

// The sending side is lost after it saved a checkpoint: a sub-transfer
// rebuilt from that checkpoint (a new session, no receiver instance known)
// tells the receiver which blocks it holds, and the receiver, which wrote
// more than the checkpoint says, continues the files in place.
TEST_F(SubTransferLoopTest, DriverRebuiltFromItsCheckpointEndsByteIdentical) {
    const auto manifests = makeTransfer(killTree(), false);
    const auto& set = manifests.sets[0];
    ScriptedReceiver receiver({});
    ASSERT_TRUE(receiver.start());
    UdpMangler mangler(0x7F000001, receiver.port());
    mangle(mangler);
    const NetAddress front(mangler.frontIp(), mangler.frontPort(), NetAddress::kHostOrder);
    ScaledClock clock(kTimeScale);
    const std::string checkpointFile = (mDir / "checkpoint.json").string();

    auto first = build(set, clock);
    SubTransferDriver::Options options;
    options.budget = 40 * 1024;
    options.checkpointFile = checkpointFile;
    {
        SubTransferDriver driver(*first, front, clock, options);
        ASSERT_TRUE(driver.start());
        ASSERT_TRUE(driver.waitCheckpoints(2, kTransferTimeoutMs));
        driver.stop();
        ASSERT_FALSE(driver.finished()) << "the tree is too small to be stopped mid-transfer";
        EXPECT_EQ(tw::test::readFile(checkpointFile), driver.checkpoint());
    }
    first.reset();

    auto restored = SubTransferDriver::restore(&mMapper, set, TransferFlag_FileData, 1, mUser, clock,
                                               tw::test::readFile(checkpointFile));
    ASSERT_TRUE(restored);
    const uint32_t held = restored->fileStreamData().blockState().ackedBlockCount();
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, restored->fileStreamData().blockState().totalBlocks());
    options.checkpointFile.clear();
    options.firstSession = 100;
    SubTransferDriver driver(*restored, front, clock, options);
    ASSERT_TRUE(driver.start());
    ASSERT_TRUE(driver.waitFinished(kTransferTimeoutMs)) << "stalled";
    EXPECT_EQ(restored->getState(), SenderTransfer::State_Complete)
        << restored->lastErrorMessage() << " / receiver: " << receiver.stats().lastError;
    EXPECT_GE(receiver.stats().resumedSessions, 1u) << "the receiver took the held blocks";
    EXPECT_GE(restored->fileStreamData().resumeCount, 1u);
    expectSameTrees();
}

// The same exchange over an encrypting socket pair: the handshake goes
// through the lossy path too, and every packet loses 18 bytes to the
// secure layer's framing.
TEST_F(SubTransferLoopTest, EncryptedPathEndsByteIdentical) {
    warmUpSecureLayer();
    std::string receiverPrivate, receiverPublic;
    ASSERT_TRUE(SecureSocket::generatePersistentKeys(receiverPrivate, receiverPublic));
    SubTransferDriver::Options options;
    ASSERT_TRUE(SecureSocket::generatePersistentKeys(options.privateKey, options.publicKey));
    options.peerPublicKey = receiverPublic;
    const auto manifests = makeTransfer(boundarySizes(), false);
    ScriptedReceiver::Options receiverOptions;
    receiverOptions.privateKey = receiverPrivate;
    receiverOptions.publicKey = receiverPublic;
    ScriptedReceiver receiver(receiverOptions);
    ASSERT_TRUE(receiver.start());
    UdpMangler mangler(0x7F000001, receiver.port());
    mangle(mangler);
    ScaledClock clock(kTimeScale);
    sendSubTransfer(manifests.sets[0], NetAddress(mangler.frontIp(), mangler.frontPort(), NetAddress::kHostOrder),
                    clock, &receiver, 1, options);
    expectSameTrees();
}

// Received as a user of the system: every file, part-file directory and
// directory the receiver made belongs to that user, with the usual modes.
TEST_F(SubTransferLoopTest, ReceivedTreeBelongsToTheReceivingUser) {
    TW_REQUIRE_ETC_SANDBOX();
    fs::permissions(mDir.path(), fs::perms(0755));
    fs::create_directories(mDir / "dst");
    ASSERT_EQ(0, ::lchown((mDir / "dst").c_str(), sOwner.uid, sOwner.gid));
    const auto manifests =
        makeTransfer({{"o/a", 70000}, {"o/sub/b", 1}, {"o/sub/deeper/c", 300}, {"o/empty", 0}, {"o/dir/x", 0, true}},
                     true);
    ScriptedReceiver::Options options;
    options.user = User::createAsUserNoPassword(sOwner.name, sOwner.uid);
    ASSERT_TRUE(options.user->auth(""));
    ScriptedReceiver receiver(options);
    ASSERT_TRUE(receiver.start());
    UdpMangler mangler(0x7F000001, receiver.port());
    mangle(mangler);
    const NetAddress front(mangler.frontIp(), mangler.frontPort(), NetAddress::kHostOrder);
    ScaledClock clock(kTimeScale);
    sendSubTransfer(manifests.sets[0], front, clock, &receiver, 1);
    sendCompletion(manifests, front, clock, &receiver);
    expectSameTrees();
    size_t checked = 0;
    for (fs::recursive_directory_iterator it(mDir / "dst"), end; it != end; ++it) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat(it->path().c_str(), &st)) << it->path();
        EXPECT_EQ(st.st_uid, sOwner.uid) << it->path();
        EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0755u : 0644u) << it->path();
        ++checked;
    }
    EXPECT_EQ(checked, snapshot(mDir / "src").size());
}

} // namespace
} // namespace kz
