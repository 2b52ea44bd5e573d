// Send-rate control of one sending connection.
//
// The controller keeps a history of what its sender put on the wire, compares
// the average send rate at the time acknowledged data left with the rate at
// which the receiver took it in, and moves its target rate with one of five
// algorithms. Around that it runs a start phase after every (re)start, halves
// the rate while acknowledgements stay away, restarts after a minute without
// any, and keeps the rate within its minimum, maximum, the balancer's limit
// and the receiver's cap.
//
// Units: rates are bytes per second (float); times are monotonic
// microseconds. History times are 32-bit microsecond offsets from mStartTime
// and wrap every 2^32 us; only their differences are used.
//
// Thread safety: none. A controller belongs to one sender and is used only on
// that sender's thread. It takes no lock, opens no socket, reads time only
// through its clock (Clock::real() unless another is set) and
// allocates nothing after construction. Every member is public: the owning
// sender and the algorithms read and write them directly.
#pragma once

#include "arch/Clock.h"

#include <boost/circular_buffer.hpp>

#include <cstdint>

namespace kz {

class RateController {
public:
    struct AveSendRate {
        AveSendRate(uint64_t bytesIn, uint32_t durationIn);

        uint64_t bytes;
        uint32_t duration; // microseconds
        float rate;        // bytes / 2.5 s; 0 for short or empty windows
    };

    // One pass of the send loop; times are microseconds since mStartTime,
    // modulo 2^32.
    struct SendHistoryEntry {
        uint32_t start;
        uint32_t end;
        uint32_t bytes;
    };

    // One second of acknowledgement history.
    struct MaxRateSlot {
        float sendRate; // average send rate when the acknowledged data left
        float recvRate; // highest receive rate reported for data of that second
    };

    // The trend over the last seconds' samples (bytes/s, and bytes/s per s).
    struct HistoryData {
        float recvSlope;
        float sendSlope;
        float recvMax;
        float recvMin;
        float sendMax;
        float sendMin;
    };

    // Reason texts of an evaluation.
    static const char* const kReasonNone;
    static const char* const kReasonReinit;
    static const char* const kReasonRecvSlow;
    static const char* const kReasonExpIncrease;
    static const char* const kReasonProbeIncrease;
    static const char* const kReasonOffsetExpIncrease;
    static const char* const kReasonOffsetExpIncreaseSlow;
    static const char* const kReasonOffsetExpIncreaseFast;

    static constexpr float kAbsoluteMinRate = 3000.0f;
    static constexpr uint32_t kAveWindowUs = 2500000;
    static constexpr size_t kSendHistorySize = 6000;
    static constexpr size_t kMaxRateSlots = 8;

    RateController();

    // Replaces the clock; tests and the simulator drive the controller in
    // simulated time with it. Clock::real() restores the system clock.
    void setClock(const Clock& clock) { mClock = &clock; }
    uint64_t now() const { return mClock->nowUs(); }

    bool enabled() const { return mEnabled; }
    void setEnabled(bool enabled) { mEnabled = enabled; }
    uint32_t getAlgorithm() const { return mAlgorithm; }
    bool setAlgorithm(uint32_t algorithm);

    float sendRate() const { return mSendRate; }
    float sendRateMin() const { return mSendRateMin; }
    float sendRateMax() const { return mSendRateMax; }
    void setSendRateMin(float rate);
    void setSendRateMax(float rate);
    void setSendRateLimit(float limit) { mSendRateLimit = limit; }
    void setSendRateInternal(float rate);
    void setSendRate(float rate);

    void start(uint64_t now);
    void restart(uint64_t now);

    void bytesSent(uint64_t passStart, uint64_t passEnd, uint32_t bytes);
    AveSendRate currentAveSendRate() const { return currentAveSendRate(now()); }
    AveSendRate currentAveSendRate(uint64_t now) const;
    AveSendRate histAveSendRate(uint32_t time) const;

    void updateMaxRateBuffer(uint64_t now);
    // The send second is rebuilt from the 32-bit send time relative to now
    // (the clock's time when now is not given).
    void addMaxRecvRate(uint32_t sendTime, float recvRate) { addMaxRecvRate(sendTime, recvRate, now()); }
    void addMaxRecvRate(uint32_t sendTime, float recvRate, uint64_t now);

    void ackRecv(uint64_t now, uint32_t sendTime, float recvRate, float cap);
    void keepAliveAckRecv(uint64_t now);
    void setInstanceId(uint64_t instanceId);
    void updateSendRate(bool sending);

    float calculateNewSendRate(float hist, float cur, float recv, uint64_t now, const char** reason);
    float calculateNewSendRate0(float hist, float cur, float recv, uint64_t now, const char** reason);
    float calculateNewSendRate1(float hist, float cur, float recv, uint64_t now, const char** reason);
    float calculateNewSendRate2(float hist, float cur, float recv, uint64_t now, const char** reason);
    float calculateNewSendRate3(float hist, float cur, float recv, uint64_t now, const char** reason);
    float calculateNewSendRate4(float hist, float cur, float recv, uint64_t now, const char** reason);
    bool collectHistoryData(HistoryData* data) const;

    bool mEnabled;
    uint32_t mAlgorithm;
    uint64_t mStartTime;
    boost::circular_buffer<SendHistoryEntry> mSendHistory;
    uint64_t mLastDataSendTime;
    uint64_t mLastAckTime;
    uint32_t mAckSendTime;
    float mAckRecvRate;
    uint64_t mAcksSinceUpdate;
    bool mInstanceIdKnown;
    bool mReceiverRestarted;
    uint64_t mInstanceId;
    float mSendRate;
    float mSendRateMin;
    float mSendRateMax;
    float mStartSendRate;
    float mResumeSendRate;
    float mSendRateLimit;
    float mBandwidthCap;
    uint64_t mLastCapTime;
    bool mStarting;
    float mStepFactor;
    uint64_t mLastUpdateTime;
    uint64_t mLastAckUpdateTime;
    uint64_t mLastDecreaseTime;
    uint32_t mNoAckUpdates;
    uint64_t mMaxRateSecond;
    boost::circular_buffer<MaxRateSlot> mMaxRateBuffer;

private:
    // The shared form of algorithms 0 and 1 (trendFactor < 0: no trend test).
    float calculateBase(float hist, float cur, float recv, uint64_t now, const char** reason, bool slopesOnly,
                        float trendFactor);
    // The shared form of algorithms 2 to 4.
    float calculateOffset(float hist, float cur, float recv, uint64_t now, const char** reason,
                          float trendFactor, bool algorithm4);
    // Steps shared by every algorithm after the slow-receiver test.
    float increaseOrKeep(float rate, float cur, float recv, uint64_t now, const char** reason, float expCap);
    bool reinitIfDue(float* rate, uint64_t now, const char** reason);
    float applyChangeLimits(float proposed, float old, float cur, float recv) const;
    float upperBound() const;
    void logEvaluation(float old, float cur, float hist, float recv, const char* reason, uint64_t now) const;

    const Clock* mClock;
    // Monotonic start of the newest recorded pass; a pass 2^31 us or more
    // after it clears the history so that the ring never spans a wrap.
    uint64_t mLastHistoryStart;
};

} // namespace kz
