/*
 * Answers directory-browsing requests against the local disk: the status of one path, a
 * directory's entries, a user's roots, the total size of a tree, and new files of a given size.
 * Directory entries are read by name against an open directory descriptor, first without following
 * links to learn whether an entry is a link, then following it for the target's details.
 * fillTimesAndAccess and featureBits fill the fields shared by every entry. ls starts from
 * file_stat on the requested path, and only then chooses between a one-entry answer and reading
 * the directory. operator<< writes the resulting FileListing as a JSON array or as base64 of
 * pipe-separated lines, and every failure goes through fail.
 */
#include "server/transfer/filelisting.h"

#include "server/transfer/filesystem.h"
#include "server/transfer/filesystem_internal.h"
#include "server/users/sandbox.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/syncfoldermanager.h"
#include "server/users/user.h"

#include "apiclient/jsontext.h"
#include "arch/Base64.h"
#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/JsonWriter.h"

#include <boost/system/system_error.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

namespace kz {

namespace fs = boost::filesystem;
using tidewheel::jsontext::putMember;

namespace {

// Returned as the error text when ls or du sees the cancel flag set between entries.
constexpr const char* kCanceled = "Operation canceled";

// Lets each failure path be written as "return fail(error, text);": the text is stored only
// through a non-null pointer, and the result is always false.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// The DEBUG lines name the caller's error text, which is absent when the
// caller passed none.
const char* messageOf(const std::string* error) {
    return error ? error->c_str() : "no message";
}

// Appended to error texts to name the user-visible path; for example, quoted("/a") gives `: "/a"`.
std::string quoted(const std::string& text) {
    return ": \"" + text + "\"";
}

// Maps an errno value to the generic category's text, which every "Failed to ..." message below
// uses.
std::string systemText(int code) {
    return std::generic_category().message(code);
}

// Closes the directory when the handle leaves scope, so every early return in ls and du releases
// its descriptor.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Bit 1 is set when SharedTokenManager::isSharedFolder accepts the path and bit 2 when
// SyncFolderManager::isWatchedFolder does, so a path both accept gives 3. Callers ask for these
// bits only for directories.
uint16_t featureBits(const std::string& localPath) {
    uint16_t bits = 0;
    if (SharedTokenManager::isSharedFolder(localPath)) bits |= 1;
    if (SyncFolderManager::isWatchedFolder(localPath)) bits |= 2;
    return bits;
}

// Times and access from a status that followed links. Seconds are truncated
// toward zero (a status keeps times before 1970 as a negative second and a
// positive fraction); mtimeus deliberately carries no fraction.
void fillTimesAndAccess(const struct stat& status, Stat& entry) {
    // Example: a time 1.5 seconds before 1970 is stored as tv_sec -2 and tv_nsec 500000000, and
    // the increment yields -1.
    int64_t seconds = status.st_mtim.tv_sec;
    if (seconds < 0 && status.st_mtim.tv_nsec > 0) ++seconds;
    entry.mtime = seconds;
    entry.mtimeus = static_cast<uint64_t>(seconds) * 1000000u;
    // Owner or group: the listing tells what the user's kind of account may
    // do, not what "others" may.
    int32_t access = 0;
    // Each mask tests the owner and group bits together. For example, mode 0640 gives read (4) and
    // write (2), so access 6, while mode 0004 gives 0.
    if (status.st_mode & 0440) access |= 4;
    if (status.st_mode & 0220) access |= 2;
    if (status.st_mode & 0110) access |= 1;
    entry.access = access;
}

// Part files being received and kept previous versions are not shown. The
// extension starts at the last "." that is not the name's first character.
bool isHiddenTransferName(const char* name) {
    // Example: "a.qivpart_3" is hidden. ".qivbak_x" is not, because its only dot is the first
    // character. "a.qivpart" is not either, because it lacks the underscore.
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name) return false;
    return std::strncmp(dot, ".qivpart_", 9) == 0 || std::strncmp(dot, ".qivbak_", 8) == 0;
}

bool isDotOrDotDot(const char* name) {
    // Reads at most three bytes, and a shorter name ends at its terminator before any byte past it
    // is read.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether a directory entry is a symbolic link, from the directory read when
// the file system supplies the type. False when the status cannot be read.
bool entryIsLink(int dirFd, const dirent& entry, bool* isLink) {
    // File systems that do not fill d_type report DT_UNKNOWN, and those entries then cost one
    // extra status call each.
    if (entry.d_type != DT_UNKNOWN) {
        *isLink = entry.d_type == DT_LNK;
        return true;
    }
    struct stat status;
    // AT_SYMLINK_NOFOLLOW reports on the link itself. On failure, errno stays as fstatat set it,
    // and the caller's message reads it.
    if (::fstatat(dirFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    *isLink = S_ISLNK(status.st_mode);
    return true;
}

// Entries of a listed directory. A link counts as one only when it leads
// nowhere; otherwise the target's details are taken. Returns false, with
// why, when the entry cannot be read.
bool statEntry(int dirFd, const dirent& dirEntry, const fs::path& localPath, const fs::path& userPath,
               Stat& entry, std::string* why) {
    entry.name = dirEntry.d_name;
    bool isLink = false;
    if (!entryIsLink(dirFd, dirEntry, &isLink)) {
        *why = "Failed to get status of path: " + systemText(errno) + quoted(userPath.string());
        return false;
    }
    if (isLink) entry.type |= Stat::kTypeLink;
    struct stat status;
    // Flag 0 follows the link, so a link to a file gets the file's size and times along with the
    // link bit.
    if (::fstatat(dirFd, dirEntry.d_name, &status, 0) != 0) {
        if (isLink && errno == ENOENT) return true; // dangling: the link bit alone
        *why = "Failed to get status of path: " + systemText(errno) + quoted(userPath.string());
        return false;
    }
    // A pipe, socket or device sets no type bit here. ls keeps only entries whose type ends up
    // nonzero.
    if (S_ISDIR(status.st_mode)) {
        entry.type |= Stat::kTypeDirectory;
        // The feature bits are looked up by the resolved local path of the entry.
        entry.feature = featureBits(localPath.generic_string());
    } else if (S_ISREG(status.st_mode)) {
        entry.type |= Stat::kTypeFile;
        entry.size = static_cast<uint64_t>(status.st_size);
    }
    fillTimesAndAccess(status, entry);
    return true;
}

// Example: a 12-byte file "a.txt" with type 4, feature 0, mtime 60, access 6 and no hash gives
// "a.txt|4|0|12|60|60000000|6|\n".
void appendLine(std::string& text, const Stat& entry) {
    text += entry.name;
    text += '|';
    text += std::to_string(entry.type);
    text += '|';
    text += std::to_string(entry.feature);
    text += '|';
    text += std::to_string(entry.size);
    text += '|';
    text += std::to_string(entry.mtime);
    text += '|';
    text += std::to_string(entry.mtimeus);
    text += '|';
    text += std::to_string(entry.access);
    text += '|';
    text += entry.hash;
    text += '\n';
}

} // namespace

q7::json::Writer& operator<<(q7::json::Writer& writer, const FileListing& listing) {
    writer.StartObject();
    putMember(writer, "path", listing.path);
    writer.Key("supportedHashType");
    writer.StartArray();
    for (const std::string& name : FileHashType::hashTypeToStrings(listing.supportedHashType)) {
        tidewheel::jsontext::putString(writer, name);
    }
    writer.EndArray();
    putMember(writer, "error", listing.error);
    // Any other value, the empty string included, takes the array branch.
    if (listing.resultAs == "binary") {
        std::string text;
        for (const Stat& entry : listing.files) appendLine(text, entry);
        std::string encoded;
        // The whole text is joined before encoding, so both the lines and their base64 are held in
        // memory at once.
        q7::base64_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), encoded);
        putMember(writer, "filelist", encoded);
    } else {
        writer.Key("files");
        writer.StartArray();
        for (const Stat& entry : listing.files) writer << entry;
        writer.EndArray();
    }
    writer.EndObject();
    return writer;
}

bool file_stat(const SandboxPath& path, Stat& stat, std::string* error) {
    const fs::path& local = path.resolvedPath;
    try {
        struct stat status;
        // ::stat follows links, so a link reports its target, and a link that leads nowhere fails
        // here.
        if (::stat(local.c_str(), &status) != 0) {
            // errno is copied before the message is built, because building strings can allocate
            // and change it.
            const int code = errno;
            fail(error, "Failed to get status of path: " + systemText(code) + quoted(path.userPath.string()));
            Q7_INFO_DEBUG("[1.] file_stat(const SandboxPath& path failed - [path :- %s] [error message :- %s]",
                          local.c_str(), messageOf(error));
            return false;
        }
        // Built in a local and moved into stat only on success, so the caller's Stat is left
        // untouched by any failure.
        Stat entry;
        // Boost names "/" by itself and a trailing "/" ".".
        entry.name = path.userPath.filename().string();
        if (S_ISDIR(status.st_mode)) {
            entry.type = Stat::kTypeDirectory;
            entry.feature = featureBits(path.genericOutputString());
        } else if (S_ISREG(status.st_mode)) {
            entry.type = Stat::kTypeFile;
            entry.size = static_cast<uint64_t>(status.st_size);
        }
        fillTimesAndAccess(status, entry);
        stat = std::move(entry);
        return true;
    } catch (const std::exception&) {
        fail(error, "File operation failed: " + path.userPath.string());
        Q7_INFO_DEBUG("[3.] file_stat(const SandboxPath& path failed - [path :- %s] [error message :- %s]",
                      local.c_str(), messageOf(error));
        return false;
    }
}

bool ls(const SandboxPath& path, bool statOnly, const boost::intrusive_ptr<User>& /*user*/,
        CanonicalCache& /*cache*/, std::atomic<bool>& cancel, uint32_t hashTypes, FileListing& listing,
        std::string* error) {
    Stat self;
    // Failing to read the requested path itself fails the whole call, unlike entries inside a
    // directory, which are skipped.
    if (!file_stat(path, self, error)) {
        Q7_INFO_DEBUG("ls(const SandboxPath &path failed - [path :- %s] [error message :- %s]",
                      path.resolvedPath.c_str(), messageOf(error));
        return false;
    }
    try {
        // One work buffer serves every hash of this call.
        const bool hashing = (hashTypes & (FileHashType::MD5 | FileHashType::S3)) != 0;
        std::vector<uint8_t> buffer;
        // The buffer is allocated only when a hash is asked for; otherwise the vector stays empty.
        if (hashing) buffer.resize(kHashChunkBytes);

        if ((self.type & Stat::kTypeFile) || ((self.type & Stat::kTypeDirectory) && statOnly)) {
            listing.path = path.userPath.parent_path().string();
            // A path with no parent, such as "/" or a bare name, returns success with the
            // listing's files unchanged.
            if (listing.path.empty()) return true;
            if ((self.type & Stat::kTypeFile) && hashing) {
                self.hash = computeFileHash(path.resolvedPath, hashTypes, cancel, buffer);
            }
            listing.files.push_back(std::move(self));
            return true;
        }
        // A path that is neither a file nor a directory, such as a pipe, returns success with the
        // listing's files unchanged.
        if (!(self.type & Stat::kTypeDirectory)) return true;

        listing.path = path.userPath.string();
        const std::string failed = "File operation failed: " + path.userPath.string();
        DirHandle dir(::opendir(path.resolvedPath.c_str()));
        if (!dir) return fail(error, failed);
        // Each entry is then read by its name relative to this descriptor, so no full path is
        // built for the status calls.
        const int dirFd = ::dirfd(dir.get());
        for (;;) {
            // readdir returns null both at the end and on error, and only a changed errno tells
            // the two apart.
            errno = 0;
            const dirent* dirEntry = ::readdir(dir.get());
            if (!dirEntry) {
                if (errno != 0) return fail(error, failed);
                break;
            }
            const char* name = dirEntry->d_name;
            // Skipped names never reach the cancel check below.
            if (isDotOrDotDot(name) || isHiddenTransferName(name)) continue;

            const fs::path local = path.resolvedPath / name;
            Stat entry;
            std::string why;
            // An entry that fails is logged and skipped, and its why text never reaches the
            // caller's error.
            if (!statEntry(dirFd, *dirEntry, local, path.userPath / name, entry, &why)) {
                const char* message = error ? why.c_str() : "no message";
                Q7_INFO_DEBUG("[1.] ls(const SandboxPath &path failed [skip files we couldn't stat] - [path :- %s] "
                              "[error message :- %s]",
                              local.c_str(), message);
                Q7_INFO_DEBUG("[2.] ls(const SandboxPath &path failed [skip files we couldn't stat] - [path :- %s] "
                              "[error message :- %s]",
                              local.c_str(), message);
                continue;
            }
            // A type of zero means an entry that is not a link and is neither a file nor a
            // directory; it is left out.
            if (entry.type != 0) {
                if ((entry.type & Stat::kTypeFile) && hashing) {
                    entry.hash = computeFileHash(local, hashTypes, cancel, buffer);
                }
                listing.files.push_back(std::move(entry));
            }
            // Checked after each entry whose status was read, after its hash if one was asked for.
            // The error is set, but entries already added stay in the listing.
            if (cancel.load(std::memory_order_relaxed)) return fail(error, kCanceled);
        }
        return true;
    } catch (const std::exception&) {
        return fail(error, "File operation failed: " + path.userPath.string());
    }
}

bool lsRoots(boost::intrusive_ptr<User>& user, FileListing& listing, std::string* error) {
    try {
        // A null user fails before any root is looked at.
        if (!user) return fail(error, "File operation failed.");
        std::vector<fs::path> roots;
        if (user->isSandboxed()) {
            user->getSandboxRoots(&roots);
        } else {
            roots = rootPaths();
        }
        // Filled separately and moved in at the end, so an exception leaves the caller's listing
        // as it was.
        std::vector<Stat> entries;
        entries.reserve(roots.size());
        for (const fs::path& root : roots) {
            Stat entry;
            SandboxPath resolved(root);
            CanonicalCache cache;
            // An S3 root's resolved path is an object key, not a local path:
            // its status is not the local file system's to give.
            if (user->sandboxPath(&resolved, nullptr, &cache, User::MustExist, 1) &&
                (!resolved.sandboxRoot || resolved.sandboxRoot->type == SandboxMapping::Path::File)) {
                // The result is ignored. When the root does not resolve or cannot be read, entry
                // keeps its defaults and the root is still listed by name.
                file_stat(resolved, entry, nullptr);
            }
            entry.name = root.string();
            // The drive bit is added to whatever file_stat set, so a directory root becomes 2|8 =
            // 10.
            entry.type |= Stat::kTypeDrive;
            entries.push_back(std::move(entry));
        }
        listing.files = std::move(entries);
        return true;
    } catch (const boost::system::system_error& e) {
        return fail(error, "File operation failed: " + e.code().message());
    } catch (const std::system_error& e) {
        return fail(error, "File operation failed: " + e.code().message());
    } catch (...) {
        return fail(error, "File operation failed.");
    }
}

bool du(const SandboxPath& path, std::atomic<bool>& cancel, uint64_t& total, std::string* error) {
    const std::string userText = path.userPath.string();
    try {
        struct stat status;
        // The status follows links. A missing path, a link that leads nowhere, or a pipe all
        // report success with a total of 0.
        if (::stat(path.resolvedPath.c_str(), &status) != 0 || !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
            total = 0;
            return true;
        }
        if (S_ISREG(status.st_mode)) {
            total = static_cast<uint64_t>(status.st_size);
            return true;
        }

        // Directories still to read; each is read whole before the next is
        // opened, so one descriptor is open at a time however deep the tree.
        uint64_t sum = 0;
        std::vector<std::string> pending{path.resolvedPath.string()};
        // Only a failure to open the starting directory is an error; a later unreadable
        // subdirectory is skipped.
        bool first = true;
        while (!pending.empty()) {
            // Taking the last path makes the walk depth-first, and the stack holds only path
            // strings.
            const std::string dirPath = std::move(pending.back());
            pending.pop_back();
            DirHandle dir(::opendir(dirPath.c_str()));
            if (!dir) {
                if (first) {
                    return fail(error, "Failed to iterate over directory: " + systemText(errno) + quoted(userText));
                }
                continue; // an unreadable subdirectory adds nothing
            }
            first = false;
            const int dirFd = ::dirfd(dir.get());
            for (;;) {
                // A read error in any directory fails the whole total, not just that directory.
                errno = 0;
                const dirent* dirEntry = ::readdir(dir.get());
                if (!dirEntry) {
                    if (errno != 0) {
                        return fail(error, "File operation failed: " + systemText(errno) + quoted(userText));
                    }
                    break;
                }
                if (isDotOrDotDot(dirEntry->d_name)) continue;
                bool isLink = false;
                // An entry whose status cannot be read, or that vanishes between the two calls, is
                // skipped without error.
                if (!entryIsLink(dirFd, *dirEntry, &isLink)) continue;
                struct stat entryStatus;
                if (::fstatat(dirFd, dirEntry->d_name, &entryStatus, 0) != 0) continue;
                if (S_ISREG(entryStatus.st_mode)) {
                    sum += static_cast<uint64_t>(entryStatus.st_size);
                } else if (S_ISDIR(entryStatus.st_mode) && !isLink) {
                    pending.push_back(dirPath + "/" + dirEntry->d_name);
                }
                if (cancel.load(std::memory_order_relaxed)) return fail(error, kCanceled);
            }
        }
        // Example: a tree holding a 10-byte file and a subdirectory, where the subdirectory holds
        // a 5-byte file and a link to the 10-byte file, totals 25.
        total = sum;
        return true;
    } catch (const boost::system::system_error& e) {
        return fail(error, "File operation failed: " + e.code().message() + quoted(userText));
    } catch (const std::system_error& e) {
        return fail(error, "File operation failed: " + e.code().message() + quoted(userText));
    } catch (...) {
        return fail(error, "File operation failed: " + userText);
    }
}

bool makeFile(const fs::path& path, uint64_t size, bool fillRandom, bool modifyExisting, std::string* error) {
    File file;
    if (!file.open(path, File::kWrite, modifyExisting ? File::kCreateTruncate : File::kCreateNew, 0, 0666)) {
        // With modifyExisting false, an existing path counts as success: the file is not resized
        // or written.
        if (!modifyExisting && file.openStatus() == File::kExists) return true;
        return fail(error, File::getLastErrorMsg());
    }
    // The length is set before any write, so the case without fillRandom needs no writing at all.
    if (!file.resizeFile(size)) return fail(error, File::getLastErrorMsg());
    if (!fillRandom) return true;

    uint8_t seedBytes[4];
    {
        File source;
        // Only four bytes are read, once per call, and the source closes at the end of the block.
        if (!source.open("/dev/urandom", File::kRead, File::kOpenExisting) || !source.read(seedBytes, sizeof seedBytes)) {
            return fail(error, File::getLastErrorMsg());
        }
    }
    // The bytes are assembled little-endian, so bytes 01 02 03 04 give the seed 0x04030201.
    const uint32_t seed = static_cast<uint32_t>(seedBytes[0]) | static_cast<uint32_t>(seedBytes[1]) << 8 |
                          static_cast<uint32_t>(seedBytes[2]) << 16 | static_cast<uint32_t>(seedBytes[3]) << 24;
    std::mt19937 generator(seed);

    constexpr size_t kChunkBytes = 2048;
    uint8_t chunk[kChunkBytes];
    uint64_t remaining = size;
    while (remaining > 0) {
        // Example: a size of 5000 writes chunks of 2048, 2048 and 904 bytes.
        const size_t count = static_cast<size_t>(std::min<uint64_t>(remaining, kChunkBytes));
        // Whole outputs, little-endian; the tail of the last one is dropped.
        for (size_t i = 0; i < count; i += 4) {
            const uint32_t value = static_cast<uint32_t>(generator());
            chunk[i] = static_cast<uint8_t>(value);
            chunk[i + 1] = static_cast<uint8_t>(value >> 8);
            chunk[i + 2] = static_cast<uint8_t>(value >> 16);
            chunk[i + 3] = static_cast<uint8_t>(value >> 24);
        }
        if (!file.write(chunk, count)) return fail(error, File::getLastErrorMsg());
        remaining -= count;
    }
    // Checked so that an error reported at close fails the call instead of going unnoticed.
    if (!file.close()) return fail(error, File::getLastErrorMsg());
    return true;
}

} // namespace kz
