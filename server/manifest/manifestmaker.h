// Builds manifests from file mappings: scans a user's mappings over local
// directories and S3 buckets into one flat list of entries per source type,
// splits the entries into sets of bounded size and writes the read and write
// manifest texts of every set, plus the completion pair that lists the whole
// transfer. Also the stored forms of a manifest pair and of a maker's
// entries.
//
// Thread safety: filled by one thread (running as the user), read-only
// afterwards; generation reads the entries only and takes no lock.
#pragma once

#include "server/manifest/manifest.h"
#include "server/runtime/response.h"
#include "server/users/user.h"

#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

class ManifestMaker {
public:
    // addFileMappings flag: skip unresolvable sources and unreadable files.
    static constexpr unsigned kSkipErrors = 0x10;

    // One requested mapping.
    struct FileMapping {
        FileMapping() = default;
        FileMapping(std::string sourcePath, std::string destinationPath, std::vector<std::string> includePatterns = {},
                    std::vector<std::string> excludePatterns = {})
            : source(std::move(sourcePath)),
              destination(std::move(destinationPath)),
              includes(std::move(includePatterns)),
              excludes(std::move(excludePatterns)) {}
        std::string source;
        std::string destination;
        std::vector<std::string> includes;
        std::vector<std::string> excludes;
    };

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

    // The sets of a transfer in order, and the completion pair (both texts
    // empty when the transfer has none).
    struct TransferManifest {
        std::vector<ManifestSet> sets;
        ManifestSet completion;
    };

    // ---- Scanning ----------------------------------------------------------
    // Runs on a thread that has the user's identity. symlinkOptions non-zero
    // follows links; manifestFlags kSkipErrors skips what cannot be read.
    bool addFileMappings(const std::vector<FileMapping>& mappings, const boost::intrusive_ptr<User>& user,
                         unsigned symlinkOptions, unsigned manifestFlags, std::string* error);
    // Explicit records, appended unchanged under their source's root type.
    bool addFileData(const std::vector<FileData>& records, const boost::intrusive_ptr<User>& user,
                     std::string* error);

    const std::vector<FileData>& getFiles(SandboxMapping::Path::Type type) const {
        return mFiles[index(type)];
    }
    size_t fileCount(SandboxMapping::Path::Type type) const { return mFiles[index(type)].size(); }
    uint64_t calculateSize() const;

    // Appends without any check (stand-in for callers that build makers
    // directly).
    void appendFile(SandboxMapping::Path::Type type, const FileData& file) {
        mFiles[index(type)].push_back(file);
    }

    // ---- Generating ----------------------------------------------------------
    // splitSize must be greater than 0.
    Outcome<TransferManifest> generateManifests(const std::string& root, const std::string& user,
                                                const std::string& password, const std::string& token,
                                                const std::string& senderUser, const std::string& senderToken,
                                                unsigned manifestFlags, unsigned partFileFlags,
                                                Manifest::OverwriteMode overwriteMode, uint64_t fileTimeResolution,
                                                const std::string& id,
                                                const std::map<std::string, std::string>& userData,
                                                const std::string& staging, uint64_t splitSize) const;
    Outcome<unsigned long> generateFileListManifest(
        TransferManifest* out, const std::string& root, const std::string& user, const std::string& password,
        const std::string& token, const std::string& senderUser, const std::string& senderToken,
        unsigned manifestFlags, unsigned partFileFlags, Manifest::OverwriteMode overwriteMode,
        uint64_t fileTimeResolution,
        const std::string& id, const std::map<std::string, std::string>& userData, const std::string& cancelToken,
        const std::string& staging, uint64_t splitSize) const;

    // Rewrites a write manifest with the blocks a resuming sender starts
    // from: every key of text in key order, then "bi" index, "by"
    // acknowledged and "bn" flushed. False, with out untouched, when text is
    // not a JSON object or a list cannot be written. out may be null.
    static bool addInitialBlockRanges(std::string* out, const std::string& text, uint64_t index,
                                      const BlockRangeList& acknowledged, const BlockRangeList& flushed);

    // 33 random bytes in the friendly base64 form; empty when the random
    // source fails.
    static std::string makeCancelToken();

private:
    friend void operator>>(const q7::JsonNode& node, ManifestMaker& maker);

    static size_t index(SandboxMapping::Path::Type type) { return type == SandboxMapping::Path::S3 ? 1 : 0; }
    static size_t rootIndex(const SandboxPath& path) {
        return path.sandboxRoot != nullptr && path.sandboxRoot->type == SandboxMapping::Path::S3 ? 1 : 0;
    }

    // Why insertFile failed: callers leave out a file whose time cannot be
    // read whatever the flags.
    enum class InsertResult { Ok, MtimeFailed, Failed };

    bool scanDirectory(const SandboxPath& root, const boost::filesystem::path& relative,
                       const boost::filesystem::path& destinationBase, const std::vector<std::string>& includes,
                       const std::vector<std::string>& excludes, const boost::intrusive_ptr<User>& user,
                       unsigned symlinkOptions, std::string* error, CanonicalCache* cache, unsigned manifestFlags,
                       std::vector<std::pair<uint64_t, uint64_t>>& walk);
    InsertResult insertFile(const SandboxPath& path, const boost::filesystem::path& destination,
                            const boost::filesystem::file_status& status, const boost::intrusive_ptr<User>& user,
                            std::string* error, CanonicalCache* cache);
    bool insertDir(const SandboxPath& path, const boost::filesystem::path& destination,
                   const boost::intrusive_ptr<User>& user, std::string* error, CanonicalCache* cache);
    bool recurseS3Object(const SandboxPath& path, const boost::filesystem::path& destination,
                         const boost::intrusive_ptr<User>& user, std::string* error);
    bool processS3Object(const SandboxPath& path, const boost::filesystem::path& destination,
                         const std::string& name, bool isDirectory, uint64_t size, uint64_t mtime,
                         std::string* error);
    // The destination collision check; records the destination on success.
    bool checkCollision(const std::string& destination, bool s3Directory, std::string* error);

    // Indexed by root type: File, then S3.
    std::array<std::vector<FileData>, 2> mFiles;
    std::map<uint64_t, std::string> mDestinationHashes;
};

// The stored form of a manifest pair: null when either text is empty, else
// both texts sealed at rest. A text longer than one sealed piece is stored
// as an array of consecutive sealed pieces.
q7::json::Writer& operator<<(q7::json::Writer& writer, const ManifestMaker::ManifestSet& set);

// Reads one stored manifest pair: both texts are emptied first; a mapping's
// required members "readManifest" and "writeManifest" (a sealed string or an
// array of sealed pieces) are decrypted at rest and kept only when both give
// non-empty texts; any other node leaves the pair empty. Missing or
// mistyped members are reported through the node's throwException.
void operator>>(const q7::JsonNode& node, ManifestMaker::ManifestSet& set);

// The stored form of a maker's entries: seven arrays of equal length.
q7::json::Writer& operator<<(q7::json::Writer& writer, const ManifestMaker& maker);
// Appends the stored entries; malformed input raises the node's exception.
void operator>>(const q7::JsonNode& node, ManifestMaker& maker);

} // namespace kz
