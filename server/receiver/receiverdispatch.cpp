// Packet dispatch of the receive server: version and header checks, sender
// commands, the transfer of each session (created, validated, merged,
// completed) and the error replies where a packet cannot be taken.
#include "server/receiver/receiver.h"

#include "server/transport/protocol.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/LogPrefix.h"

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>
#include <mutex>

namespace kz {

namespace {

// Turns each received datagram into work for a per-address ReceiverSource and a per-session
// ReceiverTransfer held in mTransfers. processPacket first checks the version byte and header,
// then hands sender commands to the source. It finds or creates the session's transfer and can
// displace or replace an existing one. It feeds the body to the transfer and acts on the result:
// it merges with older sessions of the same transfer, sends errors or records completion. Sources
// are capped in total and per IP address, and are swept once they are idle and unreferenced. Every
// reply is encoded into a stack buffer of kDatagramSize and sent through mSocket under the
// caller's cipher.
constexpr uint8_t kProtocolVersion = 6;
constexpr uint8_t kOldProtocolVersion = 5;
constexpr uint64_t kNoFileIndex = ~uint64_t(0);

// Every refusal in processPacket goes through this, so callers see OperationFailed with a short
// reason instead of a header timestamp.
Outcome<uint32_t> failed(const char* message) { return Outcome<uint32_t>(message, OperationFailed); }

} // namespace

// Passes the socket's maximum packet size and send overhead to packetLimit, so that encoded
// replies stay within what one datagram can carry.
size_t Receiver::replyLimit() const { return packetLimit(mSocket.maxPacketSize(), mSocket.sendOverhead()); }

// An address that already has a source gets it back even when the caps are full. A new one is made
// only below kMaxSources in all and below kSourcesPerHost per IP address. The per-host count is a
// linear scan, so different ports of one host share a single budget.
ReceiverSource* Receiver::findOrCreateSource(const NetAddress& address) {
    auto found = mSources.find(address);
    if (found != mSources.end()) return &found->second;
    if (mSources.size() >= kMaxSources) return nullptr;
    size_t ofHost = 0;
    for (const auto& entry : mSources)
        if (entry.first.ipAddress() == address.ipAddress()) ++ofHost;
    if (ofHost >= kSourcesPerHost) return nullptr;
    auto inserted = mSources.emplace(std::piecewise_construct, std::forward_as_tuple(address),
                                     std::forward_as_tuple(address, *mClock));
    // The gate captures this and the address, so a cleanup asked for through the source is decided
    // by takeOverCleanup on this receiver.
    inserted.first->second.setCleanupGate(
        [this, address](const std::string& cancelToken) { return takeOverCleanup(address, cancelToken); });
    mLiveSources.insert(&inserted.first->second);
    return &inserted.first->second;
}

void Receiver::removeIdleSources(uint64_t now) {
    // Sweeps at most once per kSourceSweepMicroseconds; between sweeps the call only compares
    // times.
    if (now - mLastSourceSweep < kSourceSweepMicroseconds) return;
    mLastSourceSweep = now;
    // Collects every source still pointed to by active work, live transfers or deleted transfers,
    // so that none of those pointers is left dangling by the erase below.
    std::unordered_set<const ReceiverSource*> inUse(mActiveSources.begin(), mActiveSources.end());
    for (const auto& entry : mTransfers) inUse.insert(entry.second->receiverSource());
    // A deleted transfer still writing the lines it acknowledged keeps its
    // source until it is gone.
    for (const auto& deleted : mDeletedTransfers) inUse.insert(deleted->receiverSource());
    for (auto it = mSources.begin(); it != mSources.end();) {
        const ReceiverSource& source = it->second;
        // A source is dropped only if all four hold: nothing references it, no command is pending,
        // no cancel command is queued, and its last packet is older than kSourceIdleMicroseconds.
        const bool idle = inUse.count(&source) == 0 && !source.commandReceived() && source.cancelCommands().empty() &&
                          now - source.lastPacketTime() > kSourceIdleMicroseconds;
        if (!idle) {
            ++it;
            continue;
        }
        // Removed from mLiveSources before the map entry, while the reference to the source is
        // still valid.
        mLiveSources.erase(&source);
        it = mSources.erase(it);
    }
}

// Counts only sessions still in ManifestMode, that is, not yet accepted. The per-host count
// matches the IP address alone, so any port of the same host counts toward its limit.
void Receiver::countUnacceptedSessions(const NetAddress& host, size_t* ofHost, size_t* total) const {
    *ofHost = *total = 0;
    for (const auto& [id, transfer] : mTransfers) {
        if (transfer->mode() != ReceiverTransfer::ManifestMode) continue;
        ++*total;
        if (id.senderAddress.ipAddress() == host.ipAddress()) ++*ofHost;
    }
}

ReceiverTransfer* Receiver::findTransfer(const ReceiverTransferId& id) {
    auto found = mTransfers.find(id);
    return found == mTransfers.end() ? nullptr : found->second.get();
}

void Receiver::recordCompleted(ReceiverTransfer* transfer) {
    auto found = mTransfers.find(transfer->id());
    // Does nothing unless the map entry for this id is this very object, so a session that was
    // already replaced is never recorded in place of its successor.
    if (found == mTransfers.end() || found->second.get() != transfer) return;
    {
        std::lock_guard<Mutex> lock(mCompletedMutex);
        // An existing record of the same transfer stays.
        const bool inserted =
            mCompletedTransfers.emplace(transfer->transferId(), CompletedReceiverTransfer(transfer->getTransferInfo()))
                .second;
        // The peer key is stored only with a fresh record, and mCompletedChanged is set in both
        // cases.
        if (inserted) mCompletedPeerKeys[transfer->transferId()] = transfer->sessionPeerKey();
        mCompletedChanged = true;
    }
    // Erasing the unique_ptr destroys the transfer, so the caller must not touch it after this
    // returns.
    mTransfers.erase(found);
    mTelemetry.completeTransfer();
}

// Checks run in order: a source for the sender, no existing session under the id, the limits on
// unaccepted sessions, init of the manifest buffer, then storing. Any failure returns nullptr,
// which processPacket answers with AckError_Resources.
ReceiverTransfer* Receiver::newTransfer(const ReceiverTransferId& id, uint32_t manifestSize) {
    ReceiverSource* source = findOrCreateSource(id.senderAddress);
    if (source == nullptr) {
        Q7_ERROR_DEBUG("[%u] Internal error. Unable to allocate source for transfer.", port());
        return nullptr;
    }
    if (mTransfers.count(id) != 0) {
        Q7_ERROR_DEBUG("[%u] Internal error. Duplicate transfer for session.", port());
        return nullptr;
    }
    size_t ofHost = 0;
    size_t total = 0;
    countUnacceptedSessions(id.senderAddress, &ofHost, &total);
    // The counts do not yet include this session. For example, if kUnacceptedSessionsPerHost were
    // 4 and four sessions of the host were still reading manifests, a fifth would be refused here.
    if (ofHost >= kUnacceptedSessionsPerHost || total >= kUnacceptedSessions) {
        Q7_INFO_DEBUG("[%u] Refusing a new session from %s: %zu sessions of the host and %zu in all are still "
                      "reading their manifest.",
                      port(), id.senderAddress.ipString().c_str(), ofHost, total);
        return nullptr;
    }
    auto transfer = std::make_unique<ReceiverTransfer>(
        id, &mFileWriter, &mSyncManager, &mProcessor, &mLifetimeManager, mS3Manager, source, mStaging, &mRPC,
        mInstanceId, mAuthRequired,
        [this](const std::string& user, const std::string& token) { return authLocal(user, token); },
        [this](const std::string& token, const std::string& password, Manifest::TokenData* data) {
            return authToken(token, password, data);
        },
        *mClock);
    transfer->setLoopWake(mLoopWake);
    if (!transfer->init(manifestSize)) {
        Q7_ERROR_DEBUG("[%u] Internal error. Unable to allocate manifest.", port());
        return nullptr;
    }
    auto inserted = mTransfers.emplace(id, std::move(transfer));
    if (!inserted.second) {
        Q7_ERROR_DEBUG("[%u] Internal error. Unable to store transfer.", port());
        return nullptr;
    }
    return inserted.first->second.get();
}

bool Receiver::mergeTransfer(ReceiverTransfer* transfer) {
    // Keeps the transfer itself and every other whose preemptMatchingTransfer returns true, and
    // erases the rest while iterating, using the iterator returned by erase.
    for (auto it = mTransfers.begin(); it != mTransfers.end();) {
        if (it->second.get() != transfer && !transfer->preemptMatchingTransfer(*it->second))
            it = mTransfers.erase(it);
        else
            ++it;
    }
    // A deleted session of the same transfer may still be writing blocks
    // that this one resumes from: it completes only once they are written.
    for (const auto& deleted : mDeletedTransfers) (void)transfer->preemptMatchingTransfer(*deleted);
    // A false result here makes both callers in processPacket send the transfer's last error and
    // stop handling the packet.
    return transfer->handleCheckpointRestart();
}

void Receiver::sendErrorPacket(const ReceiverTransferId& id, uint8_t version, const SecureSocket::CipherData& cipher,
                               uint8_t error, const std::string& message, uint64_t fileIndex, uint8_t flags) {
    uint8_t buffer[kDatagramSize];
    // A length of 0 means nothing could be encoded. The log line below is still written, but no
    // datagram is sent.
    const size_t length = encodeErrorReply(buffer, sizeof buffer, replyLimit(), version, id.sessionId, error, flags,
                                           message.data(), message.size(), fileIndex, mInstanceId);
    Q7_INFO_DEBUG("[%u] Sending error packet: %d, file index(%lu): %s", port(), int(error),
                  (unsigned long)fileIndex, message.substr(0, 1476).c_str());
    if (length == 0) return;
    const int64_t result = mSocket.send(buffer, length, id.senderAddress, cipher);
    // errno is read at once after send, and only for a result of -1, before any later call can
    // overwrite it. Transient send errors are dropped without a log.
    const int systemError = result == -1 ? errno : 0;
    if (result < 0 && !SecureSocket::isTransientError(result, systemError))
        Q7_ERROR_DEBUG("[%u] Failed to send error packet: %s", port(),
                       SecureSocket::errorString(result, systemError).c_str());
}

void Receiver::sendError(ReceiverTransfer* transfer, uint8_t version, const SecureSocket::CipherData& cipher) {
    ReceiverTransfer::Error error;
    // Sends nothing if the transfer has no recorded error; the flags are always 0 here.
    if (!transfer->getLastError(&error)) return;
    sendErrorPacket(transfer->id(), version, cipher, uint8_t(error.code), error.message, error.fileIndex, 0);
}

void Receiver::sendUnknownSessionError(ReceiverSource* source, uint8_t version,
                                       const SecureSocket::CipherData& cipher, const ReceiverTransferId& id) {
    // The source decides per session id whether this reply goes out; when it declines, the packet
    // still counts as handled.
    if (source->unknownSessionError(id.sessionId))
        sendErrorPacket(id, version, cipher, AckError_Session, std::string(), kNoFileIndex, 0);
}

void Receiver::sendReadErrorAckPackets(const ReceiverTransferId& id, uint8_t version,
                                       const SecureSocket::CipherData& cipher, const std::set<uint64_t>& indexes) {
    if (indexes.empty()) return;
    // The set yields the indexes sorted and unique, and the copy gives the encoder one contiguous
    // array to read from.
    const std::vector<uint64_t> ordered(indexes.begin(), indexes.end());
    uint8_t buffer[kDatagramSize];
    size_t done = 0;
    while (done < ordered.size()) {
        size_t taken = 0;
        const size_t length = encodeReadErrorAck(buffer, sizeof buffer, replyLimit(), version, id.sessionId,
                                                 mInstanceId, ordered.data() + done, ordered.size() - done, &taken);
        // Each round packs as many indexes as fit. For example, 300 indexes taken as 120, 120 and
        // 60 make three packets. A round that takes none ends the loop, so an encoder that cannot
        // progress cannot spin forever.
        if (length == 0 || taken == 0) break;
        // Indexes count as done before the send, so a failed send does not retry them.
        done += taken;
        const int64_t result = mSocket.send(buffer, length, id.senderAddress, cipher);
        const int systemError = result == -1 ? errno : 0;
        if (result < 0 && !SecureSocket::isTransientError(result, systemError))
            Q7_ERROR_DEBUG("[%u] Failed to send read error ack packet: %s", port(),
                           SecureSocket::errorString(result, systemError).c_str());
    }
}

void Receiver::sendFileErrorsAndAcks(ReceiverTransfer* transfer, uint8_t version,
                                     const SecureSocket::CipherData& cipher) {
    ReceiverFileManager& files = transfer->fileManager();
    // Without skipping of failed files, no write errors or read-error acks are reported.
    if (!files.skipFilesWithErrors()) return;

    struct Collected {
        uint8_t code;
        std::string message;
        uint64_t fileIndex;
    };
    std::vector<Collected> errors;
    std::set<uint64_t> readErrors;
    const uint64_t now = mClock->nowUs();
    {
        // Errors are gathered under the file manager's mutex, and the packets are sent only after
        // the lock is released.
        std::lock_guard<Mutex> lock(files.mutex());
        // The swap empties the pending peer-error set, so each read-error index is acked only
        // once.
        readErrors.swap(files.peerErrorsToAck());
        for (auto& [index, error] : files.writeErrors()) {
            // Each file's error is re-sent only after more than 999,999 µs since its last report.
            // The timestamp moves forward even for status codes that produce no packet.
            if (now - error.lastReportUs <= 999'999) continue;
            error.lastReportUs = now;
            if (error.status.code == DataStream::FileIOError)
                errors.push_back({AckError_DestinationIO, error.status.message, index});
            else if (error.status.code == DataStream::FileChanged)
                errors.push_back({AckError_IncompatibleDestination, error.status.message, index});
        }
    }
    for (const Collected& error : errors)
        sendErrorPacket(transfer->id(), version, cipher, error.code, error.message, error.fileIndex,
                        AckErrorFlag_FileWriteError);
    sendReadErrorAckPackets(transfer->id(), version, cipher, readErrors);
}

bool Receiver::authToken(const std::string& token, const std::string& password, Manifest::TokenData* tokenData) {
    // Refuses when there is no token manager, when the token or password fails validation, or when
    // the token is not of API type.
    if (mSharedTokenManager == nullptr) return false;
    SharedTokenManager::TokenInfo info;
    if (!mSharedTokenManager->findAndValidateToken(token, password, info).success()) return false;
    // A download token authenticates nothing here.
    if (info.type != SharedTokenManager::API) return false;
    SharedTokenSessionId session;
    session.token = token;
    session.session = SharedTokenManager::APITokenSession();
    User::SandboxOverride sandbox;
    sandbox.path = info.path;
    sandbox.sandboxed = info.sandboxed;
    boost::intrusive_ptr<User> user =
        User::createAsUserWithToken(info.owner, info.ownerUserId, session, sandbox, info.permissions);
    // tokenData is optional, and the staging name is cleared so that none from an earlier use
    // stays on it.
    if (tokenData != nullptr) {
        tokenData->user = user;
        tokenData->stagingName.clear();
    }
    // The token's validity, whether or not its user could be made: without a
    // user the manifest fails its own authentication.
    return true;
}

Outcome<uint32_t> Receiver::processPacket(ReceiverSource* source, uint64_t now, const NetAddress& from,
                                          const uint8_t* data, size_t length,
                                          const SecureSocket::CipherData& cipher, const std::string& peerKey) {
    // The packet time is recorded before any check, so even rejected packets keep the source from
    // being swept as idle.
    source->packetReceived(now);
    if (length < 1) return failed("Bad packet");

    const uint8_t version = data[0];
    const auto versionError = [&](bool log) {
        // The source limits how often version errors go out. The reply uses the current version
        // and session id 0, since no session has been read yet.
        if (!source->shouldSendVersionError(now)) return;
        if (log) {
            // A version byte with the high bit set is logged as an attempt at an encrypted
            // connection instead of as a version number.
            if (version & 0x80)
                Q7_ERROR("[%u] Error: received attempt at encrypted connection.", port());
            else
                Q7_ERROR("[%u] Version error: Got protocol version %u; expected protocol version %u.",
                         port(), unsigned(version), unsigned(kProtocolVersion));
        } else {
            Q7_ERROR("[%u] Cannot downgrade version to %u since bandwidth limits are active.", port(),
                     unsigned(kOldProtocolVersion));
        }
        sendErrorPacket(ReceiverTransferId(from, mPort, 0), kProtocolVersion, cipher, AckError_UnsupportedVersion,
                        std::string(), kNoFileIndex, 0);
    };
    if (version != kProtocolVersion && version != kOldProtocolVersion) {
        versionError(true);
        return failed("Bad version");
    }
    // The old version is accepted only while the source has no bandwidth cap, that is, when
    // bandwidthCap() is negative.
    if (version == kOldProtocolVersion && source->bandwidthCap() >= 0) {
        versionError(false);
        return failed("Bad version");
    }
    // The version check needs only one byte; the full header is required only after the version is
    // known to be one this code parses.
    if (length < sizeof(SendHeader)) {
        Q7_ERROR("[%u] Bad packet: invalid size %d from %s.", port(), int(length), from.toString().c_str());
        return failed("Bad packet");
    }

    SendHeader header;
    // Copying into a local header avoids reading a struct from a possibly unaligned datagram
    // buffer.
    std::memcpy(&header, data, sizeof header);
    source->setTentativeAckTimeStamp(header.timestamp(), now);

    const SendPacketType type = header.packetType();
    if (type == SendPacket_Command) {
        // Cipher "none" proves nothing about who sent it, and a peer key other
        // than the one this address's sessions were made under is another
        // party: such a command only asks for the ping reply. Senders send
        // commands under a cipher that encrypts.
        if (mSocket.encrypted() && (cipher.cipher == CipherNone || source->foreignPeerKey(peerKey)))
            source->setCommandReceived(nullptr, 0, &mLifetimeManager);
        else
            source->setCommandReceived(data + sizeof header, length - sizeof header, &mLifetimeManager, peerKey);
        // Commands never create or touch a session; the reply carries the header's timestamp.
        return Outcome<uint32_t>(header.timestamp());
    }

    const ReceiverTransferId id(from, mPort, header.sessionId());
    ReceiverTransfer* transfer = findTransfer(id);
    // A packet of another peer or under another cipher than the session's
    // own is not the session's: nothing it says counts, not even as a
    // reason to answer.
    bool displace = false;
    // A packet a session does not accept is dropped silently. The one exception is a manifest the
    // session yields to, which marks the old session for displacement.
    if (transfer != nullptr && !transfer->acceptsSecurePacket(peerKey, cipher.cipher)) {
        if (type != SendPacket_Manifest || !transfer->yieldsToSecurePacket(cipher.cipher))
            return failed("Ignore packet");
        displace = true;
    }
    // The session's own text by reference: a copy of it per datagram was a
    // heap allocation per datagram.
    std::string unknownSession;
    // unknownSession lives for the whole function, so the text the prefix refers to outlives the
    // prefix in both branches.
    LogPrefix prefix(transfer != nullptr ? transfer->idString() : (unknownSession = id.toString()));

    const uint8_t* body = data + sizeof header;
    const size_t bodyLength = length - sizeof header;
    uint32_t manifestSize = 0;
    if (type != SendPacket_Manifest) {
        if (transfer == nullptr) {
            // Non-manifest packets of an unknown session only trigger the unknown-session reply
            // and count as handled, not failed.
            sendUnknownSessionError(source, version, cipher, id);
            return Outcome<uint32_t>(header.timestamp());
        }
    } else {
        if (length < sizeof header + 4) {
            Q7_ERROR("[%u] Bad packet: invalid manifest size %u.", port(), 0u);
            return failed("Bad packet");
        }
        // The manifest size is little-endian. For example, bytes 0x10 0x00 0x00 0x00 give 16,
        // while a size of 0 is refused.
        manifestSize = uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 |
                       uint32_t(body[3]) << 24;
        if (manifestSize == 0) {
            Q7_ERROR("[%u] Bad packet: invalid manifest size %u.", port(), manifestSize);
            return failed("Bad packet");
        }
        // The transfer reads past the size field itself.
    }

    // Displacement waits until the manifest size has been checked, so a malformed manifest cannot
    // drop the existing session.
    if (displace) {
        mTransfers.erase(id);
        transfer = nullptr;
        mTelemetry.failTransfer();
    }
    if (transfer != nullptr) {
        // Only an existing session is validated. Validate_Replace drops it and falls through to
        // create a new one, and other results keep it for the packet.
        switch (transfer->validateTransfer(header, manifestSize)) {
        case ReceiverTransfer::Validate_SendError:
            sendError(transfer, version, cipher);
            return Outcome<uint32_t>(1);
        case ReceiverTransfer::Validate_Ignore:
            return Outcome<uint32_t>(1);
        case ReceiverTransfer::Validate_Replace:
            mTransfers.erase(id);
            transfer = nullptr;
            mTelemetry.failTransfer();
            break;
        default:
            break;
        }
    }
    if (transfer == nullptr) {
        transfer = newTransfer(id, manifestSize);
        if (transfer == nullptr) {
            sendErrorPacket(id, version, cipher, AckError_Resources, std::string(), kNoFileIndex, 0);
            return Outcome<uint32_t>(header.timestamp());
        }
        // The new session is bound to this packet's peer key and cipher. On an encrypted socket
        // the source also records the key, which foreignPeerKey later compares with the keys of
        // incoming commands.
        transfer->bindSecureSession(peerKey, cipher.cipher);
        if (mSocket.encrypted()) source->setSessionPeerKey(peerKey);
        mTelemetry.startTransfer();
    }

    ReceiverTransfer::PacketResult result = transfer->processPacket(now, header, body, bodyLength, mSocket, cipher);
    if (result == ReceiverTransfer::Packet_Merge) {
        (void)transfer->takeMergeDue();
        if (!mergeTransfer(transfer)) {
            sendError(transfer, version, cipher);
            return Outcome<uint32_t>(header.timestamp());
        }
        // After a successful merge the same packet is handed to the transfer a second time, and
        // that result decides the reply below.
        result = transfer->processPacket(now, header, body, bodyLength, mSocket, cipher);
    } else if (result != ReceiverTransfer::Packet_SendError && result != ReceiverTransfer::Packet_Bad &&
               transfer->takeMergeDue()) {
        // Accepted by a progress check: the older sessions of the transfer
        // are taken over, and a resume the destination cannot take is
        // refused, as for a file packet; the packet itself is not handed
        // over again.
        if (!mergeTransfer(transfer)) {
            sendError(transfer, version, cipher);
            return Outcome<uint32_t>(header.timestamp());
        }
    }
    // Bad and Ignore results return failures. SendError sends the transfer's last error, and
    // completion records the transfer.
    switch (result) {
    case ReceiverTransfer::Packet_Bad:
        return failed("Bad packet");
    case ReceiverTransfer::Packet_Ignore:
        return failed("Ignore packet");
    case ReceiverTransfer::Packet_SendError:
        sendError(transfer, version, cipher);
        break;
    case ReceiverTransfer::Packet_TransferComplete: {
        // recordCompleted may destroy the transfer, and nothing below uses it afterward.
        recordCompleted(transfer);
        break;
    }
    default:
        break;
    }
    return Outcome<uint32_t>(header.timestamp());
}

} // namespace kz
