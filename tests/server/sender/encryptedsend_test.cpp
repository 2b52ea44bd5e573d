// The send engine on an encrypted connection, end to end: a real sender
// thread with real key pairs sends real trees through a forwarder to a real
// encrypting receive server writing as a real PAM account. The forwarder
// sees every datagram, so what leaves either side in the clear shows; a
// raw socket speaks for either side's address to show what forged packets
// can and cannot do.
#include "arch/CrashLog.h"
#include "server/destinations/destinationmanager.h"
#include "tests/server/destinations/destinationmanager_testpeer.h"
#include "server/runtime/atrest.h"
#include "server/transfer/eventlog.h"
#include "server/runtime/id.h"
#include "server/runtime/triggermanager.h"
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/sender.h"
#include "server/sender/transferdata.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"
#include "server/transport/ratebalancer.h"

#include "tests/server/sender/sendengine_fixture.h"
#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::NetAddress;
using kz::Sender;
using tw::test::EtcSandbox;
using tw::test::UdpMangler;

constexpr const char* kPassword = "Enc-Send-Pw-1";
EtcSandbox::Account sAccount;

struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};
// Made before any thread exists: making a key touches the crypto library's
// shared curve objects.
KeyPair sReceiverKeys;
KeyPair sSenderKeys;
KeyPair sOtherKeys;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(
    tw::test::transferTestEnvironment("encryptedsend_test", "twencs", kPassword, &sAccount, [] {
        for (KeyPair* keys : {&sReceiverKeys, &sSenderKeys, &sOtherKeys}) {
            if (!kz::SecureSocket::generatePersistentKeys(keys->privateKey, keys->publicKey))
                return std::string("no key pair");
        }
        return std::string();
    }));

NetAddress loopback(uint32_t ip, uint16_t port) { return NetAddress(ip, port, NetAddress::kHostOrder); }

// What the forwarder saw: the first byte of every datagram by direction,
// and any datagram that carried a command or command response readable
// without a key.
struct WireLog {
    std::mutex mutex;
    std::map<uint8_t, size_t> toServer;
    std::map<uint8_t, size_t> toClient;
    size_t clearCommands = 0;
    // The secure layer's session byte and the highest sequence number seen
    // on data packets, by direction, for forging.
    std::atomic<int> serverSession{-1};
    std::atomic<int> clientSession{-1};
    std::atomic<uint32_t> toServerSequence{0};
    std::atomic<uint32_t> toClientSequence{0};

    void record(UdpMangler::Direction direction, const std::vector<uint8_t>& datagram) {
        if (datagram.empty()) return;
        const bool toServerSide = direction == UdpMangler::Direction::ToServer;
        const uint8_t first = datagram[0];
        std::lock_guard<std::mutex> lock(mutex);
        (toServerSide ? toServer : toClient)[first]++;
        if (first < kz::secure::kDataPacketType || first > kz::secure::kDataPacketTypeLast ||
            datagram.size() < kz::secure::kDataHeaderSize + 2)
            return;
        uint32_t sequence = 0;
        for (int i = 0; i < 4; ++i) sequence |= uint32_t(datagram[2 + i]) << (8 * i);
        if (toServerSide) {
            serverSession = datagram[1];
            if (sequence > toServerSequence) toServerSequence = sequence;
        } else {
            clientSession = datagram[1];
            if (sequence > toClientSequence) toClientSequence = sequence;
        }
        // Cipher "none" leaves the payload readable: a command or a
        // command response must never travel so.
        const uint8_t* payload = datagram.data() + kz::secure::kDataHeaderSize;
        if (first == kz::secure::kDataPacketType + kz::CipherNone && (payload[1] & 0x07) == 4) ++clearCommands;
    }

    size_t plainProtocolDatagrams() {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto* side : {&toServer, &toClient})
            for (const auto& [first, count] : *side)
                if (first < 0x80) n += count;
        return n;
    }
    size_t count(UdpMangler::Direction direction, uint8_t first) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& side = direction == UdpMangler::Direction::ToServer ? toServer : toClient;
        auto found = side.find(first);
        return found == side.end() ? 0 : found->second;
    }
};

