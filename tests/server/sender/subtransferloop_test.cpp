// Whole transfers end to end over loopback UDP: one driver sends a real
// tree's sub-transfers (its sets, then its completion manifest) through a
// forwarder that drops, duplicates and reorders datagrams both ways
// (seeded; the seed is printed on failure) to a real receive server, and
// the trees must end byte-identical. Two kill tests: the receiver process
// killed mid-transfer and started again (a new instance: the sender falls
// back to its last confirmed checkpoint), and the driver thrown away after
// saving its checkpoint and the transfer rebuilt from that checkpoint.
#include "server/manifest/manifestmaker.h"
#include "server/sender/sendertransfer.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/user.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/ReceiverServer.h"
#include "tests/support/transfer/ReceiverServerFixture.h"
#include "tests/support/transfer/SubTransferDriver.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kz {
namespace {

namespace fs = boost::filesystem;
using tw::test::EtcSandbox;
using tw::test::ReceiverServer;
using tw::test::ScaledClock;
using tw::test::SubTransferDriver;
using tw::test::UdpMangler;

constexpr const char* kPassword = "loop-Pw-1";
EtcSandbox::Account sOwner;

// The private /etc comes before any thread; the receive side's process-wide
// set-up after it, as it reads the accounts.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment(
    [] { ::umask(022); },
    [] {
        sOwner = EtcSandbox::addUser("twloop", kPassword);
        ReceiverServer::initProcess("subtransferloop_test");
        return std::string();
    }));

// The sub-transfers' clock runs ten times as fast as real time: one-second
// checkpoints and five-second resend time-outs pass quickly.
constexpr uint64_t kTimeScale = 10;
constexpr int kTransferTimeoutMs = 60000;

