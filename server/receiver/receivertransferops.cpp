// The receive server's operations on its receiving transfers: suspend,
// resume and delete (each asks the sender), and the snapshots the API lists.
// All run on the receive thread.
#include "server/receiver/receiver.h"

#include "server/users/user.h"

#include "arch/Environment.h"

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

RequestHandlerResult Receiver::doSuspendTransfer(const std::string& transferId) {
    return askSender(transferId, SimpleCommand_Suspend, "could not find the transfer to be suspended.",
                     "Could not find the source of the transfer to be suspended");
}

RequestHandlerResult Receiver::doResumeTransfer(const std::string& transferId) {
    return askSender(transferId, SimpleCommand_Resume, "could not find the transfer to be resumed.",
                     "Could not find the source of the transfer to be resumed");
}

Response Receiver::deleteTransfer(const std::string& transferId) {
    for (auto it = mTransfers.begin(); it != mTransfers.end(); ++it) {
        ReceiverTransfer* transfer = it->second.get();
        if (transfer->transferId() != transferId) continue;
        ReceiverSource* source = transfer->receiverSource();
        if (source == nullptr) break;
        source->sendCommandResponse(mClock->nowUs(), mServerUid, mInstanceId, mSocket, SimpleCommand_Delete,
                                    transferId);
        mTransfers.erase(it);
        return Response();
    }
    if (deletePersistenTransfer(transferId)) return Response();
    return Response("Could not access transfer '" + transferId + "': Transfer not found.", TransferNotFound);
}

RequestHandlerResult Receiver::doGetTransfers(const boost::intrusive_ptr<User>& user, bool getTransferInfo,
                                              std::vector<ReceiverTransfer::TransferState>* states) {
    const bool wrangler = user && user->isWrangler();
    for (auto& [id, transfer] : mTransfers) {
        if (transfer->transferId().empty()) continue; // manifest not read yet
        if (!wrangler) {
            const boost::intrusive_ptr<User>& owner = transfer->transferUser();
            if (!user || !owner || !user->match(*owner)) continue;
        }
        ReceiverTransfer::TransferState state;
        transfer->getTransferState(&state, getTransferInfo);
        states->push_back(std::move(state));
    }
    const std::string uidText = user ? q7::userIdToString(user->getUserId()) : std::string();
    std::lock_guard<Mutex> lock(mCompletedMutex);
    for (const auto& [transferId, record] : mCompletedTransfers) {
        if (!wrangler) {
            if (!user) continue;
            if (record.info().userId != uidText && record.info().receivingUser != uidText) continue;
        }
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
