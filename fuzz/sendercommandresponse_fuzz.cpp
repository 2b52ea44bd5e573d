// Command responses from the receiver into a sender that has destinations
// and transfers, owned by a destination manager as the server owns it, so
// that a SUSPEND, RESUME or DELETE naming a transfer goes all the way:
// through the sender's requests and the manager's deleteTransfer.
//
// The world, rebuilt for every input: destination "a-keyed" bound to key K1
// with "t0" (queued) and "t1"; destination "b-open" without a key with "t1"
// (the same id), "t2" (queued) and "t3" (finished). Checked after every
// datagram and the requests it queued:
//   - nothing reads outside the datagram, nothing crashes;
//   - a transfer changes (queue state, existence) only when the datagram is
//     the receiver's own request (the id runs from offset 25 to the end
//     without a NUL) for SUSPEND, RESUME or DELETE, came under a cipher that
//     speaks for the connection, names exactly that transfer, and the first
//     destination holding that id has no key or the datagram's peer key;
//   - a DELETE never removes a queued transfer;
//   - the acknowledgement form of our own commands (destination id and
//     NUL first) and anything under cipher "none" change no transfer;
//   - other replies are only run through (under a cipher that speaks for
//     the connection, a version or encryption verdict may fail them all).
//
// Input: a sequence of datagrams, each a control byte (bits 0-1 the form: 0
// the receiver's request naming a transfer, 1 the acknowledgement form, 2
// and 3 raw bytes; bits 2-4 the cipher, 0-4, 5 and up none given; bits 5-6
// the peer key: none, K1, K2, other), a command byte, a transfer choice
// byte (an index into the ids; bit 7 adds trailing bytes), then for raw
// bytes or trailing bytes a length byte and that many bytes.
#include "server/destinations/destinationmanager.h"
#include "server/manifest/manifest.h"
#include "server/manifest/manifestmaker.h"
#include "server/runtime/requestqueue.h"
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/sender.h"
#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"
#include "server/transfer/eventlog.h"
#include "server/transfer/filemapper.h"
#include "server/transport/protocol.h"
#include "server/users/user.h"

#include "arch/Debug.h"
#include "tests/server/destinations/adoptedrecords.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "%s %s\n", what, detail.c_str());
    std::abort();
}

constexpr size_t kCommandByteOffset = 24;
constexpr size_t kIdOffset = 25;

const char* const kIds[] = {"t0", "t1", "t2", "t3", "t9", ""};
constexpr size_t kIdCount = sizeof kIds / sizeof kIds[0];
const char* const kPeerKeys[] = {"", "K1", "K2", "other"};

struct Planned {
    const char* destination;
    const char* key;
    const char* transferId;
    bool queued;
    bool finished;
};
const Planned kPlan[] = {
    {"a-keyed", "K1", "t0", true, false},  {"a-keyed", "K1", "t1", false, false},
    {"b-open", "", "t1", false, false},    {"b-open", "", "t2", true, false},
    {"b-open", "", "t3", false, true},
};

// Process-wide: the identity, the file mapper and one manifest made from a
// real file, copied into every record.
struct Once {
    Once() {
        q7::Debug::Settings settings;
        settings.channelMask = 0;
        settings.outputFile = nullptr;
        q7::Debug::configure(settings);
        kz::FileMapper::initMmapHandler();
        kz::initUser("", {}, {});
        kz::User::allowDowngrade();
        kz::User::upgradeThread();
        kz::EventLog::init();
        if (!kz::EventLog::get()->start()) fail("event log");
        user = kz::User::createAsLocalNoPassword({});
        if (!user || !user->auth("")) fail("no local user");
        char dirTemplate[] = "/tmp/tw-fuzz-cmdresp-XXXXXX";
        if (!::mkdtemp(dirTemplate)) fail("mkdtemp");
        dir = dirTemplate;
        const std::string file = dir + "/f";
        std::ofstream(file) << std::string(300, 'x');
        kz::ManifestMaker maker;
        std::string error;
        if (!maker.addFileData({{file, "dst/f", 300, 1700000000000000ull, false, 0}}, user, &error))
            fail("manifest data", error);
        auto generated = maker.generateManifests(dir + "/recv", "bob", "pw", "", "", "", 0, 0,
                                                 kz::Manifest::OverwriteAlways, 0, "t0", {}, "", uint64_t(1) << 40);
        if (!generated.success()) fail("manifest", generated.message());
        manifests = generated.value();
        std::atexit([] {
            ::unlink((sOnce->dir + "/f").c_str());
            ::rmdir(sOnce->dir.c_str());
        });
    }
    std::string dir;
    boost::intrusive_ptr<kz::User> user;
    kz::ManifestMaker::TransferManifest manifests;
    static Once* sOnce;
};
Once* Once::sOnce = nullptr;

