/*
 * Steers one sender's rate from the receiver's acknowledgements. bytesSent records each send pass
 * in a ring of 32-bit offsets from the time given to start. ackRecv stores the echoed send time,
 * the receive rate and the peer's cap, and keeps one slot per wall-clock second holding the
 * highest receive rate and the send rate averaged at that send time. updateSendRate, called
 * repeatedly, handles a receiver restart, a silent cap and the first acknowledgement, then every
 * 0.8 s compares the current and the echoed send averages with the receive rate through one of
 * five algorithms. Every result is bounded by applyChangeLimits and by the minimum, maximum, limit
 * and cap; start must run before bytesSent.
 */
#include "server/transport/ratecontroller.h"

#include "arch/Debug.h"
#include "arch/Time.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kz {

namespace {

// Times compared across history entries: 32-bit offsets from mStartTime,
// read relative to a reference entry so that a ring spanning less than 2^31 us
// orders correctly across the 2^32 wrap.
inline int64_t relative(uint32_t time, uint32_t reference) {
    // Example: time 0x00000010 against reference 0xFFFFFFF0 gives 0x20, i.e. +32 us, not a huge
    // negative.
    return static_cast<int32_t>(time - reference);
}

// For logs only: 1250000 bytes/s is 10.0 Mbit/s.
inline double mbit(float bytesPerSec) { return static_cast<double>(bytesPerSec) / 1000000.0 * 8.0; }

// bytes x part / whole, rounded half away from zero; part is clipped into
// [0, whole] so that a peer's timestamp never yields a negative or excess share.
inline uint64_t proportion(uint32_t bytes, int64_t part, int64_t whole) {
    // Example: 1000 bytes, part 250, whole 1000 gives 250; a part of 0 or less gives 0 before any
    // division, so a zero whole is never divided by here.
    if (part <= 0) return 0;
    if (part >= whole) return bytes;
    return static_cast<uint64_t>(std::llround(static_cast<double>(bytes) * static_cast<double>(part) /
                                              static_cast<double>(whole)));
}

// How long the starting-time fields are set back, the cap's timeout and the silence after which
// reinitIfDue may act.
constexpr uint64_t kOneMinuteUs = 60000000;
// Minimum gap between two evaluations in updateSendRate.
constexpr uint64_t kEvaluationIntervalUs = 800000;
// Without any acknowledgement for this long while sending, each evaluation halves the rate.
constexpr uint64_t kNoAckHalvingUs = 4000000;
// Bound for mNoAckUpdates so repeated halvings cannot overflow it.
constexpr uint32_t kMaxNoAckUpdates = 1000;
// Half of the 32-bit microsecond range, about 35.8 minutes.
constexpr uint32_t kHistoryWrapGuardUs = 0x80000000u;

} // namespace

// Reason texts handed to logEvaluation; calculateNewSendRate sets one through its out-parameter.
const char* const RateController::kReasonNone = "none";
const char* const RateController::kReasonReinit = "reinit";
const char* const RateController::kReasonRecvSlow = "recv slow";
const char* const RateController::kReasonExpIncrease = "exp increase";
const char* const RateController::kReasonProbeIncrease = "probe increase";
const char* const RateController::kReasonOffsetExpIncrease = "offset exp increase";
const char* const RateController::kReasonOffsetExpIncreaseSlow = "offset exp increase (slow)";
const char* const RateController::kReasonOffsetExpIncreaseFast = "offset exp increase (fast)";

// The rate divides the bytes by the full 2.5 s window whatever the duration, and spans of 0.3 s or
// less give 0; example: 500000 bytes gives 200000 bytes/s.
RateController::AveSendRate::AveSendRate(uint64_t bytesIn, uint32_t durationIn)
    : bytes(bytesIn), duration(durationIn),
      rate(bytesIn != 0 && durationIn > 300000 ? static_cast<float>(static_cast<double>(bytesIn) / 2.5) : 0.0f) {}

// Starts enabled on algorithm 4 at 1250000 bytes/s (10 Mbit/s) with a maximum of 2500000000
// bytes/s; the send history ring is sized once here.
RateController::RateController()
    : mEnabled(true), mAlgorithm(4), mStartTime(0), mSendHistory(kSendHistorySize), mLastDataSendTime(0),
      mLastAckTime(0), mAckSendTime(0), mAckRecvRate(0), mAcksSinceUpdate(0), mInstanceIdKnown(false),
      mReceiverRestarted(false), mInstanceId(0), mSendRate(1250000.0f), mSendRateMin(kAbsoluteMinRate),
      mSendRateMax(2500000000.0f), mStartSendRate(1250000.0f), mResumeSendRate(1250000.0f), mSendRateLimit(-1.0f),
      mBandwidthCap(-1.0f), mLastCapTime(0), mStarting(true), mStepFactor(0.01f), mLastUpdateTime(0),
      mLastAckUpdateTime(0), mLastDecreaseTime(0), mNoAckUpdates(0), mMaxRateSecond(0),
      mMaxRateBuffer(kMaxRateSlots), mClock(&Clock::real()), mLastHistoryStart(0) {}

