#include "server/receiver/receiversource.h"

#include "server/receiver/receiverlifetimemanager.h"

#include "arch/Debug.h"
#include "arch/Socket.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kz {

namespace {

__extension__ typedef unsigned __int128 U128;

// The values of ReceiverTransfer::State, which this library sits beside but
// does not include.
enum TransferStateValue : uint32_t {
    kStateInactive = 0,
    kStateActive = 1,
    kStateError = 2,
    kStateComplete = 3,
    kStatePreempted = 4,
    kStateSuspended = 5,
    kStateCancelled = 6,
    kStateDeleted = 7,
};

uint32_t* countFor(uint32_t state, uint32_t* active, uint32_t* inactive, uint32_t* error, uint32_t* complete) {
    switch (state) {
    case kStateActive:
        return active;
    case kStateInactive:
    case kStateSuspended:
    case kStateCancelled:
    case kStateDeleted:
        return inactive;
    case kStateError:
        return error;
    case kStateComplete:
        return complete;
    default:
        return nullptr; // preempted and unknown states are not counted
    }
}

} // namespace

ReceiverSource::Rate::Rate(uint64_t bytes_, uint64_t micros_) : bytes(bytes_), micros(micros_) {
    rate = (bytes > 0 && micros > 300'000) ? float(double(bytes) / 2.5) : 0.0f;
}

ReceiverSource::ReceiverSource(const NetAddress& address, const Clock& clock)
    : mClock(&clock), mAddress(address) {
    const uint64_t now = mClock->nowUs();
    mIntervalStart = now;
    // Unsigned wrap-around is intended at a clock near zero: the differences
    // taken later wrap back to the same distances.
    mAckTimeStampTime = now - 60'000'000;
    mLastVersionErrorTime = now - kReplyIntervalMicroseconds;
    mLastPingResponseTime = now - kReplyIntervalMicroseconds;
    mLastPacketTime = now;
}

void ReceiverSource::serviceBytesReceived(uint64_t now) {
    if (now - mIntervalStart <= kIntervalMicroseconds) return;
    RecvInterval& slot = mRecvHistory[mHistoryHead];
    slot.start = mIntervalStart;
    slot.end = now;
    slot.bytes = mPendingBytes;
    mHistoryHead = (mHistoryHead + 1) % kHistorySize;
    if (mHistoryCount < kHistorySize) ++mHistoryCount;
    mIntervalStart = now;
    mPendingBytes = 0;
}

void ReceiverSource::bytesReceived(uint64_t bytes, uint64_t now, uint64_t since) {
    if (int64_t(now - mIntervalStart) < 0) {
        bytesReceivedInHistory(bytes, now, since);
        return;
    }
    // The open interval began before `since` and holds the time before the
    // bytes came (the receive server's loop closes it only when it wakes,
    // up to a second later): it is closed at `since`, so that the bytes go
    // over [since, now], as they came, and not over that earlier time, where
    // a window starting inside it would count only a part of them.
    if (bytes != 0 && since <= now && since - mIntervalStart <= now - mIntervalStart) serviceBytesReceived(since);
    serviceBytesReceived(now);
    if (bytes == 0) return;
    const uint64_t span = now > since ? now - since : 1;
    // 128-bit intermediate: bytes * 1000 may exceed 64 bits only for absurd
    // counts, but a wrapped product would misplace every byte.
    const uint64_t perMs = uint64_t((U128)bytes * 1000 / span);
    auto share = [perMs](uint64_t micros) { return uint64_t((U128)perMs * micros / 1000); };

    if (mIntervalStart != now) {
        const uint64_t part = std::min(bytes, share(std::min(span, now - mIntervalStart)));
        mPendingBytes += part;
        bytes -= part;
    }
    for (size_t i = 0; i < mHistoryCount && bytes > 0; ++i) {
        RecvInterval& interval = mRecvHistory[(mHistoryHead + kHistorySize - 1 - i) % kHistorySize];
        if (now - interval.end >= span) {
            // Wholly before `since`: the rest belongs to the open interval.
            mPendingBytes += bytes;
            return;
        }
        uint64_t part;
        if (now - interval.start <= span)
            part = std::min(bytes, share(interval.end - interval.start));
        else
            part = std::min(bytes, share(interval.end - since));
        interval.bytes += part;
        bytes -= part;
    }
    // Whatever is left after the oldest interval is dropped.
}

void ReceiverSource::bytesReceivedInHistory(uint64_t bytes, uint64_t now, uint64_t since) {
    if (bytes == 0) return;
    if (int64_t(now - since) < 0) since = now;
    const uint64_t span = now != since ? now - since : 1;
    const uint64_t perMs = uint64_t((U128)bytes * 1000 / span);
    // The interval holding `now` takes what the even spread leaves (its
    // rounding, or a span reaching back beyond the history); a write older
    // than the whole history is dropped, as the spread drops what lies
    // beyond it.
    RecvInterval* holder = nullptr;
    for (size_t i = 0; i < mHistoryCount && bytes > 0; ++i) {
        RecvInterval& interval = mRecvHistory[(mHistoryHead + kHistorySize - 1 - i) % kHistorySize];
        if (int64_t(interval.start - now) >= 0) continue; // wholly after the write
        if (holder == nullptr) holder = &interval;
        if (int64_t(interval.end - since) <= 0) break; // wholly before `since`
        const uint64_t from = int64_t(interval.start - since) > 0 ? interval.start : since;
        const uint64_t to = int64_t(interval.end - now) < 0 ? interval.end : now;
        const uint64_t part = std::min(bytes, uint64_t((U128)perMs * (to - from) / 1000));
        interval.bytes += part;
        bytes -= part;
    }
    if (holder != nullptr) holder->bytes += bytes;
}

ReceiverSource::Rate ReceiverSource::aveRecvRate() const {
    const uint64_t now = mClock->nowUs();
    return recvRateUntil(now, now);
}

ReceiverSource::Rate ReceiverSource::ackRecvRate() const {
    return recvRateUntil(mClock->nowUs(), mAckTimeStampTime);
}

ReceiverSource::Rate ReceiverSource::recvRateUntil(uint64_t now, uint64_t end) const {
    // Nothing received for a whole window: nothing to report.
    if (now - mIntervalStart > kRateWindowMicroseconds) return Rate(0, 0);
    // Times as ages before now, so that a clock near zero (the unsigned
    // wrap the constructor relies on) compares the same way; an end after
    // now is now.
    const uint64_t endAge = int64_t(now - end) > 0 ? now - end : 0;
    const uint64_t windowAge = endAge + kRateWindowMicroseconds;
    uint64_t total = 0;
    uint64_t oldestAge = endAge;
    // An interval that began by the end counts whole: the bytes that set the
    // end are in it, and the receive server's loop may close it long after
    // they came, so its length says nothing of when they did. One that
    // began after the end holds later data only.
    if (now - mIntervalStart >= endAge) {
        total = mPendingBytes;
        oldestAge = now - mIntervalStart;
    }
    bool fullWindow = false;
    for (size_t i = 0; i < mHistoryCount; ++i) {
        const RecvInterval& interval = mRecvHistory[(mHistoryHead + kHistorySize - 1 - i) % kHistorySize];
        const uint64_t startAge = now - interval.start;
        const uint64_t intervalEndAge = now - interval.end;
        if (intervalEndAge > windowAge) break;
        if (startAge < endAge) continue;
        if (startAge > windowAge) {
            // Crosses the start of the window: the part inside it.
            const double covered = double(windowAge - intervalEndAge);
            const double length = double(interval.end - interval.start);
            total += uint64_t(std::llround(covered / length * double(interval.bytes)));
            fullWindow = true;
            break;
        }
        total += interval.bytes;
        oldestAge = startAge;
    }
    return Rate(total, fullWindow ? kRateWindowMicroseconds : oldestAge - endAge);
}

void ReceiverSource::printRecvRates() const {
    std::printf("pending: %" PRIu64 " %" PRIu64 "\n", mPendingBytes, mIntervalStart);
    for (size_t i = 0; i < mHistoryCount; ++i) {
        const RecvInterval& interval = mRecvHistory[(mHistoryHead + kHistorySize - 1 - i) % kHistorySize];
        std::printf("%" PRIu64 " [%" PRIu64 "-%" PRIu64 "]\n", interval.bytes, interval.start, interval.end);
    }
}

void ReceiverSource::setAckTimeStamp(uint32_t timeStamp, uint64_t now) {
    if (int64_t(now - mAckTimeStampTime) > int64_t(kAckTimeStampMaxAgeMicroseconds) ||
        uint32_t(timeStamp - mAckTimeStamp) <= 16'777'214u) {
        mAckTimeStamp = timeStamp;
        mAckTimeStampTime = now;
    }
}

void ReceiverSource::setTentativeAckTimeStamp(uint32_t timeStamp, uint64_t now) {
    if (now - mAckTimeStampTime <= kAckTimeStampMaxAgeMicroseconds) return;
    serviceBytesReceived(now);
    mAckTimeStamp = timeStamp;
    mAckTimeStampTime = now;
}

void ReceiverSource::transferAdded(uint32_t state) {
    if (uint32_t* count = countFor(state, &mActiveTransfers, &mInactiveTransfers, &mErrorTransfers,
                                   &mCompleteTransfers))
        ++*count;
}

void ReceiverSource::transferRemoved(uint32_t state) {
    if (uint32_t* count = countFor(state, &mActiveTransfers, &mInactiveTransfers, &mErrorTransfers,
                                   &mCompleteTransfers)) {
        Q7_DEBUG_ASSERT(*count > 0);
        if (*count > 0) --*count;
    }
}

void ReceiverSource::transferStateChanged(uint32_t oldState, uint32_t newState) {
    transferAdded(newState);
    transferRemoved(oldState);
}

bool ReceiverSource::unknownSessionError(uint16_t sessionId) {
    const uint64_t now = mClock->nowUs();
    auto it = mUnknownSessionErrors.find(sessionId);
    if (it == mUnknownSessionErrors.end()) {
        if (mUnknownSessionErrors.size() >= kUnknownSessionEntries) {
            // An entry older than the interval throttles nothing any more.
            std::erase_if(mUnknownSessionErrors,
                          [now](const auto& entry) { return now - entry.second > kReplyIntervalMicroseconds; });
            // Still full: this many sessions in one interval is no sender's
            // doing, and the reply is left out.
            if (mUnknownSessionErrors.size() >= kUnknownSessionEntries) return false;
        }
        mUnknownSessionErrors.emplace(sessionId, now);
        return true;
    }
    if (now - it->second <= kReplyIntervalMicroseconds) return false;
    it->second = now;
    return true;
}

void ReceiverSource::clearUnknownSessionError(uint16_t sessionId) { mUnknownSessionErrors.erase(sessionId); }

bool ReceiverSource::shouldSendVersionError(uint64_t now) {
    if (now - mLastVersionErrorTime <= kReplyIntervalMicroseconds) return false;
    mLastVersionErrorTime = now;
    return true;
}

void ReceiverSource::setCommandReceived(const uint8_t* body, size_t length, ReceiverLifetimeManager* lifetimeManager,
                                        const std::string& peerKey) {
    mCommandReceived = true;
    if (length == 0 || body == nullptr) return;
    const auto command = SimpleCommand(body[0]);
    if (command == SimpleCommand_Ping) return;

    // NUL-terminated strings after the command byte; bytes after the last
    // NUL are not a string.
    std::string key;
    bool haveKey = false;
    std::set<std::string> ids;
    size_t start = 1;
    for (size_t i = 1; i < length; ++i) {
        if (body[i] != 0) continue;
        std::string text(reinterpret_cast<const char*>(body + start), i - start);
        start = i + 1;
        if (!haveKey) {
            if (text.empty()) continue; // the first non-empty string is the key
            key = std::move(text);
            haveKey = true;
        } else {
            ids.insert(std::move(text));
        }
    }
    if (!haveKey || ids.empty()) return;

    for (const std::string& id : ids) {
        switch (command) {
        case SimpleCommand_Cleanup:
            // The key of a CLEANUP is a transfer's cancel token, under which
            // its pending part files are filed.
            if (!id.empty()) rememberCleanup(id, mClock->nowUs());
            if (mCleanupGate && mCleanupGate(id)) break;
            if (lifetimeManager != nullptr) lifetimeManager->cleanupPendingFiles(id);
            break;
        case SimpleCommand_Suspend:
        case SimpleCommand_Cancel:
        case SimpleCommand_Delete:
            Q7_INFO_DEBUG("Receiver :- Received command [%s] from %s", CommandToStr(command),
                          mAddress.toString().c_str());
            mPendingCommands[id] = command;
            mPendingCommandKeys[id] = peerKey;
            break;
        default:
            break;
        }
    }

    // What is kept for acknowledgement is bounded: ids past the bound were
    // applied above but are not acknowledged now. The sender repeats a
    // command until it is acknowledged, and a later repeat finds room once
    // the responses have drained what is kept.
    size_t held = pendingAcknowledgementBytes();
    const size_t keyBytes = key.size() + kPendingAcknowledgementEntryBytes;
    if (mCancelCommands.count(key) == 0) held += keyBytes;
    for (auto it = ids.begin(); it != ids.end();) {
        const size_t bytes = it->size() + kPendingAcknowledgementEntryBytes;
        if (held + bytes > kMaxPendingAcknowledgementBytes) {
            it = ids.erase(it);
            continue;
        }
        held += bytes;
        ++it;
    }
    if (ids.empty()) return;

    auto found = mCancelCommands.find(key);
    if (found == mCancelCommands.end()) {
        CancelCommand entry;
        entry.command = command;
        entry.transferIds = std::move(ids);
        mCancelCommands.emplace(std::move(key), std::move(entry));
    } else if (found->second.transferIds.empty()) {
        found->second.transferIds = std::move(ids);
    } else {
        found->second.transferIds.insert(ids.begin(), ids.end());
    }
}

size_t ReceiverSource::pendingAcknowledgementBytes() const {
    size_t bytes = 0;
    for (const auto& [key, entry] : mCancelCommands) {
        bytes += key.size() + kPendingAcknowledgementEntryBytes;
        for (const std::string& id : entry.transferIds) bytes += id.size() + kPendingAcknowledgementEntryBytes;
    }
    return bytes;
}

void ReceiverSource::rememberCleanup(const std::string& cancelToken, uint64_t now) {
    forgetOldCleanups(now);
    auto found = mCleanedUp.find(cancelToken);
    if (found != mCleanedUp.end()) {
        found->second = now;
        return;
    }
    if (mCleanedUp.size() >= kCleanedUpTokens) {
        auto oldest = std::min_element(mCleanedUp.begin(), mCleanedUp.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        mCleanedUp.erase(oldest);
    }
    mCleanedUp.emplace(cancelToken, now);
}

void ReceiverSource::forgetOldCleanups(uint64_t now) {
    std::erase_if(mCleanedUp, [now](const auto& entry) { return now - entry.second > kCleanedUpMicroseconds; });
}

bool ReceiverSource::cleanedUp(const std::string& cancelToken) {
    if (cancelToken.empty()) return false;
    forgetOldCleanups(mClock->nowUs());
    return mCleanedUp.count(cancelToken) != 0;
}

void ReceiverSource::sendCommandResponse(uint64_t now, const std::array<uint8_t, 12>& serverUid, uint64_t instanceId,
                                         SecureSocket& socket) {
    if (!mCommandReceived || now - mLastPingResponseTime <= kReplyIntervalMicroseconds) return;

    uint8_t buffer[kCommandResponseSize];
    size_t length = 0;
    if (mCancelCommands.empty()) {
        length = encodeCommandResponse(buffer, sizeof buffer, serverUid.data(), instanceId, SimpleCommand_Ping,
                                       std::string(), {}, nullptr);
    } else {
        auto entry = mCancelCommands.begin();
        const std::vector<std::string> ids(entry->second.transferIds.begin(), entry->second.transferIds.end());
        size_t taken = 0;
        length = encodeCommandResponse(buffer, sizeof buffer, serverUid.data(), instanceId, entry->second.command,
                                       entry->first, ids, &taken);
        if (taken > 0) {
            for (size_t i = 0; i < taken; ++i) entry->second.transferIds.erase(ids[i]);
            if (entry->second.transferIds.empty()) mCancelCommands.erase(entry);
        }
    }

    int64_t result = -1;
    int systemError = 0;
    if (length > 0) {
        result = socket.send(buffer, length, mAddress, SecureSocket::CipherData{});
        if (result == -1) systemError = errno;
    }
    mLastPingResponseTime = now;
    mCommandReceived = false;
    if (length > 0 && result < 0 && !SecureSocket::isTransientError(result, systemError))
        Q7_ERROR_DEBUG("Failed to send ping packet: %s", SecureSocket::errorString(result, systemError).c_str());
}

void ReceiverSource::sendCommandResponse(uint64_t /*now*/, const std::array<uint8_t, 12>& serverUid,
                                         uint64_t instanceId, SecureSocket& socket, SimpleCommand command,
                                         const std::string& transferId) {
    Q7_INFO_DEBUG("Receiver :- Sending command [%s] to sender %s", CommandToStr(command),
                  mAddress.toString().c_str());
    uint8_t buffer[kCommandResponseSize];
    // An id that does not fit the datagram, or is empty, is refused rather
    // than cut: a cut id would name another transfer or none.
    const size_t length = encodeReceiverCommand(buffer, sizeof buffer, serverUid.data(), instanceId, command,
                                                transferId);
    if (length == 0) {
        Q7_ERROR_DEBUG("Failed to send simple command packet: %s", "invalid transfer id");
        return;
    }
    const int64_t result = socket.send(buffer, length, mAddress, SecureSocket::CipherData{});
    const int systemError = result == -1 ? errno : 0;
    if (result < 0 && !SecureSocket::isTransientError(result, systemError))
        Q7_ERROR_DEBUG("Failed to send simple command packet: %s",
                       SecureSocket::errorString(result, systemError).c_str());
}

int32_t ReceiverSource::msUntilNextPingResponse(uint64_t now) const {
    if (!mCommandReceived) return -1;
    if (now - mLastPingResponseTime > kReplyIntervalMicroseconds) return 0;
    return int32_t((mLastPingResponseTime - now + 1'000'999) / 1000);
}

} // namespace kz
