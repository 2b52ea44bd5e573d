// The five-message handshake of the encrypted transfer protocol:
//
//   client                              server
//   ClientConnect (cookie 0)      ->
//                                 <-    VerifyCookie (stateless cookie)
//   ClientConnect (cookie, signed) ->
//                                 <-    ServerConnect (ephemeral key, signed)
//   ClientSecured (finished hash) ->
//                                 <-    ServerSecured (finished hash, verdict)
//
// The server commits no memory and no public-key work to an address until
// it has echoed a cookie that binds the message and the sender's address.
//
// Both state machines are free of sockets and threads: they send through a
// SecureHandshakeIO (the socket in production, a recorder in tests) and read
// time from an injected clock, so the 1-second resends, the 15-second give-up, the cookie
// lifetimes and the 20-second send timeout can be driven by a fake clock.
//
// Thread safety: none. Each state belongs to one socket and is used only
// under that socket's serialisation.
#pragma once

// First, for its sanitizer note on Crypto++.
#include "server/transport/secureconnection.h"

#include "arch/NetAddress.h"
#include "server/transport/securekeys.h"

#include <map>
#include <memory>
#include <set>

namespace kz {

// What a handshake needs from its socket.
class SecureHandshakeIO {
public:
    virtual ~SecureHandshakeIO() = default;
    // One plain datagram; the datagram socket's result.
    virtual int64_t sendDatagram(const uint8_t* data, size_t length, const NetAddress& to) = 0;
    virtual CryptoPP::RandomNumberGenerator& random() = 0;
    // Where a send without a valid address goes (for log lines only).
    virtual NetAddress destination() const { return NetAddress(); }
};

namespace secure {

// Message types and sizes.
constexpr uint8_t kClientConnect = 0x81;
constexpr uint8_t kVerifyCookie = 0x82;
constexpr uint8_t kServerConnect = 0x83;
constexpr uint8_t kClientSecured = 0x84;
constexpr uint8_t kServerSecured = 0x85;
constexpr size_t kClientConnectSize = 436;
constexpr size_t kVerifyCookieSize = 38;
constexpr size_t kServerConnectSize = 406;
constexpr size_t kClientSecuredSize = 82;
constexpr size_t kServerSecuredSize = 84;
constexpr uint16_t kProtocolVersion = 2;

// ClientConnect offsets.
constexpr size_t kCCEphemeral = 6;
constexpr size_t kCCStatic = 139;
constexpr size_t kCCCookie = 272;
constexpr size_t kCCSignature = 304;
// ServerConnect offsets.
constexpr size_t kSCCiphers = 6;
constexpr size_t kSCEphemeral = 7;
constexpr size_t kSCStatic = 140;
constexpr size_t kSCSession = 273;
constexpr size_t kSCSignature = 274;
// Secured messages.
constexpr size_t kSecuredTag = 6;
constexpr size_t kSecuredPayload = 18;

constexpr size_t kCookieSize = 32;
constexpr uint64_t kCookieRenewUs = 2'000'000;
constexpr uint64_t kCookieLifetimeUs = 20'000'000;
constexpr size_t kCookieSecrets = 10;
constexpr uint64_t kPendingExpiryUs = 60'000'000;
// Beyond this many connections (and, separately, pending handshakes) the
// longest idle entry is dropped; its client renegotiates on its timeout.
constexpr size_t kMaxConnections = 4096;

constexpr uint64_t kResendUs = 1'000'000;
constexpr uint64_t kHandshakeGiveUpUs = 14'999'999;
constexpr uint64_t kSendTimeoutUs = 20'000'000;
constexpr uint64_t kSendTimeoutPackets = 9;

// Result codes the client hands to the socket's caller.
constexpr int64_t kRejected = -6;
constexpr int64_t kUntrustedServer = -7;

// The process-wide handshake trace ("TRACE:" lines on INFO (DEBUG)).
void setHandshakeTrace(bool on);
bool handshakeTrace();

inline void putU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Handshake hash: SHA-512 over the ClientConnect and the ServerConnect.
ByteArray<kHashSize> handshakeHash(const uint8_t* clientConnect, const uint8_t* serverConnect);

// Encrypts or decrypts the payload of a ClientSecured or ServerSecured in
// place with sequence 0: cipher 1 under version 2, cipher 0 under version 1,
// the first 6 bytes authenticated, the tag at offset 6.
bool encryptSecured(EncryptedConnectionState& state, uint8_t* message, size_t payloadLength, uint16_t version);
bool decryptSecured(EncryptedConnectionState& state, uint8_t* message, size_t payloadLength, uint16_t version);

} // namespace secure

class SecureServerState {
public:
    struct PendingConnection {
        uint32_t state = 0;  // 0 negotiating, 1 accepted and installed, 2 rejected
        uint8_t sessionId = 0;
        SecArray<secure::kPrivateKeySize> ephemeralPrivate;
        secure::PublicKey ephemeralPublic;
        ByteArray<secure::kHashSize> handshakeHash;
        bool accepted = false;
        ByteArray<secure::kClientConnectSize> clientConnect;
        ByteArray<secure::kServerConnectSize> serverConnect;
        uint64_t lastActiveUs = 0;
    };
    struct Connection {
        std::unique_ptr<EncryptedConnectionState> state;
        uint16_t handshakeId = 0;
        bool confirmed = false;
        uint64_t lastActiveUs = 0;
    };

