// Transfer packet and acknowledgement headers arrive from peers. Whatever the
// bytes, decoding must not read past the datagram, the accessors must agree
// with the bytes, the unpacked receive rate must be a finite, non-negative
// figure that packing it again preserves, and checksum slots of in-range
// blocks must stay below the checksum count.
#include "arch/Debug.h"
#include "fuzz/FuzzJson.h"
#include "server/transport/protocol.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw::fuzz::silenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so the sanitizer sees any read past the datagram.
    const std::vector<uint8_t> datagram(data, data + size);
    const uint8_t* p = datagram.data();

    kz::SendHeader send;
    check(kz::SendHeader::decode(p, size, &send) == (size >= kz::SendHeader::kSize));
    if (size >= kz::SendHeader::kSize) {
        check(std::memcmp(send.data(), p, kz::SendHeader::kSize) == 0);
        check(send.version() == p[0]);
        check(send.packetType() == (p[1] & kz::SendFlag_TypeMask));
        check(send.hasFlag(kz::SendFlag_CheckpointRequest) == ((p[1] & 0x08) != 0));
        check(send.sessionId() == (p[2] | (p[3] << 8)));
        check(send.timestamp() == le32(p + 4));
    }

    kz::AckBlockHeader ack;
    const bool ackDecoded = kz::AckBlockHeader::decode(p, size, &ack);
    check(ackDecoded == (size >= kz::AckBlockHeader::kSize));
    if (ackDecoded) {
        check(ack.ackType() == (p[1] & kz::AckFlag_TypeMask));
        check(ack.sessionId() == (p[2] | (p[3] << 8)));
        check(ack.echoedTimestamp() == le32(p + 4));
        check(ack.delayAndRate() == le32(p + 8));
        check(ack.delayMs() <= kz::AckDelay_MaxMs);

        const float rate = kz::unpackAckRecvRate(ack);
        check(std::isfinite(rate) && rate >= 0.0f);
        const uint64_t count = uint64_t(ack.rateMantissa()) << (ack.rateScale() == 0   ? 0
                                                                : ack.rateScale() == 1 ? 4
                                                                : ack.rateScale() == 2 ? 7
                                                                                       : 10);
        kz::AckBlockHeader repacked = ack;
        kz::packAckRecvRate(&repacked, count);
        check(kz::unpackAckRecvRate(repacked) == rate);
        check(std::memcmp(repacked.bytes + 2, ack.bytes + 2, 6) == 0);
        check(repacked.delayMs() == ack.delayMs());

        // The two counts of the datagram's last word as block number and
        // block count, the way a receiver would take them off the wire.
        const uint32_t blockCount = le32(p + 4);
        const uint32_t block = le32(p + 8);
        if (block < blockCount) {
            const uint32_t slot = kz::ackTransferCompleteChecksumIndex(block, blockCount);
            check(slot < kz::ackTransferCompleteChecksumCount(blockCount));
        }
    }

    if (size > 0) {
        check(kz::CommandToStr(kz::SimpleCommand(p[0])) != nullptr);
        check(kz::ackErrorToString(p[0]) != nullptr);
    }
    return 0;
}
