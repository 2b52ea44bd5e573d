// Sender commands into an encrypting receive server, each datagram under a
// cipher and a peer key the input picks, as the secure layer would hand
// them over after decryption. Sessions are bound to the peer key and cipher
// that made them; a command under cipher "none" or under another key than
// its address's sessions were made with only asks for a ping reply.
// Checked after every datagram and the receive loop's pass, against a model
// kept by this target (which key made the last session of each address,
// which commands were authentic):
//   - nothing crashes or reads outside a datagram;
//   - a receiving transfer gets a cancel flag only after an authentic
//     command from its own IP under the key that made it;
//   - a pending part file registered under a cancel token is removed
//     exactly when an authentic CLEANUP named that token (the positive
//     side: the CLEANUP token path works);
//   - a completed record is removed only by an authentic DELETE of its id
//     from its own IP, and then it is removed;
//   - a packet for a session under another key or cipher leaves that
//     session as it was, except that a session made under cipher "none"
//     that is still in its manifest may give way to a manifest packet
//     under an authenticating cipher.
//
// Input: a sequence of datagrams, each a control byte (bits 0-1 the peer,
// bits 2-4 the cipher, 0-4, 5 and up the "none given" value, bits 5-6 the
// peer key: none, K1, K2, K3; bit 7 a built datagram instead of raw bytes),
// then for a built one: a command byte (bit 7: a manifest packet opening a
// session instead of a command; bits 0-2 the command code) and a byte
// choosing the strings (bit 0 an empty first string, bits 1-2 the key, bits
// 3-7 which of the dictionary's ids follow); for raw bytes a length byte
// and that many bytes. After each datagram the clock moves 50 ms and the
// receive loop's timers, sources and replies run.
//
// Run with -malloc_limit_mb=8192: a raw manifest packet may announce a
// 4 GiB stream, which the receiver reserves without touching its pages.
#include "server/receiver/receiver.h"
#include "server/receiver/receiverlifetimemanager.h"
#include "server/receiver/receiverstaging.h"
#include "server/runtime/requestprocessor.h"
#include "server/runtime/triggermanager.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/user.h"

#include "arch/Debug.h"

#include "tests/support/FakeClock.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "%s %s\n", what, detail.c_str());
    std::abort();
}

} // namespace

namespace kz {

class ReceiverTestAccess {
public:
    // What start does, without the receive thread (the fuzzer is that
    // thread), on an encrypting socket.
    static void prepare(Receiver& r, const std::string& privateKey, const std::string& publicKey) {
        r.mAuthRequired = true;
        r.mFileWriter.init(2, 4ul << 20);
        r.mFileWriter.start();
        r.mLifetimeManager.init(boost::filesystem::path(), false);
        r.mLifetimeManager.start();
        CreateFilesTask::initializeFileRights();
        r.mRequests.createWaitEvent();
        r.mRPC.start(1);
        r.mProcessor.start(1, "recv proc");
        if (!r.mSocket.setEncryptedReceiver(privateKey, publicKey, {}, MinCipherAny)) fail("encrypted socket");
        if (!r.mSocket.bind(NetAddress(0x7F000001u, 0, NetAddress::kHostOrder))) fail("bind");
        r.mPort = r.mSocket.boundAddress().port();
    }

    static void feed(Receiver& r, uint64_t now, const NetAddress& from, const uint8_t* data, size_t length,
                     uint32_t cipher, const std::string& peerKey) {
        ReceiverSource* source = r.findOrCreateSource(from);
        SecureSocket::CipherData cipherData;
        cipherData.cipher = cipher;
        r.mFileWriter.startPacket();
        const Outcome<uint32_t> result = r.processPacket(source, now, from, data, length, cipherData, peerKey);
        if (result.success())
            r.mFileWriter.endPacket(source, uint32_t(length), result.value());
        else
            r.mFileWriter.endPacket(nullptr, 0, 0);
        r.mFileWriter.processQueuedWrites();
        r.mFileWriter.finalizeWrites();
    }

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

    struct Seen {
        ReceiverTransfer* transfer;
        int state;
        SimpleCommand flag;
    };
    static std::map<ReceiverTransferId, Seen> transfers(Receiver& r) {
        std::map<ReceiverTransferId, Seen> out;
        for (auto& [id, transfer] : r.mTransfers)
            out.emplace(id, Seen{transfer.get(), int(transfer->state()), transfer->cancelFlag()});
        return out;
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

    // Waits until the lifetime worker has done everything queued so far:
    // its work runs in the order it was queued.
    static void settle(Receiver& r) {
        const auto queued = r.mLifetimeManager.completePendingFiles("settle");
        if (!queued) fail("nothing queued");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!RequestDataBase::isReady(queued->getState())) {
            if (std::chrono::steady_clock::now() > end) fail("lifetime worker stuck");
            std::this_thread::yield();
        }
    }
    static ReceiverLifetimeManager& lifetime(Receiver& r) { return r.mLifetimeManager; }

