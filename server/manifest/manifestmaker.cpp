/*
 * Collects a transfer's entries into two lists, index 0 for local (File) roots and 1 for S3 roots,
 * and turns them into manifest texts. Entries come from file mappings or from ready records. Local
 * directories are walked recursively and S3 prefixes are listed. Each destination is claimed by
 * its hash in mDestinationHashes, and a later entry with the same hash fails. Generation packs
 * data files into sets of at most splitSize bytes, cutting larger files across sets, and writes
 * for each set a read text of source paths and a write text of destination paths. Pairs are stored
 * sealed at rest, and the collection itself as parallel arrays.
 */
#include "server/manifest/manifestmaker.h"

#include "server/manifest/wildmatch.h"
#include "server/runtime/atrest.h"
#include "server/transfer/objectlisting.h"

#include "arch/Base64.h"
#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Strings.h"
#include "arch/Time.h"

#include <boost/filesystem/operations.hpp>

#include <cryptopp/osrng.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace kz {

namespace fs = boost::filesystem;

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Lets callers pass a null error: the message then goes to the caller's local string and is
// dropped with it.
std::string& target(std::string* error, std::string& local) { return error != nullptr ? *error : local; }

// The admissible types: regular file, directory, symbolic link, unknown.
bool admissible(fs::file_type type) {
    return type == fs::regular_file || type == fs::directory_file || type == fs::symlink_file ||
           type == fs::type_unknown;
}

// The part of a name from its last '.', or empty.
std::string extension(const std::string& name) {
    // For "a.tar.gz" this is ".gz"; for "README" it is empty.
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool hasPartSuffix(const std::string& text) {
    // Each rfind at position 0 is a prefix test. The extension ".qivpart_7" of "data.qivpart_7"
    // matches; "x.qivpart_7.tmp" has the extension ".tmp" and does not.
    return text.rfind(".qivpart_", 0) == 0 || text.rfind(".qivbak_", 0) == 0;
}

bool containsPartSuffix(const std::string& text) {
    // Used on whole paths: a marker in any component matches, so entries under a part or backup
    // directory are caught too.
    return text.find(".qivpart_") != std::string::npos || text.find(".qivbak_") != std::string::npos;
}

// An S3 name that walks through "." or "..": it could leave the mapping's
// destination.
bool hasDotComponent(const std::string& name) {
    // The loop runs while start <= size, so the last component is checked even when it is empty.
    // "a/../b" yields "a", "..", "b" and answers true; "a/b/" yields "a", "b", "" and answers
    // false.
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        const std::string part = name.substr(start, slash - start);
        if (part == "." || part == "..") return true;
        start = slash + 1;
    }
    return false;
}

void stripOneTrailingSlash(std::string& text) {
    if (!text.empty() && text.back() == '/') text.pop_back();
}

} // namespace

bool ManifestMaker::checkCollision(const std::string& destination, bool s3Directory, std::string* error) {
    // Collisions are decided by hash alone, so two different texts with equal keys also fail. An
    // S3 directory's key is fed one more '/' through stringHash64.
    uint64_t key = stringHash64(destination, Manifest::kPathHashSeed);
    if (s3Directory) key = stringHash64('/', key);
    const auto found = mDestinationHashes.find(key);
    if (found != mDestinationHashes.end()) {
        std::string local;
        target(error, local) =
            "Manifest collision '" + destination + "': " + std::to_string(key) + "=" + found->second;
        return false;
    }
    // Only a passing destination is recorded; the first claimant is the one named in the message
    // of any later collision.
    mDestinationHashes.emplace(key, destination);
    return true;
}

uint64_t ManifestMaker::calculateSize() const {
    // Directory entries add 0, since insertDir and processS3Object store them with size 0; records
    // from addFileData count with the sizes they were given.
    uint64_t total = 0;
    for (const auto& list : mFiles) {
        for (const FileData& file : list) total += file.size;
    }
    return total;
}

