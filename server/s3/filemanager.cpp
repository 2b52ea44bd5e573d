/*
 * Maps a manifest onto the block stream of DataStream. setManifest starts the object-storage
 * manager when any entry has an S3 root, keeps the manifest and its user, and builds one flag word
 * per entry. Entries are counted in one order everywhere here: data files, then empty files, then
 * empty dirs. So an index means the same entry in a flag word, an error status and entryPath.
 * Block reads go through chunkAt, which finds a position's data file by a hint before a binary
 * search.
 */
#include "server/s3/filemanager.h"

#include "server/manifest/manifest.h"
#include "server/s3/s3manager.h"
#include "server/users/user.h"

#include "arch/Debug.h"

#include <algorithm>
#include <mutex>

namespace kz {

namespace {

// A file list needs at least one entry of any kind; every other manifest type counts as valid
// here.
bool manifestValid(const Manifest& manifest) {
    if (manifest.type() != Manifest::FileList) return true;
    return !manifest.fileDataList().empty() || !manifest.emptyFileList().empty() ||
           !manifest.emptyDirList().empty();
}

bool isS3(const SandboxPath& path) {
    return path.sandboxRoot && path.sandboxRoot->type == SandboxMapping::Path::S3;
}

template <typename Test>
bool anyEntry(const Manifest& manifest, Test&& test) {
    for (const Manifest::FileData& file : manifest.fileDataList())
        if (test(file.path)) return true;
    for (const SandboxPath& path : manifest.emptyFileList())
        if (test(path)) return true;
    for (const SandboxPath& path : manifest.emptyDirList())
        if (test(path)) return true;
    return false;
}

bool manifestHasS3Root(const Manifest& manifest) {
    return anyEntry(manifest, [](const SandboxPath& path) { return isS3(path); });
}

// Walks the three lists as one sequence: with 3 data files and 2 empty files, index 4 is the
// second empty file and index 5 the first empty dir; an index past all three gives null.
const SandboxPath* entryPath(const Manifest& manifest, uint64_t index) {
    const auto& files = manifest.fileDataList();
    if (index < files.size()) return &files[index].path;
    index -= files.size();
    if (index < manifest.emptyFileList().size()) return &manifest.emptyFileList()[index];
    index -= manifest.emptyFileList().size();
    if (index < manifest.emptyDirList().size()) return &manifest.emptyDirList()[index];
    return nullptr;
}

} // namespace

std::atomic<uint64_t> FileManager::sNextRequesterId{0};

FileManager::FileManager(S3Manager* s3Manager)
    : DataStream(kBlockSize), mS3Manager(s3Manager), mRequesterId(sNextRequesterId.fetch_add(1)) {}

FileManager::~FileManager() {
    clear();
}

DataStream::RetVal FileManager::setManifest(const Manifest* manifest) {
    // Cleared first, so any failure below leaves the stream with no manifest rather than the old
    // one.
    clear();
    if (!manifest) return RetVal(NoValidManifest);
    if (manifestHasS3Root(*manifest)) {
        if (!mS3Manager) return RetVal(NoResources, "Failed to start cloud thread pool");
        RetVal started = mS3Manager->start();
        if (started.code != Success) return started;
    }
    mManifest = manifest;
    mUser = manifest->getUser();
    const size_t entries =
        manifest->fileDataList().size() + manifest->emptyFileList().size() + manifest->emptyDirList().size();
    // One word per entry, seeded from the manifest's flags: entries beyond the flag list start at
    // 0, and flags beyond the entries are dropped. The vector is built outside the lock and only
    // swapped in under it.
    std::vector<int32_t> words(entries, 0);
    const auto& flags = manifest->fileFlagList();
    for (size_t i = 0; i < entries && i < flags.size(); ++i) words[i] = static_cast<int32_t>(flags[i]);
    std::lock_guard<Mutex> lock(mMutex);
    mFileErrorList.swap(words);
    return RetVal();
}

void FileManager::clear() {
    mManifest = nullptr;
    mUser.reset();
}

bool FileManager::isValid() const {
    return mManifest && manifestValid(*mManifest);
}

uint64_t FileManager::size() const {
    return isValid() ? mManifest->size() : 0;
}

std::string FileManager::makeErrorMessage(const RetVal& status) const {
    std::string text = DataStream::makeErrorMessage(status);
    // The path is added only for a failure that names a file while a valid manifest is set.
    if (status.code == Success || status.fileIndex == kNoFile || !isValid()) return text;
    if (const SandboxPath* path = entryPath(*mManifest, status.fileIndex))
        text += " (file: " + path->userPath.string() + ")";
    return text;
}

const std::vector<uint64_t>& FileManager::fileOverallIndexes() const {
    // A static empty list, so the returned reference stays valid with no manifest.
    static const std::vector<uint64_t> none;
    return mManifest ? mManifest->fileOverallIndexes() : none;
}

size_t FileManager::dataFileIndexFromPosition(uint64_t position) const {
    // The first data file whose stream range ends after position.
    const auto& files = mManifest->fileDataList();
    // Where file i's data ends in the stream: its stream start plus the bytes from startOffset to
    // size. With file A at [0,100) and B at [100,300), endOf gives 100 and 300, so position 150
    // maps to B (index 1).
    const auto endOf = [&](size_t i) { return files[i].streamPosition + files[i].size - files[i].startOffset; };
    const auto isFirstEndingAfter = [&](size_t i) {
        return i < files.size() && endOf(i) > position && (i == 0 || endOf(i - 1) <= position);
    };
    // A search over a large manifest touches a cache line per step, for
    // every block: try the last file found and the one after it first.
    const size_t hint = mLastFileIndex.load(std::memory_order_relaxed);
    if (isFirstEndingAfter(hint)) return hint;
    if (isFirstEndingAfter(hint + 1)) {
        mLastFileIndex.store(hint + 1, std::memory_order_relaxed);
        return hint + 1;
    }
    // The first file, in stream order, whose end lies past position; the assert holds only under
    // the precondition position < size().
    auto it = std::lower_bound(files.begin(), files.end(), position,
                               [](const Manifest::FileData& file, uint64_t p) {
                                   return file.streamPosition + file.size - file.startOffset <= p;
                               });
    Q7_ASSERT(it != files.end());
    const size_t found = static_cast<size_t>(it - files.begin());
    mLastFileIndex.store(found, std::memory_order_relaxed);
    return found;
}

FileManager::Chunk FileManager::chunkAt(uint64_t position, uint64_t remaining) const {
    Chunk chunk;
    chunk.fileIndex = dataFileIndexFromPosition(position);
    const Manifest::FileData& file = mManifest->fileDataList()[chunk.fileIndex];
    // For a file at stream position 100 with startOffset 20, position 150 is file offset 70; with
    // size 220 the chunk takes at most 150 bytes, fewer if less of the block remains.
    chunk.fileOffset = position - file.streamPosition + file.startOffset;
    chunk.length = std::min(remaining, file.size - chunk.fileOffset);
    return chunk;
}

bool FileManager::hasS3Root() const {
    return mManifest && manifestHasS3Root(*mManifest);
}

bool FileManager::hasFileRoot() const {
    return mManifest && anyEntry(*mManifest, [](const SandboxPath& path) { return !isS3(path); });
}

bool FileManager::expectsS3Root() const {
    // Every path of a manifest has the root type it expects, so its first
    // data file tells.
    return mManifest && !mManifest->fileDataList().empty() && isS3(mManifest->fileDataList().front().path);
}

bool FileManager::skipFile(uint64_t index, bool skipping) const {
    if (!skipping) return false;
    std::lock_guard<Mutex> lock(mMutex);
    return index < mFileErrorList.size() && (mFileErrorList[index] & FileErrorMask) != 0;
}

void FileManager::markFile(uint64_t index, int32_t bit) const {
    // No lock here: the caller holds mutex(). An index past the words is ignored.
    if (index < mFileErrorList.size()) mFileErrorList[index] |= bit;
}

} // namespace kz
