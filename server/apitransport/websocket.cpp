#include "server/apitransport/websocket.h"

// Browser connections are refused until the frame reader and writer land.

namespace kz::websocket {

bool parseHandshake(const std::string&, std::string& reply, std::string*, std::string*, std::string*) {
    reply.clear();
    return false;
}

std::string makeClosePacket(uint16_t, const std::string&) {
    return {};
}

void decodePayload(uint8_t*, size_t, const FrameMask&) {}

int recvMessage(FrameIO&, std::string*, uint32_t*) {
    return 1;
}

int sendFrame(FrameIO&, const char*, size_t, uint32_t) {
    return 1;
}

}  // namespace kz::websocket
