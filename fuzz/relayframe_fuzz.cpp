// Relay connections carry bytes from anyone who can reach the control port
// (and, back to the client, from the relay). Decoding a hello or a frame
// header from arbitrary bytes must never read out of bounds or crash; what
// decodes must encode back to the same bytes apart from the reserved ones;
// and a stream of frames walked the way both ends walk it must stay within
// the input and within the 1500-byte limit.
#include "server/transport/qivsocket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The bytes an encoder owns: everything but the reserved ones.
bool sameHello(const uint8_t* a, const uint8_t* b) {
    return a[0] == b[0] && std::memcmp(a + 4, b + 4, 6) == 0 && std::memcmp(a + 12, b + 12, 14) == 0;
}

bool sameFrameHeader(const uint8_t* a, const uint8_t* b) {
    return a[0] == b[0] && std::memcmp(a + 4, b + 4, 8) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Copies of exactly the given size, so reading a byte too far is caught.
    std::vector<uint8_t> input(data, data + size);

    kz::RelayHello hello;
    const kz::RelayDecodeResult helloResult = kz::decodeRelayHello(input.data(), input.size(), &hello);
    check(size >= kz::kRelayHelloSize || helloResult == kz::RelayDecodeResult::Incomplete);
    if (helloResult == kz::RelayDecodeResult::Ok) {
        uint8_t again[kz::kRelayHelloSize];
        kz::encodeRelayHello(hello, again);
        check(sameHello(input.data(), again));
    }

    // Walk the input as a stream of frames: header, check, datagram.
    size_t offset = 0;
    while (offset < input.size()) {
        const size_t left = input.size() - offset;
        std::vector<uint8_t> header(input.begin() + static_cast<long>(offset),
                                    input.begin() + static_cast<long>(offset + std::min(left, kz::kRelayFrameHeaderSize)));
        kz::RelayFrameHeader frame;
        const kz::RelayDecodeResult result = kz::decodeRelayFrameHeader(header.data(), header.size(), &frame);
        if (result == kz::RelayDecodeResult::Incomplete) {
            check(left < kz::kRelayFrameHeaderSize);
            break;
        }
        if (result != kz::RelayDecodeResult::Ok) {
            check(frame.type != kz::RelayMessage_Frame || frame.length > kz::kRelayMaxDatagram);
            break;
        }
        check(frame.length <= kz::kRelayMaxDatagram);
        uint8_t again[kz::kRelayFrameHeaderSize];
        kz::encodeRelayFrameHeader(frame, again);
        check(sameFrameHeader(header.data(), again));
        offset += kz::kRelayFrameHeaderSize;
        if (input.size() - offset < frame.length) break;  // the rest arrives later
        offset += frame.length;
    }
    return 0;
}
