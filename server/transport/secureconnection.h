// Per-connection state of the encrypted transfer protocol: the key schedule
// that turns an ephemeral ECDH secret and the handshake hash into session
// keys, the five packet protections, the replay guard, and the data packet
// format (0x86 + cipher, an 18-byte header, then the payload).
//
// Nothing here touches a socket or a thread: the socket (qivsocketsecure.h)
// builds and opens data packets through sealDataPacket / openDataPacket and
// puts them on the wire itself. The clock is injected so that the replay
// guard's 60-second window can be driven by tests.
//
// Thread safety: none. A state belongs to one socket and is used only under
// that socket's serialisation (its sender or receiver thread).
#pragma once

// Crypto++'s lazily built singletons (curve and key-agreement objects) use
// std::atomic_thread_fence, which ThreadSanitizer does not model; GCC warns
// at every use. The pragma stands before any standard header so that it
// covers the fence's own location.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "arch/Clock.h"
#include "arch/SecArray.h"
#include "server/transport/packetgcm.h"

#include <crypto++/aes.h>
#include <crypto++/blake2.h>
#include <crypto++/gcm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kz {

// The weakest packet protection a peer accepts.
enum SecureMinCipher : uint32_t {
    MinCipherAny = 0,
    MinCipherAuthenticated = 1,
    MinCipherEncrypted = 2,
    MinCipherAES256 = 3,
};

// Packet protections; bit n of a cipher set stands for cipher n.
enum SecureCipherId : uint32_t {
    CipherAES128GCM = 0,
    CipherAES256GCM = 1,
    CipherNone = 2,
    CipherGMAC = 3,
    CipherBLAKE2b = 4,
};

// The cipher of a received data packet, handed back to send so that a reply
// uses the same protection. A value above 4 records none.
struct SecureCipherData {
    uint32_t cipher = 0xFFFFFFFFu;
};

// Cipher set allowed by a minimum cipher: 31, 27, 3, 2, else 0.
uint8_t cipherSetForMinCipher(uint32_t minCipher);

namespace secure {

constexpr size_t kPublicKeySize = 133;
constexpr size_t kPrivateKeySize = 66;
constexpr size_t kSharedSecretSize = 66;
constexpr size_t kHashSize = 64;
constexpr size_t kTagSize = 12;
constexpr size_t kIVSize = 12;
constexpr size_t kDataHeaderSize = 18;
constexpr size_t kDataAuthSize = 6;
constexpr uint8_t kDataPacketType = 0x86;
constexpr uint8_t kDataPacketTypeLast = 0x8A;
constexpr uint64_t kMaxSequence = 0x7FFFFFFFu;
// After this many rejected packets the sender jumps its counter here, which
// leaves at most 1,024 packets under the keys and tells the peer to rekey.
constexpr uint64_t kRekeySequence = 0x7FFFFC00u;
constexpr uint32_t kMaxRejectedPackets = 10000;

// HKDF info labels, each used with its terminating zero byte. Both ends of
// a connection must use exactly these bytes: they are part of the wire
// format and must never change.
extern const char kLabelKey128[24];
extern const char kLabelServerIV[41];
extern const char kLabelClientIV[41];
extern const char kLabelKey256[28];
extern const char kLabelBlake2Personal[15];
extern const char kLabelClientFinished[25];
extern const char kLabelServerFinished[25];

} // namespace secure

// Refuses sequence numbers at or below the highest one seen when the
// oldest retained sample (at most 60 s old) was taken.
class ReplayTracker {
public:
    static constexpr size_t kSamples = 121;
    static constexpr uint64_t kWindowUs = 59'999'999;
    static constexpr uint64_t kSampleIntervalUs = 499'999;

    ReplayTracker();
    void clear();
    bool isValid(uint64_t sequence, uint64_t nowUs);
    void received(uint64_t sequence, uint64_t nowUs);

private:
    struct Sample {
        uint64_t timeUs;
        uint64_t highest;
    };
    bool mRecorded = false;
    uint64_t mHighest = 0;
    Sample mRing[kSamples];
    size_t mFirst = 0;  // oldest sample
    size_t mCount = 0;
    uint64_t mLastSampleUs = 0;
};

class EncryptedConnectionState {
public:
    enum Type : uint32_t { Server = 0, Client = 1 };

    EncryptedConnectionState(Type type, uint8_t sessionId,
                             const ByteArray<secure::kPublicKeySize>& peerPublicKey,
                             uint16_t protocolVersion, uint8_t supportedCiphers,
                             const Clock& clock = Clock::real());
    ~EncryptedConnectionState();
    EncryptedConnectionState(const EncryptedConnectionState&) = delete;
    EncryptedConnectionState& operator=(const EncryptedConnectionState&) = delete;

    // The key schedule; called once right after construction.
    bool init(const SecArray<secure::kPrivateKeySize>& ownEphemeralPrivate,
              const ByteArray<secure::kPublicKeySize>& peerEphemeralPublic,
              const ByteArray<secure::kHashSize>& handshakeHash);
    void clear();

