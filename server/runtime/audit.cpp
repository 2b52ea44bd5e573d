/*
 * Writes the audit records that name no user or transfer. Each event writes a fixed text through
 * record, and the two error records pass the outside message through putValue.
 */
#include "server/runtime/audit.h"

namespace kz::audit {

void putValue(std::ostream& out, std::string_view value) {
    static const char kDigits[] = "0123456789abcdef";
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // A newline (0x0A) becomes "\x0a" and DEL becomes "\x7f". Bytes from 0x80 up pass
        // unchanged, so multi-byte characters stay whole.
        if (byte < 0x20 || byte == 0x7F) {
            const char escape[4] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
            out.write(escape, sizeof escape);
        } else {
            out.put(c);
        }
    }
}

void connect() {
    record([](std::ostream& out) { out << "connecting"; });
}

void websocketConnect() {
    record([](std::ostream& out) { out << "websocket connecting"; });
}

void disconnect() {
    record([](std::ostream& out) { out << "disconnecting"; });
}

void sendTransferComplete() {
    record([](std::ostream& out) { out << "send transfer complete"; });
}

void sendTransferError(const std::string& message) {
    // Taking message by reference works because record runs the body before it returns.
    record([&](std::ostream& out) {
        out << "send transfer failed: ";
        putValue(out, message);
    });
}

void recvTransferComplete() {
    record([](std::ostream& out) { out << "recv transfer complete"; });
}

void recvTransferError(const std::string& message) {
    record([&](std::ostream& out) {
        out << "recv transfer failed: ";
        putValue(out, message);
    });
}

} // namespace kz::audit
