// Start, stop and the "receiver" thread of the receive server: the wait for
// the next datagram, the receive burst, the per-source and per-transfer
// work after each burst.
#include "server/receiver/receiver.h"

#include "server/s3/s3manager.h"
#include "server/transport/discovery.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/LogPrefix.h"
#include "arch/Strings.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace kz {

Receiver::~Receiver() {
    stop();
    mRateBalancer.reset();
}

bool Receiver::start(const boost::filesystem::path& stateDir, const std::array<uint8_t, 12>& serverUid,
                     uint64_t instanceId, bool authRequired, const NetAddress& bindAddress, bool natTraversal,
                     bool allowDiscovery, const EncryptionParams& encryption, const NetAddress& relay,
                     const LocalAuthParams& localAuth, bool cleanupAtStop, uint32_t writeThreads,
                     uint64_t cacheSize, DiscoveryManager* discoveryManager, ReceiverStaging* staging,
                     S3Manager* s3Manager, SharedTokenManager* sharedTokenManager, bool concurrent) {
    Q7_ASSERT_MSG(!mThread.isValid(), "!mThread.isValid()");
    Q7_ASSERT_MSG(mRateBalancer != nullptr, "mRateBalancer");
    // Until bound, log lines name the asked-for port.
    mPort = bindAddress.port();
    const unsigned port = mPort;
    mBindFailure.clear();

    if (!stateDir.empty()) mRecvTransfersDir = stateDir / "recvtransfers";
    mServerUid = serverUid;
    mInstanceId = instanceId;
    mAllowDiscovery = allowDiscovery;
    mAuthRequired = authRequired || isRoot();
    if (!authRequired && isRoot())
        Q7_WARNING("[%u] Ignoring request to not require auth for received transfers: disallowed when running as "
                   "an admin/root user.",
                   port);
    mLocalAuth = localAuth;
    mS3Manager = s3Manager;
    mDiscoveryManager = discoveryManager;
    mStaging = staging;
    mSharedTokenManager = sharedTokenManager;
    mTelemetry.setUid(stringHash32(bindAddress.toString(), 0x811c9dc5u));
    mConcurrent = concurrent;

    deserializeTransfers();

    mFileWriter.init(writeThreads, cacheSize);
    // Written bytes reach the sender's source on this thread, in
    // finalizeWrites: they are what its acknowledgements count as received.
    mFileWriter.setProcessedBytesSink(
        [this](ReceiverSource* source, uint64_t bytes, uint32_t ackTimeStamp, uint64_t written, uint64_t since) {
            // A source removed since its bytes were taken is not there to
            // count them. (Its memory may hold a newer source by now, which
            // then counts them: only a rate estimate, and idle sources go
            // minutes after their last datagram.)
            if (source == nullptr || mLiveSources.count(source) == 0) return;
            source->bytesReceived(bytes, written, since);
            source->setAckTimeStamp(ackTimeStamp, written);
        });
    const DataStream::RetVal started = mFileWriter.start();
    if (started.code != DataStream::Success) {
        Q7_ERROR("[%u] Failed to start IO threads: %s", port,
                 (started.message.empty() ? DataStream::errorToMesssage(started.code) : started.message).c_str());
        return false;
    }
    const Response lifetime = mLifetimeManager.init(stateDir, cleanupAtStop);
    if (!lifetime.success()) {
        Q7_ERROR("[%u] Failed to init lifetime manager: %s", port, lifetime.message().c_str());
        return false;
    }
    if (!mLifetimeManager.start()) {
        Q7_ERROR("[%u] Failed to start lifetime manager.", port);
        return false;
    }
    CreateFilesTask::initializeFileRights();

    if (!mRequests.createWaitEvent()) {
        Q7_ERROR("[%u] Failed to create request queue.", port);
        return false;
    }
    if (!mRPC.start(1)) {
        Q7_ERROR("[%u] Failed to start RPC processor.", port);
        return false;
    }
    if (!mProcessor.start(4, "recv proc")) {
        Q7_ERROR("[%u] Failed to start receiver async processor.", port);
        return false;
    }

    mSocket.setRecvBufferSize(int(kRecvBufferSize));
    mSocket.setSendBufferSize(int(kSendBufferSize));
    mSocket.setRelay(relay);
    if (encryption.encrypted &&
        (!mSocket.setEncryptedReceiver(encryption.privateKey, encryption.publicKey, encryption.authorizedClients,
                                       encryption.minCipher) ||
         !mSocket.setAllowOnlyAuthorizedClients(encryption.onlyAuthorizedClientsAllowed))) {
        Q7_ERROR("[%u] Failed to setup security parameters.", port);
        mRequests.destroyWaitEvent();
        mSocket.close();
        return false;
    }
    if (!mSocket.bind(bindAddress)) {
        const int systemError = errno;
        Q7_ERROR("[%u] Failed to create socket: %s", port, Socket::systemErrorMsg(systemError).c_str());
        mBindFailure = std::strerror(systemError);
        mRequests.destroyWaitEvent();
        mSocket.close();
        return false;
    }
    const NetAddress& bound = mSocket.boundAddress();
    mPort = bound.port();
    Q7_INFO("%s[%u] Recv server started. Listening for transfers on %s [%s]",
            mConcurrent ? "[Concurrent Receiver] " : "", unsigned(mPort), bound.toString().c_str(),
            mSocket.encrypted() ? "encrypted" : "unencrypted");

    if (!mThread.run([this] { return entry(); }, "receiver")) {
        mRequests.destroyWaitEvent();
        mSocket.close();
        Q7_ERROR("[%u] Failed to create thread.", unsigned(mPort));
        return false;
    }
    if (natTraversal) mIgdp.startServiceThread(bound.ipString(), mPort, mPort);
    return true;
}

