// What the rest of the server asks of a receiver: the authorized sender keys
// of its socket, source snapshots, and the completed-transfer set with its
// files in "recvtransfers".
#include "server/receiver/receiver.h"

#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "server/transfer/filesystem.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <crypto++/sha.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

namespace kz {

namespace {

const char* const kNotEncrypted = "Encryption is not enabled on this server.";
// The switch's own wording, whichever form refuses it.
const char* const kNotEncryptedSwitch = "Encryption is not enabled on this receive server.";
const char* const kNotRestored = "Receiver transfer could not be restored: ";

// Longest file name the file systems in use take, less room for ".json.tmp".
constexpr size_t kMaxRecordName = 255 - 9;

// The file name of a record: the transfer id, which comes from the sender's
// manifest, escaped so that it cannot leave the directory ("/" and NUL) and
// so that two ids never share a name ("%" too). An id too long for a file
// name keeps a prefix and gets the digest of the whole id after "%%", which
// no escaped id contains.
std::string recordName(const std::string& transferId) {
    std::string name;
    name.reserve(transferId.size());
    for (const char c : transferId) {
        if (c == '%')
            name += "%25";
        else if (c == '/')
            name += "%2F";
        else if (c == '\0')
            name += "%00";
        else
            name += c;
    }
    if (name.size() <= kMaxRecordName) return name;

    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(transferId.data()),
                                       transferId.size());
    static const char kHex[] = "0123456789abcdef";
    std::string suffix = "%%";
    for (size_t i = 0; i < 16; ++i) {
        suffix += kHex[digest[i] >> 4];
        suffix += kHex[digest[i] & 15];
    }
    name.resize(kMaxRecordName - suffix.size());
    return name + suffix;
}

} // namespace

boost::filesystem::path Receiver::recordPath(const std::string& transferId) const {
    return mRecvTransfersDir / (recordName(transferId) + ".json");
}

template <typename T, typename Work>
AsyncResponse<T> Receiver::queueRequest(Work work) {
    auto data = RequestData<T>::create();
    // The request keeps the data alive for as long as it can run.
    RequestData<T>* target = data.get();
    mRequests.pushRequest(Request([work = std::move(work), target] { return work(&target->value()); }, data));
    return AsyncResponse<T>(data);
}

RequestHandlerResult Receiver::doAddAuthorizedClient(const std::string& key, std::string* added) {
    if (!mSocket.encrypted()) return RequestHandlerResult::fail(kNotEncrypted, OperationFailed);
    if (!mSocket.addAuthorizedClientPublicKey(key))
        return RequestHandlerResult::fail("Failed to add authorized client.", OperationFailed);
    *added = key;
    return RequestHandlerResult::succeed();
}

RequestHandlerResult Receiver::doRemoveAuthorizedClient(const std::string& key, std::string* removed) {
    if (!mSocket.encrypted()) return RequestHandlerResult::fail(kNotEncrypted, OperationFailed);
    if (!mSocket.removeAuthorizedClientPublicKey(key))
        return RequestHandlerResult::fail("Failed to remove authorized client.", OperationFailed);
    *removed = key;
    return RequestHandlerResult::succeed();
}

RequestHandlerResult Receiver::doAllowOnlyAuthorizedClients(bool only, bool* setting) {
    if (!mSocket.encrypted()) return RequestHandlerResult::fail(kNotEncryptedSwitch, OperationFailed);
    if (only != mSocket.onlyAuthorizedClientsAllowed()) {
        if (!mSocket.setAllowOnlyAuthorizedClients(only))
            return RequestHandlerResult::fail("Failed to modify anonymous connection permissions.", OperationFailed);
        Q7_INFO("[%u] Connections set to %s clients", port(), only ? "only authorized" : "all");
    }
    *setting = mSocket.onlyAuthorizedClientsAllowed();
    return RequestHandlerResult::succeed();
}

RequestHandlerResult Receiver::doGetSources(std::vector<SourceState>* states) {
    states->resize(mSources.size());
    size_t i = 0;
    for (const auto& entry : mSources) {
        const ReceiverSource& source = entry.second;
        SourceState& state = (*states)[i++];
        state.address = source.address();
        state.activeTransferCount = source.activeTransferCount();
        state.inactiveTransferCount = source.inactiveTransferCount();
        state.errorTransferCount = source.errorTransferCount();
        state.completeTransferCount = source.completeTransferCount();
        state.aveRecvRate = source.aveRecvRate().rate;
        state.aveRecvRateWindow = 2500.0f;
        state.encryptionEnabled = mSocket.encrypted();
        state.connectionDetails = SecureSocket::SecureConnectionDetails();
        mSocket.getSecureConnectionDetails(state.connectionDetails, source.address());
    }
    return RequestHandlerResult::succeed();
}

AsyncResponse<std::vector<Receiver::SourceState>> Receiver::requestSources() {
    return queueRequest<std::vector<SourceState>>(
        [this](std::vector<SourceState>* states) { return doGetSources(states); });
}