// Sends one UDP datagram that claims to come from `from`, through a raw IP
// socket (the tests run as root). The UDP checksum is left 0: none.
bool sendSpoofed(const NetAddress& from, const NetAddress& to, const std::vector<uint8_t>& payload) {
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) return false;
    std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(uint16_t(packet.size()));
    ip->saddr = from.netIpAddress();
    ip->daddr = to.netIpAddress();
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(from.port());
    udp->dest = htons(to.port());
    udp->len = htons(uint16_t(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = to.netIpAddress();
    const ssize_t sent =
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    return sent == ssize_t(packet.size());
}

// A secure-layer data packet under cipher "none": no key needed, only the
// connection's session byte and a sequence number above what was seen.
std::vector<uint8_t> sealedInClear(uint8_t session, uint32_t sequence, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> packet(kz::secure::kDataHeaderSize + payload.size(), 0);
    packet[0] = uint8_t(kz::secure::kDataPacketType + kz::CipherNone);
    packet[1] = session;
    for (int i = 0; i < 4; ++i) packet[2 + i] = uint8_t(sequence >> (8 * i));
    if (!payload.empty()) std::memcpy(packet.data() + kz::secure::kDataHeaderSize, payload.data(), payload.size());
    return packet;
}

Sender::EncryptionParams senderEncryption(kz::SecureMinCipher minCipher = kz::MinCipherAny) {
    Sender::EncryptionParams params;
    params.encrypt = true;
    params.minCipher = minCipher;
    params.privateKey = sSenderKeys.privateKey;
    params.publicKey = sSenderKeys.publicKey;
    return params;
}

class EncryptedSend : public tw::test::SendEngineFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }

    static kz::Receiver::EncryptionParams receiverEncryption(kz::SecureMinCipher minCipher = kz::MinCipherAny,
                                                             bool onlyAuthorized = false,
                                                             std::set<std::string> authorized = {}) {
        kz::Receiver::EncryptionParams params;
        params.encrypted = true;
        params.minCipher = minCipher;
        params.onlyAuthorizedClientsAllowed = onlyAuthorized;
        params.privateKey = sReceiverKeys.privateKey;
        params.publicKey = sReceiverKeys.publicKey;
        params.authorizedClients = std::move(authorized);
        return params;
    }

    // The sender on 127.0.0.1 behind a forwarder that logs every datagram;
    // the destination expects destinationKey.
    void startEngine(const Sender::EncryptionParams& params, const std::string& destinationKey,
                     const UdpMangler::Faults& faults = {}) {
        mMangler = std::make_unique<UdpMangler>(0x7F000001u, mPort);
        const uint64_t seed = UdpMangler::chooseSeed();
        auto random = UdpMangler::randomRule(seed, faults, faults);
        mMangler->setRandomFaults(seed, faults, faults);
        auto log = mWire;
        mMangler->setRule([log, random](UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
            log->record(direction, datagram);
            return random(direction, datagram);
        });
        mEngine = std::make_unique<Sender>(kz::makeInstanceId(kz::InstanceTypeServer), "conn-enc", front(),
                                           loopback(0x7F000001u, 0), nullptr, mServer.balancer(), nullptr, nullptr);
        // Known session ids, for the forged replies.
        mEngine->setNextSessionId(kFirstSession);
        const kz::Response ran = mEngine->run(params, NetAddress());
        ASSERT_TRUE(ran.success()) << ran.message();
        ASSERT_TRUE(mEngine->addDestination(kDestination, -1, destinationKey, {}).success());
    }

    NetAddress front() const { return loopback(mMangler->frontIp(), mMangler->frontPort()); }

    void startTransfer(const std::string& transferId, const kz::ManifestMaker::TransferManifest& manifests,
                       uint64_t fileCount, kz::SecureMinCipher minCipher) {
        kz::TransferInfo info;
        info.transferId = transferId;
        info.destinationId = kDestination;
        info.manifestId = "m-" + transferId;
        info.destinationPath = dst().string();
        info.transferConfiguration.checkpointFrequencySeconds = 1;
        info.transferConfiguration.minCipher = uint32_t(minCipher);
        queueFileTransfer(info, manifests, fileCount);
    }

    kz::TransferState state(const std::string& transferId) {
        kz::TransferState out;
        mEngine->getTransferState(kDestination, transferId, &out, false);
        return out;
    }

    uint32_t waitEnded(const std::string& transferId) {
        uint32_t progress = 0;
        tw::test::waitFor(
            [&] {
                progress = state(transferId).progressState;
                return progress >= 2;
            },
            120000);
        return progress;
    }

    static constexpr const char* kDestination = "dest-enc";
    static constexpr uint16_t kFirstSession = 700;
    std::shared_ptr<WireLog> mWire = std::make_shared<WireLog>();
};

