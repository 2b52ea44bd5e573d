// The receive server's dispatch against hostile peers, its transfer
// snapshots and its operations on the receive thread, all on a real
// receiver on 127.0.0.1: malformed and hostile datagrams from raw sockets
// on other loopback addresses get their replies (or none) while a transfer
// from 127.0.0.1 goes on to a byte-identical end; commands act only on the
// transfers and records of their own source's address; the snapshot request
// shows each user only what it may see; suspend, resume and delete reach
// the sender's address.
#include "server/receiver/receiver.h"

#include "server/runtime/atrest.h"
#include "server/runtime/triggermanager.h"
#include "server/transport/protocol.h"
#include "server/transport/ratebalancer.h"

#include "arch/CrashLog.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kz {

struct ReceiverTransferTestAccess {
    // A transfer whose manifest named it but whose user is not known yet.
    static void setTransferId(ReceiverTransfer& t, const std::string& id) {
        t.mTransferKey.transferId = id;
        t.mTransferInfo.transferId = id;
    }
    // A session of that id past its manifest (which carried no data), in
    // the given state.
    static void settle(ReceiverTransfer& t, const std::string& id, ReceiverTransfer::State state) {
        setTransferId(t, id);
        t.mMode = ReceiverTransfer::FileMode;
        // The source counts its sessions by state.
        t.mSource->transferStateChanged(t.mState, state);
        t.mState = state;
    }
};

// Reaches into the running receiver; the transfer and source forms must run
// on its receive thread (see onReceiveThread below).
class ReceiverTestAccess {
public:
    static ReceiverTransfer* newTransfer(Receiver& receiver, const NetAddress& from, uint16_t session) {
        return receiver.newTransfer(ReceiverTransferId(from, receiver.mPort, session), 64);
    }
    // A source counted active, as when its first transfer became active.
    static void addActiveSource(Receiver& receiver, const NetAddress& address) {
        ReceiverSource* source = receiver.findOrCreateSource(address);
        source->transferAdded(1);
        receiver.mActiveSources.push_back(source);
    }
    static float bandwidthCap(Receiver& receiver, const NetAddress& address) {
        return receiver.findOrCreateSource(address)->bandwidthCap();
    }
    // As the dispatch does when a transfer's last sub-transfer completes.
    static void complete(Receiver& receiver, const ReceiverTransfer::TransferInfo& info) {
        std::lock_guard<Mutex> lock(receiver.mCompletedMutex);
        receiver.mCompletedTransfers.insert_or_assign(info.transferId, CompletedReceiverTransfer(info));
        receiver.mCompletedChanged = true;
    }
    static bool hasRecord(Receiver& receiver, const std::string& transferId) {
        std::lock_guard<Mutex> lock(receiver.mCompletedMutex);
        return receiver.mCompletedTransfers.count(transferId) != 0;
    }
};

} // namespace kz

namespace {

namespace fs = boost::filesystem;
using namespace kz;
using Access = kz::ReceiverTestAccess;
using tw::test::EtcSandbox;
using tw::test::UdpMangler;
using tw::test::waitFor;

constexpr const char* kPassword = "Recv-Dsp-Pw-1";
constexpr const char* kWranglerPassword = "Recv-Dsp-Wr-2";
EtcSandbox::Account sAccount;
EtcSandbox::Account sWranglerAccount;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment(
    [] { q7::crashLog_initialize("receiverdispatch_test"); },
    [] {
        sAccount = EtcSandbox::addUser("twrdsp", kPassword);
        sWranglerAccount = EtcSandbox::addUser("twrdspw", kWranglerPassword);
        initUser("", {}, {});
        initWranglers({"twrdspw"}, {});
        ::umask(022);
        TriggerManager::init();
        if (!setAtRestSecret(generateAtRestSecret())) return std::string("no at-rest secret");
        return std::string();
    }));

constexpr uint32_t kReceiverIp = 0x7F000001u;

// A plain datagram socket on one loopback address, standing in for a peer
// that sends whatever it likes.
class RawPeer {
public:
    RawPeer(uint32_t ip, uint16_t receiverPort) {
        mFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(ip);
        mBound = mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        socklen_t len = sizeof local;
        if (mBound) ::getsockname(mFd, reinterpret_cast<sockaddr*>(&local), &len);
        mAddress = NetAddress(ip, ntohs(local.sin_port), NetAddress::kHostOrder);
        mTo.sin_family = AF_INET;
        mTo.sin_addr.s_addr = htonl(kReceiverIp);
        mTo.sin_port = htons(receiverPort);
    }
    ~RawPeer() {
        if (mFd >= 0) ::close(mFd);
    }
    bool ok() const { return mBound; }
    const NetAddress& address() const { return mAddress; }

    void send(const std::vector<uint8_t>& datagram) const {
        ::sendto(mFd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&mTo), sizeof mTo);
    }
    // The next datagram within timeoutMs; empty when none came.
    std::vector<uint8_t> receive(int timeoutMs) const {
        pollfd fd{mFd, POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) != 1) return {};
        std::vector<uint8_t> reply(1500);
        const ssize_t n = ::recv(mFd, reply.data(), reply.size(), 0);
        reply.resize(n > 0 ? size_t(n) : 0);
        return reply;
    }
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& datagram, int timeoutMs = 400) const {
        send(datagram);
        return receive(timeoutMs);
    }

private:
    int mFd = -1;
    bool mBound = false;
    NetAddress mAddress;
    sockaddr_in mTo{};
};

std::vector<uint8_t> header(uint8_t version, uint8_t type, uint16_t session) {
    return {version, type, uint8_t(session), uint8_t(session >> 8), 1, 0, 0, 0};
}

