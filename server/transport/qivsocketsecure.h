// The transfer protocol's socket: a datagram socket that, once switched to
// encrypted mode, runs the handshake and protects every datagram.
//
// A sender makes its socket an encrypted client (setEncryptedSender) that
// talks to its one restricted destination; a receiver makes its socket an
// encrypted server (setEncryptedReceiver) that serves many clients, each
// known by its address. A socket never switched stays a plain datagram
// socket. Discovery datagrams (first byte 0x7F) pass through unchanged in
// both modes; sendRaw bypasses the encryption for them.
//
// The datagram socket is the public base: the owner binds, restricts,
// relays and sizes it directly. send, recv and errorString here hide the
// base's.
//
// Thread safety: none of its own. Every call on one socket is serialised
// with the thread that sends and receives on it (the sender's or the
// receiver's thread), including the API's authorised-client changes and
// detail queries. The one exception is sendRaw, which a discovery request
// may call from one other thread (the datagram socket makes that safe).
// Sources: qivsocketsecure.cpp (set-up, keys, queries),
// qivsocketsecure_send.cpp and qivsocketsecure_recv.cpp (the data paths).
#pragma once

// First, for its sanitizer note on Crypto++.
#include "server/transport/secureconnection.h"

#include "server/transport/qivsocket.h"
#include "server/transport/securehandshake.h"

#include <crypto++/randpool.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>

namespace kz {

class SecureSocket : public QivSocket {
public:
    using MinCipher = SecureMinCipher;
    using CipherData = SecureCipherData;

    struct SecureConnectionDetails {
        uint32_t state = 0;  // 0 none or disconnected, 1 negotiating, 2 connected
        std::string peerPublicKey;
        uint64_t timestamp = 0;
        bool operator==(const SecureConnectionDetails& o) const {
            return state == o.state && peerPublicKey == o.peerPublicKey && timestamp == o.timestamp;
        }
    };

    // Result codes beyond the datagram socket's.
    enum SecureResult : int64_t {
        kNoConnectionState = -2,
        kRejectedByServer = -6,
        kUnrecognizedServer = -7,
        kEncryptionFailed = -8,
        kPeerKeyMismatch = -9,
        kNoCompatibleCiphers = -10,
    };

    static constexpr uint32_t kHeaderOverhead = 18;

    SecureSocket();
    ~SecureSocket();

    bool setEncryptedSender(const std::string& privateKey, const std::string& publicKey, MinCipher minCipher);
    bool setEncryptedReceiver(const std::string& privateKey, const std::string& publicKey,
                              const std::set<std::string>& authorizedClients, MinCipher minCipher);
    bool encrypted() const { return mEncrypted; }
    // Back to a plain socket, dropping keys and connection states: the owner
    // of a socket whose keys were refused may set it up again.
    void clearEncryption();

    int64_t send(const void* data, size_t length, const NetAddress& address, const std::string& expectedPeerKey,
                 MinCipher minCipher, const CipherData* cipherData = nullptr);
    // A reply with the cipher of the packet it answers (receivers).
    int64_t send(const void* data, size_t length, const NetAddress& address, const CipherData& cipherData);
    // To the restricted destination (senders).
    int64_t send(const void* data, size_t length, const std::string& expectedPeerKey, MinCipher minCipher);
    // Never encrypted; may be called from one thread besides the owner's.
    int64_t sendRaw(const void* data, size_t length, const NetAddress& address);
    // Where a datagram that goes out as it is (a socket in clear, within a
    // send batch) can be built so that send queues it without a copy (see
    // nextQueuedBuffer); null otherwise, and always for an encrypted socket,
    // which seals into the queue by itself.
    uint8_t* nextSendBuffer() { return mEncrypted ? nullptr : nextQueuedBuffer(); }

    // buffer holds 1500 bytes. The payload length, 0 when nothing is for the
    // caller, or a negative code.
    int64_t recv(void* buffer, NetAddress* from = nullptr, uint32_t* datagramLength = nullptr,
                 std::string* peerKey = nullptr, CipherData* cipherData = nullptr);

    void service(const NetAddress& address);
    bool canSend(const NetAddress& address) const;
    uint32_t sendOverhead() const;

    bool getSecureConnectionDetails(SecureConnectionDetails& details, const NetAddress& address) const;
    bool getSecureConnectionDetails(SecureConnectionDetails& details) const;

