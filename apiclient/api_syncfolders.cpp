// Client requests for sync folders: links between a folder of this server
// and one of a remote endpoint, registered, changed, removed, validated and
// all dropped at once.
#include "apiclient/api.h"

#include "apiclient/jsontext.h"

namespace kz::tidewheel {

namespace {

// The direction is a signed number on the server's side: a negative value
// must travel with its minus sign, not wrapped into an unsigned one.
void writeKeyInt32(Command& command, const std::string& key, int32_t value) {
    // Builds the sync-folder requests, each of which names one link by the local user id and path
    // plus the remote uid, user id and path. Every request except registration writes those five
    // keys through writeFolderPair and then appends its own optional keys; a null pointer leaves
    // its key out. Registration writes its keys one by one so it can add both user names, a
    // description and the expiry time. Resetting sends only the method name through
    // sendPlainRequest. All requests go through sendCommand synchronously.
    if (command.finished()) return;
    jsontext::putKey(command, key);
    command.Int(value);
}

// The keys that name one link, in the order every request but the
// registration (which interleaves the user names) writes them.
void writeFolderPair(Command& command, const std::string& localUserId, const std::string& localPath,
                     const std::string& remoteUid, const std::string& remoteUserId, const std::string& remotePath) {
    // Registration repeats these keys by hand, so changing the order here does not change the
    // order in that request.
    writeKeyString(command, "localUserId", localUserId);
    writeKeyString(command, "localPath", localPath);
    writeKeyString(command, "remoteUid", remoteUid);
    writeKeyString(command, "remoteUserId", remoteUserId);
    writeKeyString(command, "remotePath", remotePath);
}

} // namespace

bool API::registerSyncFolder(const std::string& localUserId, const std::string& localUser,
                             const std::string& localPath, const std::string& remoteUid,
                             const std::string& remoteUserId, const std::string& remoteUser,
                             const std::string& remotePath, const std::string& description, uint64_t expiryTimeUs,
                             const bool* pull, const bool* sync, Response* response) {
    Command command("registerSyncFolder", mAllowCompression);
    // Each user id key is followed directly by its name counterpart: localUserId, then localUser,
    // then localPath, and the same pattern on the remote side.
    writeKeyString(command, "localUserId", localUserId);
    writeKeyString(command, "localUser", localUser);
    writeKeyString(command, "localPath", localPath);
    writeKeyString(command, "remoteUid", remoteUid);
    writeKeyString(command, "remoteUserId", remoteUserId);
    writeKeyString(command, "remoteUser", remoteUser);
    writeKeyString(command, "remotePath", remotePath);
    writeKeyString(command, "description", description);
    // The expiry time is always sent, zero included. It goes under a key without the unit, and the
    // value is written unchanged as an unsigned 64-bit number.
    writeKeyUint64(command, "expiryTime", expiryTimeUs);
    // pull and sync are optional. Each is written only when its pointer is non-null, and false is
    // sent as false.
    if (pull) writeKeyBool(command, "pull", *pull);
    if (sync) writeKeyBool(command, "sync", *sync);
    return sendCommand(command.string(), response);
}

bool API::unregisterSyncFolder(const std::string& localUserId, const std::string& localPath,
                               const std::string& remoteUid, const std::string& remoteUserId,
                               const std::string& remotePath, const bool* sync, Response* response) {
    Command command("unregisterSyncFolder", mAllowCompression);
    writeFolderPair(command, localUserId, localPath, remoteUid, remoteUserId, remotePath);
    // Only sync is optional here. Without it the request carries just the five link keys.
    if (sync) writeKeyBool(command, "sync", *sync);
    return sendCommand(command.string(), response);
}

bool API::validateSyncFolder(const std::string& localUserId, const std::string& localPath,
                             const std::string& remoteUid, const std::string& remoteUserId,
                             const std::string& remotePath, const bool* pull, const bool* sync,
                             const bool* checkUserWatch, Response* response) {
    Command command("validateSyncFolder", mAllowCompression);
    writeFolderPair(command, localUserId, localPath, remoteUid, remoteUserId, remotePath);
    if (pull) writeKeyBool(command, "pull", *pull);
    if (sync) writeKeyBool(command, "sync", *sync);
    // checkUserWatch is a key that only validation sends.
    if (checkUserWatch) writeKeyBool(command, "checkUserWatch", *checkUserWatch);
    return sendCommand(command.string(), response);
}

bool API::updateSyncFolder(const std::string& localUserId, const std::string& localPath,
                           const std::string& remoteUid, const std::string& remoteUserId,
                           const std::string& remotePath, const bool* pull, const bool* sync,
                           const int32_t* newDirection, const std::string* newDescription,
                           const uint64_t* newExpiryTimeUs, Response* response) {
    Command command("updateSyncFolder", mAllowCompression);
    writeFolderPair(command, localUserId, localPath, remoteUid, remoteUserId, remotePath);
    if (pull) writeKeyBool(command, "pull", *pull);
    if (sync) writeKeyBool(command, "sync", *sync);
    // newDirection goes through the signed writer. A value such as -1 reaches the server as -1,
    // not as 4294967295.
    if (newDirection) writeKeyInt32(command, "newDirection", *newDirection);
    if (newDescription) writeKeyString(command, "newDescription", *newDescription);
    // Each new value is optional. With all of them null the request still names the link and sends
    // pull and sync if they are given.
    if (newExpiryTimeUs) writeKeyUint64(command, "newExpiryTime", *newExpiryTimeUs);
    return sendCommand(command.string(), response);
}

// No link keys are written, so this request names no particular link.
bool API::resetSyncFolder(Response* response) { return sendPlainRequest("resetSyncFolder", response); }

} // namespace kz::tidewheel
