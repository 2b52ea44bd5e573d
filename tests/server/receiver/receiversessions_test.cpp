// What datagrams from peers that never authenticate can make a receive
// server hold, on a receiver without its thread and on a fake clock:
// sessions announced and left silent, sources from many ports, and the
// commands kept for acknowledgement.
#include "server/receiver/receiver.h"
#include "server/receiver/receiverstaging.h"
#include "server/destinations/destinationmanager.h"
#include "server/runtime/triggermanager.h"
#include "server/transport/protocol.h"

#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kz {

class ReceiverTestAccess {
public:
    static Outcome<uint32_t> datagram(Receiver& receiver, uint64_t now, const NetAddress& from,
                                      const std::vector<uint8_t>& bytes) {
        ReceiverSource* source = receiver.findOrCreateSource(from);
        if (source == nullptr) return Outcome<uint32_t>("no source", OperationFailed);
        return receiver.processPacket(source, now, from, bytes.data(), bytes.size(), SecureSocket::CipherData());
    }
    static size_t transferCount(const Receiver& receiver) { return receiver.mTransfers.size(); }
    static size_t sourceCount(const Receiver& receiver) { return receiver.mSources.size(); }
    static size_t manifestBytesHeld(const Receiver& receiver) {
        size_t bytes = 0;
        for (const auto& entry : receiver.mTransfers) bytes += entry.second->manifestBytesHeld();
        return bytes;
    }
    static void expire(Receiver& receiver, uint64_t now) { (void)receiver.expireTransfers(now, 1000); }
    static void serviceSources(Receiver& receiver, uint64_t now) { receiver.serviceSources(now); }
    static bool hasSource(Receiver& receiver, const NetAddress& from) {
        return receiver.mSources.count(from) != 0;
    }
};

namespace {

using Access = ReceiverTestAccess;
using tw::test::FakeClock;

constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kHour = 3600 * kSecond;
constexpr size_t kMiB = 1 << 20;

NetAddress peer(unsigned lastByte, uint16_t port) {
    return NetAddress((127u << 24) | lastByte, port, NetAddress::kHostOrder);
}

SendHeader header(SendPacketType type, uint16_t session) {
    SendHeader h;
    h.setVersion(ProtocolVersion_Current);
    h.setPacketType(type);
    h.setSessionId(session);
    h.setTimestamp(1);
    return h;
}

// The 12-byte announcement of a manifest stream, with no block.
std::vector<uint8_t> announcement(uint16_t session, uint32_t manifestSize) {
    std::vector<uint8_t> bytes(12);
    EXPECT_EQ(12u, encodeManifestPacketStart(bytes.data(), bytes.size(), header(SendPacket_Manifest, session),
                                             manifestSize));
    return bytes;
}

// The announcement with its first block.
std::vector<uint8_t> firstBlock(uint16_t session, uint32_t manifestSize) {
    std::vector<uint8_t> bytes(1500);
    size_t n = encodeManifestPacketStart(bytes.data(), bytes.size(), header(SendPacket_Manifest, session),
                                         manifestSize);
    const std::vector<uint8_t> block(MemoryStream::kBlockSize, 0x5A);
    n = appendBlockEntry(bytes.data(), bytes.size(), bytes.size(), n, 0, block.data(), uint32_t(block.size()));
    EXPECT_NE(0u, n);
    bytes.resize(n);
    return bytes;
}

// Bytes the allocator has handed out and not had back, mapped chunks
// included: deterministic in a test that runs no other thread.
size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

class ReceiverSessionsTest : public ::testing::Test {
protected:
    // Transfers report their ends to the trigger service.
    static void SetUpTestSuite() { TriggerManager::init(); }