    SecureServerState(const secure::StaticPrivateKey& privateKey, const secure::PublicKey& publicKey,
                      uint32_t minCipher, const Clock& clock = Clock::real());
    ~SecureServerState();
    SecureServerState(const SecureServerState&) = delete;
    SecureServerState& operator=(const SecureServerState&) = delete;

    const secure::PublicKey& publicKey() const { return mPublicKey; }
    const secure::StaticPrivateKey& privateKey() const { return mPrivateKey; }
    uint32_t minCipher() const { return mMinCipher; }
    uint8_t getSupportedCiphers() const { return cipherSetForMinCipher(mMinCipher); }

    PendingConnection* findPendingConnection(const NetAddress& address);
    void deletePendingConnection(const NetAddress& address);
    std::unique_ptr<EncryptedConnectionState>* findConnection(const NetAddress& address);
    Connection* findConnectionEntry(const NetAddress& address);
    std::unique_ptr<EncryptedConnectionState>* newConnection(const NetAddress& address,
                                                             std::unique_ptr<EncryptedConnectionState> state,
                                                             uint16_t handshakeId, uint64_t nowUs = 0);
    size_t connectionCount() const { return mConnections.size(); }
    size_t pendingCount() const { return mPending.size(); }

    bool isEmptyCookie(const uint8_t* cookie) const;

    void setAllowOnlyAuthorizedClients(bool on) { mOnlyAuthorized = on; }
    bool onlyAuthorizedClientsAllowed() const { return mOnlyAuthorized; }
    const std::set<secure::PublicKey>& authorizedClients() const { return mAuthorized; }
    bool addAuthorizedClient(const secure::PublicKey& key);
    bool removeAuthorizedClient(const secure::PublicKey& key);
    bool isClientAuthorized(const secure::PublicKey& key) const;

    // Handles one ClientConnect (0x81) or ClientSecured (0x84).
    void recvHandshake(uint8_t type, const uint8_t* data, size_t length, const NetAddress& from,
                       SecureHandshakeIO& io);

    // The data path of the socket: a packet authenticated on the
    // connection of this address (confirms it, keeps it from eviction).
    void dataPacketAuthenticated(const NetAddress& from, Connection& connection, uint64_t nowUs);

private:
    struct CookieSecret {
        SecArray<32> secret;
        uint64_t createdUs = 0;
    };

    void clientConnect(const uint8_t* message, const NetAddress& from, SecureHandshakeIO& io);
    void clientSecured(uint8_t* message, const NetAddress& from, SecureHandshakeIO& io);
    bool makeCookie(uint8_t* cookie, const SecArray<32>& secret, const uint8_t* message, const NetAddress& from);
    void expirePending(uint64_t nowUs);
    PendingConnection* insertPending(const NetAddress& address, uint64_t nowUs);

    secure::StaticPrivateKey mPrivateKey;
    secure::PublicKey mPublicKey;
    uint32_t mMinCipher;
    std::map<NetAddress, PendingConnection> mPending;
    std::map<NetAddress, Connection> mConnections;
    CookieSecret mCookies[secure::kCookieSecrets];
    size_t mCookieCount = 0;
    size_t mNewestCookie = 0;
    ByteArray<secure::kCookieSize> mEmptyCookie;
    std::set<secure::PublicKey> mAuthorized;
    bool mOnlyAuthorized = false;
    const Clock* mClock;
};

class SecureClientState {
public:
    enum ConnectionState : uint32_t { Disconnected = 0, Negotiating = 1, Connected = 2 };

