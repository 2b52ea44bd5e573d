#include "server/apitransport/websocket.h"

#include "arch/Base64.h"
#include "arch/Debug.h"

#include <algorithm>
#include <cstring>
#include <cryptopp/sha.h>

namespace kz::websocket {

namespace {

// One message, all fragments together, and one frame the server writes.
constexpr size_t kMaxMessageBytes = 131072;
// A close payload is a control frame's payload: at most 125 bytes.
constexpr size_t kMaxCloseReasonBytes = 123;

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
};

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where the value of a header starts: right behind `name` (lower case),
// which must open a header line. Matching only at line starts keeps a
// request line such as "GET /origin:x" or a value that happens to contain a
// header name from posing as that header. Lines behind the blank line that
// ends the header block are not headers either.
size_t findHeader(const std::string& lower, size_t headerEnd, const std::string& name) {
    const std::string needle = "\r\n" + name;
    const size_t at = lower.find(needle);
    if (at == std::string::npos || at + needle.size() > headerEnd) return std::string::npos;
    return at + needle.size();
}

// The text from `start` up to the next "\r\n" (or the end), without leading
// white space; trailing white space is kept.
std::string headerValue(const std::string& request, size_t start) {
    size_t end = request.find("\r\n", start);
    if (end == std::string::npos) end = request.size();
    while (start < end && isWhiteSpace(request[start])) ++start;
    return request.substr(start, end - start);
}

uint8_t firstByte(uint32_t frameType) {
    switch (frameType) {
    case 0: return 0x81;
    case 1: return 0x82;
    case 2: return 0x8A;
    case 3: return 0x88;
    default: return 0x80;
    }
}

// Header and payload leave in one write; `frame` is the caller's buffer,
// reused for every frame of a message.
bool writeFrame(FrameIO& io, std::string& frame, uint8_t first, const char* data, size_t length) {
    frame.clear();
    frame.reserve(10 + length);
    frame.push_back(char(first));
    if (length <= 125) {
        frame.push_back(char(length));
    } else if (length <= 65535) {
        frame.push_back(char(126));
        frame.push_back(char(length >> 8));
        frame.push_back(char(length & 0xff));
    } else {
        frame.push_back(char(127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(char((uint64_t(length) >> shift) & 0xff));
    }
    if (length > 0) frame.append(data, length);
    return io.writeAll(frame.data(), frame.size());
}

// Sends a close frame; 6 when it left, 1 when it could not be written.
int sendClose(FrameIO& io, uint16_t code, const char* reason) {
    const std::string packet = makeClosePacket(code, reason);
    return sendFrame(io, packet.data(), packet.size(), 3) == 0 ? 6 : 1;
}

} // namespace

bool parseHandshake(const std::string& request, std::string& reply, std::string* version, std::string* origin,
                    std::string* userAgent) {
    reply.clear();

    // Only A to Z change, so every position in the copy is the same in the
    // request and values are taken from the request itself.
    std::string lower = request;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');

    // The header block ends with its last line's "\r\n" before the blank
    // line; a request without a blank line is searched whole.
    size_t headerEnd = lower.find("\r\n\r\n");
    headerEnd = headerEnd == std::string::npos ? lower.size() : headerEnd + 2;

    // The complete lines, so "Connection: keep-alive, Upgrade" does not match.
    if (findHeader(lower, headerEnd, "upgrade: websocket\r\n") == std::string::npos ||
        findHeader(lower, headerEnd, "connection: upgrade\r\n") == std::string::npos)
        return false;
    const size_t originAt = findHeader(lower, headerEnd, "origin:");
    const size_t versionAt = findHeader(lower, headerEnd, "sec-websocket-version:");
    const size_t keyAt = findHeader(lower, headerEnd, "sec-websocket-key:");
    if (originAt == std::string::npos || versionAt == std::string::npos || keyAt == std::string::npos)
        return false;

    const std::string key = headerValue(request, keyAt) + kAcceptGuid;
    CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
    CryptoPP::SHA1().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
    std::string accept;
    q7::base64_encode(digest, sizeof(digest), accept);

    reply = "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-Websocket-Version: 13\r\n"
            "Sec-Websocket-Accept: " +
            accept + "\r\n\r\n";

    if (version) *version = headerValue(request, versionAt);
    if (origin) *origin = headerValue(request, originAt);
    if (userAgent) {
        const size_t agentAt = findHeader(lower, headerEnd, "user-agent:");
        *userAgent = agentAt == std::string::npos ? std::string() : headerValue(request, agentAt);
    }
    return true;
}

std::string makeClosePacket(uint16_t code, const std::string& reason) {
    std::string packet;
    packet.reserve(2 + std::min(reason.size(), kMaxCloseReasonBytes));
    packet.push_back(char(code >> 8));
    packet.push_back(char(code & 0xff));
    packet.append(reason, 0, kMaxCloseReasonBytes);
    return packet;
}

void decodePayload(uint8_t* bytes, size_t length, const FrameMask& mask) {
    // Eight bytes at a time: the mask repeats every four bytes, so a word of
    // two masks lines up with every offset that is a multiple of eight.
    uint8_t twice[8];
    std::memcpy(twice, mask.bytes, 4);
    std::memcpy(twice + 4, mask.bytes, 4);
    uint64_t word;
    std::memcpy(&word, twice, sizeof(word));
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, bytes + i, sizeof(chunk));
        chunk ^= word;
        std::memcpy(bytes + i, &chunk, sizeof(chunk));
    }
    for (; i < length; ++i) bytes[i] ^= mask.bytes[i % 4];
}