    FakeClock clock;
    ReceiverStaging staging;
    DestinationManager destinations;
};

TEST_F(ReceiverSessionsTest, SilentAnnouncementsHoldNothingAndExpire) {
    const NetAddress from = peer(9, 40000);
    size_t baseline = 0;
    {
        Receiver receiver(&staging, &destinations, clock);
        // The source itself and the first session's lazily made statics are
        // not what is measured.
        (void)Access::datagram(receiver, clock.nowUs(), peer(10, 1), announcement(1, 64));
        baseline = heapInUse();

        // Two hundred announcements of the largest stream there is, never
        // followed by a block.
        for (uint16_t session = 1; session <= 200; ++session)
            (void)Access::datagram(receiver, clock.nowUs(), from, announcement(session, 0xFFFFFFFFu));
        EXPECT_LE(Access::transferCount(receiver), Receiver::kUnacceptedSessionsPerHost + 1);
        EXPECT_EQ(0u, Access::manifestBytesHeld(receiver));
        EXPECT_LT(heapInUse(), baseline + 4 * kMiB) << "held by the silent sessions";

        // Silent past the bound: every such session is gone, and so is what
        // it held.
        clock.advanceUs(61 * kSecond);
        Access::expire(receiver, clock.nowUs());
        EXPECT_EQ(0u, Access::transferCount(receiver));
        clock.advanceUs(kHour);
        Access::expire(receiver, clock.nowUs());
        EXPECT_EQ(0u, Access::transferCount(receiver));
        EXPECT_LT(heapInUse(), baseline + kMiB);

        // A session that goes on gets its stream with its first block.
        (void)Access::datagram(receiver, clock.nowUs(), from, announcement(500, 4096));
        EXPECT_EQ(0u, Access::manifestBytesHeld(receiver));
        (void)Access::datagram(receiver, clock.nowUs(), from, firstBlock(500, 4096));
        EXPECT_GE(Access::manifestBytesHeld(receiver), 4096u);
        EXPECT_EQ(1u, Access::transferCount(receiver));
        // Silent for 60 s it stops, then goes.
        clock.advanceUs(60 * kSecond + 1);
        Access::expire(receiver, clock.nowUs());
        Access::expire(receiver, clock.nowUs());
        EXPECT_EQ(0u, Access::transferCount(receiver));
    }
}

TEST_F(ReceiverSessionsTest, SessionsNotPastTheirManifestAreBoundedPerHostAndInAll) {
    Receiver receiver(&staging, &destinations, clock);
    // One host, several ports, twice the bound in all: bounded as one host.
    for (uint16_t port = 0; port < 4; ++port)
        for (uint16_t session = 1; session <= Receiver::kUnacceptedSessionsPerHost / 2; ++session)
            (void)Access::datagram(receiver, clock.nowUs(), peer(20, uint16_t(10000 + port)),
                                   announcement(session, 64));
    EXPECT_EQ(Receiver::kUnacceptedSessionsPerHost, Access::transferCount(receiver));
    // Many hosts: bounded in all.
    const size_t hosts = Receiver::kUnacceptedSessions / Receiver::kUnacceptedSessionsPerHost + 2;
    for (size_t host = 0; host < hosts; ++host)
        for (uint16_t session = 1; session <= Receiver::kUnacceptedSessionsPerHost; ++session)
            (void)Access::datagram(receiver, clock.nowUs(), peer(unsigned(30 + host), 5000), announcement(session, 64));
    EXPECT_EQ(Receiver::kUnacceptedSessions, Access::transferCount(receiver));
}

TEST_F(ReceiverSessionsTest, SourcesAreBoundedAndIdleOnesGo) {
    Receiver receiver(&staging, &destinations, clock);
    // A packet of an unknown session from ever new ports of one host.
    std::vector<uint8_t> stray(8);
    ASSERT_EQ(8u, encodeHeaderOnlyPacket(stray.data(), stray.size(), header(SendPacket_CheckProgress, 7)));
    for (uint16_t i = 0; i < 1000; ++i) (void)Access::datagram(receiver, clock.nowUs(), peer(40, uint16_t(20000 + i)), stray);
    EXPECT_EQ(Receiver::kSourcesPerHost, Access::sourceCount(receiver));

    // A source that keeps sending stays; the silent ones go.
    const NetAddress live = peer(41, 7000);
    for (uint64_t t = 0; t <= Receiver::kSourceIdleMicroseconds + 2 * kSecond; t += 100 * kSecond) {
        (void)Access::datagram(receiver, clock.nowUs(), live, stray);
        Access::serviceSources(receiver, clock.nowUs());
        clock.advanceUs(100 * kSecond);
    }
    Access::serviceSources(receiver, clock.nowUs());
    EXPECT_EQ(1u, Access::sourceCount(receiver));
    EXPECT_TRUE(Access::hasSource(receiver, live));
}

TEST_F(ReceiverSessionsTest, CommandsKeptForAcknowledgementAreBounded) {
    ReceiverSource source(peer(50, 9000), clock);
    // Ten thousand CANCELs, each under its own key: all are applied, but
    // what waits for acknowledgement stays bounded.
    size_t applied = 0;
    for (int i = 0; i < 10000; ++i) {
        std::string body(1, char(SimpleCommand_Cancel));
        body += "destination-" + std::to_string(i) + '\0' + "transfer-" + std::to_string(i) + '\0';
        source.setCommandReceived(reinterpret_cast<const uint8_t*>(body.data()), body.size(), nullptr);
        applied += source.pendingCommands().size();
        source.clearPendingCommands();
    }
    EXPECT_EQ(10000u, applied);
    size_t kept = 0;
    for (const auto& entry : source.cancelCommands()) kept += entry.second.transferIds.size();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, ReceiverSource::kMaxPendingAcknowledgementBytes / ReceiverSource::kPendingAcknowledgementEntryBytes);
    EXPECT_LE(source.pendingAcknowledgementBytes(), ReceiverSource::kMaxPendingAcknowledgementBytes);
}

} // namespace
} // namespace kz
