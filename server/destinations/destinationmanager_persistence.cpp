// Saving and restoring destinations and transfers, and garbage collection.
//
// Locking: each store has a save lock of its own (destinations; transfers
// with their file removals), taken before mMutex and held for the whole
// save, so that two threads saving one store (the serializer and an API
// garbage collection) never share the store's temporary file or interleave
// a rewrite with a removal. mMutex is held only while the documents are
// built or queued; the disk is touched without it.
#include "server/destinations/destinationmanager.h"

#include "server/destinations/destinationsjson.h"
#include "server/runtime/privatejsonfile.h"
#include "server/sender/transferdata.h"
#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Time.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kz {

namespace {

namespace fs = boost::filesystem;

const char kDestinationsFileName[] = "destinations.json";
const char kRestoreFailure[] = "Transfer could not be restored: ";

// A transfer id names its file: one that could leave the directory is
// never used as a file name.
bool usableFileId(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

bool readAll(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// Keeps a copy of a destinations file that did not load whole: the next
// save writes only what was loaded, and the rest (with the transfers that
// need it) would otherwise be gone for good. Only a regular file is copied,
// and the copy is private from its creation.
void keepUnloadedCopy(const fs::path& file, uint64_t nowUs) {
    const int in = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return;
    struct stat status {};
    std::string text;
    const bool read = ::fstat(in, &status) == 0 && S_ISREG(status.st_mode) && readAll(in, text);
    ::close(in);
    if (!read) return;

    const std::string base = file.string() + ".unloaded-" + utcFileStamp(nowUs);
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        const int out = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            if (errno == EEXIST) continue;
            Q7_ERROR("Failed to keep a copy of destinations file %s: %s", file.c_str(), std::strerror(errno));
            return;
        }
        // The mode is set again in case the umask took bits it should not.
        const bool written = ::fchmod(out, 0600) == 0 && writeAll(out, text);
        const bool closed = ::close(out) == 0;
        if (!written || !closed) {
            Q7_ERROR("Failed to keep a copy of destinations file %s: %s", file.c_str(), std::strerror(errno));
            ::unlink(aside.c_str());
            return;
        }
        Q7_ERROR("Not every destination was loaded; destinations file kept as %s", aside.c_str());
        return;
    }
    Q7_ERROR("Failed to keep a copy of destinations file %s: too many copies", file.c_str());
}

} // namespace

// ---- Destinations ----

bool DestinationManager::serializeDestinations() {
    if (mDestinationsDir.empty()) return true;
    std::lock_guard<Mutex> saveLock(mDestinationsSaveMutex);
    std::string failure;
    try {
        q7::json::Writer writer;
        {
            SenderUseLock lock(*this);
            writer.StartArray();
            for (const auto& [id, destination] : mDestinations) {
                // A destination its sender does not report keeps its
                // definition, without lanes and without a maximum rate.
                SenderDestination::State state;
                state.sendRateMaxBps = -1;
                Sender* sender = destination.connection ? destination.connection->sender.get() : nullptr;
                if (sender && !sender->getDestinationState(id, &state).success()) {
                    state = SenderDestination::State();
                    state.sendRateMaxBps = -1;
                }
                writeStoredDestination(writer, destination.info, state);
            }
            writer.EndArray();
        }
        fs::create_directories(mDestinationsDir);
        const PrivateJsonFile::Status status =
            PrivateJsonFile::save(mDestinationsDir / kDestinationsFileName, writer);
        if (status != PrivateJsonFile::Success) failure = PrivateJsonFile::errorToString(status);
    } catch (const fs::filesystem_error& error) {
        failure = error.code().message();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure.empty()) return true;
    Q7_ERROR("Failed to save destinations file: %s", failure.c_str());
    return false;
}