using Entry = tw::test::ReceiverServerFixture::Entry;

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
// The checkpoints are half a second of real time apart: the receiver's
// flush of the write cache must end before the next request, or no
// checkpoint is ever confirmed.
constexpr uint32_t kKillCheckpointSeconds = 10;
constexpr uint32_t kKillBudget = 16 * 1024;
std::vector<Entry> killTree() {
    return {{"k/big", 12u << 20}, {"k/small", 3000}, {"k/zero", 0}, {"k/tail", 70000}};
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

// Every entry of a tree, relative, with a file's bytes; directories as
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

// The real receive server as a process of its own, so that it can be
// killed.
class ReceiverProcess {
public:
    ~ReceiverProcess() { kill(); }

    bool start(const fs::path& stateDir, uint16_t port) {
        const std::string program = tw::test::testProgram("receiver_server");
        const std::string portText = std::to_string(port);
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) return false;
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::execl(program.c_str(), program.c_str(), stateDir.c_str(), portText.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        mStdin = toChild[1];
        // Its log lines may come first.
        std::string output;
        unsigned bound = 0;
        pollfd fd{fromChild[0], POLLIN, 0};
        while (mPid > 0 && bound == 0 && ::poll(&fd, 1, 20000) == 1) {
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

    // Closes its standard input: it writes its records and ends. False when
    // it did not end by itself within the time.
    bool finish(int timeoutMs) {
        if (mStdin >= 0) ::close(mStdin);
        mStdin = -1;
        const bool ended = tw::test::waitFor([&] { return ::waitpid(mPid, nullptr, WNOHANG) == mPid; }, timeoutMs);
        if (ended) mPid = -1;
        return ended;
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

class SubTransferLoopTest : public tw::test::ReceiverServerFixture {
protected:
    Account receivingAccount() const override { return {sOwner, kPassword}; }

    // A new transfer id per transfer of a test.
    std::string nextTransferId() {
        char id[40];
        std::snprintf(id, sizeof id, "5ab7c0de5ab7c0de5ab7c0de5ab7%04x", unsigned(++mTransfers & 0xFFFF));
        return id;
    }

    void clearTrees() {
        fs::remove_all(src());
        for (fs::directory_iterator it(dst()), end; it != end; ++it) fs::remove_all(it->path());
    }

    // Random drop, duplication and reordering both ways.
    static void mangle(UdpMangler& mangler) {
        const UdpMangler::Faults faults{0.03, 0.02, 0.03};
        mangler.setRandomFaults(UdpMangler::chooseSeed(), faults, faults);
    }

    static NetAddress front(const UdpMangler& mangler) {
        return NetAddress(mangler.frontIp(), mangler.frontPort(), NetAddress::kHostOrder);
    }

    SubTransferDriver::Transfer transferOf(const ManifestMaker::TransferManifest& manifests,
                                           uint32_t checkpointSeconds = 1) {
        SubTransferDriver::Transfer transfer;
        transfer.fileMapper = &mMapper;
        transfer.manifests = manifests;
        transfer.user = mSender;
        transfer.checkpointSeconds = checkpointSeconds;
        return transfer;
    }

    // Both trees hold the same entries, byte for byte: nothing missing,
    // nothing left over (no part file, no part directory).
    void expectSameTrees() {
        const auto source = snapshot(src());
        const auto destination = snapshot(dst());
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

    unsigned mTransfers = 0;
};

// ---------------------------------------------------------------------------

struct TreeRow {
    const char* name;
    std::vector<Entry> (*entries)();
    bool partFiles;
    // Bytes per set; large: one set.
    uint64_t splitSize;
};

TEST_F(SubTransferLoopTest, TreesArriveByteIdenticalThroughALossyPath) {
    constexpr uint64_t kOneSet = uint64_t(0xFFFFFFFF) * 256;
    const TreeRow rows[] = {
        {"boundary sizes", boundarySizes, false, kOneSet},
        {"boundary sizes, part files", boundarySizes, true, kOneSet},
        {"boundary sizes in several sets, part files", boundarySizes, true, 200000},
        {"many small files", manySmallFiles, false, kOneSet},
        {"many small files in several sets, part files", manySmallFiles, true, 100000},
    };
    for (const TreeRow& row : rows) {
        SCOPED_TRACE(row.name);
        clearTrees();
        const std::string id = nextTransferId();
        const auto manifests = makeTransfer(row.entries(), row.partFiles, id, Manifest::OverwriteAlways, 4, "", "",
                                            row.splitSize);
        if (row.splitSize != kOneSet) {
            ASSERT_GT(manifests.sets.size(), 1u);
        }
        EXPECT_EQ(manifests.completion.writeManifest.empty(), !row.partFiles);
        UdpMangler mangler(0x7F000001, mPort);
        mangle(mangler);
        ScaledClock clock(kTimeScale);
        SubTransferDriver::Stats stats;
        EXPECT_TRUE(sendAll(manifests, front(mangler), 1, &stats, TransferFlag_FileData, clock));
        expectSameTrees();
        expectReceived(row.entries());
        expectCompletedRecord(id);
        EXPECT_GE(stats.sessions, manifests.sets.size() + (row.partFiles ? 1 : 0));
        EXPECT_GT(mangler.dropped(UdpMangler::Direction::ToServer) + mangler.dropped(UdpMangler::Direction::ToClient),
                  0u);
    }
}

// Every sub-transfer of a transfer has sessions of its own, opened in
// order and never reused; once all completed the driver keeps answering
// for its window and then ends by itself.
TEST_F(SubTransferLoopTest, SubTransfersGetSessionsOfTheirOwn) {
    const std::string id = nextTransferId();
    const auto manifests = makeTransfer(boundarySizes(), true, id, Manifest::OverwriteAlways, 4, "", "", 300000);
    ASSERT_GT(manifests.sets.size(), 1u);
    SubTransferDriver::Options options;
    options.firstSession = 65534; // the ids wrap
    SubTransferDriver driver(transferOf(manifests), loopback(0x7F000001, mPort), Clock::real(), options);
    ASSERT_TRUE(driver.start());
    ASSERT_TRUE(driver.waitFinished(kTransferTimeoutMs));
    ASSERT_EQ(SenderTransfer::State_Complete, driver.state()) << driver.lastErrorMessage();
    ASSERT_EQ(manifests.sets.size() + 1, driver.subTransferCount());
    const std::vector<uint16_t> sessions = driver.sessionsOpened();
    EXPECT_EQ(sessions.size(), driver.stats().sessions);
    EXPECT_EQ(sessions.size(), driver.subTransferCount() + driver.stats().restarts);
    EXPECT_EQ(sessions.size(), std::set<uint16_t>(sessions.begin(), sessions.end()).size()) << "an id reused";
    ASSERT_GE(sessions.size(), 3u);
    EXPECT_EQ(65534, sessions[0]);
    EXPECT_EQ(65535, sessions[1]);
    EXPECT_EQ(0, sessions[2]);
    // The completion sub-transfer carries no file data.
    EXPECT_EQ(0u, driver.subTransfer(manifests.sets.size()).transferFlags() & TransferFlag_FileData);
    EXPECT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(id).empty(); }, 20000));
    EXPECT_TRUE(driver.waitIdle(int(SubTransferDriver::kCompleteAnswerUs / 1000) + 10000))
        << "the driver stops answering after its window";
    expectSameTrees();
    expectCompletedRecord(id);
}

// The receiver process dies mid-transfer and a new one (another instance)
// takes its port: the sender's next packets meet an unknown session, it
// opens a new one, learns of the new instance from the manifest
// acknowledgement and falls back to the blocks the dead receiver had
// flushed at its last confirmed checkpoint.
TEST_F(SubTransferLoopTest, ReceiverKilledAndRestartedEndsByteIdentical) {
    const auto entries = killTree();
    const std::string id = nextTransferId();
    const auto manifests = makeTransfer(entries, true, id);
    ASSERT_EQ(1u, manifests.sets.size());
    const fs::path childState = mDir.path() / "childstate";
    ReceiverProcess child;
    ASSERT_TRUE(child.start(childState, 0));
    const uint16_t port = child.port();
    UdpMangler mangler(0x7F000001, port);
    mangle(mangler);
    ScaledClock clock(kTimeScale);
    SubTransferDriver::Options options;
    options.budget = kKillBudget;
    SubTransferDriver driver(transferOf(manifests, kKillCheckpointSeconds), front(mangler), clock, options);
    ASSERT_TRUE(driver.start());
    ASSERT_TRUE(driver.waitCheckpoints(2, kTransferTimeoutMs))
            << driver.stats().checkpointsSaved << " checkpoints, finished " << driver.finished();
    child.kill();
    ASSERT_FALSE(driver.finished()) << "the tree is too small to be killed mid-transfer";
    ASSERT_TRUE(child.start(childState, port));
    ASSERT_TRUE(driver.waitFinished(kTransferTimeoutMs)) << "stalled";
    EXPECT_EQ(SenderTransfer::State_Complete, driver.state()) << driver.lastErrorMessage();
    EXPECT_GE(driver.stats().restarts, 1u);
    EXPECT_GE(driver.subTransfer(0).fileStreamData().resumeCount, 1u)
        << "rewound to a checkpoint, not restarted from zero";
    // The restarted receiver records the transfer: its final packet may
    // have been lost, so the driver's answering window passes first.
    EXPECT_TRUE(driver.waitIdle(int(SubTransferDriver::kCompleteAnswerUs / 1000) + 10000));
    ASSERT_TRUE(child.finish(20000));
    const std::string record = tw::test::readFile(childState / "recvtransfers" / (id + ".json"));
    EXPECT_NE(std::string::npos, record.find("\"endTime\"")) << record;
    expectSameTrees();
}

// The sending side is lost after it saved a checkpoint: a transfer rebuilt
// from that checkpoint (a new session, no receiver instance known) tells
// the receiver which blocks it holds, and the receiver, which wrote more
// than the checkpoint says, continues the files in place.
TEST_F(SubTransferLoopTest, DriverRebuiltFromItsCheckpointEndsByteIdentical) {
    const auto entries = killTree();
    const std::string id = nextTransferId();
    const auto manifests = makeTransfer(entries, false, id);
    ASSERT_EQ(1u, manifests.sets.size());
    UdpMangler mangler(0x7F000001, mPort);
    mangle(mangler);
    ScaledClock clock(kTimeScale);
    const std::string checkpointFile = (mDir.path() / "checkpoint.json").string();

    SubTransferDriver::Options options;
    options.budget = kKillBudget;
    options.checkpointFile = checkpointFile;
    {
        SubTransferDriver driver(transferOf(manifests, kKillCheckpointSeconds), front(mangler), clock, options);
        ASSERT_TRUE(driver.start());
        ASSERT_TRUE(driver.waitCheckpoints(2, kTransferTimeoutMs))
            << driver.stats().checkpointsSaved << " checkpoints, finished " << driver.finished();
        driver.stop();
        ASSERT_FALSE(driver.finished()) << "the tree is too small to be stopped mid-transfer";
        EXPECT_EQ(tw::test::readFile(checkpointFile), driver.checkpoint(0));
    }

    auto transfer = transferOf(manifests, kKillCheckpointSeconds);
    transfer.checkpoints = {tw::test::readFile(checkpointFile)};
    options.checkpointFile.clear();
    options.firstSession = 100;
    SubTransferDriver driver(std::move(transfer), front(mangler), clock, options);
    const uint32_t held = driver.subTransfer(0).fileStreamData().blockState().ackedBlockCount();
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, driver.subTransfer(0).fileStreamData().blockState().totalBlocks());
    ASSERT_TRUE(driver.start());
    ASSERT_TRUE(driver.waitFinished(kTransferTimeoutMs)) << "stalled";
    EXPECT_EQ(SenderTransfer::State_Complete, driver.state()) << driver.lastErrorMessage();
    EXPECT_GE(driver.subTransfer(0).fileStreamData().resumeCount, 1u);
    EXPECT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(id).empty(); }, 20000));
    driver.stop();
    expectSameTrees();
    expectCompletedRecord(id);
}

