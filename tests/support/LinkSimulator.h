// A deterministic path simulator that drives the real send-rate controller in
// simulated time.
//
// Path: one bottleneck per direction at a fixed bit rate with a tail-drop
// queue bounded in time (default: the larger of the RTT and 20 ms), a one-way
// delay of half the RTT, and seeded random loss applied independently in each
// direction (acknowledgements included), after the queue check, as the WAN
// emulator under shared/bench does it.
//
// Sender: a pass every 11 ms whose byte budget is min(elapsed, 2.5 s) x rate
// (at most 5 MiB) plus the carry of the previous pass; the budget leaves as
// 1200-byte datagrams at 10 Gbit/s, so a fast pass reaches the bottleneck as
// one burst. Every pass reports bytesSent, setInstanceId (once the receiver's
// id is known) and updateSendRate(true); acknowledgements are handed to
// ackRecv with the time at which the pass's receive part began.
//
// Receiver: counts wire bytes on arrival into 10 ms intervals, measures the
// last 2.5 s, and once a second sends an acknowledgement that echoes the
// newest timestamp, carries the packed byte count and, when one is scripted,
// a cap. Caps, instance-id changes and silences follow a script.
//
// Work per packet is O(1); all randomness comes from the seed and all time
// from the simulation, so a run is reproducible bit for bit.
//
// Header-only so that benchmarks can use it without the test libraries.
// Thread safety: one thread per simulator.
#pragma once

#include "server/transport/protocol.h"
#include "server/transport/ratecontroller.h"
#include "tests/support/FakeClock.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace tw::test {

class LinkSimulator {
public:
    struct Config {
        double linkBitsPerSec = 1e9;
        double rttMs = 20;
        double lossPct = 0;
        double queueMs = -1; // < 0: the larger of the RTT and 20 ms
        uint64_t seed = 1;
        uint64_t clockStartUs = 5000000; // the controller's clock at time 0
        uint32_t algorithm = 4;
        // Control off: the controller is disabled and sends at fixedRate.
        bool controlEnabled = true;
        float fixedRate = 0;
        float sendRateMax = 2.5e9f;
        // Queue-delay and per-second statistics are gathered from this
        // simulated second on.
        double steadyFromSec = 0;
    };

    // Receiver script, times in simulated seconds.
    struct CapChange {
        double atSec;
        float cap; // < 0: none
    };
    struct InstanceChange {
        double atSec;
        uint64_t instanceId;
    };
    struct Silence {
        double fromSec;
        double toSec;
    };

    struct SecondStats {
        uint64_t sentPackets = 0;
        uint64_t deliveredBytes = 0;
        uint64_t tailDrops = 0;
        uint64_t randomDrops = 0;
        double rateSum = 0; // target rate summed over passes
        uint64_t passes = 0;
    };

    static constexpr uint32_t kPacketBytes = 1200;
    static constexpr uint32_t kAckBytes = 40;
    static constexpr uint64_t kPassNs = 11000000;
    static constexpr uint64_t kAckIntervalNs = 1000000000;
    static constexpr double kSenderNicBitsPerSec = 10e9;

    explicit LinkSimulator(const Config& config) : mConfig(config), mRandom(config.seed | 1) {
        const double queueMs = config.queueMs >= 0 ? config.queueMs : std::max(config.rttMs, 20.0);
        mQueueNs = static_cast<uint64_t>(queueMs * 1e6);
        mDelayNs = static_cast<uint64_t>(config.rttMs * 1e6 / 2);
        mLossProbability = config.lossPct / 100.0;
        mForward.serNsPerByte = 8e9 / config.linkBitsPerSec;
        mReverse.serNsPerByte = mForward.serNsPerByte;
        mRate.setClock(mClock);
        mRate.setAlgorithm(config.algorithm);
        mRate.setSendRateMax(config.sendRateMax);
        mStartUs = clockUs(0);
        mRate.start(mStartUs);
        if (!config.controlEnabled) {
            mRate.setEnabled(false);
            mRate.setSendRate(config.fixedRate);
        }
        mPeriodStartUs = mStartUs - 60000000;
        mIntervalStartUs = mStartUs;
        mIntervals.resize(kRecvIntervals);
        mQueueHistogram.assign(kHistogramBuckets, 0);
    }

    LinkSimulator(const LinkSimulator&) = delete;
    LinkSimulator& operator=(const LinkSimulator&) = delete;

    kz::RateController& controller() { return mRate; }
    const Config& config() const { return mConfig; }

    void addCap(double atSec, float cap) { mCaps.push_back({atSec, cap}); }
    void addInstanceChange(double atSec, uint64_t id) { mInstances.push_back({atSec, id}); }
    void addSilence(double fromSec, double toSec) { mSilences.push_back({fromSec, toSec}); }