bool DestinationManager::deserializeDestinations() {
    if (mDestinationsDir.empty()) return true;
    const fs::path file = mDestinationsDir / kDestinationsFileName;
    q7::JsonReader reader(true);
    const PrivateJsonFile::Status status = PrivateJsonFile::load(file, reader);
    if (status == PrivateJsonFile::FileNotFound) return false;
    if (status != PrivateJsonFile::Success) {
        Q7_ERROR("Failed to load destinations file: %s", PrivateJsonFile::errorToString(status));
        keepUnloadedCopy(file, getTimeMicrosecondsSinceEpoch());
        return false;
    }
    const q7::JsonNode& document = reader.document();
    if (document.type() != q7::JsonNode::Sequence) {
        Q7_ERROR("Failed to load destinations file: not a sequence.");
        keepUnloadedCopy(file, getTimeMicrosecondsSinceEpoch());
        return false;
    }

    bool result = true;
    bool everyOneLoaded = true;
    for (const q7::JsonNode* element : document.elements()) {
        StoredDestination stored;
        try {
            readStoredDestination(*element, stored);
        } catch (const std::exception& error) {
            Q7_ERROR("Failed to parse destinations file: %s.", error.what());
            result = false;
            everyOneLoaded = false;
            break;
        }
        {
            // No other thread uses the manager yet, but the senders that
            // creation starts do take mMutex.
            ReapingLock lock(*this);
            const Outcome<std::string> created =
                createDestination_unlocked(stored.info, stored.sendRateMax, stored.pendingCancels);
            if (!created.success()) {
                Q7_ERROR("Failed to create destination: %s.", created.message().c_str());
                everyOneLoaded = false;
            } else {
                if (created.value() != stored.info.destinationId) everyOneLoaded = false;
                const auto found = mDestinations.find(created.value());
                if (found != mDestinations.end() && found->second.connection && found->second.connection->sender)
                    (void)found->second.connection->sender->requestSetDestinationLanes(created.value(),
                                                                                      stored.lanes);
            }
        }
    }
    if (!everyOneLoaded) keepUnloadedCopy(file, getTimeMicrosecondsSinceEpoch());
    return result;
}

// ---- Transfers ----

bool DestinationManager::serializeTransfers() {
    std::lock_guard<Mutex> saveLock(mTransfersSaveMutex);
    removeOldTransferFilesSaveLocked();
    if (mTransfersDir.empty()) return true;

    struct Slot {
        q7::json::Writer writer;
        std::string transferId;
        std::string destinationId;
    };
    // A deque: the senders hold pointers to the writers while more are added.
    std::deque<Slot> slots;
    CountdownLatch latch(0);
    unsigned untaken = 0;
    {
        SenderUseLock lock(*this);
        if (mTransfers.empty()) return true;
        latch.reset(static_cast<unsigned>(mTransfers.size()));
        for (const auto& [id, info] : mTransfers) {
            const auto destination = mDestinations.find(info.destinationId);
            Sender* sender = destination == mDestinations.end() || !destination->second.connection
                                 ? nullptr
                                 : destination->second.connection->sender.get();
            // A sender whose thread has ended would keep the request queued
            // for ever, and this save would wait for it.
            if (sender == nullptr || !sender->running()) {
                ++untaken;
                continue;
            }
            Slot& slot = slots.emplace_back();
            if (sender->requestSerializeTransfer(info, &slot.writer, &latch).success()) {
                slot.transferId = id;
                slot.destinationId = info.destinationId;
            } else {
                slots.pop_back();
                ++untaken;
            }
        }
    }
    // Every accepted request counts down once, also when its sender stops
    // first, so this wait ends.
    if (untaken > 0) latch.countDown(untaken);
    latch.wait(-1);

    bool ok = true;
    std::string failure;
    // Transfers whose new document did not reach the disk: their sender
    // cleared the changed mark when it wrote it.
    std::vector<std::pair<std::string, std::string>> unsaved;
    size_t next = 0;
    try {
        fs::create_directories(mTransfersDir);
        for (; next < slots.size(); ++next) {
            Slot& slot = slots[next];
            if (!slot.writer.IsComplete()) continue;
            if (!usableFileId(slot.transferId)) {
                ok = false;
                failure = "invalid transfer id";
                continue;
            }
            const PrivateJsonFile::Status status =
                PrivateJsonFile::save(mTransfersDir / (slot.transferId + ".json"), slot.writer);
            if (status != PrivateJsonFile::Success) {
                ok = false;
                failure = PrivateJsonFile::errorToString(status);
                unsaved.emplace_back(slot.destinationId, slot.transferId);
            }
        }
    } catch (const fs::filesystem_error& error) {
        ok = false;
        failure = error.code().message();
    } catch (const std::exception& error) {
        ok = false;
        failure = error.what();
    }
    for (; next < slots.size(); ++next)
        if (slots[next].writer.IsComplete()) unsaved.emplace_back(slots[next].destinationId, slots[next].transferId);

    if (ok) return true;
    Q7_ERROR("One or more transfers could not be serialized: %s", failure.c_str());
    if (!unsaved.empty()) {
        SenderUseLock lock(*this);
        for (const auto& [destinationId, transferId] : unsaved) {
            const auto destination = mDestinations.find(destinationId);
            if (destination == mDestinations.end() || !destination->second.connection ||
                !destination->second.connection->sender)
                continue;
            (void)destination->second.connection->sender->requestMarkTransferChanged(destinationId, transferId);
        }
    }
    return false;
}