AsyncResponse<std::vector<ReceiverTransfer::TransferState>> Receiver::requestTransfers(
    const boost::intrusive_ptr<User>& user, bool getTransferInfo) {
    // The request holds its own reference: the caller's user may be gone
    // before the receive thread runs it.
    return queueRequest<std::vector<ReceiverTransfer::TransferState>>(
        [this, user, getTransferInfo](std::vector<ReceiverTransfer::TransferState>* states) {
            return doGetTransfers(user, getTransferInfo, states);
        });
}

AsyncResponse<bool> Receiver::requestAllowOnlyAuthorizedClients(bool only) {
    if (!mSocket.encrypted()) return AsyncResponse<bool>::fail(kNotEncryptedSwitch, OperationFailed);
    return queueRequest<bool>([this, only](bool* setting) { return doAllowOnlyAuthorizedClients(only, setting); });
}

AsyncResponse<std::string> Receiver::requestAddAuthorizedClient(const std::string& key) {
    if (!mSocket.encrypted()) return AsyncResponse<std::string>::fail(kNotEncrypted, OperationFailed);
    return queueRequest<std::string>([this, key](std::string* added) { return doAddAuthorizedClient(key, added); });
}

AsyncResponse<std::string> Receiver::requestRemoveAuthorizedClient(const std::string& key) {
    if (!mSocket.encrypted()) return AsyncResponse<std::string>::fail(kNotEncrypted, OperationFailed);
    return queueRequest<std::string>(
        [this, key](std::string* removed) { return doRemoveAuthorizedClient(key, removed); });
}

AsyncResponse<std::string> Receiver::requestSuspendTransfer(const boost::intrusive_ptr<User>& user,
                                                            const std::string& transferId) {
    return queueRequest<std::string>([this, user, transferId](std::string* result) {
        const RequestHandlerResult outcome = steerTransferFor(user, transferId, SimpleCommand_Suspend);
        if (outcome.success()) *result = transferId;
        return outcome;
    });
}

AsyncResponse<std::string> Receiver::requestResumeTransfer(const boost::intrusive_ptr<User>& user,
                                                           const std::string& transferId) {
    return queueRequest<std::string>([this, user, transferId](std::string* result) {
        const RequestHandlerResult outcome = steerTransferFor(user, transferId, SimpleCommand_Resume);
        if (outcome.success()) *result = transferId;
        return outcome;
    });
}

AsyncResponse<bool> Receiver::requestDeleteTransfer(const boost::intrusive_ptr<User>& user,
                                                    const std::string& transferId) {
    return queueRequest<bool>([this, user, transferId](bool* deleted) {
        const Response outcome = deleteTransferFor(user, transferId);
        *deleted = outcome.success();
        return RequestHandlerResult(outcome, false);
    });
}

void Receiver::recordRemoved_locked(const std::string& transferId) {
    if (mRecvTransfersDir.empty()) return;
    // The file goes now: left for the next write, a process killed before
    // it would load the removed record again at its next start. One that
    // cannot be removed now is tried again by every write.
    boost::system::error_code error;
    boost::filesystem::remove(recordPath(transferId), error);
    if (error) mRemovedRecords.insert(transferId);
}

