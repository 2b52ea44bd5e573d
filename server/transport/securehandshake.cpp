#include "server/transport/securehandshake.h"

#include "arch/Debug.h"
#include "server/runtime/logoutput.h"

#include <crypto++/hmac.h>
#include <crypto++/misc.h>
#include <crypto++/oids.h>

#include <atomic>

namespace kz {
namespace secure {

namespace {
// Process-wide trace switch. Relaxed ordering is enough because it only gates log output and
// orders no other memory.
std::atomic<bool> sHandshakeTrace{false};
}

void setHandshakeTrace(bool on) { sHandshakeTrace.store(on, std::memory_order_relaxed); }
bool handshakeTrace() { return sHandshakeTrace.load(std::memory_order_relaxed); }

// Hashes the complete client connect first and the server connect second. Both sides must feed
// exactly the same bytes. The client therefore hashes its last sent request, with the cookie and
// the new signature, and the server hashes that received request together with the signed reply it
// built.
ByteArray<kHashSize> handshakeHash(const uint8_t* clientConnect, const uint8_t* serverConnect) {
    ByteArray<kHashSize> hash;
    CryptoPP::SHA512 sha;
    sha.Update(clientConnect, kClientConnectSize);
    sha.Update(serverConnect, kServerConnectSize);
    sha.Final(hash.data());
    return hash;
}

// Secured messages use AES-128-GCM under version 1 and AES-256-GCM otherwise, whatever cipher set
// was negotiated. Each end can therefore pick the cipher from the version alone.
static uint32_t securedCipher(uint16_t version) { return version == 1 ? CipherAES128GCM : CipherAES256GCM; }

// Encrypts payloadLength bytes in place at kSecuredPayload and authenticates the first 6 header
// bytes (type, zero byte, version, handshake id) as associated data. It then stores the tag at
// kSecuredTag. The header must be final before the call, because any later change to it fails the
// peer's tag check. The sequence that encrypt fills in is not used.
bool encryptSecured(EncryptedConnectionState& state, uint8_t* message, size_t payloadLength, uint16_t version) {
    ByteArray<kTagSize> tag;
    ByteArray<4> sequence;
    if (!state.encrypt(message + kSecuredPayload, payloadLength, tag, sequence, message, 6, message + kSecuredPayload,
                       securedCipher(version)))
        return false;
    std::memcpy(message + kSecuredTag, tag.data(), kTagSize);
    return true;
}

// Mirror of encryptSecured. It takes the tag out of the message, then decrypts the payload in
// place with the same 6-byte associated data. It returns false when authentication fails.
bool decryptSecured(EncryptedConnectionState& state, uint8_t* message, size_t payloadLength, uint16_t version) {
    ByteArray<kTagSize> tag;
    std::memcpy(tag.data(), message + kSecuredTag, kTagSize);
    ByteArray<4> sequence;  // the secured messages always use number 0
    uint64_t number = 0;
    return state.decrypt(message + kSecuredPayload, payloadLength, tag, sequence, message, 6,
                         message + kSecuredPayload, &number, securedCipher(version));
}

} // namespace secure

using namespace secure;

// Logs only while the trace switch is on. The do/while(0) wrapper makes the macro act as one
// statement inside unbraced if/else.
#define TW_SECURE_TRACE(...)                          \
    do {                                              \
        if (::kz::secure::handshakeTrace()) Q7_INFO_DEBUG(__VA_ARGS__); \
    } while (0)

// The caller must have kPublicKeySize readable bytes at p. The exact-size checks on each message
// before parsing provide them here.
static PublicKey publicKeyAt(const uint8_t* p) {
    PublicKey key;
    std::memcpy(key.data(), p, kPublicKeySize);
    return key;
}

static Signature signatureAt(const uint8_t* p) {
    Signature signature;
    std::memcpy(signature.data(), p, kSignatureSize);
    return signature;
}

// ===========================================================================
// Server side

SecureServerState::SecureServerState(const StaticPrivateKey& privateKey, const PublicKey& publicKey,
                                     uint32_t minCipher, const Clock& clock)
    : mPublicKey(publicKey), mMinCipher(minCipher), mClock(&clock) {
    // Sets up a private key on secp521r1 from the given exponent; this state signs its server
    // connect messages with it.
    mPrivateKey.AccessGroupParameters().Initialize(CryptoPP::ASN1::secp521r1());
    mPrivateKey.SetPrivateExponent(privateKey.GetPrivateExponent());
}

SecureServerState::~SecureServerState() = default;

// The returned pointer refers into mPending and stays usable only until that entry is erased.
SecureServerState::PendingConnection* SecureServerState::findPendingConnection(const NetAddress& address) {
    auto it = mPending.find(address);
    return it == mPending.end() ? nullptr : &it->second;
}

void SecureServerState::deletePendingConnection(const NetAddress& address) { mPending.erase(address); }

SecureServerState::Connection* SecureServerState::findConnectionEntry(const NetAddress& address) {
    auto it = mConnections.find(address);
    return it == mConnections.end() ? nullptr : &it->second;
}

std::unique_ptr<EncryptedConnectionState>* SecureServerState::findConnection(const NetAddress& address) {
    Connection* c = findConnectionEntry(address);
    return c ? &c->state : nullptr;
}

// Replaces any connection for the address. If the map is still full, it evicts the entry with the
// smallest lastActiveUs, found by a linear scan. Example: at the limit with activity times 5, 2
// and 9, the entry at 2 goes. A nowUs of 0 means "read the injected clock".
std::unique_ptr<EncryptedConnectionState>* SecureServerState::newConnection(
    const NetAddress& address, std::unique_ptr<EncryptedConnectionState> state, uint16_t handshakeId,
    uint64_t nowUs) {
    // Erasing first means a reconnecting address replaces its own entry instead of evicting
    // another address when the map is full.
    mConnections.erase(address);
    if (mConnections.size() >= kMaxConnections) {
        auto idle = mConnections.begin();
        for (auto it = mConnections.begin(); it != mConnections.end(); ++it)
            if (it->second.lastActiveUs < idle->second.lastActiveUs) idle = it;
        mConnections.erase(idle);
    }
    auto [it, inserted] = mConnections.emplace(address, Connection());
    if (!inserted) return nullptr;
    it->second.state = std::move(state);
    it->second.handshakeId = handshakeId;
    it->second.lastActiveUs = nowUs ? nowUs : mClock->nowUs();
    return &it->second.state;
}

// A connect whose cookie field equals mEmptyCookie is a first request asking for a cookie.
bool SecureServerState::isEmptyCookie(const uint8_t* cookie) const {
    return byte_array_detail::checkEqual(cookie, mEmptyCookie.data(), kCookieSize);
}

bool SecureServerState::addAuthorizedClient(const PublicKey& key) {
    mAuthorized.insert(key);
    return mAuthorized.count(key) == 1;
}

bool SecureServerState::removeAuthorizedClient(const PublicKey& key) { return mAuthorized.erase(key) > 0; }

// While mOnlyAuthorized is false every key passes, and the authorized set is consulted only
// otherwise.
bool SecureServerState::isClientAuthorized(const PublicKey& key) const {
    return !mOnlyAuthorized || mAuthorized.count(key) > 0;
}

bool SecureServerState::makeCookie(uint8_t* cookie, const SecArray<32>& secret, const uint8_t* message,
                                   const NetAddress& from) {
    // The sender's address is part of the cookie: a cookie fetched from one
    // address is worthless from any other, so a spoofed source cannot make
    // the server do public-key work or answer to a victim.
    CryptoPP::HMAC<CryptoPP::SHA256> hmac(secret.data(), secret.size());
    // The HMAC covers only the bytes before the cookie field. The client can therefore return the
    // same request with the cookie filled in and reproduce the same value.
    hmac.Update(message, kCCCookie);
    const uint32_t ip = from.netIpAddress();
    const uint16_t port = from.netPort();
    // Six bytes: the 4-byte address then the 2-byte port, in the form the NetAddress accessors
    // return them.
    uint8_t address[6];
    std::memcpy(address, &ip, 4);
    std::memcpy(address + 4, &port, 2);
    hmac.Update(address, sizeof(address));
    // Final writes the full 32-byte HMAC-SHA256 digest into cookie. This function always returns
    // true; failures arrive only as CryptoPP exceptions, which both callers catch.
    hmac.Final(cookie);
    return true;
}

// Drops pending entries idle for longer than kPendingExpiryUs. Callers run it before each pending
// lookup so that a stale entry is not resumed.
void SecureServerState::expirePending(uint64_t nowUs) {
    for (auto it = mPending.begin(); it != mPending.end();) {
        if (nowUs - it->second.lastActiveUs > kPendingExpiryUs)
            it = mPending.erase(it);
        else
            ++it;
    }
}

// Uses the same least-recently-active eviction as newConnection. emplace never replaces, so the
// caller must erase an existing entry for the address first; otherwise null comes back.
SecureServerState::PendingConnection* SecureServerState::insertPending(const NetAddress& address, uint64_t nowUs) {
    if (mPending.size() >= kMaxConnections) {
        auto idle = mPending.begin();
        for (auto it = mPending.begin(); it != mPending.end(); ++it)
            if (it->second.lastActiveUs < idle->second.lastActiveUs) idle = it;
        mPending.erase(idle);
    }
    auto [it, inserted] = mPending.emplace(address, PendingConnection());
    if (!inserted) return nullptr;
    it->second.lastActiveUs = nowUs;
    return &it->second;
}

// Only client connect and client secured are handled, each only at its exact size, and other types
// are dropped silently. Each message is copied to a stack buffer because clientSecured decrypts in
// place.
void SecureServerState::recvHandshake(uint8_t type, const uint8_t* data, size_t length, const NetAddress& from,
                                      SecureHandshakeIO& io) {
    LogPrefixAppended prefix(" [secure server handshake with %s]", from.toString().c_str());
    if (type == kClientConnect) {
        if (length != kClientConnectSize) {
            TW_SECURE_TRACE("TRACE: client connect: ignored: bad packet size.");
            return;
        }
        TW_SECURE_TRACE("TRACE: client connect: request received.");
        uint8_t message[kClientConnectSize];
        std::memcpy(message, data, length);
        clientConnect(message, from, io);
    } else if (type == kClientSecured) {
        if (length != kClientSecuredSize) return;
        TW_SECURE_TRACE("TRACE: client secured: received.");
        uint8_t message[kClientSecuredSize];
        std::memcpy(message, data, length);
        clientSecured(message, from, io);
    }
}

// The empty-cookie path answers with a cookie and stores nothing. Otherwise the request passes
// header, cookie, signature and replay checks. It then either gets the cached server connect
// resent or starts a new pending entry with a fresh session id and ephemeral key pair. The cheap
// HMAC check comes before signature verification and key generation.
void SecureServerState::clientConnect(const uint8_t* message, const NetAddress& from, SecureHandshakeIO& io) {
    const uint64_t now = mClock->nowUs();
    const uint16_t version = getU16(message + 2);
    const uint16_t handshakeId = getU16(message + 4);

    if (isEmptyCookie(message + kCCCookie)) {
        PendingConnection* pending = findPendingConnection(from);
        // A cookie request from an address already pending under this handshake id is a late
        // duplicate, because that client already got past the cookie step.
        if (pending && getU16(pending->clientConnect.data() + 4) == handshakeId) return;
        // Secrets rotate through a ring of kCookieSecrets slots. A new random 32-byte secret is
        // made when none exists yet or the newest is older than kCookieRenewUs, and it overwrites
        // the slot after the newest. Example: with the newest in the last slot, the next one goes
        // to slot 0.
        if (mCookieCount == 0 || now - mCookies[mNewestCookie].createdUs > kCookieRenewUs) {
            mNewestCookie = mCookieCount == 0 ? 0 : (mNewestCookie + 1) % kCookieSecrets;
            if (mCookieCount < kCookieSecrets) ++mCookieCount;
            io.random().GenerateBlock(mCookies[mNewestCookie].secret.data(), 32);
            mCookies[mNewestCookie].createdUs = now;
        }
        uint8_t verify[kVerifyCookieSize];
        verify[0] = kVerifyCookie;
        verify[1] = 0;
        // Versions 1 and 2 are echoed, and any other version is answered with kProtocolVersion.
        // The client restarts with that version when it differs from its own.
        putU16(verify + 2, version == 1 || version == 2 ? version : kProtocolVersion);
        putU16(verify + 4, handshakeId);
        try {
            makeCookie(verify + 6, mCookies[mNewestCookie].secret, message, from);
        } catch (const CryptoPP::Exception& e) {
            Q7_ERROR("Failed to generate verify cookie: %s", e.what());
            return;
        }
        io.sendDatagram(verify, sizeof(verify), from);
        TW_SECURE_TRACE("TRACE: client connect: responded with verify cookie.");
        return;
    }

    // The header is checked only on this cookied path, so a cookie request with any version is
    // still answered.
    if ((version != 1 && version != 2) || message[1] != 0) {
        TW_SECURE_TRACE("TRACE: client connect: ignored: bad header.");
        return;
    }

    // Tries secrets from newest to oldest by stepping back through the ring. Example: with the
    // newest in slot 1, i = 0, 1, 2 read slots 1, 0 and the last slot. It stops at the first
    // secret older than kCookieLifetimeUs, since every earlier one is older still. An HMAC
    // exception also stops the search.
    bool cookieOk = false;
    for (size_t i = 0; i < mCookieCount; ++i) {
        const CookieSecret& secret = mCookies[(mNewestCookie + kCookieSecrets - i) % kCookieSecrets];
        if (now - secret.createdUs > kCookieLifetimeUs) break;
        uint8_t expected[kCookieSize];
        try {
            makeCookie(expected, secret.secret, message, from);
        } catch (const CryptoPP::Exception&) {
            break;
        }
        if (byte_array_detail::checkEqual(expected, message + kCCCookie, kCookieSize)) {
            cookieOk = true;
            break;
        }
    }
    if (!cookieOk) {
        TW_SECURE_TRACE("TRACE: client connect: ignored: bad cookie.");
        return;
    }

    // The signature covers every byte before kCCSignature, including the cookie, and is verified
    // only after the cookie check.
    if (!verifySignature(publicKeyAt(message + kCCStatic), signatureAt(message + kCCSignature), message,
                         kCCSignature, io.random())) {
        TW_SECURE_TRACE("TRACE: client connect: ignored: bad signature.");
        return;
    }

    // A connect that repeats the handshake id of the established connection at this address is
    // dropped, so replaying it cannot restart that connection. A new id goes on to a fresh
    // handshake.
    Connection* established = findConnectionEntry(from);
    if (established && established->handshakeId == handshakeId) {
        TW_SECURE_TRACE("TRACE: client connect: ignored: replay.");
        return;
    }

    expirePending(now);
    PendingConnection* pending = findPendingConnection(from);
    // An identical retransmission gets the cached server connect byte for byte. The client then
    // hashes the same reply, whereas fresh keys would not match a first reply the client may
    // already hold.
    if (pending && byte_array_detail::checkEqual(pending->clientConnect.data(), message, kClientConnectSize)) {
        pending->lastActiveUs = now;
        io.sendDatagram(pending->serverConnect.data(), kServerConnectSize, from);
        TW_SECURE_TRACE("TRACE: client connect: responded with connect packet.");
        return;
    }

    TW_SECURE_TRACE("TRACE: client connect: starting new pending connection.");
    // Any differing request replaces the old pending entry. The erase is needed because
    // insertPending fails on an existing key.
    mPending.erase(from);
    uint8_t session = 0;
    io.random().GenerateBlock(&session, 1);
    pending = insertPending(from, now);
    if (!pending) {
        TW_SECURE_TRACE("TRACE: client connect: failed to create pending connection.");
        return;
    }
    pending->sessionId = session;
    std::memcpy(pending->clientConnect.data(), message, kClientConnectSize);
    // On failure the half-built entry is removed, so no pending entry without keys is left behind.
    if (!generateEphemeralKeyPair(pending->ephemeralPrivate, pending->ephemeralPublic, io.random())) {
        mPending.erase(from);
        TW_SECURE_TRACE("TRACE: client connect: failed to create pending connection.");
        return;
    }

    uint8_t* sc = pending->serverConnect.data();
    sc[0] = kServerConnect;
    sc[1] = 0;
    putU16(sc + 2, version);
    putU16(sc + 4, handshakeId);
    // Version 1 advertises a cipher set of 0. The client expects exactly 0 under version 1, and
    // the AES-256-GCM bit under version 2.
    sc[kSCCiphers] = version == 1 ? 0 : getSupportedCiphers();
    std::memcpy(sc + kSCEphemeral, pending->ephemeralPublic.data(), kPublicKeySize);
    std::memcpy(sc + kSCStatic, mPublicKey.data(), kPublicKeySize);
    sc[kSCSession] = session;
    Signature signature;
    if (!signMessage(signature, mPrivateKey, sc, kSCSignature, io.random())) {
        TW_SECURE_TRACE("TRACE: client connect: failed to sign packet: terminating connection.");
        mPending.erase(from);
        return;
    }
    std::memcpy(sc + kSCSignature, signature.data(), kSignatureSize);
    // Computed after the signature is placed, so the hash covers the server connect exactly as it
    // is sent.
    pending->handshakeHash = handshakeHash(message, sc);
    io.sendDatagram(sc, kServerConnectSize, from);
    TW_SECURE_TRACE("TRACE: client connect: responded with connect packet.");
}

// Finds the pending entry by address and handshake id and builds a connection state from the
// stored ephemeral key and handshake hash. It decrypts the message in place and compares the
// client finished hash. The server finished hash is then computed over the message as it now
// stands: header, received tag, decrypted payload. Those are the bytes the client hashed as plain
// with the real tag.
void SecureServerState::clientSecured(uint8_t* message, const NetAddress& from, SecureHandshakeIO& io) {
    const uint64_t now = mClock->nowUs();
    const uint16_t version = getU16(message + 2);
    const uint16_t handshakeId = getU16(message + 4);
    if ((version != 1 && version != 2) || message[1] != 0) {
        TW_SECURE_TRACE("TRACE: client connect: ignored: bad header.");
        return;
    }
    expirePending(now);
    PendingConnection* pending = findPendingConnection(from);
    if (!pending || getU16(pending->clientConnect.data() + 4) != handshakeId) {
        TW_SECURE_TRACE("TRACE: client connect: ignored: no such pending connection.");
        return;
    }
    if (version != getU16(pending->clientConnect.data() + 2)) {
        TW_SECURE_TRACE("TRACE: Server: client connect: ignored: protocol version changed.");
        return;
    }
    // Under version 1 the set is 1, which is bit 0 and so cipher 0, AES-128-GCM.
    const uint8_t ciphers = version == 1 ? 1 : getSupportedCiphers();
    const PublicKey clientStatic = publicKeyAt(pending->clientConnect.data() + kCCStatic);
    const PublicKey clientEphemeral = publicKeyAt(pending->clientConnect.data() + kCCEphemeral);

    // A fresh state is built for every client secured, retransmissions included. Only the first
    // accepted one is stored, and the others are freed when this call returns.
    auto state = std::make_unique<EncryptedConnectionState>(EncryptedConnectionState::Server, pending->sessionId,
                                                            clientStatic, version, ciphers, *mClock);
    if (!state->init(pending->ephemeralPrivate, clientEphemeral, pending->handshakeHash)) {
        TW_SECURE_TRACE("TRACE: client connect: ignored: failed to create secure connection.");
        return;
    }
    if (!decryptSecured(*state, message, kHashSize, version)) {
        TW_SECURE_TRACE("TRACE: client connect: ignored: failed to decrypt payload.");
        return;
    }
    ByteArray<kHashSize> clientFinished;
    if (!state->calculateClientFinishHash(clientFinished, pending->handshakeHash) ||
        !byte_array_detail::checkEqual(clientFinished.data(), message + kSecuredPayload, kHashSize)) {
        TW_SECURE_TRACE("TRACE: client connect: ignored: bad finished hash.");
        return;
    }
    ByteArray<kHashSize> serverFinished;
    if (!state->calculateServerFinishHash(serverFinished, pending->handshakeHash, message, kClientSecuredSize)) {
        TW_SECURE_TRACE("TRACE: client connect: ignored: failed to create server finished hash.");
        return;
    }
    // Decided only while state is 0, so retransmissions get the same verdict. A client is rejected
    // if it is not authorized, or if the minimum cipher demands AES-256 while it speaks version 1,
    // which only uses AES-128-GCM.
    if (pending->state == 0)
        pending->accepted = isClientAuthorized(clientStatic) && !(mMinCipher > 2 && version == 1);

    uint8_t reply[kServerSecuredSize] = {};
    reply[0] = kServerSecured;
    reply[1] = 0;
    putU16(reply + 2, version);
    putU16(reply + 4, handshakeId);
    std::memcpy(reply + kSecuredPayload, serverFinished.data(), kHashSize);
    // Accept flag: 0 accepted, 1 rejected. It lies inside the encrypted region, so it is
    // authenticated; the client reads the same byte after decrypting.
    reply[82] = pending->accepted ? 0 : 1;
    reply[83] = 0;
    if (!encryptSecured(*state, reply, kHashSize + 2, version)) {
        TW_SECURE_TRACE("TRACE: client connect: ignored: failed to encrypt response payload.");
        return;
    }
    pending->lastActiveUs = now;
    // State 1 means stored and 2 means rejected. Later retransmissions skip this block but still
    // receive the reply. If storing fails, state stays 0 and no reply is sent.
    if (pending->state == 0) {
        // The key text is copied before state is moved into the map.
        const std::string keyText = state->peerPublicKey();
        if (pending->accepted) {
            if (!newConnection(from, std::move(state), handshakeId, now)) {
                TW_SECURE_TRACE("TRACE: client connect: ignored: failed to setup secure connection.");
                return;
            }
            pending->state = 1;
            Q7_INFO("Connection established: public key [%s]; Protocol: %u; Ciphers: %u", keyText.c_str(),
                    unsigned(version), unsigned(ciphers));
        } else {
            pending->state = 2;
            Q7_INFO("Connection rejected: unauthorized public key [%s]", keyText.c_str());
        }
    }
    io.sendDatagram(reply, sizeof(reply), from);
}

// The first authenticated data packet confirms the connection. Until then the matching pending
// entry stays, so retransmitted client secured messages are still answered; after that it is
// removed if its handshake id matches. Each call refreshes lastActiveUs, which keeps the
// connection from being evicted as idle.
void SecureServerState::dataPacketAuthenticated(const NetAddress& from, Connection& connection, uint64_t nowUs) {
    connection.lastActiveUs = nowUs;
    if (connection.confirmed) return;
    PendingConnection* pending = findPendingConnection(from);
    if (pending && getU16(pending->clientConnect.data() + 4) == connection.handshakeId) mPending.erase(from);
    Q7_INFO("Secure server connection with %s confirmed.", from.toString().c_str());
    connection.confirmed = true;
}

// ===========================================================================
// Client side

SecureClientState::SecureClientState(const StaticPrivateKey& privateKey, const PublicKey& publicKey,
                                     uint32_t minCipher, const Clock& clock)
    : mPublicKey(publicKey), mMinCipher(minCipher), mClock(&clock) {
    mPrivateKey.AccessGroupParameters().Initialize(CryptoPP::ASN1::secp521r1());
    mPrivateKey.SetPrivateExponent(privateKey.GetPrivateExponent());
    // Starts at construction, so timeSinceLastConnection also counts from creation before any
    // connection.
    mLastConnectionUs = now();
}

SecureClientState::~SecureClientState() = default;

// With mAuthenticateServer off, every server key is accepted.
bool SecureClientState::authenticateServer(const PublicKey& key) const {
    return !mAuthenticateServer || key == mServerKey;
}

// Works only from Disconnected, with no handshake or connection. It draws a random 2-byte id and a
// fresh ephemeral pair, and every started attempt counts toward mUnresponsiveHandshakes.
SecureClientState::Handshake* SecureClientState::newHandshake(CryptoPP::RandomNumberGenerator& rng,
                                                              uint16_t protocolVersion) {
    if (mState != Disconnected || mHandshake || mConnection) return nullptr;
    auto handshake = std::make_unique<Handshake>();
    try {
        uint8_t id[2];
        rng.GenerateBlock(id, 2);
        handshake->handshakeId = getU16(id);
    } catch (const CryptoPP::Exception&) {
        return nullptr;
    }
    if (!generateEphemeralKeyPair(handshake->ephemeralPrivate, handshake->ephemeralPublic, rng)) return nullptr;
    handshake->protocolVersion = protocolVersion;
    mHandshake = std::move(handshake);
    ++mUnresponsiveHandshakes;
    mState = Negotiating;
    return mHandshake.get();
}

// Valid only at step 1, between sending the cookied connect and sending client secured. The stored
// connection is the one serverConnect then encrypts with.
EncryptedConnectionState* SecureClientState::newEncryptedConnection(
    const SecArray<kPrivateKeySize>& ephemeralPrivate, const PublicKey& serverEphemeral,
    const ByteArray<kHashSize>& hash, uint8_t sessionId, const PublicKey& serverStatic, uint16_t version,
    uint8_t ciphers) {
    if (mState != Negotiating || !mHandshake || mHandshake->step != 1 || mConnection) return nullptr;
    auto state = std::make_unique<EncryptedConnectionState>(EncryptedConnectionState::Client, sessionId,
                                                            serverStatic, version, ciphers, *mClock);
    if (!state->init(ephemeralPrivate, serverEphemeral, hash)) return nullptr;
    mConnection = std::move(state);
    return mConnection.get();
}

// Completes only at step 2 with a connection. Anything else tears the whole attempt down. It also
// restarts the send-timeout counters.
void SecureClientState::setConnected() {
    if (mState == Negotiating && mHandshake && mHandshake->step == 2 && mConnection) {
        mState = Connected;
        mHandshake.reset();
        mSendsSinceReception = 0;
        mFirstUnansweredSendUs = now();
        return;
    }
    disconnect();
}

// mLastConnectionUs moves only when leaving Connected, so it marks the end of the last live
// connection and not failed attempts.
void SecureClientState::disconnect() {
    mHandshake.reset();
    mConnection.reset();
    if (mState == Connected) mLastConnectionUs = now();
    mState = Disconnected;
}

// A timeout needs both more than kSendTimeoutPackets sends since the last reception and more than
// kSendTimeoutUs since the first of them. Either one alone does not disconnect.
void SecureClientState::connectedPacketSent() {
    const uint64_t t = now();
    if (mSendsSinceReception == 0) {
        mFirstUnansweredSendUs = t;
    } else if (mSendsSinceReception > kSendTimeoutPackets && t - mFirstUnansweredSendUs > kSendTimeoutUs) {
        Q7_WARNING("Disconnecting secure connection: timeout.");
        disconnect();
    }
    ++mSendsSinceReception;
}

uint64_t SecureClientState::timeSinceLastConnection() const {
    return mState == Connected ? 0 : now() - mLastConnectionUs;
}

// From Disconnected it builds a new client connect with zero bytes in the cookie field, signs it
// and sends it. Otherwise it resends the stored message: the connect at steps 0 and 1, client
// secured at step 2. Resends happen at most once per kResendUs, and the attempt is abandoned after
// kHandshakeGiveUpUs since startUs, which each step resets.
int64_t SecureClientState::sendHandshake(const NetAddress& address, uint16_t version, SecureHandshakeIO& io) {
    Q7_ASSERT(SecureClientState::Connected != connectionState());
    if (mState == Disconnected) {
        Handshake* h = newHandshake(io.random(), version);
        if (!h) return 0;
        Q7_INFO_DEBUG("Starting secure handshake with %s.",
                      (address.isValid() ? address : io.destination()).toString().c_str());
        uint8_t* m = h->message.data();
        std::memset(m, 0, kClientConnectSize);
        m[0] = kClientConnect;
        m[1] = 0;
        putU16(m + 2, version);
        putU16(m + 4, h->handshakeId);
        std::memcpy(m + kCCEphemeral, h->ephemeralPublic.data(), kPublicKeySize);
        std::memcpy(m + kCCStatic, mPublicKey.data(), kPublicKeySize);
        Signature signature;
        if (!signMessage(signature, mPrivateKey, m, kCCSignature, io.random())) {
            disconnect();
            return 0;
        }
        std::memcpy(m + kCCSignature, signature.data(), kSignatureSize);
        h->startUs = h->lastSendUs = now();
        return io.sendDatagram(m, kClientConnectSize, address);
    }
    Handshake* h = mHandshake.get();
    const uint64_t t = now();
    if (t - h->startUs > kHandshakeGiveUpUs) {
        disconnect();
        return 0;
    }
    if (t - h->lastSendUs < kResendUs) return 0;
    h->lastSendUs = t;
    return io.sendDatagram(h->message.data(), h->step == 2 ? kClientSecuredSize : kClientConnectSize, address);
}

// Routes each reply type to its step and returns 0 or one of the negative codes kUntrustedServer,
// kNoCipher and kRejected.
int64_t SecureClientState::recvHandshake(uint8_t type, const uint8_t* data, size_t length, const NetAddress& from,
                                         SecureHandshakeIO& io) {
    LogPrefixAppended prefix(" [secure client handshake with %s]", from.toString().c_str());
    Q7_ASSERT(nullptr != handshake());
    switch (type) {
    case kVerifyCookie: return verifyCookie(data, length, from, io);
    case kServerConnect: return serverConnect(data, length, from, io);
    case kServerSecured: return serverSecured(data, length);
    default: return 0;
    }
}

// Accepted only at step 0 with a matching handshake id. It copies the cookie into the stored
// connect and signs it again, because the signature covers the cookie. It then sends the connect
// and moves to step 1. Resetting startUs gives the new step a full give-up period.
int64_t SecureClientState::verifyCookie(const uint8_t* message, size_t length, const NetAddress& from,
                                        SecureHandshakeIO& io) {
    TW_SECURE_TRACE("TRACE: verify: received.");
    Handshake* h = mHandshake.get();
    if (length != kVerifyCookieSize || h->step != 0) {
        TW_SECURE_TRACE("TRACE: verify: ignored: bad packet or state.");
        return 0;
    }
    if (getU16(message + 4) != h->handshakeId) {
        TW_SECURE_TRACE("TRACE: verify: ignored: bad handshake id.");
        return 0;
    }
    const uint16_t version = getU16(message + 2);
    if ((version != 1 && version != 2) || message[1] != 0) {
        Q7_ERROR("Incompatible security protocol version: got %u, expected %u.", unsigned(version),
                 unsigned(kProtocolVersion));
        disconnect();
        return 0;
    }
    // The server named another supported version. The attempt restarts under it from a fresh
    // cookie request; disconnect comes first because newHandshake refuses while a handshake
    // exists.
    if (version != h->protocolVersion) {
        TW_SECURE_TRACE("TRACE: restarting handshake with protocol %u.", unsigned(version));
        disconnect();
        sendHandshake(from, version, io);
        return 0;
    }
    h->startUs = now();
    uint8_t* m = h->message.data();
    std::memcpy(m + kCCCookie, message + 6, kCookieSize);
    Signature signature;
    if (!signMessage(signature, mPrivateKey, m, kCCSignature, io.random())) {
        TW_SECURE_TRACE("TRACE: verify: disconnect: failed to sign new connection request.");
        disconnect();
        return 0;
    }
    std::memcpy(m + kCCSignature, signature.data(), kSignatureSize);
    h->lastSendUs = now();
    io.sendDatagram(m, kClientConnectSize, from);
    h->step = 1;
    TW_SECURE_TRACE("TRACE: verify: send new connection request.");
    return 0;
}

int64_t SecureClientState::serverConnect(const uint8_t* message, size_t length, const NetAddress& from,
                                         SecureHandshakeIO& io) {
    TW_SECURE_TRACE("TRACE: server connect: received.");
    Handshake* h = mHandshake.get();
    if (length != kServerConnectSize || h->step != 1) {
        TW_SECURE_TRACE("TRACE: server connect: ignored: bad packet or state.");
        return 0;
    }
    const uint16_t version = getU16(message + 2);
    if ((version != 1 && version != 2) || message[1] != 0 || getU16(message + 4) != h->handshakeId ||
        version != h->protocolVersion) {
        TW_SECURE_TRACE("TRACE: server connect: ignored: bad header.");
        return 0;
    }
    const uint8_t serverCiphers = message[kSCCiphers];
    // A version 1 server must advertise 0. A version 2 server must include the AES-256-GCM bit.
    if (version == 1 ? serverCiphers != 0 : !(serverCiphers & (1u << CipherAES256GCM))) {
        TW_SECURE_TRACE("TRACE: server connect: ignored: bad ciphers.");
        return 0;
    }
    const PublicKey serverStatic = publicKeyAt(message + kSCStatic);
    if (!verifySignature(serverStatic, signatureAt(message + kSCSignature), message, kSCSignature, io.random())) {
        TW_SECURE_TRACE("TRACE: server connect: ignored: bad signature.");
        return 0;
    }
    const uint64_t start = now();
    h->startUs = start;
    if (!authenticateServer(serverStatic)) {
        Q7_ERROR("Failed to create secure connection: server is untrusted since it has an unexpected public key.");
        disconnect();
        return kUntrustedServer;
    }
    // Version 1 only has AES-128-GCM (set 1), which is allowed when the minimum is Encrypted or
    // weaker. Version 2 intersects the server's set with what the minimum allows, and a result of
    // 0 means nothing in common.
    uint8_t agreed = 0;
    if (version == 1)
        agreed = mMinCipher <= MinCipherEncrypted ? 1 : 0;
    else
        agreed = serverCiphers & cipherSetForMinCipher(mMinCipher);
    if (mMinCipher > MinCipherAES256 || agreed == 0) {
        Q7_ERROR("Failed to create secure connection: server has no compatible ciphers.");
        disconnect();
        return kNoCipher;
    }
    // h->message still holds the cookied connect as last sent, which is the same bytes the server
    // hashed.
    const ByteArray<kHashSize> hash = handshakeHash(h->message.data(), message);
    EncryptedConnectionState* state =
        newEncryptedConnection(h->ephemeralPrivate, publicKeyAt(message + kSCEphemeral), hash,
                               message[kSCSession], serverStatic, version, agreed);
    if (!state) {
        TW_SECURE_TRACE("TRACE: server connect: disconnect: failed to created encrypted connection.");
        disconnect();
        return 0;
    }
    // plain keeps the unencrypted message so the server finished hash can cover what the server
    // will see after decrypting in place. Its tag is zeroed here and replaced by the real tag once
    // encryption is done.
    uint8_t plain[kClientSecuredSize];
    plain[0] = kClientSecured;
    plain[1] = 0;
    putU16(plain + 2, version);
    putU16(plain + 4, h->handshakeId);
    std::memset(plain + kSecuredTag, 0, kTagSize);
    ByteArray<kHashSize> clientFinished;
    if (!state->calculateClientFinishHash(clientFinished, hash)) {
        TW_SECURE_TRACE("TRACE: server connect: disconnect: failed to calculate client finish hash.");
        disconnect();
        return 0;
    }
    std::memcpy(plain + kSecuredPayload, clientFinished.data(), kHashSize);
    uint8_t encrypted[kClientSecuredSize];
    std::memcpy(encrypted, plain, sizeof(plain));
    if (!encryptSecured(*state, encrypted, kHashSize, version)) {
        TW_SECURE_TRACE("TRACE: server connect: disconnect: failed to encrypt packet.");
        disconnect();
        return 0;
    }
    std::memcpy(plain + kSecuredTag, encrypted + kSecuredTag, kTagSize);
    ByteArray<kHashSize> expected;
    if (!state->calculateServerFinishHash(expected, hash, plain, sizeof(plain))) {
        TW_SECURE_TRACE("TRACE: server connect: disconnect: failed to calculate server finish hash.");
        disconnect();
        return 0;
    }
    // The plaintext copy is wiped once the expected hash is stored.
    byte_array_detail::zeroMem(plain, sizeof(plain));
    io.sendDatagram(encrypted, sizeof(encrypted), from);
    // The encrypted message is stored so sendHandshake can resend it at step 2.
    std::memcpy(h->message.data(), encrypted, sizeof(encrypted));
    h->expectedServerFinished = expected;
    h->lastSendUs = start;
    h->step = 2;
    TW_SECURE_TRACE("TRACE: server connect: sent client secured.");
    return 0;
}

// Decrypts a copy and compares the finished hash with the one precomputed in serverConnect.
// Decryption failures and mismatches are ignored rather than ending the attempt, so resends go on
// until the give-up time.
int64_t SecureClientState::serverSecured(const uint8_t* message, size_t length) {
    TW_SECURE_TRACE("TRACE: server secured: received.");
    Handshake* h = mHandshake.get();
    if (length != kServerSecuredSize || h->step != 2) {
        TW_SECURE_TRACE("TRACE: server secured: ignored: bad packet or state.");
        return 0;
    }
    const uint16_t version = getU16(message + 2);
    if ((version != 1 && version != 2) || message[1] != 0 || getU16(message + 4) != h->handshakeId ||
        version != h->protocolVersion) {
        TW_SECURE_TRACE("TRACE: server secured: ignored: bad header.");
        return 0;
    }
    if (!mConnection) {
        Q7_ERROR_DEBUG("Internal error: invalid encrypted connection.");
        disconnect();
        return 0;
    }
    uint8_t plain[kServerSecuredSize];
    std::memcpy(plain, message, sizeof(plain));
    if (!decryptSecured(*mConnection, plain, kHashSize + 2, version)) {
        TW_SECURE_TRACE("TRACE: server secured: ignored: failed to decrypt.");
        return 0;
    }
    if (!byte_array_detail::checkEqual(plain + kSecuredPayload, h->expectedServerFinished.data(), kHashSize)) {
        TW_SECURE_TRACE("TRACE: server secured: ignored: bad packet or wrong 'server finished' hash.");
        return 0;
    }
    h->startUs = now();
    // Any flag value other than 1 counts as accepted here.
    if (plain[82] == 1) {
        Q7_WARNING("Server rejected the secure connection.");
        disconnect();
        return kRejected;
    }
    Q7_INFO("Connection established: server public key [%s]; Protocol version: %u; Ciphers: %u",
            mConnection->peerPublicKey().c_str(), unsigned(version), unsigned(mConnection->supportedCiphers()));
    // setConnected drops the handshake and keeps mConnection for data packets.
    setConnected();
    return 0;
}

} // namespace kz
