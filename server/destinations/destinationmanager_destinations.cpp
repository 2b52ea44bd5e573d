// Destinations and connections: creation and reuse, the choice of a
// connection and its local port, lists, changes and deletion.
#include "server/destinations/destinationmanager.h"

#include "arch/Debug.h"
#include "arch/Strings.h"
#include "arch/Time.h"
#include "server/transfer/eventlog.h"
#include "server/users/user.h"

#include <mutex>

namespace kz {

namespace {

// Seeds the chained key hash of a shared destination; an exclusive destination takes this value
// itself as its hash, so all exclusive destinations of one user share one key, which is harmless
// because they skip the reuse search and key entries are erased by destination id.
constexpr uint64_t kKeyHashSeed = 14695981039346656037ull;

// kbit/s to bytes per second; a negative (unlimited) rate stays negative.
float toBytesPerSecond(const tidewheel::SendRate& rate) {
    // 1 kbit/s is 125 bytes/s, so a rate of 8 kbit/s becomes 1000 and 1000 kbit/s becomes 125000;
    // the multiplication keeps the sign, so the unlimited marker passes through.
    return static_cast<float>(rate.mKbps * 125.0);
}

// Both bounds are exclusive: with before "d5", the ids "d5" and "d7" are outside and "d3" is
// inside; an empty bound does not filter at all.
bool outsideBounds(const std::string& id, const APIFilter& filter) {
    if (!filter.before.empty() && !(id < filter.before)) return true;
    if (!filter.after.empty() && !(id > filter.after)) return true;
    return false;
}

} // namespace

// Fills the caller's struct from the sender's ids, addresses and socket; callers hold mMutex
// because the socket is read.
void DestinationManager::populateConnectionInfo(Sender& sender, ConnectionInfo& info) {
    info.connectionId = sender.connectionId();
    info.connectionAddr = sender.connectionAddr();
    info.senderAddr = sender.senderAddr();
    info.relayAddr = sender.socket().useRelay() ? sender.socket().relayAddress() : NetAddress();
    // Reset first, so any field the socket call leaves untouched holds a default rather than a
    // value the caller's struct already carried.
    info.socketBufferSizes = Socket::BufferSizes();
    sender.socket().bufferSizes(&info.socketBufferSizes);
}

// The checks run in a fixed order: unauthenticated users get notAuthorized before any lookup, an
// unknown id gets destinationNotFound, and only an existing destination reaches the access rule.
Outcome<std::map<std::string, DestinationManager::Destination>::iterator>
DestinationManager::checkDestination_unlocked(const boost::intrusive_ptr<User>& user,
                                              const std::string& destinationId, Access access) {
    using Result = Outcome<std::map<std::string, Destination>::iterator>;
    if (!authenticated(user)) return Result(notAuthorized());
    auto it = mDestinations.find(destinationId);
    if (it == mDestinations.end()) return Result(destinationNotFound(destinationId));
    Response allowed = checkAccess(user, it->second, access);
    if (!allowed.success()) return Result(allowed);
    return Result(it);
}

// The owner fields come from the user, never from the client's info, so a caller cannot create a
// destination for someone else; creation and last-use times start equal.
Outcome<DestinationManager::DestinationState> DestinationManager::createDestination(
    const boost::intrusive_ptr<User>& user, const DestinationInfo& info, tidewheel::SendRate sendRateMax) {
    if (!authenticated(user)) return Outcome<DestinationState>(notAuthorized());
    DestinationInfo owned = info;
    owned.userName = user->getUserName();
    owned.userId = user->getUserId();
    owned.tokenUser = user->tokenUser();
    if (owned.tokenUser) owned.tokenSessionId = user->getTokenSessionId();
    owned.creationTime = getTimeMicrosecondsSinceEpoch();
    owned.lastUsedTime = owned.creationTime;

    // A ReapingLock, not a plain one, because a failed creation can delete a connection that has
    // no destinations, and its sender must be destroyed only after mMutex is released.
    ReapingLock lock(*this);
    Outcome<std::string> created = createDestination_unlocked(owned, sendRateMax, {});
    if (!created.success()) return Outcome<DestinationState>(created);
    // The state is read back under the same lock, so the answer describes the destination just
    // created or reused.
    EventLog::get()->destinationCreated(created.value(), user);
    return getDestination_unlocked(user, created.value());
}

// Picks the local port for the destination's connection; a negative senderPort means automatic,
// which is the first receive port R when the socket may share it and otherwise 0 (any free port).
Outcome<uint16_t> DestinationManager::resolveSenderPort(const DestinationInfo& info) const {
    const int32_t requested = info.senderPort;
    // Only the first receive port is considered; with none, R is 0.
    const uint16_t receivePort = mReceivePorts.empty() ? 0 : mReceivePorts.front();

    bool mayUseReceivePort;
    if (mDisablePortMultiplex) {
        mayUseReceivePort = false;
    } else if (!info.relayAddress.isValid()) {
        // A socket bound to the receive port cannot tell a peer on this very
        // host from our own receiver.
        mayUseReceivePort = !NetAddress::isLocalAddress(info.destinationAddress.ipAddress());
    } else if (info.relayAddress == mReceiverRelay) {
        // Through our own receiver's relay, sharing the port follows the relay multiplex setting.
        mayUseReceivePort = mReceiverRelayMultiplex;
    } else {
        // Another relay binds its own socket: nothing here can collide.
        return Outcome<uint16_t>(requested >= 0 ? static_cast<uint16_t>(requested) : receivePort);
    }
    // Example: R = 4000, multiplex allowed, senderPort -1 gives 4000; senderPort 5000 gives 5000,
    // with no check against other connections, since ports may be shared here.
    if (mayUseReceivePort)
        return Outcome<uint16_t>(requested >= 0 ? static_cast<uint16_t>(requested) : receivePort);

    // Sharing is not allowed: automatic becomes 0, and an explicit port is checked below.
    const uint16_t candidate = requested >= 0 ? static_cast<uint16_t>(requested) : 0;
    // With no receive port (R = 0) the automatic choice fails here too.
    if (candidate == receivePort)
        return Outcome<uint16_t>("Sender port already in use as the receiver port", ResourceUnavailable);
    // Port 0 lets the bind choose, so no collision is possible.
    if (candidate == 0) return Outcome<uint16_t>(uint16_t(0));
    // Every connection is scanned, whatever its peer or route; example: senderPort 5000 while some
    // connection is bound to 5000 fails as not available.
    for (const auto& entry : mConnById) {
        if (entry.second.sender && entry.second.sender->senderAddr().port() == candidate)
            return Outcome<uint16_t>("Sender port not available.", ResourceUnavailable);
    }
    return Outcome<uint16_t>(candidate);
}

// Either reuses an identical destination or registers a new one on a reused or new connection;
// returns the destination id.
Outcome<std::string> DestinationManager::createDestination_unlocked(
    const DestinationInfo& info, tidewheel::SendRate sendRateMax,
    const std::set<SenderDestination::PendingCancelInfo>& pendingCancels) {
    Outcome<uint16_t> resolved = resolveSenderPort(info);
    if (!resolved.success()) return Outcome<std::string>(resolved);
    const uint16_t port = resolved.value();

    // A connection to the same peer through the same relay (or both
    // direct) whose local port fits.
    Connection* connection = nullptr;
    std::string connectionId;
    // Candidates are connections to the same peer address; several can exist, differing in relay
    // or local port.
    auto range = mConnIdsByAddress.equal_range(info.destinationAddress);
    for (auto it = range.first; it != range.second; ++it) {
        auto found = mConnById.find(it->second);
        // The address index and mConnById must agree; a stale or mismatched entry aborts rather
        // than reusing the wrong sender.
        if (found == mConnById.end() || !found->second.sender ||
            found->second.sender->connectionAddr() != info.destinationAddress)
            return Outcome<std::string>("Internal error: connection data out of sync.", OperationFailed);
        Sender& sender = *found->second.sender;
        const NetAddress senderRelay = sender.socket().useRelay() ? sender.socket().relayAddress() : NetAddress();
        // Same route means both direct, or both through one relay address.
        const bool sameRoute = (!info.relayAddress.isValid() && !senderRelay.isValid()) ||
                               (info.relayAddress.isValid() && senderRelay.isValid() &&
                                info.relayAddress == senderRelay);
        if (!sameRoute) continue;
        // Port 0 takes the first connection on the same route; otherwise its bound port must equal
        // the resolved one.
        if (port == 0 || sender.senderAddr().port() == port) {
            connection = &found->second;
            connectionId = found->first;
            break;
        }
    }

    // No fitting connection: a new sender is built with a fresh id and bound to the configured
    // bind address and the resolved port.
    if (connection == nullptr) {
        connectionId = newConnectionId();
        const NetAddress senderAddress(mSendBindAddress, port, NetAddress::kHostOrder);
        auto sender = std::make_unique<Sender>(mInstanceId, connectionId, info.destinationAddress, senderAddress,
                                               mDiscoveryManager, mRateBalancer, mS3Manager, this);
        // The sender's thread takes mMutex itself and calls deleteTransfer when the receiver asks
        // for a deletion.
        sender->setDestinationManagerCalls(
            &mMutex, [this](const std::string& transferId) { return deleteTransfer(transferId); });
        // Without a key pair the secure layer cannot be set up at all (the
        // sender refuses empty keys), so such a manager sends in plaintext.
        Sender::EncryptionParams params;
        // Encryption needs both halves of the key pair.
        if (!mPublicKey.empty() && !mPrivateKey.empty()) {
            params.encrypt = true;
            params.minCipher = mMinCipher;
            params.privateKey = mPrivateKey;
            params.publicKey = mPublicKey;
        }
        // A sender whose run failed has no thread: destroying it here
        // joins nothing.
        Response started = sender->run(params, info.relayAddress);
        if (!started.success()) return Outcome<std::string>(started);
        // Read after run, because with port 0 only the bound socket knows the actual port.
        const NetAddress boundAddress = sender->senderAddr();
        const NetAddress relay = sender->socket().useRelay() ? sender->socket().relayAddress() : NetAddress();
        auto inserted = mConnById.emplace(connectionId, Connection{});
        // A duplicate id would overwrite a live connection; the started sender has a thread, so it
        // is retired and destroyed after unlock instead of here.
        if (!inserted.second) {
            mRetiredSenders.push_back(std::move(sender));
            return Outcome<std::string>("Failed to create new destination.", OperationFailed);
        }
        inserted.first->second.sender = std::move(sender);
        connection = &inserted.first->second;
        // Indexed by peer address so the next creation for this peer can find and reuse it.
        mConnIdsByAddress.emplace(info.destinationAddress, connectionId);
        if (relay.isValid())
            Q7_INFO("Created new connection %s [%s -> %s via relay %s]", connectionId.c_str(),
                    boundAddress.toString().c_str(), info.destinationAddress.toString().c_str(),
                    relay.toString().c_str());
        else
            Q7_INFO("Created new connection %s [%s -> %s]", connectionId.c_str(), boundAddress.toString().c_str(),
                    info.destinationAddress.toString().c_str());
    }

    // A failure from here leaves the manager as it was, except that a
    // connection no destination uses goes.
    auto cleanUp = [&](Response failure) {
        // Any connection left with no destinations, whether created above or found unused, is
        // deleted.
        if (connection->destinationCount == 0) deleteConnection_unlocked(connectionId);
        return Outcome<std::string>(std::move(failure));
    };

    // The peer's public key takes part in identity only when the destination authenticates the
    // peer.
    const std::string keyText = info.authenticateDestination ? info.destinationPublicKey : std::string();
    // Shared destinations hash the connection id, then the key text, so identical requests on one
    // connection land on one key.
    const uint64_t hash = info.exclusive ? kKeyHashSeed : stringHash64(keyText, stringHash64(connectionId, kKeyHashSeed));

    // Reuse search: only non-exclusive requests may share a destination with an earlier one.
    if (!info.exclusive) {
        auto keys = mDestinationKeys.equal_range(DestinationKey(hash, 1, info.userId));
        for (auto it = keys.first; it != keys.second; ++it) {
            // A token user only reuses destinations of its own token session.
            if (info.tokenUser && it->second.tokenSessionId != info.tokenSessionId) continue;
            auto found = mDestinations.find(it->second.destinationId);
            // A key entry without its destination means the maps are out of step; the creation
            // fails.
            if (found == mDestinations.end())
                return cleanUp(Response("Failed to create new destination.", OperationFailed));
            DestinationInfo& existing = found->second.info;
            // The full comparison guards against hash collisions and exclusive records sharing the
            // key.
            const bool identical =
                !existing.exclusive && found->second.connection == connection &&
                existing.authenticateDestination == info.authenticateDestination &&
                (!existing.authenticateDestination || existing.destinationPublicKey == info.destinationPublicKey) &&
                existing.userId == info.userId && existing.tokenUser == info.tokenUser &&
                (!existing.tokenUser || existing.tokenSessionId == info.tokenSessionId);
            if (!identical) continue;
            // Reuse keeps the existing rate, defaults and user data.
            if (info.lastUsedTime > existing.lastUsedTime) existing.lastUsedTime = info.lastUsedTime;
            // Reuse can only switch garbage collection off: if any creator disallows it, the
            // destination stays pinned.
            if (existing.allowGarbageCollection && !info.allowGarbageCollection)
                existing.allowGarbageCollection = false;
            // Reuse returns the existing id without touching destinationCount.
            return Outcome<std::string>(existing.destinationId);
        }
    }

    // A caller-supplied id is kept; an empty one gets a new id.
    const std::string destinationId = info.destinationId.empty() ? newDestinationId() : info.destinationId;
    Sender& sender = *connection->sender;
    // The sender learns of the destination first; the records below are written only once it
    // accepts, with the rate converted to bytes per second.
    Response added = sender.addDestination(destinationId, toBytesPerSecond(sendRateMax), keyText, pendingCancels);
    if (!added.success()) return cleanUp(added);

    Destination destination;
    destination.info = info;
    destination.info.destinationId = destinationId;
    destination.info.hash = hash;
    destination.connection = connection;
    // A duplicate id is undone on the sender, so both sides stay in step.
    if (!mDestinations.emplace(destinationId, std::move(destination)).second) {
        (void)sender.deleteDestination(destinationId);
        return cleanUp(Response("Failed to create new destination.", OperationFailed));
    }
    DestinationIdAndToken value;
    value.destinationId = destinationId;
    // The token session is kept only for token users, matching the filter used in the reuse search
    // and the lists.
    if (info.tokenUser) value.tokenSessionId = info.tokenSessionId;
    mDestinationKeys.emplace(DestinationKey(hash, 1, info.userId), std::move(value));
    // Counted only for a newly registered destination; removeDestinationRef undoes it.
    ++connection->destinationCount;
    Q7_INFO("Registered destination %s for user %s on connection %s", destinationId.c_str(), info.userName.c_str(),
            connectionId.c_str());
    return Outcome<std::string>(destinationId);
}

Outcome<DestinationManager::DestinationState> DestinationManager::getDestination(
    const boost::intrusive_ptr<User>& user, const std::string& destinationId) {
    // Checked before locking so unauthenticated callers never wait for mMutex.
    if (!authenticated(user)) return Outcome<DestinationState>(notAuthorized());
    // SenderUseLock because the state is read from the sender and its socket.
    SenderUseLock lock(*this);
    return getDestination_unlocked(user, destinationId);
}

Outcome<DestinationManager::DestinationState> DestinationManager::getDestination_unlocked(
    const boost::intrusive_ptr<User>& user, const std::string& destinationId) {
    auto checked = checkDestination_unlocked(user, destinationId, Access_Other);
    if (!checked.success()) return Outcome<DestinationState>(checked);
    const Destination& destination = checked.value()->second;
    Sender& sender = *destination.connection->sender;
    DestinationState state;
    // Both the destination's and its sender's states must read; either failure fails the whole
    // answer.
    Response read = sender.getDestinationState(destinationId, &state.destinationState);
    if (!read.success()) return Outcome<DestinationState>(read);
    read = sender.getSenderState(&state.senderState);
    if (!read.success()) return Outcome<DestinationState>(read);
    state.destinationInfo = destination.info;
    populateConnectionInfo(sender, state.connectionInfo);
    return Outcome<DestinationState>(std::move(state));
}

Outcome<std::vector<DestinationManager::DestinationState>> DestinationManager::getDestinations(
    const boost::intrusive_ptr<User>& user, const APIFilter& filter) {
    using Result = Outcome<std::vector<DestinationState>>;
    if (!authenticated(user)) return Result(notAuthorized());
    std::vector<DestinationState> list;
    SenderUseLock lock(*this);
    // mDestinationKeys is ordered by user id first, so one user's destinations form one contiguous
    // range.
    auto it = mDestinationKeys.begin();
    auto end = mDestinationKeys.end();
    if (!user->isWrangler()) {
        // Hash 0 and the lowest kind make the smallest key of this user; example: user 7 scans
        // from (7, INT32_MIN, 0) up to the first key of user 8.
        it = mDestinationKeys.lower_bound(DestinationKey(0, INT32_MIN, user->getUserId()));
        // For the highest user id, adding 1 would wrap to 0, so the range runs to the end.
        end = user->getUserId() == UINT32_MAX
                  ? mDestinationKeys.end()
                  : mDestinationKeys.lower_bound(DestinationKey(0, INT32_MIN, user->getUserId() + 1));
    }
    for (; it != end; ++it) {
        // Applies to wrangler token users too, so a token user only lists its own session's
        // destinations.
        if (user->tokenUser() && it->second.tokenSessionId != user->getTokenSessionId()) continue;
        const std::string& id = it->second.destinationId;
        // The order follows the keys, not the ids, so the bounds are tested per entry and the scan
        // does not stop at the first id outside them.
        if (!outsideBounds(id, filter)) {
            // The records are kept in step, so a state always reads; an
            // unreadable one is listed empty rather than dropped.
            list.push_back(getDestination_unlocked(user, id).value());
        }
        // Example: limit 2 stops the scan right after the second listed destination.
        if (filter.limit != 0 && list.size() >= filter.limit) break;
    }
    return Result(std::move(list));
}

Response DestinationManager::deleteDestination(const boost::intrusive_ptr<User>& user,
                                               const std::string& destinationId) {
    if (!authenticated(user)) return notAuthorized();
    // ReapingLock because removing the last destination of a connection retires its sender.
    ReapingLock lock(*this);
    // The delete access rule applies here, unlike the other destination operations.
    auto checked = checkDestination_unlocked(user, destinationId, Access_Delete);
    if (!checked.success()) return checked;
    Sender& sender = *checked.value()->second.connection->sender;
    SenderDestination::State snapshot;
    Response read = sender.getDestinationState(destinationId, &snapshot);
    if (!read.success()) return read;
    // The snapshot counts queued transfers only; a suspended or finished
    // record would be orphaned just the same, so every record counts.
    Outcome<uint64_t> held = sender.getDestinationTransferCount(destinationId);
    // Example: 0 queued but 2 suspended records gives a count of 2, so the deletion is refused.
    if (!held.success()) return held;
    if (snapshot.queuedTransferCount != 0 || held.value() != 0)
        return Response("Cannot delete destination while transfers are in progress.", OperationFailed);
    return deleteDestination_unlocked(checked.value());
}

// Returns the iterator after the erased destination, so a caller walking mDestinations can go on.
Outcome<std::map<std::string, DestinationManager::Destination>::iterator>
DestinationManager::deleteDestination_unlocked(std::map<std::string, Destination>::iterator destination) {
    using Result = Outcome<std::map<std::string, Destination>::iterator>;
    // Copied: the map node and possibly the sender are gone before the log lines and the reference
    // release.
    const std::string id = destination->first;
    Connection* connection = destination->second.connection;
    const std::string connectionId = connection->sender->connectionId();
    // The sender goes first; if it refuses, nothing in the manager has changed.
    Response removed = connection->sender->deleteDestination(id);
    if (!removed.success()) return Result(removed);

    const DestinationInfo& info = destination->second.info;
    bool keyFound = false;
    // Several destinations can share one key, so only the entry holding this id is erased.
    auto keys = mDestinationKeys.equal_range(DestinationKey(info.hash, 1, info.userId));
    for (auto it = keys.first; it != keys.second; ++it) {
        if (it->second.destinationId != id) continue;
        mDestinationKeys.erase(it);
        keyFound = true;
        break;
    }
    // A missing key entry is only logged; the deletion still completes.
    if (!keyFound) Q7_ERROR_DEBUG("Internal error: destination maps not synced.");

    auto next = mDestinations.erase(destination);
    Q7_INFO("Deleted destination %s on connection %s", id.c_str(), connectionId.c_str());
    // Last, after the erase: this may delete the connection, and the destination's connection
    // pointer must not outlive it.
    removeDestinationRef(*connection);
    return Result(next);
}

void DestinationManager::removeDestinationRef(Connection& connection) {
    // A count of 1 or 0 both delete the connection; 0 is reached by a connection nobody counted.
    if (connection.destinationCount > 1) {
        --connection.destinationCount;
        return;
    }
    connection.destinationCount = 0;
    // Copied: the id lives in the sender that the deletion sets aside.
    const std::string connectionId = connection.sender->connectionId();
    deleteConnection_unlocked(connectionId);
}

void DestinationManager::deleteConnection_unlocked(const std::string& connectionId) {
    // An unknown id is a no-op.
    auto found = mConnById.find(connectionId);
    if (found == mConnById.end()) return;
    if (found->second.sender) {
        auto range = mConnIdsByAddress.equal_range(found->second.sender->connectionAddr());
        // Only this connection's address entry goes; other connections to the same peer keep
        // theirs.
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second != connectionId) continue;
            mConnIdsByAddress.erase(it);
            break;
        }
        // Destroyed once mMutex is released: its thread may be waiting for it.
        mRetiredSenders.push_back(std::move(found->second.sender));
    }
    // Any destination still pointing at this connection would dangle from here on; callers only
    // get here once it has none.
    mConnById.erase(found);
    Q7_INFO("Deleted connection %s", connectionId.c_str());
}

