// The send path of the secure socket: destination checks, the client's
// handshake-or-encrypt decision, the server's per-address connection, and
// packet protection with optional simulated loss.
#include "server/transport/qivsocketsecure.h"

#include "arch/Debug.h"

#include <cerrno>

namespace kz {

// When the socket is in clear, an empty datagram is not sent at all and 0 comes back. When it is
// encrypted, the target is the given address or, if that address is invalid, the restricted
// destination, and an address that differs from a set destination is refused. The result must
// equal the sealed length, so anything shorter is reported as a short send. A datagram dropped by
// simulated loss still counts as sent in full.
int64_t SecureSocket::send(const void* data, size_t length, const NetAddress& address,
                           const std::string& expectedPeerKey, MinCipher minCipher, const CipherData* cipherData) {
    if (!mEncrypted) {
        if (length == 0) return 0;
        return QivSocket::send(data, length, address);
    }
    const NetAddress& destination = destinationAddress();
    if (!address.isValid() && !destination.isValid()) return kResultNoDestination;
    if (address.isValid() && destination.isValid() && address != destination) return kResultNoDestination;
    const NetAddress& to = address.isValid() ? address : destination;

    size_t wireLength = 0;
    const int64_t result = mMode == ModeClient
                               ? sendClient(data, length, to, expectedPeerKey, minCipher, cipherData, &wireLength)
                               : sendServer(data, length, to, expectedPeerKey, minCipher, cipherData, &wireLength);
    if (result < 0) return result;
    if (uint64_t(result) != wireLength) return kResultShortSend;
    return result;
}

// Passes no expected peer key and MinCipherEncrypted as the floor, with the answered packet's
// cipher data for the sealing.
int64_t SecureSocket::send(const void* data, size_t length, const NetAddress& address, const CipherData& cipherData) {
    return send(data, length, address, std::string(), MinCipherEncrypted, &cipherData);
}

// An invalid address makes send fall back to the restricted destination; with none set, send
// returns kResultNoDestination.
int64_t SecureSocket::send(const void* data, size_t length, const std::string& expectedPeerKey, MinCipher minCipher) {
    return send(data, length, NetAddress(), expectedPeerKey, minCipher, nullptr);
}

// Only a connected client encrypts. In any other state the client starts or continues a handshake,
// whose own result is dropped, and the caller gets a system error with would-block set, so the
// datagram does not leave now. The same answer follows the disconnect after a failed encryption or
// an invocation count past kMaxSequence; other failures return as they are.
int64_t SecureSocket::sendClient(const void* data, size_t length, const NetAddress& address, const std::string& key,
                                 MinCipher minCipher, const CipherData* cipherData, size_t* wireLength) {
    if (!mClientState) return kNoConnectionState;
    if (mClientState->connectionState() == SecureClientState::Connected) {
        EncryptedConnectionState* state = mClientState->encryptedConnection();
        const int64_t result = sendEncrypted(state, data, length, address, wireLength, key, minCipher, cipherData);
        if (result >= 0) {
            mClientState->connectedPacketSent();
            return result;
        }
        // A state that cannot encrypt any more is replaced by a new
        // handshake, started on the next send.
        if (result != kEncryptionFailed && state->invocationCount() <= secure::kMaxSequence) return result;
        mClientState->disconnect();
    } else {
        sendClientHandshake(address, secure::kProtocolVersion);
    }
    Socket::setLastError(Socket::kErrorWouldBlock);
    return kResultSystemError;
}

// The server never starts a handshake: an address without a connection gets connection refused.
int64_t SecureSocket::sendServer(const void* data, size_t length, const NetAddress& address, const std::string& key,
                                 MinCipher minCipher, const CipherData* cipherData, size_t* wireLength) {
    if (!mServerState) return kNoConnectionState;
    auto* connection = mServerState->findConnection(address);
    if (!connection) {
        Socket::setLastError(Socket::kErrorConnectionRefused);
        return kResultSystemError;
    }
    return sendEncrypted(connection->get(), data, length, address, wireLength, key, minCipher, cipherData);
}

int64_t SecureSocket::sendEncrypted(EncryptedConnectionState* state, const void* data, size_t length,
                                    const NetAddress& address, size_t* wireLength, const std::string& expectedKey,
                                    MinCipher minCipher, const CipherData* cipherData) {
    Q7_ASSERT(wireLength != nullptr);
    if (!state) return kNoConnectionState;
    // Within a send batch the packet is sealed where it waits to leave,
    // saving a copy of every datagram.
    uint8_t* packet = nextQueuedBuffer();
    if (packet == nullptr) packet = mPacket;
    const int64_t sealed = secure::sealDataPacket(*state, static_cast<const uint8_t*>(data), length, packet,
                                                  maxPacketSize(), expectedKey, minCipher, cipherData);
    if (sealed <= 0) return sealed;
    *wireLength = size_t(sealed);
    // Simulated loss: with mLossPercent 10, a draw whose value mod 100 is 0 to 9 skips the socket
    // send, yet the sealed length is returned, so send sees success.
    if (mLossGenerator && (*mLossGenerator)() % 100 < mLossPercent) return sealed;
    return QivSocket::send(packet, size_t(sealed), address);
}

// Without client state nothing goes out and 0 is returned.
int64_t SecureSocket::sendClientHandshake(const NetAddress& address, uint16_t version) {
    return mClientState ? mClientState->sendHandshake(address, version, mIO) : 0;
}

} // namespace kz