int recvMessage(FrameIO& io, std::string* payload, uint32_t* frameType) {
    // The message grows with what arrived, never past the limit, so a peer
    // that announces a large frame holds no memory it did not send.
    std::string message;
    // The first frame's opcode; 0 until a fragmented message is being
    // collected.
    uint8_t messageOpcode = 0;

    for (;;) {
        uint8_t header[2];
        if (!io.readExact(header, sizeof(header))) return 1;
        const bool fin = (header[0] & 0x80) != 0;
        const uint8_t opcode = header[0] & 0x0f;

        if (messageOpcode != 0) {
            // Control frames inside a fragmented message are refused too.
            if (opcode != kContinuation) return sendClose(io, 1002, "Protocol error found by server");
        } else if (opcode == kText || opcode == kBinary || opcode == kPing) {
            messageOpcode = opcode;
        } else if (opcode == kClose) {
            return sendClose(io, 1001, "Websocket closed by server");
        } else {
            return sendClose(io, 1003, "Frame type not supported by server");
        }

        // A frame may be empty: clients send empty pings to keep the
        // connection alive, and a fragment may carry nothing (some clients
        // end a fragmented message with an empty final frame). Only a data
        // message without a single byte is refused, once it is complete.
        uint64_t length = header[1] & 0x7f;

        // The extended length and the mask in one read: each read may be a
        // system call.
        const size_t lengthBytes = length == 126 ? 2 : length == 127 ? 8 : 0;
        const bool masked = (header[1] & 0x80) != 0;
        uint8_t rest[8 + 4];
        const size_t restBytes = lengthBytes + (masked ? 4 : 0);
        if (restBytes > 0 && !io.readExact(rest, restBytes)) return 1;
        if (lengthBytes > 0) {
            length = 0;
            for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | rest[i];
        }
        FrameMask mask{};
        if (masked) std::memcpy(mask.bytes, rest + lengthBytes, sizeof(mask.bytes));

        // Written as a subtraction: collected + length could wrap for a
        // 64-bit length and let the payload run past the limit.
        const size_t collected = message.size();
        if (length > kMaxMessageBytes - collected) {
            if (sendClose(io, 1009, "Packet size is too big to be processed by server") != 6) return 1;
            Q7_ERROR("Websocket received packet size over limit.");
            return 6;
        }

        if (length > 0) {
            message.resize(collected + size_t(length));
            uint8_t* frame = reinterpret_cast<uint8_t*>(message.data()) + collected;
            if (!io.readExact(frame, size_t(length))) return 1;
            if (masked) decodePayload(frame, size_t(length), mask);
        }

        if (!fin) continue;

        if (messageOpcode == kPing) return sendFrame(io, message.data(), message.size(), 2) == 0 ? 8 : 1;

        // Every request is a JSON text: an empty message is no request and
        // ends the connection.
        if (message.empty()) return 1;
        if (payload) payload->swap(message);
        if (frameType) *frameType = messageOpcode == kText ? 0 : 1;
        return 0;
    }
}

int sendFrame(FrameIO& io, const char* data, size_t length, uint32_t frameType) {
    const bool control = frameType == 2 || frameType == 3;
    if (length > kMaxMessageBytes || (length == 0 && !control)) return 1;
    std::string frame;
    return writeFrame(io, frame, firstByte(frameType), data, length) ? 0 : 1;
}

int sendMessage(FrameIO& io, const char* data, size_t length, uint32_t frameType) {
    if ((frameType != 0 && frameType != 1) || length <= kMaxMessageBytes)
        return sendFrame(io, data, length, frameType);

    // Too long for one frame: a fragmented message, which every client
    // reassembles. A text may be cut inside a UTF-8 sequence; only the whole
    // message has to be valid UTF-8.
    const uint8_t opcode = frameType == 0 ? kText : kBinary;
    std::string frame;
    for (size_t offset = 0; offset < length;) {
        const size_t chunk = std::min(length - offset, kMaxMessageBytes);
        const bool last = chunk == length - offset;
        const uint8_t first = uint8_t((last ? 0x80 : 0x00) | (offset == 0 ? opcode : uint8_t(kContinuation)));
        if (!writeFrame(io, frame, first, data + offset, chunk)) return 1;
        offset += chunk;
    }
    return 0;
}

} // namespace kz::websocket
