// Set-up, keys, authorised clients and connection queries of the secure
// socket. The data paths are in qivsocketsecure_send.cpp and
// qivsocketsecure_recv.cpp.
#include "server/transport/qivsocketsecure.h"

#include "arch/Debug.h"

#include <crypto++/osrng.h>

#include <atomic>

namespace kz {

namespace {
// Process-wide loss percentages, clamped to 0..100 by the setters at the end of this file.
// switchMode reads one of them once, so a change affects only sockets switched to encrypted mode
// afterwards.
std::atomic<uint32_t> sLossSender{0};
std::atomic<uint32_t> sLossReceiver{0};
} // namespace

SecureSocket::SecureSocket() = default;

// The states wipe their own secrets; the pool and loss generator go with them.
SecureSocket::~SecureSocket() = default;

// Reseeds mRandom with 32 bytes from the operating system's generator. switchMode calls this
// first, so the loss seed and the key parsing below draw on fresh entropy.
void SecureSocket::initPRNG() {
    SecArray<32> seed;
    CryptoPP::OS_GenerateRandomBlock(false, seed.data(), seed.size());
    mRandom.IncorporateEntropy(seed.data(), seed.size());
}

// Order matters: PRNG, loss generator, encrypted flag, then keys. A second call fails until
// clearEncryption resets mEncrypted. priv and pub are filled here so the caller can build its
// client or server state from them.
bool SecureSocket::switchMode(Mode mode, uint32_t lossPercent, const std::string& privateKey,
                              const std::string& publicKey, secure::StaticPrivateKey& priv, secure::PublicKey& pub) {
    if (mEncrypted) return false;
    initPRNG();
    // With 0 no generator is made, so no datagram is dropped on purpose. Otherwise the mt19937
    // seed is drawn from mRandom, so each socket follows its own loss sequence.
    if (lossPercent != 0) {
        uint32_t seed = 0;
        mRandom.GenerateBlock(reinterpret_cast<uint8_t*>(&seed), sizeof(seed));
        mLossGenerator = std::make_unique<std::mt19937>(seed);
        mLossPercent = lossPercent;
    }
    // From here on the socket counts as encrypted even if the keys fail: its
    // owner must discard it, and until then every call finds no state.
    mEncrypted = true;
    mMode = mode;
    if (!secure::parsePrivateKeyText(privateKey, priv, mRandom, false)) return false;
    if (!secure::parsePublicKeyText(publicKey, pub, mRandom, false)) return false;
    return true;
}

// The client state is made only when both keys parse. On failure the socket stays encrypted with
// no client state, so canSend and service find nothing to do.
bool SecureSocket::setEncryptedSender(const std::string& privateKey, const std::string& publicKey,
                                      MinCipher minCipher) {
    secure::StaticPrivateKey priv;
    secure::PublicKey pub;
    if (!switchMode(ModeClient, sLossSender.load(), privateKey, publicKey, priv, pub)) return false;
    mClientState = std::make_unique<SecureClientState>(priv, pub, minCipher, clock());
    return true;
}

// The only path that sets mEncrypted back to false, so this must run before switchMode can succeed
// again on the same socket.
void SecureSocket::clearEncryption() {
    mClientState.reset();
    mServerState.reset();
    mLossGenerator.reset();
    mLossPercent = 0;
    mEncrypted = false;
    mMode = ModeClient;
}

// The server state must exist before the loop, because addAuthorizedClientPublicKey refuses
// without it. A single bad key discards the whole server state and fails the call, leaving an
// encrypted socket with no state.
bool SecureSocket::setEncryptedReceiver(const std::string& privateKey, const std::string& publicKey,
                                        const std::set<std::string>& authorizedClients, MinCipher minCipher) {
    secure::StaticPrivateKey priv;
    secure::PublicKey pub;
    if (!switchMode(ModeServer, sLossReceiver.load(), privateKey, publicKey, priv, pub)) return false;
    mServerState = std::make_unique<SecureServerState>(priv, pub, minCipher, clock());
    for (const std::string& key : authorizedClients) {
        if (!addAuthorizedClientPublicKey(key)) {
            Q7_ERROR("Invalid authorized client: %s", key.c_str());
            mServerState.reset();
            return false;
        }
    }
    return true;
}

// The qualified name calls the base send rather than any SecureSocket version, so handshake
// datagrams go out exactly as given, through the owner's send queue when a batch is open.
int64_t SecureSocket::HandshakeIO::sendDatagram(const uint8_t* data, size_t length, const NetAddress& to) {
    return mSocket.QivSocket::send(data, length, to);
}

// Takes the unqueued path because this send may come from a thread other than the owner's.
int64_t SecureSocket::sendRaw(const void* data, size_t length, const NetAddress& address) {
    return sendUnqueued(data, length, address);
}

// Only an encrypted client that is bound and not yet Connected sends a handshake, so repeated
// calls resend it until the handshake completes. Once connected, or in server mode, nothing is
// sent.
void SecureSocket::service(const NetAddress& address) {
    if (isBound() && mEncrypted && mMode == ModeClient && mClientState &&
        mClientState->connectionState() != SecureClientState::Connected)
        sendClientHandshake(address, secure::kProtocolVersion);
}

// A bound unencrypted socket can always send. A client needs a finished handshake. A server needs
// an established connection for that exact address; a pending one is not enough. The const_cast
// exists because findConnection is not const.
bool SecureSocket::canSend(const NetAddress& address) const {
    if (!isBound()) return false;
    if (!mEncrypted) return true;
    if (mMode == ModeClient)
        return mClientState && mClientState->connectionState() == SecureClientState::Connected;
    return mServerState && const_cast<SecureServerState&>(*mServerState).findConnection(address) != nullptr;
}

uint32_t SecureSocket::sendOverhead() const {
    return QivSocket::sendOverhead() + (mEncrypted ? kHeaderOverhead : 0);
}

// Unencrypted: default details and true. A client answers only for its destination address, and
// fills key and timestamp only when Connected. A server reports 2 for an established connection,
// and for a pending one 1 when its state is 0, otherwise 0. An unknown address returns false.
bool SecureSocket::getSecureConnectionDetails(SecureConnectionDetails& details, const NetAddress& address) const {
    if (!mEncrypted) {
        details = SecureConnectionDetails();
        return true;
    }
    if (!address.isValid()) return false;
    if (mMode == ModeClient) {
        if (!mClientState || address != destinationAddress()) return false;
        details.state = mClientState->connectionState();
        if (details.state == SecureClientState::Connected) {
            auto* connection = const_cast<SecureClientState&>(*mClientState).encryptedConnection();
            details.peerPublicKey = connection->peerPublicKey();
            details.timestamp = connection->timestamp();
        }
        return true;
    }
    if (!mServerState) return false;
    auto& server = const_cast<SecureServerState&>(*mServerState);
    if (auto* connection = server.findConnection(address)) {
        details.state = 2;
        details.peerPublicKey = (*connection)->peerPublicKey();
        details.timestamp = (*connection)->timestamp();
        return true;
    }
    if (auto* pending = server.findPendingConnection(address)) {
        details.state = pending->state == 0 ? 1 : 0;
        return true;
    }
    return false;
}

bool SecureSocket::getSecureConnectionDetails(SecureConnectionDetails& details) const {
    return getSecureConnectionDetails(details, destinationAddress());
}

// Server mode, or a client whose keys never parsed, counts as disconnected. The counters below
// report 0 in those cases.
bool SecureSocket::isSenderDisconnected() const {
    if (mMode != ModeClient || !mClientState) return true;
    return mClientState->connectionState() != SecureClientState::Connected;
}

uint64_t SecureSocket::timeSinceLastSenderConnection() const {
    if (mMode != ModeClient || !mClientState) return 0;
    return mClientState->timeSinceLastConnection();
}

uint32_t SecureSocket::unresponsiveHandshakeCount() const {
    if (mMode != ModeClient || !mClientState) return 0;
    return mClientState->unresponsiveHandshakeCount();
}

void SecureSocket::resetUnresponsiveHandshakeCount() {
    if (mMode == ModeClient && mClientState) mClientState->resetUnresponsiveHandshakeCount();
}

void SecureSocket::disconnectSender() {
    if (mMode == ModeClient && mClientState) mClientState->disconnect();
}

// Parsing happens first, so a bad key changes nothing. Only after it succeeds is server
// authentication switched on and the expected key set.
bool SecureSocket::restrictDestinationPublicKey(const std::string& keyText) {
    if (!mEncrypted || mMode != ModeClient || !mClientState) return false;
    secure::PublicKey key;
    if (!secure::parsePublicKeyText(keyText, key, mRandom, true)) return false;
    mClientState->setAuthenticateServer(true);
    mClientState->setServerPublicKey(key);
    return true;
}

bool SecureSocket::setAllowOnlyAuthorizedClients(bool on) {
    if (!mEncrypted || mMode != ModeServer || !mServerState) return false;
    mServerState->setAllowOnlyAuthorizedClients(on);
    return true;
}

bool SecureSocket::onlyAuthorizedClientsAllowed() const {
    return mEncrypted && mMode == ModeServer && mServerState && mServerState->onlyAuthorizedClientsAllowed();
}

// After the key parses, the result is whatever the server state's addAuthorizedClient returns.
// removeAuthorizedClientPublicKey below follows the same pattern.
bool SecureSocket::addAuthorizedClientPublicKey(const std::string& keyText) {
    if (!mEncrypted || mMode != ModeServer || !mServerState) return false;
    secure::PublicKey key;
    if (!secure::parsePublicKeyText(keyText, key, mRandom, true)) return false;
    return mServerState->addAuthorizedClient(key);
}

bool SecureSocket::removeAuthorizedClientPublicKey(const std::string& keyText) {
    if (!mEncrypted || mMode != ModeServer || !mServerState) return false;
    secure::PublicKey key;
    if (!secure::parsePublicKeyText(keyText, key, mRandom, true)) return false;
    return mServerState->removeAuthorizedClient(key);
}

// Only -1, a system error, can be transient. The socket's own codes (-3..-5) and the secure
// layer's codes always count as permanent. Of system errors, only would-block, reset, no buffers
// and refused qualify.
bool SecureSocket::isTransientError(int64_t result, int systemError) {
    if (result != -1) return false;
    switch (Socket::systemErrorToError(systemError)) {
    case Socket::kErrorWouldBlock:
    case Socket::kErrorConnectionReset:
    case Socket::kErrorNoBuffers:
    case Socket::kErrorConnectionRefused:
        return true;
    default:
        return false;
    }
}

// The secure layer's codes get their own messages, with unrecognized server and key mismatch
// sharing one. Every other code falls through to QivSocket's mapping.
std::string SecureSocket::errorString(int64_t code, int systemError) {
    switch (code) {
    case kRejectedByServer: return "Secure connection failed: credentials refused.";
    case kUnrecognizedServer:
    case kPeerKeyMismatch: return "Secure connection failed: unrecognized credentials.";
    case kEncryptionFailed: return "Failed to encrypt data.";
    case kNoCompatibleCiphers: return "Secure connection failed: no compatible ciphers.";
    default: return QivSocket::errorString(code, systemError);
    }
}

// -1 goes straight to Socket::systemErrorMsg(0). Any other code is mapped with 0 as its system
// error.
std::string SecureSocket::errorString(int64_t code) {
    if (code == -1) return Socket::systemErrorMsg(0);
    return errorString(code, 0);
}

bool SecureSocket::generatePersistentKeys(std::string& privateKey, std::string& publicKey) {
    return secure::generatePersistentKeys(privateKey, publicKey);
}

bool SecureSocket::derivePublicKey(const std::string& privateKey, std::string& publicKey) {
    return secure::derivePublicKey(privateKey, publicKey);
}

bool SecureSocket::isValidPublicKey(const std::string& keyText) { return secure::isValidPublicKey(keyText); }

bool SecureSocket::testEncryption() { return secure::testEncryption(); }

void SecureSocket::setHandshakeTrace(bool on) { secure::setHandshakeTrace(on); }

// For example, 150 is stored as 100. The value applies only to sockets that call switchMode
// afterwards.
void SecureSocket::setPacketLossSender(uint32_t percent) { sLossSender.store(percent > 100 ? 100 : percent); }

void SecureSocket::setPacketLossReceiver(uint32_t percent) { sLossReceiver.store(percent > 100 ? 100 : percent); }

} // namespace kz
