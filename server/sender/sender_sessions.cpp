// Session ids: the wire names of sub-transfers on this connection.
//
// An id is bound to a sub-transfer from its first send; when the sub-transfer
// completes, leaves its queue or starts over, the id is released but stays
// reserved until 90 s have passed without a reply naming it, so that a late
// reply never reaches a newer sub-transfer under the same id. Everything here
// runs on the sender thread.
#include "server/sender/sender.h"

#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"

#include "arch/Debug.h"

#include <random>

namespace kz {

namespace {

constexpr uint32_t kSessionIdCount = 65536;

bool sameIndex(const Sender::TransferIndex& a, const Sender::TransferIndex& b) {
    return a.node == b.node && a.subTransferIndex == b.subTransferIndex;
}

} // namespace

uint16_t Sender::randomSessionId() {
    std::random_device device;
    return uint16_t(device());
}

int32_t Sender::getOrAssignSessionId(const TransferIndex& index) {
    Q7_ASSERT(index.valid());
    const int32_t slot = index.node->sessionIds[index.subTransferIndex];
    if (slot >= 0) {
        const TransferIndex bound = findSession(uint16_t(slot));
        if (sameIndex(bound, index)) return slot;
        Q7_ERROR_DEBUG("Internal error: inconsistent session id.");
        return -1;
    }

    const uint64_t now = mClock->nowUs();
    purgeReleasedSessions(now);

    const uint16_t candidate = mNextSessionId;
    uint16_t id = candidate;
    if (mSessions.find(candidate) == mSessions.end()) {
        mNextSessionId = uint16_t(candidate + 1);
    } else if (mSessions.size() < kSessionIdCount) {
        // Walk the run of used ids after the candidate; the candidate stays
        // the next first choice until it is free again.
        auto it = mSessions.upper_bound(candidate);
        uint32_t next = uint32_t(candidate) + 1;
        bool found = false;
        for (uint32_t steps = 1; steps < kSessionIdCount; ++steps, ++next) {
            if (next == kSessionIdCount) {
                next = 0;
                it = mSessions.begin();
            }
            if (it == mSessions.end() || it->first != next) {
                found = true;
                break;
            }
            ++it;
        }
        if (!found) {
            Q7_ERROR_DEBUG("Internal error: failed to find free session.");
            return -1;
        }
        id = uint16_t(next);
    } else {
        // Every id is held: take over the one idle longest, if it has been
        // idle for longer than the reservation. A released id (no
        // sub-transfer behind it) can be that old when a younger released id
        // stands before it in the release order; it is simply free.
        SessionMap::iterator oldest = mSessions.end();
        for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
            if (now - it->second.lastUseTime <= kSessionReserveMicroseconds) continue;
            if (oldest == mSessions.end() || it->second.lastUseTime < oldest->second.lastUseTime) oldest = it;
        }
        if (oldest == mSessions.end()) return -1;
        id = oldest->first;
        const TransferIndex previous = oldest->second.index;
        mSessions.erase(oldest);
        if (previous.valid()) {
            previous.node->sessionIds[previous.subTransferIndex] = -1;
            previous.node->data->transfers()[previous.subTransferIndex]->reinitTransfer();
        } else {
            mReleasedSessions.remove(id);
        }
    }

    SessionData session;
    session.lastUseTime = now;
    session.index = index;
    const auto inserted = mSessions.emplace(id, std::move(session));
    if (!inserted.second) {
        Q7_ERROR_DEBUG("Internal error: failed to create session id.");
        return -1;
    }
    index.node->sessionIds[index.subTransferIndex] = id;
    return id;
}

Sender::SessionMap::iterator Sender::findSessionIterator(uint16_t id) {
    auto it = mSessions.find(id);
    if (it != mSessions.end()) it->second.lastUseTime = mClock->nowUs();
    return it;
}

Sender::TransferIndex Sender::findSession(uint16_t id) {
    auto it = findSessionIterator(id);
    if (it == mSessions.end()) return TransferIndex();
    return it->second.index;
}

void Sender::releaseSession(const TransferIndex& index) {
    Q7_ASSERT(index.valid());
    int32_t& slot = index.node->sessionIds[index.subTransferIndex];
    if (slot < 0) return;
    auto it = mSessions.find(uint16_t(slot));
    if (it == mSessions.end() || !sameIndex(it->second.index, index)) {
        Q7_ERROR_DEBUG("Internal error: inconsistent session id.");
        return;
    }
    const SenderTransfer& sub = *index.node->data->transfers()[index.subTransferIndex];
    it->second.completed = sub.getState() == SenderTransfer::State_Complete;
    if (it->second.completed) {
        it->second.protocolVersion = sub.protocolVersion();
        it->second.minCipher = index.node->data->minCipher();
        it->second.peerPublicKey = index.node->data->destination()->destinationPublicKey();
    }
    it->second.index = TransferIndex();
    it->second.lastUseTime = mClock->nowUs();
    mReleasedSessions.push_back(uint16_t(slot));
    slot = -1;
}

void Sender::purgeReleasedSessions(uint64_t now) {
    while (!mReleasedSessions.empty()) {
        const uint16_t id = mReleasedSessions.front();
        auto it = mSessions.find(id);
        if (it != mSessions.end()) {
            // Everything behind a still reserved id waits too, even when
            // older: the list is in release order, not in age order.
            if (now - it->second.lastUseTime <= kSessionReserveMicroseconds) return;
            Q7_DEBUG_ASSERT(!it->second.index.valid());
            mSessions.erase(it);
        } else {
            Q7_ERROR_DEBUG("Internal error: inconsistent session data.");
        }
        mReleasedSessions.pop_front();
    }
}

} // namespace kz
