/*
 * Runs the sub-transfers of one transfer on a background thread over one socket bound to loopback,
 * in the way a send engine does. The constructors build the Sub list: either the caller's single
 * transfer, or one sub-transfer per manifest set, restored from saved checkpoint text where one is
 * given. start binds the socket and launches run. On each tick, run opens sessions, calls sendData
 * with rotating shares of the budget, and then reads replies until the tick ends, routing each one
 * by session id through handleReply to processAck. Counters, checkpoint text and session ids are
 * guarded by mMutex because the waits and accessors read them from other threads, while mStop,
 * mFinished and mIdle are atomics.
 */
#include "tests/support/transfer/SubTransferDriver.h"

#include "server/transfer/filemapper.h"
#include "server/transport/protocol.h"
#include "server/users/user.h"

#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Thread.h"
#include "arch/Time.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace tw::test {

using namespace kz;

// mStart is the real monotonic time at construction, and readNowUs scales only the time elapsed
// since then. For example, with factor 10, 100,000 us of real time later it returns mStart +
// 1,000,000.
ScaledClock::ScaledClock(uint64_t factor) : mFactor(factor), mStart(getTimeMicroseconds()) {}

uint64_t ScaledClock::readNowUs() const {
    return mStart + (getTimeMicroseconds() - mStart) * mFactor;
}

namespace {

// With no private key the sub-transfers accept any cipher; with one they require encryption,
// matching the socket that start configures.
SecureMinCipher cipherOf(const SubTransferDriver::Options& options) {
    return options.privateKey.empty() ? MinCipherAny : MinCipherEncrypted;
}

} // namespace

SubTransferDriver::SubTransferDriver(SenderTransfer& transfer, const NetAddress& receiver, const Clock& clock,
                                     Options options)
    : mReceiver(receiver), mClock(clock), mOptions(std::move(options)) {
    // The caller keeps ownership, so owned stays null; the single checkpoint slot gives
    // saveCheckpoint(0) somewhere to store its text.
    mSubs.emplace_back();
    mSubs.back().transfer = &transfer;
    mCheckpoints.resize(1);
    mNextSession = mOptions.firstSession;
}

SubTransferDriver::SubTransferDriver(Transfer transfer, const NetAddress& receiver, const Clock& clock,
                                     Options options)
    : mTransferSpec(std::make_unique<Transfer>(std::move(transfer))), mReceiver(receiver), mClock(clock),
      mOptions(std::move(options)) {
    const Transfer& spec = *mTransferSpec;
    const auto& sets = spec.manifests.sets;
    for (size_t i = 0; i < sets.size(); ++i) {
        Sub sub;
        // A set with no entry in checkpoints, or with empty text, starts from the beginning.
        const std::string checkpoint = i < spec.checkpoints.size() ? spec.checkpoints[i] : std::string();
        if (checkpoint.empty()) {
            sub.owned = std::make_unique<SenderTransfer>(spec.fileMapper, nullptr, sets[i], spec.flags,
                                                         spec.checkpointSeconds, cipherOf(mOptions), spec.user,
                                                         clock);
        } else {
            sub.owned = restore(spec.fileMapper, sets[i], spec.flags, spec.checkpointSeconds, spec.user, clock,
                                checkpoint);
            // Instead of failing the constructor, a sub-transfer that cannot be restored becomes
            // an errored placeholder, so run's failed() check ends the transfer on its first pass.
            if (!sub.owned) {
                sub.owned = std::make_unique<SenderTransfer>();
                sub.owned->setError("The saved checkpoint does not fit set " + std::to_string(i) + ".");
            }
        }
        // The SenderTransfer lives on the heap behind owned, so this pointer stays valid when the
        // Sub is moved into mSubs.
        sub.transfer = sub.owned.get();
        mSubs.push_back(std::move(sub));
    }
    // There is one checkpoint slot per sub-transfer; addCompletion grows the vector later.
    mCheckpoints.resize(mSubs.size());
    mNextSession = mOptions.firstSession;
}

SubTransferDriver::~SubTransferDriver() {
    stop();
}

bool SubTransferDriver::start() {
    mSocket.restrictDestination(mReceiver);
    if (mOptions.maxPacketSize != 0) mSocket.setMaxPacketSize(mOptions.maxPacketSize);
    if (!mSocket.bind(NetAddress(0x7F000001, 0, NetAddress::kHostOrder))) return false;
    // The encryption setup comes after the bind; if it fails, start returns false and no thread is
    // started.
    if (!mOptions.privateKey.empty() &&
        !mSocket.setEncryptedSender(mOptions.privateKey, mOptions.publicKey, MinCipherEncrypted))
        return false;
    // The thread captures this; the destructor's stop joins it before any member is destroyed.
    mThread = std::thread([this] { run(); });
    return true;
}

