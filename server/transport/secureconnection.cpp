/*
 * Protects the packets of one secure connection: key agreement and derivation, sealing and opening
 * of single payloads with encryption or authentication only, replay filtering and the handshake
 * finish hashes. EncryptedConnectionState::init turns an ECDH agreement and the handshake hash
 * into session keys and keyed cipher objects. encrypt() and decrypt() then protect each payload
 * under a per-packet IV built from a 4-byte sequence number and a per-direction implicit IV.
 * sealDataPacket and openDataPacket wrap those calls in packets of type byte, session id,
 * sequence, tag and payload, with chooseCipher picking the cipher from a minimum level and the
 * agreed cipher set. ReplayTracker, fed by decrypt(), refuses numbers at or below a floor that
 * trails the highest accepted number by about one time window.
 */
#include "server/transport/secureconnection.h"

#include "arch/Base64.h"
#include "arch/Debug.h"
#include "arch/Time.h"

#include <crypto++/asn.h>
#include <crypto++/eccrypto.h>
#include <crypto++/hkdf.h>
#include <crypto++/misc.h>
#include <crypto++/oids.h>
#include <crypto++/sha.h>

#include <algorithm>

namespace kz {

namespace secure {

// Each label array is one byte longer than its text and is passed with sizeof, so the terminating
// zero is part of every HKDF info and of the BLAKE2b personalisation.
const char kLabelKey128[24] = "TideWheel session key A";
const char kLabelServerIV[41] = "TideWheel server-to-client implicit IV B";
const char kLabelClientIV[41] = "TideWheel client-to-server implicit IV C";
const char kLabelKey256[28] = "TideWheel session key 256 D";
const char kLabelBlake2Personal[15] = "TideWheel MAC2";
const char kLabelClientFinished[25] = "TideWheel client finish.";
const char kLabelServerFinished[25] = "TideWheel server finish.";

} // namespace secure

// Maps each minimum-cipher level to a fixed cipher-set value; any other level gives 0.
uint8_t cipherSetForMinCipher(uint32_t minCipher) {
    switch (minCipher) {
    case MinCipherAny: return 31;
    case MinCipherAuthenticated: return 27;
    case MinCipherEncrypted: return 3;
    case MinCipherAES256: return 2;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Replay guard

ReplayTracker::ReplayTracker() { clear(); }

// Returns the guard to its state before the first packet: sequence 0 is acceptable again and no
// sample sets a floor.
void ReplayTracker::clear() {
    mRecorded = false;
    mHighest = 0;
    mFirst = 0;
    mCount = 0;
    mLastSampleUs = 0;
}

bool ReplayTracker::isValid(uint64_t sequence, uint64_t nowUs) {
    // Sequence 0 is accepted only until the first nonzero number has been recorded.
    if (sequence == 0) return !mRecorded;
    // Expired samples are popped here rather than in received() so that the
    // window follows the reader's clock even on a connection gone quiet.
    while (mCount > 0 && nowUs - mRing[mFirst].timeUs > kWindowUs) {
        mFirst = (mFirst + 1) % kSamples;
        --mCount;
    }
    // The floor is the highest number recorded by the oldest sample still inside the window, so
    // newer numbers pass even out of order. For example, right after the first packet the only
    // sample holds 0, and any nonzero number passes until that sample expires. With no sample
    // left, the overall highest is the floor.
    if (mCount > 0) return sequence > mRing[mFirst].highest;
    return sequence > mHighest;
}

void ReplayTracker::received(uint64_t sequence, uint64_t nowUs) {
    if (sequence == 0) return;
    auto append = [this](uint64_t timeUs, uint64_t highest) {
        // A full ring drops its oldest sample to make room, which raises the floor before the
        // window has run out.
        if (mCount == kSamples) {
            mFirst = (mFirst + 1) % kSamples;
            --mCount;
        }
        mRing[(mFirst + mCount) % kSamples] = Sample{timeUs, highest};
        ++mCount;
    };
    // mHighest follows every accepted number at once, but enters the ring only when a sample is
    // taken.
    mHighest = std::max(mHighest, sequence);
    if (!mRecorded) {
        mRecorded = true;
        // The first sample holds floor 0, so packets reordered just after the start still pass.
        append(nowUs, 0);
        mLastSampleUs = nowUs;
        return;
    }
    // A sample is taken only when a packet arrives and more than kSampleIntervalUs after the last
    // one; a quiet connection adds none.
    if (nowUs - mLastSampleUs > kSampleIntervalUs) {
        // Stamped with the previous sample's time, so a sample never
        // outlives the packets it covers.
        append(mLastSampleUs, mHighest);
        mLastSampleUs = nowUs;
    }
}

// ---------------------------------------------------------------------------
// Connection state

EncryptedConnectionState::EncryptedConnectionState(Type type, uint8_t sessionId,
                                                   const ByteArray<secure::kPublicKeySize>& peerPublicKey,
                                                   uint16_t protocolVersion, uint8_t supportedCiphers,
                                                   const Clock& clock)
    : mType(type), mSessionId(sessionId), mTimestamp(clock.nowUs()),
      mProtocolVersion(protocolVersion),
      mSupportedCiphers(protocolVersion == 1 ? uint8_t(supportedCiphers & 1) : supportedCiphers),
      mClock(&clock) {
    // The peer key is kept as base64 of two fixed prefix bytes and the raw key; sealDataPacket
    // compares expectedPeerKey against this form.
    uint8_t text[2 + secure::kPublicKeySize];
    text[0] = 0;
    text[1] = 1;
    std::memcpy(text + 2, peerPublicKey.data(), secure::kPublicKeySize);
    q7::base64_encode(text, sizeof(text), mPeerPublicKey);
}

EncryptedConnectionState::~EncryptedConnectionState() = default;

// init() calls this, so every new key starts at sequence 0 with an empty replay guard and no
// rejections.
void EncryptedConnectionState::clear() {
    mInvocationCount = 0;
    mRejectedPacketCount = 0;
    mReplay.clear();
}

bool EncryptedConnectionState::init(const SecArray<secure::kPrivateKeySize>& ownEphemeralPrivate,
                                    const ByteArray<secure::kPublicKeySize>& peerEphemeralPublic,
                                    const ByteArray<secure::kHashSize>& handshakeHash) {
    clear();
    SecArray<secure::kSharedSecretSize> shared;
    try {
        CryptoPP::ECDH<CryptoPP::ECP>::Domain domain(CryptoPP::ASN1::secp521r1());
        // Agree decodes the peer point and checks that it is an element of
        // the group; a bad point is the peer's fault, not worth a log line.
        if (!domain.Agree(shared.data(), ownEphemeralPrivate.data(), peerEphemeralPublic.data(), true))
            return false;
    } catch (const CryptoPP::DL_BadElement&) {
        return false;
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("Failed to generate shared secret: %s", e.what());
        return false;
    }

    try {
        CryptoPP::HKDF<CryptoPP::SHA512> hkdf;
        // HKDF-SHA512 takes the shared secret as key material, the handshake hash as salt and the
        // label as info; each key part has its own label, so the parts differ although they come
        // from one secret.
        auto derive = [&](uint8_t* out, size_t length, const char* label, size_t labelSize) {
            hkdf.DeriveKey(out, length, shared.data(), shared.size(), handshakeHash.data(),
                           handshakeHash.size(), reinterpret_cast<const uint8_t*>(label), labelSize);
        };
        uint8_t* keys = mSessionKeys.data();
        derive(keys + kKey128Offset, 16, secure::kLabelKey128, sizeof(secure::kLabelKey128));
        derive(keys + kServerIVOffset, 8, secure::kLabelServerIV, sizeof(secure::kLabelServerIV));
        // Clearing the top bit of the server IV and setting it in the client IV keeps the two
        // directions' implicit IVs apart, so both sides never build the same IV under one key,
        // even for equal sequence numbers.
        keys[kServerIVOffset] &= 0x7F;
        derive(keys + kClientIVOffset, 8, secure::kLabelClientIV, sizeof(secure::kLabelClientIV));
        keys[kClientIVOffset] |= 0x80;
        derive(keys + kKey256Offset, 32, secure::kLabelKey256, sizeof(secure::kLabelKey256));

        // Keyed once; every packet supplies only its own IV.
        if (!mAes128Enc.setKey(PacketGcm::Seal, key128(), 16) || !mAes128Dec.setKey(PacketGcm::Open, key128(), 16) ||
            !mAes256Enc.setKey(PacketGcm::Seal, key256(), 32) || !mAes256Dec.setKey(PacketGcm::Open, key256(), 32)) {
            Q7_ERROR("%s", PacketGcm::lastError().c_str());
            return false;
        }
        // The GMAC objects are keyed once with a zero IV; computeGmac resynchronises them to the
        // real per-packet IV each time.
        uint8_t zeroIV[secure::kIVSize] = {};
        mGmacEnc.SetKeyWithIV(key256(), 32, zeroIV, sizeof(zeroIV));
        mGmacDec.SetKeyWithIV(key256(), 32, zeroIV, sizeof(zeroIV));

        // BLAKE2b takes a 16-byte personalisation; the label is zero-padded.
        uint8_t personal[16] = {};
        std::memcpy(personal, secure::kLabelBlake2Personal, sizeof(secure::kLabelBlake2Personal));
        // BLAKE2b is keyed with the 256-bit key, salted with the 128-bit key and set to produce
        // kTagSize bytes.
        mBlake2 = std::make_unique<CryptoPP::BLAKE2b>(key256(), 32, key128(), 16, personal,
                                                      sizeof(personal), false,
                                                      unsigned(secure::kTagSize));
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("%s", e.what());
        return false;
    }
    // mKeyed is set only after every object has been keyed; encrypt() and decrypt() refuse all
    // work until then.
    mKeyed = true;
    return true;
}

void EncryptedConnectionState::constructIV(SecArray<secure::kIVSize>& iv, const ByteArray<4>& sequence,
                                           Type side) const {
    // The IV is the 4 sequence bytes followed by the named side's 8 implicit IV bytes from
    // mSessionKeys.
    std::memcpy(iv.data(), sequence.data(), 4);
    std::memcpy(iv.data() + 4,
                mSessionKeys.data() + (side == Server ? kServerIVOffset : kClientIVOffset), 8);
}

void EncryptedConnectionState::constructEncIV(SecArray<secure::kIVSize>& iv,
                                              const ByteArray<4>& sequence) const {
    constructIV(iv, sequence, mType);
}

void EncryptedConnectionState::constructDecIV(SecArray<secure::kIVSize>& iv,
                                              const ByteArray<4>& sequence) const {
    // Opening uses the other side's implicit IV, the one the peer used to seal.
    constructIV(iv, sequence, mType == Server ? Client : Server);
}

bool EncryptedConnectionState::computeGmac(CryptoPP::GCM_Base& gcm,
                                           const SecArray<secure::kIVSize>& iv, const uint8_t* aad,
                                           size_t aadLength, const uint8_t* payload, size_t length,
                                           uint8_t* tag) {
    gcm.Resynchronize(iv.data(), int(iv.size()));
    // All bytes are declared as header data with no message, so GCM only authenticates them and
    // the tag is a GMAC over aad followed by payload.
    gcm.SpecifyDataLengths(aadLength + length, 0, 0);
    gcm.Update(aad, aadLength);
    gcm.Update(payload, length);
    gcm.TruncatedFinal(tag, secure::kTagSize);
    return true;
}

void EncryptedConnectionState::computeBlake2(const uint8_t* aad, size_t aadLength,
                                             const uint8_t* payload, size_t length, uint8_t* tag) {
    mBlake2->Update(aad, aadLength);
    mBlake2->Update(payload, length);
    // Final restarts the object with the same key, salt and personalisation.
    mBlake2->TruncatedFinal(tag, secure::kTagSize);
}

bool EncryptedConnectionState::encrypt(uint8_t* out, size_t length, ByteArray<secure::kTagSize>& tag,
                                       ByteArray<4>& sequence, const uint8_t* aad, size_t aadLength,
                                       const uint8_t* in, uint32_t cipher) {
    // The cipher's bit must be in mSupportedCiphers; the bound check keeps the shift below 32.
    if (cipher > 31 || !(mSupportedCiphers & (1u << cipher))) return false;
    if (!mKeyed) return false;
    // Once the count has passed kMaxSequence, no packet is sealed again under this key.
    if (mInvocationCount > secure::kMaxSequence) return false;
    // After kMaxRejectedPackets failed opens, numbering jumps once to kRekeySequence; the count is
    // never lowered.
    if (mRejectedPacketCount >= secure::kMaxRejectedPackets && mInvocationCount < secure::kRekeySequence)
        mInvocationCount = secure::kRekeySequence;

    const uint64_t number = mInvocationCount;
    // Only the low 4 bytes go out, least significant first; decrypt() rebuilds the number in the
    // same order.
    for (int i = 0; i < 4; ++i) sequence[i] = uint8_t(number >> (8 * i));
    // The number is spent before the cipher runs: a failed packet never
    // leaves its IV for reuse.
    ++mInvocationCount;

    SecArray<secure::kIVSize> iv;
    constructEncIV(iv, sequence);
    try {
        switch (cipher) {
        case CipherAES128GCM:
        case CipherAES256GCM: {
            auto& gcm = cipher == CipherAES128GCM ? mAes128Enc : mAes256Enc;
            if (!gcm.seal(iv.data(), aad, aadLength, in, out, length, tag.data(), secure::kTagSize)) {
                Q7_ERROR("Failed to encrypt packet: %s", PacketGcm::lastError().c_str());
                return false;
            }
            break;
        }
        case CipherNone:
            // CipherNone sends an all-zero tag and the payload unchanged.
            std::memset(tag.data(), 0, secure::kTagSize);
            if (out != in) std::memmove(out, in, length);
            break;
        case CipherGMAC:
            computeGmac(mGmacEnc, iv, aad, aadLength, in, length, tag.data());
            if (out != in) std::memmove(out, in, length);
            break;
        case CipherBLAKE2b:
            computeBlake2(aad, aadLength, in, length, tag.data());
            if (out != in) std::memmove(out, in, length);
            break;
        default:
            Q7_ERROR("Failed to encrypt packet: unknown cipher.");
            return false;
        }
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("Failed to encrypt packet: %s", e.what());
        return false;
    }
    return true;
}

bool EncryptedConnectionState::decrypt(uint8_t* out, size_t length,
                                       const ByteArray<secure::kTagSize>& tag,
                                       const ByteArray<4>& sequence, const uint8_t* aad,
                                       size_t aadLength, const uint8_t* in, uint64_t* sequenceOut,
                                       uint32_t cipher) {
    if (cipher > 31 || !(mSupportedCiphers & (1u << cipher))) return false;
    if (!mKeyed) return false;
    // Rebuilt least significant byte first, matching encrypt().
    const uint64_t number = uint64_t(sequence[0]) | uint64_t(sequence[1]) << 8 |
                            uint64_t(sequence[2]) << 16 | uint64_t(sequence[3]) << 24;
    // Written before any check, so the caller learns the number even for a refused packet.
    if (sequenceOut) *sequenceOut = number;
    if (number > secure::kMaxSequence) return false;
    const uint64_t now = mClock->nowUs();
    // The replay check runs before any cryptographic work, and a refusal here does not count
    // toward mRejectedPacketCount.
    if (!mReplay.isValid(number, now)) return false;

    SecArray<secure::kIVSize> iv;
    constructDecIV(iv, sequence);
    bool ok = false;
    // Only the GCM ciphers change gcmResult, so every other failure is logged as an authentication
    // failure; an unknown cipher leaves ok false and counts as a rejected packet.
    PacketGcm::Result gcmResult = PacketGcm::Result::Mismatch;
    try {
        switch (cipher) {
        case CipherAES128GCM:
        case CipherAES256GCM: {
            auto& gcm = cipher == CipherAES128GCM ? mAes128Dec : mAes256Dec;
            gcmResult = gcm.open(iv.data(), aad, aadLength, in, out, length, tag.data(), secure::kTagSize);
            ok = gcmResult == PacketGcm::Result::Ok;
            break;
        }
        case CipherNone:
            if (out != in) std::memmove(out, in, length);
            ok = true;
            break;
        case CipherGMAC: {
            uint8_t expected[secure::kTagSize];
            computeGmac(mGmacDec, iv, aad, aadLength, in, length, expected);
            // VerifyBufsEqual compares in constant time; the payload is copied out only after the
            // tag matches.
            ok = CryptoPP::VerifyBufsEqual(expected, tag.data(), secure::kTagSize);
            if (ok && out != in) std::memmove(out, in, length);
            break;
        }
        case CipherBLAKE2b: {
            uint8_t expected[secure::kTagSize];
            computeBlake2(aad, aadLength, in, length, expected);
            ok = CryptoPP::VerifyBufsEqual(expected, tag.data(), secure::kTagSize);
            if (ok && out != in) std::memmove(out, in, length);
            break;
        }
        default:
            break;
        }
        if (gcmResult == PacketGcm::Result::Failed)
            Q7_ERROR("Failed to decrypt packet: %s", PacketGcm::lastError().c_str());
        else if (!ok)
            Q7_ERROR("Failed to authenticate packet.");
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("Failed to decrypt packet: %s", e.what());
        ok = false;
    }
    if (!ok) {
        // Rejections saturate at kMaxRejectedPackets; reaching that count makes encrypt() jump to
        // kRekeySequence.
        if (mRejectedPacketCount < secure::kMaxRejectedPackets) ++mRejectedPacketCount;
        return false;
    }
    // An unprotected packet proves nothing about its sender, so it may not
    // move the guard: a forged high number would shut out the real traffic.
    if (cipher != CipherNone) mReplay.received(number, now);
    return true;
}

bool EncryptedConnectionState::calculateClientFinishHash(ByteArray<secure::kHashSize>& out,
                                                         const ByteArray<secure::kHashSize>& handshakeHash) {
    try {
        CryptoPP::HKDF<CryptoPP::SHA512> hkdf;
        // HKDF-SHA512 with the 128-bit session key as key material, the handshake hash as salt and
        // the client label as info.
        hkdf.DeriveKey(out.data(), out.size(), key128(), 16, handshakeHash.data(), handshakeHash.size(),
                       reinterpret_cast<const uint8_t*>(secure::kLabelClientFinished),
                       sizeof(secure::kLabelClientFinished));
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("Failed to generate client finished message: %s", e.what());
        return false;
    }
    return true;
}

bool EncryptedConnectionState::calculateServerFinishHash(ByteArray<secure::kHashSize>& out,
                                                         const ByteArray<secure::kHashSize>& handshakeHash,
                                                         const uint8_t* data, size_t length) {
    try {
        uint8_t h1[64];
        uint8_t h2[64];
        CryptoPP::SHA512 sha;
        // CalculateDigest leaves sha restarted, so h2 is SHA-512 of the handshake hash followed by
        // SHA-512 of data; h2 then salts HKDF over the 128-bit key with the server label.
        sha.CalculateDigest(h1, data, length);
        sha.Update(handshakeHash.data(), handshakeHash.size());
        sha.Update(h1, sizeof(h1));
        sha.Final(h2);
        CryptoPP::HKDF<CryptoPP::SHA512> hkdf;
        hkdf.DeriveKey(out.data(), out.size(), key128(), 16, h2, sizeof(h2),
                       reinterpret_cast<const uint8_t*>(secure::kLabelServerFinished),
                       sizeof(secure::kLabelServerFinished));
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("Failed to generate server finished message: %s", e.what());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Data packets

namespace secure {

int64_t chooseCipher(const EncryptedConnectionState& state, uint32_t minCipher,
                     const SecureCipherData* cipherData) {
    const uint8_t set = state.supportedCiphers();
    const bool v1 = state.protocolVersion() == 1;
    // An explicit cipher up to CipherBLAKE2b is used as given, without a look at the supported
    // set, which encrypt() checks later; on version 1 only AES-128-GCM is allowed.
    if (cipherData && cipherData->cipher <= CipherBLAKE2b) {
        if (v1 && cipherData->cipher != CipherAES128GCM) return kNoCipher;
        return cipherData->cipher;
    }
    static const uint32_t kAny[] = {CipherNone, CipherGMAC, CipherBLAKE2b, CipherAES128GCM, CipherAES256GCM};
    static const uint32_t kAuth[] = {CipherGMAC, CipherBLAKE2b, CipherAES128GCM, CipherAES256GCM};
    static const uint32_t kEnc[] = {CipherAES128GCM, CipherAES256GCM};
    static const uint32_t kAes256[] = {CipherAES256GCM};
    const uint32_t* order = nullptr;
    size_t count = 0;
    // Each level lists its allowed ciphers in the order tried, and the first one in the agreed set
    // wins. For example, level Encrypted with both AES ciphers agreed gives AES-128-GCM; version 1
    // always skips AES-256-GCM.
    switch (minCipher) {
    case MinCipherAny: order = kAny; count = 5; break;
    case MinCipherAuthenticated: order = kAuth; count = 4; break;
    case MinCipherEncrypted: order = kEnc; count = 2; break;
    case MinCipherAES256: order = kAes256; count = 1; break;
    default: return kNoCipher;
    }
    for (size_t i = 0; i < count; ++i) {
        if (v1 && order[i] == CipherAES256GCM) continue;
        if (set & (1u << order[i])) return order[i];
    }
    return kNoCipher;
}

int64_t sealDataPacket(EncryptedConnectionState& state, const uint8_t* payload, size_t length,
                       uint8_t* packet, size_t maxPacketSize, const std::string& expectedPeerKey,
                       uint32_t minCipher, const SecureCipherData* cipherData) {
    // Failures are negative codes; kTooLarge means payload plus header would not fit in
    // maxPacketSize.
    if (length + kDataHeaderSize > maxPacketSize) return kTooLarge;
    // An empty expectedPeerKey skips the key check.
    if (!expectedPeerKey.empty() && expectedPeerKey != state.peerPublicKey()) return kKeyMismatch;
    const int64_t cipher = chooseCipher(state, minCipher, cipherData);
    if (cipher < 0) return cipher;
    // From version 2 the type byte carries the cipher as an offset from kDataPacketType; version 1
    // always uses the base type.
    packet[0] = uint8_t(kDataPacketType + (state.protocolVersion() > 1 ? cipher : 0));
    packet[1] = state.sessionId();
    // An empty payload returns 0 with only the type and session id written, and spends no sequence
    // number.
    if (length == 0) return 0;
    ByteArray<kTagSize> tag;
    ByteArray<4> sequence;
    // The sequence bytes belong to the authenticated header, so they are
    // predicted here exactly as encrypt() will pick them (including the
    // rekey jump); encrypt() then spends that number.
    uint64_t number = state.invocationCount();
    if (state.rejectedPacketCount() >= kMaxRejectedPackets && number < kRekeySequence) number = kRekeySequence;
    uint8_t header[kDataAuthSize];
    header[0] = packet[0];
    header[1] = packet[1];
    // The authenticated header is the type, the session id and the predicted sequence bytes, just
    // as they will stand in the packet.
    for (int i = 0; i < 4; ++i) header[2 + i] = uint8_t(number >> (8 * i));
    if (!state.encrypt(packet + kDataHeaderSize, length, tag, sequence, header, kDataAuthSize,
                       payload, uint32_t(cipher)))
        return kEncryptFailed;
    // Wire layout: type, session id, 4 sequence bytes from offset 2, tag from offset 6, payload
    // from kDataHeaderSize.
    std::memcpy(packet + 2, sequence.data(), 4);
    std::memcpy(packet + 6, tag.data(), kTagSize);
    return int64_t(length + kDataHeaderSize);
}

int64_t openDataPacket(EncryptedConnectionState& state, uint8_t* buffer, size_t length,
                       uint64_t* sequence, SecureCipherData* cipherData) {
    // Every refusal returns 0, the same value as an empty payload.
    if (length < kDataHeaderSize) return 0;
    const uint8_t type = buffer[0];
    if (state.protocolVersion() == 1) {
        if (type != kDataPacketType) return 0;
    } else if (type < kDataPacketType || type > kDataPacketTypeLast) {
        return 0;
    }
    if (buffer[1] != state.sessionId()) return 0;
    ByteArray<kTagSize> tag;
    ByteArray<4> seq;
    // Tag, sequence and authenticated header are copied out first, because the memmove below
    // overwrites them.
    std::memcpy(tag.data(), buffer + 6, kTagSize);
    std::memcpy(seq.data(), buffer + 2, 4);
    uint8_t header[kDataAuthSize];
    std::memcpy(header, buffer, kDataAuthSize);
    // The type's offset from kDataPacketType names the cipher; version 1 only admits the base
    // type, which gives cipher 0.
    const uint32_t cipher = uint32_t(type - kDataPacketType);
    const size_t payloadLength = length - kDataHeaderSize;
    // Decrypting to the start of the buffer: the output never runs ahead of
    // the input, and GCM's counter mode processes it front to back.
    std::memmove(buffer, buffer + kDataHeaderSize, payloadLength);
    if (!state.decrypt(buffer, payloadLength, tag, seq, header, kDataAuthSize, buffer, sequence, cipher))
        return 0;
    if (cipherData) cipherData->cipher = cipher;
    return int64_t(payloadLength);
}

} // namespace secure
} // namespace kz