Outcome<DestinationManager::ConnectionState> DestinationManager::getConnection_unlocked(
    const std::string& connectionId) {
    auto found = mConnById.find(connectionId);
    // A connection without a sender is answered as not found.
    if (found == mConnById.end() || !found->second.sender)
        return Outcome<ConnectionState>(connectionNotFound(connectionId));
    ConnectionState state;
    Response read = found->second.sender->getSenderState(&state.senderState);
    if (!read.success()) return Outcome<ConnectionState>(read);
    populateConnectionInfo(*found->second.sender, state.connectionInfo);
    return Outcome<ConnectionState>(std::move(state));
}

Outcome<DestinationManager::ConnectionState> DestinationManager::getConnection(
    const boost::intrusive_ptr<User>& user, const std::string& connectionId) {
    if (!authenticated(user)) return Outcome<ConnectionState>(notAuthorized());
    // Connections are shared between users, so only wranglers see or change them.
    if (!user->isWrangler()) return Outcome<ConnectionState>(wranglerRequired());
    SenderUseLock lock(*this);
    return getConnection_unlocked(connectionId);
}

Outcome<std::vector<DestinationManager::ConnectionState>> DestinationManager::getConnections(
    const boost::intrusive_ptr<User>& user, const APIFilter& filter) {
    using Result = Outcome<std::vector<ConnectionState>>;
    if (!authenticated(user)) return Result(notAuthorized());
    if (!user->isWrangler()) return Result(wranglerRequired());
    std::vector<ConnectionState> list;
    SenderUseLock lock(*this);
    // mConnById is ordered by id, so the list comes out sorted by id.
    for (const auto& entry : mConnById) {
        Outcome<ConnectionState> state = getConnection_unlocked(entry.first);
        // A connection whose state cannot be read is left out of the list and does not count
        // toward the limit.
        if (!state.success()) continue;
        if (outsideBounds(entry.first, filter)) continue;
        list.push_back(std::move(state.value()));
        if (filter.limit != 0 && list.size() >= filter.limit) break;
    }
    return Result(std::move(list));
}