    static void reset(Receiver& r) {
        r.mTransfers.clear();
        r.mActiveSources.clear();
        r.mSources.clear();
        r.mDeferredCleanups.clear();
        std::lock_guard<Mutex> lock(r.mCompletedMutex);
        r.mCompletedTransfers.clear();
        r.mCompletedPeerKeys.clear();
    }
};

} // namespace kz

namespace {

using Access = kz::ReceiverTestAccess;

const char* const kPeerKeys[] = {"", "K1", "K2", "K3"};
const char* const kKeys[] = {"dest", "d2", "tokA", ""};
// Ids a command may name: cancel tokens with part files, completed records
// of each IP, and the empty id (sessions whose manifest was never read).
const char* const kIds[] = {"tokA", "tokB", "a", "b", ""};
constexpr size_t kIdCount = sizeof kIds / sizeof kIds[0];

// 127.0.0.2 from two ports (a restarted sender keeps its IP), 127.0.0.3,
// and 127.0.0.2 once more from a third port.
const kz::NetAddress kPeers[4] = {
    kz::NetAddress(0x7F000002u, 40000, kz::NetAddress::kHostOrder),
    kz::NetAddress(0x7F000002u, 40001, kz::NetAddress::kHostOrder),
    kz::NetAddress(0x7F000003u, 40002, kz::NetAddress::kHostOrder),
    kz::NetAddress(0x7F000002u, 40003, kz::NetAddress::kHostOrder),
};

struct World {
    World() {
        q7::Debug::Settings settings;
        settings.channelMask = 0;
        settings.outputFile = nullptr;
        q7::Debug::configure(settings);
        kz::initUser("", {}, {});
        kz::TriggerManager::init();
        kz::User::allowDowngrade();
        std::string privateKey, publicKey;
        if (!kz::SecureSocket::generatePersistentKeys(privateKey, publicKey)) fail("keys");
        char dirTemplate[] = "/tmp/tw-fuzz-boundcmd-XXXXXX";
        if (!::mkdtemp(dirTemplate)) fail("mkdtemp");
        dir = dirTemplate;
        receiver = new kz::Receiver(&staging, reinterpret_cast<kz::DestinationManager*>(&destinations), clock);
        Access::prepare(*receiver, privateKey, publicKey);
        std::atexit([] {
            for (const char* token : {"tokA", "tokB"}) ::unlink((sWorld->dir + "/" + token).c_str());
            ::rmdir(sWorld->dir.c_str());
        });
    }
    struct NoDestinations {} destinations;
    tw::test::FakeClock clock;
    kz::ReceiverStaging staging;
    kz::Receiver* receiver = nullptr;
    std::string dir;
    static World* sWorld;
};
World* World::sWorld = nullptr;

World& world() {
    static World* w = [] {
        World::sWorld = new World;
        return World::sWorld;
    }();
    return *w;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    kz::Receiver& r = *w.receiver;
    // A part file under each cancel token, records of each IP.
    for (const char* token : {"tokA", "tokB"}) {
        const std::string path = w.dir + "/" + token;
        std::ofstream(path) << "part";
        Access::lifetime(r).addPendingFiles(token, nullptr, std::string("x-") + token, {path});
    }
    Access::addRecord(r, "a", "127.0.0.2");
    Access::addRecord(r, "b", "127.0.0.3");
    Access::settle(r);

    // The model: the key the last session of each address was made under;
    // the authentic commands seen, by IP and kind.
    std::map<std::string, std::string> boundKey; // by address text
    struct Session {
        const void* transfer;
        std::string peerKey;
        uint32_t cipher;
    };
    std::map<kz::ReceiverTransferId, Session> sessions;
    std::map<std::string, std::set<std::string>> flaggingKeys; // IP -> keys of authentic commands
    std::set<std::string> cleanedTokens;
    std::map<std::string, std::set<std::string>> deletedIds; // IP -> ids of authentic DELETEs
    uint16_t nextSession = 1;

    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at++];
        const kz::NetAddress& from = kPeers[control & 3];
        const unsigned cipherChoice = (control >> 2) & 7;
        const uint32_t cipher = cipherChoice <= 4 ? cipherChoice : 0xFFFFFFFFu;
        const std::string peerKey = kPeerKeys[(control >> 5) & 3];
        std::vector<uint8_t> datagram;
        if (control & 0x80) {
            if (at + 2 > size) break;
            const uint8_t commandByte = data[at++];
            const uint8_t strings = data[at++];
            datagram.assign(8, 0);
            datagram[0] = 6;
            if (commandByte & 0x80) {
                // A manifest packet opening a new session.
                datagram[1] = kz::SendPacket_Manifest;
                datagram[2] = uint8_t(nextSession);
                datagram[3] = uint8_t(nextSession >> 8);
                ++nextSession;
                datagram.insert(datagram.end(), {64, 0, 0, 0});
                datagram.insert(datagram.end(), 16, uint8_t('m'));
            } else {
                datagram[1] = kz::SendPacket_Command;
                datagram.push_back(uint8_t(commandByte & 7));
                if (strings & 1) datagram.push_back(0);
                const std::string key = kKeys[(strings >> 1) & 3];
                datagram.insert(datagram.end(), key.begin(), key.end());
                datagram.push_back(0);
                for (size_t i = 0; i < kIdCount; ++i) {
                    if (!((strings >> 3) & (1u << i))) continue;
                    const std::string id = kIds[i];
                    datagram.insert(datagram.end(), id.begin(), id.end());
                    datagram.push_back(0);
                }
            }
        } else {
            size_t length = data[at++];
            if (length > size - at) length = size - at;
            datagram.assign(data + at, data + at + length);
            at += length;
        }
        if (datagram.empty()) continue;