void Receiver::stop() {
    const bool ran = mThread.isValid();
    if (ran) {
        mRequests.pushRequest(Request()); // terminate
        mThread.join();
        mRequests.destroyWaitEvent();
        mSocket.close();
    }
    mRPC.stop();
    mProcessor.stop();
    mLifetimeManager.stop(runWaitingCleanupsAtStop());
    // The completed set is written before it is emptied: a transfer that
    // completed since the last periodic save would otherwise be forgotten,
    // and its sender asked to send it again after a restart.
    if (ran) serializeTransfers();
    clear();
    // A stopped receiver has no sending sources; left in the balancer, its
    // last count would keep shrinking the outgoing pool for good.
    if (mReportedActiveSources != 0 && mRateBalancer) {
        mRateBalancer->receiverSourceCountChanged(this, 0);
        mReportedActiveSources = 0;
    }
}

ReceiverLifetimeManager::Queued Receiver::runWaitingCleanupsAtStop() {
    if (mDeferredCleanups.empty()) return nullptr;
    std::set<std::string> tokens;
    for (const DeferredCleanup& entry : mDeferredCleanups) {
        tokens.insert(entry.cancelToken);
        // Destroying the transfer aborts and joins its file-creation task,
        // so no part file is made or registered after the cleanup below.
        auto found = mTransfers.find(entry.transferId);
        if (found != mTransfers.end()) {
            Q7_INFO_DEBUG("Removing the part files of %s at stop", found->second->idString().c_str());
            mTransfers.erase(found);
        }
    }
    mDeferredCleanups.clear();
    ReceiverLifetimeManager::Queued last;
    for (const std::string& token : tokens) {
        ReceiverLifetimeManager::Queued queued = mLifetimeManager.cleanupPendingFiles(token);
        if (queued) last = queued;
    }
    return last;
}

