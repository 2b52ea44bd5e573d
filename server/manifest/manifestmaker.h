// Builds manifests from file mappings. Only the collected entries that the
// runtime reads, the manifest pair record and the reader of its stored form
// exist so far; scanning, manifest generation and the other stored forms are
// added by their owner, and until then entries are added through appendFile.
//
// Thread safety: filled by one thread, read-only afterwards.
#pragma once

#include "server/users/user.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace q7 {
class JsonNode;
}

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

// Reads one stored manifest pair: both texts are emptied first; a mapping's
// required string members "readManifest" and "writeManifest" are decrypted
// at rest and kept only when both give non-empty texts; any other node
// leaves the pair empty. Missing or mistyped members are reported through
// the node's throwException.
void operator>>(const q7::JsonNode& node, ManifestMaker::ManifestSet& set);

} // namespace kz
