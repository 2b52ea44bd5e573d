/*
 * Writes the audit records for manifests. Each public call hands record a lambda that writes the
 * user, an event label and the manifest's entries as a bracketed list. The two send-side records
 * share putManifestSummary, which reads a ManifestData's maker; the receive record reads a parsed
 * Manifest directly.
 */
#include "server/manifest/manifestaudit.h"

#include "server/manifest/manifest.h"

namespace kz::audit {

namespace {

void putManifestSummary(std::ostream& out, const ManifestDataPtr& manifest) {
    // A null manifest, or one without data, writes nothing, so the record ends with whatever text
    // came before the call.
    if (!manifest) return;
    const ManifestManager::ManifestData::Data* data = manifest->data();
    if (!data) return;
    out << "size: " << manifest->totalSize() << " bytes; [";
    bool first = true;
    // File entries come before S3 entries, each written as ['source',size], e.g. ['a',12].
    for (auto type : {SandboxMapping::Path::File, SandboxMapping::Path::S3}) {
        for (const ManifestMaker::FileData& file : data->maker.getFiles(type)) {
            if (!first) out << ", ";
            first = false;
            out << "['";
            putValue(out, file.src);
            out << "'," << file.size << ']';
        }
    }
    out << ']';
}

} // namespace

void createSharedToken(const UserPtr& user, const SharedTokenManager::TokenInfo& info,
                       const ManifestDataPtr& manifest) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << " createSharedToken ";
        putTokenInfo(out, info);
        out << ' ';
        putManifestSummary(out, manifest);
    });
}

void sendTransferCreated(const UserPtr& user, const std::string& transferId, const ManifestDataPtr& manifest) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << " send transfer created (";
        putValue(out, transferId);
        out << ") ";
        putManifestSummary(out, manifest);
    });
}

void recvTransferStarted(const Manifest& manifest) {
    record([&](std::ostream& out) {
        putUser(out, manifest.getUser());
        out << " recv transfer started; size: " << manifest.size() << " bytes; [";
        bool first = true;
        // One flag serves all three loops, so a comma also separates the last data file from the
        // first empty entry.
        auto separate = [&] {
            if (!first) out << ", ";
            first = false;
        };
        for (const Manifest::FileData& file : manifest.fileDataList()) {
            separate();
            out << "['";
            putValue(out, file.path.resolvedPath.string());
            out << "'," << file.size << ']';
        }
        // Empty files and directories are listed by quoted path alone, with no size.
        for (const auto* list : {&manifest.emptyFileList(), &manifest.emptyDirList()}) {
            for (const SandboxPath& path : *list) {
                separate();
                out << '\'';
                putValue(out, path.resolvedPath.string());
                out << '\'';
            }
        }
        out << ']';
    });
}

} // namespace kz::audit
