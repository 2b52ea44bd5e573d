// Builds manifests from file mappings. Only the collected entries that the
// runtime reads and the manifest pair record exist so far; scanning, manifest
// generation and the stored forms are added by their owner, and until then
// entries are added through appendFile.
//
// Thread safety: filled by one thread, read-only afterwards.
#pragma once

#include "server/user.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kz {

class ManifestMaker {
public:
    // One collected entry: a file with data, an empty file or an empty
    // directory.
    struct FileData {
        // The source path as named in the user's sandbox.
        std::string src;
        std::string dest;
        uint64_t size = 0;
        // Microseconds since the epoch.
        uint64_t mtime = 0;
        bool emptyDir = false;
        uint32_t flags = 0;
    };

    // The read and the write manifest text of one sub-transfer.
    struct ManifestSet {
        std::string readManifest;
        std::string writeManifest;
    };

    const std::vector<FileData>& getFiles(SandboxMapping::Path::Type type) const {
        return mFiles[index(type)];
    }
    size_t fileCount(SandboxMapping::Path::Type type) const { return mFiles[index(type)].size(); }

    void appendFile(SandboxMapping::Path::Type type, const FileData& file) {
        mFiles[index(type)].push_back(file);
    }

private:
    static size_t index(SandboxMapping::Path::Type type) { return type == SandboxMapping::Path::S3 ? 1 : 0; }

    // Indexed by root type: File, then S3.
    std::array<std::vector<FileData>, 2> mFiles;
};

} // namespace kz