bool ManifestMaker::addFileMappings(const std::vector<FileMapping>& mappings, const boost::intrusive_ptr<User>& user,
                                    unsigned symlinkOptions, unsigned manifestFlags, std::string* error) {
    std::string local;
    std::string& err = target(error, local);
    // One cache serves the whole call and is shared by every resolution here, in scanDirectory and
    // in insertFile.
    CanonicalCache cache;
    for (const FileMapping& mapping : mappings) {
        SandboxPath source{fs::path(mapping.source)};
        std::string resolveError;
        // Each source must exist in the user's sandbox. With kSkipErrors a source that does not
        // resolve is passed over. On any failure return, entries added by earlier mappings stay.
        if (!user->sandboxPath(&source, &resolveError, &cache, MustExist, symlinkOptions)) {
            if (manifestFlags & kSkipErrors) continue;
            err = resolveError;
            return false;
        }
        // A type outside admissible fails even with kSkipErrors.
        if (!admissible(source.status.type())) {
            err = "File type is not allowed: " + quoted(mapping.source);
            return false;
        }
        // With symlinkOptions 0, a source that is itself a link is left out silently.
        if (symlinkOptions == 0 && source.status.type() == fs::symlink_file) continue;

        // A path with no sandbox root counts as File; roots of a type other than File or S3 are
        // skipped.
        const SandboxMapping::Path::Type type =
            source.sandboxRoot != nullptr ? source.sandboxRoot->type : SandboxMapping::Path::File;
        if (type == SandboxMapping::Path::S3) {
            if (!recurseS3Object(source, fs::path(mapping.destination), user, &err)) return false;
            continue;
        }
        if (type != SandboxMapping::Path::File) continue;

        boost::system::error_code ec;
        fs::file_status status = fs::status(source.resolvedPath, ec);
        // A status error is not reported here: the throwing status call below repeats it and turns
        // it into the message.
        if (!ec && status.type() == fs::directory_file) {
            std::vector<std::pair<uint64_t, uint64_t>> walk;
            // Each mapping starts its own walk, so the loop check only sees directories of this
            // mapping.
            if (!scanDirectory(source, fs::path(), fs::path(mapping.destination), mapping.includes,
                               mapping.excludes, user, symlinkOptions, &err, &cache, manifestFlags, walk)) {
                return false;
            }
            continue;
        }
        try {
            status = fs::status(source.resolvedPath);
        } catch (const fs::filesystem_error& e) {
            err = "Failed to access file: " + e.code().message() + ": " + quoted(mapping.source);
            return false;
        } catch (...) {
            err = "Failed to access file: " + quoted(mapping.source);
            return false;
        }
        // A link's target must itself be admissible: a FIFO behind a link
        // would block the scan at its open.
        if (!admissible(status.type()) || status.type() == fs::symlink_file) {
            err = "File type is not allowed: " + quoted(source.resolvedPath.string());
            return false;
        }
        // Include and exclude patterns are matched against the resolved path, not the user path.
        if (!pathmatch(source.resolvedPath.string(), mapping.includes, mapping.excludes)) continue;
        std::string fileError;
        const InsertResult result =
            insertFile(source, fs::path(mapping.destination), status, user, &fileError, &cache);
        // MtimeFailed comes back before the entry is stored. Such a file is therefore left out
        // without failing the call, even without kSkipErrors.
        if (result == InsertResult::Ok || result == InsertResult::MtimeFailed) continue;
        if (manifestFlags & kSkipErrors) {
            Q7_ERROR("Skipping error file: %s, error: %s", source.resolvedPath.string().c_str(), fileError.c_str());
            continue;
        }
        err = fileError;
        return false;
    }
    return true;
}

// Walks root/relative and then each kept subdirectory in turn, depth first, so a directory's files
// come before its subdirectories' entries. Files go under destinationBase/relative/name. A
// directory that added no entry to its list, counting what its subdirectories added, is stored as
// an empty directory. For example, a directory holding only an empty subdirectory b adds b alone,
// not itself. error must not be null.
bool ManifestMaker::scanDirectory(const SandboxPath& root, const fs::path& relative, const fs::path& destinationBase,
                                  const std::vector<std::string>& includes, const std::vector<std::string>& excludes,
                                  const boost::intrusive_ptr<User>& user, unsigned symlinkOptions,
                                  std::string* error, CanonicalCache* cache, unsigned manifestFlags,
                                  std::vector<std::pair<uint64_t, uint64_t>>& walk) {
    std::string& err = *error;
    const size_t typeIndex = rootIndex(root);
    // noted marks the list length on entry, so the test at the end sees everything this call and
    // its subdirectories added.
    const size_t noted = mFiles[typeIndex].size();

    SandboxPath directory;
    if (!pathCat(root, relative, &directory)) {
        err = "Failed to iterate over directory " + (root.userPath / relative).string();
        return false;
    }
    const std::string userDir = directory.userPath.string();
    try {
        // A directory already on the walk path (a link back to an ancestor)
        // would be walked again at every level.
        struct WalkPop {
            std::vector<std::pair<uint64_t, uint64_t>>& walk;
            size_t size;
            // Restores walk on every exit, whether by return or by throw. Only directories on the
            // current path therefore count, and a directory reached again through a sibling branch
            // is walked, not refused.
            ~WalkPop() { walk.resize(size); }
        } pop{walk, walk.size()};
        struct stat st {};
        // When stat fails, the directory is not recorded and the loop check is skipped for it.
        if (::stat(directory.resolvedPath.c_str(), &st) == 0) {
            // A directory is identified by device and inode, so two links to one directory count
            // as the same walk step.
            const std::pair<uint64_t, uint64_t> id(st.st_dev, st.st_ino);
            if (std::find(walk.begin(), walk.end(), id) != walk.end()) {
                err = std::string("Failed to iterate over directory: ") + std::strerror(ELOOP) + ": " +
                      quoted(userDir);
                return false;
            }
            walk.push_back(id);
        }
        boost::system::error_code ec;
        fs::directory_iterator it(directory.resolvedPath, ec);
        if (ec) {
            err = "Failed to iterate over directory: " + ec.message() + ": " + quoted(userDir);
            return false;
        }
        std::vector<fs::path> subdirectories;
        // increment takes ec, so an iteration error ends the loop and is reported after it.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path entryPath = it->path();
            const std::string name = entryPath.filename().string();
            boost::system::error_code typeError;
            // symlink_status looks at the entry itself, so FIFOs, sockets and devices are dropped
            // before anything follows a link.
            const fs::file_status linkStatus = fs::symlink_status(entryPath, typeError);
            const fs::file_type linkType = linkStatus.type();
            if (!admissible(linkType)) continue;
            if (symlinkOptions == 0 && linkType == fs::symlink_file) continue;

            boost::system::error_code statusError;
            // status follows links, so the checks below see what a link leads to.
            const fs::file_status status = fs::status(entryPath, statusError);
            // A link to nothing has no admissible target: it is left out
            // like the entries below.
            if (statusError == boost::system::errc::no_such_file_or_directory ||
                statusError == boost::system::errc::not_a_directory) {
                continue;
            }
            // Any other status error fails the whole walk, even with kSkipErrors.
            if (statusError) {
                err = "Failed to access file: " + statusError.message() + ": " +
                      quoted((directory.userPath / name).string());
                return false;
            }
            // Hidden names, and names whose extension starts with a part or backup marker, are
            // never collected.
            if (!name.empty() && name[0] == '.') continue;
            if (hasPartSuffix(extension(name))) continue;
            // Only what a link leads to is ever opened: a FIFO, a socket or
            // a missing target is left out like such an entry itself.
            if (status.type() != fs::regular_file && status.type() != fs::directory_file &&
                status.type() != fs::type_unknown) {
                continue;
            }
            if (status.type() == fs::directory_file) {
                // Directories are not entered yet: they are queued and walked after this loop
                // ends. One whose path holds a marker anywhere, or that the patterns refuse, is
                // never entered.
                if (containsPartSuffix(entryPath.string())) continue;
                if (pathmatch(entryPath.string(), includes, excludes)) subdirectories.push_back(relative / name);
                continue;
            }
            fs::path destination;
            // Both paths are built before the pattern test, so a badly formed name fails the walk
            // even when its entry would be excluded.
            if (!pathCat(destinationBase, relative / name, &destination)) {
                err = "Badly formed path: " + (destinationBase / relative / name).string();
                return false;
            }
            SandboxPath file;
            if (!pathCat(directory, fs::path(name), &file)) {
                err = "Badly formed path: " + (directory.userPath / name).string();
                return false;
            }
            if (!pathmatch(entryPath.string(), includes, excludes)) continue;
            std::string fileError;
            const InsertResult result = insertFile(file, destination, status, user, &fileError, cache);
            // As in addFileMappings, a file whose mtime cannot be read is left out without an
            // error.
            if (result == InsertResult::Ok || result == InsertResult::MtimeFailed) continue;
            if (manifestFlags & kSkipErrors) {
                Q7_ERROR("Skipping file: %s, error: %s", entryPath.string().c_str(), fileError.c_str());
                continue;
            }
            err = fileError;
            return false;
        }
        if (ec) {
            err = "Failed to iterate over directory: " + ec.message() + ": " + quoted(userDir);
            return false;
        }
        for (const fs::path& sub : subdirectories) {
            // error, cache and walk are shared with the child, so its message reaches the caller
            // directly.
            if (!scanDirectory(root, sub, destinationBase, includes, excludes, user, symlinkOptions, error, cache,
                               manifestFlags, walk)) {
                return false;
            }
        }
        // Any entry added since noted means this directory is not empty and needs no entry of its
        // own.
        if (mFiles[typeIndex].size() != noted) return true;
        fs::path destination;
        if (!pathCat(destinationBase, relative, &destination)) {
            err = "Badly formed path: " + (destinationBase / relative).string();
            return false;
        }
        return insertDir(directory, destination, user, error, cache);
    } catch (const fs::filesystem_error& e) {
        err = "Failed to enumerate directory: " + e.code().message() + ": " + quoted(userDir);
        return false;
    } catch (...) {
        err = "Failed to enumerate directory " + userDir;
        return false;
    }
}