bool Receiver::garbageCollect(uint32_t maxAgeSeconds) {
    const uint64_t now = mClock->wallUs();
    const uint64_t maxAge = static_cast<uint64_t>(maxAgeSeconds) * 1000000u;
    std::lock_guard<Mutex> lock(mCompletedMutex);
    bool removed = false;
    for (auto it = mCompletedTransfers.begin(); it != mCompletedTransfers.end();) {
        const uint64_t end = it->second.info().endTime;
        // Unsigned: an end in the future wraps to a very great age.
        if (end == ReceiverTransfer::kTimeUnset || maxAge < now - end) {
            recordRemoved_locked(it->first);
            it = mCompletedTransfers.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) mCompletedChanged = true;
    return mCompletedChanged;
}

bool Receiver::deletePersistenTransfer(const std::string& transferId) {
    std::lock_guard<Mutex> lock(mCompletedMutex);
    const auto found = mCompletedTransfers.find(transferId);
    if (found == mCompletedTransfers.end()) return false;
    recordRemoved_locked(transferId);
    mCompletedTransfers.erase(found);
    mCompletedChanged = true;
    return true;
}

bool Receiver::serializeTransfers() {
    if (mRecvTransfersDir.empty()) return true;
    {
        std::lock_guard<Mutex> lock(mCompletedMutex);
        if (!mCompletedChanged) return true;
    }

    bool failed = false;
    std::string lastError;
    try {
        boost::filesystem::create_directories(mRecvTransfersDir);

        std::lock_guard<Mutex> lock(mCompletedMutex);
        for (const auto& entry : mCompletedTransfers) {
            q7::json::Writer writer;
            writeStoredTransferInfo(writer, entry.second.info());
            const PrivateJsonFile::Status status = PrivateJsonFile::save(recordPath(entry.first), writer);
            if (status != PrivateJsonFile::Success) {
                failed = true;
                lastError = PrivateJsonFile::errorToString(status);
            }
        }
        // The files of removed records go too, unless the id completed again.
        for (auto it = mRemovedRecords.begin(); it != mRemovedRecords.end();) {
            boost::system::error_code error;
            if (mCompletedTransfers.count(*it) == 0) boost::filesystem::remove(recordPath(*it), error);
            if (error) {
                failed = true;
                lastError = error.message();
                ++it;
            } else {
                it = mRemovedRecords.erase(it);
            }
        }
        // Before the mutex is released: a transfer completing after the
        // writing marks the set again.
        if (!failed) mCompletedChanged = false;
    } catch (const boost::filesystem::filesystem_error& e) {
        failed = true;
        lastError = e.what();
    } catch (const std::exception& e) {
        failed = true;
        lastError = e.what();
    }

    if (!failed) return true;
    Q7_ERROR("[%u] One or more receiver transfers could not be serialized: %s", port(), lastError.c_str());
    return false;
}

bool Receiver::deserializeTransfers() {
    if (mRecvTransfersDir.empty()) return true;

    bool failed = false;
    std::string lastError;
    try {
        // In name order, so that of two files with one id the same one wins
        // at every start.
        std::vector<boost::filesystem::path> files;
        for (boost::filesystem::directory_iterator it(mRecvTransfersDir), end; it != end; ++it)
            files.push_back(it->path());
        std::sort(files.begin(), files.end());

        for (const boost::filesystem::path& file : files) {
            q7::JsonReader reader(true);
            const PrivateJsonFile::Status status = PrivateJsonFile::load(file, reader);
            if (status != PrivateJsonFile::Success) {
                failed = true;
                lastError = std::string(kNotRestored) + PrivateJsonFile::errorToString(status);
                continue;
            }
            if (reader.document().type() != q7::JsonNode::Mapping) {
                failed = true;
                lastError = std::string(kNotRestored) + "invalid file format";
                continue;
            }
            ReceiverTransfer::TransferInfo info;
            try {
                reader.document() >> info;
            } catch (const std::exception& e) {
                failed = true;
                lastError = std::string(kNotRestored) + e.what();
                continue;
            }
            std::lock_guard<Mutex> lock(mCompletedMutex);
            std::string id = info.transferId;
            mCompletedTransfers.emplace(std::move(id), CompletedReceiverTransfer(std::move(info)));
        }
    } catch (const boost::filesystem::filesystem_error& e) {
        failed = true;
        lastError = e.what();
    }

    if (!failed) return true;
    Q7_ERROR("[%u] One or more receiver transfers could not be restored: %s", port(), lastError.c_str());
    return false;
}

// ---- CLEANUP of a transfer that still creates files ----
//
// The pending-file record lists every part file a transfer will create
// before the "create files" thread has made them all: removing the listed
// files while that thread still runs would leave the ones it makes
// afterwards, and their record would be gone. So the transfer is cancelled
// first and its files are removed only once the thread has ended.

bool Receiver::takeOverCleanup(const NetAddress& sourceAddress, const std::string& cancelToken) {
    bool taken = false;
    const std::string sourceIp = sourceAddress.ipString();
    for (auto& [id, transfer] : mTransfers) {
        // Like every sender command, only the transfers of its own sender.
        if (id.senderAddress.ipString() != sourceIp) continue;
        if (cancelToken.empty() || transfer->cancelToken() != cancelToken) continue;
        // A CLEANUP is the sender's word that the transfer ended there.
        transfer->endBySender();
        CreateFilesTask* task = transfer->fileManager().createFilesTask();
        if (task == nullptr || !task->running()) continue;
        Q7_INFO_DEBUG("Cancelling %s before removing its part files", transfer->idString().c_str());
        transfer->setCancelFlag(SimpleCommand_Cancel);
        transfer->fileManager().abortTasks();
        mDeferredCleanups.push_back(DeferredCleanup{cancelToken, id});
        taken = true;
    }
    return taken;
}

void Receiver::runDeferredCleanups() {
    // Deleted transfers end here too: like the cleanups, they wait for
    // work of theirs on other threads.
    releaseDeletedTransfers();
    if (mDeferredCleanups.empty()) return;
    std::set<std::string> due;
    std::set<std::string> waiting;
    for (const DeferredCleanup& entry : mDeferredCleanups) {
        auto found = mTransfers.find(entry.transferId);
        CreateFilesTask* task = found == mTransfers.end() ? nullptr : found->second->fileManager().createFilesTask();
        if (task != nullptr && task->running()) {
            waiting.insert(entry.cancelToken);
        } else {
            due.insert(entry.cancelToken);
        }
    }
    // A token shared by several sets of one transfer waits for all of them.
    for (const std::string& token : waiting) due.erase(token);
    if (due.empty()) return;
    std::erase_if(mDeferredCleanups, [&](const DeferredCleanup& entry) { return due.count(entry.cancelToken) != 0; });
    for (const std::string& token : due) mLifetimeManager.cleanupPendingFiles(token);
}

} // namespace kz