// Every minimum: the tree arrives byte-identical, the data packets carry
// the cipher the minimum picks, and nothing of the protocol crosses in the
// clear (cipher "none" is still framed, but no command travels under it).
TEST_F(EncryptedSend, TreesArriveByteIdenticalUnderEveryMinimumCipher) {
    struct Case {
        kz::SecureMinCipher minCipher;
        uint8_t dataByte;
        bool lossy;
    };
    const Case cases[] = {
        {kz::MinCipherEncrypted, uint8_t(kz::secure::kDataPacketType + kz::CipherAES128GCM), true},
        {kz::MinCipherAny, uint8_t(kz::secure::kDataPacketType + kz::CipherNone), false},
        {kz::MinCipherAuthenticated, uint8_t(kz::secure::kDataPacketType + kz::CipherGMAC), false},
        {kz::MinCipherAES256, uint8_t(kz::secure::kDataPacketType + kz::CipherAES256GCM), false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("minimum cipher " + std::to_string(int(c.minCipher)));
        startReceiver({}, receiverEncryption());
        mWire = std::make_shared<WireLog>();
        startEngine(senderEncryption(), sReceiverKeys.publicKey,
                    c.lossy ? UdpMangler::Faults{0.03, 0.02, 0.03} : UdpMangler::Faults{});
        const std::string sub = "r" + std::to_string(round);
        const std::vector<Entry> entries = {{sub + "/empty", 0}, {sub + "/one", 1}, {sub + "/a/b257", 257},
                                            {sub + "/dir", 0, true}, {sub + "/big", (1u << 19) + 1}};
        const std::string transferId = "0123456789abcdef0123456789abce0" + std::to_string(round++);
        startTransfer(transferId, makeTransfer(entries, true, transferId), entries.size(), c.minCipher);
        EXPECT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;
        expectReceived(entries);
        ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 20000));
        expectCompletedRecord(transferId);
        EXPECT_EQ(mWire->plainProtocolDatagrams(), 0u);
        EXPECT_EQ(mWire->clearCommands, 0u);
        EXPECT_GT(mWire->count(UdpMangler::Direction::ToServer, c.dataByte), 0u);
        EXPECT_GT(mWire->count(UdpMangler::Direction::ToClient, c.dataByte), 0u)
            << "replies go back under the cipher of what they answer";
        mEngine->stop();
        mEngine.reset();
        mMangler.reset();
    }
}

// A receiver that takes only authorized clients: without the sender's key
// every queued transfer fails with the rejection; with it the transfer
// goes through.
TEST_F(EncryptedSend, AnAuthorizedOnlyReceiverTakesOnlyTheSendersItKnows) {
    {
        SCOPED_TRACE("the sender's key is not authorized");
        startReceiver({}, receiverEncryption(kz::MinCipherAny, true, {sOtherKeys.publicKey}));
        startEngine(senderEncryption(), sReceiverKeys.publicKey);
        const std::vector<Entry> entries = {{"refused/f", 5000}};
        const std::string transferId = "0123456789abcdef0123456789abce10";
        startTransfer(transferId, makeTransfer(entries, false, transferId), entries.size(), kz::MinCipherEncrypted);
        EXPECT_EQ(waitEnded(transferId), 3u);
        EXPECT_EQ(state(transferId).lastError, "Connection error: server public key rejected by destination");
        EXPECT_FALSE(boost::filesystem::exists(dst() / "refused" / "f"));
        mEngine->stop();
        mEngine.reset();
        mMangler.reset();
    }
    {
        SCOPED_TRACE("the sender's key is authorized");
        startReceiver({}, receiverEncryption(kz::MinCipherAny, true, {sOtherKeys.publicKey, sSenderKeys.publicKey}));
        startEngine(senderEncryption(), sReceiverKeys.publicKey);
        const std::vector<Entry> entries = {{"taken/f", 5000}};
        const std::string transferId = "0123456789abcdef0123456789abce11";
        startTransfer(transferId, makeTransfer(entries, false, transferId), entries.size(), kz::MinCipherEncrypted);
        EXPECT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;
        expectReceived(entries);
    }
}

// The destination is configured with another server's key: its transfers
// fail with the key error and nothing reaches the receiver's disk, whether
// the socket checks the key in the handshake or the packets check it. When
// the packets check it, a transfer may make the sender handshake once more
// (the connection it met may predate it), but never once per refused packet.
TEST_F(EncryptedSend, AWrongDestinationKeyFailsItsTransfers) {
    for (bool restrict : {false, true}) {
        SCOPED_TRACE(restrict ? "the handshake checks the key" : "each packet checks the key");
        startReceiver({}, receiverEncryption());
        mWire = std::make_shared<WireLog>();
        Sender::EncryptionParams params = senderEncryption();
        params.restrictDestinationKey = restrict;
        params.destinationPublicKey = sOtherKeys.publicKey;
        startEngine(params, sOtherKeys.publicKey);
        for (int round = 0; round < 2; ++round) {
            const std::vector<Entry> entries = {
                {std::string(restrict ? "r" : "p") + std::to_string(round) + "/f", 5000}};
            const std::string transferId =
                std::string("0123456789abcdef0123456789abce") + (restrict ? "1" : "0") + std::to_string(round);
            startTransfer(transferId, makeTransfer(entries, false, transferId), entries.size(),
                          kz::MinCipherEncrypted);
            EXPECT_EQ(waitEnded(transferId), 3u);
            EXPECT_EQ(state(transferId).lastError, "Connection error: destination has unexpected public key");
            EXPECT_FALSE(boost::filesystem::exists(dst() / entries[0].name));
        }
        if (!restrict) {
            // The first connection, and one fresh handshake per transfer.
            EXPECT_LE(mWire->count(UdpMangler::Direction::ToServer, kz::secure::kClientSecured), 3u);
        }
        mEngine->stop();
        mEngine.reset();
        mMangler.reset();
    }
}