AsyncResponse<std::string> DestinationManager::updateConnectionParamsAsync(const boost::intrusive_ptr<User>& user,
                                                                           const std::string& connectionId,
                                                                           const Sender::SenderParams& params) {
    if (!authenticated(user)) return AsyncResponse<std::string>(notAuthorized());
    if (!user->isWrangler()) return AsyncResponse<std::string>(wranglerRequired());
    SenderUseLock lock(*this);
    auto found = mConnById.find(connectionId);
    if (found == mConnById.end() || !found->second.sender)
        return AsyncResponse<std::string>(connectionNotFound(connectionId));
    // Only the queuing happens under the lock; the caller waits on the returned response after the
    // lock is released.
    return found->second.sender->requestUpdateParams(params);
}

AsyncResponse<uint16_t> DestinationManager::schedulePingAsync(const boost::intrusive_ptr<User>& user,
                                                              const std::string& destinationId, uint16_t count) {
    // No early authentication check: checkDestination_unlocked makes it under the lock.
    SenderUseLock lock(*this);
    auto checked = checkDestination_unlocked(user, destinationId, Access_Other);
    if (!checked.success()) return AsyncResponse<uint16_t>(static_cast<const Response&>(checked));
    Destination& destination = checked.value()->second;
    // Any accepted request marks the destination as used, which delays its garbage collection.
    destination.info.lastUsedTime = getTimeMicrosecondsSinceEpoch();
    return destination.connection->sender->requestSchedulePing(count);
}

