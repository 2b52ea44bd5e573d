// Arbitrary datagrams from three peers through the receive server's
// dispatch, as the receive thread runs it (its write cache, "recv proc"
// worker and RPC processor running; its socket bound to 127.0.0.1 port 0,
// so replies go to loopback ports nobody reads):
//   - processPacket never crashes or reads outside the datagram, whatever
//     the peers send and however their packets interleave;
//   - a command changes only the transfers and records of its own sender's
//     IP: transfers of a peer that sent no command keep their flag, and the
//     record of an address that sent nothing stays.
//
// Input: a sequence of datagrams, each a byte whose low two bits pick the
// peer and whose upper six bits step the clock (in 50 ms units), a length
// byte, and that many bytes (cut at the end). After each datagram the
// receive loop's timers, source service and replies run.
//
// Run with -malloc_limit_mb=8192: a manifest packet may announce a 4 GiB
// stream, which the receiver reserves without touching its pages (the RSS
// limit still applies).
#include "server/receiver/receiver.h"
#include "server/receiver/receiverstaging.h"
#include "server/runtime/triggermanager.h"
#include "server/transport/protocol.h"
#include "server/users/user.h"

#include "arch/Clock.h"
#include "arch/Debug.h"

#include "tests/support/FakeClock.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kz {

class ReceiverTestAccess {
public:
    // What start does, without the receive thread: the fuzzer is that thread.
    static void prepare(Receiver& r) {
        r.mAuthRequired = true;
        r.mFileWriter.init(2, 4ul << 20);
        r.mFileWriter.start();
        r.mLifetimeManager.init(boost::filesystem::path(), false);
        r.mLifetimeManager.start();
        CreateFilesTask::initializeFileRights();
        r.mRequests.createWaitEvent();
        r.mRPC.start(1);
        r.mProcessor.start(1, "recv proc");
        r.mSocket.bind(NetAddress(0x7F000001u, 0, NetAddress::kHostOrder));
        r.mPort = r.mSocket.boundAddress().port();
    }

    static void feed(Receiver& r, uint64_t now, const NetAddress& from, const uint8_t* data, size_t length) {
        ReceiverSource* source = r.findOrCreateSource(from);
        r.mFileWriter.startPacket();
        const Outcome<uint32_t> result = r.processPacket(source, now, from, data, length, SecureSocket::CipherData());
        if (result.success())
            r.mFileWriter.endPacket(source, uint32_t(length), result.value());
        else
            r.mFileWriter.endPacket(nullptr, 0, 0);
        r.mFileWriter.processQueuedWrites();
        r.mFileWriter.finalizeWrites();
    }

    // The receive loop between bursts: timers, sources, replies.
    static void service(Receiver& r, uint64_t now) {
        std::vector<ReceiverTransferId> remove;
        for (auto& [id, transfer] : r.mTransfers) {
            const int64_t wait = transfer->update(now);
            if (wait == -2 || transfer->cancelFlag() == SimpleCommand_Delete) remove.push_back(id);
        }
        for (const ReceiverTransferId& id : remove) r.mTransfers.erase(id);
        r.serviceSources(now);
        r.serviceTransfers();
    }

    // Transfers of the address whose cancel flag was changed.
    static size_t flagged(Receiver& r, const std::string& ip) {
        size_t n = 0;
        for (auto& [id, transfer] : r.mTransfers)
            if (id.senderAddress.ipString() == ip && transfer->cancelFlag() != SimpleCommand_Ping) ++n;
        return n;
    }

    static void addRecord(Receiver& r, const std::string& id, const std::string& sourceAddr) {
        ReceiverTransfer::TransferInfo info;
        info.transferId = id;
        info.sourceAddr = sourceAddr;
        info.endTime = 1;
        std::lock_guard<Mutex> lock(r.mCompletedMutex);
        r.mCompletedTransfers.insert_or_assign(id, CompletedReceiverTransfer(info));
    }
    static bool hasRecord(Receiver& r, const std::string& id) {
        std::lock_guard<Mutex> lock(r.mCompletedMutex);
        return r.mCompletedTransfers.count(id) != 0;
    }

    // Back to an empty receiver for the next input.
    static void reset(Receiver& r) {
        r.mTransfers.clear();
        r.mActiveSources.clear();
        r.mSources.clear();
        std::lock_guard<Mutex> lock(r.mCompletedMutex);
        r.mCompletedTransfers.clear();
    }
};

} // namespace kz

namespace {


struct World {
    World() {
        q7::Debug::Settings settings;
        settings.channelMask = 0;
        q7::Debug::configure(settings);
        kz::initUser("", {}, {});
        kz::TriggerManager::init();
        kz::User::allowDowngrade();
        // Only its pointer is kept; every RPC manifest fails before using it.
        receiver = new kz::Receiver(&staging, reinterpret_cast<kz::DestinationManager*>(&destinations), clock);
        kz::ReceiverTestAccess::prepare(*receiver);
    }
    struct NoDestinations {} destinations;
    tw::test::FakeClock clock;
    kz::ReceiverStaging staging;
    kz::Receiver* receiver = nullptr;
};

World& world() {
    static World* w = new World;
    return *w;
}

// Two peers share 127.0.0.2 (a restarted sender keeps its IP); the third is
// 127.0.0.3. The fourth choice is 127.0.0.2 from yet another port.
const kz::NetAddress kPeers[4] = {
    kz::NetAddress(0x7F000002u, 40000, kz::NetAddress::kHostOrder),
    kz::NetAddress(0x7F000002u, 40001, kz::NetAddress::kHostOrder),
    kz::NetAddress(0x7F000003u, 40002, kz::NetAddress::kHostOrder),
    kz::NetAddress(0x7F000002u, 40003, kz::NetAddress::kHostOrder),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    kz::Receiver& r = *w.receiver;
    using Access = kz::ReceiverTestAccess;
    // Records of each peer's IP and of an address that sends nothing, under
    // ids a command may name.
    Access::addRecord(r, "a", "127.0.0.2");
    Access::addRecord(r, "b", "127.0.0.3");
    Access::addRecord(r, "c", "127.0.0.9");
    bool commandFrom3 = false;

    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        const kz::NetAddress& from = kPeers[control & 3];
        w.clock.advanceUs(uint64_t(control >> 2) * 50'000);
        if (length >= 2 && (data[at + 1] & 7) == kz::SendPacket_Command && from.ipString() == "127.0.0.3")
            commandFrom3 = true;
        if (length > 0) Access::feed(r, w.clock.nowUs(), from, data + at, length);
        at += length;
        Access::service(r, w.clock.nowUs());

        if (!commandFrom3 && Access::flagged(r, "127.0.0.3") != 0) std::abort();
        if (!commandFrom3 && !Access::hasRecord(r, "b")) std::abort();
        if (!Access::hasRecord(r, "c")) std::abort();
    }
    Access::reset(r);
    return 0;
}
