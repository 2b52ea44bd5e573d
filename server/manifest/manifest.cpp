/*
 * Parses a version 3 JSON transfer manifest into a file list. The sender is authenticated, each
 * path is resolved inside a sandbox, and the data files are laid end to end on one byte stream.
 * init loads the text and passes the root map to parse, which calls authenticate, then
 * readFileList and createFullPath for each entry, then insertFile to give each data file its
 * stream position. The three public init variants call clear first. Failures go through fail,
 * which records a message and returns the status code. After a successful parse, lookups map a
 * stream position to a file by binary search and an index to a path, and report block sizes and
 * finality.
 */
#include "server/manifest/manifest.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/Strings.h"

#include <algorithm>
#include <exception>

namespace kz {

namespace {

// Strips spaces, tabs, newlines, vertical tabs, form feeds and carriage returns from both ends. An
// empty or all-whitespace text gives an empty string. Example: " a b\n" becomes "a b".
std::string trimWhiteSpace(const std::string& text) {
    const char* const space = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The authenticated server account, or null when it cannot be had.
boost::intrusive_ptr<User> authedServerAccount(const User::SandboxOverride* sandboxOverride) {
    boost::intrusive_ptr<User> user = sandboxOverride ? User::createAsLocalNoPassword(*sandboxOverride)
                                                      : User::createAsLocalNoPasswordSafe();
    // Authentication is tried only when creation gave a user. Callers check isAuthed themselves.
    if (user) user->auth("");
    return user;
}

} // namespace

Manifest::~Manifest() = default;

// Stores the message as the last error and returns the status unchanged, so a failure can be
// recorded and returned in one statement.
uint32_t Manifest::fail(uint32_t status, const std::string& message) {
    mLastErrorMessage = message;
    return status;
}

// Resets every parsed field. mExpectedRootType -1 means any root kind is accepted, which is the
// value createFullPath tests for.
void Manifest::clear() {
    mType = FileList;
    mLastErrorMessage.clear();
    mFileList.clear();
    mEmptyDirList.clear();
    mEmptyFileList.clear();
    mEmptyFileMtimeList.clear();
    mSize = 0;
    mFileFlagList.clear();
    mFileOverallIndexes.clear();
    mPartFileSuffix.clear();
    mSetIndex = 0;
    mSetSize = 0;
    mStagingPath.reset();
    mRootDir.clear();
    mFlags = 0;
    mPartFileFlags = 0;
    mOverwriteMode = OverwriteSameSize;
    mFileTimeResolutionMicroseconds = 0;
    mTransferId.clear();
    mTransferUserData.clear();
    mCancelToken.clear();
    mExpectedRootType = -1;
    mSeenFileRoot = false;
    mSeenS3Root = false;
    mHasInitialBlockRanges = false;
    mInitialBlockRangeIndex = 0;
    mInitialAcknowledged.clear();
    mInitialFlushed.clear();
    mRpcCommand = RPCCommand();
    mUser.reset();
    mSenderUser.clear();
    mSenderToken.clear();
    mTimestamp = 0;
}

// Example: a mask with Check_Validate and without Check_Strict, plus flags with Flag_NoValidation,
// gives false. Adding Check_Strict gives true whatever the flags are. A mask without
// Check_Validate always gives false.
bool Manifest::shouldValidatePaths(unsigned mask, uint32_t flags) {
    if (!(mask & Check_Validate)) return false;
    if (mask & Check_Strict) return true;
    return !(flags & Flag_NoValidation);
}

// The caller supplies the user, and paths are always validated strictly. User::upgradeThread is
// called both before and after init.
uint32_t Manifest::initWithUser(const std::string& text, const boost::intrusive_ptr<User>& user) {
    clear();
    mUser = user;
    User::upgradeThread();
    const uint32_t status = init(text, Check_Validate | Check_Strict, {}, {}, nullptr);
    User::upgradeThread();
    return status;
}

uint32_t Manifest::initAndAuth(const std::string& text, bool authenticateSender,
                               const UserPasswordCallback& userPasswordCallback, const TokenCallback& tokenCallback,
                               StagingService* staging) {
    // Unlike the other variants, no user is set beforehand, so mUser comes from authenticate or
    // from the staging step in parse.
    clear();
    User::upgradeThread();
    const unsigned mask = authenticateSender ? 61u : 53u;
    const uint32_t status = init(text, mask, userPasswordCallback, tokenCallback, staging);
    User::upgradeThread();
    return status;
}

// With mask 0, authenticate returns after checking that the credential keys exist, staging is
// skipped, and createFullPath joins paths without any sandbox check.
uint32_t Manifest::initNoChecks(const std::string& text, const boost::intrusive_ptr<User>& user) {
    clear();
    mUser = user;
    return init(text, 0, {}, {}, nullptr);
}

// A load that fails or throws becomes Malformed "Failed to load manifest.". Any exception escaping
// parse is caught by the outer try and becomes Malformed, with its text appended. init itself does
// not clear earlier state.
uint32_t Manifest::init(const std::string& text, unsigned mask, const UserPasswordCallback& userPasswordCallback,
                        const TokenCallback& tokenCallback, StagingService* staging) {
    mLastErrorMessage.clear();
    try {
        q7::JsonReader reader(true);
        bool loaded = false;
        try {
            loaded = reader.loadString(text, q7::JsonReader::Silent);
        } catch (const std::exception&) {
            loaded = false;
        }
        if (!loaded) return fail(Malformed, "Failed to load manifest.");
        const q7::JsonNode& root = reader.document();
        if (root.type() != q7::JsonNode::Mapping)
            return fail(Malformed, "Invalid manifest format - root type should be a map.");
        return parse(root, mask, userPasswordCallback, tokenCallback, staging);
    } catch (const std::exception& error) {
        return fail(Malformed, std::string("Failed to parse manifest: ") + error.what());
    }
}

uint32_t Manifest::authenticate(const q7::JsonNode& root, unsigned mask,
                                const UserPasswordCallback& userPasswordCallback,
                                const TokenCallback& tokenCallback, bool* tokenAuthed, TokenData* tokenData) {
    const bool establish = (mask & Check_Authenticate) != 0;
    const bool ownCredentials = (mask & Check_OwnCredentials) != 0;
    std::string token;
    // The token branch runs only when a token callback is given and "k" is a non-empty string.
    // Otherwise the user/password branch runs, and both "u" and "p" must be present.
    if (tokenCallback && root.value("k", token) && !token.empty()) {
        std::string password;
        root.value("p", password);
        // Without Check_Authenticate, only the presence of the keys is checked and mUser stays as
        // it was.
        if (!establish) return Success;
        if (!ownCredentials) {
            // Without Check_OwnCredentials, the sender's credentials are not checked here; the
            // authenticated server account is used instead.
            mUser = authedServerAccount(nullptr);
        } else {
            if (mType == RPC) return fail(Malformed, "Transfer does not support auth tokens.");
            // The callback fills tokenData. tokenAuthed is set only when the user it gives
            // authenticates, and parse later uses that to limit staging to tokenData.stagingName.
            if (tokenCallback(token, password, tokenData)) {
                mUser = tokenData->user;
                if (mUser && mUser->auth("")) *tokenAuthed = true;
            }
        }
    } else {
        std::string userName;
        std::string password;
        if (!root.value("u", userName)) return fail(Malformed, "Failed to retrieve user name.");
        if (!root.value("p", password)) return fail(Malformed, "Failed to retrieve user password.");
        if (!establish) return Success;
        if (!ownCredentials) {
            mUser = authedServerAccount(nullptr);
        } else if (userPasswordCallback && userPasswordCallback(userName, password)) {
            const User::SandboxOverride none;
            mUser = authedServerAccount(&none);
        } else {
            // A password the callback does not accept falls back to creating the named user and
            // authenticating it with that password.
            mUser = User::createAsUser(userName);
            if (mUser) mUser->auth(password);
        }
    }
    // Every branch that establishes a user ends here: a null or unauthenticated user becomes
    // AuthFailure.
    if (!mUser || !mUser->isAuthed()) return fail(AuthFailure, "Auth failed.");
    return Success;
}

// Header scalars stay in locals and reach their members only after every check passes. The user,
// path lists, staging path and initial block ranges are filled as parsing goes, so a failure can
// leave them partly set.
uint32_t Manifest::parse(const q7::JsonNode& root, unsigned mask, const UserPasswordCallback& userPasswordCallback,
                         const TokenCallback& tokenCallback, StagingService* staging) {
    uint32_t version = 0;
    if (!root.value("v", version)) return fail(Malformed, "Failed to retrieve version.");
    if (version != 3) return fail(UnknownVersion, "Unknown manifest version.");

    uint32_t type = FileList;
    root.value("t", type);
    if (type > RPC) return fail(Malformed, "Unknown manifest type.");
    mType = type;

    uint32_t flags = 0;
    // Flags are read from "g", with "f" as the fallback key.
    if (!root.value("g", flags) && !root.value("f", flags)) return fail(Malformed, "Failed to retrieve flags.");

    std::string transferId;
    if (!root.value("id", transferId)) return fail(Malformed, "Failed to retrieve transfer id.");
    // The id names the part-file directory, the backup name and the receive
    // state file: a "/" in it (or none at all) would lead out of them.
    if (transferId.empty() || transferId.find('/') != std::string::npos)
        return fail(Malformed, "Invalid transfer id.");
    root.value("ud", mTransferUserData);

    bool tokenAuthed = false;
    TokenData tokenData;
    if (uint32_t status = authenticate(root, mask, userPasswordCallback, tokenCallback, &tokenAuthed, &tokenData))
        return status;

    // Sender user, sender token and timestamp are optional, and are read only after authentication
    // succeeds.
    root.value("su", mSenderUser);
    root.value("sk", mSenderToken);
    root.value("sm", mTimestamp);

    // An RPC manifest needs "c" and "cp" and ends here, with no file list. A bad one clears all
    // state before failing.
    if (type == RPC) {
        std::string command;
        std::map<std::string, std::string> parameters;
        if (!root.value("c", command) || !root.value("cp", parameters)) {
            clear();
            return fail(Malformed, "Invalid manifest: bad RPC command parameters.");
        }
        mRpcCommand.command = std::move(command);
        mRpcCommand.parameters = std::move(parameters);
        mType = type;
        mFlags = flags;
        mTransferId = transferId;
        return Success;
    }

    root.value("ct", mCancelToken);
    std::string rootDir;
    root.value("r", rootDir);

    std::string stagingName;
    // Staging applies only when Check_Staging is in the mask and "st" is non-empty. A
    // token-authenticated sender must name the staging area granted with its token. On success,
    // mUser becomes the server account sandboxed to the staging path, and Flag_S3OrStaging is
    // added.
    if ((mask & Check_Staging) && root.value("st", stagingName) && !stagingName.empty()) {
        if (!staging) return fail(PathFailure, "Failed to create staging area. No staging manager provided.");
        if (tokenAuthed && stagingName != tokenData.stagingName)
            return fail(PathFailure, "Token authenticated user does not have write permissions to staging area.");
        std::string error;
        mStagingPath = staging->makeStagingPath(stagingName, mUser, &error);
        if (!mStagingPath.valid()) return fail(PathFailure, error);
        User::SandboxOverride sandboxOverride;
        sandboxOverride.path = mStagingPath.path();
        mUser = authedServerAccount(&sandboxOverride);
        flags |= Flag_S3OrStaging;
    }

    uint32_t setIndex = 0;
    uint32_t setSize = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    if (!root.value("i", setIndex)) return fail(Malformed, "Failed to retrieve set index.");
    if (!root.value("ss", setSize)) return fail(Malformed, "Failed to retrieve set size.");
    if (!root.value("s", size)) return fail(Malformed, "Failed to retrieve size.");
    // A completion manifest must declare size 0; the stream size check below is skipped for it.
    if (size != 0 && (flags & Flag_Completion)) return fail(Malformed, "Invalid manifest size.");
    if (!root.value("o", offset)) return fail(Malformed, "Failed to retrieve offset.");

    uint32_t rootType = kAnyRootType;
    root.value("ft", rootType);
    if (rootType != kAnyRootType && rootType != 0 && rootType != 1) return fail(Malformed, "Invalid file type.");
    // Absence of "ft" maps to -1, so createFullPath accepts either root kind.
    mExpectedRootType = rootType == kAnyRootType ? -1 : static_cast<int32_t>(rootType);
    uint64_t timeResolution = 0;
    root.value("fr", timeResolution);

    uint32_t overwriteMode = OverwriteSameSize;
    root.value("ow", overwriteMode);
    if (overwriteMode > OverwriteAlways) return fail(Malformed, "Invalid overwrite mode.");
    uint32_t partFileFlags = 0;
    root.value("pf", partFileFlags);
    std::string suffix;
    // Bit 0 of "pf" turns on part files. insertFile then writes each file into a subdirectory
    // named ".qivpart_<transferId>" beside its final place. This mode is refused with
    // OverwriteSameSize.
    if (partFileFlags & 1) {
        suffix = ".qivpart_" + transferId;
        if (overwriteMode == OverwriteSameSize)
            return fail(Malformed, "Incompatible overwrite mode: cannot use overwrite same size with part files.");
    }

    uint64_t blockRangeIndex = 0;
    // Giving "bi" requires both "by" and "bn", and both range sets must deserialize.
    if (root.value("bi", blockRangeIndex)) {
        const q7::JsonNode* acknowledged = root.find("by");
        const q7::JsonNode* flushed = root.find("bn");
        if (!acknowledged || !flushed) return fail(Malformed, "Initial block ranges partially provided.");
        if (!mInitialAcknowledged.deserialize(*acknowledged) || !mInitialFlushed.deserialize(*flushed))
            return fail(Malformed, "Failed to retreive initial block ranges.");
        mHasInitialBlockRanges = true;
        mInitialBlockRangeIndex = blockRangeIndex;
    }

    const bool validate = shouldValidatePaths(mask, flags);
    // When paths are validated, a user must exist and downgrade its privilege before any path is
    // resolved.
    if (validate && (!mUser || !mUser->downgradePrivilege()))
        return fail(ImpersonationFailure, "Failed to impersonate user.");
    // One cache is shared by every path resolution in this parse.
    CanonicalCache cache;

    std::vector<std::string> names;
    root.value("ed", names);
    // Empty directories are resolved first, then empty files; each name is trimmed of surrounding
    // whitespace.
    if (uint32_t status = readFileList(rootDir, names, &mEmptyDirList, mask, flags, &cache)) return status;

    names.clear();
    root.value("ef", names);
    // A missing "eft" leaves zero mtimes of matching length. A list that is given must match the
    // names in length.
    std::vector<uint64_t> emptyTimes(names.size(), 0);
    root.value("eft", emptyTimes);
    if (emptyTimes.size() != names.size())
        return fail(Malformed, "Number of elements in emptyFiles and emptyFileMtimes are not the same.");
    if (uint32_t status = readFileList(rootDir, names, &mEmptyFileList, mask, flags, &cache)) return status;
    mEmptyFileMtimeList = std::move(emptyTimes);

    std::vector<std::string> paths;
    std::vector<uint64_t> sizes;
    if (!root.value("fp", paths)) return fail(Malformed, "Failed to retrieve non-empty files.");
    if (!root.value("fs", sizes)) return fail(Malformed, "Failed to retrieve file sizes.");
    // "mt" is optional in the same way; a missing list leaves zeros.
    std::vector<uint64_t> times(paths.size(), 0);
    root.value("mt", times);
    if (paths.size() != sizes.size() || paths.size() != times.size())
        return fail(Malformed, "Number of elements in filePaths, fileSizes and fileMtimes are not the same.");

    // Entries count directories, data files and empty files, so 2 directories, 3 files and 1 empty
    // file need at least 6 flags. Longer lists are accepted, and an absent list stays empty.
    const size_t entries = mEmptyDirList.size() + paths.size() + mEmptyFileList.size();
    std::vector<uint32_t> fileFlags;
    if (root.value("ff", fileFlags) && fileFlags.size() < entries)
        return fail(Malformed, "Incorrect number of file flags.");
    std::vector<uint64_t> overallIndexes;
    if (root.value("fi", overallIndexes) && overallIndexes.size() < entries)
        return fail(Malformed, "Incorrect number of file flags.");

    const bool anySplit = std::any_of(fileFlags.begin(), fileFlags.end(),
                                      [](uint32_t f) { return (f & FileFlags_MultipartSplit) != 0; });
    // In backup mode without part files, a single split file refuses the manifest.
    if (overwriteMode == OverwriteBackup && suffix.empty() && anySplit)
        return fail(Malformed, "File backup is not supported with large files unless part files are used.");

    mFileList.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        // Only the first file starts at the manifest offset; the others start at 0. Each file must
        // have bytes left to send: offset 100 on a 100-byte first file fails.
        const uint64_t startOffset = i == 0 ? offset : 0;
        if (startOffset >= sizes[i]) {
            const std::string path = paths[i];
            clear();
            return fail(Malformed, "Invalid manifest: start position of file " + path + " is bigger than the file.");
        }
        // Stream positions must not wrap, or the position lookup's binary
        // search would run over an unordered list.
        if (!mFileList.empty()) {
            const FileData& last = mFileList.back();
            const uint64_t end = last.streamPosition + (last.size - last.startOffset);
            // end is where the previous file stops in the stream. For example, previous position
            // 0, size 10 and start 4 give end 6. Both sums are checked for uint64 wraparound.
            if (end < last.streamPosition || end + (sizes[i] - startOffset) < end) {
                clear();
                return fail(Malformed, "Invalid manifest: file sizes do not match the total manifest size.");
            }
        }
        SandboxPath resolved;
        if (uint32_t status = createFullPath(rootDir, paths[i], &resolved, mask, flags, &cache)) return status;
        insertFile(resolved, suffix, sizes[i], times[i], startOffset);
    }

