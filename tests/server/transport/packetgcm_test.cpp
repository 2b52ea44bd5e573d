// The packet AES-GCM against Crypto++'s GCM, which sealed the packets
// before: the same ciphertext and tags byte for byte for every size of
// packet, with and without authenticated data, under both key sizes, and a
// flipped bit in the ciphertext, the authenticated data or the tag is
// refused.
#include "server/transport/packetgcm.h"

#include <crypto++/aes.h>
#include <crypto++/gcm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace kz;

namespace {

constexpr size_t kTag = 12;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 24);
    }
    return v;
}

struct Sealed {
    std::vector<uint8_t> body;
    std::vector<uint8_t> tag;
};

// Crypto++ exactly as the connection state drove it: EncryptAndAuthenticate
// with a 12-byte tag.
Sealed referenceSeal(const std::vector<uint8_t>& key, const uint8_t* iv, const std::vector<uint8_t>& aad,
                     const std::vector<uint8_t>& payload) {
    CryptoPP::GCM<CryptoPP::AES>::Encryption enc;
    enc.SetKeyWithIV(key.data(), key.size(), iv, 12);
    Sealed s{std::vector<uint8_t>(payload.size()), std::vector<uint8_t>(kTag)};
    enc.EncryptAndAuthenticate(s.body.data(), s.tag.data(), kTag, iv, 12, aad.data(), aad.size(), payload.data(),
                               payload.size());
    return s;
}

// Packet sizes around the AES block and the largest payload of a
// 1,500-byte datagram.
const size_t kSizes[] = {0, 1, 15, 16, 17, 1200, 1482};

} // namespace

TEST(PacketGcm, SealsAndOpensAsTheReferenceAndRefusesAnyFlippedBit) {
    for (size_t keyLength : {size_t(16), size_t(32)}) {
        const auto key = pattern(keyLength, uint8_t(keyLength));
        // One context per direction for the whole table: each packet only
        // supplies its IV, so a packet must leave nothing behind for the next.
        PacketGcm sealer, opener;
        ASSERT_TRUE(sealer.setKey(PacketGcm::Seal, key.data(), key.size()));
        ASSERT_TRUE(opener.setKey(PacketGcm::Open, key.data(), key.size()));
        uint32_t counter = 0;
        for (size_t aadLength : {size_t(0), size_t(6)}) {
            for (size_t size : kSizes) {
                SCOPED_TRACE(testing::Message() << "key " << keyLength << ", aad " << aadLength << ", size " << size);
                uint8_t iv[12];
                ++counter;
                std::memcpy(iv, &counter, 4);
                std::memset(iv + 4, 0xC3, 8);
                const auto aad = pattern(aadLength, uint8_t(size + 1));
                const auto payload = pattern(size, uint8_t(size + 7));
                const Sealed want = referenceSeal(key, iv, aad, payload);

                Sealed got{std::vector<uint8_t>(size), std::vector<uint8_t>(kTag)};
                ASSERT_TRUE(sealer.seal(iv, aad.data(), aad.size(), payload.data(), got.body.data(), size,
                                        got.tag.data(), kTag));
                EXPECT_EQ(got.body, want.body);
                EXPECT_EQ(got.tag, want.tag);

                // In place, as the packet path seals and opens.
                std::vector<uint8_t> buffer = payload;
                uint8_t tag[kTag];
                ASSERT_TRUE(sealer.seal(iv, aad.data(), aad.size(), buffer.data(), buffer.data(), size, tag, kTag));
                EXPECT_EQ(buffer, want.body);
                EXPECT_EQ(std::vector<uint8_t>(tag, tag + kTag), want.tag);
                EXPECT_EQ(opener.open(iv, aad.data(), aad.size(), buffer.data(), buffer.data(), size, tag, kTag),
                          PacketGcm::Result::Ok);
                EXPECT_EQ(buffer, payload);

                // A flipped bit in the ciphertext, the authenticated data or
                // the tag; each is refused, and the next packet still opens.
                struct Flip {
                    const char* what;
                    std::vector<uint8_t>* bytes;
                    size_t index;
                };
                Sealed forged = want;
                std::vector<uint8_t> forgedAad = aad;
                std::vector<Flip> flips = {{"tag first byte", &forged.tag, 0},
                                           {"tag last byte", &forged.tag, kTag - 1}};
                if (size > 0) {
                    flips.push_back({"ciphertext first byte", &forged.body, 0});
                    flips.push_back({"ciphertext last byte", &forged.body, size - 1});
                }
                if (aadLength > 0) flips.push_back({"aad", &forgedAad, aadLength - 1});
                for (const Flip& f : flips) {
                    SCOPED_TRACE(f.what);
                    (*f.bytes)[f.index] ^= 0x10;
                    std::vector<uint8_t> out(size);
                    EXPECT_EQ(opener.open(iv, forgedAad.data(), forgedAad.size(), forged.body.data(), out.data(),
                                          size, forged.tag.data(), kTag),
                              PacketGcm::Result::Mismatch);
                    (*f.bytes)[f.index] ^= 0x10;
                    std::vector<uint8_t> plain(size);
                    EXPECT_EQ(opener.open(iv, aad.data(), aad.size(), want.body.data(), plain.data(), size,
                                          want.tag.data(), kTag),
                              PacketGcm::Result::Ok);
                    EXPECT_EQ(plain, payload);
                }
                // Another IV under the same key does not open the packet.
                uint8_t otherIV[12];
                std::memcpy(otherIV, iv, 12);
                otherIV[11] ^= 1;
                std::vector<uint8_t> out(size);
                EXPECT_EQ(opener.open(otherIV, aad.data(), aad.size(), want.body.data(), out.data(), size,
                                      want.tag.data(), kTag),
                          PacketGcm::Result::Mismatch);
            }
        }
    }
}

