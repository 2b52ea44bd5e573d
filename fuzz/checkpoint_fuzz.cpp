// Arbitrary text through the sending sub-transfer's checkpoint test and
// reader, for a sub-transfer whose file stream has 1000 blocks:
//   - the tests never throw, in either error mode, and agree across modes;
//   - a test that passes the stream check implies the general test passes;
//   - reading with exceptions off never throws; with exceptions on only the
//     JSON library's two error types may leave the reader;
//   - a record that fits is read, and what is then written reads back and
//     writes again to the same text, with the acknowledged set equal to the
//     flushed one and nothing beyond the stream;
//   - a record that does not fit leaves the sub-transfer's text unchanged
//     when the reader refuses it by throwing.
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "fuzz/FuzzJson.h"
#include "server/sender/sendertransfer.h"
#include "server/transfer/datastream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kz {
struct SenderTransferTestAccess {
    static void attachFileStream(SenderTransfer& t, DataStream* stream) { t.mFileStreamData.initStream(stream); }
};
} // namespace kz

namespace {

using kz::SenderTransfer;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

std::string write(const SenderTransfer& t) {
    q7::json::Writer writer;
    writer << t;
    return writer.string();
}

kz::MemoryStream& stream() {
    static kz::MemoryStream* s = [] {
        auto* m = new kz::MemoryStream;
        m->initFromString(std::string(1000 * 256, 'f'));
        return m;
    }();
    return *s;
}

bool readStrict(const q7::JsonNode& node, SenderTransfer& t) {
    try {
        node >> t;
        return true;
    } catch (const q7::JsonRuntimeError&) {
    } catch (const q7::JsonOutOfBoundsError&) {
    }
    return false;
}

void check(const q7::JsonNode& lax, const q7::JsonNode* strict) {
    SenderTransfer probe;
    kz::SenderTransferTestAccess::attachFileStream(probe, &stream());
    const bool valid = SenderTransfer::deserializeTest(lax);
    const bool fits = probe.checkpointFits(lax);
    if (fits && !valid) fail("fits but is not valid", lax.toString());
    SenderTransfer::StreamData::deserializeTest(lax);
    SenderTransfer::WrittenBlockState::deserializeTest(lax);
    SenderTransfer::WrittenBlockState::deserializeTest(lax, 1000);
    if (strict) {
        if (SenderTransfer::deserializeTest(*strict) != valid) fail("modes disagree", "");
        if (probe.checkpointFits(*strict) != fits) fail("modes disagree on fit", "");
    }

    SenderTransfer lenient;
    kz::SenderTransferTestAccess::attachFileStream(lenient, &stream());
    try {
        lax >> lenient;
    } catch (const std::exception& error) {
        fail("reader threw with exceptions off", error.what());
    }
    if (!strict) return;

    SenderTransfer target;
    kz::SenderTransferTestAccess::attachFileStream(target, &stream());
    const std::string before = write(target);
    const bool read = readStrict(*strict, target);
    if (!read) {
        if (write(target) != before) fail("refused read changed the sub-transfer", before);
        if (fits) fail("a fitting record was refused", before);
        return;
    }
    // Whatever was read fits the stream, valid or not (a record without
    // "state" reads but does not pass the test).
    const SenderTransfer::WrittenBlockState& s = target.fileStreamData().blockState();
    if (s.totalBlocks() != 1000 || s.currBlock() > 1000) fail("restored block state beyond the stream", "");
    if (!s.flushedBlocks().empty() && s.flushedBlocks().getRanges().back().endBlock >= 1000)
        fail("flushed block beyond the stream", "");
    if (s.ackedBlocks().getRanges() != s.flushedBlocks().getRanges()) fail("acked set is not the flushed set", "");
    if (s.ackedBlockCount() != s.ackedBlocks().calculateBlockCount()) fail("acked count wrong", "");
    const std::string first = write(target);
    q7::JsonReader reader(true);
    SenderTransfer again;
    kz::SenderTransferTestAccess::attachFileStream(again, &stream());
    if (!reader.loadString(first, q7::JsonReader::Silent) || !readStrict(reader.document(), again))
        fail("written checkpoint does not read back", first);
    if (write(again) != first) fail("unstable checkpoint", first);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw::fuzz::silenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The checkpoint nests three objects deep.
    tw::fuzz::forEachNodeInBothModes(text, 3, check);
    return 0;
}
