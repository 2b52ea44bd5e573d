// The server's own state files, the save jobs of every store, garbage
// collection and the two periodic alarms.

#include "server/api/apimanager.h"

namespace kz {

RequestHandlerResult APIManager::serializeTransfers() { return RequestHandlerResult::succeed(); }
RequestHandlerResult APIManager::serializeRecvTransfers() { return RequestHandlerResult::succeed(); }
RequestHandlerResult APIManager::serializeDestinations() { return RequestHandlerResult::succeed(); }
RequestHandlerResult APIManager::serializeManifests() { return RequestHandlerResult::succeed(); }
RequestHandlerResult APIManager::serializeSharedTokens() { return RequestHandlerResult::succeed(); }
RequestHandlerResult APIManager::serializeSyncFolders() { return RequestHandlerResult::succeed(); }
RequestHandlerResult APIManager::serializeServerState() { return RequestHandlerResult::succeed(); }
RequestHandlerResult APIManager::serializeEncryptionState() { return RequestHandlerResult::succeed(); }
PrivateJsonFile::Status APIManager::loadServerState() { return PrivateJsonFile::Status(1); }
PrivateJsonFile::Status APIManager::saveServerState() { return PrivateJsonFile::Status(1); }
PrivateJsonFile::Status APIManager::loadEncryptionState() { return PrivateJsonFile::Status(1); }
PrivateJsonFile::Status APIManager::saveEncryptionState() { return PrivateJsonFile::Status(1); }
Response APIManager::garbageCollect(bool) { return Response(); }
void APIManager::updateGarbageCollectSettings(const GarbageCollectSettings& settings) {
    mGarbageCollectSettings = settings;
}
void APIManager::startSerialization() {}
void APIManager::stopSerialization() {}
void APIManager::startGarbageCollection() {}
void APIManager::stopGarbageCollection() {}
void APIManager::setExternalAddress(const std::string& address) {
    std::lock_guard<Mutex> lock(mExternalAddressMutex);
    mExternalAddress = address;
}
std::string APIManager::getExternalAddress() const {
    std::lock_guard<Mutex> lock(mExternalAddressMutex);
    return mExternalAddress;
}
void APIManager::authorizedClientChanged(bool, const std::string&) {}
void APIManager::allowOnlyAuthorizedClientsPolicyChanged(bool) {}

void APIManager::addStateMethodHandlers(std::map<std::string, MethodHandler>&) {}

} // namespace kz