void SubTransferDriver::stop() {
    // run checks mStop in both its outer loop and its reply loop, so the join waits at most for
    // the current sendData pass and one drain pass.
    mStop = true;
    if (mThread.joinable()) mThread.join();
}

// This polls every 2 ms of real time; the deadline ignores the scaled clock.
bool SubTransferDriver::waitFinished(int timeoutMs) {
    const uint64_t deadline = getTimeMicroseconds() + uint64_t(timeoutMs) * 1000;
    while (!mFinished) {
        if (getTimeMicroseconds() > deadline) return false;
        threadSleepMs(2);
    }
    return true;
}

bool SubTransferDriver::waitIdle(int timeoutMs) {
    const uint64_t deadline = getTimeMicroseconds() + uint64_t(timeoutMs) * 1000;
    while (!mIdle) {
        if (getTimeMicroseconds() > deadline) return false;
        threadSleepMs(2);
    }
    return true;
}

// The count is checked before mFinished, so a target that has been reached still returns true
// after the finish. After finishing, every session is released, no reply reaches processAck, and
// no further checkpoint can be saved, which is why waiting stops.
bool SubTransferDriver::waitCheckpoints(uint64_t n, int timeoutMs) {
    const uint64_t deadline = getTimeMicroseconds() + uint64_t(timeoutMs) * 1000;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStats.checkpointsSaved >= n) return true;
        }
        if (mFinished || getTimeMicroseconds() > deadline) return false;
        threadSleepMs(1);
    }
}

std::string SubTransferDriver::checkpoint(size_t index) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // An index out of range reads the same as one with no checkpoint yet.
    return index < mCheckpoints.size() ? mCheckpoints[index] : std::string();
}

SubTransferDriver::Stats SubTransferDriver::stats() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStats;
}

std::vector<uint16_t> SubTransferDriver::sessionsOpened() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSessionsOpened;
}

size_t SubTransferDriver::subTransferCount() const {
    return mSubs.size();
}

SenderTransfer& SubTransferDriver::subTransfer(size_t index) {
    return *mSubs.at(index).transfer;
}

// Precedence: any error wins; otherwise the first unfinished sub's state; otherwise Init while the
// completion sub-transfer is due but not yet added.
SenderTransfer::State SubTransferDriver::state() const {
    for (const Sub& sub : mSubs)
        if (sub.transfer->hasError()) return SenderTransfer::State_Error;
    for (const Sub& sub : mSubs)
        if (!sub.transfer->isFinished()) return sub.transfer->getState();
    const bool completionPending =
        mTransferSpec && !mTransferSpec->manifests.completion.writeManifest.empty() && !mCompletionAdded;
    return completionPending ? SenderTransfer::State_Init : SenderTransfer::State_Complete;
}

std::string SubTransferDriver::lastErrorMessage() const {
    for (const Sub& sub : mSubs)
        if (sub.transfer->hasError()) return sub.transfer->lastErrorMessage();
    return std::string();
}

bool SubTransferDriver::failed() const {
    return std::any_of(mSubs.begin(), mSubs.end(), [](const Sub& sub) { return sub.transfer->hasError(); });
}

bool SubTransferDriver::allSent() const {
    return std::all_of(mSubs.begin(), mSubs.end(), [](const Sub& sub) { return sub.transfer->isFinished(); });
}

// Example paths: with checkpointFile "cp", index 0 writes "cp" and index 2 writes "cp.2", each
// through "<path>.tmp" and then a rename. The memory copy and counter change only after the file
// is written, so once waitCheckpoints succeeds the file is already in place.
void SubTransferDriver::saveCheckpoint(size_t index) {
    q7::json::Writer writer;
    writer << *mSubs[index].transfer;
    const std::string text = writer.string();
    if (!mOptions.checkpointFile.empty()) {
        const std::string path =
            index == 0 ? mOptions.checkpointFile : mOptions.checkpointFile + "." + std::to_string(index);
        const std::string temporary = path + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
        }
        std::rename(temporary.c_str(), path.c_str());
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mCheckpoints[index] = text;
    ++mStats.checkpointsSaved;
}

// This runs only with encryption. service advances the handshake and the inner loop consumes
// incoming datagrams until the socket connects, within 10 s of real time.
bool SubTransferDriver::connect() {
    const uint64_t deadline = getTimeMicroseconds() + 10'000'000;
    uint8_t buffer[1500];
    while (!mStop && mSocket.isSenderDisconnected()) {
        if (getTimeMicroseconds() > deadline) return false;
        mSocket.service(mReceiver);
        mSocket.pollRecv(5);
        while (mSocket.recv(buffer) >= 0 && mSocket.isSenderDisconnected()) {
        }
    }
    return !mSocket.isSenderDisconnected();
}

