// Block bookkeeping of one stream: what was sent, acknowledged, is in
// flight or flushed at a checkpoint, and the iterator that picks the blocks
// of a sending pass (presumed-lost blocks first, then new ones).
#include "server/sender/sendertransfer.h"

#include "arch/Debug.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kz {

using Written = SenderTransfer::WrittenBlockState;

// ---------------------------------------------------------------------------
// Block bookkeeping

void Written::clear(uint32_t totalBlocks) {
    clearInFlightData();
    mAckedBlocks.clear();
    mFlushedBlocks.clear();
    mTotalBlocks = totalBlocks;
    mAckedBlockCount = 0;
    mCurrBlock = 0;
}

void Written::clearInFlightData() {
    mHistory.clear();
    mBlocksInFlight.clear();
    mPendingFlushes.clear();
}

void Written::setBlockRangeAcked(const BlockRange& range) {
    mAckedBlockCount += mAckedBlocks.addRange(range);
}

void Written::setAllBlocksAcked() {
    if (mTotalBlocks > 0) mAckedBlocks.addRange(0, mTotalBlocks - 1);
    mAckedBlockCount = mTotalBlocks;
}

void Written::setAllBlocksFlushed() {
    if (mTotalBlocks > 0) mFlushedBlocks.addRange(0, mTotalBlocks - 1);
    mPendingFlushes.clear();
}

void Written::setPendingFlush(uint32_t timestamp) {
    // The receiver flushes an id once: a request repeating an outstanding
    // id keeps that request's (smaller) snapshot, which is all the flush
    // can be known to cover.
    for (const PendingFlush& pending : mPendingFlushes) {
        if (pending.timestamp == timestamp) return;
    }
    if (mPendingFlushes.size() >= kMaxPendingFlushes) mPendingFlushes.pop_front();
    PendingFlush& pending = mPendingFlushes.emplace_back();
    pending.timestamp = timestamp;
    pending.blocks = mAckedBlocks;
}

bool Written::setPendingFlushConfirmed(uint32_t timestamp) {
    // Matched by position in the list, never by comparing ids: timestamps
    // wrap every 71 minutes, so a larger id need not be a newer request.
    auto found = std::find_if(mPendingFlushes.begin(), mPendingFlushes.end(),
                              [timestamp](const PendingFlush& pending) { return pending.timestamp == timestamp; });
    if (found == mPendingFlushes.end()) return false;
    mFlushedBlocks.swap(found->blocks);
    // The receiver confirms in request order, so older requests can no
    // longer be confirmed (and would only move the checkpoint back).
    mPendingFlushes.erase(mPendingFlushes.begin(), found + 1);
    Q7_INFO_DEBUG("Checkpoint confirmed.");
    return true;
}

void Written::rewindAckedBlocksToLastFlush() {
    clearInFlightData();
    mAckedBlocks.swap(mFlushedBlocks);
    mFlushedBlocks.clear();
    mAckedBlockCount = mAckedBlocks.calculateBlockCount();
}

void Written::markRangeSent(uint64_t now, const BlockRange& range) {
    Q7_ASSERT_MSG(range.startBlock <= range.endBlock, "range.startBlock <= range.endBlock");
    // A time before the newest entry's (a caller's clock read earlier) is
    // taken as belonging to that entry rather than opening an older one
    // behind it, which would break the oldest-first order of the history.
    if (!mHistory.empty() && (now <= mHistory.back().time || now - mHistory.back().time <= kHistoryGroupMicroseconds)) {
        mHistory.back().blocks.addRange(range);
    } else {
        HistoryEntry& entry = mHistory.emplace_back();
        entry.time = now;
        entry.blocks.addRange(range);
    }
    mBlocksInFlight.addRange(range);
}

void Written::releaseRangesInFlight(uint64_t now, uint64_t roundTripMicroseconds, bool shortWait, bool force) {
    uint64_t timeout = kForcedTimeoutMicroseconds;
    if (!force) {
        // Clamped first so that rtt + rtt / 2 cannot wrap; the cap is reached
        // long before the clamp matters.
        const uint64_t rtt = std::min(roundTripMicroseconds, kMaxBaseTimeoutMicroseconds);
        const uint64_t base = std::min(rtt + rtt / 2, kMaxBaseTimeoutMicroseconds);
        if (mCurrBlock < mTotalBlocks) timeout = base + kNewBlocksExtraMicroseconds;
        else timeout = base + (shortWait ? kTailShortExtraMicroseconds : kTailLongExtraMicroseconds);
    }
    while (!mHistory.empty()) {
        const HistoryEntry& oldest = mHistory.front();
        if (now <= oldest.time || now - oldest.time <= timeout) break;
        for (const BlockRange& range : oldest.blocks.getRanges()) mBlocksInFlight.removeRange(range);
        mHistory.pop_front();
    }
}