bool RateController::setAlgorithm(uint32_t algorithm) {
    // Only algorithms 0 to 4 exist; a larger value is refused and the current algorithm stays.
    if (algorithm > 4) return false;
    mAlgorithm = algorithm;
    return true;
}

// Keeps mSendRateMin <= mSendRateMax by raising the maximum, and lifts the rate to the new
// minimum.
void RateController::setSendRateMin(float rate) {
    mSendRateMin = rate >= kAbsoluteMinRate ? rate : kAbsoluteMinRate; // NaN gives the floor
    if (mSendRateMax < mSendRateMin) mSendRateMax = mSendRateMin;
    if (mSendRate < mSendRateMin) mSendRate = mSendRateMin;
}

// Mirror of setSendRateMin: lowers the minimum and the rate when the new maximum is below them.
void RateController::setSendRateMax(float rate) {
    mSendRateMax = rate >= kAbsoluteMinRate ? rate : kAbsoluteMinRate;
    if (mSendRateMin > mSendRateMax) mSendRateMin = mSendRateMax;
    if (mSendRate > mSendRateMax) mSendRate = mSendRateMax;
}

// A negative limit or cap means none. Example: maximum 2.5e9, limit 500000, cap -1 gives 500000.
float RateController::upperBound() const {
    float upper = mSendRateMax;
    if (mSendRateLimit >= 0) upper = std::min(mSendRateLimit, upper);
    if (mBandwidthCap >= 0) upper = std::min(mBandwidthCap, upper);
    return upper;
}

void RateController::setSendRateInternal(float rate) {
    // The limit and the cap win over the minimum; a rate that is not a number
    // falls to the minimum.
    const float atLeastMin = rate >= mSendRateMin ? rate : mSendRateMin;
    // The result can stay below mSendRateMin when the upper bound is lower; updateSendRate lifts
    // it later once its bounds allow.
    mSendRate = std::min(upperBound(), atLeastMin);
}

// Disabled: clamped to minimum and maximum only, ignoring limit and cap. Starting: kept as the
// resume rate, applied when the first acknowledgement ends the starting state. Otherwise clamped
// at once.
void RateController::setSendRate(float rate) {
    if (!mEnabled) {
        mSendRate = std::min(mSendRateMax, rate >= mSendRateMin ? rate : mSendRateMin);
    } else if (mStarting) {
        mResumeSendRate = rate;
    } else {
        setSendRateInternal(rate);
    }
}

void RateController::start(uint64_t now) {
    mStartTime = now;
    // The rate returned to after a receiver restart and by reinitIfDue.
    mStartSendRate = mSendRate;
    restart(now);
}

// Resets all acknowledgement state; the times set a minute back make the first evaluation due at
// once and let increaseOrKeep's exponential step fire.
void RateController::restart(uint64_t now) {
    mSendHistory.clear();
    mLastAckTime = now;
    mInstanceIdKnown = false;
    mReceiverRestarted = false;
    // Unsigned arithmetic: on a clock below one minute these wrap, and every
    // later difference with now wraps back.
    mLastDataSendTime = now - kOneMinuteUs;
    mAcksSinceUpdate = 0;
    mAckSendTime = 0;
    mAckRecvRate = 0;
    mInstanceId = 0;
    // The per-second buffer counts from the current wall second, starting with one empty slot.
    mMaxRateSecond = now / 1000000;
    mStepFactor = 0.16f;
    mLastDecreaseTime = now - kOneMinuteUs;
    mLastUpdateTime = now - kOneMinuteUs;
    mLastAckUpdateTime = now - kOneMinuteUs;
    mNoAckUpdates = 0;
    mMaxRateBuffer.clear();
    mMaxRateBuffer.push_front(MaxRateSlot{0.0f, 0.0f});
    mLastCapTime = now - kOneMinuteUs;
    mStarting = true;
    // Until an acknowledgement brings a real cap, the controller sends only at the absolute
    // minimum; mResumeSendRate is left as it was.
    mBandwidthCap = kAbsoluteMinRate;
    setSendRateInternal(kAbsoluteMinRate);
}

