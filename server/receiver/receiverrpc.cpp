/*
 * Gives the receive server the remote-command interface it calls: the constructor keeps the
 * staging and destination pointers, start and stop drive one worker pool, and both command calls
 * end in false with an error text.
 */
#include "server/receiver/receiverrpc.h"

#include "arch/Debug.h"

namespace kz {

ReceiverRPC::ReceiverRPC(ReceiverStaging* staging, DestinationManager* destinationManager)
    : mReceiverStaging(staging), mDestinationManager(destinationManager) {
    Q7_ASSERT_MSG(nullptr != mReceiverStaging, "nullptr != mReceiverStaging");
    Q7_ASSERT_MSG(nullptr != mDestinationManager, "nullptr != mDestinationManager");
}

ReceiverRPC::~ReceiverRPC() {
    // Calling stop again after the owner already stopped the pool does nothing more, thanks to the
    // isRunning guard.
    stop();
}

bool ReceiverRPC::start(unsigned threadCount) {
    return mProcessor.start(threadCount, "recv RPC");
}

void ReceiverRPC::stop() {
    if (mProcessor.isRunning()) mProcessor.stop();
}

bool ReceiverRPC::processCommand(RPCId* id, const Manifest::RPCCommand& command,
                                 const boost::intrusive_ptr<User>& /*user*/, std::string* error) {
    Q7_ASSERT_MSG(nullptr != id, "nullptr != pId");
    // Any non-zero kind means the handle already holds a command.
    if (id->kind != 0) {
        if (error) *error = "Internal error: invalid RPC id.";
        return false;
    }
    *id = RPCId();
    // The reset handle stays at kind 0.
    if (error) *error = "Unknown RPC command: " + command.command;
    return false;
}

bool ReceiverRPC::getCommandState(const RPCId& id, RPCState* /*state*/, std::string* error) {
    // Both branches give the same text.
    if (id.kind == 0) {
        if (error) *error = "Unrecognized RPC command.";
        return false;
    }
    // No command kind is ever started, so no other handle exists.
    if (error) *error = "Unrecognized RPC command.";
    return false;
}

} // namespace kz
