// Request methods of the client: transfer creation and the defaults of a
// destination's later transfers.
#include "apiclient/api.h"

#include "apiclient/jsontext.h"

namespace kz::tidewheel {

namespace {

// The key, then the value through its JSON writer; nothing once the
// command is closed, like the plain key writers.
template <typename T>
void writeKeyValue(Command& command, const std::string& key, const T& value) {
    // Builds two requests: one that creates a transfer of a manifest to a destination, and one
    // that sets the defaults for that destination's later transfers. Both are sent synchronously
    // through sendCommand. Each writes the destination id first (and, for creation, the manifest
    // id), then one key for each non-null optional argument, in a fixed order. Typed values such
    // as TransferFlags, OverwriteMode, MinCipher and the user-data map go through writeKeyValue,
    // which uses the Command's stream operator for that type.
    if (command.finished()) return;
    jsontext::putKey(command, key);
    command << value;
}

} // namespace

bool API::createTransfer(const std::string& destinationId, const std::string& manifestId,
                         const std::string* destinationPath, const uint32_t* priority,
                         const std::string* priorityLane, const TransferFlags* transferFlags,
                         const OverwriteMode* overwriteMode, const uint32_t* checkpointFrequencySeconds,
                         const float* sendRateMaxKbps, const std::string* userName, const std::string* token,
                         const std::string* password, const MinCipher* minCipher,
                         const uint64_t* fileTimeResolutionUs, const float* timeoutSeconds,
                         const std::map<std::string, std::string>* userData, Response* response) {
    Command command("send.createTransfer", mAllowCompression);
    writeKeyString(command, "destinationId", destinationId);
    writeKeyString(command, "manifestId", manifestId);
    if (destinationPath) writeKeyString(command, "destinationPath", *destinationPath);
    if (priority) writeKeyUint32(command, "priority", *priority);
    if (priorityLane) writeKeyString(command, "priorityLane", *priorityLane);
    // The flags and the overwrite mode are written through their stream operators, so their JSON
    // form is set by those operators rather than here.
    if (transferFlags) writeKeyValue(command, "transferFlags", *transferFlags);
    if (overwriteMode) writeKeyValue(command, "overwriteMode", *overwriteMode);
    if (checkpointFrequencySeconds) writeKeyUint32(command, "checkpointFrequencySeconds", *checkpointFrequencySeconds);
    // The rate is sent as a float under "sendRateMax", unchanged from the Kbps-named argument,
    // with no unit conversion.
    if (sendRateMaxKbps) writeKeyFloat(command, "sendRateMax", *sendRateMaxKbps);
    if (userName) writeKeyString(command, "userName", *userName);
    if (token) writeKeyString(command, "token", *token);
    if (password) writeKeyString(command, "password", *password);
    if (minCipher) writeKeyValue(command, "minCipher", *minCipher);
    // The key spells out the unit while the argument carries a Us suffix. The number is written
    // unchanged as an unsigned 64-bit value.
    if (fileTimeResolutionUs) writeKeyUint64(command, "fileTimeResolutionMicroseconds", *fileTimeResolutionUs);
    if (timeoutSeconds) writeKeyFloat(command, "timeoutSeconds", *timeoutSeconds);
    // The user-data map goes through its stream operator. A non-null empty map still writes the
    // key.
    if (userData) writeKeyValue(command, "userData", *userData);
    return sendCommand(command.string(), response);
}

// Takes only the scheduling, rate, cipher and time-resolution fields. Per-transfer fields such as
// the path, credentials, timeout and user data exist only in creation.
bool API::updateTransferDefaults(const std::string& destinationId, const uint32_t* priority,
                                 const std::string* priorityLane, const TransferFlags* transferFlags,
                                 const OverwriteMode* overwriteMode, const uint32_t* checkpointFrequencySeconds,
                                 const float* sendRateMaxKbps, const MinCipher* minCipher,
                                 const uint64_t* fileTimeResolutionUs, Response* response) {
    Command command("send.updateTransferDefaults", mAllowCompression);
    // Unlike creation, no manifest id is sent, because these defaults belong to the destination
    // alone.
    writeKeyString(command, "destinationId", destinationId);
    if (priority) writeKeyUint32(command, "priority", *priority);
    if (priorityLane) writeKeyString(command, "priorityLane", *priorityLane);
    if (transferFlags) writeKeyValue(command, "transferFlags", *transferFlags);
    if (overwriteMode) writeKeyValue(command, "overwriteMode", *overwriteMode);
    if (checkpointFrequencySeconds) writeKeyUint32(command, "checkpointFrequencySeconds", *checkpointFrequencySeconds);
    if (sendRateMaxKbps) writeKeyFloat(command, "sendRateMax", *sendRateMaxKbps);
    if (minCipher) writeKeyValue(command, "minCipher", *minCipher);
    if (fileTimeResolutionUs) writeKeyUint64(command, "fileTimeResolutionMicroseconds", *fileTimeResolutionUs);
    return sendCommand(command.string(), response);
}

} // namespace kz::tidewheel