    // Called after every pass's updateSendRate, with the controller's time.
    void setPassObserver(std::function<void(const kz::RateController&, uint64_t nowUs)> observer) {
        mObserver = std::move(observer);
    }

    // Runs passes until the simulated time reaches seconds.
    void runFor(double seconds) {
        const uint64_t endNs = static_cast<uint64_t>(seconds * 1e9);
        while (mPassNs < endNs) runPass();
    }

    // Statistics.
    const std::vector<SecondStats>& perSecond() const { return mSeconds; }
    uint64_t sentPackets() const { return mSentPackets; }
    uint64_t deliveredPackets() const { return mDeliveredPackets; }
    uint64_t tailDrops() const { return mTailDrops; }
    uint64_t randomDrops() const { return mRandomDrops; }
    uint64_t acksSent() const { return mAcksSent; }
    uint64_t acksDelivered() const { return mAcksDelivered; }
    uint64_t maxQueueDelayNs() const { return mMaxQueueNs; }
    // Over packets that entered the bottleneck queue in the steady window.
    double meanQueueDelayMs() const {
        return mQueueSamples ? mQueueSumNs / static_cast<double>(mQueueSamples) / 1e6 : 0;
    }
    double queueDelayPercentileMs(double fraction) const {
        if (mQueueSamples == 0) return 0;
        const uint64_t target = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(mQueueSamples)));
        uint64_t seen = 0;
        for (size_t i = 0; i < mQueueHistogram.size(); ++i) {
            seen += mQueueHistogram[i];
            if (seen >= target) return static_cast<double>(i) * kHistogramBucketNs / 1e6;
        }
        return static_cast<double>(mQueueHistogram.size()) * kHistogramBucketNs / 1e6;
    }