// Erasing the session from mBound makes later replies to it be dropped. Only a Complete
// sub-transfer gets an answering entry, lasting kCompleteAnswerUs of real time and keeping its
// protocol version for the resent header.
void SubTransferDriver::release(Sub& sub) {
    if (sub.session < 0) return;
    const uint16_t session = uint16_t(sub.session);
    mBound.erase(session);
    sub.session = -1;
    if (sub.transfer->getState() == SenderTransfer::State_Complete)
        mAnswering[session] = {getTimeMicroseconds() + kCompleteAnswerUs, sub.transfer->protocolVersion()};
}

// This is called on the driver thread once every data sub-transfer has finished. The new sub
// carries no file data and is appended last, and mCheckpoints grows under the lock because
// checkpoint() reads it from other threads.
void SubTransferDriver::addCompletion() {
    mCompletionAdded = true;
    const Transfer& spec = *mTransferSpec;
    Sub sub;
    sub.owned = std::make_unique<SenderTransfer>(spec.fileMapper, nullptr, spec.manifests.completion,
                                                 spec.flags & ~uint32_t(TransferFlag_FileData),
                                                 spec.checkpointSeconds, cipherOf(mOptions), spec.user, mClock);
    sub.transfer = sub.owned.get();
    mSubs.push_back(std::move(sub));
    std::lock_guard<std::mutex> lock(mMutex);
    mCheckpoints.resize(mSubs.size());
}

void SubTransferDriver::resendComplete(uint16_t session, const Answering& answering) {
    SendHeader header;
    header.setVersion(answering.version);
    header.setPacketType(SendPacket_TransferComplete);
    header.setSessionId(session);
    // The timestamp is measured from mTimeBase on the same scaled clock that sendData is given.
    header.setTimestamp(uint32_t(mClock.nowUs() - mTimeBase));
    uint8_t packet[SendHeader::kSize];
    const size_t length = encodeHeaderOnlyPacket(packet, sizeof(packet), header);
    mSocket.send(packet, length, mOptions.peerPublicKey, cipherOf(mOptions));
    std::lock_guard<std::mutex> lock(mMutex);
    ++mStats.completeResent;
}

void SubTransferDriver::handleReply(const uint8_t* data, size_t size) {
    // The session id is little-endian in bytes 2 and 3; for example, 0x05 then 0x01 give 261.
    // Replies shorter than 4 bytes match no session and are counted as dropped.
    const uint16_t session = size >= 4 ? uint16_t(data[2] | (data[3] << 8)) : 0;
    const auto bound = size >= 4 ? mBound.find(session) : mBound.end();
    if (bound == mBound.end()) {
        const auto answering = size >= 4 ? mAnswering.find(session) : mAnswering.end();
        // Only a repeated transfer-complete acknowledgement inside the answering window is
        // answered; anything else for an unbound session is dropped.
        if (answering != mAnswering.end() && getTimeMicroseconds() <= answering->second.untilUs &&
            (data[1] & AckFlag_TypeMask) == AckPacket_TransferComplete) {
            resendComplete(session, answering->second);
            return;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        ++mStats.repliesDropped;
        return;
    }
    const size_t index = bound->second;
    Sub& sub = mSubs[index];
    const SenderTransfer::AckResult result = sub.transfer->processAck(data, size);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (result.outcome == SenderTransfer::AckOutcome_Ignored) ++mStats.acksIgnored;
        else ++mStats.acksProcessed;
    }
    // The checkpoint is saved before a restart is handled, so a confirmation that arrives in a
    // restarting reply is still kept.
    if (result.checkpointConfirmed) saveCheckpoint(index);
    // Released while not Complete, the session gets no answering entry; after reinitTransfer the
    // next tick sees session -1 and opens a fresh id.
    if (result.outcome == SenderTransfer::AckOutcome_Restart) {
        // The session is given up; the next tick opens a new one.
        release(sub);
        sub.transfer->reinitTransfer();
        std::lock_guard<std::mutex> lock(mMutex);
        ++mStats.restarts;
        return;
    }
    if (sub.transfer->isFinished()) release(sub);
}