void RateController::bytesSent(uint64_t passStart, uint64_t passEnd, uint32_t bytes) {
    // Truncated to 32 bits; the ring holds only offsets, read later through relative().
    const uint32_t start = static_cast<uint32_t>(passStart - mStartTime);
    const uint32_t end = static_cast<uint32_t>(passEnd - mStartTime);
    // Keep the ring within half a wrap of 32-bit time, so that its order and
    // the binary search over it stay meaningful.
    if (!mSendHistory.empty()) {
        // A gap of half a wrap or more since the previous pass would make old entries order
        // wrongly, so the whole ring goes.
        if (passStart - mLastHistoryStart >= kHistoryWrapGuardUs) {
            mSendHistory.clear();
        } else {
            // Otherwise only entries more than half a wrap older than this pass are dropped from
            // the front.
            while (!mSendHistory.empty() && start - mSendHistory.front().start >= kHistoryWrapGuardUs)
                mSendHistory.pop_front();
        }
    }
    mSendHistory.push_back(SendHistoryEntry{start, end, bytes});
    mLastHistoryStart = passStart;
    // Passes with no bytes are still recorded and count as time in the averages, but do not count
    // as sending.
    if (bytes != 0) mLastDataSendTime = passStart;
    // While nothing has been sent for 2.5 s no acknowledgement is expected,
    // so the no-acknowledgement clock stands still.
    if (passEnd - mLastDataSendTime > kAveWindowUs) mLastAckTime = passEnd;
}

// Sums passes newest to oldest over the 2.5 s ending at now. Example: a pass from -3.0 s to -2.0 s
// with 1000 bytes straddles the window start at -2.5 s and adds 500 bytes, and the duration
// becomes the full window.
RateController::AveSendRate RateController::currentAveSendRate(uint64_t now) const {
    const uint32_t t = static_cast<uint32_t>(now - mStartTime);
    if (mSendHistory.empty()) return AveSendRate(0, t);
    const uint32_t reference = mSendHistory.back().start;
    const int64_t tr = relative(t, reference);
    const int64_t windowStart = tr - kAveWindowUs;
    uint64_t bytes = 0;
    int64_t oldest = tr;
    for (size_t i = mSendHistory.size(); i-- > 0;) {
        const SendHistoryEntry& e = mSendHistory[i];
        const int64_t start = relative(e.start, reference);
        const int64_t end = relative(e.end, reference);
        if (end < windowStart) break;
        if (start < windowStart) {
            bytes += proportion(e.bytes, end - windowStart, end - start);
            return AveSendRate(bytes, kAveWindowUs);
        }
        bytes += e.bytes;
        oldest = start;
    }
    // A newest pass starting after now would give a negative span; it becomes 0.
    const int64_t duration = std::clamp<int64_t>(tr - oldest, 0, std::numeric_limits<uint32_t>::max());
    return AveSendRate(bytes, static_cast<uint32_t>(duration));
}

// Like currentAveSendRate, but the window ends at a send time echoed by the receiver, so the rate
// is what was being sent when the acknowledged data left.
RateController::AveSendRate RateController::histAveSendRate(uint32_t time) const {
    if (mSendHistory.empty()) return AveSendRate(0, 0);
    // Entries relative to the newest start; the echoed time is read within
    // half a wrap of it, whatever the peer sent.
    const uint32_t reference = mSendHistory.back().start;
    const int64_t tr = relative(time, reference);
    // First entry whose start is after the time.
    size_t lo = 0;
    size_t hi = mSendHistory.size();
    // Binary search that relies on the ring being in start order, which the wrap guard in
    // bytesSent keeps for passes recorded in time order.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (relative(mSendHistory[mid].start, reference) > tr)
            hi = mid;
        else
            lo = mid + 1;
    }
    // The echoed time precedes every recorded pass: no sample, rate 0.
    if (lo == 0) return AveSendRate(0, 0);

    const int64_t windowStart = tr - kAveWindowUs;
    uint64_t bytes = 0;
    int64_t oldest;
    {
        // The latest pass that started at or before the time counts with its
        // overlap of the window; a zero-length pass inside it counts whole.
        const SendHistoryEntry& e = mSendHistory[lo - 1];
        const int64_t start = relative(e.start, reference);
        // An end before its start is read as a zero-length pass.
        const int64_t end = std::max(relative(e.end, reference), start);
        const int64_t from = std::max(start, windowStart);
        // Bytes of that pass after the echoed time are left out. Example: a pass from 0 to 1000 us
        // with 1000 bytes and an echoed time of 400 us counts 400 bytes.
        const int64_t to = std::min(end, tr);
        if (end == start) {
            if (start >= windowStart) bytes += e.bytes;
        } else {
            bytes += proportion(e.bytes, to - from, end - start);
        }
        oldest = from;
        // That pass reached back past the window start, so nothing older counts.
        if (start < windowStart) return AveSendRate(bytes, kAveWindowUs);
    }
    for (size_t i = lo - 1; i-- > 0;) {
        const SendHistoryEntry& e = mSendHistory[i];
        const int64_t start = relative(e.start, reference);
        const int64_t end = std::max(relative(e.end, reference), start);
        if (end < windowStart) break;
        if (start < windowStart) {
            bytes += proportion(e.bytes, end - windowStart, end - start);
            return AveSendRate(bytes, kAveWindowUs);
        }
        bytes += e.bytes;
        oldest = start;
    }
    // Here the duration cannot exceed the window, so it is clamped to it.
    const int64_t duration = std::clamp<int64_t>(tr - oldest, 0, kAveWindowUs);
    return AveSendRate(bytes, static_cast<uint32_t>(duration));
}