void DestinationManager::removeOldTransferFiles() {
    std::lock_guard<Mutex> saveLock(mTransfersSaveMutex);
    removeOldTransferFilesSaveLocked();
}

void DestinationManager::removeOldTransferFilesSaveLocked() {
    if (mTransfersDir.empty()) return;
    std::set<std::string> pending;
    {
        std::lock_guard<Mutex> lock(mMutex);
        pending.swap(mPendingTransferFileRemovals);
    }
    std::set<std::string> kept;
    for (const std::string& id : pending) {
        if (!usableFileId(id)) continue;
        const fs::path file = mTransfersDir / (id + ".json");
        if (::unlink(file.c_str()) != 0) kept.insert(id);
    }
    if (kept.empty()) return;
    std::lock_guard<Mutex> lock(mMutex);
    mPendingTransferFileRemovals.insert(kept.begin(), kept.end());
}

// A transfer file as the restore takes it: loaded, parsed and its sealed
// values opened by a reading thread. The owner, its authentication and the
// restore itself stay on the restoring thread.
struct StoredTransferFile {
    fs::path path;
    q7::JsonReader reader{true};
    // Why the file fails before its owner is authenticated (it cannot be
    // loaded, is no object, lacks a key or names no readable owner), and
    // why it fails after (its manifests or description cannot be read):
    // the restore reports them in the order it would have met them.
    std::optional<std::string> early;
    std::optional<std::string> late;
    // Anything but a standard exception, thrown again where it arose.
    std::exception_ptr earlyOther;
    std::exception_ptr lateOther;
    std::string userName;
    uint32_t userId = 0;
    bool tokenUser = false;
    SharedTokenSessionId sessionId;
    ManifestMaker::TransferManifest manifests;
    TransferInfo info;
};

namespace {

void readStoredTransferFile(StoredTransferFile& file) {
    const PrivateJsonFile::Status status = PrivateJsonFile::load(file.path, file.reader);
    if (status != PrivateJsonFile::Success) {
        file.early = PrivateJsonFile::errorToString(status);
        return;
    }
    const q7::JsonNode& document = file.reader.document();
    if (document.type() != q7::JsonNode::Mapping) {
        file.early = "invalid file format";
        return;
    }
    try {
        document.requiredKeys({"userName", "userId", "manifests", "completionManifest", "transferInfo"});
        document.requiredValue("userName", file.userName);
        document.requiredValue("userId", file.userId);
        if (const q7::JsonNode* session = document.find("userTokenSessionId")) {
            readStoredTokenSessionId(*session, file.sessionId);
            file.tokenUser = true;
        }
    } catch (const std::exception& error) {
        file.early = error.what();
        return;
    } catch (...) {
        file.earlyOther = std::current_exception();
        return;
    }
    try {
        document.requiredValue("manifests", file.manifests.sets);
        document.requiredValue("completionManifest", file.manifests.completion);
        readStoredTransferInfo(document["transferInfo"], file.info);
    } catch (const std::exception& error) {
        file.late = error.what();
    } catch (...) {
        file.lateOther = std::current_exception();
    }
}

// Reads the files of the transfers directory ahead of the restore on a few
// threads: loading, parsing and unsealing a file (three sealed texts each,
// every one with a key of its own to derive) is about half of what
// restoring it costs, and needs nothing of the manager. The restore takes
// the files in directory order; the readers stay at most kReadAhead files
// ahead of it, so that only a window of parsed files is held at once, and
// they also free the files the restore is done with.
class TransferFileReaders {
public:
    static constexpr size_t kReadAhead = 256;
    static constexpr unsigned kMaxThreads = 4;
    // Fewer files are read on the restoring thread alone.
    static constexpr size_t kMinFilesForThreads = 64;

