// Arbitrary text through the transfer record's file test and reader, for a
// record of two sub-transfers built from real manifests:
//   - the test never throws, and gives the same answer in both error modes;
//   - the reader never throws in either mode, and never loads a file that
//     the test refuses;
//   - a load leaves the completed count within the sub-transfers and the
//     minimum cipher within 0 to 3, and clears the changed flag;
//   - what a loaded record writes loads into a new record with the same
//     state, sending read back as not started (the sealed texts differ from
//     write to write, so the state is compared, not the text).
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "fuzz/FuzzJson.h"
#include "server/manifest/manifest.h"
#include "server/manifest/manifestmaker.h"
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/senderdestination.h"
#include "server/sender/transferdata.h"
#include "server/transfer/transferinfo.h"
#include "server/users/user.h"

#include <boost/filesystem.hpp>

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Record = boost::intrusive_ptr<kz::TransferData>;

const char kTransferId[] = "0123456789abcdef0123456789abcdef";
const char kDestinationId[] = "dest-fuzz";

[[noreturn]] void fail(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

struct World {
    kz::ManifestMaker::TransferManifest manifests;
    boost::intrusive_ptr<kz::User> user;
    boost::intrusive_ptr<kz::SenderDestination> destination;
};

World& world() {
    static World* w = [] {
        auto* out = new World;
        char pattern[] = "/tmp/transferrecord_fuzz-XXXXXX";
        if (!mkdtemp(pattern)) fail("mkdtemp");
        const boost::filesystem::path dir(pattern);
        std::vector<kz::ManifestMaker::FileData> records;
        const size_t sizes[] = {3000, 5000, 100};
        for (size_t i = 0; i < 3; ++i) {
            const boost::filesystem::path file = dir / ("f" + std::to_string(i));
            std::ofstream(file.string(), std::ios::binary) << std::string(sizes[i], char('a' + i));
            records.push_back({file.string(), "dst/f" + std::to_string(i), sizes[i], 1700000000000000ull, false, 0});
        }
        out->user = kz::User::createAsLocalNoPassword({});
        kz::ManifestMaker maker;
        std::string error;
        if (!maker.addFileData(records, out->user, &error)) fail("addFileData", error);
        auto generated = maker.generateManifests("/recv", "bob", "pw", "", "", "", 0, 0,
                                                 kz::Manifest::OverwriteAlways, 0, kTransferId, {}, "", 6000);
        if (!generated.success() || generated.value().sets.size() != 2) fail("generateManifests");
        out->manifests = generated.value();
        out->destination = kz::SenderDestination::create(kDestinationId, -1.0f, "", {});
        return out;
    }();
    return *w;
}

kz::TransferInfo info() {
    kz::TransferInfo i;
    i.transferId = kTransferId;
    i.destinationId = kDestinationId;
    return i;
}

Record makeRecord() {
    World& w = world();
    auto sets = w.manifests.sets;
    auto completion = w.manifests.completion;
    auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion), 0);
    kz::FileSubTransferHandler* raw = handler.get();
    Record record(new kz::TransferData(w.destination.get(), info(), std::move(handler), kz::MinCipherAny, 3, w.user,
                                       nullptr));
    raw->setTransfer(record.get());
    if (!raw->run().success() || record->size() != 2) fail("run");
    return record;
}

// What a write keeps: a sending transfer is written as not started.
auto state(const kz::TransferData& r) {
    const kz::TransferProgressState progress =
        r.progressState() == kz::TransferSending ? kz::TransferNotStarted : r.progressState();
    return std::make_tuple(r.completedTransferCount(), progress, r.checkpointFrequencySeconds(),
                           r.priority(), r.lane(), r.sendRateMax().mKbps, r.minCipher(), r.timeout(), r.fileCount(),
                           r.times().requestTime, r.times().validTimes, r.connectionErrorMessage());
}

bool sameState(const kz::TransferData& a, const kz::TransferData& b) {
    // A rate that is not finite has no JSON form and is written as -1.
    if (!std::isfinite(a.sendRateMax().mKbps)) return true;
    return state(a) == state(b);
}

void check(const q7::JsonNode& lax, const q7::JsonNode* strict) {
    bool valid = false;
    try {
        valid = kz::TransferData::deserializeTest(lax);
        if (strict && kz::TransferData::deserializeTest(*strict) != valid) fail("modes disagree", lax.toString());
    } catch (const std::exception& error) {
        fail("the test threw", error.what());
    }

    for (const q7::JsonNode* node : {&lax, strict}) {
        if (node == nullptr) continue;
        Record record = makeRecord();
        bool loaded = false;
        try {
            loaded = record->deserialize(*node);
        } catch (const std::exception& error) {
            fail("the reader threw", error.what());
        }
        if (!loaded) continue;
        if (!valid) fail("loaded a file the test refuses", lax.toString());
        if (record->completedTransferCount() > record->size()) fail("completed count beyond the sub-transfers");
        if (record->minCipher() > kz::MinCipherAES256) fail("minimum cipher out of range");
        if (record->changed()) fail("a load left the record changed");

        record->markChanged();
        q7::json::Writer writer;
        if (!record->serialize(writer, info())) fail("a loaded record does not write");
        q7::JsonReader reader(true);
        Record again = makeRecord();
        if (!reader.loadString(writer.string(), q7::JsonReader::Silent) || !again->deserialize(reader.document()))
            fail("a written record does not read back", writer.string());
        if (!sameState(*record, *again)) fail("state changed through the file", writer.string());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw::fuzz::silenceDebugOutput();
    kz::FileMapper::initMmapHandler();
    kz::initUser("", {}, {});
    kz::User::allowDowngrade();
    kz::User::upgradeThread();
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The record is the root; its members are records of other readers.
    tw::fuzz::forEachNodeInBothModes(text, 0, check);
    return 0;
}