int Receiver::entry() {
    User::allowDowngrade();
    std::list<Request> again;
    // Written bytes handed back wake the wait for the next datagram; only
    // while this loop runs, so the event is never signalled once stop()
    // destroys it.
    mFileWriter.setHandBackWake(&mRequests.waitEvent());
    mLoopWake->attach(&mRequests.waitEvent());
    mGatherLimitUs = gatherLimitMicroseconds();
    mLastBurst = 0;
    for (;;) {
        waitForNextPacket();
        if (!processRequests(&again)) break;
        updateActiveSources();
        updateBandwidthLimits();
        if (mS3Manager != nullptr) mS3Manager->cleanupCache();
        mFileWriter.finalizeWrites();

        mLastBurst = receiveBurst();
        mFileWriter.processQueuedWrites();
        mFileWriter.finalizeWrites();

        serviceSources(mClock->nowUs());
        serviceTransfers();
        if (mDiscoveryManager != nullptr) mDiscoveryManager->broadcastReply(mSocket);
        snapshotReceiver();
    }
    // A transfer that told its sender it was complete is complete for the
    // sender, which may never get to answer before the stop: its record is
    // kept (and written by the stop) as if the answer had come, or the
    // sender would be asked to send it again after a restart.
    std::vector<ReceiverTransfer*> completed;
    const uint64_t stopTime = mClock->nowUs();
    for (auto& [id, transfer] : mTransfers) {
        LogPrefix prefix(transfer->idString());
        if (transfer->completeOnStop(stopTime) == ReceiverTransfer::Packet_TransferComplete)
            completed.push_back(transfer.get());
    }
    for (ReceiverTransfer* transfer : completed) recordCompleted(transfer);
    mFileWriter.armHandBackWake(true);
    mFileWriter.setHandBackWake(nullptr);
    mLoopWake->attach(nullptr);
    return 0;
}

size_t Receiver::receiveBurst() {
    uint8_t buffer[kDatagramSize];
    const uint64_t burstStart = mClock->nowUs();
    size_t taken = 0;
    // Bytes past a datagram read as zero, as for a buffer cleared before
    // each datagram; only what the last, longer datagram left is cleared.
    std::memset(buffer, 0, sizeof buffer);
    size_t dirty = 0;
    // Kept across datagrams so that its storage is reused: the peer's key
    // is longer than a short string holds, and a fresh string per datagram
    // was a heap allocation per datagram on an encrypted socket.
    std::string peerKey;
    for (;;) {
        NetAddress from;
        uint32_t wireLength = 0;
        SecureSocket::CipherData cipher;
        peerKey.clear();
        const int64_t received = mSocket.recv(buffer, &from, &wireLength, &peerKey, &cipher);
        // The datagram is read into the buffer before any checks.
        const size_t filled =
            std::min<size_t>(sizeof buffer, std::max<size_t>(wireLength, received > 0 ? size_t(received) : 0));
        if (dirty > filled) std::memset(buffer + filled, 0, dirty - filled);
        dirty = filled;
        // One clock read per datagram: it also ends the burst.
        uint64_t now = 0;
        if (received < 0) {
            const int systemError = errno;
            if (!SecureSocket::isTransientError(received, systemError))
                Q7_ERROR("[%u] Failed to recv from socket: %s", port(),
                         SecureSocket::errorString(received, systemError).c_str());
        } else if (received > 0) {
            ++taken;
            now = mClock->nowUs();
            if (!from.isValid()) {
                Q7_ERROR("[%u] Bad packet: invalid network address.", port());
            } else if (buffer[0] == 0x7F) {
                // Discovery never creates a source.
                if (mDiscoveryManager != nullptr)
                    mDiscoveryManager->processDiscoverPacket(from, buffer, received, mAllowDiscovery ? 3u : 1u);
            } else {
                ReceiverSource* source = findOrCreateSource(from);
                if (source == nullptr) {
                    // No room for another address: dropped unanswered.
                    if (received < 0 || mClock->nowUs() - burstStart >= kBurstMicroseconds) break;
                    continue;
                }
                if (source->activeTransferCount() == 0 &&
                    std::find(mActiveSources.begin(), mActiveSources.end(), source) == mActiveSources.end()) {
                    mActiveSources.push_back(source);
                    updateBandwidthLimits();
                }
                mFileWriter.startPacket();
                const Outcome<uint32_t> result =
                    processPacket(source, now, from, buffer, size_t(received), cipher, peerKey);
                if (result.success())
                    mFileWriter.endPacket(source, wireLength, result.value());
                else
                    mFileWriter.endPacket(nullptr, 0, 0);
            }
        }
        mFileWriter.handOverIfDue();
        if (received < 0) break;
        if ((received > 0 ? now : mClock->nowUs()) - burstStart >= kBurstMicroseconds) break;
    }
    return taken;
}

