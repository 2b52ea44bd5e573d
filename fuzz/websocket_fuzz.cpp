// Browsers' upgrade requests and frames arrive before anyone logged in. The
// first input byte picks the target: the upgrade request, or a stream of
// client frames read message by message through a byte source. Neither may
// read out of bounds or crash; an accepted request gets one well-formed
// reply; every frame the reader writes back is one unmasked, final frame in
// the shortest length form, empty only when it answers an empty ping; a
// message is never empty, never exceeds the limit nor holds more bytes than
// the client sent.
#include "server/apitransport/websocket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kLimit = 131072;

void check(bool condition) {
    if (!condition) std::abort();
}

// Reads from a copy of exactly the input's size; checks every write.
class ByteSource : public kz::websocket::FrameIO {
public:
    explicit ByteSource(std::vector<uint8_t> input) : mInput(std::move(input)) {}

    bool readExact(void* buffer, size_t length) override {
        if (length > mInput.size() - mOffset) return false;
        if (length > 0) std::memcpy(buffer, mInput.data() + mOffset, length);
        mOffset += length;
        return true;
    }

    bool writeAll(const void* data, size_t length) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        check(length >= 2);
        check((bytes[0] & 0x80) != 0 && (bytes[0] & 0x70) == 0);
        check((bytes[1] & 0x80) == 0);
        size_t header = 2;
        uint64_t payload = bytes[1];
        if (payload == 126) {
            header = 4;
            check(length >= header);
            payload = (uint64_t(bytes[2]) << 8) | bytes[3];
            check(payload > 125);
        } else if (payload == 127) {
            header = 10;
            check(length >= header);
            payload = 0;
            for (size_t i = 2; i < 10; ++i) payload = (payload << 8) | bytes[i];
            check(payload > 65535);
        }
        check(payload <= kLimit && header + payload == length);
        lastOpcode = bytes[0] & 0x0f;
        // Only a pong (the answer to an empty ping) may be empty.
        check(payload >= 1 || lastOpcode == 0xA);
        if (lastOpcode == 0x8) check(payload <= 125);
        ++writes;
        return true;
    }

    size_t consumed() const { return mOffset; }

    int writes = 0;
    uint8_t lastOpcode = 0xff;

private:
    std::vector<uint8_t> mInput;
    size_t mOffset = 0;
};

void fuzzHandshake(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    std::string reply = "stale", version, origin, userAgent;
    if (!kz::websocket::parseHandshake(request, reply, &version, &origin, &userAgent)) {
        check(reply.empty());
        return;
    }
    static const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-Websocket-Version: 13\r\n"
                                    "Sec-Websocket-Accept: ";
    // The accept value is the base64 of a 20-byte digest.
    check(reply.size() == head.size() + 28 + 4);
    check(reply.compare(0, head.size(), head) == 0);
    check(reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0);
    for (const std::string* value : {&version, &origin, &userAgent}) {
        check(value->find("\r\n") == std::string::npos);
        check(value->size() < size);
    }
}

void fuzzFrames(const uint8_t* data, size_t size) {
    ByteSource io(std::vector<uint8_t>(data, data + size));
    // Each message consumes at least a 2-byte header, so this bounds the loop.
    for (size_t round = 0; round <= size; ++round) {
        const size_t before = io.consumed();
        const int writesBefore = io.writes;
        std::string payload = "stale";
        uint32_t frameType = 99;
        const int result = kz::websocket::recvMessage(io, &payload, &frameType);
        check(io.consumed() > before || result == 1);
        switch (result) {
        case 0:
            check(frameType == 0 || frameType == 1);
            check(!payload.empty() && payload.size() <= kLimit && payload.size() <= io.consumed() - before);
            check(io.writes == writesBefore);
            break;
        case 8:
            check(io.writes == writesBefore + 1 && io.lastOpcode == 0xA);
            break;
        case 6:
            check(io.writes == writesBefore + 1 && io.lastOpcode == 0x8);
            return;
        default:
            check(result == 1);
            return;
        }
    }
    check(false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        fuzzFrames(data + 1, size - 1);
    else
        fuzzHandshake(data + 1, size - 1);
    return 0;
}