std::vector<uint8_t> commandPacket(SimpleCommand command, const std::string& key,
                                   const std::vector<std::string>& ids) {
    SendHeader h;
    h.setVersion(6);
    h.setPacketType(SendPacket_Command);
    h.setSessionId(1);
    std::vector<uint8_t> buffer(CommandPacket_BufferSize);
    size_t taken = 0;
    const size_t length = encodeCommandPacket(buffer.data(), buffer.size(), h, command, key, ids, &taken);
    buffer.resize(length);
    return buffer;
}

// An error reply goes out in the version of the packet it answers.
bool isErrorReply(const std::vector<uint8_t>& reply, uint8_t code, uint16_t session, uint8_t version = 6) {
    ErrorReply error;
    return !reply.empty() && decodeErrorReply(reply.data(), reply.size(), &error) == Decode_Ok &&
           error.code == code && error.sessionId == session && error.version == version;
}

// The command response of a command with key and ids: the command, the key
// and each id that was taken, each followed by NUL.
std::vector<std::string> commandResponseStrings(const std::vector<uint8_t>& reply, SimpleCommand* command) {
    CommandResponse response;
    if (reply.empty() || decodeCommandResponse(reply.data(), reply.size(), &response) != Decode_Ok) return {};
    *command = response.command;
    return splitNulStrings(response.tail, response.tailLength);
}

// Streams a write manifest from a raw peer as a sender does: its length,
// then zlib, in manifest packets of one block each.
bool streamWriteManifest(RawPeer& peer, uint16_t session, const std::string& text) {
    uLongf compressedLength = compressBound(uLong(text.size()));
    std::vector<uint8_t> stream(compressedLength + 4);
    for (size_t i = 0; i < 4; ++i) stream[i] = uint8_t(text.size() >> (8 * i));
    if (compress(stream.data() + 4, &compressedLength, reinterpret_cast<const Bytef*>(text.data()),
                 uLong(text.size())) != Z_OK)
        return false;
    stream.resize(compressedLength + 4);
    SendHeader h;
    h.setVersion(6);
    h.setSessionId(session);
    h.setPacketType(SendPacket_Manifest);
    for (uint32_t block = 0; block * ManifestStream_BlockSize < stream.size(); ++block) {
        std::vector<uint8_t> packet(1500);
        size_t n = encodeManifestPacketStart(packet.data(), packet.size(), h, uint32_t(stream.size()));
        const uint32_t offset = block * ManifestStream_BlockSize;
        n = appendBlockEntry(packet.data(), packet.size(), 1400, n, block, stream.data() + offset,
                             std::min<uint32_t>(ManifestStream_BlockSize, uint32_t(stream.size()) - offset));
        if (n == 0) return false;
        packet.resize(n);
        peer.send(packet);
    }
    return true;
}

ReceiverTransfer::TransferInfo recordInfo(const std::string& id, const std::string& sourceAddr,
                                          const std::string& userId, const std::string& receivingUser) {
    ReceiverTransfer::TransferInfo info;
    info.transferId = id;
    info.sourceAddr = sourceAddr;
    info.sourcePort = 4000;
    info.userId = userId;
    info.receivingUser = receivingUser;
    info.startTime = 1;
    info.endTime = 2;
    return info;
}

class ReceiverDispatchTest : public tw::test::ReceiverServerFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }

    // Runs work on the receive thread through its request queue and waits
    // until it ran.
    void onReceiveThread(std::function<void()> work) {
        auto data = RequestData<void>::create();
        mReceiver->mRequests.pushRequest(Request(
            [work = std::move(work)] {
                work();
                return RequestHandlerResult::succeed();
            },
            data));
        ASSERT_TRUE(waitFor([&] { return RequestDataBase::isReady(data->getState()); }, 10000));
    }

    // The snapshots the user may see, through the request form.
    std::vector<ReceiverTransfer::TransferState> snapshots(const boost::intrusive_ptr<User>& user) {
        const auto response = mReceiver->requestTransfers(user, true);
        EXPECT_TRUE(response.success());
        if (!response.requestData()) return {};
        EXPECT_TRUE(waitFor([&] { return RequestDataBase::isReady(response.requestData()->getState()); }, 10000));
        EXPECT_EQ(RequestDataBase::State_Complete, response.requestData()->getState());
        return response.requestData()->value();
    }
    static std::set<std::string> ids(const std::vector<ReceiverTransfer::TransferState>& states) {
        std::set<std::string> out;
        for (const auto& state : states) out.insert(state.info ? state.info->transferId : "<no info>");
        return out;
    }
    bool listed(const std::string& transferId) {
        return ids(snapshots(wrangler())).count(transferId) != 0;
    }

    // An account on the wrangler list, logged in and in the role.
    boost::intrusive_ptr<User> wrangler() {
        if (!mWrangler) {
            mWrangler = User::createAsUser(sWranglerAccount.name);
            EXPECT_TRUE(mWrangler->auth(kWranglerPassword));
            EXPECT_TRUE(mWrangler->setWrangler());
        }
        return mWrangler;
    }
    boost::intrusive_ptr<User> mWrangler;

    // A sub-transfer on its own driver, sent slowly enough that a test can
    // act while it runs.
    struct Sending {
        std::unique_ptr<SenderTransfer> transfer;
        std::unique_ptr<tw::test::SubTransferDriver> driver;
    };
    Sending startSending(const ManifestMaker::ManifestSet& set, const NetAddress& to, uint16_t session,
                         uint32_t budget) {
        Sending sending;
        sending.transfer = std::make_unique<SenderTransfer>(&mMapper, nullptr, set, TransferFlag_FileData, 1,
                                                            MinCipherAny, mSender);
        EXPECT_FALSE(sending.transfer->hasError()) << sending.transfer->lastErrorMessage();
        tw::test::SubTransferDriver::Options options;
        options.firstSession = session;
        options.budget = budget;
        sending.driver = std::make_unique<tw::test::SubTransferDriver>(*sending.transfer, to, Clock::real(), options);
        EXPECT_TRUE(sending.driver->start());
        return sending;
    }
};

