// Arbitrary sender datagrams through one real receiving transfer (the real
// write cache, file-creation task and "recv proc" worker, replies sent to a
// loopback socket that nobody reads):
//   - processPacket never crashes or reads outside the datagram, whatever
//     the transfer's mode and state, and answers one of its six results;
//   - a transfer in error stays in error;
//   - a validation that asks for a new transfer is followed by one, as the
//     dispatch does.
//
// Input: byte 0 picks the start (low bit: a fresh transfer collecting a
// manifest of the size in bytes 1-2, or one whose manifest of two small
// files is accepted first; bit 1: per-file errors tolerated). The rest is
// a sequence of datagrams, each a length byte and that many bytes (cut at
// the end); every datagram is also preceded by a clock step of up to 2.55 s
// and followed by the receive loop's timer and replies.
#include "server/receiver/createfilestask.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/receiver/receiverlifetimemanager.h"
#include "server/receiver/receiverrpc.h"
#include "server/receiver/receiversource.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiver/receivertransfer.h"
#include "server/runtime/requestprocessor.h"
#include "server/runtime/triggermanager.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/user.h"

#include "arch/Clock.h"
#include "arch/Debug.h"

#include "tests/support/FakeClock.h"

#include <boost/filesystem.hpp>

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using R = kz::ReceiverTransfer;

constexpr uint32_t kMaxFuzzManifest = 1u << 20;


class NoDestinations {};

struct World {
    World() {
        q7::Debug::Settings settings;
        settings.channelMask = 0;
        q7::Debug::configure(settings);
        kz::initUser("", {}, {});
        kz::TriggerManager::init();
        kz::User::allowDowngrade();
        char pattern[] = "/tmp/twfuzz-recv-XXXXXX";
        dir = ::mkdtemp(pattern);
        rx.bind(kz::NetAddress(0x7F000001u, 0, kz::NetAddress::kHostOrder));
        peer.bind(kz::NetAddress(0x7F000001u, 0, kz::NetAddress::kHostOrder));
        writer.init(2, 4ul << 20);
        writer.start();
        processor.start(1, "recv proc");
    }

    std::string manifest(bool skipErrors) const {
        return "{\"v\":3,\"g\":" + std::to_string(skipErrors ? 0x104 : 0x4) +
               ",\"id\":\"fz\",\"u\":\"u\",\"p\":\"p\",\"i\":0,\"ss\":1,\"s\":700,\"o\":0,\"r\":\"" + dir +
               "\",\"fp\":[\"a\",\"b\"],\"fs\":[300,400],\"ow\":3,\"pf\":0,\"ct\":\"c\"}";
    }

    std::string dir;
    tw::test::FakeClock clock;
    kz::ReceiverFileWriter writer{clock};
    kz::CreateFilesSyncManager sync;
    kz::ReceiverLifetimeManager lifetime{clock};
    kz::RequestProcessor processor{kz::RequestProcessor::kDowngrade};
    kz::ReceiverStaging staging;
    NoDestinations destinations;
    kz::ReceiverRPC rpc{&staging, reinterpret_cast<kz::DestinationManager*>(&destinations)};
    kz::SecureSocket rx;
    kz::QivSocket peer;
};

World& world() {
    static World* w = new World;
    return *w;
}

std::unique_ptr<R> newTransfer(World& w, kz::ReceiverSource& source, uint32_t manifestSize) {
    kz::ReceiverTransferId id(w.peer.boundAddress(), w.rx.boundAddress().port(), 9);
    auto t = std::make_unique<R>(
        id, &w.writer, &w.sync, &w.processor, &w.lifetime, nullptr, &source, &w.staging, &w.rpc, 5, true,
        [](const std::string&, const std::string&) { return true; }, R::AuthToken(), w.clock);
    if (!t->init(manifestSize)) return nullptr;
    return t;
}

kz::SendHeader headerFor(kz::SendPacketType type) {
    kz::SendHeader h;
    h.setVersion(kz::ProtocolVersion_Current);
    h.setPacketType(type);
    h.setSessionId(9);
    h.setTimestamp(1);
    return h;
}

