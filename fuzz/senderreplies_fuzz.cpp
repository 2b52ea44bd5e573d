// Arbitrary datagrams from the receiver through the sender's reply reader
// and dispatch:
//   - parseReply never reads outside the datagram and its kind agrees with
//     the length rules (nothing but a discovery or version verdict below 4
//     bytes; error replies and command responses need 24);
//   - handleReply on a sender with one destination, with pending CLEANUP
//     commands and no sessions, never crashes, whatever the command
//     response names, and an unknown session is dropped;
//   - the same datagram under cipher "none" on an encrypted connection
//     changes nothing that concerns the whole connection: its error, the
//     receiver's identity and protocol version, the CLEANUP bookkeeping.
//
// Input: the datagram itself.
#include "server/sender/sender.h"
#include "server/sender/senderdestination.h"
#include "server/transport/protocol.h"

#include "arch/Debug.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

struct Setup {
    Setup() {
        q7::Debug::Settings settings;
        settings.channelMask = 0;
        q7::Debug::configure(settings);
        sender = std::make_unique<kz::Sender>();
        sender->mDestinationAddress = kz::NetAddress(0x7f000001, 40000, kz::NetAddress::kHostOrder);
        auto destination = kz::SenderDestination::create("dest", -1.0f, "", {});
        sender->mDestinationData.emplace("dest", kz::Sender::DestinationData(destination, 0));
        sender->rebuildLanes();
    }
    std::unique_ptr<kz::Sender> sender;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    const kz::Sender::Reply reply = kz::Sender::parseReply(data, size);
    if (size >= 1 && size <= 3 && reply.kind != kz::Sender::Reply::Kind_BadSize &&
        reply.kind != kz::Sender::Reply::Kind_Discovery && reply.kind != kz::Sender::Reply::Kind_BadVersion &&
        reply.kind != kz::Sender::Reply::Kind_BadEncryption) {
        std::abort();
    }
    if ((reply.kind == kz::Sender::Reply::Kind_CommandResponse || reply.kind == kz::Sender::Reply::Kind_AllSessions) &&
        size < 24) {
        std::abort();
    }

    auto& destination = setup.sender->mDestinationData.begin()->second.senderDestination;
    destination->cancelTransfer("tok");
    kz::Sender& sender = *setup.sender;
    const auto error = sender.mConnectionError;
    const bool hasId = sender.mHasDestinationServerId;
    const uint64_t id = sender.mDestinationServerId;
    const bool hasUid = sender.mHasDestinationServerUid;
    const uint8_t version = sender.mProtocolVersion;
    const bool cleanupSent = sender.mCleanupSent;
    const bool cleanupAcked = sender.mCleanupAcked;
    kz::Sender::ReplyPass forged;
    sender.handleReply(data, size, sender.mDestinationAddress, "", forged, kz::CipherNone);
    if (sender.mConnectionError != error || sender.mHasDestinationServerId != hasId ||
        sender.mDestinationServerId != id || sender.mHasDestinationServerUid != hasUid ||
        sender.mProtocolVersion != version || sender.mCleanupSent != cleanupSent ||
        sender.mCleanupAcked != cleanupAcked || forged.pingReplySeen) {
        std::abort();
    }

    kz::Sender::ReplyPass pass;
    sender.handleReply(data, size, sender.mDestinationAddress, "", pass);
    sender.finishReplyPass(pass);
    // Nothing was queued, so no reply can have queued a request that runs.
    return 0;
}
