// Encoding and decoding of the two packets every transfer sends most: a file
// packet of 4 entries of 256-byte blocks (1,048 bytes, the default datagram
// of 1,200 bytes with 18 bytes of encryption overhead) and a file-block
// acknowledgement of 146 ranges, against a memcpy of the same bytes.
//
// Prints one figure per line as "name: value unit"; each figure is the best
// of several rounds, so a busy machine inflates it least.
#include "server/transport/protocol.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kIterations = 2'000'000;
constexpr uint32_t kBlockSize = 256;
// 1,182 is the 1,200-byte default datagram minus its 18 bytes of encryption overhead;
// appendBlockEntry is given this as the limit.
constexpr size_t kLimit = 1182;
constexpr uint32_t kEntries = 4;
constexpr size_t kRanges = 146;

template <typename T>
void keep(const T& value) {
    // An empty asm that takes the value's address and clobbers memory forces the compiler to
    // assume the value is read, so it cannot drop the work that produced it.
    asm volatile("" : : "g"(&value) : "memory");
}

template <typename F>
double bestNsPerCall(F&& body) {
    // Keeps the fastest of the rounds; the huge start value guarantees the first round replaces
    // it.
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kIterations; ++i) body(i);
        // Each round's time is divided by its 2,000,000 calls to give nanoseconds per call.
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kIterations;
        if (ns < best) best = ns;
    }
    return best;
}

kz::SendHeader fileHeader() {
    kz::SendHeader h;
    h.setVersion(kz::ProtocolVersion_Current);
    h.setPacketType(kz::SendPacket_Files);
    h.setSessionId(7);
    h.setTimestamp(0x11223344);
    return h;
}

} // namespace

int main() {
    std::vector<uint8_t> blocks(kEntries * kBlockSize, 0x5a);
    uint8_t packet[1500];
    uint8_t copy[1500];
    const kz::SendHeader header = fileHeader();
    const uint64_t streamSize = uint64_t(1) << 32;

    size_t fileLength = 0;
    const double encodeFile = bestNsPerCall([&](int i) {
        size_t length = kz::encodeHeaderOnlyPacket(packet, sizeof(packet), header);
        for (uint32_t e = 0; e < kEntries; ++e)
            length = kz::appendBlockEntry(packet, sizeof(packet), kLimit, length, uint32_t(i) * kEntries + e,
                                          blocks.data() + e * kBlockSize, kBlockSize);
        fileLength = length;
        keep(packet);
    });
    // The decode and copy benchmarks below reuse the packet left by the last encode call, so a
    // wrong length stops the run before they are timed.
    if (fileLength != 1048) {
        std::fprintf(stderr, "unexpected file packet length %zu\n", fileLength);
        return 1;
    }

    uint64_t decodedBytes = 0;
    const double decodeFile = bestNsPerCall([&](int) {
        kz::BlockEntryReader reader(packet, fileLength, 8, streamSize, kBlockSize);
        uint32_t block = 0;
        const uint8_t* data = nullptr;
        uint32_t dataLength = 0;
        while (reader.next(&block, &data, &dataLength) == kz::BlockEntryReader::Entry) {
            // Copies each decoded block so the figure includes that copy.
            std::memcpy(copy, data, dataLength); // the receiver copies each block into its cache
            decodedBytes += dataLength;
        }
        keep(copy);
    });

    const double copyFile = bestNsPerCall([&](int) {
        std::memcpy(copy, packet, fileLength);
        keep(copy);
    });

    kz::AckFields fields;
    fields.sessionId = 7;
    fields.elapsedMicros = 1500;
    fields.recvByteCount = 123'456'789;
    size_t ackLength = 0;
    const double encodeAck = bestNsPerCall([&](int i) {
        size_t length = kz::encodeAckFixedPart(packet, sizeof(packet), fields);
        for (size_t r = 0; r < kRanges; ++r) {
            // Each range spans first to first + 4, with starts 10 apart; for i = 0 that gives 0–4,
            // 10–14 and so on, so the ranges never overlap.
            const uint32_t first = uint32_t(i) + uint32_t(r) * 10;
            length = kz::appendAckRange(packet, sizeof(packet), length, first, first + 4);
        }
        ackLength = length;
        keep(packet);
    });

    uint64_t rangeSum = 0;
    const double decodeAck = bestNsPerCall([&](int) {
        kz::BlockAck ack;
        // A failed decode returns right away, so it would be timed only as the failed call.
        if (kz::decodeBlockAck(packet, ackLength, &ack) != kz::Decode_Ok) return;
        // Summing each range start keeps the decoded ranges in use.
        for (size_t r = 0; r < ack.rangeCount; ++r) rangeSum += ack.range(r).first;
        keep(rangeSum);
    });

    const double copyAck = bestNsPerCall([&](int) {
        std::memcpy(copy, packet, ackLength);
        keep(copy);
    });

    std::printf("file_packet_bytes: %zu B\n", fileLength);
    std::printf("file_packet_encode: %.1f ns\n", encodeFile);
    std::printf("file_packet_decode_and_copy: %.1f ns\n", decodeFile);
    std::printf("file_packet_memcpy: %.1f ns\n", copyFile);
    std::printf("ack_packet_bytes: %zu B\n", ackLength);
    std::printf("ack_packet_encode: %.1f ns\n", encodeAck);
    std::printf("ack_packet_decode: %.1f ns\n", decodeAck);
    std::printf("ack_packet_memcpy: %.1f ns\n", copyAck);
    // Keeps the running byte total live, so the decode loop's accumulation cannot be discarded.
    keep(decodedBytes);
    return 0;
}