// Resolves a copy of path again with symlink option 1, opens it for reading to take its size,
// reads its mtime, and only then claims the destination, so a file that cannot be opened leaves no
// hash behind. The executable flag comes from the owner-execute bit of status. Both callers take
// that status with fs::status, so for a link it is the target's. Answers Failed, MtimeFailed with
// nothing stored, or Ok.
ManifestMaker::InsertResult ManifestMaker::insertFile(const SandboxPath& path, const fs::path& destination,
                                                      const fs::file_status& status,
                                                      const boost::intrusive_ptr<User>& user, std::string* error,
                                                      CanonicalCache* cache) {
    std::string& err = *error;
    SandboxPath copy = path;
    if (!user->sandboxPath(&copy, &err, cache, MustExist, 1)) return InsertResult::Failed;
    const std::string userPath = copy.userPath.string();
    File file;
    if (!file.open(copy.resolvedPath, File::kRead, File::kOpenExisting, 0, 0666)) {
        err = "Failed to access file: " + File::getLastErrorMsg() + ": " + quoted(userPath);
        return InsertResult::Failed;
    }
    uint64_t size = 0;
    if (!file.size(&size)) {
        err = "Failed to get file size: " + File::getLastErrorMsg() + ": " + quoted(userPath);
        return InsertResult::Failed;
    }
    uint64_t mtime = 0;
    if (!File::getModifiedTimeUsec(copy.resolvedPath, &mtime)) {
        err = "Failed to get file mtime: " + quoted(userPath);
        return InsertResult::MtimeFailed;
    }
    file.close();
    if (!checkCollision(destination.string(), false, &err)) return InsertResult::Failed;
    const fs::perms perms = status.permissions();
    // perms_not_known gives no execute bit to read, so such a file is not marked executable.
    const bool executable = perms != fs::perms_not_known && (perms & fs::owner_exe) != 0;
    mFiles[rootIndex(copy)].push_back(
        FileData{userPath, destination.string(), size, mtime, false, executable ? uint32_t(Manifest::FileFlags_Executable) : 0u});
    return InsertResult::Ok;
}

