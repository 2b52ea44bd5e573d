// The sender's block bookkeeping on a 4 GiB stream (16,777,216 blocks of
// 256 bytes) with 1 % of the blocks lost and acknowledgements of 146 ranges
// each, against two std::vector<bool> bitmaps (sent, acknowledged) doing the
// same bookkeeping.
//
// - send: ns per block taken through the iterator (each recorded as sent);
//   at 1 Gbit/s the sender has about 2 µs per block in all;
// - ack: µs per acknowledgement of 146 ranges;
// - replay: ns per block of the tail pass that replays the lost blocks;
// - the same figures for the bitmaps (sending marks a bit and scans for the
//   next unsent one; an acknowledgement sets the bits of its ranges).
//
// Seeded; prints one figure per line as "name: value unit". Each figure is
// the best of several rounds, so a busy machine inflates it least.
#include "server/sender/sendertransfer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kz::BlockRange;
using Written = kz::SenderTransfer::WrittenBlockState;

constexpr uint32_t kBlocks = 16'777'216;
constexpr size_t kRangesPerAck = 146;
constexpr uint32_t kChunk = 16'384; // blocks sent between acknowledgements
constexpr uint64_t kMicrosPerBlock = 2;
constexpr int kRounds = 3;

template <typename T>
void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.3f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

struct Figures {
    double sendNsPerBlock = 1e30;
    double ackUsPerAck = 1e30;
    double replayNsPerBlock = 1e30;
    size_t acks = 0;
    size_t replayed = 0;
};

// Ranges of received blocks in [from, to), split at lost blocks.
void receivedRanges(const std::vector<bool>& lost, uint32_t from, uint32_t to, std::vector<BlockRange>& out) {
    uint32_t b = from;
    while (b < to) {
        while (b < to && lost[b]) ++b;
        if (b >= to) break;
        const uint32_t start = b;
        while (b < to && !lost[b]) ++b;
        out.emplace_back(start, b - 1);
    }
}

Figures runWritten(const std::vector<bool>& lost) {
    Figures f;
    Written s;
    s.clear(kBlocks);
    std::vector<BlockRange> pending;
    double sendSeconds = 0;
    double ackSeconds = 0;
    uint64_t now = 1'000'000;
    uint32_t sentUpTo = 0;
    std::vector<uint32_t> replays;
    replays.reserve(kChunk);
    Written::BlockIterator it = s.blocksToSend(now, 1.0, true);
    while (!s.allBlocksSent()) {
        replays.clear();
        const auto start = Clock::now();
        for (uint32_t n = 0; n < kChunk && !it.done(); ++n) {
            // A replayed block is taken to arrive; new blocks follow the
            // loss pattern.
            if (it.isReplay()) replays.push_back(*it);
            ++it;
        }
        sendSeconds += since(start);
        now += kChunk * kMicrosPerBlock;
        for (uint32_t b : replays) pending.emplace_back(b, b);
        receivedRanges(lost, sentUpTo, s.currBlock(), pending);
        sentUpTo = s.currBlock();
        while (pending.size() >= kRangesPerAck || (s.allBlocksSent() && !pending.empty())) {
            const size_t count = std::min(kRangesPerAck, pending.size());
            const auto ackStart = Clock::now();
            for (size_t i = 0; i < count; ++i) s.setBlockRangeAcked(pending[i]);
            ackSeconds += since(ackStart);
            ++f.acks;
            pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(count));
        }
        it = s.blocksToSend(now, 1.0, true);
    }
    // The tail: every lost block is replayed once its entry has timed out.
    now += 10'000'000;
    const auto start = Clock::now();
    for (Written::BlockIterator tail = s.blocksToSend(now, 1.0, true); !tail.done(); ++tail) {
        keep(*tail);
        ++f.replayed;
    }
    const double replaySeconds = since(start);
    f.sendNsPerBlock = sendSeconds * 1e9 / kBlocks;
    f.ackUsPerAck = ackSeconds * 1e6 / static_cast<double>(f.acks);
    f.replayNsPerBlock = f.replayed ? replaySeconds * 1e9 / static_cast<double>(f.replayed) : 0;
    return f;
}

Figures runBitmaps(const std::vector<bool>& lost) {
    Figures f;
    std::vector<bool> sent(kBlocks, false);
    std::vector<bool> acked(kBlocks, false);
    std::vector<BlockRange> pending;
    double sendSeconds = 0;
    double ackSeconds = 0;
    uint32_t next = 0;
    uint32_t sentUpTo = 0;
    while (next < kBlocks) {
        const auto start = Clock::now();
        for (uint32_t n = 0; n < kChunk && next < kBlocks; ++n) {
            sent[next] = true;
            keep(next);
            while (next < kBlocks && (sent[next] || acked[next])) ++next;
        }
        sendSeconds += since(start);
        receivedRanges(lost, sentUpTo, next, pending);
        sentUpTo = next;
        while (pending.size() >= kRangesPerAck || (next >= kBlocks && !pending.empty())) {
            const size_t count = std::min(kRangesPerAck, pending.size());
            const auto ackStart = Clock::now();
            for (size_t i = 0; i < count; ++i)
                for (uint64_t b = pending[i].startBlock; b <= pending[i].endBlock; ++b) acked[b] = true;
            ackSeconds += since(ackStart);
            ++f.acks;
            pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(count));
        }
    }
    // The tail: a scan for sent, unacknowledged blocks.
    const auto start = Clock::now();
    for (uint32_t b = 0; b < kBlocks; ++b) {
        if (!acked[b]) {
            keep(b);
            ++f.replayed;
        }
    }
    const double replaySeconds = since(start);
    f.sendNsPerBlock = sendSeconds * 1e9 / kBlocks;
    f.ackUsPerAck = ackSeconds * 1e6 / static_cast<double>(f.acks);
    f.replayNsPerBlock = f.replayed ? replaySeconds * 1e9 / static_cast<double>(f.replayed) : 0;
    return f;
}

void best(Figures& into, const Figures& f) {
    into.sendNsPerBlock = std::min(into.sendNsPerBlock, f.sendNsPerBlock);
    into.ackUsPerAck = std::min(into.ackUsPerAck, f.ackUsPerAck);
    into.replayNsPerBlock = std::min(into.replayNsPerBlock, f.replayNsPerBlock);
    into.acks = f.acks;
    into.replayed = f.replayed;
}

} // namespace

int main() {
    std::mt19937_64 rng(0x51ab1e);
    std::bernoulli_distribution loss(0.01);
    std::vector<bool> lost(kBlocks);
    for (uint32_t b = 0; b < kBlocks; ++b) lost[b] = loss(rng);

    Figures written;
    Figures bitmaps;
    for (int round = 0; round < kRounds; ++round) {
        best(written, runWritten(lost));
        best(bitmaps, runBitmaps(lost));
    }
    print("writtenblocks_send_per_block", written.sendNsPerBlock, "ns");
    print("writtenblocks_ack_146_ranges", written.ackUsPerAck, "us");
    print("writtenblocks_replay_per_block", written.replayNsPerBlock, "ns");
    print("writtenblocks_acks", static_cast<double>(written.acks), "acks");
    print("writtenblocks_replayed", static_cast<double>(written.replayed), "blocks");
    print("bitmap_send_per_block", bitmaps.sendNsPerBlock, "ns");
    print("bitmap_ack_146_ranges", bitmaps.ackUsPerAck, "us");
    print("bitmap_replay_scan_per_lost_block", bitmaps.replayNsPerBlock, "ns");
    return 0;
}
