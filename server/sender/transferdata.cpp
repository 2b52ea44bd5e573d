// The transfer record: construction, accessors, the changed flag, the
// activity ring and the helpers that reach the record's destination. The
// record file is in transferdata_file.cpp.
#include "server/sender/transferdata.h"

#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/subtransferhandler.h"

#include "arch/Time.h"

#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <utility>

namespace kz {

namespace {

using Counted = boost::intrusive_ref_counter<TransferData, boost::thread_safe_counter>;

// The configured rate in bytes per second through the float the sender
// works in, clamped as every destination clamps rates.
tidewheel::SendRate clampedRate(const tidewheel::SendRate& rate) {
    // The rate is taken in bytes per second so the clamp sees one unit. A float holds about seven
    // significant digits, so a very large rate is rounded before it is clamped.
    const float bps = static_cast<float>(rate.as(tidewheel::SendRate::BytesPerSec));
    return tidewheel::SendRate(SenderDestination::clampSendRateBps(bps), tidewheel::SendRate::BytesPerSec);
}

} // namespace

// The counter is the base's; these only pick it for the queue nodes, which
// name the record before its class is complete.
void intrusive_ptr_add_ref(TransferData* transfer) {
    // The cast to the base's const type picks Boost's overload for intrusive_ref_counter. Passing
    // the TransferData pointer unchanged would pick this function again and recurse.
    intrusive_ptr_add_ref(static_cast<const Counted*>(transfer));
}

void intrusive_ptr_release(TransferData* transfer) {
    intrusive_ptr_release(static_cast<const Counted*>(transfer));
}

// Members are built in declaration order, so mFileMapper exists before any sub-transfer is added.
// mTransfers starts empty and mChanged starts true, so a new record is written by its first
// serialize.
TransferData::TransferData(SenderDestination* destination, const TransferInfo& info,
                           std::unique_ptr<SubTransferHandler>&& handler, SecureMinCipher minCipher,
                           unsigned long fileCount, const boost::intrusive_ptr<User>& user, S3Manager* s3Manager,
                           const Clock& clock)
    : mSubTransferHandler(std::move(handler)),
      mDestination(destination),
      mS3Manager(s3Manager),
      mFileMapper(FileMapper::Read, kMaxCachedFiles),
      mRates(kActivityRingCapacity),
      mUser(user),
      mTransferId(info.transferId),
      mTransferUserData(info.userData),
      mTimeout(info.timeout),
      mFileCount(fileCount),
      mCheckpointFrequencySeconds(info.transferConfiguration.checkpointFrequencySeconds),
      mPriority(info.transferConfiguration.priority),
      mLane(info.transferConfiguration.lane),
      mSendRateMax(clampedRate(info.transferConfiguration.sendRateMax)),
      mMinCipher(minCipher),
      mTransferLogFile(info.transferConfiguration.transferLogFile),
      mClock(&clock) {}

TransferData::~TransferData() {
    closeTransferLogFile();
    // Each sub-transfer reads through mFileMapper.
    mTransfers.clear();
}

void TransferData::closeTransferLogFile() {
    // Closing twice is harmless: after the first close the pointer is null, so a later call or the
    // destructor does nothing.
    if (mTransferLogFile == nullptr) return;
    std::fclose(mTransferLogFile);
    mTransferLogFile = nullptr;
}

std::string TransferData::cancelToken() const {
    if (mTransfers.empty()) return std::string();
    // The empty check above keeps front() from being called on an empty list.
    return mTransfers.front()->getReadManifest().cancelToken();
}

Response TransferData::addSubTransfer(const ManifestMaker::ManifestSet& set, unsigned int flags) {
    // Every sub-transfer shares this record's mapper, object-storage manager, user and clock. It
    // also gets the checkpoint frequency and minimum cipher as they are at this moment; later
    // changes to the record do not reach it.
    auto transfer = std::make_unique<SenderTransfer>(&mFileMapper, mS3Manager, set, flags,
                                                     mCheckpointFrequencySeconds, mMinCipher, mUser, *mClock);
    // The unique_ptr destroys the sub-transfer that failed to build, so mTransfers and the changed
    // flag stay as they were.
    if (transfer->hasError()) return Response::fail(transfer->lastErrorMessage(), OperationFailed);
    mTransfers.push_back(std::move(transfer));
    markChanged();
    return Response();
}

void TransferData::setSize(unsigned long n) {
    // n is compared with the count, not the capacity. reserve never shrinks the list, so an n
    // below the count changes only the flag.
    if (n == mTransfers.size()) return;
    // Throws std::length_error("vector::reserve") beyond max_size(), with
    // the list unchanged.
    mTransfers.reserve(n);
    markChanged();
}

void TransferData::setPriority(unsigned priority) {
    if (mPriority == priority) return;
    mPriority = priority;
    markChanged();
}

void TransferData::setSendRateMax(const tidewheel::SendRate& rate) {
    // SendRate is compared only through operator!=, hence the negation.
    if (!(mSendRateMax != rate)) return;
    mSendRateMax = rate;
    markChanged();
}

void TransferData::setLane(const std::string& lane) {
    if (mLane == lane) return;
    mLane = lane;
    markChanged();
}

void TransferData::setConnectionErrorMessage(const std::string& message) {
    if (mConnectionErrorMessage == message) return;
    mConnectionErrorMessage = message;
    markChanged();
}

void TransferData::setProgressState(TransferProgressState state) {
    if (mProgressState == state) return;
    mProgressState = state;
    markChanged();
}

void TransferData::setCompletedTransferCount(unsigned long count) {
    if (mCompletedTransferCount == count) return;
    mCompletedTransferCount = count;
    markChanged();
}

void TransferData::setQueueState(TransferQueueState state, std::memory_order order) {
    // exchange reads and writes in one step. If two threads set the same new state, only the one
    // that sees a different old value marks the record changed.
    if (mQueueState.exchange(state, order) != state) markChanged();
}

void TransferData::setTime(const unsigned long& microseconds, TransferTimes::ValidTimes bits) {
    if (bits & TransferTimes::Request) {
        mTimes.requestTime = microseconds;
        // The clock's current monotonic and wall-clock readings convert this request time to a
        // time of day. The other times are kept monotonic only.
        mTimes.requestTimeOfDay = EpochTime(mClock->nowUs(), mClock->wallUs()).toEpochTime(microseconds);
    }
    if (bits & TransferTimes::Queue) mTimes.queueTime = microseconds;
    if (bits & TransferTimes::Start) mTimes.startTime = microseconds;
    if (bits & TransferTimes::End) mTimes.endTime = microseconds;
    // Bits are added with OR, so times set by earlier calls stay valid.
    mTimes.validTimes |= bits;
    markChanged();
}

void TransferData::addRate(unsigned long start, unsigned long end) {
    if (!mRates.empty()) {
        TransferBytes& newest = mRates.back();
        if (newest.startTime == start) {
            // The same burst or wait again: extend, never shorten.
            if (end - start > newest.endTime - start) newest.endTime = end;
            return;
        }
        // With the newest entry at [100,250] and start 180, 150 > 80, so the entry is cut back to
        // 180. A start before 100 wraps the unsigned difference to a huge value, so nothing is
        // cut.
        if (newest.endTime - newest.startTime > start - newest.startTime) newest.endTime = start;
    }
    // A full ring drops its oldest entry; its storage was allocated at
    // construction.
    TransferBytes entry;
    // The counters keep their zero initializers; the sender adds to them later.
    entry.startTime = start;
    entry.endTime = end;
    mRates.push_back(entry);
}

// ---------------------------------------------------------------------------
// XferHelper

const TransferState& XferHelper::snapshotTransferUnlocked(const boost::intrusive_ptr<TransferData>& transfer,
                                                          EventLog::Action action) {
    // Each helper dereferences both the record and its destination with no check.
    return transfer->destination()->snapshotTransferUnlocked(transfer, action);
}

void XferHelper::calcTransferSnapshot(const boost::intrusive_ptr<TransferData>& transfer, TransferState* out) {
    transfer->destination()->calcTransferSnapshot(transfer, out);
}

// The record is used only to reach its destination; now is passed through unchanged.
void XferHelper::snapshotDestination(const boost::intrusive_ptr<TransferData>& transfer, unsigned long now) {
    transfer->destination()->snapshotDestination(now);
}

void XferHelper::markTransferDirty(const boost::intrusive_ptr<TransferData>& transfer) {
    transfer->destination()->markTransferDirty(transfer);
}

Outcome<TransferDataNode*> XferHelper::findQueuedTransfer(const boost::intrusive_ptr<TransferData>& transfer) {
    return transfer->destination()->findQueuedTransfer(transfer);
}

} // namespace kz