void Receiver::serviceSources(uint64_t now) {
    runDeferredCleanups();
    removeIdleSources(now);
    for (auto& [address, sourceEntry] : mSources) {
        ReceiverSource* source = &sourceEntry;
        source->serviceBytesReceived(now);
        source->sendCommandResponse(now, mServerUid, mInstanceId, mSocket);
        auto& commands = source->pendingCommands();
        if (commands.empty()) continue;
        const std::string sourceIp = source->address().ipString();
        for (const auto& [transferId, command] : commands) {
            bool matched = false;
            // A command reaches only the transfers that came from its
            // sender's address: transfer ids are guessable, so another
            // peer must not steer them.
            // On an encrypted socket, only the peer that made a session
            // may steer it.
            const std::string& peerKey = source->pendingCommandPeerKey(transferId);
            for (auto& [id, transfer] : mTransfers) {
                if (transfer->transferId() != transferId) continue;
                if (id.senderAddress.ipString() != sourceIp) continue;
                if (transfer->sessionPeerKey() != peerKey) continue;
                Q7_INFO_DEBUG("Setting command [%s] to update receiver status received from %s",
                              CommandToStr(command), sourceIp.c_str());
                transfer->setCancelFlag(command);
                matched = true;
            }
            if (matched && (command == SimpleCommand_Cancel || command == SimpleCommand_Delete))
                mTelemetry.failTransfer();
            // The completed record goes with a DELETE even when sub-transfers
            // of the transfer are still held: the data sets of a transfer
            // whose completion sub-transfer made the record stay in the
            // active list until they expire.
            if (command == SimpleCommand_Delete) {
                bool removed = false;
                {
                    std::lock_guard<Mutex> lock(mCompletedMutex);
                    auto found = mCompletedTransfers.find(transferId);
                    auto key = mCompletedPeerKeys.find(transferId);
                    const bool samePeer = key == mCompletedPeerKeys.end() || key->second == peerKey;
                    if (found != mCompletedTransfers.end() && found->second.info().sourceAddr == sourceIp &&
                        samePeer) {
                        // Its file goes too, or the record returns at the next start.
                        recordRemoved_locked(transferId);
                        mCompletedTransfers.erase(found);
                        if (key != mCompletedPeerKeys.end()) mCompletedPeerKeys.erase(key);
                        mCompletedChanged = true;
                        removed = true;
                    }
                }
                if (removed && !matched) mTelemetry.failTransfer();
            }
        }
        source->clearPendingCommands();
    }
}

void Receiver::acceptProcessedManifests() {
    std::vector<ReceiverTransferId> processed;
    for (const auto& [id, transfer] : mTransfers)
        if (transfer->manifestProcessed()) processed.push_back(id);
    // A merge may remove other sessions: each is looked up again.
    for (const ReceiverTransferId& id : processed) {
        ReceiverTransfer* transfer = findTransfer(id);
        if (transfer == nullptr) continue;
        const ReceiverTransfer::PacketResult result = transfer->acceptProcessedManifest(mClock->nowUs());
        if (result == ReceiverTransfer::Packet_SendError) {
            sendError(transfer, transfer->protocolVersion(), transfer->cipherData());
            continue;
        }
        if (transfer->takeMergeDue() && !mergeTransfer(transfer)) {
            sendError(transfer, transfer->protocolVersion(), transfer->cipherData());
            continue;
        }
        transfer->answerAcceptedManifest(mSocket);
    }
}