TEST(PacketGcm, RefusesMisuse) {
    const auto key = pattern(32, 1);
    const uint8_t iv[12] = {};
    uint8_t data[4] = {}, tag[16] = {};
    PacketGcm unkeyed;
    EXPECT_FALSE(unkeyed.seal(iv, nullptr, 0, data, data, 4, tag, kTag));
    EXPECT_EQ(unkeyed.open(iv, nullptr, 0, data, data, 4, tag, kTag), PacketGcm::Result::Failed);

    PacketGcm gcm;
    EXPECT_FALSE(gcm.setKey(PacketGcm::Seal, key.data(), 24));  // only the key sizes the packets use
    EXPECT_FALSE(gcm.keyed());
    ASSERT_TRUE(gcm.setKey(PacketGcm::Seal, key.data(), 32));
    EXPECT_FALSE(gcm.seal(iv, nullptr, 0, data, data, 4, tag, 0));
    EXPECT_FALSE(gcm.seal(iv, nullptr, 0, data, data, 4, tag, 17));
    // A sealing context does not open, nor an opening one seal.
    EXPECT_EQ(gcm.open(iv, nullptr, 0, data, data, 4, tag, kTag), PacketGcm::Result::Failed);
    PacketGcm opener;
    ASSERT_TRUE(opener.setKey(PacketGcm::Open, key.data(), 32));
    EXPECT_FALSE(opener.seal(iv, nullptr, 0, data, data, 4, tag, kTag));
}

TEST(PacketGcm, ReKeyedObjectSealsUnderTheNewKeyOnly) {
    // One pair of objects through a connection's life: keyed, re-keyed to the
    // other key size and back, with a refused key between. Each packet must be
    // the reference's under the current key alone, and a packet sealed under
    // an earlier key must no longer open.
    struct Step {
        size_t keyLength;
        uint8_t keySeed;
    };
    const Step steps[] = {{16, 1}, {32, 2}, {16, 3}, {24, 4}, {32, 5}};
    PacketGcm sealer, opener;
    Sealed previous;
    std::vector<uint8_t> previousAad;
    uint8_t previousIV[12] = {};
    uint32_t counter = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "key " << step.keyLength << " seed " << int(step.keySeed));
        const auto key = pattern(step.keyLength, step.keySeed);
        const bool valid = step.keyLength != 24;
        EXPECT_EQ(sealer.setKey(PacketGcm::Seal, key.data(), key.size()), valid);
        EXPECT_EQ(opener.setKey(PacketGcm::Open, key.data(), key.size()), valid);
        EXPECT_EQ(sealer.keyed(), valid);
        EXPECT_EQ(opener.keyed(), valid);
        uint8_t iv[12];
        ++counter;
        std::memcpy(iv, &counter, 4);
        std::memset(iv + 4, 0x5A, 8);
        const auto aad = pattern(6, step.keySeed);
        const auto payload = pattern(1200, step.keySeed);
        std::vector<uint8_t> body(payload.size());
        std::vector<uint8_t> tag(kTag);
        if (!valid) {
            EXPECT_FALSE(sealer.seal(iv, aad.data(), aad.size(), payload.data(), body.data(), body.size(),
                                     tag.data(), kTag));
            continue;
        }
        ASSERT_TRUE(
            sealer.seal(iv, aad.data(), aad.size(), payload.data(), body.data(), body.size(), tag.data(), kTag));
        const Sealed want = referenceSeal(key, iv, aad, payload);
        EXPECT_EQ(body, want.body);
        EXPECT_EQ(tag, want.tag);
        std::vector<uint8_t> plain(body.size());
        EXPECT_EQ(opener.open(iv, aad.data(), aad.size(), body.data(), plain.data(), body.size(), tag.data(), kTag),
                  PacketGcm::Result::Ok);
        EXPECT_EQ(plain, payload);
        if (!previous.body.empty()) {
            EXPECT_EQ(opener.open(previousIV, previousAad.data(), previousAad.size(), previous.body.data(),
                                  plain.data(), previous.body.size(), previous.tag.data(), kTag),
                      PacketGcm::Result::Mismatch);
        }
        previous = {body, tag};
        previousAad = aad;
        std::memcpy(previousIV, iv, 12);
    }
}