Response DestinationManager::setTransferDefaults(const boost::intrusive_ptr<User>& user,
                                                 const std::string& destinationId,
                                                 const TransferDefaults& defaults) {
    // The defaults live only in the manager's record; the sender is not told.
    SenderUseLock lock(*this);
    auto checked = checkDestination_unlocked(user, destinationId, Access_Other);
    if (!checked.success()) return checked;
    DestinationInfo& info = checked.value()->second.info;
    info.lastUsedTime = getTimeMicrosecondsSinceEpoch();
    // The defaults are replaced as a whole, not merged.
    info.transferDefaults = defaults;
    // The log handle is per transfer, never part of a destination's defaults.
    info.transferDefaults.transfer.transferLogFile = nullptr;
    return Response();
}

AsyncResponse<std::shared_ptr<const std::vector<PriorityLane>>> DestinationManager::setPriorityLanesAsync(
    const boost::intrusive_ptr<User>& user, const std::string& destinationId,
    const std::vector<PriorityLane>& lanes) {
    using Result = AsyncResponse<std::shared_ptr<const std::vector<PriorityLane>>>;
    SenderUseLock lock(*this);
    auto checked = checkDestination_unlocked(user, destinationId, Access_Other);
    if (!checked.success()) return Result(static_cast<const Response&>(checked));
    Destination& destination = checked.value()->second;
    destination.info.lastUsedTime = getTimeMicrosecondsSinceEpoch();
    // The sender answers the lanes it keeps.
    return destination.connection->sender->requestSetDestinationLanes(destinationId, lanes);
}