void SubTransferDriver::run() {
    // If the handshake fails, mIdle is set but mFinished is not, so waitFinished times out.
    if (!mOptions.privateKey.empty() && !connect()) {
        mIdle = true;
        return;
    }
    User::allowDowngrade();
    // All sendData and resent-complete timestamps count from this scaled-clock origin.
    mTimeBase = mClock.nowUs();
    uint8_t buffer[1500];
    size_t rotation = 0;
    while (!mStop) {
        if (!mFinished) {
            // Adding the completion sub-transfer here makes allSent() false again below, so the
            // transfer does not finish until that sub completes too.
            if (!failed() && allSent() && mTransferSpec &&
                !mTransferSpec->manifests.completion.writeManifest.empty() && !mCompletionAdded) {
                addCompletion();
            }
            // mFinished is set only once; after that the loop only answers within the answering
            // windows.
            if (failed() || allSent()) {
                // The transfer ends here: what still runs is given up, and
                // the sub-transfers are the test's from now on.
                for (Sub& sub : mSubs) release(sub);
                mFinished = true;
            }
        }
        const uint64_t now = getTimeMicroseconds();
        // Entries expire by real time; once finished and none are left, the loop exits and mIdle
        // is set.
        for (auto it = mAnswering.begin(); it != mAnswering.end();) {
            if (it->second.untilUs < now) it = mAnswering.erase(it);
            else ++it;
        }
        if (mFinished && mAnswering.empty()) break;

        const uint64_t tickEnd = now + uint64_t(mOptions.tickMs) * 1000;
        if (!mOptions.privateKey.empty()) mSocket.service(mReceiver);
        if (!mFinished) {
            std::vector<size_t> running;
            for (size_t i = 0; i < mSubs.size(); ++i)
                if (!mSubs[i].transfer->isFinished()) running.push_back(i);
            // The budget is shared; who goes first rotates, as a send
            // engine's lanes do.
            const uint32_t share = std::max<uint32_t>(mOptions.budget / uint32_t(running.size()), 1);
            for (size_t k = 0; k < running.size(); ++k) {
                // With 3 running and rotation 4, this tick starts at running[1].
                Sub& sub = mSubs[running[(k + rotation) % running.size()]];
                if (sub.session < 0) {
                    // The counter only increases, so no id repeats within the driver; the index is
                    // the Sub's position in mSubs.
                    const uint16_t session = uint16_t(mNextSession++);
                    sub.session = session;
                    mBound[session] = size_t(&sub - mSubs.data());
                    // Only a sub-transfer still in Init is started here; otherwise it simply sends
                    // on its new session.
                    if (sub.transfer->getState() == SenderTransfer::State_Init) sub.transfer->startTransfer();
                    std::lock_guard<std::mutex> lock(mMutex);
                    ++mStats.sessions;
                    mSessionsOpened.push_back(session);
                }
                sub.transfer->sendData(mSocket, mOptions.peerPublicKey, uint16_t(sub.session), mTimeBase, share,
                                       mOptions.roundTripMs, false);
                // A sub-transfer that completes or fails during sendData gives up its session at
                // once.
                if (sub.transfer->isFinished()) release(sub);
            }
            ++rotation;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mStats.ticks;
        }
        // The replies until the next tick, with at least one pass every
        // tick: when sending took the whole tick (a large budget),
        // acknowledgements would otherwise never be read and every block
        // would time out and go again.
        bool drained = false;
        while (!mStop) {
            const uint64_t at = getTimeMicroseconds();
            if (at >= tickEnd && drained) break;
            drained = true;
            // The poll timeout rounds the remaining time up to whole milliseconds; for example,
            // 2,300 us left gives 3 ms. After tickEnd the single pass does not block.
            mSocket.pollRecv(at >= tickEnd ? 0 : int((tickEnd - at + 999) / 1000));
            // At most 256 datagrams are read per poll before time is checked again.
            for (int i = 0; i < 256; ++i) {
                const int64_t n = mSocket.recv(buffer);
                if (n == 0) continue; // the secure layer's own traffic
                if (n < 0) break;
                handleReply(buffer, size_t(n));
            }
        }
    }
    // The thread is upgraded before mIdle is set, so waitIdle returns only after this.
    User::upgradeThread();
    mIdle = true;
}

std::unique_ptr<SenderTransfer> SubTransferDriver::restore(FileMapper* fileMapper,
                                                           const ManifestMaker::ManifestSet& set, uint32_t flags,
                                                           uint32_t checkpointSeconds,
                                                           const boost::intrusive_ptr<User>& user,
                                                           const Clock& clock, const std::string& checkpoint) {
    auto transfer = std::make_unique<SenderTransfer>(fileMapper, nullptr, set, flags, checkpointSeconds,
                                                     MinCipherAny, user, clock);
    // If the sub-transfer cannot be built from the set, no checkpoint is applied.
    if (transfer->hasError()) return nullptr;
    q7::JsonReader reader(checkpoint, false);
    // The text must pass both the format test and the fit check against this set before anything
    // is read into the transfer.
    if (!SenderTransfer::deserializeTest(reader.document()) || !transfer->checkpointFits(reader.document()))
        return nullptr;
    reader.document() >> *transfer;
    // Queued again, as the send engine does with every restored
    // sub-transfer: the next session tells the receiver the blocks it holds.
    transfer->reinitTransfer();
    return transfer;
}

} // namespace tw::test