    explicit TransferFileReaders(const std::vector<fs::path>& paths) : mFiles(paths.size()) {
        for (size_t i = 0; i < paths.size(); ++i) {
            mFiles[i] = std::make_unique<StoredTransferFile>();
            mFiles[i]->path = paths[i];
        }
        mRead.assign(paths.size(), false);
        if (paths.size() < kMinFilesForThreads) return;
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned threads = std::min(kMaxThreads, cores > 1 ? cores - 1 : 1u);
        for (unsigned i = 0; i < threads; ++i) mThreads.emplace_back([this] { run(); });
    }

    ~TransferFileReaders() {
        {
            std::lock_guard<Mutex> lock(mMutex);
            mStopping = true;
        }
        mWindowMoved.notifyAll();
        for (std::thread& thread : mThreads) thread.join();
    }

    TransferFileReaders(const TransferFileReaders&) = delete;
    TransferFileReaders& operator=(const TransferFileReaders&) = delete;

    // The next file in directory order, once it is read; null after the
    // last. It stays valid until the next call. Without reading threads the
    // file is read here.
    StoredTransferFile* next() {
        if (mThreads.empty()) {
            if (mNextToTake > 0) mFiles[mNextToTake - 1].reset();
            if (mNextToTake == mFiles.size()) return nullptr;
            StoredTransferFile* file = mFiles[mNextToTake++].get();
            readStoredTransferFile(*file);
            return file;
        }
        std::lock_guard<Mutex> lock(mMutex);
        if (mNextToTake > 0) mSpent.push_back(std::move(mFiles[mNextToTake - 1]));
        if (mNextToTake == mFiles.size()) return nullptr;
        const size_t index = mNextToTake++;
        while (!mRead[index]) {
            mTakerWaiting = true;
            mFileRead.wait(mMutex, -1);
            mTakerWaiting = false;
        }
        mTaken = mNextToTake;
        // The readers are woken when half the window is free, not for every
        // file taken: a wake-up costs about as much as reading a file.
        if (mReadersWaiting > 0 && mNextToRead - mTaken <= kReadAhead / 2) mWindowMoved.notifyAll();
        return mFiles[index].get();
    }

private:
    void run() {
        std::unique_lock<Mutex> lock(mMutex);
        for (;;) {
            while (!mStopping && mNextToRead < mFiles.size() && mNextToRead >= mTaken + kReadAhead) {
                ++mReadersWaiting;
                mWindowMoved.wait(mMutex, -1);
                --mReadersWaiting;
            }
            if (mStopping || mNextToRead == mFiles.size()) return;
            const size_t index = mNextToRead++;
            StoredTransferFile& file = *mFiles[index];
            std::vector<std::unique_ptr<StoredTransferFile>> spent;
            spent.swap(mSpent);
            lock.unlock();
            spent.clear();
            readStoredTransferFile(file);
            lock.lock();
            mRead[index] = true;
            if (mTakerWaiting) mFileRead.notifyAll();
        }
    }

    // Each file is read by one reader, then taken by the restore, then
    // freed by a reader (or at the end). The slots, mSpent and the counters
    // are used under mMutex; a file being read is touched only by its
    // reader.
    std::vector<std::unique_ptr<StoredTransferFile>> mFiles;
    std::vector<bool> mRead;
    std::vector<std::unique_ptr<StoredTransferFile>> mSpent;
    size_t mNextToRead = 0;
    size_t mNextToTake = 0;
    size_t mTaken = 0;
    unsigned mReadersWaiting = 0;
    bool mTakerWaiting = false;
    bool mStopping = false;
    Mutex mMutex;
    ConditionVariable mFileRead;
    ConditionVariable mWindowMoved;
    std::vector<std::thread> mThreads;
};

} // namespace