AsyncResponse<float> DestinationManager::setDestinationSendRateMaxAsync(const boost::intrusive_ptr<User>& user,
                                                                        const std::string& destinationId,
                                                                        tidewheel::SendRate rate) {
    SenderUseLock lock(*this);
    auto checked = checkDestination_unlocked(user, destinationId, Access_Other);
    if (!checked.success()) return AsyncResponse<float>(static_cast<const Response&>(checked));
    Destination& destination = checked.value()->second;
    destination.info.lastUsedTime = getTimeMicrosecondsSinceEpoch();
    // The rate is converted to bytes per second before it reaches the sender.
    return destination.connection->sender->requestSetDestinationSendRateMax(destinationId, toBytesPerSecond(rate));
}

Outcome<DestinationManager::DestinationState> DestinationManager::updateDestinationUserData(
    const boost::intrusive_ptr<User>& user, const std::string& destinationId, const std::string& key,
    const std::string& value) {
    SenderUseLock lock(*this);
    auto checked = checkDestination_unlocked(user, destinationId, Access_Other);
    if (!checked.success()) return Outcome<DestinationState>(checked);
    DestinationInfo& info = checked.value()->second.info;
    info.lastUsedTime = getTimeMicrosecondsSinceEpoch();
    // Sets or overwrites the key; the full state is read back as the answer.
    info.userData[key] = value;
    return getDestination_unlocked(user, destinationId);
}

Outcome<DestinationManager::DestinationState> DestinationManager::deleteDestinationUserData(
    const boost::intrusive_ptr<User>& user, const std::string& destinationId, const std::string& key) {
    SenderUseLock lock(*this);
    auto checked = checkDestination_unlocked(user, destinationId, Access_Other);
    if (!checked.success()) return Outcome<DestinationState>(checked);
    DestinationInfo& info = checked.value()->second.info;
    info.lastUsedTime = getTimeMicrosecondsSinceEpoch();
    // Erasing a missing key is no error: the answer still succeeds and the last-use time still
    // moves.
    info.userData.erase(key);
    return getDestination_unlocked(user, destinationId);
}

} // namespace kz