TEST(EncryptedSendRun, UnusableKeysOrDestinationKeyAreRefusedAndALaterRunWorks) {
    auto balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});
    struct Case {
        const char* name;
        Sender::EncryptionParams params;
        const char* message;
    };
    Sender::EncryptionParams badPair;
    badPair.encrypt = true;
    badPair.privateKey = "not a key";
    badPair.publicKey = sSenderKeys.publicKey;
    Sender::EncryptionParams badDestination;
    badDestination.encrypt = true;
    badDestination.privateKey = sSenderKeys.privateKey;
    badDestination.publicKey = sSenderKeys.publicKey;
    badDestination.restrictDestinationKey = true;
    badDestination.destinationPublicKey = "AAEC";
    const Case cases[] = {
        {"an unusable key pair", badPair, "Failed to setup security parameters."},
        {"an unusable destination key", badDestination, "Invalid destination public key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender sender(0x1234, "conn-keys", loopback(0x7F000001u, 9), loopback(0x7F000001u, 0), nullptr, balancer,
                      nullptr, nullptr);
        const kz::Response refused = sender.run(c.params, NetAddress());
        EXPECT_FALSE(refused.success());
        EXPECT_EQ(refused.message(), c.message);
        EXPECT_EQ(refused.errorType(), kz::ErrorType::OperationFailed);
        EXPECT_FALSE(sender.running());
        EXPECT_FALSE(sender.mSocket.encrypted());
        // The same sender, with a usable pair, runs encrypted.
        const kz::Response ran = sender.run(senderEncryption(), NetAddress());
        ASSERT_TRUE(ran.success()) << ran.message();
        EXPECT_TRUE(sender.mSocket.encrypted());
        sender.stop();
    }
}

// The final transfer-complete packet of every session is dropped three
// times, plain and sealed (authenticated, so its payload shows): the
// receiver repeats its acknowledgement, each repeat is answered with one
// more final packet under the session's own cipher and version, and the
// receiver records the transfer.
TEST_F(EncryptedSend, ThriceDroppedFinalPacketsStillGiveTheReceiverItsRecord) {
    struct Case {
        const char* name;
        bool encrypted;
    };
    const Case cases[] = {{"plain", false}, {"encrypted", true}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.encrypted)
            startReceiver({}, receiverEncryption());
        else
            startReceiver();
        mWire = std::make_shared<WireLog>();
        startEngine(c.encrypted ? senderEncryption() : Sender::EncryptionParams(),
                    c.encrypted ? sReceiverKeys.publicKey : std::string());
        const size_t offset = c.encrypted ? kz::secure::kDataHeaderSize : 0;
        const uint8_t expectedFirst = uint8_t(kz::secure::kDataPacketType + kz::CipherGMAC);
        auto drops = std::make_shared<std::map<uint16_t, int>>();
        auto resent = std::make_shared<std::atomic<int>>(0);
        auto wrongForm = std::make_shared<std::atomic<int>>(0);
        auto log = mWire;
        const bool encrypted = c.encrypted;
        mMangler->setRule([=](UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
            log->record(direction, datagram);
            if (direction != UdpMangler::Direction::ToServer || datagram.size() < offset + 8)
                return UdpMangler::Action::Forward;
            if (encrypted && (datagram[0] < kz::secure::kDataPacketType ||
                              datagram[0] > kz::secure::kDataPacketTypeLast))
                return UdpMangler::Action::Forward;
            const uint8_t* payload = datagram.data() + offset;
            if ((payload[1] & 0x07) != kz::SendPacket_TransferComplete) return UdpMangler::Action::Forward;
            if (payload[0] != kz::ProtocolVersion_Current || (encrypted && datagram[0] != expectedFirst))
                ++*wrongForm;
            const uint16_t session = uint16_t(payload[2] | (payload[3] << 8));
            int& dropped = (*drops)[session];
            if (dropped > 0) ++*resent;
            if (dropped >= 3) return UdpMangler::Action::Forward;
            ++dropped;
            return UdpMangler::Action::Drop;
        });
        const std::vector<Entry> entries = {{"fin" + std::to_string(round) + "/f", 70000},
                                            {"fin" + std::to_string(round) + "/g", 3}};
        const std::string transferId = "0123456789abcdef0123456789abce5" + std::to_string(round++);
        // Authenticated only: the packets' payload can be read on the wire.
        startTransfer(transferId, makeTransfer(entries, true, transferId), entries.size(),
                      kz::MinCipherAuthenticated);
        EXPECT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;
        expectReceived(entries);
        ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 60000))
            << "no record after " << resent->load() << " repeated final packets";
        expectCompletedRecord(transferId);
        EXPECT_GE(resent->load(), 3);
        EXPECT_EQ(wrongForm->load(), 0);
        mEngine->stop();
        mEngine.reset();
        mMangler.reset();
    }
}

// ---- Forged packets under cipher "none" ----

