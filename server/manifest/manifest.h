// A parsed manifest: the file list (or remote command) of one sub-transfer.
//
// Parsing is also validation: with the checks on, every path is resolved in
// the sandbox of the user the sub-transfer runs as (the calling thread takes
// on that user's identity while it does so), the sender is authenticated,
// and counts and sizes are checked against each other. The data files form
// one byte stream; any stream position maps to its file by binary search.
//
// The inline accessors are read by the audit records of the runtime library,
// which does not link this one: keep them inline.
//
// Thread safety: filled by one init on one thread, then only read; readers
// on several threads need no lock.
#pragma once

#include "server/manifest/stagingservice.h"
#include "server/transfer/block.h"
#include "server/users/user.h"

#include "arch/Canonical.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace q7 {
class JsonNode;
}

namespace kz {

class Manifest {
public:
    enum Type : uint32_t {
        FileList = 0,
        RPC = 1,
    };

    enum OverwriteMode : uint32_t {
        OverwriteNever = 0,
        OverwriteSameSize = 1,
        OverwriteBackup = 2,
        OverwriteAlways = 3,
    };

    // Manifest flags ("g").
    enum Flags : uint32_t {
        Flag_NoValidation = 0x1,
        Flag_S3OrStaging = 0x2,
        Flag_Completion = 0x10,
        Flag_CompletionRule = 0x20,
    };

    // File flags ("ff").
    enum FileFlags : uint32_t {
        FileFlags_Executable = 0x1,
        FileFlags_MultipartSplit = 0x2,
    };

    // Check mask bits of init.
    enum Check : unsigned {
        Check_Validate = 0x1,
        Check_Strict = 0x2,
        Check_Authenticate = 0x4,
        Check_OwnCredentials = 0x8,
        Check_Staging = 0x10,
        Check_NoSplitToS3 = 0x20,
    };

    enum Status : uint32_t {
        Success = 0,
        Malformed = 1,
        UnknownVersion = 2,
        PathFailure = 3,
        AuthFailure = 4,
        ImpersonationFailure = 5,
    };

    // The seed of every path and destination hash (the FNV-1a 64-bit offset
    // basis).
    static constexpr uint64_t kPathHashSeed = 0xcbf29ce484222325ull;
    // "ft" when paths of any root type are accepted.
    static constexpr uint32_t kAnyRootType = 4294967295u;

    // One data file of the stream.
    struct FileData {
        FileData() = default;
        // A file filled by hand (no hashes, no write path).
        FileData(const SandboxPath& filePath, uint64_t fileSize, uint64_t fileStartOffset)
            : path(filePath), size(fileSize), startOffset(fileStartOffset) {}

        SandboxPath path;
        // stringHash64 of the resolved path and of the write path.
        uint64_t pathHash = 0;
        // Where the data goes: the resolved path, or with part files
        // d/.qivpart_<id>/name for d/name.
        std::string writePath;
        uint64_t writePathHash = 0;
        uint64_t size = 0;
        // Microseconds since the epoch.
        uint64_t mtime = 0;
        // First byte of the file in this set; 0 except for a split file's
        // later pieces.
        uint64_t startOffset = 0;
        // Position of that byte in the set's stream.
        uint64_t streamPosition = 0;
    };

    struct RPCCommand {
        std::string command;
        std::map<std::string, std::string> parameters;
    };

    // Filled by the token callback.
    struct TokenData {
        boost::intrusive_ptr<User> user;
        std::string stagingName;
    };

    using UserPasswordCallback = std::function<bool(const std::string& user, const std::string& password)>;
    using TokenCallback =
        std::function<bool(const std::string& token, const std::string& password, TokenData* data)>;

    Manifest() = default;
    ~Manifest();
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;

    // Parses text into this object; answers a Status, with the reason in
    // lastErrorMessage on failure. A failed parse leaves the object unusable
    // until it is cleared or parsed again.
    uint32_t init(const std::string& text, unsigned mask, const UserPasswordCallback& userPasswordCallback,
                  const TokenCallback& tokenCallback, StagingService* staging);
    // Sending side: paths resolved in user's sandbox and required to exist.
    // The calling thread is at the server's identity before and after.
    uint32_t initWithUser(const std::string& text, const boost::intrusive_ptr<User>& user);
    // Receiving side: authenticates the sender (or runs as the server's own
    // account when authenticateSender is false) and resolves the paths.
    // The calling thread is at the server's identity before and after.
    uint32_t initAndAuth(const std::string& text, bool authenticateSender,
                         const UserPasswordCallback& userPasswordCallback, const TokenCallback& tokenCallback,
                         StagingService* staging);
    // No authentication, no path resolution, no identity switch.
    uint32_t initNoChecks(const std::string& text, const boost::intrusive_ptr<User>& user);
    void clear();

    static bool shouldValidatePaths(unsigned mask, uint32_t flags);