    // Client mode.
    bool isSenderDisconnected() const;
    uint64_t timeSinceLastSenderConnection() const;
    uint32_t unresponsiveHandshakeCount() const;
    void resetUnresponsiveHandshakeCount();
    bool restrictDestinationPublicKey(const std::string& keyText);
    // Ends the connection with the destination (its keys are wiped), so that
    // the next send or service handshakes afresh. The owner calls it when
    // the connection's peer key is not the one it must insist on: a
    // connection on which every send is refused carries nothing that could
    // ever make it time out and be replaced.
    void disconnectSender();

    // Server mode.
    bool setAllowOnlyAuthorizedClients(bool on);
    bool onlyAuthorizedClientsAllowed() const;
    bool addAuthorizedClientPublicKey(const std::string& keyText);
    bool removeAuthorizedClientPublicKey(const std::string& keyText);

    static std::string errorString(int64_t code, int systemError);
    static std::string errorString(int64_t code);
    // A send result that only says the peer or the buffers are busy for now
    // (would block, connection reset or refused, no buffer space): replies
    // that fail so are not worth an error line.
    static bool isTransientError(int64_t result, int systemError);

    // Keys and the self-test (securekeys.h).
    static bool generatePersistentKeys(std::string& privateKey, std::string& publicKey);
    static bool derivePublicKey(const std::string& privateKey, std::string& publicKey);
    static bool isValidPublicKey(const std::string& keyText);
    static bool testEncryption();

    // Process-wide test settings, set before any socket is made.
    static void setHandshakeTrace(bool on);
    static void setPacketLossSender(uint32_t percent);
    static void setPacketLossReceiver(uint32_t percent);

    // Read access for tests and tools; null outside the mode.
    SecureServerState* serverStateForTesting() { return mServerState.get(); }
    SecureClientState* clientStateForTesting() { return mClientState.get(); }

private:
    enum Mode : uint32_t { ModeServer = 0, ModeClient = 1 };

    // What the handshakes see of this socket.
    class HandshakeIO : public SecureHandshakeIO {
    public:
        explicit HandshakeIO(SecureSocket& socket) : mSocket(socket) {}
        int64_t sendDatagram(const uint8_t* data, size_t length, const NetAddress& to) override;
        CryptoPP::RandomNumberGenerator& random() override { return mSocket.mRandom; }
        NetAddress destination() const override { return mSocket.destinationAddress(); }

    private:
        SecureSocket& mSocket;
    };

    void initPRNG();
    bool switchMode(Mode mode, uint32_t lossPercent, const std::string& privateKey, const std::string& publicKey,
                    secure::StaticPrivateKey& priv, secure::PublicKey& pub);
    int64_t sendClient(const void* data, size_t length, const NetAddress& address, const std::string& key,
                       MinCipher minCipher, const CipherData* cipherData, size_t* wireLength);
    int64_t sendServer(const void* data, size_t length, const NetAddress& address, const std::string& key,
                       MinCipher minCipher, const CipherData* cipherData, size_t* wireLength);
    int64_t sendEncrypted(EncryptedConnectionState* state, const void* data, size_t length,
                          const NetAddress& address, size_t* wireLength, const std::string& expectedKey,
                          MinCipher minCipher, const CipherData* cipherData);
    int64_t recvServer(uint8_t* buffer, size_t length, const NetAddress& from, std::string* peerKey,
                       CipherData* cipherData);
    int64_t recvClient(uint8_t* buffer, size_t length, const NetAddress& from, std::string* peerKey,
                       CipherData* cipherData);
    int64_t recvEncrypted(EncryptedConnectionState* state, uint8_t* buffer, size_t length, const NetAddress& from,
                          uint64_t* sequence, std::string* peerKey, CipherData* cipherData);
    int64_t sendClientHandshake(const NetAddress& address, uint16_t version);
    void recvServerHandshake(uint8_t type, const uint8_t* buffer, size_t length, const NetAddress& from);
    int64_t recvClientHandshake(uint8_t type, const uint8_t* buffer, size_t length, const NetAddress& from);
    uint64_t now() const { return clock().nowUs(); }

    bool mEncrypted = false;
    Mode mMode = ModeClient;
    std::unique_ptr<SecureServerState> mServerState;
    std::unique_ptr<SecureClientState> mClientState;
    CryptoPP::RandomPool mRandom;
    std::unique_ptr<std::mt19937> mLossGenerator;
    uint32_t mLossPercent = 0;
    HandshakeIO mIO{*this};
    // One datagram, built or opened in place.
    uint8_t mPacket[1500];
};

} // namespace kz
