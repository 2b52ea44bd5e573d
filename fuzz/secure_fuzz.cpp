// Datagrams and key texts from outside reach the secure layer's decoders:
// handshake messages on the server and on a negotiating client, data
// packets on an established connection, and public and private key texts.
// The first input byte picks the decoder; the rest is the input. Nothing
// may crash, read out of bounds or hang; a data packet that opens must
// yield exactly its length less the header.
#include "arch/Debug.h"
#include "server/transport/securehandshake.h"

#include <crypto++/oids.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace kz;
using namespace kz::secure;

namespace {

struct NullIO : SecureHandshakeIO {
    SeededRandomPool rng;
    int64_t sendDatagram(const uint8_t*, size_t length, const NetAddress&) override { return int64_t(length); }
    CryptoPP::RandomNumberGenerator& random() override { return rng; }
};

struct Fixture {
    NullIO io;
    StaticPrivateKey priv;
    PublicKey pub;
    std::unique_ptr<SecureServerState> server;
    std::unique_ptr<EncryptedConnectionState> connection;
    NetAddress from{0x7F000001, 5000, NetAddress::kHostOrder};

    Fixture() {
        q7::Debug::Settings settings;
        q7::Debug::getConfiguration(&settings);
        settings.channelMask = 0;  // decoders log refusals; keep the output quiet
        q7::Debug::configure(settings);
        if (!generateStaticKeyPair(priv, pub, io.rng)) std::abort();
        server = std::make_unique<SecureServerState>(priv, pub, MinCipherAny);
        SecArray<kPrivateKeySize> a, b;
        PublicKey pa, pb;
        generateEphemeralKeyPair(a, pa, io.rng);
        generateEphemeralKeyPair(b, pb, io.rng);
        ByteArray<kHashSize> hash;
        connection = std::make_unique<EncryptedConnectionState>(EncryptedConnectionState::Server, 7, pub, 2, 31);
        if (!connection->init(a, pb, hash)) std::abort();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Fixture& f = fixture();
    const uint8_t mode = data[0] % 5;
    const uint8_t* in = data + 1;
    const size_t n = size - 1;
    switch (mode) {
    case 0:
        if (n > 0) f.server->recvHandshake(in[0], in, n, f.from, f.io);
        break;
    case 1: {
        SecureClientState client(f.priv, f.pub, in[0] % 5 > 3 ? MinCipherAny : in[0] % 4);
        client.sendHandshake(f.from, 2, f.io);
        if (n > 1) client.recvHandshake(in[1], in + 1, n - 1, f.from, f.io);
        break;
    }
    case 2: {
        uint8_t buffer[1500];
        const size_t length = n < sizeof(buffer) ? n : sizeof(buffer);
        std::memcpy(buffer, in, length);
        uint64_t seq = 0;
        SecureCipherData cipher;
        const int64_t r = openDataPacket(*f.connection, buffer, length, &seq, &cipher);
        if (r != 0 && r != int64_t(length) - int64_t(kDataHeaderSize)) std::abort();
        break;
    }
    case 3: {
        PublicKey key;
        parsePublicKeyText(std::string(reinterpret_cast<const char*>(in), n), key, f.io.rng, true);
        isValidPublicKey(std::string(reinterpret_cast<const char*>(in), n));
        break;
    }
    case 4: {
        StaticPrivateKey key;
        parsePrivateKeyText(std::string(reinterpret_cast<const char*>(in), n), key, f.io.rng, true);
        break;
    }
    }
    return 0;
}