// Slots are newest first, one per wall second. Example: mMaxRateSecond 100 and now 103.2 s push
// three empty slots and make 103 the newest second.
void RateController::updateMaxRateBuffer(uint64_t now) {
    const uint64_t second = now / 1000000;
    if (second <= mMaxRateSecond) return;
    // After a full ring of new seconds every slot is zero; more pushes
    // change nothing.
    const uint64_t newSeconds = std::min<uint64_t>(second - mMaxRateSecond, kMaxRateSlots);
    for (uint64_t i = 0; i < newSeconds; ++i) mMaxRateBuffer.push_front(MaxRateSlot{0.0f, 0.0f});
    mMaxRateSecond = second;
}

void RateController::addMaxRecvRate(uint32_t sendTime, float recvRate, uint64_t now) {
    // The send time has only 32 bits: the data left at the latest time not
    // after now whose offset from mStartTime has those low bits. Before 2^32 us
    // this is mStartTime + sendTime itself.
    const uint32_t age = static_cast<uint32_t>(now - mStartTime) - sendTime;
    // Example: mStartTime 0, now 5000000 us, sendTime 4200000 gives age 800000 and second 4.
    const uint64_t second = (now - age) / 1000000;
    // A send second newer than the buffer's newest has no slot and is dropped.
    if (second > mMaxRateSecond) return;
    const uint64_t index = mMaxRateSecond - second;
    // Older than the oldest slot: dropped.
    if (index >= mMaxRateBuffer.size()) return;
    MaxRateSlot& slot = mMaxRateBuffer[index];
    // Each slot keeps its highest receive rate, paired with the send rate averaged at that send
    // time; collectHistoryData later fits slopes to these pairs.
    if (recvRate > slot.recvRate) slot = MaxRateSlot{histAveSendRate(sendTime).rate, recvRate};
}

void RateController::ackRecv(uint64_t now, uint32_t sendTime, float recvRate, float cap) {
    ++mAcksSinceUpdate;
    mLastAckTime = now;
    mAckSendTime = sendTime;
    mAckRecvRate = recvRate;
    // Rolling the buffer first makes the slot index count from the current second.
    updateMaxRateBuffer(now);
    addMaxRecvRate(sendTime, recvRate, now);
    // Each acknowledgement renews the cap, which keeps the one-minute cap timeout in
    // updateSendRate away.
    mLastCapTime = now;
    // A cap that is not a number comes from a faulty peer: no cap.
    mBandwidthCap = cap >= 0 ? cap : -1.0f;
}

// Holds off the no-acknowledgement halving and the cap timeout without bringing a rate sample, so
// it does not end the starting state or trigger an evaluation.
void RateController::keepAliveAckRecv(uint64_t now) {
    mLastAckTime = now;
    mLastCapTime = now;
}

void RateController::setInstanceId(uint64_t instanceId) {
    // The first id is only recorded; a later, different one flags a restart for updateSendRate.
    // restart clears the known flag again.
    mReceiverRestarted = mInstanceIdKnown && instanceId != mInstanceId;
    mInstanceIdKnown = true;
    mInstanceId = instanceId;
}

