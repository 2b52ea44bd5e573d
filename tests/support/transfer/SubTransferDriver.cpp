#include "tests/support/transfer/SubTransferDriver.h"

#include "server/transport/protocol.h"
#include "server/users/user.h"

#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Thread.h"
#include "arch/Time.h"

#include <cstdio>
#include <fstream>

namespace tw::test {

using namespace kz;

ScaledClock::ScaledClock(uint64_t factor) : mFactor(factor), mStart(getTimeMicroseconds()) {}

uint64_t ScaledClock::readNowUs() const {
    return mStart + (getTimeMicroseconds() - mStart) * mFactor;
}

SubTransferDriver::SubTransferDriver(SenderTransfer& transfer, const NetAddress& receiver, const Clock& clock,
                                     Options options)
    : mTransfer(transfer), mReceiver(receiver), mClock(clock), mOptions(std::move(options)) {}

SubTransferDriver::~SubTransferDriver() {
    stop();
}

bool SubTransferDriver::start() {
    mSocket.restrictDestination(mReceiver);
    if (!mSocket.bind(NetAddress(0x7F000001, 0, NetAddress::kHostOrder))) return false;
    if (!mOptions.privateKey.empty() &&
        !mSocket.setEncryptedSender(mOptions.privateKey, mOptions.publicKey, MinCipherEncrypted))
        return false;
    mThread = std::thread([this] { run(); });
    return true;
}

void SubTransferDriver::stop() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
}

bool SubTransferDriver::waitFinished(int timeoutMs) {
    const uint64_t deadline = getTimeMicroseconds() + uint64_t(timeoutMs) * 1000;
    while (!mFinished) {
        if (getTimeMicroseconds() > deadline) return false;
        threadSleepMs(2);
    }
    return true;
}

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

std::string SubTransferDriver::checkpoint() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCheckpoint;
}

SubTransferDriver::Stats SubTransferDriver::stats() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStats;
}

void SubTransferDriver::saveCheckpoint() {
    q7::json::Writer writer;
    writer << mTransfer;
    const std::string text = writer.string();
    if (!mOptions.checkpointFile.empty()) {
        const std::string temporary = mOptions.checkpointFile + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
        }
        std::rename(temporary.c_str(), mOptions.checkpointFile.c_str());
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mCheckpoint = text;
    ++mStats.checkpointsSaved;
}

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

void SubTransferDriver::run() {
    if (!mOptions.privateKey.empty() && !connect()) return;
    User::allowDowngrade();
    const uint64_t timeBase = mClock.nowUs();
    uint16_t session = uint16_t(mOptions.firstSession - 1);
    uint8_t buffer[1500];
    while (!mStop && !mTransfer.isFinished()) {
        if (mTransfer.getState() == SenderTransfer::State_Init) {
            ++session;
            mTransfer.startTransfer();
            std::lock_guard<std::mutex> lock(mMutex);
            ++mStats.sessions;
        }
        const uint64_t tickEnd = getTimeMicroseconds() + uint64_t(mOptions.tickMs) * 1000;
        if (!mOptions.privateKey.empty()) mSocket.service(mReceiver);
        mTransfer.sendData(mSocket, mOptions.peerPublicKey, session, timeBase, mOptions.budget, mOptions.roundTripMs,
                           false);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mStats.ticks;
        }
        // The replies until the next tick.
        // At least one pass over the replies every tick: when sending took
        // the whole tick (a large budget), acknowledgements would otherwise
        // never be read and every block would time out and go again.
        bool restart = false;
        bool drained = false;
        while (!restart && !mStop && !mTransfer.isFinished()) {
            const uint64_t now = getTimeMicroseconds();
            if (now >= tickEnd && drained) break;
            drained = true;
            mSocket.pollRecv(now >= tickEnd ? 0 : int((tickEnd - now + 999) / 1000));
            for (int i = 0; i < 256; ++i) {
                const int64_t n = mSocket.recv(buffer);
                if (n == 0) continue; // the secure layer's own traffic
                if (n < 0) break;
                // Only this session's replies; others belong to sessions
                // given up.
                if (n < 4 || uint16_t(buffer[2] | (buffer[3] << 8)) != session) continue;
                const SenderTransfer::AckResult result = mTransfer.processAck(buffer, size_t(n));
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    if (result.outcome == SenderTransfer::AckOutcome_Ignored) ++mStats.acksIgnored;
                    else ++mStats.acksProcessed;
                }
                if (result.checkpointConfirmed) saveCheckpoint();
                if (result.outcome == SenderTransfer::AckOutcome_Restart) {
                    mTransfer.reinitTransfer();
                    std::lock_guard<std::mutex> lock(mMutex);
                    ++mStats.restarts;
                    restart = true;
                    break;
                }
                if (mTransfer.isFinished()) break;
            }
        }
    }
    const bool complete = mTransfer.getState() == SenderTransfer::State_Complete;
    const uint8_t version = mTransfer.protocolVersion();
    mFinished = mTransfer.isFinished();
    User::upgradeThread();
    // The sub-transfer's last packet may be lost; as the send engine does,
    // a repeated transfer-complete acknowledgement of the session is
    // answered with the packet again. The sub-transfer is not touched any
    // more: the test owns it now.
    while (complete && !mStop) {
        mSocket.pollRecv(10);
        for (int i = 0; i < 256; ++i) {
            const int64_t n = mSocket.recv(buffer);
            if (n == 0) continue;
            if (n < 0) break;
            if (n < 4 || uint16_t(buffer[2] | (buffer[3] << 8)) != session ||
                (buffer[1] & AckFlag_TypeMask) != AckPacket_TransferComplete)
                continue;
            SendHeader header;
            header.setVersion(version);
            header.setPacketType(SendPacket_TransferComplete);
            header.setSessionId(session);
            header.setTimestamp(uint32_t(mClock.nowUs() - timeBase));
            uint8_t packet[SendHeader::kSize];
            const size_t length = encodeHeaderOnlyPacket(packet, sizeof(packet), header);
            mSocket.send(packet, length, mOptions.peerPublicKey,
                         mOptions.privateKey.empty() ? MinCipherAny : MinCipherEncrypted);
        }
    }
}

std::unique_ptr<SenderTransfer> SubTransferDriver::restore(FileMapper* fileMapper,
                                                           const ManifestMaker::ManifestSet& set, uint32_t flags,
                                                           uint32_t checkpointSeconds,
                                                           const boost::intrusive_ptr<User>& user,
                                                           const Clock& clock, const std::string& checkpoint) {
    auto transfer = std::make_unique<SenderTransfer>(fileMapper, nullptr, set, flags, checkpointSeconds,
                                                     MinCipherAny, user, clock);
    if (transfer->hasError()) return nullptr;
    q7::JsonReader reader(checkpoint, false);
    if (!SenderTransfer::deserializeTest(reader.document()) || !transfer->checkpointFits(reader.document()))
        return nullptr;
    reader.document() >> *transfer;
    // Queued again, as the send engine does with every restored
    // sub-transfer: the next session tells the receiver the blocks it holds.
    transfer->reinitTransfer();
    return transfer;
}

} // namespace tw::test
