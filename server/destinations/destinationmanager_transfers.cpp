// The sending-transfer records of the destination manager: creation and
// restoring, queries, the control requests forwarded to the connection's
// sender, deletion and user data.
//
// Everything here runs under mMutex and only calls the sender's direct
// operations (which rely on the sender's own locking) or queues requests on
// its thread; nothing waits for a sender thread, which takes mMutex itself.
#include "server/destinations/destinationmanager.h"

#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/JsonNode.h"
#include "arch/Time.h"
#include "server/transfer/eventlog.h"
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/senderdestination.h"
#include "server/sender/transferdata.h"
#include "server/users/user.h"

#include <boost/filesystem/path.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace kz {

namespace {

// The error of a restored transfer that cannot be sent on, before the
// reason its sources could not be opened.
const char kUnsendable[] = "Transfer could not be restored: ";

// The handler's transfer flags from the manifest's read/write flags: bit 0
// carries file data, bit 4 skips files with errors (a restored transfer
// keeps only the first: its per-file flags were not saved).
unsigned handlerFlags(uint32_t readWriteFlags, bool withSkipErrors) {
    unsigned flags = 0;
    if (readWriteFlags & 1u) flags |= TransferFlag_FileData;
    if (withSkipErrors && (readWriteFlags & 16u)) flags |= TransferFlag_SkipFileErrors;
    return flags;
}

std::unique_ptr<SubTransferHandler> makeHandler(ManifestMaker::TransferManifest&& manifest, unsigned flags) {
    return std::make_unique<FileSubTransferHandler>(std::move(manifest.sets), std::move(manifest.completion), flags);
}

// Opens the transfer's own log file when its user data asks for one. Done
// before any check so that the file tells of a creation that then fails;
// failures are only logged.
void openTransferLog(TransferInfo& info) {
    if (info.userData.count("transferLog") == 0) return;
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    if (info.transferConfiguration.transferLogFile != nullptr || settings.transferOutputDir.empty()) {
        Q7_ERROR("Transfer output file already created");
        return;
    }
    const boost::filesystem::path dir =
        boost::filesystem::path(settings.transferOutputDir) / q7::timeStampString(q7::kTimeStampDate, nullptr);
    if (!ensureDirectoryExists(dir)) {
        Q7_ERROR("Failed creating directory: %s", dir.c_str());
        return;
    }
    const boost::filesystem::path file = dir / ("transfer_log_" + info.transferId + ".txt");
    Q7_INFO("Creating transfer log file: %s", file.c_str());
    // Appended to, never truncated: an earlier creation of the same id keeps
    // its lines.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    std::FILE* stream = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (stream == nullptr) {
        if (fd >= 0) ::close(fd);
        Q7_ERROR("Failed creating transfer log file: %s", file.c_str());
        return;
    }
    info.transferConfiguration.transferLogFile = stream;
}

// A log stream that no transfer record took over is closed here, so a
// failed creation leaves no descriptor behind.
void closeUnusedTransferLog(TransferInfo& info) {
    if (info.transferConfiguration.transferLogFile == nullptr) return;
    std::fclose(info.transferConfiguration.transferLogFile);
    info.transferConfiguration.transferLogFile = nullptr;
}

} // namespace

Outcome<TransferOutput> DestinationManager::createTransfer(const boost::intrusive_ptr<User>& user, TransferInfo& info,
                                                           ManifestMaker::TransferManifest&& manifest,
                                                           uint64_t fileCount) {
    if (!authenticated(user)) return notAuthorized();
    return privCreateTransfer(user, info, std::move(manifest), fileCount);
}

