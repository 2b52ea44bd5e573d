// Retransmissions under loss. A block is worth resending only when its
// earlier copy was lost; a resend of a block the receiver already holds
// ("spurious") is waste. First the sender's block bookkeeping against the
// receiver's real acknowledgement bursts on simulated time, then a real
// sender thread sending a real file through a lossy forwarder to a real
// receive server, with every block the forwarder passed or dropped booked.
#include "server/receiver/ackburst.h"
#include "server/s3/filemanager.h"
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/sender.h"
#include "server/sender/transferdata.h"
#include "server/transfer/eventlog.h"
#include "server/transport/protocol.h"
#include "server/transport/ratebalancer.h"

#include "tests/server/sender/sendengine_fixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kz::NetAddress;
using kz::Sender;
using tw::test::EtcSandbox;
using tw::test::UdpMangler;

constexpr const char* kPassword = "Retransmit-Pw-1";
EtcSandbox::Account sAccount;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(
    tw::test::transferTestEnvironment("retransmission_test", "twretx", kPassword, &sAccount));

// ---- The sender's bookkeeping against the receiver's acknowledgement
// bursts, on simulated time ----
//
// The sender's block state (in-flight history, timeouts, replay search) and
// the receiver's burst writer (LRU levels, 100-datagram cap, level-2 ranges
// in the first datagram only) are the real ones; the link between them is a
// fixed one-way delay with seeded loss. The receiver acknowledges once a
// second, as it does. A resend is "spurious" when the receiver already held
// the block.

struct LinkCase {
    const char* name;
    uint32_t blocks;
    uint32_t blocksPerPass; // one pass every 10 ms
    uint64_t oneWayUs;
    double dataLoss; // per block
    double ackLoss;  // per acknowledgement datagram
};

struct LinkFigures {
    uint64_t lost = 0;          // data blocks the link dropped
    uint64_t resent = 0;        // replays the sender made
    uint64_t spuriousMid = 0;   // replays of held blocks while new blocks remained
    uint64_t spuriousTail = 0;  // the same once every block had been sent
    uint64_t tailWindow = 0;    // blocks first sent within an ack interval + round trip before the tail
    uint64_t ackDatagrams = 0;
    uint64_t sendingUs = 0;     // first block to the last new block
    uint64_t tailUs = 0;        // the last new block to completion
    bool complete = false;
};