// Hostile datagrams from 127.0.0.2 and 127.0.0.3 while 127.0.0.1 sends a
// transfer: each gets the reply it is owed, or none, commands naming the
// running transfer do not touch it, and it ends byte-identical.
TEST_F(ReceiverDispatchTest, HostilePeersDoNotDisturbATransferAlongside) {
    const std::string transferId = "0123456789abcdef0123456789abc001";
    const std::vector<Entry> entries = {{"big", 4u << 20}, {"d/small", 1000}};
    const auto manifests = makeTransfer(entries, false, transferId);
    ASSERT_EQ(1u, manifests.sets.size());
    Sending sending = startSending(manifests.sets[0], loopback(kReceiverIp, mPort), 300, 8 * 1024);
    ASSERT_TRUE(waitFor([&] { return listed(transferId); }, 20000)) << "the transfer was accepted";

    RawPeer peer(0x7F000002u, mPort);
    RawPeer other(0x7F000003u, mPort);
    ASSERT_TRUE(peer.ok() && other.ok());

    // Commands naming the running transfer from another address: each is
    // acknowledged to its own sender, and the transfer is not flagged.
    for (const SimpleCommand command : {SimpleCommand_Delete, SimpleCommand_Suspend, SimpleCommand_Cancel}) {
        SCOPED_TRACE(CommandToStr(command));
        const std::string key = std::string("key-") + CommandToStr(command);
        const std::vector<uint8_t> reply = peer.exchange(commandPacket(command, key, {transferId}), 3000);
        SimpleCommand echoed = SimpleCommand_Ping;
        EXPECT_EQ((std::vector<std::string>{key, transferId}), commandResponseStrings(reply, &echoed));
        EXPECT_EQ(command, echoed);
    }
    ASSERT_TRUE(listed(transferId)) << "still receiving";
    // A CLEANUP whose key is no transfer's cancel token removes nothing.
    EXPECT_FALSE(peer.exchange(commandPacket(SimpleCommand_Cleanup, "not-a-token", {transferId}), 3000).empty());

    // Command bodies that name nothing: the source only answers a ping
    // (at most once a second), and goes on.
    struct BodyCase {
        const char* name;
        std::vector<uint8_t> body;
    };
    const std::vector<BodyCase> bodies = {
        {"empty", {}},
        {"command byte only", {SimpleCommand_Delete}},
        {"key without NUL", {SimpleCommand_Delete, 'k', 'e', 'y'}},
        {"key without ids", {SimpleCommand_Delete, 'k', 0}},
        {"only NULs", {SimpleCommand_Cancel, 0, 0, 0, 0}},
        {"id without NUL", {SimpleCommand_Delete, 'k', 0, 'x', 'y'}},
    };
    for (const BodyCase& c : bodies) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> datagram = header(6, SendPacket_Command, 2);
        datagram.insert(datagram.end(), c.body.begin(), c.body.end());
        const std::vector<uint8_t> reply = other.exchange(datagram, 3000);
        ASSERT_EQ(25u, reply.size()) << "a bare ping reply";
        EXPECT_EQ(0x84, reply[1]);
    }
    // A command of no known kind is still acknowledged under its key.
    {
        std::vector<uint8_t> datagram = header(6, SendPacket_Command, 2);
        datagram.insert(datagram.end(), {0xEE, 'k', 0, 'i', 0});
        SimpleCommand echoed = SimpleCommand_Ping;
        EXPECT_EQ((std::vector<std::string>{"k", "i"}),
                  commandResponseStrings(other.exchange(datagram, 3000), &echoed));
        EXPECT_EQ(0xEE, int(echoed));
    }
    // 255 bytes of a body that never ends a string.
    std::vector<uint8_t> longBody = header(6, SendPacket_Command, 2);
    longBody.push_back(SimpleCommand_Suspend);
    longBody.resize(longBody.size() + 247, 'z');
    EXPECT_EQ(25u, other.exchange(longBody, 3000).size());

    // Too short to be a manifest packet (0-11 bytes): no reply.
    for (size_t n = 0; n <= 11; ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> datagram = header(6, SendPacket_Manifest, 40);
        datagram.resize(n, 0);
        EXPECT_TRUE(peer.exchange(datagram, 150).empty());
    }
    // A manifest of size 0: no reply, no transfer.
    std::vector<uint8_t> empty = header(6, SendPacket_Manifest, 41);
    empty.insert(empty.end(), {0, 0, 0, 0});
    EXPECT_TRUE(peer.exchange(empty, 300).empty());
    // A file packet of an unknown session: a Session error, once a second
    // per session.
    EXPECT_TRUE(isErrorReply(peer.exchange(header(6, SendPacket_Files, 42)), AckError_Session, 42));
    EXPECT_TRUE(peer.exchange(header(6, SendPacket_Files, 42), 300).empty());
    // Version 7, then an encrypted packet on this plaintext port: a Version
    // error (version 6, session 0) once a second per source.
    EXPECT_TRUE(isErrorReply(peer.exchange(header(7, SendPacket_Files, 9)), AckError_UnsupportedVersion, 0));
    EXPECT_TRUE(peer.exchange(header(0x81, 0, 0), 300).empty());
    EXPECT_TRUE(isErrorReply(other.exchange(header(0x81, 0, 0)), AckError_UnsupportedVersion, 0));
    // The old version is taken from a source without a cap (a file packet
    // of an unknown session), refused from one under a cap.
    RawPeer capped(0x7F000004u, mPort);
    EXPECT_TRUE(isErrorReply(capped.exchange(header(5, SendPacket_Files, 43)), AckError_Session, 43, 5));
    onReceiveThread([&] { Access::addActiveSource(*mReceiver, capped.address()); });
    mReceiver->requestSetBandwidthLimit({true, 1e9f, 8});
    float cap = -1;
    ASSERT_TRUE(waitFor([&] {
        onReceiveThread([&] { cap = Access::bandwidthCap(*mReceiver, capped.address()); });
        return cap >= 0;
    })) << "the limit caps the source";
    EXPECT_TRUE(isErrorReply(capped.exchange(header(5, SendPacket_Files, 44)), AckError_UnsupportedVersion, 0));

    ASSERT_TRUE(sending.driver->waitFinished(120000)) << "stalled in state " << sending.transfer->getState();
    EXPECT_EQ(SenderTransfer::State_Complete, sending.transfer->getState()) << sending.transfer->lastErrorMessage();
    EXPECT_EQ(0u, sending.driver->stats().restarts) << "the receiver never dropped the transfer";
    EXPECT_TRUE(waitFor([&] { return Access::hasRecord(*mReceiver, transferId); }, 20000));
    sending.driver->stop();
    expectReceived(entries);
}