// Stores a directory entry with size 0 and flags 0. Unlike insertFile, an unreadable mtime is
// stored as 0 instead of dropping the entry.
bool ManifestMaker::insertDir(const SandboxPath& path, const fs::path& destination,
                              const boost::intrusive_ptr<User>& user, std::string* error, CanonicalCache* cache) {
    SandboxPath copy = path;
    if (!user->sandboxPath(&copy, error, cache, MustExist, 1)) return false;
    uint64_t mtime = 0;
    if (!File::getModifiedTimeUsec(copy.resolvedPath, &mtime)) mtime = 0;
    std::string dest = destination.string();
    // A destination such as "out/dir/" is replaced by its parent_path, so its key carries no
    // trailing slash; a lone "/" stays as it is.
    if (dest.size() > 1 && dest.back() == '/') dest = destination.parent_path().string();
    if (!checkCollision(dest, false, error)) return false;
    mFiles[rootIndex(copy)].push_back(FileData{copy.userPath.string(), dest, 0, mtime, true, 0});
    return true;
}

// Lists every object under the S3 source. Objects are stored as they come; directory markers are
// stored at the end, unless an entry directly inside them was listed.
bool ManifestMaker::recurseS3Object(const SandboxPath& path, const fs::path& destination,
                                    const boost::intrusive_ptr<User>& /*user*/, std::string* error) {
    std::string& err = *error;
    const std::string userPath = path.userPath.string();
    Outcome<s3file::RecursiveFileIterator> created = s3file::RecursiveFileIterator::create(path);
    if (!created.success()) {
        err = "Failed to access file: " + created.message() + ": " + quoted(userPath);
        return false;
    }
    s3file::RecursiveFileIterator& it = created.value();
    const Response begun = it.begin();
    if (!begun.success()) {
        err = "Failed to access file: " + begun.message() + ": " + quoted(userPath);
        return false;
    }
    std::set<std::string> emptyDirs;
    while (!it.isDone()) {
        const std::string name = it.name();
        const std::string source = it.getSourceName();
        // relative is the name with the source prefix cut off; a name shorter than the source
        // yields empty.
        std::string relative = name.size() >= source.size() ? name.substr(source.size()) : std::string();
        // Names that walk through "." or ".." anywhere are left out like
        // names the listing cannot represent.
        if (!it.isNameUnsupported() && !hasDotComponent(relative)) {
            // Markers only become candidates. For objects, the listing's milliseconds times 1000
            // give the microseconds that manifests store, e.g. 2500 becomes 2500000.
            if (it.isNameDir()) {
                stripOneTrailingSlash(relative);
                emptyDirs.insert(relative);
            } else if (!processS3Object(path, destination, relative, false, it.size(),
                                        it.modifedTimeMsSinceEpoch() * 1000, &err)) {
                return false;
            }
            // Any listed entry removes its immediate parent from the candidates. "a/b/c.txt"
            // removes "a/b", and a top-level "x" removes "", the source itself. Only the immediate
            // parent is removed.
            if (!relative.empty()) {
                const size_t slash = relative.rfind('/');
                emptyDirs.erase(slash == std::string::npos ? std::string() : relative.substr(0, slash));
            }
        }
        const Response advanced = it.next();
        if (!advanced.success()) {
            err = "Failed to iterate over directory: " + advanced.message() + ": " + quoted(userPath);
            return false;
        }
    }
    // Candidates come out in set order, sorted by name, after every object of the listing.
    for (const std::string& name : emptyDirs) {
        if (!processS3Object(path, destination, name, true, 0, 0, &err)) return false;
    }
    return true;
}

// Joins name to both the destination and the source's user path and drops one trailing slash from
// each. It then claims the destination with the directory flag. A directory gets size 0 whatever
// size was passed.
bool ManifestMaker::processS3Object(const SandboxPath& path, const fs::path& destination, const std::string& name,
                                    bool isDirectory, uint64_t size, uint64_t mtime, std::string* error) {
    fs::path dest;
    if (!pathCat(destination, fs::path(name), &dest)) {
        *error = "Failed to create destination path: " + name;
        return false;
    }
    fs::path src;
    if (!pathCat(path.userPath, fs::path(name), &src)) {
        *error = "Failed to create source path: " + name;
        return false;
    }
    std::string destText = dest.string();
    std::string srcText = src.string();
    stripOneTrailingSlash(destText);
    stripOneTrailingSlash(srcText);
    if (!checkCollision(destText, isDirectory, error)) return false;
    mFiles[rootIndex(path)].push_back(
        FileData{srcText, destText, isDirectory ? 0 : size, mtime, isDirectory, 0});
    return true;
}

// Takes ready records as they are and checks only their destinations. A record whose source lies
// under an S3 sandbox root goes to list 1. Any other record goes to list 0, including one whose
// root cannot be found. Records before a collision stay added.
bool ManifestMaker::addFileData(const std::vector<FileData>& records, const boost::intrusive_ptr<User>& user,
                                std::string* error) {
    std::string local;
    std::string& err = target(error, local);
    for (const FileData& record : records) {
        if (!checkCollision(record.dest, false, &err)) return false;
        const SandboxMapping::Path* root = nullptr;
        std::string ignored;
        const bool found = user->getSandboxFromPath(&root, fs::path(record.src), &ignored);
        const size_t i = found && root != nullptr && root->type == SandboxMapping::Path::S3 ? 1 : 0;
        mFiles[i].push_back(record);
    }
    return true;
}

// ---- Generating ------------------------------------------------------------

std::string ManifestMaker::makeCancelToken() {
    // 33 is a multiple of 3, so the base64 text has no padding characters.
    uint8_t bytes[33];
    try {
        CryptoPP::OS_GenerateRandomBlock(false, bytes, sizeof(bytes));
    } catch (const CryptoPP::OS_RNG_Err&) {
        // On RNG failure the token is empty, and every text of the transfer then carries an empty
        // "ct".
        return std::string();
    }
    std::string token;
    q7::base64_encode_friendly(bytes, sizeof(bytes), token);
    return token;
}

