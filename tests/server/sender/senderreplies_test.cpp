// The receiver's replies as the sender reads them: the byte reader's table
// of sizes and kinds, then a scripted fake receiver on loopback whose
// crafted datagrams the sender's receive call reads (connection errors,
// identity, every-session errors, late replies for released sessions,
// command responses), and the round-trip ring.
#include "tests/server/sender/sender_fixture.h"

#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace kz {
struct SenderTransferTestAccess {
    static void setState(SenderTransfer& t, SenderTransfer::State state) { t.mState = state; }
};
} // namespace kz

namespace {

using kz::Sender;
using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void put64(Bytes& b, size_t at, uint64_t v) {
    put32(b, at, uint32_t(v));
    put32(b, at + 4, uint32_t(v >> 32));
}

// A reply of `size` zero bytes with version, flags and session id set.
Bytes reply(size_t size, uint8_t version, uint8_t flags, uint16_t session = 0) {
    Bytes b(size, 0);
    if (size > 0) b[0] = version;
    if (size > 1) b[1] = flags;
    if (size > 3) put16(b, 2, session);
    return b;
}

Bytes commandResponse(uint64_t instanceId, int command, const std::vector<std::string>& texts = {}) {
    Bytes b = reply(24, 6, kz::AckPacket_CommandResponse);
    for (int i = 0; i < 12; ++i) b[4 + i] = uint8_t(0xA0 + i);
    put64(b, 16, instanceId);
    if (command >= 0) b.push_back(uint8_t(command));
    for (const auto& text : texts) {
        b.insert(b.end(), text.begin(), text.end());
        b.push_back(0);
    }
    return b;
}

TEST(SenderReplyReader, KindsAndSizes) {
    struct Case {
        const char* name;
        Bytes bytes;
        Sender::Reply::Kind kind;
        bool hasInstanceId;
    };
    const uint8_t cap = kz::AckFlag_BandwidthCap;
    Bytes error0 = reply(24, 6, kz::AckPacket_Error, 3);
    error0[4] = kz::AckError_UnsupportedVersion;
    Bytes error1 = reply(24, 6, kz::AckPacket_Error, 3);
    error1[4] = kz::AckError_Session;
    const Case cases[] = {
        {"empty", {}, Sender::Reply::Kind_BadSize, false},
        {"one byte", reply(1, 6, 0), Sender::Reply::Kind_BadSize, false},
        {"two bytes", reply(2, 6, 2), Sender::Reply::Kind_BadSize, false},
        {"three bytes", reply(3, 5, 2), Sender::Reply::Kind_BadSize, false},
        {"header only", reply(4, 6, 2), Sender::Reply::Kind_Session, false},
        {"discovery", reply(30, 0x7F, 0), Sender::Reply::Kind_Discovery, false},
        {"version 7", reply(30, 7, 2), Sender::Reply::Kind_BadVersion, false},
        {"version 4", reply(30, 4, 2), Sender::Reply::Kind_BadVersion, false},
        {"sealed 0x80", reply(30, 0x80, 2), Sender::Reply::Kind_BadEncryption, false},
        {"sealed 0xff", reply(1, 0xFF, 0), Sender::Reply::Kind_BadEncryption, false},
        {"error of 23", reply(23, 6, kz::AckPacket_Error), Sender::Reply::Kind_BadSize, false},
        {"error code 0", error0, Sender::Reply::Kind_AllSessions, true},
        {"error code 1", error1, Sender::Reply::Kind_Session, true},
        {"manifest ack of 19", reply(19, 6, kz::AckPacket_ManifestBlocks), Sender::Reply::Kind_Session, false},
        {"manifest ack of 20", reply(20, 6, kz::AckPacket_ManifestBlocks), Sender::Reply::Kind_Session, true},
        {"capped manifest ack of 23", reply(23, 6, uint8_t(kz::AckPacket_ManifestBlocks | cap)),
         Sender::Reply::Kind_Session, false},
        {"capped manifest ack of 24", reply(24, 6, uint8_t(kz::AckPacket_ManifestBlocks | cap)),
         Sender::Reply::Kind_Session, true},
        {"version 5 ignores the cap flag", reply(20, 5, uint8_t(kz::AckPacket_ManifestBlocks | cap)),
         Sender::Reply::Kind_Session, true},
        {"command response of 23", reply(23, 6, kz::AckPacket_CommandResponse), Sender::Reply::Kind_BadSize, false},
        {"command response of 24", reply(24, 6, kz::AckPacket_CommandResponse), Sender::Reply::Kind_CommandResponse,
         true},
        {"type 7", reply(4, 6, 7), Sender::Reply::Kind_Session, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sender::Reply r = Sender::parseReply(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.hasInstanceId, c.hasInstanceId);
    }
}

TEST(SenderReplyReader, FieldsOfAcknowledgementAndCommandResponse) {
    Bytes ack = reply(24, 6, uint8_t(kz::AckPacket_ManifestBlocks | kz::AckFlag_BandwidthCap), 0x1234);
    put32(ack, 4, 0xCAFEF00D);
    put32(ack, 8, (77u << 11) | 15u);
    const float cap = 123456.5f;
    std::memcpy(ack.data() + 12, &cap, 4);
    put64(ack, 16, 0x1122334455667788ull);
    const Sender::Reply r = Sender::parseReply(ack.data(), ack.size());
    EXPECT_EQ(r.sessionId, 0x1234);
    EXPECT_EQ(r.echoedTimestamp, 0xCAFEF00Du);
    EXPECT_EQ(r.delayMs, 15u);
    EXPECT_EQ(r.cap, cap);
    EXPECT_EQ(r.instanceId, 0x1122334455667788ull);

    // Texts: NUL-separated; an unterminated last one runs to the end.
    Bytes cmd = commandResponse(9, kz::SimpleCommand_Cleanup, {"dest", "tok1"});
    cmd.insert(cmd.end(), {'t', 'o', 'k', '2'});
    const Sender::Reply c = Sender::parseReply(cmd.data(), cmd.size());
    EXPECT_EQ(c.kind, Sender::Reply::Kind_CommandResponse);
    EXPECT_TRUE(c.hasCommand);
    EXPECT_EQ(c.command, kz::SimpleCommand_Cleanup);
    EXPECT_EQ(c.strings, (std::vector<std::string>{"dest", "tok1", "tok2"}));
    EXPECT_EQ(c.serverUid[0], 0xA0);
    EXPECT_EQ(c.serverUid[11], 0xAB);
    EXPECT_EQ(c.instanceId, 9u);
    const Bytes bare = commandResponse(9, -1);
    EXPECT_FALSE(Sender::parseReply(bare.data(), bare.size()).hasCommand);
}

// A UDP socket on a loopback address playing the receiver.
using FakeReceiver = tw::test::LoopbackPeer;

class SenderReplies : public tw::test::SenderFixture {
protected:
    void SetUp() override {
        SenderFixture::SetUp();
        mSender->mDestinationAddress = mReceiver.address();
        mSender->mSocket.restrictDestination(mReceiver.address());
        ASSERT_TRUE(mSender->mSocket.bind(kz::NetAddress(0x7f000001, 0, kz::NetAddress::kHostOrder)));
    }

    // Sends the datagrams, then lets the sender read them all.
    void deliver(const std::vector<Bytes>& datagrams) {
        for (const auto& d : datagrams) mReceiver.sendTo(mSender->mSocket.boundAddress(), d);
        // The datagrams are on loopback already; a short real wait covers
        // the kernel's hand-over without making the test depend on time.
        mSender->recvAcks(mClock.nowUs(), 50);
    }

    // A queued transfer whose sub-transfers are started and hold sessions.
    kz::TransferDataNode* startedTransfer(size_t subTransfers) {
        auto record = makeTransfer(subTransfers);
        auto* node = enqueue(record);
        for (size_t i = 0; i < subTransfers; ++i) {
            record->transfers()[i]->startTransfer();
            EXPECT_GE(mSender->getOrAssignSessionId({node, i}), 0);
        }
        return node;
    }

    FakeReceiver mReceiver{"127.0.0.1"};
};

TEST_F(SenderReplies, BadVersionsFailEveryQueuedTransferWithTheirText) {
    struct Case {
        uint8_t version;
        kz::SenderDestination::ConnectionError error;
        const char* text;
    };
    const Case cases[] = {
        {7, kz::SenderDestination::IncompatibleProtocolVersion, "Connection error: incompatible protocol version"},
        {0x80, kz::SenderDestination::IncompatibleEncryptionSettings,
         "Connection error: incompatible encryption settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.version));
        auto* a = startedTransfer(1);
        auto* b = startedTransfer(2);
        auto ra = a->data;
        auto rb = b->data;
        deliver({reply(24, c.version, kz::AckPacket_FileBlocks, 0)});
        EXPECT_EQ(mSender->mConnectionError, c.error);
        EXPECT_EQ(mSender->mQueuedTransferCount, 0u);
        EXPECT_EQ(mDestination->queuedTransferCount(), 0u);
        for (const auto& record : {ra, rb}) {
            EXPECT_EQ(record->progressState(), kz::TransferError);
            EXPECT_EQ(record->connectionErrorMessage(), c.text);
            EXPECT_EQ(record->queueState(), kz::TransferNotQueued);
        }
        // The reply counted as data from the receiver.
        EXPECT_TRUE(mSender->mValidTimes & 2);
        mSender->mConnectionError = kz::SenderDestination::None;
    }
}

TEST_F(SenderReplies, RepliesFromAnotherAddressAreIgnored) {
    auto* node = startedTransfer(1);
    auto record = node->data;
    // The restricted socket never even sees them ...
    FakeReceiver foreign("127.0.0.2");
    foreign.sendTo(mSender->mSocket.boundAddress(), reply(24, 7, kz::AckPacket_FileBlocks));
    mSender->recvAcks(mClock.nowUs(), 50);
    // ... and one that reached the reader from there changes nothing.
    Sender::ReplyPass pass;
    const Bytes bad = reply(24, 7, kz::AckPacket_FileBlocks);
    mSender->handleReply(bad.data(), bad.size(), foreign.address(), "", pass);
    EXPECT_FALSE(pass.gotData);
    EXPECT_EQ(mSender->mConnectionError, kz::SenderDestination::None);
    EXPECT_EQ(record->queueState(), kz::TransferQueued);
    EXPECT_EQ(mSender->mValidTimes & 2, 0u);
}

TEST_F(SenderReplies, ShortRepliesAreLoggedAndDropped) {
    auto* node = startedTransfer(1);
    tw::test::DebugCapture capture(0x08);
    std::vector<Bytes> shortOnes;
    for (size_t n = 1; n <= 3; ++n) shortOnes.push_back(reply(n, 6, kz::AckPacket_FileBlocks));
    shortOnes.push_back(reply(23, 6, kz::AckPacket_Error));
    shortOnes.push_back(reply(23, 6, kz::AckPacket_CommandResponse));
    deliver(shortOnes);
    EXPECT_EQ(capture.texts().size(), 5u);
    for (const auto& text : capture.texts()) EXPECT_NE(text.find("Bad packet size: "), std::string::npos) << text;
    EXPECT_EQ(node->data->queueState(), kz::TransferQueued);
    EXPECT_FALSE(mSender->mHasDestinationServerId);
}

TEST_F(SenderReplies, TwoClientsCannotTransfer) {
    auto* node = startedTransfer(1);
    auto record = node->data;
    mSender->mServerId = kz::makeInstanceId(kz::InstanceTypeClient);
    uint64_t other;
    do other = kz::makeInstanceId(kz::InstanceTypeClient);
    while (other == mSender->mServerId);
    Bytes ack = reply(20, 6, kz::AckPacket_ManifestBlocks, uint16_t(node->sessionIds[0]));
    put64(ack, 12, other);
    deliver({ack});
    EXPECT_EQ(mSender->mConnectionError, kz::SenderDestination::ClientToClient);
    EXPECT_EQ(record->connectionErrorMessage(), "Connection error: cannot transfer data between two clients");
    EXPECT_EQ(mSender->mDestinationServerId, other);
}

TEST_F(SenderReplies, UnsupportedVersionErrorReachesEverySession) {
    auto* a = startedTransfer(2);
    auto* b = startedTransfer(1);
    // Version 5 against sub-transfers speaking 6: each one restarts with a
    // new session.
    Bytes error = reply(24, 5, kz::AckPacket_Error, 999);
    error[4] = kz::AckError_UnsupportedVersion;
    put64(error, 16, 42);
    deliver({error});
    for (auto* node : {a, b}) {
        for (size_t i = 0; i < node->sessionIds.size(); ++i) {
            EXPECT_EQ(node->sessionIds[i], -1);
            EXPECT_EQ(node->data->transfers()[i]->getState(), kz::SenderTransfer::State_Init);
        }
    }
    EXPECT_EQ(mSender->mReleasedSessions.size(), 3u);
    EXPECT_EQ(mSender->mDestinationServerId, 42u);
    EXPECT_EQ(mSender->mProtocolVersion, 5);
}

TEST_F(SenderReplies, LateRepliesForReleasedSessions) {
    auto* node = startedTransfer(2);
    const uint16_t done = uint16_t(node->sessionIds[0]);
    const uint16_t restarted = uint16_t(node->sessionIds[1]);
    kz::SenderTransferTestAccess::setState(*node->data->transfers()[0], kz::SenderTransfer::State_Complete);
    mSender->releaseSession({node, 0});
    mSender->releaseSession({node, 1});
    mClock.advanceUs(80'000'000);

    // A late acknowledgement is dropped but keeps its id reserved.
    deliver({reply(12, 6, kz::AckPacket_FileBlocks, restarted)});
    EXPECT_EQ(mSender->mSessions.at(restarted).lastUseTime, mClock.nowUs());

    // The completed one's final packet was lost: its transfer-complete
    // acknowledgement is answered with one more final packet.
    deliver({reply(12, 6, kz::AckPacket_TransferComplete, done)});
    const Bytes answer = mReceiver.receive();
    ASSERT_EQ(answer.size(), kz::SendHeader::kSize);
    kz::SendHeader header;
    ASSERT_TRUE(kz::SendHeader::decode(answer.data(), answer.size(), &header));
    EXPECT_EQ(header.packetType(), kz::SendPacket_TransferComplete);
    EXPECT_EQ(header.sessionId(), done);
    // The restarted sub-transfer's id gets no such answer.
    deliver({reply(12, 6, kz::AckPacket_TransferComplete, restarted)});
    EXPECT_TRUE(mReceiver.receive().empty());
}

TEST_F(SenderReplies, CommandResponsesIdentityAndCleanup) {
    mDestination->cancelTransfer("tok1");
    mDestination->cancelTransfer("tok2");
    mDestination->cancelTransfer("tok3");

    // A CLEANUP response naming an unknown destination changes nothing.
    deliver({commandResponse(7, kz::SimpleCommand_Cleanup, {"elsewhere", "tok1"})});
    EXPECT_EQ(mDestination->pendingCancels().size(), 3u);
    EXPECT_TRUE(mSender->mHasDestinationServerUid);
    EXPECT_EQ(mSender->mDestinationServerUid[0], 0xA0);
    EXPECT_EQ(mSender->mDestinationServerId, 7u);

    deliver({commandResponse(7, kz::SimpleCommand_Cleanup, {kDestinationId, "tok1", "tok3"})});
    ASSERT_EQ(mDestination->pendingCancels().size(), 1u);
    EXPECT_EQ(mDestination->pendingCancels().begin()->transferKey, "tok2");

    // The 24-byte answer confirms a CLEANUP packet; a ping reply clears it.
    mSender->mCleanupSent = true;
    deliver({commandResponse(7, -1)});
    EXPECT_FALSE(mSender->mCleanupSent);
    EXPECT_TRUE(mSender->mCleanupAcked);
    deliver({commandResponse(7, kz::SimpleCommand_Ping)});
    EXPECT_FALSE(mSender->mCleanupAcked);

    // Another instance id in an error reply: the UID is no longer known.
    Bytes error = reply(24, 6, kz::AckPacket_Error, 500);
    error[4] = kz::AckError_Session;
    put64(error, 16, 8);
    deliver({error});
    EXPECT_FALSE(mSender->mHasDestinationServerUid);
    EXPECT_EQ(mSender->mDestinationServerId, 8u);
}

TEST_F(SenderReplies, ResumeResponseResolvesThroughTheSendersOwnDestinations) {
    auto record = makeTransfer(1);
    // The API's map no longer has it; the sender thread's own one does.
    mSender->mUserDestinations.clear();
    // The receiver's own request: the id runs to the end, no NUL.
    Bytes resume = commandResponse(7, kz::SimpleCommand_Resume, {record->transferId()});
    resume.pop_back();
    deliver({resume});
    EXPECT_EQ(record->queueState(), kz::TransferQueueRequested);
    kz::processRequestQueue(mSender->mRequestQueue, nullptr);
    EXPECT_EQ(record->queueState(), kz::TransferQueued);
    EXPECT_EQ(mSender->mQueuedTransferCount, 1u);

    // A RESUME for a transfer that is not suspended does nothing more.
    deliver({resume});
    EXPECT_EQ(kz::processRequestQueue(mSender->mRequestQueue, nullptr), 1);
    EXPECT_EQ(record->queueState(), kz::TransferQueued);
}

TEST_F(SenderReplies, RoundTripRingOfTwelve) {
    // Delay 2047 means unknown: no sample.
    mSender->addRoundTripSample(1000, kz::AckDelay_MaxMs);
    EXPECT_TRUE(mSender->mRoundTripSamples.empty());
    // A round trip not above the receiver's delay gives none either.
    const uint64_t start = mSender->mStartTime;
    mClock.setNowUs(start + 1000 + 5000);
    mSender->addRoundTripSample(1000, 5);
    EXPECT_TRUE(mSender->mRoundTripSamples.empty());

    // Thirteen acknowledgements, each 10 ms + i ms after its packet with a
    // 2 ms delay: the ring keeps the last twelve.
    for (uint32_t i = 0; i < 13; ++i) {
        const uint32_t stamp = 100000 * (i + 1);
        mClock.setNowUs(start + stamp + 10000 + i * 1000);
        mSender->addRoundTripSample(stamp, 2);
    }
    ASSERT_EQ(mSender->mRoundTripSamples.size(), 12u);
    EXPECT_EQ(mSender->mRoundTripSamples.front().roundTripMicroseconds, 8000u + 1000u);
    // Mean of 9..20 ms.
    EXPECT_FLOAT_EQ(mSender->roundTripTimeMs(), 14.5f);

    // A duplicate of the oldest sample's acknowledgement adds nothing.
    mSender->addRoundTripSample(mSender->mRoundTripSamples.front().echoedTimestamp, 2);
    EXPECT_EQ(mSender->mRoundTripSamples.front().roundTripMicroseconds, 9000u);
}

} // namespace