float RateController::applyChangeLimits(float proposed, float old, float cur, float recv) const {
    // The step factor exceeds 0.16 only under algorithm 4's cap of 0.25, allowing a 1.6x rise.
    const float up = mStepFactor > 0.16f ? 1.6f : 1.2f;
    // A cut that still leaves the rate above 1.4 times the receive rate may go down to 0.6 of the
    // old rate, otherwise to 0.8. Example: old 1000000, proposed 300000, receive 100000 gives
    // 600000.
    const float down = proposed < old && proposed > 1.4f * recv ? 0.6f : 0.8f;
    const float atLeast = proposed >= down * old ? proposed : down * old;
    float r = std::min(up * old, atLeast);
    // An increase never goes beyond 1.4 times what is actually being sent,
    // and is dropped rather than turned into a decrease.
    if (r > old && r > 1.4f * cur) r = std::max(1.4f * cur, old);
    return r;
}

void RateController::logEvaluation(float old, float cur, float hist, float recv, const char* reason,
                                   uint64_t now) const {
    // Microseconds since start, logged in hex beside the echoed send time.
    const unsigned elapsed = static_cast<uint32_t>(now - mStartTime);
    if (mSendRate != old) {
        Q7_INFO("Rate change (Mbit): %s: %.2f->%.2f; curr send: %.2f; hist send: %.2f; recv: %.2f; max: %.2f; "
                "limit: %.2f; cap: %.2f; time: %8.8x [%8.8x]",
                reason, mbit(old), mbit(mSendRate), mbit(cur), mbit(hist), mbit(recv), mbit(mSendRateMax),
                mbit(mSendRateLimit), mbit(mBandwidthCap), elapsed, static_cast<unsigned>(mAckSendTime));
    } else {
        Q7_INFO("No rate change: target send: %.2f curr send: %.2f; hist send: %.2f; recv: %.2f; max: %.2f; "
                "limit: %.2f; cap: %.2f; time: %8.8x [%8.8x]",
                mbit(mSendRate), mbit(cur), mbit(hist), mbit(recv), mbit(mSendRateMax), mbit(mSendRateLimit),
                mbit(mBandwidthCap), elapsed, static_cast<unsigned>(mAckSendTime));
    }
}

// The checks run in order and the first three end the call: disabled, receiver restarted, cap
// silent for a minute, then the first acknowledgement after a (re)start.
void RateController::updateSendRate(bool sending) {
    const uint64_t now = this->now();
    if (!mEnabled) {
        if (now - mLastUpdateTime > kEvaluationIntervalUs) {
            Q7_INFO("Rate controller disabled: target send: %.2f; recv: %.2f", mbit(mSendRate), mbit(mAckRecvRate));
            mLastUpdateTime = now;
        }
        return;
    }
    if (mReceiverRestarted) {
        Q7_INFO("Destination server restarted. Resetting send rate.");
        // A restarted receiver sends the controller back to the rate it had at start.
        mResumeSendRate = mStartSendRate;
        restart(now);
        return;
    }
    // While starting, the cap is the placeholder set by restart, so the timeout applies only after
    // the first acknowledgement.
    if (!mStarting && now - mLastCapTime > kOneMinuteUs) {
        Q7_INFO("Bandwidth cap timeout. Resetting send rate.");
        restart(now);
        return;
    }
    if (mStarting && mAcksSinceUpdate > 0) {
        Q7_INFO("Resetting send rate based on new bandwidth cap: %.2f",
                mBandwidthCap >= 0 ? mbit(mBandwidthCap) : -1.0);
        // restart resets the cap and its time, so the values from the acknowledgement are saved
        // and put back.
        const float cap = mBandwidthCap;
        const uint64_t capTime = mLastCapTime;
        restart(now);
        mBandwidthCap = cap;
        mLastCapTime = capTime;
        mStarting = false;
        // Resuming above the start rate grows slowly; otherwise with the large step.
        mStepFactor = mResumeSendRate > mStartSendRate ? 0.01f : 0.16f;
        setSendRateInternal(mResumeSendRate);
        return;
    }
    // Rolled even without acknowledgements so that slot indices keep matching wall seconds.
    updateMaxRateBuffer(now);
    if (mStarting) return;

    if (now - mLastUpdateTime > kEvaluationIntervalUs) {
        // The current average is taken once and feeds both the evaluation and the halving log.
        const float cur = currentAveSendRate(now).rate;
        if (mAcksSinceUpdate > 0) {
            const float hist = histAveSendRate(mAckSendTime).rate;
            const float recv = mAckRecvRate;
            // Any zero input (no recent data, an echoed time before the history, nothing received)
            // skips the algorithm, but the acknowledgements are still used up.
            if (hist != 0 && cur != 0 && recv != 0) {
                const char* reason = kReasonNone;
                const float proposed = calculateNewSendRate(hist, cur, recv, now, &reason);
                const float old = mSendRate;
                setSendRateInternal(applyChangeLimits(proposed, old, cur, recv));
                logEvaluation(old, cur, hist, recv, reason, now);
                mAcksSinceUpdate = 0;
                mLastAckUpdateTime = now;
                mNoAckUpdates = 0;
            } else {
                mAcksSinceUpdate = 0;
                // A non-zero receive rate still counts as acknowledgement progress for
                // reinitIfDue.
                if (recv != 0) {
                    mLastAckUpdateTime = now;
                    mNoAckUpdates = 0;
                }
            }
            // After a cap-timeout restart, which leaves mResumeSendRate alone, the first
            // acknowledgement resumes at this last evaluated rate.
            mResumeSendRate = mSendRate;
        } else if (sending && now - mLastAckTime > kNoAckHalvingUs) {
            const float old = mSendRate;
            const float half = old * 0.5f;
            setSendRateInternal(half > kAbsoluteMinRate ? half : kAbsoluteMinRate);
            if (mSendRate != old) {
                Q7_INFO("Rate change (Mbit): no acks in %.2f seconds: %.2f->%.2f; curr send: %.2f",
                        static_cast<double>(now - mLastAckTime) / 1000000.0, mbit(old), mbit(mSendRate), mbit(cur));
                // After a halving, growth restarts with the smallest step.
                mStepFactor = 0.01f;
            }
            // Counts halvings; reinitIfDue acts after more than two.
            mNoAckUpdates = std::min(mNoAckUpdates + 1, kMaxNoAckUpdates);
        }
        mLastUpdateTime = now;
    }

    // A new cap below the rate takes effect here. A rate left below the
    // minimum (after a cap of 0 or a tiny limit nothing is sent, so nothing
    // evaluates) is lifted as soon as its bounds allow.
    if ((mBandwidthCap >= 0 && mSendRate > mBandwidthCap) ||
        (mSendRate < mSendRateMin && upperBound() > mSendRate))
        setSendRateInternal(mSendRate);
}

