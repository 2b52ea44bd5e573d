// The receive path of the secure socket: dispatch by the first byte to the
// handshakes or the connection states, confirmation of new server
// connections, and the client's rekey and dead-connection rules.
#include "server/transport/qivsocketsecure.h"

#include "arch/Debug.h"

#include <cstring>

namespace kz {

#define TW_SOCKET_TRACE(...)                                             \
    do {                                                                 \
        if (::kz::secure::handshakeTrace()) Q7_INFO_DEBUG(__VA_ARGS__); \
    } while (0)

namespace {

bool isDataPacket(uint8_t type) { return type >= secure::kDataPacketType && type <= secure::kDataPacketTypeLast; }

} // namespace

int64_t SecureSocket::recv(void* buffer, NetAddress* from, uint32_t* datagramLength, std::string* peerKey,
                           CipherData* cipherData) {
    NetAddress sender;
    uint32_t length = 0;
    const int64_t received = QivSocket::recv(buffer, &sender, &length);
    if (received <= 0) return received;
    if (from) *from = sender;
    if (datagramLength) *datagramLength = length;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (!mEncrypted || bytes[0] == 0x7F) return received;
    return mMode == ModeServer ? recvServer(bytes, size_t(received), sender, peerKey, cipherData)
                               : recvClient(bytes, size_t(received), sender, peerKey, cipherData);
}

int64_t SecureSocket::recvServer(uint8_t* buffer, size_t length, const NetAddress& from, std::string* peerKey,
                                 CipherData* cipherData) {
    if (!mServerState) return kNoConnectionState;
    const uint8_t type = buffer[0];
    if (type == secure::kClientConnect || type == secure::kClientSecured) {
        recvServerHandshake(type, buffer, length, from);
        return 0;
    }
    if (!isDataPacket(type)) {
        TW_SOCKET_TRACE("TRACE: [secure server packet from %s] ignored: invalid message type.", from.toString().c_str());
        return 0;
    }
    SecureServerState::Connection* connection = mServerState->findConnectionEntry(from);
    if (!connection || (connection->state->protocolVersion() == 1 && type != secure::kDataPacketType)) {
        TW_SOCKET_TRACE("TRACE: [secure server packet from %s] ignored: unknown connection.", from.toString().c_str());
        return 0;
    }
    uint64_t sequence = 0;
    const int64_t result = recvEncrypted(connection->state.get(), buffer, length, from, &sequence, peerKey, cipherData);
    if (result >= 1) mServerState->dataPacketAuthenticated(from, *connection, now());
    return result;
}

int64_t SecureSocket::recvClient(uint8_t* buffer, size_t length, const NetAddress& from, std::string* peerKey,
                                 CipherData* cipherData) {
    if (!mClientState) return kNoConnectionState;
    const uint8_t type = buffer[0];
    if (type == secure::kVerifyCookie || type == secure::kServerConnect || type == secure::kServerSecured) {
        mClientState->resetUnresponsiveHandshakeCount();
        if (mClientState->connectionState() != SecureClientState::Negotiating) {
            TW_SOCKET_TRACE("TRACE: [secure client packet from %s] ignored: not negotiating.", from.toString().c_str());
            return 0;
        }
        return recvClientHandshake(type, buffer, length, from);
    }
    // On a socket that sends from a receive port, the peer's own sender may
    // send from the very address this socket is connected to: what it sends
    // reaches this socket, and is for the receive port (portinbox.h). A
    // server's handshake is never for a client.
    if (type == secure::kClientConnect || type == secure::kClientSecured) {
        if (!handOverToReceivePort(buffer, length, from))
            TW_SOCKET_TRACE("TRACE: [secure client packet from %s] ignored: invalid message type.",
                            from.toString().c_str());
        return 0;
    }
    if (!isDataPacket(type)) {
        TW_SOCKET_TRACE("TRACE: [secure client packet from %s] ignored: invalid message type.", from.toString().c_str());
        return 0;
    }
    if (mClientState->connectionState() != SecureClientState::Connected) {
        if (!handOverToReceivePort(buffer, length, from))
            TW_SOCKET_TRACE("TRACE: [secure client packet from %s] ignored: not connected.", from.toString().c_str());
        return 0;
    }
    EncryptedConnectionState* state = mClientState->encryptedConnection();
    // Another session's packet is not this connection's.
    if (length > 1 && buffer[1] != state->sessionId() && handOverToReceivePort(buffer, length, from)) return 0;
    // The two directions' session ids are chosen apart, by each receiver,
    // and may be equal: a packet that does not open here may still be the
    // receive port's. Opening it overwrites it, so a copy is kept.
    uint8_t copy[kRecvBufferBytes];
    const bool keep = sharesReceivePort() && length <= sizeof copy;
    if (keep) std::memcpy(copy, buffer, length);
    uint64_t sequence = 0;
    const int64_t result = recvEncrypted(state, buffer, length, from, &sequence, peerKey, cipherData);
    if (result > 0) {
        mClientState->connectedPacketReceived();
        // The server is near the end of its numbers: negotiate new keys.
        if (sequence >= secure::kRekeySequence) mClientState->disconnect();
    } else if (result == 0 && keep && handOverToReceivePort(copy, length, from)) {
        return 0;
    } else if (result == 0 && state->rejectedPacketCount() >= secure::kMaxRejectedPackets) {
        mClientState->disconnect();
    }
    return result;
}

int64_t SecureSocket::recvEncrypted(EncryptedConnectionState* state, uint8_t* buffer, size_t length,
                                    const NetAddress&, uint64_t* sequence, std::string* peerKey,
                                    CipherData* cipherData) {
    Q7_ASSERT(sequence != nullptr);
    if (!state) return kNoConnectionState;
    CipherData cipher;
    const int64_t result = secure::openDataPacket(*state, buffer, length, sequence, &cipher);
    if (result > 0) {
        if (peerKey) *peerKey = state->peerPublicKey();
        if (cipherData) *cipherData = cipher;
    }
    return result;
}

void SecureSocket::recvServerHandshake(uint8_t type, const uint8_t* buffer, size_t length, const NetAddress& from) {
    mServerState->recvHandshake(type, buffer, length, from, mIO);
}

int64_t SecureSocket::recvClientHandshake(uint8_t type, const uint8_t* buffer, size_t length, const NetAddress& from) {
    return mClientState->recvHandshake(type, buffer, length, from, mIO);
}

} // namespace kz