Outcome<ManifestMaker::TransferManifest> ManifestMaker::generateManifests(
    const std::string& root, const std::string& user, const std::string& password, const std::string& token,
    const std::string& senderUser, const std::string& senderToken, unsigned manifestFlags, unsigned partFileFlags,
    Manifest::OverwriteMode overwriteMode, uint64_t fileTimeResolution, const std::string& id,
    const std::map<std::string, std::string>& userData, const std::string& staging, uint64_t splitSize) const {
    // One cancel token, made before any set, is shared by every set and by the completion pair.
    const std::string cancelToken = makeCancelToken();
    TransferManifest manifest;
    const Outcome<unsigned long> result = generateFileListManifest(
        &manifest, root, user, password, token, senderUser, senderToken, manifestFlags, partFileFlags,
        overwriteMode, fileTimeResolution, id, userData, cancelToken, staging, splitSize);
    if (!result.success()) return Outcome<TransferManifest>::fail(result.message(), result.errorType());
    return Outcome<TransferManifest>(std::move(manifest));
}

namespace {

// One collected entry as generation sees it: the entry, its overall index
// and its flags with the split bit.
struct Entry {
    // Points into the maker's lists, which this const generation leaves untouched while entries
    // are in use.
    const ManifestMaker::FileData* file;
    // Position in the collection. File entries are numbered first, so the first S3 entry's index
    // equals the File list's length.
    uint64_t index;
    uint32_t flags;
};

// A set under construction; entries point into the collection, paths are
// copied only into the text.
struct SetDraft {
    // 0 or 1 for a packed set, kAnyRootType for the completion pair's full list; written as "ft".
    uint32_t type = 0;
    // Bytes of data the set carries, at most splitSize; written as "s".
    uint64_t size = 0;
    // Offset within the set's first data file where the set begins. It is nonzero only when that
    // file was cut across sets; written as "o".
    uint64_t offset = 0;
    std::vector<const Entry*> data;
    std::vector<const Entry*> emptyFiles;
    std::vector<const Entry*> emptyDirs;
};

// Holds references to generateFileListManifest's arguments, so it must not outlive that call.
// generated is the one timestamp written as "sm" into every write text.
struct Common {
    const std::string& root;
    const std::string& user;
    const std::string& password;
    const std::string& token;
    const std::string& senderUser;
    const std::string& senderToken;
    unsigned partFileFlags;
    Manifest::OverwriteMode overwriteMode;
    uint64_t fileTimeResolution;
    const std::string& id;
    const std::map<std::string, std::string>& userData;
    const std::string& cancelToken;
    const std::string& staging;
    uint64_t generated;
};

void key(q7::json::Writer& w, const char* name) { w.Key(name); }

void stringValue(q7::json::Writer& w, const std::string& text) {
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Writes one number per data entry, then, with withEmpties, one per empty file and one per empty
// directory. This is the order in which a parsed Manifest indexes its entries.
template <typename Fn>
void numberArray(q7::json::Writer& w, const char* name, const SetDraft& set, bool withEmpties, Fn fn) {
    key(w, name);
    w.StartArray();
    for (const Entry* e : set.data) w.Uint64(fn(*e));
    if (withEmpties) {
        for (const Entry* e : set.emptyFiles) w.Uint64(fn(*e));
        for (const Entry* e : set.emptyDirs) w.Uint64(fn(*e));
    }
    w.EndArray();
}

template <typename Fn>
void stringArray(q7::json::Writer& w, const char* name, const std::vector<const Entry*>& entries, Fn fn) {
    key(w, name);
    w.StartArray();
    for (const Entry* e : entries) stringValue(w, fn(*e));
    w.EndArray();
}

// Writes the keys that both texts share, in their fixed order.
void writeCommon(q7::json::Writer& w, const Common& c, unsigned flags, uint32_t setIndex, uint32_t setCount,
                 const SetDraft& set) {
    // Every text is version 3. "f" carries only bit 0 of flags, while "g" carries all flags with
    // Flag_CompletionRule always added.
    key(w, "v");
    w.Uint(3);
    key(w, "f");
    w.Uint(flags & 1);
    key(w, "g");
    w.Uint(flags | Manifest::Flag_CompletionRule);
    key(w, "id");
    stringValue(w, c.id);
    key(w, "u");
    stringValue(w, c.user);
    key(w, "p");
    stringValue(w, c.password);
    key(w, "k");
    stringValue(w, c.token);
    key(w, "t");
    w.Uint(0);
    key(w, "i");
    w.Uint(setIndex);
    key(w, "ss");
    w.Uint(setCount);
    key(w, "s");
    w.Uint64(set.size);
    key(w, "o");
    w.Uint64(set.offset);
    // Sizes and mtimes cover data files only; flags and overall indexes cover data files, empty
    // files and empty directories.
    numberArray(w, "fs", set, false, [](const Entry& e) { return e.file->size; });
    numberArray(w, "mt", set, false, [](const Entry& e) { return e.file->mtime; });
    numberArray(w, "ff", set, true, [](const Entry& e) { return uint64_t(e.flags); });
    numberArray(w, "fi", set, true, [](const Entry& e) { return e.index; });
    key(w, "ud");
    w.StartObject();
    for (const auto& [name, value] : c.userData) {
        w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        stringValue(w, value);
    }
    w.EndObject();
    key(w, "ct");
    stringValue(w, c.cancelToken);
}

// After the shared keys, the read text gets source paths and "ft". The write text gets destination
// paths, root, sender, empties with their mtimes, staging and the write options. Empty files and
// directories therefore appear only in the write text.
ManifestMaker::ManifestSet writePair(const Common& c, unsigned flags, uint32_t setIndex, uint32_t setCount,
                                     const SetDraft& set) {
    q7::json::Writer read;
    q7::json::Writer write;
    read.StartObject();
    write.StartObject();
    writeCommon(read, c, flags, setIndex, setCount, set);
    writeCommon(write, c, flags, setIndex, setCount, set);

    stringArray(read, "fp", set.data, [](const Entry& e) -> const std::string& { return e.file->src; });
    key(read, "ft");
    read.Uint(set.type);
    read.EndObject();

    stringArray(write, "fp", set.data, [](const Entry& e) -> const std::string& { return e.file->dest; });
    key(write, "r");
    stringValue(write, c.root);
    key(write, "su");
    stringValue(write, c.senderUser);
    key(write, "sk");
    stringValue(write, c.senderToken);
    key(write, "sm");
    write.Uint64(c.generated);
    stringArray(write, "ef", set.emptyFiles, [](const Entry& e) -> const std::string& { return e.file->dest; });
    key(write, "eft");
    write.StartArray();
    for (const Entry* e : set.emptyFiles) write.Uint64(e->file->mtime);
    write.EndArray();
    stringArray(write, "ed", set.emptyDirs, [](const Entry& e) -> const std::string& { return e.file->dest; });
    key(write, "st");
    stringValue(write, c.staging);
    key(write, "ow");
    write.Uint(c.overwriteMode);
    key(write, "fr");
    write.Uint64(c.fileTimeResolution);
    key(write, "pf");
    write.Uint(c.partFileFlags);
    write.EndObject();
    return ManifestMaker::ManifestSet{read.string(), write.string()};
}

} // namespace

Outcome<unsigned long> ManifestMaker::generateFileListManifest(
    TransferManifest* out, const std::string& root, const std::string& user, const std::string& password,
    const std::string& token, const std::string& senderUser, const std::string& senderToken,
    unsigned manifestFlags, unsigned partFileFlags, Manifest::OverwriteMode overwriteMode,
    uint64_t fileTimeResolution, const std::string& id, const std::map<std::string, std::string>& userData,
    const std::string& cancelToken,
    const std::string& staging, uint64_t splitSize) const {
    // With no entry in either list, nothing is generated and out is untouched.
    if (mFiles[0].empty() && mFiles[1].empty()) {
        return Outcome<unsigned long>::fail("Cannot generate manifest: no files specified.", OperationFailed);
    }

    // Collection, in overall order: File entries, then S3 entries.
    std::vector<Entry> entries;
    entries.reserve(mFiles[0].size() + mFiles[1].size());
    // ranges[t] holds the half-open span of list t within entries.
    std::array<std::pair<size_t, size_t>, 2> ranges{};
    uint64_t total = 0;
    for (size_t t = 0; t < 2; ++t) {
        ranges[t].first = entries.size();
        for (const FileData& file : mFiles[t]) {
            uint32_t flags = file.flags;
            // A file larger than splitSize is marked as split. With splitSize 100, a 250-byte file
            // gets FileFlags_MultipartSplit and a 100-byte one does not.
            if (!file.emptyDir && file.size > splitSize) flags |= Manifest::FileFlags_MultipartSplit;
            entries.push_back(Entry{&file, entries.size(), flags});
            if (!file.emptyDir) total += file.size;
        }
        ranges[t].second = entries.size();
    }
    // The full list, for the completion pair.
    SetDraft full;
    // The completion pair lists every entry of both types and accepts paths of any root type.
    full.type = Manifest::kAnyRootType;
    for (const Entry& e : entries) {
        if (e.file->emptyDir) {
            full.emptyDirs.push_back(&e);
        } else if (e.file->size == 0) {
            full.emptyFiles.push_back(&e);
        } else {
            full.data.push_back(&e);
        }
    }

    std::vector<SetDraft> sets;
    for (uint32_t t = 0; t < 2; ++t) {
        // A type with no entries gets no set. A type with only empty entries still gets one set,
        // of size 0.
        if (ranges[t].first == ranges[t].second) continue;
        const size_t first = sets.size();
        auto openSet = [&](uint64_t offset) {
            SetDraft set;
            set.type = t;
            set.offset = offset;
            sets.push_back(std::move(set));
        };
        openSet(0);
        std::vector<const Entry*> unplaced;
        for (size_t i = ranges[t].first; i < ranges[t].second; ++i) {
            const Entry& e = entries[i];
            // Only files with data are packed; empty files and directories go to the type's first
            // set afterwards.
            if (!e.file->emptyDir && e.file->size > 0) unplaced.push_back(&e);
        }
        size_t remaining = unplaced.size();
        // Each pass walks the waiting files in order. A file of at most splitSize that would
        // overflow the current set waits for a later pass; a larger file goes in at once and is
        // cut into set-filling pieces. With splitSize 100 and files 60, 50, 30, 250: pass one puts
        // 60, 30 and the first 10 bytes of 250 in set 0, bytes 10-110 in set 1, 110-210 in set 2
        // and the last 40 in set 3. Pass two adds the 50 to set 3, making it 90.
        while (remaining > 0) {
            bool placedAny = false;
            for (const Entry*& slot : unplaced) {
                if (slot == nullptr) continue;
                const uint64_t w = slot->file->size;
                if (w <= splitSize && sets.back().size + w > splitSize) continue;
                uint64_t placed = 0;
                for (;;) {
                    SetDraft& set = sets.back();
                    set.data.push_back(slot);
                    // end is where the rest of the file would end in this set; placed counts the
                    // bytes already put into earlier sets.
                    const uint64_t end = set.size + w - placed;
                    if (end < splitSize) {
                        set.size = end;
                        break;
                    }
                    if (end == splitSize) {
                        set.size = splitSize;
                        // A file ending exactly at the limit closes the set. A new set opens only
                        // when another file still waits; remaining still counts this one.
                        if (remaining > 1) openSet(0);
                        break;
                    }
                    // The set is filled up, and the new set's offset is how far into the file it
                    // begins: 10 after a set that already held 90 bytes with splitSize 100.
                    placed += splitSize - set.size;
                    set.size = splitSize;
                    openSet(placed);
                }
                slot = nullptr;
                --remaining;
                placedAny = true;
            }
            // A pass that placed nothing means every waiting file fits whole but not in the
            // current set, so a fresh set opens. With 90 bytes in the set and 50 waiting, the 50
            // goes to the new set.
            if (remaining > 0 && !placedAny) openSet(0);
        }
        SetDraft& firstSet = sets[first];
        for (size_t i = ranges[t].first; i < ranges[t].second; ++i) {
            const Entry& e = entries[i];
            if (e.file->emptyDir) {
                firstSet.emptyDirs.push_back(&e);
            } else if (e.file->size == 0) {
                firstSet.emptyFiles.push_back(&e);
            }
        }
    }

    const Common common{root,          user, password, token,       senderUser,
                        senderToken,   partFileFlags,  overwriteMode, fileTimeResolution,
                        id,            userData,       cancelToken, staging,
                        getTimeMicrosecondsSinceEpoch()};
    const uint32_t count = static_cast<uint32_t>(sets.size());
    // Set indexes run over both types, File sets first and then S3 sets, each numbered out of the
    // total count.
    for (uint32_t i = 0; i < count; ++i) out->sets.push_back(writePair(common, manifestFlags, i, count, sets[i]));
    // The completion pair is made when there is more than one set, or when there is data and bit 0
    // of partFileFlags is set. It carries Flag_Completion and an index equal to count. Its "s" and
    // "o" are 0, while its "fs" lists every data size. Otherwise it is an empty pair, which
    // operator<< stores as null.
    if (count > 1 || (total != 0 && (partFileFlags & 1) != 0)) {
        out->completion = writePair(common, manifestFlags | Manifest::Flag_Completion, count, count, full);
    } else {
        out->completion = ManifestSet{};
    }
    return Outcome<unsigned long>(count);
}

// Rewrites text with index, acknowledged and flushed as "bi", "by" and "bn", keeping every other
// member. It answers false, with out untouched, when the text does not parse, is not an object, a
// range list does not serialize, or anything throws. With a null out it only reports whether all
// this succeeds.
bool ManifestMaker::addInitialBlockRanges(std::string* out, const std::string& text, uint64_t index,
                                          const BlockRangeList& acknowledged, const BlockRangeList& flushed) {
    try {
        q7::JsonReader reader(true);
        if (!reader.loadString(text, q7::JsonReader::Silent)) return false;
        const q7::JsonNode& root = reader.document();
        if (root.type() != q7::JsonNode::Mapping) return false;
        q7::json::Writer writer;
        writer.StartObject();
        // The tree keeps its members in key order. Ranges of an earlier
        // resume give way to the new ones: a second "bi" would make the
        // text's meaning depend on which duplicate a reader keeps.
        for (const auto& [name, value] : root.members()) {
            if (name == "bi" || name == "by" || name == "bn") continue;
            writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
            writer.write(*value);
        }
        writer.Key("bi");
        writer.Uint64(index);
        writer.Key("by");
        if (!acknowledged.serialize(writer)) return false;
        writer.Key("bn");
        if (!flushed.serialize(writer)) return false;
        writer.EndObject();
        if (out != nullptr) *out = writer.string();
        return true;
    } catch (...) {
        return false;
    }
}

// ---- Stored forms ----------------------------------------------------------

namespace {

// Seals a text in consecutive pieces of at most one sealable plaintext each.
// One piece is stored as a string, more as an array; false when any piece
// fails.
bool writeSealed(q7::json::Writer& writer, const char* name, const std::string& text) {
    std::vector<std::string> pieces;
    // With kMaxAtRestPlaintextBytes as N, a text of 2.5 N bytes is sealed as two full pieces and
    // one half piece, stored as an array of three.
    for (size_t start = 0; start < text.size(); start += kMaxAtRestPlaintextBytes) {
        std::string sealedPiece;
        // Returns before the key is written, so a failed text leaves no member at all.
        if (!encryptAtRest(text.substr(start, kMaxAtRestPlaintextBytes), sealedPiece)) return false;
        pieces.push_back(std::move(sealedPiece));
    }
    writer.Key(name);
    // An empty text makes no pieces and would be written as an empty array; operator<< never
    // passes one.
    if (pieces.size() == 1) {
        stringValue(writer, pieces[0]);
    } else {
        writer.StartArray();
        for (const std::string& piece : pieces) stringValue(writer, piece);
        writer.EndArray();
    }
    return true;
}

// Reads a sealed string or an array of sealed pieces; false when a piece
// does not decrypt.
bool readSealed(const q7::JsonNode& node, const std::string& name, std::string& out) {
    out.clear();
    // Pieces are decrypted in order and joined, which undoes writeSealed's split. One failing
    // piece fails the whole text, and out then holds the pieces before it.
    if (node[name].type() == q7::JsonNode::Sequence) {
        std::vector<std::string> pieces;
        node.requiredValue(name, pieces);
        for (const std::string& piece : pieces) {
            std::string text;
            if (!decryptAtRest(piece, text)) return false;
            out += text;
        }
        return true;
    }
    std::string stored;
    node.requiredValue(name, stored);
    return decryptAtRest(stored, out);
}

} // namespace

q7::json::Writer& operator<<(q7::json::Writer& writer, const ManifestMaker::ManifestSet& set) {
    // A pair missing either text, such as the empty completion pair, is stored as null.
    if (set.readManifest.empty() || set.writeManifest.empty()) {
        writer.Null();
        return writer;
    }
    writer.StartObject();
    // A text that cannot be sealed is left out: never stored in clear.
    writeSealed(writer, "readManifest", set.readManifest);
    writeSealed(writer, "writeManifest", set.writeManifest);
    writer.EndObject();
    return writer;
}

void operator>>(const q7::JsonNode& node, ManifestMaker::ManifestSet& set) {
    // Cleared first, so every early return below leaves an empty pair, the same value that
    // operator<< stores as null.
    set.readManifest.clear();
    set.writeManifest.clear();
    if (node.type() != q7::JsonNode::Mapping) return;
    // Both members are required before anything is decrypted.
    if (node["readManifest"].type() != q7::JsonNode::Sequence) {
        std::string probe;
        node.requiredValue("readManifest", probe);
    }
    if (node["writeManifest"].type() != q7::JsonNode::Sequence) {
        std::string probe;
        node.requiredValue("writeManifest", probe);
    }
    // A text that does not decrypt (another secret, a damaged file) makes the
    // whole pair absent rather than half a transfer.
    std::string readText;
    std::string writeText;
    if (!readSealed(node, "readManifest", readText) || !readSealed(node, "writeManifest", writeText)) return;
    if (readText.empty() || writeText.empty()) return;
    set.readManifest = std::move(readText);
    set.writeManifest = std::move(writeText);
}

// Stores the collection as parallel arrays, File entries before S3 entries. "fileTypes" tells, for
// each position, which list the entry came from, and operator>> reads this form back.
q7::json::Writer& operator<<(q7::json::Writer& writer, const ManifestMaker& maker) {
    const auto& local = maker.getFiles(SandboxMapping::Path::File);
    const auto& s3 = maker.getFiles(SandboxMapping::Path::S3);
    auto each = [&](auto fn) {
        writer.StartArray();
        for (const auto& f : local) fn(f);
        for (const auto& f : s3) fn(f);
        writer.EndArray();
    };
    writer.StartObject();
    writer.Key("src");
    each([&](const ManifestMaker::FileData& f) { stringValue(writer, f.src); });
    writer.Key("dest");
    each([&](const ManifestMaker::FileData& f) { stringValue(writer, f.dest); });
    writer.Key("size");
    each([&](const ManifestMaker::FileData& f) { writer.Uint64(f.size); });
    writer.Key("mtime");
    each([&](const ManifestMaker::FileData& f) { writer.Uint64(f.mtime); });
    writer.Key("emptyDir");
    each([&](const ManifestMaker::FileData& f) { writer.Uint(f.emptyDir ? 1 : 0); });
    writer.Key("flags");
    each([&](const ManifestMaker::FileData& f) { writer.Uint(f.flags); });
    writer.Key("fileTypes");
    writer.StartArray();
    for (size_t i = 0; i < local.size(); ++i) writer.Uint(0);
    for (size_t i = 0; i < s3.size(); ++i) writer.Uint(1);
    writer.EndArray();
    writer.EndObject();
    return writer;
}

// Appends the stored entries to the lists already in maker, using "fileTypes" to pick list 0 or 1.
// src, dest, size and emptyDir are required. Every array must have as many items as src, and every
// type must be 0 or 1; both rules are checked before any entry is added.
void operator>>(const q7::JsonNode& node, ManifestMaker& maker) {
    std::vector<std::string> src;
    std::vector<std::string> dest;
    std::vector<uint64_t> size;
    std::vector<int64_t> emptyDir;
    node.requiredValue("src", src);
    node.requiredValue("dest", dest);
    node.requiredValue("size", size);
    node.requiredValue("emptyDir", emptyDir);
    const size_t n = src.size();
    // Pre-filled with n zeros before value reads them; each must still have n items afterwards.
    std::vector<uint64_t> mtime(n, 0);
    std::vector<uint32_t> flags(n, 0);
    std::vector<int64_t> types(n, 0);
    node.value("mtime", mtime);
    node.value("flags", flags);
    node.value("fileTypes", types);
    if (dest.size() != n || size.size() != n || emptyDir.size() != n || mtime.size() != n || flags.size() != n ||
        types.size() != n) {
        node.throwException("mismatched sequence lengths", q7::JsonNode::Runtime);
        return;
    }
    for (int64_t type : types) {
        if (type != 0 && type != 1) {
            node.throwException("invalid file type", q7::JsonNode::Runtime);
            return;
        }
    }
    for (size_t k = 0; k < n; ++k) {
        ManifestMaker::FileData entry;
        entry.src = src[k];
        entry.dest = dest[k];
        entry.mtime = mtime[k];
        entry.emptyDir = emptyDir[k] != 0;
        // A directory keeps size 0 and flags 0 whatever the stored arrays hold.
        if (!entry.emptyDir) {
            entry.size = size[k];
            entry.flags = flags[k];
        }
        maker.mFiles[types[k]].push_back(std::move(entry));
    }
}

} // namespace kz
