#pragma once

// Server side of browser connections on the API port: the upgrade
// handshake, close payloads and the frame reader and writer that the API
// socket switches to once a client has upgraded.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kz::websocket {

// The four mask bytes of a client frame, in the order they arrived.
struct FrameMask {
    uint8_t bytes[4];
};

// Checks an upgrade request (the text begins at the "T" of "GET") and builds
// the reply; fills the optional version, origin and user-agent outputs.
bool parseHandshake(const std::string& request, std::string& reply, std::string* version = nullptr,
                    std::string* origin = nullptr, std::string* userAgent = nullptr);

// Close payload: the code in network byte order, then the reason cut so the
// payload never exceeds 125 bytes.
std::string makeClosePacket(uint16_t code, const std::string& reason);

// Unmasks in place: byte i is xored with mask byte i % 4.
void decodePayload(uint8_t* bytes, size_t length, const FrameMask& mask);

// The byte pipe a socket lends the frame reader and writer (plain TCP or
// TLS underneath).
class FrameIO {
public:
    virtual ~FrameIO() = default;
    // Reads exactly `length` bytes; false on failure, close or time-out.
    virtual bool readExact(void* buffer, size_t length) = 0;
    // Writes every byte; false on failure.
    virtual bool writeAll(const void* data, size_t length) = 0;
};

// Reads one whole message (all its fragments) and answers pings and close
// frames. Returns the API socket's result codes: 0 a message was read
// (`payload` and `frameType`, 0 text or 1 binary, are set), 1 closed or
// failed (also for a data message without a byte), 6 a close frame was sent
// to the client, 8 a ping was answered (an empty one with an empty pong).
int recvMessage(FrameIO& io, std::string* payload, uint32_t* frameType);

// Writes one unmasked frame with FIN set; frameType 0 text, 1 binary,
// 2 pong, 3 close, any other value a continuation frame. Returns 0 when
// written, 1 otherwise: also for more than 131,072 bytes, and for 0 bytes
// unless it is a pong or a close frame (the answer to an empty ping is an
// empty pong; a data frame always carries bytes).
int sendFrame(FrameIO& io, const char* data, size_t length, uint32_t frameType);

// Writes one message: a text (0) or binary (1) message longer than
// 131,072 bytes leaves as one fragmented message (a first frame, then
// continuation frames, the last with FIN) of frames of at most 131,072
// bytes each; everything else as sendFrame writes it. Returns 0 when every
// frame was written, 1 otherwise (also for an empty message). The frames
// of one message are written back to back, so the caller must not let
// another thread write to the same connection meanwhile.
int sendMessage(FrameIO& io, const char* data, size_t length, uint32_t frameType);

}  // namespace kz::websocket