Outcome<TransferOutput> DestinationManager::privCreateTransfer(const boost::intrusive_ptr<User>& user,
                                                               TransferInfo& info,
                                                               ManifestMaker::TransferManifest&& manifest,
                                                               uint64_t fileCount) {
    if (info.transferId.empty()) info.transferId = newTransferId();
    openTransferLog(info);
    std::unique_ptr<SubTransferHandler> handler =
        makeHandler(std::move(manifest), handlerFlags(info.manifestConfiguration.readWriteFlags, true));

    SenderUseLock lock(*this);
    if (mTransfers.count(info.transferId) != 0) {
        closeUnusedTransferLog(info);
        return Outcome<TransferOutput>::fail("Internal failure: Duplicate Transfer ID", OperationFailed);
    }
    auto destination = mDestinations.find(info.destinationId);
    if (destination == mDestinations.end()) {
        closeUnusedTransferLog(info);
        return destinationNotFound(info.destinationId);
    }
    Sender* sender = destination->second.connection->sender.get();
    // The sender's transfer record takes the log stream over as soon as it
    // is built (and closes it when it fails); only a sender that does not
    // hold the destination fails before that.
    const bool senderTakesLog = static_cast<bool>(sender->findUserDestination(info.destinationId));
    const Response created = sender->createTransfer(info, std::move(handler), user, fileCount, nullptr);
    if (!created.success()) {
        if (!senderTakesLog) closeUnusedTransferLog(info);
        info.transferConfiguration.transferLogFile = nullptr;
        return created;
    }

    // The sender's transfer record owns the log stream now and closes it
    // when the transfer ends: no copy keeps a handle that may dangle.
    info.transferConfiguration.transferLogFile = nullptr;
    DestinationInfo& destinationInfo = destination->second.info;
    destinationInfo.lastUsedTime = getTimeMicrosecondsSinceEpoch();
    info.userName = user->getUserName();
    info.userId = user->getUserId();
    if (user->tokenUser()) info.tokenSessionId = user->getTokenSessionId();
    mTransfers.emplace(info.transferId, info);
    mUserTransfers.emplace(user->getUserId(), std::make_pair(info.transferId, user->getTokenSessionId()));
    if (EventLog* log = EventLog::get()) {
        log->transferCreated(info.transferId, info.manifestId, info.destinationId, user,
                             destinationInfo.destinationAddress.port());
    }
    (void)sender->requestRescheduleTransfer(info.destinationId, info.transferId, false);
    return getTransfer_unlocked(user, info.transferId, false);
}

Response DestinationManager::restoreTransfer(const boost::intrusive_ptr<User>& user, const TransferInfo& info,
                                             ManifestMaker::TransferManifest&& manifest, const q7::JsonNode& saved) {
    std::unique_ptr<SubTransferHandler> handler =
        makeHandler(std::move(manifest), handlerFlags(info.manifestConfiguration.readWriteFlags, false));

    // Restoring checks no login, but the record needs an owner to be found by.
    if (!user) return notAuthorized();
    SenderUseLock lock(*this);
    auto destination = mDestinations.find(info.destinationId);
    if (destination == mDestinations.end()) return destinationNotFound(info.destinationId);
    Sender* sender = destination->second.connection->sender.get();
    const Response created = sender->createTransfer(info, std::move(handler), user, 0, &saved);
    // Why the transfer cannot be sent on, when its sources could not be
    // opened again (removed or moved since it was saved).
    std::string unsendable;
    if (!created.success()) {
        // The record outlives its sources: it is made again from the saved
        // manifests without looking at the files it would read, so that it
        // is listed with its saved state and checkpoints. Such a record
        // never reads a file: a finished one stays finished, and an
        // unfinished one is failed below.
        if (!sender->findUserDestination(info.destinationId)) return created;
        ManifestMaker::TransferManifest stored;
        try {
            saved.requiredValue("manifests", stored.sets);
            saved.requiredValue("completionManifest", stored.completion);
        } catch (const std::exception&) {
            return created;
        }
        const unsigned flags =
            handlerFlags(info.manifestConfiguration.readWriteFlags, false) & ~unsigned(TransferFlag_FileData);
        if (!sender->createTransfer(info, makeHandler(std::move(stored), flags), user, 0, &saved).success())
            return created;
        unsendable = kUnsendable + created.message();
    }

    // A record already there stays as it was, with its one index entry.
    if (mTransfers.emplace(info.transferId, info).second)
        mUserTransfers.emplace(user->getUserId(), std::make_pair(info.transferId, user->getTokenSessionId()));
    TransferState state;
    (void)sender->getTransferState(info.destinationId, info.transferId, &state, false);
    if (state.isFinished()) return Response();
    if (!unsendable.empty()) {
        const auto found = sender->findTransfer(info.destinationId, info.transferId);
        if (!found.success()) return static_cast<const Response&>(found);
        const boost::intrusive_ptr<TransferData>& transfer = found.value();
        {
            std::lock_guard<Mutex> snapshotLock(transfer->destination()->transferSnapshotMutex());
            transfer->setConnectionErrorMessage(unsendable);
        }
        Q7_ERROR("Transfer %s cannot be sent on: %s", info.transferId.c_str(), unsendable.c_str());
        sender->failUnscheduledTransfer(transfer, SimpleCommand_Cancel);
        return Response();
    }
    const AsyncResponse<std::string> queued = sender->requestRescheduleTransfer(info.destinationId, info.transferId,
                                                                                false);
    if (!queued.success()) return static_cast<const Response&>(queued);
    return Response();
}