    Type type() const { return mType; }
    uint8_t sessionId() const { return mSessionId; }
    const std::string& peerPublicKey() const { return mPeerPublicKey; }
    uint64_t timestamp() const { return mTimestamp; }
    uint16_t protocolVersion() const { return mProtocolVersion; }
    uint8_t supportedCiphers() const { return mSupportedCiphers; }
    uint64_t invocationCount() const { return mInvocationCount; }
    uint32_t rejectedPacketCount() const { return mRejectedPacketCount; }

    void constructIV(SecArray<secure::kIVSize>& iv, const ByteArray<4>& sequence, Type side) const;
    void constructEncIV(SecArray<secure::kIVSize>& iv, const ByteArray<4>& sequence) const;
    void constructDecIV(SecArray<secure::kIVSize>& iv, const ByteArray<4>& sequence) const;

    bool encrypt(uint8_t* out, size_t length, ByteArray<secure::kTagSize>& tag,
                 ByteArray<4>& sequence, const uint8_t* aad, size_t aadLength,
                 const uint8_t* in, uint32_t cipher);
    bool decrypt(uint8_t* out, size_t length, const ByteArray<secure::kTagSize>& tag,
                 const ByteArray<4>& sequence, const uint8_t* aad, size_t aadLength,
                 const uint8_t* in, uint64_t* sequenceOut, uint32_t cipher);

    bool calculateClientFinishHash(ByteArray<secure::kHashSize>& out,
                                   const ByteArray<secure::kHashSize>& handshakeHash);
    bool calculateServerFinishHash(ByteArray<secure::kHashSize>& out,
                                   const ByteArray<secure::kHashSize>& handshakeHash,
                                   const uint8_t* data, size_t length);

private:
    // Layout of mSessionKeys.
    static constexpr size_t kKey128Offset = 0;
    static constexpr size_t kKey256Offset = 16;
    static constexpr size_t kServerIVOffset = 48;
    static constexpr size_t kClientIVOffset = 56;

    const uint8_t* key128() const { return mSessionKeys.data() + kKey128Offset; }
    const uint8_t* key256() const { return mSessionKeys.data() + kKey256Offset; }
    bool computeGmac(CryptoPP::GCM_Base& gcm, const SecArray<secure::kIVSize>& iv,
                     const uint8_t* aad, size_t aadLength, const uint8_t* payload, size_t length,
                     uint8_t* tag);
    void computeBlake2(const uint8_t* aad, size_t aadLength, const uint8_t* payload,
                       size_t length, uint8_t* tag);

    Type mType;
    uint8_t mSessionId;
    uint64_t mTimestamp;
    std::string mPeerPublicKey;
    uint16_t mProtocolVersion;
    uint8_t mSupportedCiphers;
    PacketGcm mAes128Enc;
    PacketGcm mAes128Dec;
    PacketGcm mAes256Enc;
    PacketGcm mAes256Dec;
    // GMAC (cipher 3) under the 32-byte key, one object per direction.
    // Its packets are only hashed, and there Crypto++'s GHASH with its
    // light per-packet set-up beats the EVP contexts, whose fixed cost per
    // call outweighs the hashing of a 1,200-byte datagram (secure_bench:
    // cryptopp_gmac against evp_gmac).
    CryptoPP::GCM<CryptoPP::AES>::Encryption mGmacEnc;
    CryptoPP::GCM<CryptoPP::AES>::Decryption mGmacDec;
    std::unique_ptr<CryptoPP::BLAKE2b> mBlake2;
    SecArray<64> mSessionKeys;
    uint64_t mInvocationCount = 0;
    uint32_t mRejectedPacketCount = 0;
    ReplayTracker mReplay;
    const Clock* mClock;
    bool mKeyed = false;
};

namespace secure {

// Result codes of the packet layer (the socket's own codes).
constexpr int64_t kNoState = -2;
constexpr int64_t kTooLarge = -4;
constexpr int64_t kEncryptFailed = -8;
constexpr int64_t kKeyMismatch = -9;
constexpr int64_t kNoCipher = -10;

// The cipher a send uses: the requested one when cipherData names 0..4
// (version 1 takes only 0), else the first of the minimum cipher's
// preference list in the supported set. Negative: kNoCipher.
int64_t chooseCipher(const EncryptedConnectionState& state, uint32_t minCipher,
                     const SecureCipherData* cipherData);

// Builds one data packet of length + 18 bytes in packet (which holds at
// least length + 18 bytes) from the payload. Returns length + 18, 0 for an
// empty payload (nothing to send), or kTooLarge, kKeyMismatch, kNoCipher,
// kEncryptFailed. maxPacketSize is the datagram socket's limit.
int64_t sealDataPacket(EncryptedConnectionState& state, const uint8_t* payload, size_t length,
                       uint8_t* packet, size_t maxPacketSize, const std::string& expectedPeerKey,
                       uint32_t minCipher, const SecureCipherData* cipherData);

// Checks and decrypts one received data packet in place: the plain payload
// is moved to the start of buffer. Returns the payload length, or 0 for a
// packet that is dropped.
int64_t openDataPacket(EncryptedConnectionState& state, uint8_t* buffer, size_t length,
                       uint64_t* sequence, SecureCipherData* cipherData);

} // namespace secure
} // namespace kz