Once& once() {
    static Once* o = [] {
        Once::sOnce = new Once;
        return Once::sOnce;
    }();
    return *o;
}

struct World {
    World() {
        auto owned = std::make_unique<kz::Sender>();
        owned->mDestinationAddress = kz::NetAddress(0x7f000001, 40000, kz::NetAddress::kHostOrder);
        sender = manager.addConnection("conn-1", std::move(owned));
        Once& o = once();
        uint64_t requestTime = 1;
        for (const Planned& plan : kPlan) {
            auto& destination = destinations[plan.destination];
            if (!destination) {
                destination = kz::SenderDestination::create(plan.destination, -1.0f, plan.key, {});
                if (*plan.key) destination->setDestinationPublicKeyValidated();
                sender->mDestinationData.emplace(plan.destination, kz::Sender::DestinationData(destination, 0));
                sender->mUserDestinations.emplace(plan.destination, destination);
                sender->rebuildLanes();
                tw::test::adoptDestination(manager, "conn-1", plan.destination);
            }
            kz::TransferInfo info;
            info.transferId = plan.transferId;
            info.destinationId = plan.destination;
            info.manifestId = std::string("m-") + plan.transferId;
            info.destinationPath = "/dst";
            auto sets = o.manifests.sets;
            auto completion = o.manifests.completion;
            auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion),
                                                                        kz::TransferFlag_FileData);
            auto created = destination->newTransfer(info, std::move(handler), 1, o.user, nullptr);
            if (!created.success()) fail("transfer", created.message());
            // The manager keeps the first record of a shared id, as the
            // sender's DELETE reaches the first destination holding it.
            tw::test::adoptTransfer(manager, info);
            auto record = created.value();
            record->setTime(requestTime++, kz::TransferTimes::Request);
            if (plan.finished) record->setProgressState(kz::TransferComplete);
            if (plan.queued) {
                if (!destination->queueTransfer(record).success()) fail("queue");
                record->setQueueState(kz::TransferQueued);
                ++sender->mQueuedTransferCount;
            }
        }
    }

    // (destination, transfer id) -> queue state, for the transfers that exist.
    std::map<std::pair<std::string, std::string>, int> snapshot() const {
        std::map<std::pair<std::string, std::string>, int> out;
        for (const Planned& plan : kPlan) {
            const auto found = destinations.at(plan.destination)->getTransfer(plan.transferId);
            if (found.success()) out[{plan.destination, plan.transferId}] = int(found.value()->queueState());
        }
        return out;
    }

    kz::DestinationManager manager;
    kz::Sender* sender = nullptr;
    std::map<std::string, boost::intrusive_ptr<kz::SenderDestination>> destinations;
};