LinkFigures simulateLink(const LinkCase& c, uint64_t seed) {
    using Written = kz::SenderTransfer::WrittenBlockState;
    constexpr uint64_t kPassUs = 10'000;
    constexpr uint64_t kAckIntervalUs = 1'000'000;
    // 1200-byte datagrams on a plain socket, as the receiver computes it.
    constexpr size_t kLimit = 1200 - kz::AckBurst_LimitMargin;
    constexpr size_t kFixed = 12;

    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    LinkFigures f;

    Written sender;
    sender.clear(c.blocks);
    std::vector<uint64_t> firstSent(c.blocks, 0);
    std::deque<std::pair<uint64_t, uint32_t>> dataInFlight;
    std::deque<std::pair<uint64_t, std::vector<kz::BlockRange>>> acksInFlight;

    std::vector<bool> held(c.blocks, false);
    uint32_t heldCount = 0;
    kz::BlockRangeList newRanges;
    kz::LRUBlockRangeList ackedRanges;
    const uint8_t fixed[kFixed] = {};
    uint64_t lastBurst = 0;

    const double roundTripMs = double(2 * c.oneWayUs) / 1000.0;
    uint64_t tailStart = 0;
    constexpr uint64_t kStart = 10'000'000;
    for (uint64_t now = kStart; now < kStart + 600'000'000ull; now += kPassUs) {
        while (!dataInFlight.empty() && dataInFlight.front().first <= now) {
            const uint32_t b = dataInFlight.front().second;
            dataInFlight.pop_front();
            if (held[b]) continue;
            held[b] = true;
            ++heldCount;
            newRanges.addRange(b, b);
        }
        if (heldCount == c.blocks) {
            // Complete: the receiver answers with its transfer-complete
            // acknowledgement, which ends the sender's block sending.
            f.complete = true;
            f.sendingUs = tailStart - kStart;
            f.tailUs = now - tailStart;
            break;
        }
        if (now - lastBurst >= kAckIntervalUs) {
            lastBurst = now;
            ackedRanges.mergeRangeList(newRanges);
            newRanges.clearElements();
            kz::sendAckBurst(ackedRanges, fixed, kFixed, kLimit, [&](const uint8_t* data, size_t length) {
                ++f.ackDatagrams;
                if (unit(rng) < c.ackLoss) return true;
                std::vector<kz::BlockRange> ranges;
                for (size_t at = kFixed; at + 8 <= length; at += 8) {
                    uint32_t first = 0, last = 0;
                    std::memcpy(&first, data + at, 4);
                    std::memcpy(&last, data + at + 4, 4);
                    ranges.emplace_back(first, last);
                }
                acksInFlight.emplace_back(now + c.oneWayUs, std::move(ranges));
                return true;
            });
        }
        while (!acksInFlight.empty() && acksInFlight.front().first <= now) {
            for (const kz::BlockRange& r : acksInFlight.front().second) sender.setBlockRangeAcked(r);
            acksInFlight.pop_front();
        }

        Written::BlockIterator it = sender.blocksToSend(now, roundTripMs, true);
        for (uint32_t n = 0; n < c.blocksPerPass && !it.done(); ++n) {
            const uint32_t b = *it;
            if (it.isReplay()) {
                ++f.resent;
                if (held[b]) ++(sender.allBlocksSent() ? f.spuriousTail : f.spuriousMid);
            } else {
                firstSent[b] = now;
            }
            ++it;
            if (unit(rng) < c.dataLoss) {
                ++f.lost;
            } else {
                dataInFlight.emplace_back(now + c.oneWayUs, b);
            }
        }
        if (tailStart == 0 && sender.allBlocksSent()) tailStart = now;
    }
    const uint64_t window = kAckIntervalUs + 2 * c.oneWayUs;
    for (uint32_t b = 0; b < c.blocks; ++b)
        if (tailStart != 0 && firstSent[b] + window >= tailStart) ++f.tailWindow;
    return f;
}