// Manifest streams of a peer's own session that must fail: blocks past the
// end and a short last block are dropped without a reply and leave the
// stream to be completed; a stream that cannot be inflated to exactly the
// length it claims is a Session error of that session.
TEST_F(ReceiverDispatchTest, BrokenManifestStreamsFailTheirOwnSession) {
    // "hello" as a zlib stream of one stored block.
    const std::vector<uint8_t> hello = {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 0x68,
                                        0x65, 0x6C, 0x6C, 0x6F, 0x06, 0x2C, 0x02, 0x15};
    auto stream = [](uint32_t length, const std::vector<uint8_t>& compressed, size_t pad = 0) {
        std::vector<uint8_t> out = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                                    uint8_t(length >> 24)};
        out.insert(out.end(), compressed.begin(), compressed.end());
        out.resize(out.size() + pad, 0);
        return out;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> stream;
    };
    const std::vector<Row> rows = {
        {"zlib garbage", stream(100, std::vector<uint8_t>(300, 0xAB))},
        {"a length above the text", stream(6, hello, 300)},
        {"a length below the text", stream(4, hello, 300)},
        {"a length beyond what zlib can give", stream(0xFFFFFFF0u, hello, 300)},
    };
    RawPeer peer(0x7F000002u, mPort);
    ASSERT_TRUE(peer.ok());
    uint16_t session = 700;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++session;
        ASSERT_GT(row.stream.size(), 256u) << "two blocks";
        const uint32_t size = uint32_t(row.stream.size());
        SendHeader h;
        h.setVersion(6);
        h.setPacketType(SendPacket_Manifest);
        h.setSessionId(session);
        auto packet = [&](uint32_t block, const uint8_t* data, uint32_t length) {
            std::vector<uint8_t> out(1500);
            size_t n = encodeManifestPacketStart(out.data(), out.size(), h, size);
            n = appendBlockEntry(out.data(), out.size(), 1400, n, block, data, length);
            out.resize(n);
            return out;
        };
        // Whether an error of the session came within ms; the session's
        // periodic acknowledgements may come at any time.
        auto errorWithin = [&](int ms) {
            bool error = false;
            for (std::vector<uint8_t> reply = peer.receive(ms); !reply.empty(); reply = peer.receive(ms))
                error = error || isErrorReply(reply, AckError_Session, session);
            return error;
        };
        // The first block opens the session.
        peer.send(packet(0, row.stream.data(), 256));
        EXPECT_FALSE(errorWithin(300));
        // Past the end, and a last block that is too short: dropped, no error.
        peer.send(packet(2, row.stream.data(), 256));
        EXPECT_FALSE(errorWithin(300));
        std::vector<uint8_t> shortBlock = packet(1, row.stream.data() + 256, size - 256);
        shortBlock.pop_back();
        peer.send(shortBlock);
        EXPECT_FALSE(errorWithin(300));
        // The real last block completes the stream, which then fails.
        peer.send(packet(1, row.stream.data() + 256, size - 256));
        std::vector<uint8_t> check = header(6, SendPacket_CheckProgress, session);
        peer.send(check);
        bool sessionError = false;
        for (int i = 0; i < 20 && !sessionError; ++i) {
            const std::vector<uint8_t> reply = peer.receive(500);
            if (reply.empty()) peer.send(check);
            sessionError = isErrorReply(reply, AckError_Session, session);
        }
        EXPECT_TRUE(sessionError);
    }
}

