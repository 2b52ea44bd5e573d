// The records of a receiving transfer kept outside the transfer itself:
// TransferInfo, the lasting description of an accepted sub-transfer (kept
// with a completed transfer and written to "recvtransfers"), and
// TransferState, the snapshot that the receive-side API returns.
//
// Plain values without locks; their owners guard them.
//
// JSON: operator<< writes a TransferInfo as the API shows it, credentials
// in clear; writeStoredTransferInfo writes the form kept on disk, where
// "token", a token user's "user" and "senderToken" are sealed with the
// at-rest encryption. The reader takes either: a value that unseals is
// taken as sealed, any other (files written before sealing) as clear.
#pragma once

#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "arch/Time.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kz {

class ReceiverTransfer {
public:
    static constexpr uint64_t kTimeUnset = std::numeric_limits<uint64_t>::max();

    struct TransferInfo {
        std::string transferId;
        std::string sourceAddr;
        uint16_t sourcePort = 0;
        uint16_t sessionId = 0;
        bool tokenUser = false;
        // For a token user its token session text.
        std::string user;
        // Empty for a token user.
        std::string userId;
        // For a token user its token session text, else empty.
        std::string token;
        std::string receivingUser;
        std::string senderUser;
        std::string senderToken;
        // Wall-clock microseconds since the epoch; all ones until set.
        uint64_t startTime = kTimeUnset;
        uint64_t endTime = kTimeUnset;
        std::string destPath;
        uint32_t subtransferCount = 0;
        uint64_t size = 0;
        // Files with data, then empty files, then empty directories.
        std::vector<std::string> filePaths;
        std::vector<uint64_t> fileSizes;
        std::vector<uint32_t> fileErrors;
        std::vector<uint64_t> fileOverallIndexes;
        std::map<std::string, std::string> userData;
    };

    struct TransferState {
        // 0 stalled, 1 receiving, 2 complete, 3 error, 4 canceled,
        // 5 suspended, 6 deleted.
        uint32_t status = 0;
        double progress = 0;
        // Kilobits per second.
        double rate = 0;
        uint64_t totalSize = 0;
        // Monotonic microseconds.
        uint64_t lastSendTime = 0;
        uint64_t lastRecvTime = 0;
        uint64_t lastErrorTime = 0;
        std::string lastErrorMsg;
        bool includeInfo = false;
        std::shared_ptr<TransferInfo> info;
    };

    // The text of a status; "" for an unknown value.
    static const char* statusToString(uint32_t status);
};

// A receiving transfer that has finished.
class CompletedReceiverTransfer {
public:
    explicit CompletedReceiverTransfer(ReceiverTransfer::TransferInfo info) : mInfo(std::move(info)) {}

    const ReceiverTransfer::TransferInfo& info() const { return mInfo; }

    // Complete, all received, no rate, a copy of the info; totalSize is
    // left as the caller set it.
    void getTransferState(ReceiverTransfer::TransferState* state, bool includeInfo) const;

private:
    ReceiverTransfer::TransferInfo mInfo;
};

// The 21 keys in their fixed order, credentials in clear.
q7::json::Writer& operator<<(q7::json::Writer& writer, const ReceiverTransfer::TransferInfo& info);
// The same keys with "token", a token user's "user" and "senderToken"
// sealed; empty values stay empty. A value that cannot be sealed is written
// empty, never in clear.
void writeStoredTransferInfo(q7::json::Writer& writer, const ReceiverTransfer::TransferInfo& info);
// Every key is required; either form reads.
void operator>>(const q7::JsonNode& node, ReceiverTransfer::TransferInfo& info);

// Monotonic times are written as wall-clock ones, converted by one
// EpochTime taken when the writer starts. A rate or progress that is not
// finite is written as 0.
q7::json::Writer& operator<<(q7::json::Writer& writer, const ReceiverTransfer::TransferState& state);
// The same with a given conversion.
void writeTransferState(q7::json::Writer& writer, const ReceiverTransfer::TransferState& state,
                        const EpochTime& epoch);

} // namespace kz
