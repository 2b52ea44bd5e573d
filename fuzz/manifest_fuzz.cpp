// Manifest texts as a sending peer might write them, read without sandbox
// checks. Whatever is accepted must describe a stream whose every position
// maps to a file that holds it, with entry lookups inside their lists; a
// second parse into the same object must give the same result; the same
// text resumed with initial block ranges must read as the same set holding
// those ranges.
#include "server/manifest/manifest.h"
#include "server/manifest/manifestmaker.h"
#include "server/transfer/block.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(const kz::Manifest& manifest) {
    const auto& files = manifest.fileDataList();
    if (manifest.type() != 0 || manifest.size() == 0) return;
    if (files.empty()) std::abort(); // a stream without files
    uint64_t position = 0;
    for (const auto& file : files) {
        if (file.startOffset >= file.size) std::abort();
        if (file.streamPosition != position) std::abort();
        position += file.size - file.startOffset;
    }
    if (manifest.size() > position || manifest.size() <= files.back().streamPosition) std::abort();
    // The first and last bytes of every file, and the stream's last byte.
    auto probe = [&](uint64_t p) {
        if (p >= manifest.size()) return;
        const auto& file = manifest.fileDataFromPosition(p);
        if (p < file.streamPosition || p - file.streamPosition >= file.size - file.startOffset) std::abort();
    };
    for (size_t i = 0; i < files.size() && i < 4096; ++i) {
        probe(files[i].streamPosition);
        probe(files[i].streamPosition + files[i].size - files[i].startOffset - 1);
    }
    probe(manifest.size() - 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kz::Manifest manifest;
    const uint32_t status = manifest.initNoChecks(text, nullptr);
    if (status > 5) std::abort();
    if (status != 0) {
        if (manifest.lastErrorMessage().empty()) std::abort();
        return 0;
    }
    check(manifest);
    const size_t entries =
        manifest.fileDataList().size() + manifest.emptyFileList().size() + manifest.emptyDirList().size();
    for (size_t i = 0; i < entries; ++i) {
        if (!manifest.pathFromIndex(i)) std::abort();
        manifest.fileFlagsFromIndex(i);
    }
    if (manifest.pathFromIndex(entries)) std::abort();
    if (manifest.transferId().empty() || manifest.transferId().find('/') != std::string::npos) std::abort();
    manifest.isFinalTransfer();
    manifest.shouldHandlePartFiles();
    const uint64_t firstSize = manifest.size();
    const size_t firstFiles = manifest.fileDataList().size();
    if (manifest.initNoChecks(text, nullptr) != 0) std::abort();
    if (manifest.size() != firstSize || manifest.fileDataList().size() != firstFiles) std::abort();

    kz::BlockRangeList acknowledged;
    acknowledged.addRange(0, 3);
    std::string resumed;
    if (!kz::ManifestMaker::addInitialBlockRanges(&resumed, text, 7, acknowledged, kz::BlockRangeList())) std::abort();
    kz::Manifest again;
    if (again.initNoChecks(resumed, nullptr) != 0) std::abort();
    if (again.size() != firstSize || again.fileDataList().size() != firstFiles || again.type() != manifest.type())
        std::abort();
    if (again.type() == 0 && (!again.hasInitialBlockRanges() ||
                              again.initialBlockRanges(7).getRanges() != acknowledged.getRanges())) {
        std::abort();
    }
    return 0;
}