// Read-error packets of a raw peer's own transfer (continue-on-error): one
// with a length field that does not match the datagram and one naming a
// file past the transfer's file count are ignored, no acknowledgement and
// no error, while a well-formed one for a real file is acknowledged.
TEST_F(ReceiverDispatchTest, ReadErrorPacketsOutsideTheFileListAreIgnored) {
    const std::string transferId = "0123456789abcdef0123456789abc005";
    const std::vector<Entry> entries = {{"a", 70000}, {"b", 70000}, {"c", 70000}};
    const auto manifests = makeTransfer(entries, false, transferId, Manifest::OverwriteAlways, 4 | 0x100);
    ASSERT_EQ(1u, manifests.sets.size());

    RawPeer peer(0x7F000002u, mPort);
    ASSERT_TRUE(peer.ok());
    const uint16_t session = 900;
    ASSERT_TRUE(streamWriteManifest(peer, session, manifests.sets[0].writeManifest));
    SendHeader h;
    h.setVersion(6);
    h.setSessionId(session);

    h.setPacketType(SendPacket_ReadError);
    auto readError = [&](uint64_t index, int lengthSkew) {
        std::vector<uint8_t> packet(1500);
        const std::string message = "unreadable";
        const size_t n = encodeReadErrorPacket(packet.data(), packet.size(), 1400, h, DataStream::FileIOError,
                                               index, message.data(), message.size());
        packet.resize(n);
        const uint32_t length = uint32_t(int64_t(n - SendHeader::kSize - 4) + lengthSkew);
        for (size_t i = 0; i < 4; ++i) packet[SendHeader::kSize + i] = uint8_t(length >> (8 * i));
        return packet;
    };
    // The read-error acknowledgements and errors of the session within ms;
    // its ordinary acknowledgements may come at any time.
    auto repliesWithin = [&](int ms, std::vector<std::vector<uint64_t>>* acked, int* errors) {
        for (std::vector<uint8_t> reply = peer.receive(ms); !reply.empty(); reply = peer.receive(ms)) {
            ErrorReply error;
            if (decodeErrorReply(reply.data(), reply.size(), &error) != Decode_Ok || error.sessionId != session)
                continue;
            if (error.errorFlags & AckErrorFlag_ReadErrorAck) acked->push_back(error.indexes);
            else ++*errors;
        }
    };

    // Once the manifest is accepted the transfer takes file packets, and a
    // read error for its first file is acknowledged.
    std::vector<std::vector<uint64_t>> acked;
    int errors = 0;
    std::vector<uint8_t> check = header(6, SendPacket_CheckProgress, session);
    ASSERT_TRUE(waitFor([&] {
        peer.send(check);
        peer.send(readError(0, 0));
        repliesWithin(200, &acked, &errors);
        return !acked.empty();
    }, 20000)) << "the manifest was accepted";
    EXPECT_EQ((std::vector<uint64_t>{0}), acked.front());
    EXPECT_EQ(0, errors);

    struct Row {
        const char* name;
        std::vector<uint8_t> packet;
    };
    const std::vector<Row> rows = {
        {"the first index past the file count", readError(entries.size(), 0)},
        {"the largest index", readError(~uint64_t(0), 0)},
        {"a length field one above the datagram", readError(1, 1)},
        {"a length field one below the datagram", readError(1, -1)},
        {"a length field below the fixed fields", readError(1, -16)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        acked.clear();
        errors = 0;
        peer.send(row.packet);
        repliesWithin(300, &acked, &errors);
        EXPECT_TRUE(acked.empty());
        EXPECT_EQ(0, errors);
    }
    // The transfer took none of them, and still takes a good one.
    acked.clear();
    peer.send(readError(2, 0));
    repliesWithin(500, &acked, &errors);
    ASSERT_EQ(1u, acked.size());
    EXPECT_EQ((std::vector<uint64_t>{2}), acked.front());
}

// A sender that asked once whether its manifest was taken hears the answer
// as soon as the manifest is accepted: a file acknowledgement that lets it
// send blocks, without a second question and before the next periodic
// reply would have been due.
TEST_F(ReceiverDispatchTest, AnAcceptedManifestIsAcknowledgedWithoutAnotherPacket) {
    const std::string transferId = "0123456789abcdef0123456789abc006";
    const auto manifests = makeTransfer({{"one", 1024}}, false, transferId, Manifest::OverwriteAlways, 4);
    ASSERT_EQ(1u, manifests.sets.size());
    RawPeer peer(0x7F000002u, mPort);
    ASSERT_TRUE(peer.ok());
    const uint16_t session = 910;
    ASSERT_TRUE(streamWriteManifest(peer, session, manifests.sets[0].writeManifest));
    // Every reply opens with version, flags (type in bits 0-2), session.
    auto ackType = [&](const std::vector<uint8_t>& reply) {
        if (reply.size() < 4 || (reply[2] | reply[3] << 8) != session) return -1;
        return reply[1] & int(AckFlag_TypeMask);
    };
    ASSERT_TRUE(waitFor([&] { return ackType(peer.receive(100)) == AckPacket_ManifestBlocks; }, 10000))
        << "the whole manifest stream was acknowledged";

    // The one question: an empty file packet, as a sender sends it while it
    // may not send new blocks yet.
    peer.send(header(6, SendPacket_Files, session));
    std::vector<int> seen;
    std::vector<uint8_t> accepted;
    ASSERT_TRUE(waitFor([&] {
        std::vector<uint8_t> reply = peer.receive(100);
        if (reply.empty()) return false;
        seen.push_back(ackType(reply));
        if (seen.back() != AckPacket_FileBlocks) return false;
        accepted = std::move(reply);
        return true;
    }, 10000)) << "only replies of types " << ::testing::PrintToString(seen);
    AckBlockHeader ack;
    ASSERT_TRUE(AckBlockHeader::decode(accepted.data(), accepted.size(), &ack));
    EXPECT_TRUE(ack.hasFlag(AckFlag_ResourcesAvailable));
}

// A receiver that stops gives its sending sources back to the balancer:
// the outgoing pool no longer keeps a reserve for them.
TEST_F(ReceiverDispatchTest, StoppingGivesTheBalancerItsSourcesBack) {
    RateBalancer::BandwidthParams params;
    params.outgoingRateLimited = true;
    params.outgoingRateLimit = 1e6f;
    params.incomingRateLimited = true;
    params.incomingRateLimit = 1e6f;
    ASSERT_TRUE(mServer.balancer()->setBandwidthParams(params, &mServer.destinations()));
    Sender outgoing;
    outgoing.mRateController.setSendRateMax(2.5e9f);
    outgoing.snapshotSender();
    mServer.balancer()->senderActivated(&outgoing);
    auto outgoingLimit = [&] {
        processRequestQueue(outgoing.mRequestQueue, nullptr);
        return outgoing.mRateController.mSendRateLimit;
    };
    ASSERT_TRUE(waitFor([&] { return outgoingLimit() == 1e6f; }));

    const std::string transferId = "0123456789abcdef0123456789abc006";
    const auto manifests = makeTransfer({{"big", 8u << 20}}, false, transferId);
    Sending sending = startSending(manifests.sets[0], loopback(kReceiverIp, mPort), 950, 8 * 1024);
    ASSERT_TRUE(waitFor([&] { return outgoingLimit() < 1e6f; }, 20000)) << "one source sending";
    const float withSource = outgoingLimit();

    sending.driver->stop();
    mReceiver->stop();
    EXPECT_TRUE(waitFor([&] { return outgoingLimit() == 1e6f; }, 5000))
        << "still reserved for the stopped receiver's source: " << withSource << " then " << outgoingLimit();
    mServer.balancer()->senderDeactivated(&outgoing);
}

// A DELETE naming a completed transfer removes its record only when it
// comes from the address the transfer came from, and the record's file goes
// with it so that it does not return at the next start.
TEST_F(ReceiverDispatchTest, RemoteDeleteRemovesOnlyTheRecordsOfItsOwnAddress) {
    const std::string transferId = "0123456789abcdef0123456789abc002";
    const std::vector<Entry> entries = {{"f", 3000}};
    const auto manifests = makeTransfer(entries, false, transferId);
    ASSERT_EQ(SenderTransfer::State_Complete, send(manifests.sets[0], loopback(kReceiverIp, mPort), 400, true));
    expectReceived(entries);
    ASSERT_EQ(1u, recordCount());

    RawPeer stranger(0x7F000002u, mPort);
    RawPeer sameIp(kReceiverIp, mPort);
    ASSERT_TRUE(stranger.ok() && sameIp.ok());
    // Acknowledged, but the record stays.
    EXPECT_FALSE(stranger.exchange(commandPacket(SimpleCommand_Delete, "k1", {transferId}), 3000).empty());
    EXPECT_TRUE(Access::hasRecord(*mReceiver, transferId));
    EXPECT_EQ(1u, recordCount());

    // From the sender's IP (any port: a restarted sender keeps its IP).
    EXPECT_FALSE(sameIp.exchange(commandPacket(SimpleCommand_Delete, "k2", {transferId}), 3000).empty());
    ASSERT_TRUE(waitFor([&] { return !Access::hasRecord(*mReceiver, transferId); }));
    EXPECT_EQ(0u, recordCount()) << "the record's file is deleted";
    startReceiver();
    EXPECT_FALSE(Access::hasRecord(*mReceiver, transferId)) << "nothing returns at restart";
}

// Who sees what: wranglers everything; other users their own receiving
// transfers (by user) and the records naming their uid as "userId" or
// "receivingUser"; a transfer without a user only wranglers; no user
// nothing.
TEST_F(ReceiverDispatchTest, SnapshotsShowEachUserWhatItMaySee) {
    const std::string live = "0123456789abcdef0123456789abc003";
    const std::string own = std::to_string(sAccount.uid);
    Access::complete(*mReceiver, recordInfo("rec-owner", "127.0.0.2", own, "9999"));
    Access::complete(*mReceiver, recordInfo("rec-receiving", "127.0.0.2", "9999", own));
    Access::complete(*mReceiver, recordInfo("rec-other", "127.0.0.2", "9999", "9998"));
    onReceiveThread([&] {
        ReceiverTransfer* t = Access::newTransfer(*mReceiver, loopback(0x7F000002u, 5000), 7);
        ASSERT_NE(nullptr, t);
        kz::ReceiverTransferTestAccess::setTransferId(*t, "no-user-yet");
        // A manifest not read yet: no id, listed to nobody.
        ASSERT_NE(nullptr, Access::newTransfer(*mReceiver, loopback(0x7F000002u, 5000), 8));
    });

    // A receiving transfer of the account, held still by dropping what its
    // sender sends once it was accepted.
    UdpMangler mangler(kReceiverIp, mPort);
    std::atomic<bool> freeze{false};
    mangler.setRule([&](UdpMangler::Direction direction, std::vector<uint8_t>&) {
        return freeze && direction == UdpMangler::Direction::ToServer ? UdpMangler::Action::Drop
                                                                       : UdpMangler::Action::Forward;
    });
    const auto manifests = makeTransfer({{"big", 8u << 20}}, false, live);
    Sending sending = startSending(manifests.sets[0], loopback(mangler.frontIp(), mangler.frontPort()), 500, 8192);
    ASSERT_TRUE(waitFor([&] { return listed(live); }, 20000));
    freeze = true;

    struct Row {
        const char* name;
        boost::intrusive_ptr<User> user;
        std::set<std::string> sees;
    };
    const std::vector<Row> rows = {
        {"wrangler", wrangler(), {live, "<no info>", "rec-owner", "rec-receiving", "rec-other"}},
        {"the receiving account", User::createAsUserNoPassword(sAccount.name, sAccount.uid),
         {live, "rec-owner", "rec-receiving"}},
        {"another user", User::createAsUserNoPassword("someone", 9997), {}},
        {"no user", nullptr, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto states = snapshots(row.user);
        EXPECT_EQ(row.sees, ids(states));
        EXPECT_EQ(row.sees.size(), states.size()) << "each once";
    }
    // Without the info asked for, the snapshot carries none.
    const auto response = mReceiver->requestTransfers(wrangler(), false);
    ASSERT_TRUE(waitFor([&] { return RequestDataBase::isReady(response.requestData()->getState()); }));
    ASSERT_EQ(5u, response.requestData()->value().size());
    for (const auto& state : response.requestData()->value()) EXPECT_FALSE(state.includeInfo);
    sending.driver->stop();
}

// A finished transfer is listed once, by its record: its sessions that
// completed (kept to ignore late packets) and those a newer session took
// over are left out. Without a record, those sessions are listed.
TEST_F(ReceiverDispatchTest, ARecordedTransferIsListedOnceByItsRecord) {
    const std::string recorded = "0123456789abcdef0123456789abc00a";
    const std::string open = "0123456789abcdef0123456789abc00b";
    Access::complete(*mReceiver, recordInfo(recorded, "127.0.0.2", "1", "1"));
    onReceiveThread([&] {
        uint16_t session = 20;
        for (const std::string& id : {recorded, open}) {
            for (const auto state : {ReceiverTransfer::State_Complete, ReceiverTransfer::State_Preempted}) {
                ReceiverTransfer* t = Access::newTransfer(*mReceiver, loopback(0x7F000002u, 5000), session++);
                ASSERT_NE(nullptr, t);
                kz::ReceiverTransferTestAccess::settle(*t, id, state);
            }
        }
    });
    std::multiset<std::pair<std::string, uint32_t>> listed;
    for (const auto& state : snapshots(wrangler()))
        if (state.info) listed.emplace(state.info->transferId, state.status);
    const std::multiset<std::pair<std::string, uint32_t>> expected = {{recorded, 2}, {open, 2}, {open, 1}};
    EXPECT_EQ(expected, listed);
}

// Suspend, resume and delete from the receive thread: each asks the
// sender's address; delete drops the transfer, or else the completed record
// of the id; an unknown id is TransferNotFound. A SUSPEND from the sender's
// own IP does reach the transfer, unlike one from another address.
TEST_F(ReceiverDispatchTest, SuspendResumeAndDeleteReachTheSender) {
    const std::string live = "0123456789abcdef0123456789abc004";
    UdpMangler mangler(kReceiverIp, mPort);
    std::atomic<bool> freeze{false};
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> commands; // receiver-started commands to the sender
    mangler.setRule([&](UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
        if (direction == UdpMangler::Direction::ToClient && datagram.size() > 25 && datagram[1] == 0x84) {
            std::lock_guard<std::mutex> lock(mutex);
            commands.push_back(datagram);
        }
        return freeze && direction == UdpMangler::Direction::ToServer ? UdpMangler::Action::Drop
                                                                       : UdpMangler::Action::Forward;
    });
    const auto manifests = makeTransfer({{"big", 8u << 20}}, false, live);
    Sending sending = startSending(manifests.sets[0], loopback(mangler.frontIp(), mangler.frontPort()), 600, 8192);
    ASSERT_TRUE(waitFor([&] { return listed(live); }, 20000));
    freeze = true;

    auto nextCommand = [&](SimpleCommand expected) {
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !commands.empty();
        })) << "a command reached the sender";
        std::lock_guard<std::mutex> lock(mutex);
        CommandResponse response;
        ASSERT_EQ(Decode_Ok, decodeCommandResponse(commands[0].data(), commands[0].size(), &response));
        EXPECT_EQ(expected, response.command);
        EXPECT_EQ(live, std::string(reinterpret_cast<const char*>(response.tail), response.tailLength));
        commands.erase(commands.begin());
    };

    RequestHandlerResult result = RequestHandlerResult::fail("not run", OperationFailed);
    onReceiveThread([&] { result = mReceiver->doSuspendTransfer(live); });
    EXPECT_TRUE(result.success());
    nextCommand(SimpleCommand_Suspend);
    onReceiveThread([&] { result = mReceiver->doResumeTransfer(live); });
    EXPECT_TRUE(result.success());
    nextCommand(SimpleCommand_Resume);
    onReceiveThread([&] { result = mReceiver->doSuspendTransfer("unknown"); });
    EXPECT_FALSE(result.success());
    EXPECT_TRUE(listed(live)) << "asking the sender changes nothing here";

    // A SUSPEND from another address leaves it, one from its own IP (any
    // port) suspends it at once.
    RawPeer stranger(0x7F000002u, mPort);
    RawPeer sameIp(kReceiverIp, mPort);
    auto status = [&] {
        for (const auto& state : snapshots(wrangler()))
            if (state.info && state.info->transferId == live) return state.status;
        return uint32_t(99);
    };
    EXPECT_EQ(1u, status());
    EXPECT_FALSE(stranger.exchange(commandPacket(SimpleCommand_Suspend, "k", {live}), 3000).empty());
    EXPECT_EQ(1u, status()) << "still receiving";
    EXPECT_FALSE(sameIp.exchange(commandPacket(SimpleCommand_Suspend, "k", {live}), 3000).empty());
    EXPECT_TRUE(waitFor([&] { return status() == 5; })) << "suspended";

    // A set of the transfer still held beside the record its completion
    // made: the delete takes both, or the record returns at the next start.
    Access::complete(*mReceiver, recordInfo(live, "127.0.0.9", "1", "1"));
    Response deleted("not run", OperationFailed);
    onReceiveThread([&] { deleted = mReceiver->deleteTransfer(live); });
    EXPECT_TRUE(deleted.success()) << deleted.message();
    nextCommand(SimpleCommand_Delete);
    EXPECT_FALSE(listed(live));
    EXPECT_FALSE(Access::hasRecord(*mReceiver, live)) << "the completed record stayed";

    Access::complete(*mReceiver, recordInfo("done", "127.0.0.9", "1", "1"));
    onReceiveThread([&] { deleted = mReceiver->deleteTransfer("done"); });
    EXPECT_TRUE(deleted.success());
    EXPECT_FALSE(Access::hasRecord(*mReceiver, "done"));

    onReceiveThread([&] { deleted = mReceiver->deleteTransfer("done"); });
    EXPECT_FALSE(deleted.success());
    EXPECT_EQ(TransferNotFound, deleted.errorType());
    EXPECT_EQ("Could not access transfer 'done': Transfer not found.", deleted.message());
    sending.driver->stop();
}