float RateController::calculateNewSendRate(float hist, float cur, float recv, uint64_t now, const char** reason) {
    switch (mAlgorithm) {
    case 1: return calculateNewSendRate1(hist, cur, recv, now, reason);
    case 2: return calculateNewSendRate2(hist, cur, recv, now, reason);
    case 3: return calculateNewSendRate3(hist, cur, recv, now, reason);
    case 4: return calculateNewSendRate4(hist, cur, recv, now, reason);
    // setAlgorithm never stores more than 4; any other value would still get algorithm 0.
    default: return calculateNewSendRate0(hist, cur, recv, now, reason);
    }
}

// Algorithm 0: the base calculation with no trend check.
float RateController::calculateNewSendRate0(float hist, float cur, float recv, uint64_t now, const char** reason) {
    return calculateBase(hist, cur, recv, now, reason, false, 0.0f);
}

// Algorithm 1: the base calculation, but a slow receiver whose rates move together is read as an
// offset.
float RateController::calculateNewSendRate1(float hist, float cur, float recv, uint64_t now, const char** reason) {
    return calculateBase(hist, cur, recv, now, reason, true, 0.0001f);
}

// Algorithms 2 and 3 differ only in the trend threshold; 4 adds its own decrease rule and step
// limits.
float RateController::calculateNewSendRate2(float hist, float cur, float recv, uint64_t now, const char** reason) {
    return calculateOffset(hist, cur, recv, now, reason, 0.0001f, false);
}

float RateController::calculateNewSendRate3(float hist, float cur, float recv, uint64_t now, const char** reason) {
    return calculateOffset(hist, cur, recv, now, reason, 0.001f, false);
}

float RateController::calculateNewSendRate4(float hist, float cur, float recv, uint64_t now, const char** reason) {
    return calculateOffset(hist, cur, recv, now, reason, 0.001f, true);
}

namespace {

// Send and receive rates rising together or falling together: the gap
// between them is an offset, not a slow receiver.
bool hasTrend(const RateController::HistoryData& data, float hist, float recv, float factor) {
    // Slopes are bytes/s gained per one-second slot. Example: receive rate 1000000 and factor
    // 0.001 need a receive slope beyond 1000; the 10 bytes/s floor stops tiny rates from making
    // every slope a trend.
    const float tRecv = std::max(recv * factor, 10.0f);
    const float tSend = std::max(hist * factor, 10.0f);
    return (data.recvSlope > tRecv && data.sendSlope > tSend) || (data.recvSlope < -tRecv && data.sendSlope < -tSend);
}

// More than 5 % of what was sent did not arrive. Computed in float against a
// float constant: exactly 5 % is not a slow receiver.
bool receiverSlow(float hist, float recv) { return hist > recv && (hist - recv) / hist > 0.05f; }

} // namespace