bool DestinationManager::deserializeTransfers(const AddManifestReferenceFn& addManifestReference) {
    if (mTransfersDir.empty()) return true;
    boost::system::error_code error;
    fs::directory_iterator entry(mTransfersDir, error);
    if (error) return false;
    // The entries before a failed step of the iteration are still restored.
    std::vector<fs::path> paths;
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        if (error) break;
        paths.push_back(entry->path());
    }
    const bool listed = !error;

    bool ok = true;
    std::string failure;
    {
        // Most records share a few owners: each owner's account is read once.
        AccountLookupScope accounts;
        TransferFileReaders readers(paths);
        while (StoredTransferFile* file = readers.next()) {
            std::string message;
            restoreTransferFile(*file, addManifestReference, message);
            if (!message.empty()) {
                ok = false;
                failure = kRestoreFailure + message;
            }
        }
    }
    if (!listed) return false;
    if (ok) return true;
    Q7_ERROR("One or more transfers could not be restored: %s", failure.c_str());
    return false;
}

void DestinationManager::restoreTransferFile(StoredTransferFile& file,
                                             const AddManifestReferenceFn& addManifestReference,
                                             std::string& failure) {
    if (file.early) {
        failure = *file.early;
        return;
    }
    try {
        if (file.earlyOther) std::rethrow_exception(file.earlyOther);
        boost::intrusive_ptr<User> user =
            file.tokenUser ? User::createAsUserWithToken(file.userName, file.userId, file.sessionId,
                                                         User::SandboxOverride(), 0)
                           : User::createAsUserNoPassword(file.userName, file.userId);
        if (!user || !user->auth("")) {
            failure = "user cannot be authed";
            return;
        }
        if (file.late) {
            failure = *file.late;
            return;
        }
        if (file.lateOther) std::rethrow_exception(file.lateOther);
        const std::string manifestId = file.info.manifestId;
        const Response restored = restoreTransfer(user, file.info, std::move(file.manifests), file.reader.document());
        if (!restored.success()) {
            failure = restored.message();
            return;
        }
        if (addManifestReference) (void)addManifestReference(manifestId);
    } catch (const std::exception& error) {
        failure = error.what();
    }
}

// ---- Garbage collection ----

std::pair<uint64_t, uint64_t> DestinationManager::garbageCollect(uint32_t maxAgeSeconds, bool ignoreAge) {
    uint64_t transfersRemoved = 0;
    uint64_t destinationsRemoved = 0;
    {
        // Senders of connections left without destinations are destroyed
        // after the unlock.
        ReapingLock lock(*this);
        const uint64_t now = getTimeMicrosecondsSinceEpoch();
        const uint64_t ageLimit = ignoreAge ? 0 : uint64_t(maxAgeSeconds) * 1000000u;

        for (auto record = mTransfers.begin(); record != mTransfers.end();) {
            const auto destination = mDestinations.find(record->second.destinationId);
            Sender* sender = destination == mDestinations.end() || !destination->second.connection
                                 ? nullptr
                                 : destination->second.connection->sender.get();
            if (sender == nullptr) {
                ++record;
                continue;
            }
            const Outcome<bool> deleted =
                sender->deleteTransfer(record->second.destinationId, record->first, true, now, ageLimit);
            if (deleted.success() && deleted.value()) {
                record = removeTransferReleaseRef(record);
                ++transfersRemoved;
            } else {
                ++record;
            }
        }

        for (auto destination = mDestinations.begin(); destination != mDestinations.end();) {
            const DestinationInfo& info = destination->second.info;
            const bool idle = info.allowGarbageCollection && info.lastUsedTime < now &&
                              now - info.lastUsedTime > ageLimit;
            Sender* sender = destination->second.connection ? destination->second.connection->sender.get() : nullptr;
            if (!idle || sender == nullptr) {
                ++destination;
                continue;
            }
            const Outcome<uint64_t> count = sender->getDestinationTransferCount(destination->first);
            if (!count.success() || count.value() != 0) {
                ++destination;
                continue;
            }
            const auto next = deleteDestination_unlocked(destination);
            if (next.success()) {
                destination = next.value();
                ++destinationsRemoved;
            } else {
                ++destination;
            }
        }
    }
    return {transfersRemoved, destinationsRemoved};
}

} // namespace kz