void Written::forceReplays(uint64_t now) {
    releaseRangesInFlight(now, 0, false, true);
}

Written::BlockIterator Written::blocksToSend(uint64_t now, double roundTripMs, bool shortWait) {
    uint64_t roundTrip = kUnknownRoundTripMicroseconds;
    // NaN counts as unknown; anything above the cap gives the same timeout.
    if (roundTripMs >= 0) {
        const double micros = roundTripMs * 1000.0;
        roundTrip = micros >= static_cast<double>(kMaxBaseTimeoutMicroseconds)
                        ? kMaxBaseTimeoutMicroseconds
                        : static_cast<uint64_t>(std::llround(micros));
    }
    releaseRangesInFlight(now, roundTrip, shortWait, false);
    BlockIterator it(this, now, mTotalBlocks, true, false);
    ++it;
    return it;
}

void Written::restore(uint32_t totalBlocks, uint32_t currBlock, BlockRangeList flushed) {
    clearInFlightData();
    mTotalBlocks = totalBlocks;
    mCurrBlock = currBlock;
    mFlushedBlocks.swap(flushed);
    mAckedBlocks = mFlushedBlocks;
    mAckedBlockCount = mAckedBlocks.calculateBlockCount();
}

void Written::BlockIterator::moveToNewBlocks() {
    mReplay = false;
    mCurrBlock = mState->mCurrBlock;
    mDone = mCurrBlock >= mState->mTotalBlocks;
}

bool Written::BlockIterator::findReplay(uint32_t start, bool compact, uint32_t consumed) {
    const uint32_t limit = mState->mCurrBlock;
    bool firstProbe = true;
    uint32_t s = start;
    while (s < limit) {
        const uint32_t r = mState->mAckedBlocks.nextMissingBlock(s);
        if (r >= limit) return false;
        const uint32_t e = mState->mBlocksInFlight.nextMissingBlock(r);
        if (e == r) {
            // Everything between the block just replayed and r is
            // acknowledged: marking the whole run as sent merges the
            // in-flight ranges around it instead of leaving a gap per
            // acknowledged run.
            if (compact && firstProbe && consumed != r - 1) mState->markRangeSent(mNow, BlockRange(consumed, r - 1));
            mCurrBlock = r;
            mReplay = true;
            return true;
        }
        s = e;
        firstProbe = false;
    }
    return false;
}

Written::BlockIterator& Written::BlockIterator::operator++() {
    if (mDone) return *this;
    const uint32_t total = mState->mTotalBlocks;
    if (mCurrBlock < total) {
        const uint32_t block = mCurrBlock;
        mState->markRangeSent(mNow, BlockRange(block, block));
        if (!mReplay) {
            Q7_ASSERT_MSG(mState->mCurrBlock == mCurrBlock, "mState->mCurrBlock == mCurrBlock");
            mState->mCurrBlock = block + 1;
            moveToNewBlocks();
            return *this;
        }
        if (!findReplay(block + 1, true, block)) moveToNewBlocks();
        return *this;
    }
    if (mReplay && findReplay(0, false, 0)) return *this;
    moveToNewBlocks();
    return *this;
}

// ---------------------------------------------------------------------------
// Streams

void SenderTransfer::StreamData::clear() {
    mStream = nullptr;
    mBlockState.clear(0);
    resumeCount = 0;
    packetsSent = 0;
    packetsRecv = 0;
    bytesSent = 0;
    bytesRecv = 0;
    blocksSent = 0;
    blocksRetransmitted = 0;
}

void SenderTransfer::StreamData::initStream(DataStream* inStream) {
    Q7_ASSERT_MSG(nullptr != inStream, "nullptr != inStream");
    clear();
    mStream = inStream;
    const uint64_t blockSize = inStream->blockSize();
    Q7_ASSERT(blockSize > 0);
    const uint64_t blocks = inStream->size() / blockSize + (inStream->size() % blockSize != 0 ? 1 : 0);
    Q7_ASSERT(blocks <= std::numeric_limits<uint32_t>::max());
    mBlockState.clear(static_cast<uint32_t>(blocks));
}

} // namespace kz