bool RateController::reinitIfDue(float* rate, uint64_t now, const char** reason) {
    // Needs more than two no-acknowledgement halvings and a minute without a usable
    // acknowledgement.
    if (mNoAckUpdates > 2 && now - mLastAckUpdateTime > kOneMinuteUs) {
        *reason = kReasonReinit;
        // Only raises the rate; a rate already above the start rate stays. Callers go on to the
        // normal calculation either way.
        if (mStartSendRate > *rate) {
            setSendRateInternal(mStartSendRate);
            *rate = mSendRate;
        }
        mStepFactor = 0.16f;
        return true;
    }
    return false;
}

float RateController::increaseOrKeep(float rate, float cur, float recv, uint64_t now, const char** reason,
                                     float expCap) {
    // Exponential growth needs the latest decrease to be over 2.5 s old and not made at the latest
    // evaluation. Example: rate 1000000, step 0.01 proposes 1010000 and doubles the step to 0.02.
    if (now - mLastDecreaseTime > kAveWindowUs && mLastDecreaseTime != mLastUpdateTime) {
        *reason = kReasonExpIncrease;
        // The proposal uses the step factor from before this step.
        const float s = mStepFactor;
        mStepFactor = std::min(2.0f * s, expCap);
        return std::max(rate + 1500.0f, rate * (1.0f + s));
    }
    // Sent and received agree within 5 %: probe 0.5 % above the larger, at least 1500 bytes/s
    // above the rate; the caller has ensured the current rate is not zero.
    if (std::fabs(cur - recv) / cur < 0.05f) {
        const float p = std::max(rate + 1500.0f, 1.005f * std::max(recv, cur));
        if (p > rate) {
            *reason = kReasonProbeIncrease;
            return p;
        }
    }
    return rate;
}

float RateController::calculateBase(float hist, float cur, float recv, uint64_t now, const char** reason,
                                    bool slopesOnly, float trendFactor) {
    float rate = mSendRate;
    reinitIfDue(&rate, now, reason);
    // With a slow receiver the step is always reset to 0.01, except on the trend path.
    if (receiverSlow(hist, recv)) {
        if (rate > recv) {
            HistoryData data;
            if (slopesOnly && collectHistoryData(&data) && hasTrend(data, hist, recv, trendFactor)) {
                Q7_INFO_DEBUG("Rate controller: increasing since send & recv are both increasing or decreasing: "
                              "slopes recv %.2fkB/s send %.2fkB/s",
                              data.recvSlope * 8.0 / 1000.0, data.sendSlope * 8.0 / 1000.0);
                const float s = mStepFactor;
                const float p = std::max(rate + 1500.0f, rate * (1.0f + s));
                if (p > rate) {
                    rate = p;
                    *reason = kReasonOffsetExpIncrease;
                }
                // The step grows by 1.8, up to 0.16, even if no increase was proposed.
                mStepFactor = std::min(1.8f * s, 0.16f);
                return rate;
            }
            // Cut to the current rate minus a quarter of the loss, only while sending above that
            // mark. Example: sent 1000000, received 800000 gives 50000; current 980000 becomes
            // 930000.
            const float g = 0.25f * (hist - recv);
            if (cur > hist - g) {
                rate = cur - g;
                *reason = kReasonRecvSlow;
                mLastDecreaseTime = now;
            }
        }
        mStepFactor = 0.01f;
        return rate;
    }
    return increaseOrKeep(rate, cur, recv, now, reason, 0.16f);
}

