#pragma once

// "send.createTransfer": the request record, the handler on the connection's
// "api conn" thread and the work it queues on the connection's "API
// requests" worker.

#include "server/api/apimanager.h"
#include "server/manifest/manifest.h"
#include "server/manifest/manifestmanager.h"
#include "server/runtime/response.h"
#include "server/transfer/transferinfo.h"
#include "server/users/user.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstdint>
#include <string>

namespace q7::json {
class Writer;
}

namespace kz::methods {

// One transfer request as the handler read it; copied once into the queued
// work and destroyed with it.
struct CreateTransferParams {
    // The caller, the future owner of the transfer.
    boost::intrusive_ptr<User> user;
    TransferInfo info;
    // 1: the receiver writes part files and renames them at the end; 0: in
    // place.
    uint32_t usePartFiles = 0;
    Manifest::OverwriteMode overwritePolicy = Manifest::OverwriteSameSize;
    ManifestManager::ManifestPermission manifestPermission = ManifestManager::PermissionDefault;
    // Handed to the receiving server with the transfer; never logged.
    std::string token;
    std::string password;
};

// Sets usePartFiles and overwritePolicy from the API overwrite mode in
// info (0-2 in place, 3-5 part files); a mode above 5, which only a stored
// destination can hold, counts as 4 and is stored as 4.
void applyOverwriteMode(CreateTransferParams& params);

// Flags of the generated manifests from the transfer's readWriteFlags:
// always 8; 1 when writes are not enabled; bits 4, 8 and 16 move to 64,
// 128 and 256 (bit 1 does not enter).
unsigned manifestFlagsOf(uint32_t readWriteFlags);

// "timeoutSeconds" as microseconds: 0 or less (and NaN) is no timeout; a
// value too large for 64 bits gives the largest one rather than wrapping.
uint64_t timeoutMicroseconds(double seconds);

// Largest manifest set in bytes for the server's block limit (0: none).
uint64_t largestSetBytes(uint32_t maxBlocksPerTransfer);

bool handleSendCreateTransfer(APIManager& manager, const APIManager::InputParams& in, APIManager::OutputParams& out,
                              const APIManager::IsAliveFn& isAlive);

// The queued work: writes the created transfer's JSON into writer.
RequestHandlerResult doCreateTransfer(APIManager& manager, const CreateTransferParams& params,
                                      q7::json::Writer& writer);

} // namespace kz::methods