// What a forger who can send from either side's address, but holds no key,
// can put on an encrypted connection: secure-layer data packets under
// cipher "none", with the connection's session byte read off the wire and
// live transfer session ids.
class ForgedCipherNone : public EncryptedSend {
protected:
    // A transfer slow enough (a fixed rate) that forged packets land while
    // it runs.
    void startSlowTransfer(const std::string& transferId, const std::vector<Entry>& entries) {
        startReceiver({}, receiverEncryption());
        startEngine(senderEncryption(), sReceiverKeys.publicKey);
        Sender::SenderParams rate;
        rate.rateControlEnabled = false;
        rate.sendRateMax = 1'500'000;
        rate.sendRate = 1'500'000;
        auto updated = mEngine->requestUpdateParams(rate);
        ASSERT_TRUE(updated.success()) << updated.message();
        startTransfer(transferId, makeTransfer(entries, true, transferId), entries.size(), kz::MinCipherEncrypted);
        ASSERT_TRUE(tw::test::waitFor([&] { return mWire->clientSession >= 0 && mWire->serverSession >= 0; }, 20000));
    }

    // The address the receiver sees the sender at: the forwarder's back
    // socket, its only source.
    NetAddress senderAsSeenByReceiver() {
        auto sources = mReceiver->requestSources();
        EXPECT_TRUE(sources.success());
        EXPECT_TRUE(tw::test::waitFor(
            [&] { return kz::RequestDataBase::isReady(sources.requestData()->getState()); }, 10000));
        const auto& list = sources.requestData()->value();
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? NetAddress() : list.front().address;
    }

    // Forges each payload towards the sender, as if from the receiver.
    void forgeToSender(const std::vector<std::vector<uint8_t>>& payloads) {
        for (const auto& payload : payloads) {
            const uint32_t sequence = mWire->toClientSequence + 50 + mForged++;
            ASSERT_TRUE(sendSpoofed(front(), loopback(0x7F000001u, mEngine->senderAddr().port()),
                                    sealedInClear(uint8_t(mWire->clientSession.load()), sequence, payload)));
        }
    }
    // Forges each payload towards the receiver, as if from the sender.
    void forgeToReceiver(const NetAddress& sender, const std::vector<std::vector<uint8_t>>& payloads) {
        for (const auto& payload : payloads) {
            const uint32_t sequence = mWire->toServerSequence + 50 + mForged++;
            ASSERT_TRUE(sendSpoofed(sender, loopback(0x7F000001u, mPort),
                                    sealedInClear(uint8_t(mWire->serverSession.load()), sequence, payload)));
        }
    }

    static std::vector<uint8_t> bytes(const uint8_t* data, size_t length) {
        return std::vector<uint8_t>(data, data + length);
    }

    uint32_t mForged = 0;
};

// Replies forged for the sender: every block acknowledged, the transfer
// said complete, every session failed by a version error, a version-7
// reply, a DELETE from the receiver. None may move the transfer, which ends
// byte-identical.
TEST_F(ForgedCipherNone, ForgedRepliesChangeNothingForTheSender) {
    const std::string transferId = "0123456789abcdef0123456789abce30";
    const std::vector<Entry> entries = {{"fr/big", 3u << 20}, {"fr/small", 4000}};
    startSlowTransfer(transferId, entries);

    std::vector<std::vector<uint8_t>> forged;
    uint8_t buffer[1500];
    for (uint16_t session = kFirstSession; session < kFirstSession + 4; ++session) {
        for (kz::AckPacketType type : {kz::AckPacket_ManifestBlocks, kz::AckPacket_FileBlocks}) {
            kz::AckFields fields;
            fields.type = type;
            fields.sessionId = session;
            fields.instanceId = mServer.instanceId();
            size_t length = kz::encodeAckFixedPart(buffer, sizeof buffer, fields);
            ASSERT_GT(length, 0u);
            length = kz::appendAckRange(buffer, sizeof buffer, length, 0, 0xFFFFF);
            forged.push_back(bytes(buffer, length));
        }
        kz::AckFields fields;
        fields.sessionId = session;
        const size_t length = kz::encodeTransferCompleteAck(buffer, sizeof buffer, fields, false, nullptr, 0);
        forged.push_back(bytes(buffer, length));
    }
    size_t length = kz::encodeErrorReply(buffer, sizeof buffer, sizeof buffer, 6, 0, kz::AckError_UnsupportedVersion,
                                         0, "", 0, ~uint64_t(0), mServer.instanceId() + 1);
    forged.push_back(bytes(buffer, length));
    std::vector<uint8_t> version7 = bytes(buffer, length);
    version7[0] = 7;
    forged.push_back(version7);
    const std::array<uint8_t, 12> uid{};
    length = kz::encodeReceiverCommand(buffer, sizeof buffer, uid.data(), mServer.instanceId(),
                                       kz::SimpleCommand_Delete, transferId);
    forged.push_back(bytes(buffer, length));

    // A round whenever the sender sent another 200 packets, while the
    // transfer runs.
    int rounds = 0;
    uint32_t seen = 0;
    while (rounds < 5 && tw::test::waitFor([&] {
               return state(transferId).progressState >= 2 || mWire->toServerSequence >= seen + 200;
           }, 20000) &&
           state(transferId).progressState < 2) {
        seen = mWire->toServerSequence;
        forgeToSender(forged);
        ++rounds;
    }
    EXPECT_GE(rounds, 1) << "the transfer ended before anything was forged";
    EXPECT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;
    expectReceived(entries);
    ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 20000));
    Sender::SenderState senderState;
    mEngine->getSenderState(&senderState);
    EXPECT_EQ(senderState.connectionError, kz::SenderDestination::None);
    EXPECT_NE(senderState.lastDestinationServerId, mServer.instanceId() + 1) << "a forged identity was taken";
    mEngine->stop();
    EXPECT_EQ(mEngine->mNextSessionId, kFirstSession + 2) << "sessions were restarted";
}