    struct Handshake {
        uint32_t step = 0;  // 0 ClientConnect sent, 1 with cookie, 2 ClientSecured sent
        uint16_t handshakeId = 0;
        SecArray<secure::kPrivateKeySize> ephemeralPrivate;
        secure::PublicKey ephemeralPublic;
        uint16_t protocolVersion = secure::kProtocolVersion;
        uint64_t startUs = 0;
        uint64_t lastSendUs = 0;
        ByteArray<secure::kClientConnectSize> message;
        ByteArray<secure::kHashSize> expectedServerFinished;
    };

    SecureClientState(const secure::StaticPrivateKey& privateKey, const secure::PublicKey& publicKey,
                      uint32_t minCipher, const Clock& clock = Clock::real());
    ~SecureClientState();
    SecureClientState(const SecureClientState&) = delete;
    SecureClientState& operator=(const SecureClientState&) = delete;

    ConnectionState connectionState() const { return mState; }
    const secure::PublicKey& publicKey() const { return mPublicKey; }
    const secure::StaticPrivateKey& privateKey() const { return mPrivateKey; }
    uint32_t minCipher() const { return mMinCipher; }
    Handshake* handshake() { return mHandshake.get(); }
    EncryptedConnectionState* encryptedConnection() { return mConnection.get(); }

    void setAuthenticateServer(bool on) { mAuthenticateServer = on; }
    void setServerPublicKey(const secure::PublicKey& key) { mServerKey = key; }
    bool authenticateServer(const secure::PublicKey& key) const;

    Handshake* newHandshake(CryptoPP::RandomNumberGenerator& rng, uint16_t protocolVersion);
    EncryptedConnectionState* newEncryptedConnection(const SecArray<secure::kPrivateKeySize>& ephemeralPrivate,
                                                     const secure::PublicKey& serverEphemeral,
                                                     const ByteArray<secure::kHashSize>& hash, uint8_t sessionId,
                                                     const secure::PublicKey& serverStatic, uint16_t version,
                                                     uint8_t ciphers);
    void setConnected();
    void disconnect();

    void connectedPacketSent();
    void connectedPacketReceived() { mSendsSinceReception = 0; }
    uint32_t unresponsiveHandshakeCount() const { return mUnresponsiveHandshakes; }
    void resetUnresponsiveHandshakeCount() { mUnresponsiveHandshakes = 0; }
    uint64_t timeSinceLastConnection() const;

    // Starts (when disconnected) or resends (when negotiating) the
    // handshake. The send result, or 0.
    int64_t sendHandshake(const NetAddress& address, uint16_t version, SecureHandshakeIO& io);
    // Handles VerifyCookie, ServerConnect or ServerSecured while
    // negotiating: 0, kRejected, kUntrustedServer or kNoCipher.
    int64_t recvHandshake(uint8_t type, const uint8_t* data, size_t length, const NetAddress& from,
                          SecureHandshakeIO& io);

private:
    int64_t verifyCookie(const uint8_t* message, size_t length, const NetAddress& from, SecureHandshakeIO& io);
    int64_t serverConnect(const uint8_t* message, size_t length, const NetAddress& from, SecureHandshakeIO& io);
    int64_t serverSecured(const uint8_t* message, size_t length);
    uint64_t now() const { return mClock->nowUs(); }

    secure::StaticPrivateKey mPrivateKey;
    secure::PublicKey mPublicKey;
    uint32_t mMinCipher;
    bool mAuthenticateServer = false;
    secure::PublicKey mServerKey;
    ConnectionState mState = Disconnected;
    std::unique_ptr<Handshake> mHandshake;
    std::unique_ptr<EncryptedConnectionState> mConnection;
    uint32_t mUnresponsiveHandshakes = 0;
    uint64_t mLastConnectionUs;
    uint64_t mFirstUnansweredSendUs = 0;
    uint64_t mSendsSinceReception = 0;
    const Clock* mClock;
};

} // namespace kz