Outcome<TransferOutput> DestinationManager::getTransfer(const boost::intrusive_ptr<User>& user,
                                                        const std::string& transferId, bool completionFlags) {
    if (!authenticated(user)) return notAuthorized();
    SenderUseLock lock(*this);
    return getTransfer_unlocked(user, transferId, completionFlags);
}

Outcome<TransferOutput> DestinationManager::getTransfer_unlocked(const boost::intrusive_ptr<User>& user,
                                                                 const std::string& transferId,
                                                                 bool completionFlags) {
    auto record = mTransfers.find(transferId);
    if (record == mTransfers.end()) return transferNotFound(transferId);
    const Response access = checkAccess(user, record->second);
    if (!access.success()) return access;
    TransferOutput output;
    output.info = record->second;
    getTransferState_unlocked(record->second, &output.state, completionFlags);
    return Outcome<TransferOutput>(std::move(output));
}

void DestinationManager::getTransferState_unlocked(const TransferInfo& info, TransferState* state,
                                                   bool completionFlags) {
    auto destination = mDestinations.find(info.destinationId);
    if (destination == mDestinations.end()) return;
    // A snapshot the sender cannot give leaves the state default.
    (void)destination->second.connection->sender->getTransferState(info.destinationId, info.transferId, state,
                                                                    completionFlags);
}

Outcome<std::vector<TransferOutput>> DestinationManager::getTransfers(const boost::intrusive_ptr<User>& user,
                                                                      const APIFilter& filter) {
    if (!authenticated(user)) return notAuthorized();
    SenderUseLock lock(*this);
    if (!filter.destinationId.empty() && mDestinations.count(filter.destinationId) == 0) {
        return destinationNotFound(filter.destinationId);
    }
    // A wrangler walks everybody's transfers; anyone else only their own,
    // which the per-user index keeps together.
    auto first = mUserTransfers.begin();
    auto last = mUserTransfers.end();
    if (!user->isWrangler()) std::tie(first, last) = mUserTransfers.equal_range(user->getUserId());

    std::vector<TransferOutput> outputs;
    outputs.reserve(static_cast<size_t>(std::distance(first, last)));
    const bool token = user->tokenUser();
    for (auto entry = first; entry != last; ++entry) {
        const std::string& transferId = entry->second.first;
        // Even a wrangler logged in with a token lists only its own session.
        if (token && entry->second.second != user->getTokenSessionId()) continue;
        if (!filter.destinationId.empty()) {
            auto record = mTransfers.find(transferId);
            if (record == mTransfers.end() || record->second.destinationId != filter.destinationId) continue;
        }
        if (!filter.before.empty() && !(transferId < filter.before)) continue;
        if (!filter.after.empty() && !(transferId > filter.after)) continue;
        Outcome<TransferOutput> output = getTransfer_unlocked(user, transferId, false);
        if (!output.success()) continue;
        outputs.push_back(std::move(output.value()));
        if (filter.limit != 0 && outputs.size() >= filter.limit) break;
    }
    return Outcome<std::vector<TransferOutput>>(std::move(outputs));
}