    // Without data files the stream is empty: a size would send block
    // lookups past the end of the file list.
    if (!(flags & Flag_Completion)) {
        // With no data files, the size must be 0. Otherwise the size must lie after the last
        // file's position and no further than its end. Example: files of 10 and 5 bytes from
        // offset 0 put the last at 10 and ending at 15, so sizes 11 to 15 pass and 16 fails.
        bool sizeMatches = size == 0;
        if (!mFileList.empty()) {
            const FileData& last = mFileList.back();
            sizeMatches = last.streamPosition < size && size <= last.streamPosition + last.size - last.startOffset;
        }
        if (!sizeMatches) {
            clear();
            return fail(Malformed, "Invalid manifest: file sizes do not match the total manifest size.");
        }
    }

    // Any S3-rooted path sets Flag_S3OrStaging. Under Check_NoSplitToS3, any split file is refused
    // first.
    if (mSeenS3Root) {
        if ((mask & Check_NoSplitToS3) && anySplit)
            return fail(Malformed, "File too large to be transfered to its sandbox.");
        flags |= Flag_S3OrStaging;
    }

    // Every check has passed, so the header values are committed.
    mRootDir = std::move(rootDir);
    mSize = size;
    mSetIndex = setIndex;
    mSetSize = setSize;
    mFileFlagList = std::move(fileFlags);
    mFileOverallIndexes = std::move(overallIndexes);
    mFileTimeResolutionMicroseconds = timeResolution;
    mPartFileFlags = partFileFlags;
    mOverwriteMode = overwriteMode;
    mPartFileSuffix = std::move(suffix);
    mType = type;
    mFlags = flags;
    mTransferId = transferId;
    return Success;
}

// Stops at the first failing name, and the names resolved before it stay in out.
uint32_t Manifest::readFileList(const std::string& root, const std::vector<std::string>& names,
                                std::vector<SandboxPath>* out, unsigned mask, uint32_t flags,
                                CanonicalCache* cache) {
    for (const std::string& name : names) {
        SandboxPath resolved;
        if (uint32_t status = createFullPath(root, trimWhiteSpace(name), &resolved, mask, flags, cache))
            return status;
        out->push_back(std::move(resolved));
    }
    return Success;
}

uint32_t Manifest::createFullPath(const std::string& root, const std::string& path, SandboxPath* out,
                                  unsigned mask, uint32_t flags, CanonicalCache* cache) {
    namespace fs = boost::filesystem;
    out->userPath = path;
    // Without validation, the path is re-rooted under root: root "/data" and "/a/b" give
    // "/data/a/b". An empty root keeps the path as given, and the file root is always marked as
    // seen.
    if (!shouldValidatePaths(mask, flags)) {
        if (root.empty()) {
            out->resolvedPath = path;
        } else {
            const fs::path given(path);
            out->resolvedPath = fs::path(root) / given.relative_path();
        }
        mSeenFileRoot = true;
        return Success;
    }

    fs::path joined;
    // With validation, pathCat must accept the join. A user then resolves the path in its sandbox,
    // and strict mode requires the path to exist. Without a user, the joined path is used as it
    // is.
    if (!pathCat(fs::path(root), fs::path(path), &joined))
        return fail(PathFailure, "Root file names are incompatible with destination path: " + path + ".");
    SandboxPath resolved(joined);
    if (mUser) {
        std::string error;
        const User::SandboxPathCheck check = (mask & Check_Strict) ? User::MustExist : User::MayBeMissing;
        // Final links are followed, so a link that leads out of the sandbox
        // is refused rather than written through.
        if (!mUser->sandboxPath(&resolved, &error, cache, check, 1)) return fail(PathFailure, error);
    } else {
        resolved.resolvedPath = joined;
    }

    const SandboxMapping::Path* rootSpec = resolved.sandboxRoot;
    const bool s3 = rootSpec && rootSpec->type == SandboxMapping::Path::S3;
    // A non-empty S3 key must start with '/', and a file path must have a root directory. The root
    // kind must then match "ft" when it was given, and the matching seen flag is set.
    if (s3) {
        const std::string key = resolved.resolvedPath.string();
        if (!key.empty() && key[0] != '/')
            return fail(PathFailure, "Resolved path is not absolute: " + joined.string() + ".");
    } else if (!resolved.resolvedPath.has_root_directory()) {
        return fail(PathFailure, "Resolved path is not absolute: " + joined.string() + ".");
    }
    const int32_t rootType = s3 ? SandboxMapping::Path::S3 : SandboxMapping::Path::File;
    if (mExpectedRootType != -1 && mExpectedRootType != rootType)
        return fail(PathFailure, "Incoming path is not the correct file type.");
    (s3 ? mSeenS3Root : mSeenFileRoot) = true;

    out->resolvedPath = resolved.resolvedPath;
    out->sandboxRoot = rootSpec;
    out->status = resolved.status;
    return Success;
}

void Manifest::insertFile(const SandboxPath& path, const std::string& suffix, uint64_t size, uint64_t mtime,
                          uint64_t startOffset) {
    FileData file;
    file.path = path;
    file.size = size;
    file.mtime = mtime;
    file.startOffset = startOffset;
    // The position follows the previous file's sent bytes: a previous file at 0 with size 10 and
    // start 4 puts this one at 6. The first file keeps FileData's default position.
    if (!mFileList.empty()) {
        const FileData& previous = mFileList.back();
        file.streamPosition = previous.streamPosition + previous.size - previous.startOffset;
    }
    const std::string resolved = path.resolvedPath.string();
    file.pathHash = stringHash64(resolved, kPathHashSeed);
    // With part files, "/dir/f" gets the write path "/dir/<suffix>/f" and its own hash. Otherwise
    // the write path and its hash equal the resolved path's.
    if (suffix.empty()) {
        file.writePath = resolved;
        file.writePathHash = file.pathHash;
    } else {
        const boost::filesystem::path p(resolved);
        file.writePath = p.parent_path().string() + "/" + suffix + "/" + p.filename().string();
        file.writePathHash = stringHash64(file.writePath, kPathHashSeed);
    }
    mFileList.push_back(std::move(file));
}

// Types other than FileList always count as valid. A file list needs at least one data file, empty
// file or empty directory.
bool Manifest::isValid() const {
    if (mType != FileList) return true;
    return !mFileList.empty() || !mEmptyFileList.empty() || !mEmptyDirList.empty();
}

// The stream is cut into 256-byte blocks, and the last block holds the remainder. Example: mSize
// 600 gives blocks of 256, 256 and 88, and block 3 gives 0. mSize 512 gives a last block of 256.
uint32_t Manifest::sizeOfBlock(uint32_t block) const {
    const uint64_t blocks = (mSize + 255) / 256;
    if (block >= blocks) return 0;
    if (block + 1 < blocks) return 256;
    const uint64_t rest = mSize % 256;
    return rest == 0 ? 256 : static_cast<uint32_t>(rest);
}

size_t Manifest::fileDataIndexFromPosition(uint64_t position) const {
    Q7_ASSERT(isValid() && position < mSize);
    // Finds the first file whose last stream byte is at or past position. With files at 0 (6
    // bytes) and at 6 (5 bytes), position 6 skips the first file (last byte 5) and returns index
    // 1. parse keeps every file at least one byte long, so the -1 cannot underflow.
    auto it = std::lower_bound(mFileList.begin(), mFileList.end(), position,
                               [](const FileData& file, uint64_t p) {
                                   return file.streamPosition + file.size - file.startOffset - 1 < p;
                               });
    Q7_ASSERT(it != mFileList.end());
    return static_cast<size_t>(it - mFileList.begin());
}

const Manifest::FileData& Manifest::fileDataFromPosition(uint64_t position) const {
    return mFileList[fileDataIndexFromPosition(position)];
}

uint32_t Manifest::fileFlagsFromIndex(size_t index) const {
    // No flag list means every file's flags are 0.
    if (mFileFlagList.empty()) return 0;
    Q7_ASSERT(index < mFileFlagList.size());
    return mFileFlagList[index];
}

// Indexes run over data files, then empty files, then empty directories. An index past all three
// gives null.
const SandboxPath* Manifest::pathFromIndex(size_t index) const {
    if (index < mFileList.size()) return &mFileList[index].path;
    index -= mFileList.size();
    if (index < mEmptyFileList.size()) return &mEmptyFileList[index];
    index -= mEmptyFileList.size();
    if (index < mEmptyDirList.size()) return &mEmptyDirList[index];
    return nullptr;
}

// Under Flag_CompletionRule, a completion manifest is final. Otherwise only a single-set transfer
// can be final, and it is when it is empty or part files are off. Without the rule, a single-set
// transfer or the completion flag makes it final.
bool Manifest::isFinalTransfer() const {
    const bool completion = (mFlags & Flag_Completion) != 0;
    if (mFlags & Flag_CompletionRule) {
        if (completion) return true;
        if (mSetSize != 1) return false;
        if (mSize == 0) return true;
        return (mPartFileFlags & 1) == 0;
    }
    if (mSetSize == 1) return true;
    return completion;
}

// Part files are handled only when bit 0 of the part-file flags is set. Under the completion rule,
// only a completion manifest handles them.
bool Manifest::shouldHandlePartFiles() const {
    if (!(mPartFileFlags & 1)) return false;
    if (mFlags & Flag_CompletionRule) return (mFlags & Flag_Completion) != 0;
    return true;
}

} // namespace kz