float RateController::calculateOffset(float hist, float cur, float recv, uint64_t now, const char** reason,
                                      float trendFactor, bool algorithm4) {
    float rate = mSendRate;
    reinitIfDue(&rate, now, reason);
    // A slow receiver with the rate at or below the receive rate keeps the rate and only resets
    // the step.
    if (receiverSlow(hist, recv)) {
        if (rate > recv) {
            HistoryData data;
            // Algorithm 4 stops reading slopes as an offset once its step has reached 0.16.
            if ((!algorithm4 || mStepFactor < 0.16f) && collectHistoryData(&data) &&
                hasTrend(data, hist, recv, trendFactor)) {
                const float s = mStepFactor;
                const float spanRecv = data.recvMax - data.recvMin;
                const float spanSend = data.sendMax - data.sendMin;
                float p;
                float newStep;
                const char* text;
                // Only above 1000000 bytes/s, with a send span over 1 % of the receive rate and
                // over 1.25 times the receive span.
                if (hist > 1000000.0f && spanSend > recv * 0.01f && spanSend > 1.25f * spanRecv) {
                    // The send rate itself swung more than what arrived.
                    p = std::max(rate + 1500.0f, 1.005f * rate);
                    newStep = 0.01f;
                    text = kReasonOffsetExpIncreaseSlow;
                } else {
                    p = std::max(rate + 1500.0f, rate * (1.0f + s));
                    // Algorithm 4 grows the step by 1.5 instead of 2, both up to 0.16.
                    newStep = algorithm4 ? std::min(1.5f * s, 0.16f) : std::min(2.0f * s, 0.16f);
                    text = kReasonOffsetExpIncreaseFast;
                }
                mStepFactor = newStep;
                if (p > rate) {
                    Q7_INFO_DEBUG("Rate controller offsets (kB/s): slope recv %.2f; send %.2f; span recv %.2f "
                                  "(%.2f-%.2f); send %.2f (%.2f-%.2f)",
                                  data.recvSlope * 8.0 / 1000.0, data.sendSlope * 8.0 / 1000.0,
                                  spanRecv * 8.0 / 1000.0, data.recvMin * 8.0 / 1000.0, data.recvMax * 8.0 / 1000.0,
                                  spanSend * 8.0 / 1000.0, data.sendMin * 8.0 / 1000.0, data.sendMax * 8.0 / 1000.0);
                    *reason = text;
                    return p;
                }
                // Even without an increase, the new step from above stays.
                return rate;
            }
            const float g = 0.25f * (hist - recv);
            // Algorithm 4 cuts whenever sending above the receive rate, never below it. Example:
            // sent 1000000, received 800000, current 850000 gives 800000.
            if (algorithm4) {
                if (cur > recv) {
                    rate = std::max(recv, cur - g);
                    *reason = kReasonRecvSlow;
                    mLastDecreaseTime = now;
                }
            } else if (cur > hist - g) {
                rate = cur - g;
                *reason = kReasonRecvSlow;
                mLastDecreaseTime = now;
            }
        }
        mStepFactor = 0.01f;
        return rate;
    }
    // Algorithm 4 lets exponential growth reach a step of 0.25, which applyChangeLimits turns into
    // a 1.6x ceiling.
    return increaseOrKeep(rate, cur, recv, now, reason, algorithm4 ? 0.25f : 0.16f);
}

// Takes the four newest slots with a send rate above zero and at least the receive rate; slots
// that only rolled, or whose send average was 0, are skipped.
bool RateController::collectHistoryData(HistoryData* data) const {
    // Needs more than four slots in the ring before it looks for four usable ones.
    if (mMaxRateBuffer.size() <= 4) return false;
    float index[4];
    float send[4];
    float recv[4];
    int n = 0;
    for (size_t i = 0; i < mMaxRateBuffer.size() && n < 4; ++i) {
        const MaxRateSlot& slot = mMaxRateBuffer[i];
        if (slot.sendRate > 0 && slot.sendRate >= slot.recvRate) {
            index[n] = static_cast<float>(i);
            send[n] = slot.sendRate;
            recv[n] = slot.recvRate;
            ++n;
        }
    }
    if (n < 4) return false;
    float sumIndex = 0;
    float sumSend = 0;
    float sumRecv = 0;
    for (int k = 0; k < 4; ++k) {
        sumIndex += index[k];
        sumSend += send[k];
        sumRecv += recv[k];
    }
    const float meanIndex = sumIndex * 0.25f;
    const float meanSend = sumSend * 0.25f;
    const float meanRecv = sumRecv * 0.25f;
    float var = 0;
    float covSend = 0;
    float covRecv = 0;
    HistoryData out{0, 0, 0, 1e20f, 0, 1e20f};
    for (int k = 0; k < 4; ++k) {
        const float di = index[k] - meanIndex;
        var += di * di;
        covSend += (send[k] - meanSend) * di;
        // Least-squares fit over four distinct indices, so the variance is never zero.
        covRecv += (recv[k] - meanRecv) * di;
        out.recvMax = std::max(out.recvMax, recv[k]);
        out.recvMin = std::min(out.recvMin, recv[k]);
        out.sendMax = std::max(out.sendMax, send[k]);
        out.sendMin = std::min(out.sendMin, send[k]);
    }
    // The index counts back in time, so a rising rate has a negative
    // covariance with it.
    out.recvSlope = -covRecv / var;
    out.sendSlope = -covSend / var;
    *data = out;
    return true;
}

} // namespace kz