    // Queries.
    bool isValid() const;
    uint32_t sizeOfBlock(uint32_t block) const;
    // Preconditions: isValid() and position < size() (fatal otherwise).
    size_t fileDataIndexFromPosition(uint64_t position) const;
    const FileData& fileDataFromPosition(uint64_t position) const;
    uint32_t fileFlagsFromIndex(size_t index) const;
    // Entry index over data files, then empty files, then empty
    // directories; null past the end.
    const SandboxPath* pathFromIndex(size_t index) const;
    bool isFinalTransfer() const;
    bool shouldHandlePartFiles() const;
    const BlockRangeList& initialBlockRanges(uint64_t index) const {
        return index == mInitialBlockRangeIndex ? mInitialAcknowledged : mInitialFlushed;
    }

    uint32_t type() const { return mType; }
    const std::string& lastErrorMessage() const { return mLastErrorMessage; }
    const std::vector<FileData>& fileDataList() const { return mFileList; }
    const std::vector<SandboxPath>& emptyDirList() const { return mEmptyDirList; }
    const std::vector<SandboxPath>& emptyFileList() const { return mEmptyFileList; }
    const std::vector<uint64_t>& emptyFileMtimeList() const { return mEmptyFileMtimeList; }
    uint64_t size() const { return mSize; }
    const std::vector<uint32_t>& fileFlagList() const { return mFileFlagList; }
    const std::vector<uint64_t>& fileOverallIndexes() const { return mFileOverallIndexes; }
    const std::string& partFileSuffix() const { return mPartFileSuffix; }
    uint32_t getSetIndex() const { return mSetIndex; }
    uint32_t getSetSize() const { return mSetSize; }
    const std::string& rootDir() const { return mRootDir; }
    uint32_t flags() const { return mFlags; }
    uint32_t partFileFlags() const { return mPartFileFlags; }
    uint32_t overwriteMode() const { return mOverwriteMode; }
    uint64_t fileTimeResolutionMicroseconds() const { return mFileTimeResolutionMicroseconds; }
    const std::string& transferId() const { return mTransferId; }
    const std::map<std::string, std::string>& transferUserData() const { return mTransferUserData; }
    const std::string& cancelToken() const { return mCancelToken; }
    bool hasInitialBlockRanges() const { return mHasInitialBlockRanges; }
    const RPCCommand& rpcCommand() const { return mRpcCommand; }
    boost::intrusive_ptr<User> getUser() const { return mUser; }
    std::string getSenderUser() const { return mSenderUser; }
    std::string getSenderToken() const { return mSenderToken; }
    uint64_t getTimestamp() const { return mTimestamp; }

    // Filling by hand (callers that build a manifest without a text).
    void setUser(const boost::intrusive_ptr<User>& user) { mUser = user; }
    void setSize(uint64_t size) { mSize = size; }
    void appendFileData(const FileData& file) { mFileList.push_back(file); }
    void appendEmptyFile(const SandboxPath& path) { mEmptyFileList.push_back(path); }
    void appendEmptyDir(const SandboxPath& path) { mEmptyDirList.push_back(path); }

private:
    uint32_t fail(uint32_t status, const std::string& message);
    uint32_t parse(const q7::JsonNode& root, unsigned mask, const UserPasswordCallback& userPasswordCallback,
                   const TokenCallback& tokenCallback, StagingService* staging);
    uint32_t authenticate(const q7::JsonNode& root, unsigned mask, const UserPasswordCallback& userPasswordCallback,
                          const TokenCallback& tokenCallback, bool* tokenAuthed, TokenData* tokenData);
    uint32_t readFileList(const std::string& root, const std::vector<std::string>& names,
                          std::vector<SandboxPath>* out, unsigned mask, uint32_t flags, CanonicalCache* cache);
    uint32_t createFullPath(const std::string& root, const std::string& path, SandboxPath* out, unsigned mask,
                            uint32_t flags, CanonicalCache* cache);
    void insertFile(const SandboxPath& path, const std::string& suffix, uint64_t size, uint64_t mtime,
                    uint64_t startOffset);

    uint32_t mType = FileList;
    std::string mLastErrorMessage;
    std::vector<FileData> mFileList;
    std::vector<SandboxPath> mEmptyDirList;
    std::vector<SandboxPath> mEmptyFileList;
    std::vector<uint64_t> mEmptyFileMtimeList;
    uint64_t mSize = 0;
    std::vector<uint32_t> mFileFlagList;
    std::vector<uint64_t> mFileOverallIndexes;
    std::string mPartFileSuffix;
    uint32_t mSetIndex = 0;
    uint32_t mSetSize = 0;
    StagingService::StagingPath mStagingPath;
    std::string mRootDir;
    uint32_t mFlags = 0;
    uint32_t mPartFileFlags = 0;
    uint32_t mOverwriteMode = OverwriteSameSize;
    uint64_t mFileTimeResolutionMicroseconds = 0;
    std::string mTransferId;
    std::map<std::string, std::string> mTransferUserData;
    std::string mCancelToken;
    int32_t mExpectedRootType = -1;
    bool mSeenFileRoot = false;
    bool mSeenS3Root = false;
    bool mHasInitialBlockRanges = false;
    uint64_t mInitialBlockRangeIndex = 0;
    BlockRangeList mInitialAcknowledged;
    BlockRangeList mInitialFlushed;
    RPCCommand mRpcCommand;
    boost::intrusive_ptr<User> mUser;
    std::string mSenderUser;
    std::string mSenderToken;
    uint64_t mTimestamp = 0;
};

} // namespace kz
