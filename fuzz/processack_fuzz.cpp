// Arbitrary receiver datagrams through a small real sending sub-transfer
// (three files of a temporary tree, made into manifests by the maker, with
// per-file errors tolerated and integrity checksums asked for):
//   - processAck never crashes or reads outside the datagram, whatever the
//     state the sub-transfer is in;
//   - a failed outcome leaves the sub-transfer in its error state with a
//     message, and the error state is never left;
//   - acknowledged blocks never exceed a stream's block count, and the
//     per-file error list keeps one word per file;
//   - a restart is followed, as the send engine does, by reinitTransfer and
//     a new session, which must start from the initial state.
//
// Input: byte 0 picks how far the session is brought first (started; its
// manifest taken; its files taken too, finalising). The rest is a sequence
// of datagrams, each a length byte and that many bytes (cut at the end).
#include "server/manifest/manifestmaker.h"
#include "server/sender/sendertransfer.h"
#include "server/transfer/datastream.h"
#include "server/transfer/filemapper.h"
#include "server/transport/protocol.h"
#include "server/users/user.h"

#include "arch/Debug.h"

#include <boost/filesystem.hpp>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kz::SenderTransfer;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct World {
    kz::FileMapper mapper{kz::FileMapper::Read, 4};
    kz::ManifestMaker::ManifestSet set;
    boost::intrusive_ptr<kz::User> user;
};

World& world() {
    static World* w = [] {
        auto* out = new World;
        char pattern[] = "/tmp/processack_fuzz-XXXXXX";
        if (!mkdtemp(pattern)) fail("mkdtemp");
        const boost::filesystem::path dir(pattern);
        std::vector<kz::ManifestMaker::FileData> records;
        const size_t sizes[] = {1, 700, 2 * 256};
        for (size_t i = 0; i < 3; ++i) {
            const boost::filesystem::path file = dir / ("f" + std::to_string(i));
            std::ofstream(file.string(), std::ios::binary) << std::string(sizes[i], char('a' + i));
            records.push_back({file.string(), "dst/f" + std::to_string(i), sizes[i], 1700000000000000ull, false, 0});
        }
        out->user = kz::User::createAsLocalNoPassword({});
        kz::ManifestMaker maker;
        std::string error;
        if (!maker.addFileData(records, out->user, &error)) fail("addFileData");
        auto generated = maker.generateManifests("/recv", "bob", "pw", "", "", "", 4, 0,
                                                 kz::Manifest::OverwriteAlways, 0, "0123456789abcdef0123456789abcdef",
                                                 {}, "", uint64_t(0xFFFFFFFF) * 256);
        if (!generated.success() || generated.value().sets.size() != 1) fail("generateManifests");
        out->set = generated.value().sets[0];
        return out;
    }();
    return *w;
}

std::vector<uint8_t> blockAck(uint8_t type, uint32_t last, uint64_t instance) {
    kz::AckFields fields;
    fields.type = kz::AckPacketType(type);
    fields.instanceId = instance;
    std::vector<uint8_t> b(64);
    size_t n = kz::encodeAckFixedPart(b.data(), b.size(), fields);
    n = kz::appendAckRange(b.data(), b.size(), n, 0, last);
    b.resize(n);
    return b;
}

void checkInvariants(SenderTransfer& t) {
    if (t.getState() > SenderTransfer::State_Error) fail("state out of range");
    for (const SenderTransfer::StreamData* s : {&t.fileStreamData(), &t.manifestStreamData()}) {
        const auto& blocks = s->blockState();
        if (blocks.ackedBlockCount() > blocks.totalBlocks()) fail("more blocks acknowledged than exist");
        if (blocks.ackedBlockCount() != blocks.ackedBlocks().calculateBlockCount()) fail("acknowledged count drifts");
    }
    if (t.fileErrorList().size() != 3) fail("error list resized");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    q7::Debug::Settings settings;
    settings.channelMask = 0;
    settings.outputFile = nullptr;
    q7::Debug::configure(settings);
    kz::FileMapper::initMmapHandler();
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    World& w = world();
    SenderTransfer t(&w.mapper, nullptr, w.set, kz::TransferFlag_SkipFileErrors, 0, kz::MinCipherAny, w.user);
    if (t.hasError()) fail("sub-transfer not built");
    t.startTransfer();
    const uint8_t prelude = data[0] % 3;
    if (prelude >= 1) {
        const uint32_t n = t.manifestStreamData().blockState().totalBlocks();
        const auto b = blockAck(kz::AckPacket_ManifestBlocks, n - 1, 7);
        if (t.processAck(b.data(), b.size()).outcome != SenderTransfer::AckOutcome_Processed) fail("manifest ack");
    }
    if (prelude == 2) {
        const uint32_t n = t.fileStreamData().blockState().totalBlocks();
        const auto b = blockAck(kz::AckPacket_FileBlocks, n - 1, 0);
        t.processAck(b.data(), b.size());
        if (t.getState() != SenderTransfer::State_Finalizing) fail("not finalising");
    }

    size_t at = 1;
    while (at < size) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        ++at;
        // A copy of exactly the datagram, so that a read past its end shows.
        std::vector<uint8_t> datagram(data + at, data + at + length);
        at += length;
        const bool wasError = t.hasError();
        const auto r = t.processAck(datagram.empty() ? nullptr : datagram.data(), datagram.size());
        if (wasError && !t.hasError()) fail("left the error state");
        if (r.outcome == SenderTransfer::AckOutcome_Failed && (!t.hasError() || t.lastErrorMessage().empty()))
            fail("failed without an error");
        checkInvariants(t);
        if (r.outcome == SenderTransfer::AckOutcome_Restart) {
            t.reinitTransfer();
            if (t.hasError()) break;
            if (t.getState() != SenderTransfer::State_Init) fail("reinit did not return to the initial state");
            t.startTransfer();
        }
        if (t.isFinished()) break;
    }
    return 0;
}
