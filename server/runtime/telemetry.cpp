/*
 * Gathers per-sender transfer statistics and reports them through the telemetry manager. Event
 * methods bump cumulative counters and size or origin histograms and set a dirty flag. Rate and
 * round-trip samples feed running statistics in fixed-length time slots, of which a bounded number
 * are kept. update() checks the report period on each call, and sendTelemetry() queues the counter
 * groups and logs every kept slot, but only when something changed and a manager exists.
 */
#include "server/runtime/telemetry.h"

#include "arch/Strings.h"
#include "server/runtime/telemetrymanager.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

namespace kz {

namespace {

// Floats on the wire stay finite: a double beyond the float range would
// become an infinity.
float finiteFloat(double value) {
    // NaN and both infinities become 0 instead of being clamped; only finite values reach the
    // range checks.
    if (!std::isfinite(value)) return 0;
    if (value > double(FLT_MAX)) return FLT_MAX;
    if (value < -double(FLT_MAX)) return -FLT_MAX;
    return float(value);
}

uint32_t elapsedMs(uint64_t nowUs, uint64_t thenUs) {
    // A reading at or before thenUs gives 0 rather than wrapping. Example: now 5,250,000 and then
    // 2,000,000 give 3250; spans above UINT32_MAX milliseconds saturate.
    if (nowUs <= thenUs) return 0;
    const uint64_t ms = (nowUs - thenUs) / 1000;
    return ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
}

// ranges and sizes are paired by position, so sizes needs an entry for every range; their values
// are flattened into one entry in that order. Without a manager nothing is queued.
void queueU64(uint32_t id, std::initializer_list<const uint64_t*> ranges, std::initializer_list<size_t> sizes) {
    TelemetryManager* manager = TelemetryManager::get();
    if (manager == nullptr) return;
    TelemetryManager::Entry entry;
    entry.timestamp = manager->clock().wallUs();
    entry.id = id;
    size_t count = 0;
    for (size_t n : sizes) count += n;
    entry.values.reserve(count);
    auto size = sizes.begin();
    for (const uint64_t* range : ranges) {
        for (size_t i = 0; i < *size; ++i) entry.values.push_back(telemetry::makeValue(range[i]));
        ++size;
    }
    manager->queueEntry(std::move(entry));
}

void queueSlotStat(uint32_t id, const SenderTelemetry::RateSlot& slot, const SenderTelemetry::RunningStat& stat,
                   bool open, uint64_t nowUs) {
    // Start and end go out as milliseconds before nowUs; the open slot has no end yet and reports
    // 0 for it.
    telemetry::logTelemetry(id, elapsedMs(nowUs, slot.start), open ? uint32_t(0) : elapsedMs(nowUs, slot.end),
                            stat.count, finiteFloat(stat.minimum), finiteFloat(stat.maximum),
                            finiteFloat(stat.mean), finiteFloat(stat.variance()));
}

} // namespace

void SenderTelemetry::RunningStat::add(double x) {
    ++count;
    if (count == 1) {
        mean = minimum = maximum = x;
        sumSquares = 0;
        return;
    }
    // Updates the mean in place and adds (x - new mean) * (x - old mean) to sumSquares, so no
    // samples are stored. Example: 2 then 4 give mean 3 and sumSquares (4 - 3) * (4 - 2) = 2.
    const double oldMean = mean;
    mean = oldMean + (x - oldMean) / double(count);
    sumSquares += (x - mean) * (x - oldMean);
    if (x < minimum) minimum = x;
    if (x > maximum) maximum = x;
}

SenderTelemetry::SenderTelemetry(const NetAddress& address, const Clock& clock)
    : mClock(clock), mUid(stringHash32(address.toString(), kStringHash32Seed)), mLastSend(clock.nowUs()) {
    // A slot always exists: the first opens at construction, when the report period also starts
    // counting.
    RateSlot first;
    first.start = first.end = mLastSend;
    mSlots.push_back(first);
}

// Reports whatever changed since the last report; nothing is sent when clean.
SenderTelemetry::~SenderTelemetry() { sendTelemetry(mClock.nowUs()); }

// Bucket b holds sizes below 2^(20 + 2b) bytes that missed the smaller buckets, the last one
// everything larger. Example: 3 MiB misses bucket 0 (below 1 MiB) and fits bucket 1 (below 4 MiB).
size_t SenderTelemetry::transferSizeBucket(uint64_t bytes) {
    // 1 MiB, then four times larger per bucket.
    for (size_t bucket = 0; bucket < kSizeBuckets - 1; ++bucket)
        if (bytes < (uint64_t(1) << (20 + 2 * bucket))) return bucket;
    return kSizeBuckets - 1;
}

size_t SenderTelemetry::fileSizeBucket(uint64_t bytes) {
    // Empty files get bucket 0, shared with addEmptyFiles. Bucket b from 1 on holds sizes below
    // 2^(10 + 3(b - 1)); 5000 bytes misses bucket 1 (1024) and lands in bucket 2 (8192).
    if (bytes == 0) return 0;
    // 1 KiB, then eight times larger per bucket.
    for (size_t bucket = 1; bucket < kSizeBuckets - 1; ++bucket)
        if (bytes < (uint64_t(1) << (10 + 3 * (bucket - 1)))) return bucket;
    return kSizeBuckets - 1;
}

uint32_t SenderTelemetry::originIndex(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno only on failure, so it is cleared first. Leading whitespace and characters
    // after the digits are accepted; text with no digits, out of range, or outside 0 to kOrigins -
    // 1 counts as origin 0.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
    if (value < 0 || value >= long(kOrigins)) return 0;
    return uint32_t(value);
}

void SenderTelemetry::addTransferStart() {
    ++mQueued;
    // Starts the byte count that addTransferBytes grows and addTransferEnd folds into mTotalSize
    // and one size bucket; the three calls go in that order per transfer.
    mCurrentTransferSize = 0;
    mDirty = true;
}

void SenderTelemetry::addTransferBytes(uint64_t bytes) {
    mCurrentTransferSize += bytes;
    mDirty = true;
}

void SenderTelemetry::addFile(uint64_t bytes) {
    ++mFileCount;
    ++mFileSizes[fileSizeBucket(bytes)];
    mDirty = true;
}

void SenderTelemetry::addEmptyFiles(uint64_t count) {
    mFileCount += count;
    // Counted as addFile(0) would count each file.
    mFileSizes[0] += count;
    mDirty = true;
}

void SenderTelemetry::addTransferEnd() {
    mTotalSize += mCurrentTransferSize;
    ++mTransferSizes[transferSizeBucket(mCurrentTransferSize)];
    mDirty = true;
}

void SenderTelemetry::startTransfer() {
    ++mStarted;
    mDirty = true;
}

void SenderTelemetry::completeTransfer() {
    ++mCompleted;
    mDirty = true;
}

void SenderTelemetry::failTransfer() {
    ++mFailed;
    mDirty = true;
}

void SenderTelemetry::suspendTransfer() {
    ++mSuspended;
    mDirty = true;
}

void SenderTelemetry::resumeTransfer() {
    // A resume without a matching suspend (a transfer suspended before a
    // restart) must not wrap the count to 2^64 - 1.
    if (mSuspended > 0) --mSuspended;
    mDirty = true;
}

void SenderTelemetry::addTransferOrigin(const std::string& origin) { addTransferOrigin(originIndex(origin)); }

void SenderTelemetry::addTransferOrigin(uint32_t index) {
    // Unknown indexes share bucket 0 with unparsable origin text.
    if (index >= kOrigins) index = 0;
    ++mOriginCount;
    ++mOriginBuckets[index];
    mDirty = true;
}

std::map<std::string, uint64_t> SenderTelemetry::transferOrigins() const {
    std::map<std::string, uint64_t> origins;
    // Only non-zero buckets appear, keyed by decimal index; the map orders keys as strings, so
    // "10" comes before "2".
    for (size_t i = 0; i < kOrigins; ++i)
        if (mOriginBuckets[i] != 0) origins[std::to_string(i)] = mOriginBuckets[i];
    return origins;
}

SenderTelemetry::RateSlot& SenderTelemetry::currentSlot(uint64_t nowUs) {
    // Closes each slot that now lies more than kSlotLengthUs behind, at exactly its start plus
    // that length, so slots stay contiguous across idle time. Example: now 2.5 lengths after the
    // open slot's start opens two new slots, the last starting 2 lengths in. A time at or before
    // the start, or exactly one length after, stays in the open slot.
    while (nowUs > mSlots.back().start && nowUs - mSlots.back().start > kSlotLengthUs) {
        const uint64_t next = mSlots.back().start + kSlotLengthUs;
        mSlots.back().end = next;
        // Keeps at most kMaxSlots by dropping the oldest.
        if (mSlots.size() == kMaxSlots) mSlots.pop_front();
        RateSlot slot;
        slot.start = slot.end = next;
        mSlots.push_back(slot);
    }
    return mSlots.back();
}

void SenderTelemetry::updateTransferStats(uint64_t totalBytes, uint64_t bytesSent, uint64_t durationMicroseconds) {
    // The totals grow even for a zero duration; only the rate samples need one.
    mTotalBytes += totalBytes;
    mBytesSent += bytesSent;
    mTransferMicroseconds += durationMicroseconds;
    // No time, no rate: a division by zero would put an infinity or NaN
    // into the means for good.
    if (durationMicroseconds == 0) return;
    // Rates are bytes per second: 2,000,000 bytes in 500,000 microseconds, 0.5 seconds, record
    // 4,000,000.
    const double seconds = double(durationMicroseconds) / 1'000'000.0;
    RateSlot& slot = currentSlot(mClock.nowUs());
    slot.totalBytesPerSec.add(double(totalBytes) / seconds);
    slot.sentBytesPerSec.add(double(bytesSent) / seconds);
    mDirty = true;
}

void SenderTelemetry::updateRTT(float milliseconds) {
    // A non-finite sample would spoil the slot's statistics, so it is dropped and the last value
    // kept.
    if (!std::isfinite(milliseconds)) return;
    mRoundTripMs = milliseconds;
    currentSlot(mClock.nowUs()).roundTripMs.add(double(milliseconds));
    mDirty = true;
}

void SenderTelemetry::update() {
    const uint64_t now = mClock.nowUs();
    TelemetryManager* manager = TelemetryManager::get();
    const uint64_t period =
        manager != nullptr && manager->isImmediate() ? kImmediateReportPeriodUs : kReportPeriodUs;
    // A clock reading behind mLastSend sends nothing; the shorter immediate period applies while
    // the manager is in immediate mode.
    if (now >= mLastSend && now - mLastSend >= period) sendTelemetry(now);
}

void SenderTelemetry::sendTelemetry(uint64_t nowUs) {
    // The period restarts even when nothing changed, so the next report waits a full period either
    // way.
    mLastSend = nowUs;
    if (!mDirty) return;
    if (TelemetryManager::get() != nullptr) {
        // Counters are cumulative and not reset by a report, so each report carries the totals so
        // far.
        const uint64_t counts[] = {mQueued, mStarted, mCompleted, mFailed, mSuspended};
        queueU64(kCountsId, {counts}, {5});
        const uint64_t sizes[] = {mTotalSize, mQueued};
        queueU64(kTransferSizesId, {sizes, mTransferSizes.data()}, {2, kSizeBuckets});
        queueU64(kFileSizesId, {&mFileCount, mFileSizes.data()}, {1, kSizeBuckets});
        queueU64(kOriginsId, {&mOriginCount, mOriginBuckets.data()}, {1, kOrigins});
        for (size_t i = 0; i < mSlots.size(); ++i) {
            const RateSlot& slot = mSlots[i];
            // Every kept slot is reported again each time; only the newest is still open.
            const bool open = i + 1 == mSlots.size();
            queueSlotStat(kRoundTripId, slot, slot.roundTripMs, open, nowUs);
            queueSlotStat(kTotalRateId, slot, slot.totalBytesPerSec, open, nowUs);
            queueSlotStat(kSentRateId, slot, slot.sentBytesPerSec, open, nowUs);
        }
    }
    // Cleared even without a manager; the cumulative counters still reach the next report made
    // after a later change.
    mDirty = false;
}

} // namespace kz