// The same exchange over an encrypting socket pair: the handshake goes
// through the lossy path too, and every packet loses 18 bytes to the
// secure layer's framing.
TEST_F(SubTransferLoopTest, EncryptedPathEndsByteIdentical) {
    warmUpSecureLayer();
    Receiver::EncryptionParams encryption;
    encryption.encrypted = true;
    ASSERT_TRUE(SecureSocket::generatePersistentKeys(encryption.privateKey, encryption.publicKey));
    SubTransferDriver::Options options;
    ASSERT_TRUE(SecureSocket::generatePersistentKeys(options.privateKey, options.publicKey));
    options.peerPublicKey = encryption.publicKey;
    // Every key is made before the encrypting receiver's thread exists:
    // making one touches the crypto library's shared curve objects.
    startReceiver({}, encryption);
    const std::string id = nextTransferId();
    const auto manifests = makeTransfer(boundarySizes(), true, id);
    UdpMangler mangler(0x7F000001, mPort);
    mangle(mangler);
    ScaledClock clock(kTimeScale);
    EXPECT_TRUE(sendAll(manifests, front(mangler), 1, nullptr, TransferFlag_FileData, clock, options));
    expectSameTrees();
    expectCompletedRecord(id);
}

// Every file, part-file directory and directory the receiver made belongs
// to the receiving user, with the usual modes.
TEST_F(SubTransferLoopTest, ReceivedTreeBelongsToTheReceivingUser) {
    const auto manifests =
        makeTransfer({{"o/a", 70000}, {"o/sub/b", 1}, {"o/sub/deeper/c", 300}, {"o/empty", 0}, {"o/dir/x", 0, true}},
                     true, nextTransferId());
    UdpMangler mangler(0x7F000001, mPort);
    mangle(mangler);
    ScaledClock clock(kTimeScale);
    EXPECT_TRUE(sendAll(manifests, front(mangler), 1, nullptr, TransferFlag_FileData, clock));
    expectSameTrees();
    size_t checked = 0;
    for (fs::recursive_directory_iterator it(dst()), end; it != end; ++it) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat(it->path().c_str(), &st)) << it->path();
        EXPECT_EQ(st.st_uid, sOwner.uid) << it->path();
        EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0755u : 0644u) << it->path();
        ++checked;
    }
    EXPECT_EQ(checked, snapshot(src()).size());
}

} // namespace
} // namespace kz