template <typename T>
AsyncResponse<T> DestinationManager::forwardToSender(
    const boost::intrusive_ptr<User>& user, const std::string& transferId,
    const std::function<AsyncResponse<T>(Sender&, const std::string& destinationId)>& request) {
    if (!authenticated(user)) return AsyncResponse<T>(notAuthorized());
    SenderUseLock lock(*this);
    auto record = mTransfers.find(transferId);
    if (record == mTransfers.end()) return AsyncResponse<T>(transferNotFound(transferId));
    const Response access = checkAccess(user, record->second);
    if (!access.success()) return AsyncResponse<T>(access);
    auto destination = mDestinations.find(record->second.destinationId);
    if (destination == mDestinations.end()) return AsyncResponse<T>(transferNotFound(transferId));
    return request(*destination->second.connection->sender, record->second.destinationId);
}

AsyncResponse<std::string> DestinationManager::setTransferPriorityAsync(const boost::intrusive_ptr<User>& user,
                                                                        const std::string& transferId,
                                                                        bool setPriority, uint32_t priority,
                                                                        bool setLane, const std::string& lane) {
    return forwardToSender<std::string>(user, transferId, [&](Sender& sender, const std::string& destinationId) {
        return sender.requestSetTransferPriority(destinationId, transferId, setPriority, priority, setLane, lane);
    });
}

AsyncResponse<float> DestinationManager::setTransferSendRateMaxAsync(const boost::intrusive_ptr<User>& user,
                                                                     const std::string& transferId,
                                                                     tidewheel::SendRate rate) {
    const float bytesPerSecond = static_cast<float>(rate.as(tidewheel::SendRate::BytesPerSec));
    return forwardToSender<float>(user, transferId, [&](Sender& sender, const std::string& destinationId) {
        return sender.requestSetTransferSendRateMax(destinationId, transferId, bytesPerSecond);
    });
}

AsyncResponse<std::string> DestinationManager::suspendTransferAsync(const boost::intrusive_ptr<User>& user,
                                                                    const std::string& transferId) {
    return forwardToSender<std::string>(user, transferId, [&](Sender& sender, const std::string& destinationId) {
        return sender.requestUnscheduleTransfer(destinationId, transferId);
    });
}

AsyncResponse<std::string> DestinationManager::resumeTransferAsync(const boost::intrusive_ptr<User>& user,
                                                                   const std::string& transferId) {
    return forwardToSender<std::string>(user, transferId, [&](Sender& sender, const std::string& destinationId) {
        return sender.requestRescheduleTransfer(destinationId, transferId, true);
    });
}

AsyncResponse<std::string> DestinationManager::failTransfer(const boost::intrusive_ptr<User>& user,
                                                            const std::string& transferId,
                                                            const std::string& message) {
    return forwardToSender<std::string>(user, transferId, [&](Sender& sender, const std::string& destinationId) {
        return sender.requestFailTransfer(destinationId, transferId, message);
    });
}

Response DestinationManager::deleteTransfer(const boost::intrusive_ptr<User>& user, const std::string& transferId) {
    if (!authenticated(user)) return notAuthorized();
    // Held through the deletion below: it may queue work on the sender.
    std::lock_guard<Mutex> lifetime(mSenderLifetimeMutex);
    {
        std::lock_guard<Mutex> lock(mMutex);
        auto record = mTransfers.find(transferId);
        if (record == mTransfers.end()) return transferNotFound(transferId);
        const Response access = checkAccess(user, record->second);
        if (!access.success()) return access;
    }
    // Looked up again: the record may have gone while the mutex was free.
    return deleteTransfer(transferId);
}