TEST(RetransmissionSimulation, ResendsWhileNewBlocksRemainAreOnlyOfLostBlocks) {
    const LinkCase cases[] = {
        {"2% loss, 20,000 blocks a second", 100'000, 200, 20'000, 0.02, 0},
        {"5% loss, thousands of gaps per burst", 200'000, 1'000, 50'000, 0.05, 0},
        {"1% loss, 200 ms round trip", 150'000, 500, 100'000, 0.01, 0},
        {"2% loss both ways, acknowledgements too", 600'000, 1'000, 50'000, 0.02, 0.02},
        {"1% loss both ways, 512 MiB at 880 Mbit/s, 100 ms round trip", 2'097'152, 4'300, 50'000, 0.01, 0.01},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const LinkFigures f = simulateLink(c, 0x5eed0001);
        std::printf("[ %s ] lost %llu resent %llu spurious mid %llu tail %llu (tail window %llu blocks), "
                    "%llu ack datagrams, %.2f s sending and %.2f s tail\n",
                    c.name, (unsigned long long)f.lost, (unsigned long long)f.resent,
                    (unsigned long long)f.spuriousMid, (unsigned long long)f.spuriousTail,
                    (unsigned long long)f.tailWindow, (unsigned long long)f.ackDatagrams, double(f.sendingUs) / 1e6,
                    double(f.tailUs) / 1e6);
        ASSERT_TRUE(f.complete);
        // A block the receiver holds is acknowledged in the next burst, a
        // second later (its range rides again in the burst after when a
        // datagram is lost), long before the five seconds a block waits
        // while new blocks remain: no such block is resent.
        EXPECT_EQ(f.spuriousMid, 0u);
        // Once every block has been sent, a block waits half a second plus
        // 1.5 round trips (less up to 300 ms, as an in-flight entry groups
        // the sends of 300 ms) while the receiver acknowledges once a
        // second: blocks delivered in the last interval before the tail, and
        // the tail's own replays, may go out again before their
        // acknowledgement arrives. Nothing older is resent.
        EXPECT_LE(f.spuriousTail, f.tailWindow + 3 * f.lost);
        // Every loss costs one resend, and a resend can be lost too.
        EXPECT_GE(f.resent, f.lost);
        EXPECT_LE(f.resent - f.spuriousMid - f.spuriousTail, 2 * f.lost + 10);
    }
}

class RetransmissionEndToEnd : public tw::test::SendEngineFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }

    // The sender on 127.0.0.1, sending through a forwarder with this rule
    // in front of the receiver.
    void startEngine(UdpMangler::Rule rule) {
        mMangler = std::make_unique<UdpMangler>(0x7F000001u, mPort);
        mMangler->setRule(std::move(rule));
        const NetAddress front = loopback(mMangler->frontIp(), mMangler->frontPort());
        mEngine = std::make_unique<Sender>(kz::makeInstanceId(kz::InstanceTypeServer), "conn-retx", front,
                                           loopback(0x7F000001u), nullptr, mServer.balancer(), nullptr, nullptr);
        ASSERT_TRUE(mEngine->run(Sender::EncryptionParams(), NetAddress()).success());
        ASSERT_TRUE(mEngine->addDestination(kDestination, -1, "", {}).success());
    }

    void startTransfer(const std::string& transferId, const std::vector<Entry>& entries) {
        const auto manifests = makeTransfer(entries, true, transferId);
        kz::TransferInfo info;
        info.transferId = transferId;
        info.destinationId = kDestination;
        info.manifestId = "m-" + transferId;
        info.destinationPath = dst().string();
        info.transferConfiguration.lane = "normal";
        info.transferConfiguration.checkpointFrequencySeconds = 1;
        queueFileTransfer(info, manifests, entries.size());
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

    static constexpr const char* kDestination = "dest-retx";
};

// What the forwarder saw of one transfer's file blocks, sender to receiver.
struct BlockLedger {
    explicit BlockLedger(uint32_t total) : delivered(total, false), sent(total, false) {}
    std::mutex mutex;
    std::vector<bool> delivered; // a copy went on to the receiver
    std::vector<bool> sent;      // a copy reached the forwarder
    bool tail = false;           // the stream's last block has been sent once
    uint64_t droppedBlocks = 0;  // blocks in datagrams the forwarder dropped
    uint64_t resent = 0;         // copies of blocks sent before
    uint64_t spuriousMid = 0;    // resends of delivered blocks before the tail
    uint64_t spuriousTail = 0;   // the same in the tail
    size_t maxPerDatagram = 0;
};

// Kernel drops (the last column of /proc/net/udp) of the sockets bound to
// 127.0.0.1:port: datagrams lost before the forwarder or the receiver read
// them.
uint64_t socketDrops(uint16_t port) {
    std::FILE* file = std::fopen("/proc/net/udp", "r");
    if (!file) return 0;
    char line[512];
    uint64_t drops = 0;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", unsigned(port));
    while (std::fgets(line, sizeof line, file)) {
        std::istringstream fields(line);
        std::string slot, local, token, last;
        if (!(fields >> slot >> local) || local != wanted) continue;
        while (fields >> token) last = token;
        drops += std::strtoull(last.c_str(), nullptr, 10);
    }
    std::fclose(file);
    return drops;
}

// Datagrams dropped at random (both ways, acknowledgements too), the file
// blocks of each datagram to the receiver booked in the ledger.
UdpMangler::Rule ledgerRule(uint64_t seed, const UdpMangler::Faults& faults, std::shared_ptr<BlockLedger> ledger) {
    UdpMangler::Rule random = UdpMangler::randomRule(seed, faults, faults);
    return [random, ledger](UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
        const UdpMangler::Action action = random(direction, datagram);
        if (direction != UdpMangler::Direction::ToServer || datagram.size() <= kz::FilePacket_EntriesOffset ||
            (datagram[1] & 0x07) != kz::SendPacket_Files)
            return action;
        // Whole blocks only: the test's file is a multiple of the block size.
        constexpr size_t kEntry = kz::BlockEntry_HeaderSize + kz::FileManager::kBlockSize;
        const size_t count = (datagram.size() - kz::FilePacket_EntriesOffset) / kEntry;
        std::lock_guard<std::mutex> lock(ledger->mutex);
        ledger->maxPerDatagram = std::max(ledger->maxPerDatagram, count);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* at = datagram.data() + kz::FilePacket_EntriesOffset + i * kEntry;
            const uint32_t block = uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) |
                                   (uint32_t(at[3]) << 24);
            if (block >= ledger->sent.size()) continue;
            if (ledger->sent[block]) ++ledger->resent;
            ledger->sent[block] = true;
            if (block + 1 == ledger->sent.size()) ledger->tail = true;
            if (action == UdpMangler::Action::Drop) {
                ++ledger->droppedBlocks;
                continue;
            }
            if (ledger->delivered[block]) ++(ledger->tail ? ledger->spuriousTail : ledger->spuriousMid);
            ledger->delivered[block] = true;
        }
        return action;
    };
}