// The forms that act for a user reach only what the listing shows that
// user; any other id gets the unknown id's answer and stays.
TEST_F(ReceiverDispatchTest, UserFormsReachOnlyWhatTheUserSees) {
    const std::string own = std::to_string(sAccount.uid);
    const boost::intrusive_ptr<User> account = User::createAsUserNoPassword(sAccount.name, sAccount.uid);
    const boost::intrusive_ptr<User> someone = User::createAsUserNoPassword("someone", 9997);
    Access::complete(*mReceiver, recordInfo("rec-sent", "127.0.0.2", own, "9999"));
    Access::complete(*mReceiver, recordInfo("rec-received", "127.0.0.2", "9999", own));
    Access::complete(*mReceiver, recordInfo("rec-other", "127.0.0.2", "9999", "9998"));
    onReceiveThread([&] {
        ReceiverTransfer* t = Access::newTransfer(*mReceiver, loopback(0x7F000002u, 5000), 7);
        ASSERT_NE(nullptr, t);
        kz::ReceiverTransferTestAccess::setTransferId(*t, "no-user");
    });

    auto outcome = [&](const auto& response) {
        if (!response.requestData()) return static_cast<const Response&>(response);
        EXPECT_TRUE(waitFor([&] { return RequestDataBase::isReady(response.requestData()->getState()); }, 10000));
        if (RequestDataBase::isError(response.requestData()->getState()))
            return Response(response.requestData()->getError(), response.requestData()->getErrorType());
        return Response();
    };
    struct Row {
        const char* name;
        boost::intrusive_ptr<User> user;
        std::string id;
    };
    const std::vector<Row> refused = {
        {"another user's record", someone, "rec-sent"},
        {"a record of two others", account, "rec-other"},
        {"a transfer without user", account, "no-user"},
        {"no user", nullptr, "rec-sent"},
        {"the empty id", wrangler(), ""},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        const Response suspended = outcome(mReceiver->requestSuspendTransfer(row.user, row.id));
        EXPECT_EQ("could not find the transfer to be suspended.", suspended.message());
        EXPECT_EQ(OperationFailed, suspended.errorType());
        const Response resumed = outcome(mReceiver->requestResumeTransfer(row.user, row.id));
        EXPECT_EQ("could not find the transfer to be resumed.", resumed.message());
        const Response deleted = outcome(mReceiver->requestDeleteTransfer(row.user, row.id));
        EXPECT_EQ("Could not access transfer '" + row.id + "': Transfer not found.", deleted.message());
        EXPECT_EQ(TransferNotFound, deleted.errorType());
    }
    EXPECT_TRUE(Access::hasRecord(*mReceiver, "rec-sent"));
    EXPECT_TRUE(Access::hasRecord(*mReceiver, "rec-other"));
    EXPECT_EQ(1u, ids(snapshots(wrangler())).count("<no info>")) << "the transfer without user stays";

    // Its user deletes a record it sent or received; a wrangler any record.
    for (const Row& row : std::vector<Row>{{"sender", account, "rec-sent"},
                                           {"receiving user", account, "rec-received"},
                                           {"wrangler", wrangler(), "rec-other"}}) {
        SCOPED_TRACE(row.name);
        const auto response = mReceiver->requestDeleteTransfer(row.user, row.id);
        EXPECT_TRUE(outcome(response).success());
        EXPECT_TRUE(response.requestData()->value());
        EXPECT_FALSE(Access::hasRecord(*mReceiver, row.id));
    }
}