std::vector<uint8_t> identity(uint8_t command) {
    std::vector<uint8_t> d(kCommandByteOffset, 0);
    d[0] = 6;
    d[1] = kz::AckPacket_CommandResponse;
    for (int i = 0; i < 12; ++i) d[4 + i] = uint8_t(0xA0 + i);
    d[16] = 0x42;
    d.push_back(command);
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    once();
    World world;
    kz::Sender& sender = *world.sender;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        const uint8_t command = data[at + 1];
        const uint8_t choice = data[at + 2];
        at += 3;
        const unsigned form = control & 3;
        const unsigned cipherChoice = (control >> 2) & 7;
        const uint32_t cipher = cipherChoice <= 4 ? cipherChoice : kz::Sender::kNoReplyCipher;
        const std::string peerKey = kPeerKeys[(control >> 5) & 3];
        const std::string id = kIds[(choice & 0x7F) % kIdCount];
        std::string extra;
        if (form >= 2 || (choice & 0x80)) {
            size_t length = at < size ? data[at++] : 0;
            if (length > size - at) length = size - at;
            extra.assign(reinterpret_cast<const char*>(data + at), length);
            at += length;
        }

        std::vector<uint8_t> datagram = identity(command);
        if (form == 0) {
            datagram.insert(datagram.end(), id.begin(), id.end());
        } else if (form == 1) {
            const std::string destination = (choice & 1) ? "a-keyed" : "b-open";
            datagram.insert(datagram.end(), destination.begin(), destination.end());
            datagram.push_back(0);
            datagram.insert(datagram.end(), id.begin(), id.end());
            datagram.push_back(0);
        } else {
            datagram.clear();
        }
        datagram.insert(datagram.end(), extra.begin(), extra.end());
        // An exact copy, so that a read past the datagram is caught.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[datagram.empty() ? 1 : datagram.size()]);
        if (!datagram.empty()) std::memcpy(copy.get(), datagram.data(), datagram.size());

        // What may change, read without the sender's code.
        const bool request =
            datagram.size() > kIdOffset && datagram[0] >= 5 && datagram[0] <= 6 &&
            (datagram[1] & 0x07) == kz::AckPacket_CommandResponse &&
            std::memchr(datagram.data() + kIdOffset, 0, datagram.size() - kIdOffset) == nullptr &&
            (datagram[kCommandByteOffset] == kz::SimpleCommand_Suspend ||
             datagram[kCommandByteOffset] == kz::SimpleCommand_Resume ||
             datagram[kCommandByteOffset] == kz::SimpleCommand_Delete) &&
            cipher != kz::CipherNone;
        const std::string named = request ? std::string(reinterpret_cast<const char*>(datagram.data()) + kIdOffset,
                                                        datagram.size() - kIdOffset)
                                          : std::string();
        std::string mayChange;
        if (request) {
            for (const Planned& plan : kPlan) {
                if (named != plan.transferId) continue;
                if (!world.destinations.at(plan.destination)->getTransfer(named).success()) continue;
                if (*plan.key == 0 || peerKey == plan.key) mayChange = plan.destination;
                break;
            }
        }

        // A reply that is not a command response may stand for the whole
        // connection (a version or encryption verdict, an error of every
        // session) and fail its transfers, but only under a cipher that
        // speaks for the connection.
        const bool commandResponse = datagram.size() >= 24 && datagram[0] >= 5 && datagram[0] <= 6 &&
                                     (datagram[1] & 0x07) == kz::AckPacket_CommandResponse;
        const bool checked = commandResponse || cipher == kz::CipherNone;

        const auto before = world.snapshot();
        kz::Sender::ReplyPass pass;
        sender.handleReply(copy.get(), datagram.size(), sender.mDestinationAddress, peerKey, pass, cipher);
        (void)kz::processRequestQueue(sender.mRequestQueue, nullptr);
        const auto after = world.snapshot();

        for (const auto& [key, state] : before) {
            if (!checked) break;
            const auto found = after.find(key);
            const bool changed = found == after.end() || found->second != state;
            if (!changed) continue;
            if (key.first != mayChange || key.second != named)
                fail("a transfer changed that the datagram may not touch:", key.first + "/" + key.second);
            if (found == after.end() &&
                (state == kz::TransferQueued || datagram[kCommandByteOffset] != kz::SimpleCommand_Delete))
                fail("removed while queued or not by DELETE:", key.first + "/" + key.second);
        }
        for (const auto& [key, state] : after)
            if (!before.count(key)) fail("a transfer appeared:", key.first + "/" + key.second);
    }
    return 0;
}