// Packets forged for the receiver from the sender's address: CANCEL and
// DELETE of the running transfer, garbage file blocks and a new manifest
// size for its sessions, its completion. The receiving sessions belong to
// the cipher that made them; the transfer ends byte-identical.
TEST_F(ForgedCipherNone, ForgedSenderPacketsChangeNothingAtTheReceiver) {
    const std::string transferId = "0123456789abcdef0123456789abce31";
    const std::vector<Entry> entries = {{"fs/big", 3u << 20}, {"fs/small", 4000}};
    startSlowTransfer(transferId, entries);
    const NetAddress sender = senderAsSeenByReceiver();
    ASSERT_TRUE(sender.isValid());

    std::vector<std::vector<uint8_t>> forged;
    uint8_t buffer[1500];
    for (kz::SimpleCommand command : {kz::SimpleCommand_Cancel, kz::SimpleCommand_Delete}) {
        kz::SendHeader header;
        header.setVersion(6);
        header.setPacketType(kz::SendPacket_Command);
        size_t taken = 0;
        const size_t length = kz::encodeCommandPacket(buffer, kz::CommandPacket_BufferSize, header, command,
                                                      kDestination, {transferId}, &taken);
        ASSERT_GT(length, 0u);
        forged.push_back(bytes(buffer, length));
    }
    const std::vector<uint8_t> garbage(1024, 0xA5);
    for (uint16_t session = kFirstSession; session < kFirstSession + 4; ++session) {
        kz::SendHeader header;
        header.setVersion(6);
        header.setSessionId(session);
        header.setPacketType(kz::SendPacket_Files);
        size_t length = kz::encodeHeaderOnlyPacket(buffer, sizeof buffer, header);
        for (uint32_t block = 0; block < 1; ++block)
            length = kz::appendBlockEntry(buffer, sizeof buffer, 1400, length, block, garbage.data(), 1024);
        ASSERT_GT(length, 0u);
        forged.push_back(bytes(buffer, length));
        header.setPacketType(kz::SendPacket_Manifest);
        length = kz::encodeManifestPacketStart(buffer, sizeof buffer, header, 77);
        forged.push_back(bytes(buffer, length));
        header.setPacketType(kz::SendPacket_TransferComplete);
        length = kz::encodeHeaderOnlyPacket(buffer, sizeof buffer, header);
        forged.push_back(bytes(buffer, length));
    }
    int rounds = 0;
    uint32_t seen = 0;
    while (rounds < 5 && tw::test::waitFor([&] {
               return state(transferId).progressState >= 2 || mWire->toServerSequence >= seen + 200;
           }, 20000) &&
           state(transferId).progressState < 2) {
        seen = mWire->toServerSequence;
        forgeToReceiver(sender, forged);
        ++rounds;
    }
    EXPECT_GE(rounds, 1) << "the transfer ended before anything was forged";
    EXPECT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;
    expectReceived(entries);
    ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 20000));
    expectCompletedRecord(transferId);
    // Nothing made the receiver drop a session: the sender's regular and
    // completion sub-transfers each needed only their first.
    mEngine->stop();
    EXPECT_EQ(mEngine->mNextSessionId, kFirstSession + 2) << "sessions were restarted";
}