// A file through 2 % loss each way, without reordering: while new blocks
// remain, no block the receiver holds is sent again, and every other resend
// is paid for by a loss. Losses include datagrams the kernel dropped at the
// forwarder's socket (the sender's first pass may send 2.5 s of its rate at
// once) or at the receiver's. Resends in the tail of blocks already
// delivered are what the acknowledgement interval costs (see the simulation
// above); they are reported, not bounded here.
TEST_F(RetransmissionEndToEnd, WhileNewBlocksRemainOnlyLostBlocksAreResent) {
    struct Row {
        const char* name;
        UdpMangler::Faults faults;
    };
    const Row rows[] = {
        {"2% loss", {0.02, 0, 0}},
        {"2% loss and 2% duplicates", {0.02, 0.02, 0}},
    };
    constexpr uint64_t kSize = 6u << 20;
    const uint32_t totalBlocks = uint32_t(kSize / kz::FileManager::kBlockSize);
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto ledger = std::make_shared<BlockLedger>(totalBlocks);
        const uint64_t seed = UdpMangler::chooseSeed();
        SCOPED_TRACE("seed " + std::to_string(seed));
        startEngine(ledgerRule(seed, row.faults, ledger));
        const std::vector<Entry> entries = {{"row" + std::to_string(index) + "/big", kSize}};
        const std::string transferId = "0123456789abcdef0123456789abce0" + std::to_string(index++);
        startTransfer(transferId, entries);
        ASSERT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;
        expectReceived(entries);
        const kz::TransferState ended = state(transferId);
        const uint64_t frontDrops = socketDrops(mMangler->frontPort());
        const uint64_t receiverDrops = socketDrops(mPort);
        mEngine->stop();
        mEngine.reset();
        mMangler.reset();

        std::lock_guard<std::mutex> lock(ledger->mutex);
        const uint64_t perDatagram = std::max<size_t>(ledger->maxPerDatagram, 1);
        // Datagrams the kernel dropped before the forwarder read them never
        // reached the ledger; their blocks were lost all the same.
        const uint64_t lostBlocks = ledger->droppedBlocks + frontDrops * perDatagram;
        std::printf("[ %s ] blocks %u sent %llu resent %llu (forwarder saw %llu): lost %llu (dropped %llu, "
                    "%llu datagrams dropped by the kernel at the forwarder, %llu at the receiver); spurious "
                    "resends %llu mid-stream, %llu in the tail\n",
                    row.name, totalBlocks, (unsigned long long)ended.stats.blocksSent,
                    (unsigned long long)ended.stats.blocksRetransmitted, (unsigned long long)ledger->resent,
                    (unsigned long long)lostBlocks, (unsigned long long)ledger->droppedBlocks,
                    (unsigned long long)frontDrops, (unsigned long long)receiverDrops,
                    (unsigned long long)ledger->spuriousMid, (unsigned long long)ledger->spuriousTail);
        // A block the kernel dropped at the receiver looked delivered here.
        EXPECT_LE(ledger->spuriousMid, receiverDrops * perDatagram);
        // Each lost block is resent, and a resend may be lost again.
        EXPECT_GE(ended.stats.blocksRetransmitted, ledger->droppedBlocks);
        const uint64_t needed = ended.stats.blocksRetransmitted - std::min<uint64_t>(
            ended.stats.blocksRetransmitted, ledger->spuriousMid + ledger->spuriousTail);
        EXPECT_LE(needed, 3 * lostBlocks + receiverDrops * perDatagram);
    }
}

} // namespace