        // Read without the receiver's code: a command, and whether it speaks
        // for its address.
        const bool command = datagram.size() >= 8 && (datagram[0] == 5 || datagram[0] == 6) &&
                             (datagram[1] & 7) == kz::SendPacket_Command;
        const auto bound = boundKey.find(from.toString());
        const bool authentic = cipher != kz::CipherNone && (bound == boundKey.end() || bound->second == peerKey);
        if (command && authentic && datagram.size() > 8) {
            // The body as the sender means it: a code, the first non-empty
            // string the key, every later string an id.
            const uint8_t code = datagram[8];
            std::vector<std::string> texts;
            size_t start = 9;
            for (size_t i = 9; i < datagram.size(); ++i) {
                if (datagram[i] != 0) continue;
                texts.emplace_back(reinterpret_cast<const char*>(datagram.data()) + start, i - start);
                start = i + 1;
            }
            size_t k = 0;
            while (k < texts.size() && texts[k].empty()) ++k;
            if (code != kz::SimpleCommand_Ping && k + 1 < texts.size()) {
                for (size_t i = k + 1; i < texts.size(); ++i) {
                    if (code == kz::SimpleCommand_Cleanup) cleanedTokens.insert(texts[i]);
                    if (code == kz::SimpleCommand_Delete) deletedIds[from.ipString()].insert(texts[i]);
                }
                flaggingKeys[from.ipString()].insert(peerKey);
            }
        }

        const auto before = Access::transfers(r);
        std::unique_ptr<uint8_t[]> copy(new uint8_t[datagram.size()]);
        std::memcpy(copy.get(), datagram.data(), datagram.size());
        Access::feed(r, w.clock.nowUs(), from, copy.get(), datagram.size(), cipher, peerKey);
        const auto after = Access::transfers(r);

        // Sessions made now are bound to this datagram's key.
        for (const auto& [id, seen] : after) {
            const auto old = before.find(id);
            if (old != before.end() && old->second.transfer == seen.transfer) continue;
            if (!(id.senderAddress == from)) fail("a session appeared for another address");
            boundKey[from.toString()] = peerKey;
            sessions[id] = Session{seen.transfer, peerKey, cipher};
        }
        // A session that is not this datagram's stays as it was.
        for (const auto& [id, seen] : before) {
            const Session& made = sessions.at(id);
            if (!(id.senderAddress == from) || (made.peerKey == peerKey && made.cipher == cipher)) continue;
            const auto now = after.find(id);
            if (now != after.end() && now->second.transfer == seen.transfer) {
                if (now->second.state != seen.state || now->second.flag != seen.flag)
                    fail("a packet under another key or cipher changed a session");
                continue;
            }
            const bool manifest = datagram.size() >= 8 && (datagram[1] & 7) == kz::SendPacket_Manifest;
            if (!manifest || made.cipher != kz::CipherNone || cipher == kz::CipherNone || cipher > kz::CipherBLAKE2b)
                fail("a packet under another key or cipher replaced a session");
        }

        w.clock.advanceUs(50'000);
        Access::service(r, w.clock.nowUs());
        Access::settle(r);

        for (const auto& [id, seen] : Access::transfers(r)) {
            if (seen.flag == kz::SimpleCommand_Ping) continue;
            const auto keys = flaggingKeys.find(id.senderAddress.ipString());
            if (keys == flaggingKeys.end() || !keys->second.count(sessions.at(id).peerKey))
                fail("a session got a cancel flag without an authentic command");
        }
        for (const char* token : {"tokA", "tokB"})
            if (exists(w.dir + "/" + token) == (cleanedTokens.count(token) != 0))
                fail(cleanedTokens.count(token) ? "an authentic CLEANUP left its part file:"
                                                : "a part file went without an authentic CLEANUP:",
                     token);
        for (const auto& [id, ip] : {std::pair<std::string, std::string>{"a", "127.0.0.2"}, {"b", "127.0.0.3"}}) {
            const auto deletes = deletedIds.find(ip);
            const bool deleted = deletes != deletedIds.end() && deletes->second.count(id) != 0;
            if (Access::hasRecord(r, id) == deleted)
                fail(deleted ? "an authentic DELETE left the record:" : "a record went without an authentic DELETE:",
                     id);
        }
    }

    for (const char* token : {"tokA", "tokB"}) Access::lifetime(r).cleanupPendingFiles(token);
    Access::reset(r);
    Access::settle(r);
    return 0;
}