// A destination added to a sender that is already connected is not
// trusted at once: the next pass sends a ping, the reply (under the
// connection's key) validates it, and only then do its transfers go out.
TEST_F(EncryptedSend, ADestinationAddedToAConnectedSenderIsValidatedByAPing) {
    startReceiver({}, receiverEncryption());
    startEngine(senderEncryption(), sReceiverKeys.publicKey);
    const std::string first = "0123456789abcdef0123456789abce50";
    const std::vector<Entry> firstEntries = {{"first/f", 3000}};
    startTransfer(first, makeTransfer(firstEntries, false, first), firstEntries.size(), kz::MinCipherEncrypted);
    ASSERT_EQ(waitEnded(first), 2u) << state(first).lastError;

    tw::test::DebugCapture capture(0x7f);
    const std::string added = "dest-added";
    ASSERT_TRUE(mEngine->addDestination(added, -1, sReceiverKeys.publicKey, {}).success());
    // The ping reply sets the destination's last receive time.
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            kz::SenderDestination::State destination;
            return mEngine->getDestinationState(added, &destination).success() && (destination.flags & 2) != 0;
        },
        20000));
    size_t pings = 0;
    for (const std::string& text : capture.texts())
        if (text.find("Ping sent to") != std::string::npos) ++pings;
    // One ping; a second only when the reply took longer than a command
    // round (0.5 s).
    EXPECT_GE(pings, 1u);
    EXPECT_LE(pings, 2u);

    const std::string second = "0123456789abcdef0123456789abce51";
    const std::vector<Entry> entries = {{"added/f", 5000}};
    const auto manifests = makeTransfer(entries, false, second);
    kz::TransferInfo info;
    info.transferId = second;
    info.destinationId = added;
    info.manifestId = "m-" + second;
    info.destinationPath = dst().string();
    info.transferConfiguration.minCipher = uint32_t(kz::MinCipherEncrypted);
    auto sets = manifests.sets;
    auto completion = manifests.completion;
    auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion),
                                                                kz::TransferFlag_FileData);
    ASSERT_TRUE(mEngine->createTransfer(info, std::move(handler), mSender, entries.size(), nullptr).success());
    ASSERT_TRUE(mEngine->requestRescheduleTransfer(added, second, false).success());
    kz::TransferState ended;
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            mEngine->getTransferState(added, second, &ended, false);
            return ended.progressState >= 2;
        },
        60000));
    EXPECT_EQ(ended.progressState, 2u) << ended.lastError;
    expectReceived(entries);
}

// A client on the sender's address with another key pair, then one with
// the sender's own key but under cipher "none", then the sender's key under
// a cipher that encrypts: only the last one's DELETE removes the sender's
// finished record; the others get a ping reply. Every command response
// leaves the receiver encrypted.
TEST_F(EncryptedSend, OnlyTheSendersPeerMayDeleteItsRecords) {
    startReceiver({}, receiverEncryption());
    startEngine(senderEncryption(), sReceiverKeys.publicKey);
    const std::string transferId = "0123456789abcdef0123456789abce40";
    const std::vector<Entry> entries = {{"del/f", 3000}};
    startTransfer(transferId, makeTransfer(entries, false, transferId), entries.size(), kz::MinCipherEncrypted);
    ASSERT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;
    ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 20000));
    mEngine->stop();
    mEngine.reset();
    {
        std::lock_guard<std::mutex> lock(mWire->mutex);
        mWire->toClient.clear();
    }

    struct Row {
        const char* name;
        const KeyPair* keys;
        kz::SecureMinCipher minCipher;
        uint8_t answeredCommand;
        bool recordStays;
    };
    const Row rows[] = {
        {"another key pair", &sOtherKeys, kz::MinCipherEncrypted, kz::SimpleCommand_Ping, true},
        {"the sender's key under cipher none", &sSenderKeys, kz::MinCipherAny, kz::SimpleCommand_Ping, true},
        {"the sender's key, encrypted", &sSenderKeys, kz::MinCipherEncrypted, kz::SimpleCommand_Delete, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Through the same forwarder: the receiver sees the sender's
        // address.
        kz::SecureSocket client;
        client.restrictDestination(front());
        ASSERT_TRUE(client.bind(loopback(0x7F000001u, 0)));
        ASSERT_TRUE(client.setEncryptedSender(row.keys->privateKey, row.keys->publicKey, kz::MinCipherAny));
        uint8_t buffer[1500];
        ASSERT_TRUE(tw::test::waitFor([&] {
            client.service(front());
            client.pollRecv(5);
            while (client.recv(buffer) >= 0) {
            }
            return client.canSend(front());
        }, 10000));
        kz::SendHeader header;
        header.setVersion(6);
        header.setPacketType(kz::SendPacket_Command);
        size_t taken = 0;
        uint8_t packet[kz::CommandPacket_BufferSize];
        const size_t length = kz::encodeCommandPacket(packet, sizeof packet, header, kz::SimpleCommand_Delete,
                                                      kDestination, {transferId}, &taken);
        ASSERT_GT(client.send(packet, length, sReceiverKeys.publicKey, row.minCipher), 0);
        auto nextResponse = [&] {
            std::vector<uint8_t> reply;
            EXPECT_TRUE(tw::test::waitFor([&] {
                client.pollRecv(20);
                const int64_t n = client.recv(buffer);
                if (n > 0) reply.assign(buffer, buffer + n);
                return n >= 25;
            }, 5000));
            return reply;
        };
        const std::vector<uint8_t> reply = nextResponse();
        ASSERT_GE(reply.size(), 25u);
        EXPECT_EQ((reply[1] & 0x07), kz::AckPacket_CommandResponse);
        EXPECT_EQ(reply[24], row.answeredCommand);
        if (row.recordStays) {
            // The commands of a loop are applied right after its responses
            // went out: once the next ping is answered, a DELETE would have
            // been applied.
            ASSERT_GT(client.send(packet, kz::SendHeader::kSize, sReceiverKeys.publicKey, row.minCipher), 0);
            ASSERT_GE(nextResponse().size(), 25u);
            EXPECT_EQ(recordCount(), 1u);
            EXPECT_FALSE(record(transferId).empty());
        } else {
            EXPECT_TRUE(tw::test::waitFor([&] { return recordCount() == 0; }, 5000));
        }
    }
    // Every reply of the receiver was sealed by a cipher that encrypts,
    // also the ones answering a command under cipher "none".
    std::lock_guard<std::mutex> lock(mWire->mutex);
    size_t data = 0;
    for (const auto& [first, count] : mWire->toClient) {
        if (first >= kz::secure::kDataPacketType && first <= kz::secure::kDataPacketTypeLast) {
            EXPECT_TRUE(first == 0x86 || first == 0x87) << int(first);
            data += count;
        }
    }
    EXPECT_GE(data, 3u);
}

