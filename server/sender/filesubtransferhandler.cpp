#include "server/sender/filesubtransferhandler.h"

#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"

#include "arch/Debug.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kz {

namespace {

// The per-file flags key of a manifest, with its colon, as it appears in the
// text.
const char kFileFlagsKey[] = "\"ff\":";

// The text from the flags key through the first "]" after it; npos when
// either is missing.
struct FlagsSpan {
    size_t begin = std::string::npos;
    size_t end = std::string::npos; // one past the "]"
};

FlagsSpan findFlags(const std::string& text) {
    FlagsSpan span;
    span.begin = text.find(kFileFlagsKey);
    if (span.begin == std::string::npos) return span;
    const size_t close = text.find(']', span.begin);
    if (close != std::string::npos) span.end = close + 1;
    return span;
}

bool parses(const std::string& text) {
    q7::JsonReader reader(false);
    return reader.loadString(text, q7::JsonReader::Report);
}

// The overall index of each entry of a manifest, in the manifest's own order
// (data files, then empty files, then empty directories). A manifest without
// the list holds its files in overall order.
bool overallIndexesOf(const std::string& text, std::vector<uint64_t>* indexes) {
    q7::JsonReader reader(false);
    if (!reader.loadString(text, q7::JsonReader::Silent)) return false;
    indexes->clear();
    (void)reader.document().value("fi", *indexes);
    return true;
}

} // namespace

FileSubTransferHandler::FileSubTransferHandler(std::vector<ManifestMaker::ManifestSet>&& sets,
                                               ManifestMaker::ManifestSet&& completion, unsigned int flags)
    : mManifestSets(std::move(sets)), mCompletionManifest(std::move(completion)), mTransferFlags(flags) {}

Response FileSubTransferHandler::run() {
    reserveSubTransfers(mManifestSets.size());
    for (const ManifestMaker::ManifestSet& set : mManifestSets) {
        Outcome<unsigned long> added = addSubTransfer(set, mTransferFlags);
        if (!added.success()) {
            failTransfer(added.message());
            return Response::fail(added.message(), added.errorType());
        }
    }
    std::vector<ManifestMaker::ManifestSet>().swap(mManifestSets);
    mState = State_SubTransfersAdded;
    return Response();
}

int FileSubTransferHandler::allSubTransfersCompleteSignal() {
    switch (mState) {
    case State_SubTransfersAdded: {
        if (mCompletionManifest.readManifest.empty() || mCompletionManifest.writeManifest.empty()) {
            mState = State_Finished;
            return 0;
        }
        if (mTransferFlags & TransferFlag_SkipFileErrors) updateCompletionManifest();
        // The completion sub-transfer carries no file data of its own.
        const uint32_t flags = mTransferFlags & ~uint32_t(TransferFlag_FileData);
        Outcome<unsigned long> added = addSubTransfer(mCompletionManifest, flags);
        if (added.success()) {
            mState = State_CompletionAdded;
        } else {
            failTransfer(added.message());
            mState = State_Finished;
        }
        return 0;
    }
    case State_CompletionAdded:
        mState = State_Finished;
        return 0;
    default:
        failTransfer("Internal error: unknown transfer state.");
        return 0;
    }
}

void FileSubTransferHandler::updateCompletionManifest() {
    try {
        std::string read = mCompletionManifest.readManifest;
        std::string write = mCompletionManifest.writeManifest;

        const FlagsSpan readSpan = findFlags(read);
        if (readSpan.begin == std::string::npos) {
            Q7_ERROR_DEBUG("Completion read manifest: cannot locate fileFlags.");
            return;
        }
        if (readSpan.end == std::string::npos) {
            Q7_ERROR_DEBUG("Completion read manifest: cannot locate fileFlags ending.");
            return;
        }
        const FlagsSpan writeSpan = findFlags(write);
        if (writeSpan.begin == std::string::npos) {
            Q7_ERROR_DEBUG("Completion write manifest: cannot locate fileFlags.");
            return;
        }
        if (writeSpan.end == std::string::npos) {
            Q7_ERROR_DEBUG("Completion write manifest: cannot locate fileFlags ending.");
            return;
        }

        const uint64_t fileCount = mTransfer->fileCount();
        std::vector<uint32_t> flags(fileCount, 0);
        for (const std::unique_ptr<SenderTransfer>& transfer : mTransfer->transfers()) {
            const std::vector<uint32_t> errors = transfer->fileErrorList();
            const std::vector<uint64_t> indexes = transfer->fileOverallIndexes();
            if (fileCount < errors.size()) {
                Q7_ERROR_DEBUG("Update completion manifest: subtransfer file count is bigger than overall file count.");
                return;
            }
            for (size_t i = 0; i < errors.size(); ++i) {
                // The list has exactly one word per file of the transfer; an
                // index outside it means the sub-transfers and the record
                // disagree, and no merged list can be trusted.
                if (i >= indexes.size() || indexes[i] >= fileCount) {
                    Q7_ERROR_DEBUG("Update completion manifest: subtransfer file index is beyond overall file count.");
                    return;
                }
                flags[indexes[i]] = errors[i];
            }
        }
        if (fileCount == 0) return;

        // The words are collected by overall index, which is the order of the
        // scan; the completion manifest lists its data files first, then its
        // empty files and directories. Each entry takes the word of its own
        // file, or an empty file ahead of a data file in the scan would pass
        // its word on to the wrong file.
        std::vector<uint64_t> order;
        if (!overallIndexesOf(write, &order)) {
            Q7_ERROR_DEBUG("Completion write manifest: cannot read its file indexes.");
            return;
        }
        if (order.empty()) {
            order.resize(flags.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        }
        for (uint64_t index : order) {
            if (index >= fileCount) {
                Q7_ERROR_DEBUG("Update completion manifest: subtransfer file index is beyond overall file count.");
                return;
            }
        }

        q7::json::Writer writer;
        writer.StartObject();
        writer.Key("ff");
        writer.StartArray();
        for (uint64_t index : order) writer.Uint(flags[index]);
        writer.EndArray();
        writer.EndObject();
        const std::string merged = writer.string();
        const FlagsSpan mergedSpan = findFlags(merged);
        const std::string replacement = merged.substr(mergedSpan.begin, mergedSpan.end - mergedSpan.begin);

        read.replace(readSpan.begin, readSpan.end - readSpan.begin, replacement);
        write.replace(writeSpan.begin, writeSpan.end - writeSpan.begin, replacement);

        if (!parses(read)) {
            Q7_ERROR_DEBUG("Failed to parse new read completion manifest.");
            return;
        }
        if (!parses(write)) {
            Q7_ERROR_DEBUG("Failed to parse new write completion manifest.");
            return;
        }
        mCompletionManifest.readManifest = std::move(read);
        mCompletionManifest.writeManifest = std::move(write);
    } catch (const std::exception& error) {
        Q7_ERROR_DEBUG("Failed to update completion manifest: %s", error.what());
    }
}

} // namespace kz