private:
    struct InFlight {
        uint64_t arrivalNs;
        uint32_t timestamp; // send time, us since the sender's start (32 bits)
    };
    struct AckInFlight {
        uint64_t arrivalNs;
        kz::AckBlockHeader header;
        float cap;
        uint64_t instanceId;
    };
    // A growable FIFO ring; grows by doubling, never shrinks.
    template <typename T>
    class Fifo {
    public:
        bool empty() const { return mHead == mTail; }
        T& front() { return mItems[mHead & mMask]; }
        void pop() { ++mHead; }
        void push(const T& item) {
            if (mTail - mHead == mItems.size()) grow();
            mItems[mTail & mMask] = item;
            ++mTail;
        }

    private:
        void grow() {
            std::vector<T> bigger(mItems.empty() ? 1024 : mItems.size() * 2);
            for (uint64_t i = mHead; i != mTail; ++i) bigger[i - mHead] = mItems[i & mMask];
            mTail -= mHead;
            mHead = 0;
            mItems.swap(bigger);
            mMask = mItems.size() - 1;
        }
        std::vector<T> mItems;
        uint64_t mHead = 0;
        uint64_t mTail = 0;
        uint64_t mMask = 0;
    };
    struct Bottleneck {
        double serNsPerByte = 0;
        uint64_t linkFreeNs = 0;
    };
    struct RecvInterval {
        uint64_t start;
        uint64_t end;
        uint64_t bytes;
    };

    static constexpr size_t kRecvIntervals = 500;
    static constexpr uint64_t kHistogramBucketNs = 10000; // 10 us
    static constexpr size_t kHistogramBuckets = 400000;   // up to 4 s

    uint64_t clockUs(uint64_t ns) const { return mConfig.clockStartUs + ns / 1000; }

    double random() {
        // xorshift64*: small, fast and identical on every platform.
        mRandom ^= mRandom >> 12;
        mRandom ^= mRandom << 25;
        mRandom ^= mRandom >> 27;
        return static_cast<double>((mRandom * 2685821657736338717ull) >> 11) / 9007199254740992.0;
    }

    SecondStats& second(uint64_t ns) {
        const size_t index = static_cast<size_t>(ns / 1000000000);
        if (index >= mSeconds.size()) mSeconds.resize(index + 1);
        return mSeconds[index];
    }
    bool steady(uint64_t ns) const { return static_cast<double>(ns) / 1e9 >= mConfig.steadyFromSec; }

    // The bottleneck: false when the packet is dropped; else its arrival time
    // at the far end.
    bool traverse(Bottleneck& link, uint64_t enterNs, uint32_t bytes, bool forward, uint64_t* arrivalNs) {
        const uint64_t startNs = std::max(link.linkFreeNs, enterNs);
        const uint64_t waitNs = startNs - enterNs;
        if (waitNs > mQueueNs) {
            if (forward) {
                ++mTailDrops;
                ++second(enterNs).tailDrops;
            }
            return false;
        }
        if (mLossProbability > 0 && random() < mLossProbability) {
            if (forward) {
                ++mRandomDrops;
                ++second(enterNs).randomDrops;
            }
            return false;
        }
        if (forward && steady(enterNs)) {
            mQueueSumNs += static_cast<double>(waitNs);
            ++mQueueSamples;
            ++mQueueHistogram[std::min<size_t>(waitNs / kHistogramBucketNs, kHistogramBuckets - 1)];
            mMaxQueueNs = std::max(mMaxQueueNs, waitNs);
        }
        link.linkFreeNs = startNs + static_cast<uint64_t>(std::llround(bytes * link.serNsPerByte));
        *arrivalNs = link.linkFreeNs + mDelayNs;
        return true;
    }

    void runPass() {
        const uint64_t passNs = mPassNs;
        mClock.setNowUs(clockUs(passNs));

        // Budget of the pass.
        const uint64_t elapsedUs = mClock.nowUs() - mPeriodStartUs;
        const double window = static_cast<double>(std::min<uint64_t>(elapsedUs, 2500000)) / 1e6;
        const uint64_t fresh = std::min<uint64_t>(
            static_cast<uint64_t>(std::llround(window * static_cast<double>(mRate.sendRate()))), 5242880);
        uint64_t budget;
        if (elapsedUs > 999999) {
            budget = fresh;
            mCarry = 0;
        } else {
            budget = std::min<uint64_t>(fresh + mCarry, 5242880);
        }

        // Send part: whole datagrams, back to back at the sender's NIC rate.
        const uint64_t packets = budget / kPacketBytes;
        const double nicNsPerPacket = kPacketBytes * 8e9 / kSenderNicBitsPerSec;
        for (uint64_t i = 0; i < packets; ++i) {
            const uint64_t departNs = passNs + static_cast<uint64_t>(static_cast<double>(i) * nicNsPerPacket);
            const uint32_t timestamp = static_cast<uint32_t>(clockUs(departNs) - mStartUs);
            ++mSentPackets;
            ++second(departNs).sentPackets;
            uint64_t arrivalNs;
            if (traverse(mForward, departNs, kPacketBytes, true, &arrivalNs))
                mForwardQueue.push(InFlight{arrivalNs, timestamp});
        }
        const uint64_t sent = packets * kPacketBytes;
        const uint64_t sendEndNs = passNs + static_cast<uint64_t>(static_cast<double>(packets) * nicNsPerPacket);
        const uint64_t sendEndUs = clockUs(sendEndNs);
        mClock.setNowUs(sendEndUs);
        mRate.bytesSent(clockUs(passNs), sendEndUs, static_cast<uint32_t>(sent));

        // Receive part: the network and the receiver run to the end of the
        // pass; acknowledgements that reached the sender by then are taken
        // with the time the receive part began.
        const uint64_t nextPassNs = passNs + kPassNs;
        advanceNetwork(nextPassNs);
        while (!mAckQueue.empty() && mAckQueue.front().arrivalNs <= nextPassNs) {
            const AckInFlight& ack = mAckQueue.front();
            mRate.ackRecv(sendEndUs, ack.header.echoedTimestamp(), kz::unpackAckRecvRate(ack.header), ack.cap);
            mInstanceIdKnown = true;
            mDestinationInstanceId = ack.instanceId;
            ++mAcksDelivered;
            mAckQueue.pop();
        }

        // End of the pass.
        if (sent > 0) {
            mCarry = sent >= budget ? 0 : std::min(budget - sent, fresh);
            mPeriodStartUs = clockUs(passNs);
        }
        mClock.setNowUs(clockUs(nextPassNs) - 1);
        if (mInstanceIdKnown) mRate.setInstanceId(mDestinationInstanceId);
        mRate.updateSendRate(true);
        SecondStats& stats = second(passNs);
        stats.rateSum += mRate.sendRate();
        ++stats.passes;
        if (mObserver) mObserver(mRate, mClock.nowUs());
        mPassNs = nextPassNs;
    }

    // Delivers data packets and runs the receiver's acknowledgement timer up
    // to endNs, in time order.
    void advanceNetwork(uint64_t endNs) {
        for (;;) {
            const uint64_t nextData = mForwardQueue.empty() ? UINT64_MAX : mForwardQueue.front().arrivalNs;
            const uint64_t nextAck = mNextAckNs;
            if (std::min(nextData, nextAck) > endNs) break;
            if (nextData <= nextAck) {
                const InFlight packet = mForwardQueue.front();
                mForwardQueue.pop();
                receive(packet);
            } else {
                sendAck(nextAck);
                mNextAckNs += kAckIntervalNs;
            }
        }
    }

    void receive(const InFlight& packet) {
        const uint64_t nowUs = clockUs(packet.arrivalNs);
        serviceBytesReceived(nowUs);
        mPendingBytes += kPacketBytes;
        mNewestTimestamp = packet.timestamp;
        mHaveTimestamp = true;
        ++mDeliveredPackets;
        second(packet.arrivalNs).deliveredBytes += kPacketBytes;
    }

    void serviceBytesReceived(uint64_t nowUs) {
        if (nowUs - mIntervalStartUs > 10000) {
            mIntervals[mIntervalHead % kRecvIntervals] = RecvInterval{mIntervalStartUs, nowUs, mPendingBytes};
            ++mIntervalHead;
            mIntervalStartUs = nowUs;
            mPendingBytes = 0;
        }
    }

    // Bytes received over the last 2.5 s; 0 when the window covers 300 ms or
    // less, as the receiver reports it.
    uint64_t recvWindowBytes(uint64_t nowUs) const {
        if (nowUs - mIntervalStartUs > 2500000) return 0;
        uint64_t total = mPendingBytes;
        uint64_t oldest = mIntervalStartUs;
        uint64_t window = 0;
        const uint64_t count = std::min<uint64_t>(mIntervalHead, kRecvIntervals);
        for (uint64_t k = 0; k < count; ++k) {
            const RecvInterval& interval = mIntervals[(mIntervalHead - 1 - k) % kRecvIntervals];
            if (nowUs - interval.end > 2500000) break;
            if (nowUs - interval.start > 2500000) {
                const double part = static_cast<double>(interval.end - nowUs + 2500000) /
                                    static_cast<double>(interval.end - interval.start);
                total += static_cast<uint64_t>(std::llround(part * static_cast<double>(interval.bytes)));
                window = 2500000;
                break;
            }
            total += interval.bytes;
            oldest = interval.start;
        }
        if (window == 0) window = nowUs - oldest;
        return total > 0 && window > 300000 ? total : 0;
    }

    float capAt(double sec) const {
        float cap = -1;
        for (const CapChange& change : mCaps)
            if (change.atSec <= sec) cap = change.cap;
        return cap;
    }
    uint64_t instanceAt(double sec) const {
        uint64_t id = 0x1001;
        for (const InstanceChange& change : mInstances)
            if (change.atSec <= sec) id = change.instanceId;
        return id;
    }
    bool silentAt(double sec) const {
        for (const Silence& s : mSilences)
            if (sec >= s.fromSec && sec < s.toSec) return true;
        return false;
    }

    void sendAck(uint64_t atNs) {
        const double sec = static_cast<double>(atNs) / 1e9;
        if (!mHaveTimestamp || silentAt(sec)) return;
        const uint64_t nowUs = clockUs(atNs);
        serviceBytesReceived(nowUs);
        AckInFlight ack{};
        ack.header.setVersion(6);
        ack.header.setEchoedTimestamp(mNewestTimestamp);
        kz::packAckRecvRate(&ack.header, recvWindowBytes(nowUs));
        ack.cap = capAt(sec);
        ack.instanceId = instanceAt(sec);
        ++mAcksSent;
        if (traverse(mReverse, atNs, kAckBytes, false, &ack.arrivalNs)) mAckQueue.push(ack);
    }

    Config mConfig;
    uint64_t mRandom;
    uint64_t mQueueNs = 0;
    uint64_t mDelayNs = 0;
    double mLossProbability = 0;
    kz::RateController mRate;
    std::function<void(const kz::RateController&, uint64_t)> mObserver;

    FakeClock mClock{0};
    uint64_t mStartUs = 0;
    uint64_t mPassNs = 0;
    uint64_t mPeriodStartUs = 0;
    uint64_t mCarry = 0;
    bool mInstanceIdKnown = false;
    uint64_t mDestinationInstanceId = 0;

    Bottleneck mForward;
    Bottleneck mReverse;
    Fifo<InFlight> mForwardQueue;
    Fifo<AckInFlight> mAckQueue;

    std::vector<RecvInterval> mIntervals;
    uint64_t mIntervalHead = 0;
    uint64_t mIntervalStartUs = 0;
    uint64_t mPendingBytes = 0;
    uint32_t mNewestTimestamp = 0;
    bool mHaveTimestamp = false;
    uint64_t mNextAckNs = kAckIntervalNs;

    std::vector<CapChange> mCaps;
    std::vector<InstanceChange> mInstances;
    std::vector<Silence> mSilences;

    std::vector<SecondStats> mSeconds;
    uint64_t mSentPackets = 0;
    uint64_t mDeliveredPackets = 0;
    uint64_t mTailDrops = 0;
    uint64_t mRandomDrops = 0;
    uint64_t mAcksSent = 0;
    uint64_t mAcksDelivered = 0;
    uint64_t mMaxQueueNs = 0;
    double mQueueSumNs = 0;
    uint64_t mQueueSamples = 0;
    std::vector<uint64_t> mQueueHistogram;
};

} // namespace tw::test