// API threads suspend, fail and delete transfers under the destination
// manager's mutex while the sender thread sends them over an encrypted
// connection: only the sender thread may touch the socket and its ciphers,
// so this is for the thread sanitizer; every transfer ends deleted and no
// command travels in the clear.
TEST_F(EncryptedSend, ApiThreadsFailAndDeleteWhileAnEncryptedSenderRuns) {
    startReceiver({}, receiverEncryption());
    kz::DestinationManager manager;
    mMangler = std::make_unique<UdpMangler>(0x7F000001u, mPort);
    auto log = mWire;
    mMangler->setRule([log](UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
        log->record(direction, datagram);
        return UdpMangler::Action::Forward;
    });
    Sender* engine = manager.addConnection(
        "conn-enc", std::make_unique<Sender>(kz::makeInstanceId(kz::InstanceTypeServer), "conn-enc", front(),
                                             loopback(0x7F000001u, 0), nullptr, mServer.balancer(), nullptr,
                                             &manager));
    ASSERT_TRUE(engine->run(senderEncryption(), NetAddress()).success());
    {
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(manager));
        ASSERT_TRUE(engine->addDestination(kDestination, -1, sReceiverKeys.publicKey, {}).success());
        Sender::SenderParams params;
        params.rateControlEnabled = false;
        params.sendRateMax = 20'000'000;
        params.sendRate = 20'000'000;
        ASSERT_TRUE(engine->requestUpdateParams(params).success());
    }
    constexpr int kThreads = 3;
    constexpr int kPerThread = 5;
    std::vector<std::vector<std::string>> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            char id[33];
            std::snprintf(id, sizeof id, "0123456789abcdef0123456789e%02d%03d", t, i);
            ids[t].push_back(id);
            const std::vector<Entry> entries = {{"api/" + ids[t].back() + "/f", uint64_t(150000 + i * 1000)}};
            const auto manifests = makeTransfer(entries, true, id);
            kz::TransferInfo info;
            info.transferId = id;
            info.destinationId = kDestination;
            info.manifestId = std::string("m-") + id;
            info.destinationPath = dst().string();
            info.transferConfiguration.checkpointFrequencySeconds = 1;
            info.transferConfiguration.minCipher = uint32_t(kz::MinCipherEncrypted);
            auto sets = manifests.sets;
            auto completion = manifests.completion;
            auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion),
                                                                        kz::TransferFlag_FileData);
            std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(manager));
            ASSERT_TRUE(engine->createTransfer(info, std::move(handler), mSender, 1, nullptr).success());
            ASSERT_TRUE(engine->requestRescheduleTransfer(kDestination, id, false).success());
        }
    }
    std::atomic<int> deleted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(manager));
                if ((i + t) % 3 == 0) (void)engine->requestFailTransfer(kDestination, ids[t][i], "api");
                if ((i + t) % 3 == 1) (void)engine->requestUnscheduleTransfer(kDestination, ids[t][i]);
            }
            // Each is deleted once it is off the queue: failed, suspended
            // (failed as it goes) or finished.
            for (const std::string& id : ids[t]) {
                tw::test::waitFor(
                    [&] {
                        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(manager));
                        const auto outcome = engine->deleteTransfer(kDestination, id, false, 0, 0);
                        if (outcome.success()) ++deleted;
                        return outcome.success();
                    },
                    120000);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(deleted.load(), kThreads * kPerThread);
    {
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(manager));
        EXPECT_EQ(engine->getDestinationTransferCount(kDestination).value(), 0u);
    }
    // The sender thread calls into the manager: it ends before the manager.
    engine->stop();
    EXPECT_EQ(mWire->plainProtocolDatagrams(), 0u);
    EXPECT_EQ(mWire->clearCommands, 0u);
}

} // namespace