Response DestinationManager::deleteTransfer(const std::string& transferId) {
    std::lock_guard<Mutex> lock(mMutex);
    auto record = mTransfers.find(transferId);
    if (record == mTransfers.end()) return transferNotFound(transferId);
    auto destination = mDestinations.find(record->second.destinationId);
    if (destination == mDestinations.end()) return transferNotFound(transferId);
    // Synchronous on the sender: it refuses a transfer that is still queued,
    // fails an unfinished suspended one and hands the rest to its thread
    // without waiting.
    const Outcome<bool> deleted =
        destination->second.connection->sender->deleteTransfer(record->second.destinationId, transferId, false, 0, 0);
    if (!deleted.success()) return static_cast<const Response&>(deleted);
    destination->second.info.lastUsedTime = getTimeMicrosecondsSinceEpoch();
    removeTransferReleaseRef(record);
    return Response();
}

DestinationManager::TransferMap::iterator DestinationManager::removeTransferReleaseRef(TransferMap::iterator record) {
    const TransferInfo& info = record->second;
    auto range = mUserTransfers.equal_range(info.userId);
    for (auto entry = range.first; entry != range.second; ++entry) {
        if (entry->second.first == info.transferId) {
            mUserTransfers.erase(entry);
            break;
        }
    }
    if (mReleaseManifestFn) mReleaseManifestFn(info.manifestId);
    // Without a transfers directory there is no saved file to remove.
    if (!mTransfersDir.empty()) mPendingTransferFileRemovals.insert(info.transferId);
    return mTransfers.erase(record);
}

Outcome<TransferOutput> DestinationManager::changeTransferUserData(
    const boost::intrusive_ptr<User>& user, const std::string& transferId,
    const std::function<void(std::map<std::string, std::string>&)>& change) {
    if (!authenticated(user)) return notAuthorized();
    SenderUseLock lock(*this);
    auto record = mTransfers.find(transferId);
    if (record == mTransfers.end()) return transferNotFound(transferId);
    const Response access = checkAccess(user, record->second);
    if (!access.success()) return access;
    change(record->second.userData);
    TransferOutput output;
    output.info = record->second;
    auto destination = mDestinations.find(record->second.destinationId);
    if (destination != mDestinations.end()) {
        Sender& sender = *destination->second.connection->sender;
        // The next save rewrites the transfer's file with the new data.
        (void)sender.requestMarkTransferChanged(record->second.destinationId, transferId);
        (void)sender.getTransferState(record->second.destinationId, transferId, &output.state, false);
    }
    return Outcome<TransferOutput>(std::move(output));
}

Outcome<TransferOutput> DestinationManager::updateTransferUserData(const boost::intrusive_ptr<User>& user,
                                                                   const std::string& transferId,
                                                                   const std::string& key,
                                                                   const std::string& value) {
    return changeTransferUserData(user, transferId,
                                  [&](std::map<std::string, std::string>& data) { data[key] = value; });
}

Outcome<TransferOutput> DestinationManager::deleteTransferUserData(const boost::intrusive_ptr<User>& user,
                                                                   const std::string& transferId,
                                                                   const std::string& key) {
    return changeTransferUserData(user, transferId,
                                  [&](std::map<std::string, std::string>& data) { data.erase(key); });
}

Response DestinationManager::checkAccess(const boost::intrusive_ptr<User>& user, const TransferInfo& info) const {
    if (user->isWrangler()) return Response();
    if (info.userId != user->getUserId()) return transferNotFound(info.transferId);
    if (!user->tokenUser()) return Response();
    if (info.tokenSessionId == user->getTokenSessionId()) return Response();
    return transferNotFound(info.transferId);
}

} // namespace kz