void Receiver::serviceTransfers() {
    acceptProcessedManifests();
    for (auto& [id, transferPtr] : mTransfers) {
        ReceiverTransfer* transfer = transferPtr.get();
        if (!transfer->sendReplies(mSocket))
            sendError(transfer, transfer->protocolVersion(), transfer->cipherData());
        transfer->handleAsyncError();
        sendError(transfer, transfer->protocolVersion(), transfer->cipherData());
        sendFileErrorsAndAcks(transfer, transfer->protocolVersion(), transfer->cipherData());
    }
}

void Receiver::waitForNextPacket() {
    const uint64_t now = mClock->nowUs();
    int timeout = expireTransfers(now, 1000);
    for (auto& [address, source] : mSources) {
        const int32_t wait = source.msUntilNextPingResponse(now);
        if (wait > 0 && wait < timeout) timeout = wait;
    }
    // While datagrams come, each brings a pass soon: written bytes need no
    // wake of their own, only a bound on the wait for when the datagrams stop.
    const bool flowing = mLastBurst > 0;
    mFileWriter.armHandBackWake(!flowing);
    if (flowing && timeout > kHandBackWaitMs) timeout = kHandBackWaitMs;
    // A trickle of datagrams: let them gather, unless a timer is due
    // within the gather or a request is waiting.
    if (mLastBurst >= kGatherFrom && mLastBurst < kGatherBelow && mGatherLimitUs > 0 &&
        uint64_t(timeout) * 1000 > mGatherLimitUs && mRequests.waitEvent().isValid()) {
        pollfd entry = {};
        entry.fd = mRequests.waitEvent().readHandle();
        entry.events = POLLIN;
        const timespec gather = {0, long(mGatherLimitUs * 1000)};
        (void)::ppoll(&entry, 1, &gather, nullptr);
    }
    if (mSocket.pollRecv(0) & 1u) return;
    mSocket.pollRecv(mRequests.waitEvent(), timeout);
}

uint64_t Receiver::gatherLimitMicroseconds() const {
    Socket::BufferSizes sizes;
    mSocket.bufferSizes(&sizes);
    // The kernel charges a 1500-byte datagram up to about 4 KiB of the
    // buffer; at the fastest arrival taken here (one datagram a
    // microsecond, about 12 Gbit/s) a gather fills at most a quarter of it.
    constexpr uint64_t kChargePerDatagram = 4096;
    const uint64_t limit = uint64_t(sizes.recvSize) / kChargePerDatagram / 4;
    return std::min<uint64_t>(limit, kGatherMicroseconds);
}

int Receiver::expireTransfers(uint64_t now, int timeout) {
    std::vector<ReceiverTransferId> remove;
    for (auto& [id, transfer] : mTransfers) {
        const int64_t wait = transfer->update(now);
        if (wait >= 0 && wait < timeout) timeout = int(wait);
        if (wait == -2 || transfer->cancelFlag() == SimpleCommand_Delete) remove.push_back(id);
    }
    for (const ReceiverTransferId& id : remove) {
        if (mTransfers.erase(id) != 0) mTelemetry.failTransfer();
    }
    return timeout;
}

RequestHandlerResult Receiver::doSendDiscoverPacket(uint64_t id, const NetAddress& address) {
    if (!address.isValid()) return RequestHandlerResult::fail("Invalid address.", OperationFailed);
    if (mDiscoveryManager == nullptr) return RequestHandlerResult::fail("Invalid address.", OperationFailed);
    bool sent = false;
    const Response result = mDiscoveryManager->doSendDiscoverPacket(id, address, mSocket, &sent);
    return RequestHandlerResult(result, false);
}

void Receiver::getSocketState(SocketState* state) const {
    state->boundAddress = mSocket.boundAddress();
    state->relayAddress = mSocket.useRelay() ? mSocket.relayAddress() : NetAddress();
    mSocket.bufferSizes(&state->bufferSizes);
    state->encrypted = mSocket.encrypted();
}

void Receiver::snapshotReceiver() { mTelemetry.update(); }

} // namespace kz