R::PacketResult feed(World& w, R& t, const uint8_t* data, size_t length) {
    kz::SendHeader h;
    if (!kz::SendHeader::decode(data, length, &h)) return R::Packet_Bad;
    return t.processPacket(w.clock.nowUs(), h, data + 8, length - 8, w.rx, kz::SecureSocket::CipherData());
}

// Brings a transfer through manifest acceptance with a well-formed stream.
void acceptManifest(World& w, R& t, const std::vector<uint8_t>& stream) {
    uint8_t packet[1500];
    for (uint32_t b = 0; uint64_t(b) * 256 < stream.size(); ++b) {
        size_t n = kz::encodeManifestPacketStart(packet, sizeof packet, headerFor(kz::SendPacket_Manifest),
                                                 uint32_t(stream.size()));
        n = kz::appendBlockEntry(packet, sizeof packet, 1200, n, b, stream.data() + b * 256,
                                 kz::blockEntryDataLength(b, stream.size(), 256));
        feed(w, t, packet, n);
    }
    const size_t n = kz::encodeHeaderOnlyPacket(packet, sizeof packet, headerFor(kz::SendPacket_CheckProgress));
    for (int i = 0; i < 2000; ++i) {
        if (feed(w, t, packet, n) != R::Packet_Ignore || t.mode() != R::ManifestMode) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    World& w = world();
    kz::ReceiverSource source(w.peer.boundAddress(), w.clock);
    const bool fresh = (data[0] & 1) == 0;
    const bool skipErrors = (data[0] & 2) != 0;
    std::vector<uint8_t> stream;
    std::unique_ptr<R> t;
    if (fresh) {
        t = newTransfer(w, source, uint32_t(data[1]) | (uint32_t(data[2]) << 8) | 1u);
    } else {
        const std::string text = w.manifest(skipErrors);
        uLongf length = compressBound(uLong(text.size()));
        stream.resize(length + 4);
        for (int i = 0; i < 4; ++i) stream[i] = uint8_t(text.size() >> (8 * i));
        compress(stream.data() + 4, &length, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()));
        stream.resize(length + 4);
        t = newTransfer(w, source, uint32_t(stream.size()));
        if (t) acceptManifest(w, *t, stream);
    }
    if (!t) return 0;

    size_t pos = 3;
    while (pos < size) {
        const size_t length = std::min<size_t>(data[pos], size - pos - 1);
        const uint8_t* datagram = data + pos + 1;
        pos += 1 + length;
        w.clock.advanceUs(uint64_t(length) * 10'000);
        if (length < 8) continue;
        kz::SendHeader h;
        kz::SendHeader::decode(datagram, length, &h);
        uint32_t manifestSize = 0;
        if (h.packetType() == kz::SendPacket_Manifest &&
            kz::decodeManifestPacketSize(datagram, length, &manifestSize) != kz::Decode_Ok)
            continue;
        // A large announced stream is deliberately sized from untouched
        // calloc pages (a unit test checks that), which libFuzzer's malloc
        // limit would count as an out-of-memory: keep replacements small.
        if (manifestSize > kMaxFuzzManifest) continue;
        const bool wasError = t->state() == R::State_Error;
        const R::Validation validation = t->validateTransfer(h, manifestSize);
        if (validation == R::Validate_Replace) {
            t = newTransfer(w, source, manifestSize);
            if (!t) return 0;
        } else if (validation != R::Validate_Process) {
            t->getLastError(nullptr);
            continue;
        }
        const R::PacketResult result = feed(w, *t, datagram, length);
        if (result < R::Packet_Done || result > R::Packet_TransferComplete) std::abort();
        if (wasError && t->state() != R::State_Error) std::abort();
        R::Error error;
        t->getLastError(&error);
        w.writer.processQueuedWrites();
        w.writer.finalizeWrites();
        if (t->update(w.clock.nowUs()) == -2) break;
        t->sendReplies(w.rx);
        t->handleAsyncError();
    }
    return 0;
}
