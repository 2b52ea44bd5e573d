// Usage statistics of one connection: how many transfers were queued,
// started, completed, failed and are suspended, how large the transfers and
// their files were, where the transfers came from, and, in four-hour
// periods, the round-trip time and two transfer rates. A sender keeps one
// for its destination; a receive server keeps one inside its receive
// telemetry. From time to time (update) the statistics go to the telemetry
// manager as seven kinds of entries; counters are never reset, so every
// report carries the totals since construction.
//
// Thread safety: none. The owner's own thread (the "sender" thread, or the
// "receiver" thread for the receive side) is the only one that uses it; only
// the queued entries cross to the thread "telemetry".
#pragma once

#include "arch/Clock.h"
#include "arch/NetAddress.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace kz {

class SenderTelemetry {
public:
    // Entry ids.
    static constexpr uint32_t kCountsId = 0xf9790e9cu;
    static constexpr uint32_t kTransferSizesId = 0x83a8f9f8u;
    static constexpr uint32_t kFileSizesId = 0x54914761u;
    static constexpr uint32_t kOriginsId = 0x76d3be74u;
    static constexpr uint32_t kRoundTripId = 0xfc122d28u;
    static constexpr uint32_t kTotalRateId = 0xf7fe9049u;
    static constexpr uint32_t kSentRateId = 0xe9b3c862u;

    static constexpr uint64_t kReportPeriodUs = 900'000'000;
    static constexpr uint64_t kImmediateReportPeriodUs = 10'000'000;
    static constexpr uint64_t kSlotLengthUs = 14'400'000'000;
    static constexpr size_t kMaxSlots = 3;
    static constexpr size_t kSizeBuckets = 12;
    static constexpr size_t kOrigins = 4;

    // Mean, sum of squared deviations, extremes and count of one series,
    // updated one sample at a time without keeping the samples.
    struct RunningStat {
        double mean = 0;
        double sumSquares = 0;
        double minimum = 0;
        double maximum = 0;
        uint64_t count = 0;

        void add(double x);
        // The sample variance; 0 with fewer than two samples.
        double variance() const { return count < 2 ? 0 : sumSquares / double(count - 1); }
    };

    // One four-hour period; the newest is open (end == start).
    struct RateSlot {
        uint64_t start = 0;
        uint64_t end = 0;
        RunningStat roundTripMs;
        RunningStat totalBytesPerSec;
        RunningStat sentBytesPerSec;
    };

    // The uid starts as the 32-bit FNV-1a hash of the address text, so that
    // statistics of one peer can be matched across reports without naming
    // it. The clock (monotonic time of the report period and the slots) must
    // outlive the object.
    explicit SenderTelemetry(const NetAddress& address, const Clock& clock = Clock::real());
    // Sends the statistics one last time.
    ~SenderTelemetry();
    SenderTelemetry(const SenderTelemetry&) = delete;
    SenderTelemetry& operator=(const SenderTelemetry&) = delete;

    void setUid(uint32_t uid) { mUid = uid; }
    uint32_t uid() const { return mUid; }

    // The record of one queued transfer: its start, each of its
    // sub-transfers, then its end.
    void addTransferStart();
    // Reads the sub-transfer's write manifest: its size, and its files by
    // size (a file split over several pieces counts once, by its first
    // piece; empty files count as size 0). A template so that the runtime
    // needs nothing of the manifest type.
    template <class SubTransfer>
    void addSubTransfer(const SubTransfer& subTransfer) {
        addManifest(subTransfer.getWriteManifest());
        ++mSubTransfers;
    }
    template <class Manifest>
    void addManifest(const Manifest& manifest) {
        addTransferBytes(manifest.size());
        for (const auto& file : manifest.fileDataList())
            if (file.startOffset == 0) addFile(file.size);
        addEmptyFiles(manifest.emptyFileList().size());
    }
    void addTransferEnd();

    void startTransfer();
    void completeTransfer();
    void failTransfer();
    // Suspended counts the transfers suspended now: resume takes one away.
    void suspendTransfer();
    void resumeTransfer();