// A transfer that told its sender it was complete is complete for that
// sender, even when the sender's answer never arrives before the receiver
// stops: its record is written, or the sender would be asked to send it
// again after a restart.
TEST_F(ReceiverDispatchTest, StoppingKeepsATransferWhoseSenderWasToldItIsComplete) {
    const std::string transferId = "0123456789abcdef0123456789abc00c";
    UdpMangler mangler(kReceiverIp, mPort);
    std::atomic<bool> toldComplete{false};
    mangler.setRule([&](UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
        if (datagram.size() < 2) return UdpMangler::Action::Forward;
        if (direction == UdpMangler::Direction::ToClient) {
            if ((datagram[1] & AckFlag_TypeMask) == AckPacket_TransferComplete) toldComplete = true;
            return UdpMangler::Action::Forward;
        }
        return (datagram[1] & SendFlag_TypeMask) == SendPacket_TransferComplete ? UdpMangler::Action::Drop
                                                                                 : UdpMangler::Action::Forward;
    });
    const auto manifests = makeTransfer({{"one", 4096}}, false, transferId);
    ASSERT_EQ(1u, manifests.sets.size());
    Sending sending = startSending(manifests.sets[0], loopback(mangler.frontIp(), mangler.frontPort()), 930, 8192);
    ASSERT_TRUE(waitFor([&] { return toldComplete.load(); }, 20000)) << "the receiver never said complete";
    sending.driver->stop();
    mServer.stop();
    EXPECT_TRUE(boost::filesystem::exists(stateDir() / "recvtransfers" / (transferId + ".json")));
    startReceiver();
    EXPECT_TRUE(Access::hasRecord(*mReceiver, transferId));
}

// A transfer that completed since the last save is written when the
// receiver stops, so it is still known after a restart.
TEST_F(ReceiverDispatchTest, StoppingWritesTheCompletedSetBeforeEmptyingIt) {
    Access::complete(*mReceiver, recordInfo("finished-late", "127.0.0.9", "1", "1"));
    mServer.stop();
    EXPECT_TRUE(boost::filesystem::exists(stateDir() / "recvtransfers" / "finished-late.json"));
    startReceiver();
    EXPECT_TRUE(Access::hasRecord(*mReceiver, "finished-late"));
}

} // namespace
