// Where the remote commands of RPC manifests are started and polled.
//
// No command is recognised yet: every command is refused with a text that
// names it, and the receiving transfer then fails with "Remote command
// failed". The component still owns its worker pool and the handle and
// state records, so that the transfer's RPC mode runs against the real
// interface.
//
// Thread safety: processCommand and getCommandState touch only the handle
// they are given and may run on any thread; start and stop belong to the
// owning receive server.
#pragma once

#include "server/manifest/manifest.h"
#include "server/receiver/receiverstaging.h"
#include "server/runtime/requestprocessor.h"
#include "server/transport/protocol.h"
#include "server/users/user.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstdint>
#include <string>

namespace kz {

class DestinationManager;

class ReceiverRPC {
public:
    // The handle of one transfer's command. A fresh handle holds no
    // command (kind 0).
    struct RPCId {
        uint32_t kind = 0;
        std::string text;
        boost::intrusive_ptr<User> user;
        boost::intrusive_ptr<RequestDataBase> requestData;
        ReceiverStaging::StagingPath staging;
    };

    struct RPCState {
        enum Value : uint32_t { Running = 1, Failed = 2, Complete = 3 };
        uint32_t state = Running;
        uint32_t kind = 0;
        uint8_t errorCode = AckError_Internal;
        std::string errorText;
        // The working reply's reason and progress while the command runs.
        uint8_t reason = 0;
        uint64_t numerator = 0;
        uint64_t denominator = 0;
    };

    // Neither pointer may be null (fatal).
    ReceiverRPC(ReceiverStaging* staging, DestinationManager* destinationManager);
    ~ReceiverRPC();
    ReceiverRPC(const ReceiverRPC&) = delete;
    ReceiverRPC& operator=(const ReceiverRPC&) = delete;

    // Starts the "recv RPC" pool.
    bool start(unsigned threadCount);
    void stop();

    // Always false: a handle already in use gives "Internal error: invalid
    // RPC id." and is left as it was; otherwise the handle is reset and the
    // error is "Unknown RPC command: " and the command's name. error may be
    // null.
    bool processCommand(RPCId* id, const Manifest::RPCCommand& command, const boost::intrusive_ptr<User>& user,
                         std::string* error);
    // False with "Unrecognized RPC command." for a handle without a
    // command; state is then untouched.
    bool getCommandState(const RPCId& id, RPCState* state, std::string* error);

private:
    ReceiverStaging* mReceiverStaging;
    DestinationManager* mDestinationManager;
    RequestProcessor mProcessor{RequestProcessor::kNoDowngrade};
};

} // namespace kz