    // Where a completed transfer came from: 0 to 3 (anything above counts
    // as 0), or a client's text read as a decimal number in that range.
    void addTransferOrigin(const std::string& origin);
    void addTransferOrigin(uint32_t index);
    // Samples of the current four-hour slot. A zero duration gives no rate
    // and is skipped, as is a round-trip time that is not a finite number.
    void updateTransferStats(uint64_t totalBytes, uint64_t bytesSent, uint64_t durationMicroseconds);
    void updateRTT(float milliseconds);

    // Sends once the report period (15 minutes; 10 s in the manager's
    // immediate mode) has passed since the last send.
    void update();
    // Queues the seven kinds of entries when anything changed since the last
    // send; nowUs is monotonic.
    void sendTelemetry(uint64_t nowUs);

    // Bucket of a transfer's or a file's size in bytes.
    static size_t transferSizeBucket(uint64_t bytes);
    static size_t fileSizeBucket(uint64_t bytes);
    // The origin index of a client's text.
    static uint32_t originIndex(const std::string& text);

    uint64_t transfersQueued() const { return mQueued; }
    uint64_t transfersStarted() const { return mStarted; }
    uint64_t transfersCompleted() const { return mCompleted; }
    uint64_t transfersFailed() const { return mFailed; }
    uint64_t transfersSuspended() const { return mSuspended; }
    uint64_t subTransfers() const { return mSubTransfers; }
    uint64_t totalSize() const { return mTotalSize; }
    uint64_t currentTransferSize() const { return mCurrentTransferSize; }
    const std::array<uint64_t, kSizeBuckets>& transferSizeHistogram() const { return mTransferSizes; }
    uint64_t fileCount() const { return mFileCount; }
    const std::array<uint64_t, kSizeBuckets>& fileSizeHistogram() const { return mFileSizes; }
    uint64_t originCount() const { return mOriginCount; }
    const std::array<uint64_t, kOrigins>& originHistogram() const { return mOriginBuckets; }
    // The origins counted so far by index text ("0" to "3"), non-zero only.
    std::map<std::string, uint64_t> transferOrigins() const;
    // Sums over the completed transfers' statistics.
    uint64_t totalBytes() const { return mTotalBytes; }
    uint64_t bytesSent() const { return mBytesSent; }
    uint64_t transferMicroseconds() const { return mTransferMicroseconds; }
    float lastRoundTripMs() const { return mRoundTripMs; }
    const std::deque<RateSlot>& rateSlots() const { return mSlots; }
    uint64_t lastSendUs() const { return mLastSend; }
    // Set by every change, cleared by sendTelemetry.
    bool dirty() const { return mDirty; }

private:
    void addTransferBytes(uint64_t bytes);
    void addFile(uint64_t bytes);
    void addEmptyFiles(uint64_t count);
    // The slot that holds samples taken at nowUs, opening slots as needed.
    RateSlot& currentSlot(uint64_t nowUs);

    const Clock& mClock;
    uint32_t mUid;
    uint64_t mLastSend;
    bool mDirty = false;
    uint64_t mCurrentTransferSize = 0;
    uint64_t mTotalSize = 0;
    std::array<uint64_t, kSizeBuckets> mTransferSizes{};
    uint64_t mFileCount = 0;
    std::array<uint64_t, kSizeBuckets> mFileSizes{};
    uint64_t mOriginCount = 0;
    std::array<uint64_t, kOrigins> mOriginBuckets{};
    uint64_t mQueued = 0;
    uint64_t mStarted = 0;
    uint64_t mCompleted = 0;
    uint64_t mFailed = 0;
    uint64_t mSuspended = 0;
    uint64_t mSubTransfers = 0;
    uint64_t mTotalBytes = 0;
    uint64_t mBytesSent = 0;
    uint64_t mTransferMicroseconds = 0;
    float mRoundTripMs = -1;
    std::deque<RateSlot> mSlots;
};

} // namespace kz
