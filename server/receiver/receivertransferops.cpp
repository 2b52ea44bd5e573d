// The receive server's operations on its receiving transfers: suspend,
// resume and delete (each asks the sender), and the snapshots the API lists.
// All run on the receive thread.
#include "server/receiver/receiver.h"

#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/Environment.h"

#include <memory>
#include <mutex>

namespace kz {

RequestHandlerResult Receiver::askSender(const std::string& transferId, SimpleCommand command,
                                         const char* notFound, const char* noSource) {
    for (auto& [id, transfer] : mTransfers) {
        if (transfer->transferId() != transferId) continue;
        // Only the first transfer of the id: the sender acts on the whole
        // transfer, whichever of its sets is named.
        ReceiverSource* source = transfer->receiverSource();
        if (source == nullptr) return RequestHandlerResult::fail(noSource, OperationFailed);
        source->sendCommandResponse(mClock->nowUs(), mServerUid, mInstanceId, mSocket, command, transferId);
        return RequestHandlerResult::succeed();
    }
    return RequestHandlerResult::fail(notFound, OperationFailed);
}

namespace {

const char* const kSuspendNotFound = "could not find the transfer to be suspended.";
const char* const kResumeNotFound = "could not find the transfer to be resumed.";

// Who sees a transfer in the listing, and so may act on it: a wrangler
// every one, anyone else the transfers of its own user.
bool userSeesReceiving(const boost::intrusive_ptr<User>& user, const ReceiverTransfer& transfer) {
    if (transfer.transferId().empty()) return false; // manifest not read yet
    if (user && user->isWrangler()) return true;
    const boost::intrusive_ptr<User> owner = transfer.transferUser();
    return user && owner && user->match(*owner);
}

// The same rule for a finished transfer, by what its record keeps: a token
// session, whose user id is its token owner's, sees only what came in
// under its own token, never the owner's other transfers. The record keeps
// the token and not the session.
bool userSeesRecord(const boost::intrusive_ptr<User>& user, const CompletedReceiverTransfer& record) {
    if (!user) return false;
    if (user->isWrangler()) return true;
    if (user->tokenUser()) return record.info().tokenUser && record.info().token == user->getTokenSessionId().token;
    const std::string uidText = q7::userIdToString(user->getUserId());
    return record.info().userId == uidText || record.info().receivingUser == uidText;
}

} // namespace

RequestHandlerResult Receiver::doSuspendTransfer(const std::string& transferId) {
    return askSender(transferId, SimpleCommand_Suspend, kSuspendNotFound,
                     "Could not find the source of the transfer to be suspended");
}

RequestHandlerResult Receiver::doResumeTransfer(const std::string& transferId) {
    return askSender(transferId, SimpleCommand_Resume, kResumeNotFound,
                     "Could not find the source of the transfer to be resumed");
}

Response Receiver::deleteTransfer(const std::string& transferId) {
    bool deleted = false;
    for (auto it = mTransfers.begin(); it != mTransfers.end(); ++it) {
        ReceiverTransfer* transfer = it->second.get();
        if (transfer->transferId() != transferId) continue;
        ReceiverSource* source = transfer->receiverSource();
        if (source == nullptr) break;
        source->sendCommandResponse(mClock->nowUs(), mServerUid, mInstanceId, mSocket, SimpleCommand_Delete,
                                    transferId);
        std::unique_ptr<ReceiverTransfer> session = std::move(it->second);
        mTransfers.erase(it);
        retireDeletedTransfer(std::move(session));
        deleted = true;
        break;
    }
    // The record goes too: the data sets of a transfer whose completion
    // made its record stay in the active list until they expire, and a
    // record left behind would list the transfer again after a restart.
    if (deletePersistenTransfer(transferId)) deleted = true;
    if (deleted) return Response();
    return Response("Could not access transfer '" + transferId + "': Transfer not found.", TransferNotFound);
}

void Receiver::retireDeletedTransfer(std::unique_ptr<ReceiverTransfer> transfer) {
    const auto& writer = transfer->fileManager().writerInstance();
    if (!writer || writer->pendingLines() == 0) return;
    Q7_INFO_DEBUG("%s deleted; kept until its acknowledged blocks are written", transfer->idString().c_str());
    mDeletedTransfers.push_back(std::move(transfer));
}

void Receiver::releaseDeletedTransfers() {
    std::erase_if(mDeletedTransfers, [](const std::unique_ptr<ReceiverTransfer>& transfer) {
        return transfer->fileManager().writerInstance()->pendingLines() == 0;
    });
}

bool Receiver::userSeesTransfer(const boost::intrusive_ptr<User>& user, const std::string& transferId) {
    for (auto& [id, transfer] : mTransfers)
        if (transfer->transferId() == transferId) return userSeesReceiving(user, *transfer);
    std::lock_guard<Mutex> lock(mCompletedMutex);
    const auto found = mCompletedTransfers.find(transferId);
    return found != mCompletedTransfers.end() && userSeesRecord(user, found->second);
}

RequestHandlerResult Receiver::steerTransferFor(const boost::intrusive_ptr<User>& user,
                                                const std::string& transferId, SimpleCommand command) {
    const bool suspend = command == SimpleCommand_Suspend;
    if (!userSeesTransfer(user, transferId))
        return RequestHandlerResult::fail(suspend ? kSuspendNotFound : kResumeNotFound, OperationFailed);
    return suspend ? doSuspendTransfer(transferId) : doResumeTransfer(transferId);
}

Response Receiver::deleteTransferFor(const boost::intrusive_ptr<User>& user, const std::string& transferId) {
    if (!userSeesTransfer(user, transferId))
        return Response("Could not access transfer '" + transferId + "': Transfer not found.", TransferNotFound);
    return deleteTransfer(transferId);
}

RequestHandlerResult Receiver::doGetTransfers(const boost::intrusive_ptr<User>& user, bool getTransferInfo,
                                              std::vector<ReceiverTransfer::TransferState>* states) {
    // Once a transfer has its record, that one entry stands for it. Its
    // sets that completed stay a while only to ignore the sender's late
    // packets, and a session a newer one took over only until it falls
    // silent: listed, they would show the finished transfer again, still
    // "receiving" for the one taken over.
    const auto recorded = [this](const ReceiverTransfer& transfer) {
        const ReceiverTransfer::State state = transfer.state();
        if (state != ReceiverTransfer::State_Complete && state != ReceiverTransfer::State_Preempted) return false;
        std::lock_guard<Mutex> lock(mCompletedMutex);
        return mCompletedTransfers.count(transfer.transferId()) != 0;
    };
    for (auto& [id, transfer] : mTransfers) {
        if (!userSeesReceiving(user, *transfer) || recorded(*transfer)) continue;
        ReceiverTransfer::TransferState state;
        transfer->getTransferState(&state, getTransferInfo);
        states->push_back(std::move(state));
    }
    std::lock_guard<Mutex> lock(mCompletedMutex);
    for (const auto& [transferId, record] : mCompletedTransfers) {
        if (!userSeesRecord(user, record)) continue;
        ReceiverTransfer::TransferState state;
        record.getTransferState(&state, getTransferInfo);
        states->push_back(std::move(state));
    }
    return RequestHandlerResult::succeed();
}

void Receiver::getActiveTransfers(std::vector<ReceiverTransfer::TransferState>* states) {
    for (auto& [id, transfer] : mTransfers) {
        if (transfer->transferId().empty() || transfer->state() != ReceiverTransfer::State_Active) continue;
        ReceiverTransfer::TransferState state;
        transfer->getTransferState(&state, false);
        states->push_back(std::move(state));
    }
}

} // namespace kz
