// The server's own state files, the save jobs of every store, garbage
// collection and the two periodic alarms.
//
// Locks: each store's save lock is held for the whole of its save and taken
// before any lock of the store itself (and before the receivers list or the
// encryption state). mAlarmMutex comes before the settings lock, which is a
// leaf. Neither alarm callback takes a lock of this file: each only queues
// work, so cancelling an alarm under mAlarmMutex cannot wait on a callback
// that waits on that mutex.

#include "server/api/apimanager.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "server/runtime/id.h"
#include "server/transport/qivsocketsecure.h"
#include "server/transport/ratebalancer.h"
#include "server/users/sandbox.h"
#include "server/users/sandboxmapping.h"
#include "server/users/useraudit.h"

#include <algorithm>
#include <mutex>

namespace kz {

namespace {

// Period of the serialization alarm: 120000 ms, that is, every two minutes.
constexpr unsigned kSerializationPeriodMs = 120000;
// Both file names are joined to mParams.stateDir.
const char kServerStateFile[] = "server_state.json";
const char kEncryptionStateFile[] = "encryption_state.json";

// True when every field equals that of a default-constructed BandwidthParams. Such limits are left
// out of the server state file.
bool isDefault(const RateBalancer::BandwidthParams& params) {
    const RateBalancer::BandwidthParams defaults;
    return params.outgoingRateLimited == defaults.outgoingRateLimited &&
           params.incomingRateLimited == defaults.incomingRateLimited &&
           params.outgoingRateLimit == defaults.outgoingRateLimit &&
           params.incomingRateLimit == defaults.incomingRateLimit &&
           params.incomingConnectionLimit == defaults.incomingConnectionLimit &&
           params.borrowIncoming == defaults.borrowIncoming && params.borrowOutgoing == defaults.borrowOutgoing;
}

// Two roots are the same when every member is: their full JSON forms match.
std::string rootText(const SandboxMapping::Path& root) {
    q7::json::Writer writer;
    writer << root;
    return writer.string();
}

// Names of the wrangler entries that an administrator added, in id order
// and within an id in name order; the configured superusers and
// supergroups are set up at every start, so they are not stored.
std::vector<std::string> storedWranglerNames(const WranglerMap& map) {
    std::vector<std::string> names;
    for (const auto& [id, entry] : map) {
        if (entry.superuser) continue;
        names.insert(names.end(), entry.names.begin(), entry.names.end());
    }
    return names;
}

void writeNames(q7::json::Writer& writer, const char* key, const std::vector<std::string>& names) {
    writer.Key(key);
    writer.StartArray();
    // The length is passed explicitly, so a name is written whole even if it contains a null byte.
    for (const std::string& name : names) writer.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    writer.EndArray();
}

void writeText(q7::json::Writer& writer, const char* key, const std::string& text) {
    writer.Key(key);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

// The encryption state is read by hand rather than through the typed
// readers, whose errors are logged with the values they saw: nothing of
// this file may reach a log.
// The member of that name of a mapping, or null; never logs.
const q7::JsonNode* memberOf(const q7::JsonNode& node, const std::string& key) {
    const auto& members = node.members();
    const auto found = members.find(key);
    return found == members.end() ? nullptr : found->second;
}

bool isText(const q7::JsonNode& node) {
    // Only a JSON string scalar counts; numbers and booleans do not.
    return node.type() == q7::JsonNode::ScalarValue && node.scalarTag() == q7::JsonNode::String;
}

} // namespace

// ---- Save jobs ----

RequestHandlerResult APIManager::serializeTransfers() {
    // Holding the save lock for the whole save keeps the periodic job, garbage collection and
    // shutdown from writing transfers at the same time.
    std::lock_guard<Mutex> lock(mTransfersSaveMutex);
    if (!mDestinationManager.serializeTransfers())
        return RequestHandlerResult::fail("Unable to serialize transfers", OperationFailed);
    return RequestHandlerResult::succeed();
}

RequestHandlerResult APIManager::serializeRecvTransfers() {
    std::vector<Receiver*> receivers;
    // The save lock is taken before the list lock, as the order in the header requires. Saving
    // stops at the first receiver that fails, so the receivers after it are not saved on that
    // pass.
    std::lock_guard<Mutex> lock(mRecvTransfersSaveMutex);
    {
        // The list changes only at start-up and shutdown, while no save runs;
        // the copy keeps disk work out of the receivers-list mutex.
        std::lock_guard<Mutex> listLock(mReceiversMutex);
        receivers = mReceivers;
    }
    for (Receiver* receiver : receivers) {
        if (!receiver->serializeTransfers()) {
            Q7_INFO("Failed to serialize receiver transfers of the Receiver receiving at Port -> %u ",
                    static_cast<unsigned>(receiver->boundPort()));
            return RequestHandlerResult::fail("Unable to serialize receiver transfers ", OperationFailed);
        }
    }
    return RequestHandlerResult::succeed();
}

RequestHandlerResult APIManager::serializeDestinations() {
    std::lock_guard<Mutex> lock(mDestinationsSaveMutex);
    // The result of the store's save is ignored, so this job, like the manifest, token and folder
    // jobs below, always reports success.
    mDestinationManager.serializeDestinations();
    return RequestHandlerResult::succeed();
}

RequestHandlerResult APIManager::serializeManifests() {
    std::lock_guard<Mutex> lock(mManifestsSaveMutex);
    mManifestManager.serializeData();
    return RequestHandlerResult::succeed();
}

RequestHandlerResult APIManager::serializeSharedTokens() {
    std::lock_guard<Mutex> lock(mSharedTokensSaveMutex);
    mSharedTokenManager.serializeData();
    return RequestHandlerResult::succeed();
}

RequestHandlerResult APIManager::serializeSyncFolders() {
    std::lock_guard<Mutex> lock(mSyncFoldersSaveMutex);
    mSyncFolderManager.serializeData();
    return RequestHandlerResult::succeed();
}

RequestHandlerResult APIManager::serializeServerState() {
    // The lock is taken inside saveServerState, and the status it returns is dropped.
    saveServerState();
    return RequestHandlerResult::succeed();
}

RequestHandlerResult APIManager::serializeEncryptionState() {
    saveEncryptionState();
    return RequestHandlerResult::succeed();
}

bool APIManager::queueSave(RequestHandlerResult (APIManager::*job)()) {
    // The job runs later on the serializer thread, one at a time with other queued work. Returns
    // what pushRequest returns, which the callers here ignore.
    return mSerializer.pushRequest(RequestData<void>::create(), [this, job] { return (this->*job)(); });
}

unsigned short APIManager::nextIdleReceiverPort() {
    std::lock_guard<Mutex> lock(mRecvPortMutex);
    // Filled at start-up before the API serves; empty only in a manager
    // that never ran, which has no port to give.
    if (mRecvPorts.empty()) return 0;
    // Round-robin over the bound ports: with 9000, 9001 and 9002, the calls return 9000, 9001,
    // 9002, 9000, and so on.
    const unsigned short port = mRecvPorts.front();
    mRecvPorts.pop_front();
    mRecvPorts.push_back(port);
    return port;
}

// ---- server_state.json ----

PrivateJsonFile::Status APIManager::saveServerState() {
    // Without a state directory nothing is written, and FileNotFound is returned, matching
    // loadServerState.
    if (mParams.stateDir.empty()) return PrivateJsonFile::FileNotFound;
    std::lock_guard<Mutex> saveLock(mServerStateSaveMutex);

    q7::json::Writer writer;
    writer.StartObject();
    // The UID is always written. Most other sections are written only when they hold something a
    // start would not set up by itself.
    writeText(writer, "serverUID", serverUIDToString(mServerUID));

    SandboxMappings mappings;
    getAllSandboxMappings(&mappings, true);
    // An early return here writes nothing, so the previous file stays as it was.
    if (!mappings.empty()) {
        writer.Key("sandboxMappings");
        // A credential that cannot be sealed fails the save: never clear
        // text in the file.
        if (!writeStoredSandboxMappings(writer, mappings)) return PrivateJsonFile::InvalidData;
    }

    // Limits are skipped while locked. Limits from the command line are therefore never stored,
    // and a later start without them returns to the stored or default limits.
    if (mRateBalancer && !mRateBalancer->changesLocked()) {
        const RateBalancer::BandwidthParams params = mRateBalancer->getBandwidthParams();
        if (!isDefault(params)) {
            writer.Key("bandwidthLimits");
            writer << params;
        }
    }

    // The garbage-collection settings are always written, even at their defaults.
    writer.Key("garbageCollect");
    writeGarbageCollectSettings(writer, currentGarbageCollectSettings());

    WranglerMap users;
    WranglerMap groups;
    getWranglers(&users, &groups);
    const std::vector<std::string> userNames = storedWranglerNames(users);
    const std::vector<std::string> groupNames = storedWranglerNames(groups);
    if (!userNames.empty()) writeNames(writer, "wranglerUsers", userNames);
    if (!groupNames.empty()) writeNames(writer, "wranglerGroups", groupNames);

    {
        std::lock_guard<Mutex> lock(mExternalAddressMutex);
        // Only an address set through the API, or loaded from this file, is written. An address
        // from the command line is not.
        if (mExternalAddressSetByApi) writeText(writer, "externalAddress", mExternalAddress);
    }
    writer.EndObject();

    return PrivateJsonFile::save(boost::filesystem::path(mParams.stateDir) / kServerStateFile, writer);
}

PrivateJsonFile::Status APIManager::loadServerState() {
    if (mParams.stateDir.empty()) return PrivateJsonFile::FileNotFound;
    q7::JsonReader reader(true);
    const PrivateJsonFile::Status status =
        PrivateJsonFile::load(boost::filesystem::path(mParams.stateDir) / kServerStateFile, reader);
    if (status != PrivateJsonFile::Success) return status;
    const q7::JsonNode& root = reader.document();

    try {
        // The UID is checked before anything is applied, so a file with a bad UID changes nothing.
        // A later failure, such as a sandbox mapping that cannot be set, leaves everything read
        // before it in place.
        if (root.type() != q7::JsonNode::Mapping) return PrivateJsonFile::InvalidData;
        const q7::JsonNode* uidNode = memberOf(root, "serverUID");
        if (!uidNode || !isText(*uidNode)) return PrivateJsonFile::InvalidData;
        ServerUID uid{};
        if (uidNode->text().size() != 24 || !serverUIDFromString(uidNode->text(), &uid))
            return PrivateJsonFile::InvalidData;
        mServerUID = uid;

        // This runs only once run has made the balancer. Without a stored section,
        // default-constructed limits are applied and replace any set before. A rejected set is
        // logged, and loading goes on.
        if (mRateBalancer && !mRateBalancer->changesLocked()) {
            RateBalancer::BandwidthParams params;
            if (const q7::JsonNode* limits = memberOf(root, "bandwidthLimits")) *limits >> params;
            std::string reason;
            if (!mRateBalancer->setBandwidthParams(params, &mDestinationManager, &reason))
                Q7_ERROR("Failed to load bandwidth limits: %s", reason.c_str());
        }

        if (const q7::JsonNode* node = memberOf(root, "sandboxMappings")) {
            SandboxMappings stored;
            readStoredSandboxMappings(*node, stored);
            Q7_INFO_DEBUG("Loading persistent sandbox mappings ...");
            for (auto& [userName, mapping] : stored) {
                mapping.userName = userName;
                SandboxMapping current;
                SandboxMapping toSet;
                // Example: a start-up mapping with root "data" and a stored mapping with "data"
                // and "logs". "logs" is added, and the stored "data" is ignored, with an error
                // logged only if its JSON differs.
                if (getSandboxMapping(userName, &current)) {
                    // A mapping given at start-up wins; stored roots only add
                    // names it does not have.
                    bool added = false;
                    for (const auto& [rootName, storedRoot] : mapping.sandboxRoots) {
                        const auto existing = current.sandboxRoots.find(rootName);
                        if (existing == current.sandboxRoots.end()) {
                            current.sandboxRoots.emplace(rootName, storedRoot);
                            added = true;
                        } else if (rootText(existing->second) != rootText(storedRoot)) {
                            // The user name follows the word "user" after a blank.
                            Q7_ERROR("Loading server state: ignoring sandbox mapping \"%s\" for %suser%s since a "
                                     "mapping already exists.",
                                     rootName.c_str(), userName.empty() ? "system " : "",
                                     userName.empty() ? "" : (" " + userName).c_str());
                        }
                    }
                    // When nothing new was added, the start-up mapping is left as it is and not
                    // set again.
                    if (!added) continue;
                    current.userName = userName;
                    toSet = std::move(current);
                } else {
                    toSet = std::move(mapping);
                }
                std::string error;
                // A single mapping that cannot be set stops loading with InvalidData, which run
                // treats as a failed start.
                if (!setSandboxMapping(toSet, &error)) {
                    Q7_ERROR("Failed to set sandbox: %s", error.c_str());
                    return PrivateJsonFile::InvalidData;
                }
            }
        }

        if (const q7::JsonNode* node = memberOf(root, "garbageCollect")) {
            GarbageCollectSettings settings = currentGarbageCollectSettings();
            // The interval is read into a local, bounded below by
            // kMinGarbageCollectIntervalSeconds, and then cut to the maximum. The time limit is
            // read with no bounds.
            uint32_t interval = settings.intervalSeconds;
            node->value<unsigned int>("intervalSeconds", interval,
                                      q7::JsonNode::Bounds<unsigned int>(kMinGarbageCollectIntervalSeconds,
                                                                         0xFFFFFFFFu));
            node->value<unsigned int>("timeLimitSeconds", settings.timeLimitSeconds);
            // A longer interval than the alarm can count is kept at the most
            // it can.
            settings.intervalSeconds = std::min(interval, kMaxGarbageCollectIntervalSeconds);
            std::lock_guard<Mutex> lock(mGarbageCollectSettingsMutex);
            mGarbageCollectSettings = settings;
        }

        std::vector<std::string> wranglerUsers;
        std::vector<std::string> wranglerGroups;
        root.value("wranglerUsers", wranglerUsers);
        root.value("wranglerGroups", wranglerGroups);
        // initWranglers is called only when the file named some wrangler.
        if (!wranglerUsers.empty() || !wranglerGroups.empty()) initWranglers(wranglerUsers, wranglerGroups);

        std::string externalAddress;
        // setExternalAddress marks the address as set through the API. It therefore replaces a
        // command-line address and is written again by every later save.
        if (root.value("externalAddress", externalAddress)) setExternalAddress(externalAddress);
    } catch (const std::exception& error) {
        // An exception from any read above ends loading with InvalidData, which run reports as a
        // failed start.
        Q7_ERROR("Failed to load server state file: %s", error.what());
        return PrivateJsonFile::InvalidData;
    }
    return PrivateJsonFile::Success;
}

// ---- encryption_state.json ----

PrivateJsonFile::Status APIManager::saveEncryptionState() {
    if (mParams.stateDir.empty()) return PrivateJsonFile::FileNotFound;
    std::lock_guard<Mutex> saveLock(mEncryptionStateSaveMutex);
    q7::json::Writer writer;
    {
        std::lock_guard<Mutex> lock(mEncryptionStateMutex);
        // An unchanged state is not rewritten, and Success is returned anyway.
        if (!mEncryptionState.changed) return PrivateJsonFile::Success;
        writer.StartObject();
        // The public key is not stored; loadEncryptionState derives it from the private key.
        writeText(writer, "privateKey", mEncryptionState.privateKey);
        writeText(writer, "atRestPrivateKey", mEncryptionState.atRestPrivateKey);
        // The set is copied into a vector for writeNames, in the set's iteration order.
        writeNames(writer, "authorizedClients",
                   std::vector<std::string>(mEncryptionState.authorizedClients.begin(),
                                            mEncryptionState.authorizedClients.end()));
        writer.Key("onlyAuthorizedClientsAllowed");
        writer.Bool(mEncryptionState.onlyAuthorizedClientsAllowed);
        writer.EndObject();
    }
    // The changed flag stays set: the file may still be replaced by an older
    // copy (a restore), and every later save writes it again.
    return PrivateJsonFile::save(boost::filesystem::path(mParams.stateDir) / kEncryptionStateFile, writer);
}

PrivateJsonFile::Status APIManager::loadEncryptionState() {
    if (mParams.stateDir.empty()) return PrivateJsonFile::FileNotFound;
    q7::JsonReader reader(true);
    const PrivateJsonFile::Status status =
        PrivateJsonFile::load(boost::filesystem::path(mParams.stateDir) / kEncryptionStateFile, reader, true);
    if (status != PrivateJsonFile::Success) return status;
    const q7::JsonNode& root = reader.document();
    // Everything is read into a local state first. mEncryptionState changes only when the whole
    // file is valid, so a rejected file leaves it untouched.
    if (root.type() != q7::JsonNode::Mapping) return PrivateJsonFile::InvalidData;

    PersistentEncryptionState loaded;
    const q7::JsonNode* privateKey = memberOf(root, "privateKey");
    if (!privateKey || !isText(*privateKey)) return PrivateJsonFile::InvalidData;
    loaded.privateKey = privateKey->text();
    // A private key from which no public key can be derived rejects the file.
    if (!SecureSocket::derivePublicKey(loaded.privateKey, loaded.publicKey)) return PrivateJsonFile::InvalidData;

    // The remaining members are optional. An absent member keeps PersistentEncryptionState's
    // default, and a present one of the wrong type rejects the file.
    if (const q7::JsonNode* node = memberOf(root, "atRestPrivateKey")) {
        if (!isText(*node)) return PrivateJsonFile::InvalidData;
        loaded.atRestPrivateKey = node->text();
    }
    if (const q7::JsonNode* node = memberOf(root, "onlyAuthorizedClientsAllowed")) {
        if (node->type() != q7::JsonNode::ScalarValue || node->scalarTag() != q7::JsonNode::Bool)
            return PrivateJsonFile::InvalidData;
        loaded.onlyAuthorizedClientsAllowed = node->boolValue();
    }
    if (const q7::JsonNode* node = memberOf(root, "authorizedClients")) {
        if (node->type() != q7::JsonNode::Sequence) return PrivateJsonFile::InvalidData;
        for (const q7::JsonNode* element : node->elements()) {
            if (!isText(*element)) return PrivateJsonFile::InvalidData;
            loaded.authorizedClients.insert(element->text());
        }
    }
    // The state was just read from disk, so nothing needs saving until a change sets this flag.
    loaded.changed = false;

    std::lock_guard<Mutex> lock(mEncryptionStateMutex);
    mEncryptionState = std::move(loaded);
    return PrivateJsonFile::Success;
}

void APIManager::authorizedClientChanged(bool added, const std::string& key) {
    {
        std::lock_guard<Mutex> lock(mEncryptionStateMutex);
        // Adding a key already present, or removing one that is absent, still marks the state
        // changed and queues a save.
        if (added)
            mEncryptionState.authorizedClients.insert(key);
        else
            mEncryptionState.authorizedClients.erase(key);
        mEncryptionState.changed = true;
    }
    queueSave(&APIManager::serializeEncryptionState);
}

void APIManager::allowOnlyAuthorizedClientsPolicyChanged(bool onlyAuthorized) {
    {
        std::lock_guard<Mutex> lock(mEncryptionStateMutex);
        // The state is marked changed even when the policy is the same as before. The save itself
        // runs later on the serializer thread.
        mEncryptionState.onlyAuthorizedClientsAllowed = onlyAuthorized;
        mEncryptionState.changed = true;
    }
    queueSave(&APIManager::serializeEncryptionState);
}

// ---- External address ----

void APIManager::setExternalAddress(const std::string& address) {
    std::lock_guard<Mutex> lock(mExternalAddressMutex);
    mExternalAddress = address;
    // The flag makes saveServerState write this address. Callers queue that save themselves.
    mExternalAddressSetByApi = true;
}

std::string APIManager::getExternalAddress() const {
    std::lock_guard<Mutex> lock(mExternalAddressMutex);
    return mExternalAddress;
}

// ---- Garbage collection ----

APIManager::GarbageCollectSettings APIManager::currentGarbageCollectSettings() const {
    std::lock_guard<Mutex> lock(mGarbageCollectSettingsMutex);
    return mGarbageCollectSettings;
}

// Collects every store with the current time limit, then saves each store that changed, directly
// on the calling thread and under each store's save lock. force is passed only to the destination
// manager and the manifests. Always returns an empty Response.
Response APIManager::garbageCollect(bool force) {
    const uint32_t timeLimit = currentGarbageCollectSettings().timeLimitSeconds;

    const auto [transfersRemoved, destinationsRemoved] = mDestinationManager.garbageCollect(timeLimit, force);
    // Every receiver keeps its own completed set; all of them are collected
    // and each one that changed is saved.
    std::vector<Receiver*> receivers;
    {
        std::lock_guard<Mutex> lock(mReceiversMutex);
        receivers = mReceivers;
    }
    std::vector<Receiver*> receiversChanged;
    for (Receiver* receiver : receivers)
        if (receiver->garbageCollect(timeLimit)) receiversChanged.push_back(receiver);
    const bool tokensChanged = mSharedTokenManager.garbageCollect();
    const bool manifestsChanged = mManifestManager.garbageCollect(timeLimit, force);
    const bool syncFoldersChanged = mSyncFolderManager.garbageCollect();

    // Manifests are saved when transfers were removed or tokens changed, as well as when they
    // changed themselves. Sync folders are likewise saved after a token change.
    if (transfersRemoved != 0 || manifestsChanged || tokensChanged) serializeManifests();
    if (transfersRemoved != 0) serializeTransfers();
    if (!receiversChanged.empty()) {
        // This is the same save lock as serializeRecvTransfers, but here a failing receiver does
        // not stop the others from being saved.
        std::lock_guard<Mutex> lock(mRecvTransfersSaveMutex);
        for (Receiver* receiver : receiversChanged) {
            if (!receiver->serializeTransfers())
                Q7_INFO("Failed to serialize receiver transfers of the Receiver receiving at Port -> %u ",
                        static_cast<unsigned>(receiver->boundPort()));
        }
    }
    if (tokensChanged) serializeSharedTokens();
    if (destinationsRemoved != 0) serializeDestinations();
    if (tokensChanged || syncFoldersChanged) serializeSyncFolders();
    return Response();
}

void APIManager::updateGarbageCollectSettings(const GarbageCollectSettings& settings) {
    // mAlarmMutex is held throughout, so starting or stopping the alarm cannot interleave with the
    // re-arm. Equal settings return without collecting or saving.
    std::lock_guard<Mutex> alarmLock(mAlarmMutex);
    const GarbageCollectSettings current = currentGarbageCollectSettings();
    if (current == settings) return;
    const bool intervalChanged = current.intervalSeconds != settings.intervalSeconds;
    // Only a running alarm is re-armed: before start-up arms it, or after
    // shutdown cancelled it, a settings change must not start one.
    const bool rearm = intervalChanged && mGarbageCollectAlarm != INVALID_ALARM_ID;
    if (rearm) {
        mCancelPeriodicAlarm(mGarbageCollectAlarm);
        mGarbageCollectAlarm = INVALID_ALARM_ID;
    }
    {
        std::lock_guard<Mutex> lock(mGarbageCollectSettingsMutex);
        mGarbageCollectSettings = settings;
    }
    // Collects at once with the new time limit, then queues a save of the server state, which now
    // holds the new settings.
    garbageCollect(false);
    queueSave(&APIManager::serializeServerState);
    if (rearm) {
        // Example: an interval of 7200 re-arms the alarm at 7200000 ms. An interval above
        // kMaxGarbageCollectIntervalSeconds is cut to that maximum first.
        const unsigned seconds = std::min(settings.intervalSeconds, kMaxGarbageCollectIntervalSeconds);
        mGarbageCollectAlarm = mSetPeriodicAlarm(seconds * 1000u, [this] { onGarbageCollectAlarm(); });
    }
}

// ---- Alarms ----

void APIManager::onSerializationAlarm() {
    // The job runs on the serializer thread, after any work queued before it.
    mSerializer.pushRequest(RequestData<void>::create(), [this] {
        // Only the destinations' result counts; the two before it report
        // their own failures.
        serializeTransfers();
        serializeRecvTransfers();
        return serializeDestinations();
    });
}

void APIManager::onGarbageCollectAlarm() {
    // Collection runs as a serializer job, so it never overlaps another job on that queue.
    mSerializer.pushRequest(RequestData<void>::create(), [this] {
        garbageCollect(false);
        return RequestHandlerResult::succeed();
    });
}

void APIManager::startSerialization() {
    // run calls this once after the serializer starts. A second call leaves the running alarm in
    // place.
    std::lock_guard<Mutex> lock(mAlarmMutex);
    if (mSerializationAlarm != INVALID_ALARM_ID) {
        Q7_DEBUG_ASSERT(mSerializationAlarm == INVALID_ALARM_ID);
        return;
    }
    mSerializationAlarm = mSetPeriodicAlarm(kSerializationPeriodMs, [this] { onSerializationAlarm(); });
}

void APIManager::stopSerialization() {
    // A call with no alarm armed changes nothing.
    std::lock_guard<Mutex> lock(mAlarmMutex);
    if (mSerializationAlarm == INVALID_ALARM_ID) {
        Q7_DEBUG_ASSERT(mSerializationAlarm != INVALID_ALARM_ID);
        return;
    }
    mCancelPeriodicAlarm(mSerializationAlarm);
    mSerializationAlarm = INVALID_ALARM_ID;
}

void APIManager::startGarbageCollection() {
    std::lock_guard<Mutex> lock(mAlarmMutex);
    if (mGarbageCollectAlarm != INVALID_ALARM_ID) {
        Q7_DEBUG_ASSERT(mGarbageCollectAlarm == INVALID_ALARM_ID);
        return;
    }
    // The same cut to kMaxGarbageCollectIntervalSeconds as in updateGarbageCollectSettings and the
    // loader.
    const unsigned seconds =
        std::min(currentGarbageCollectSettings().intervalSeconds, kMaxGarbageCollectIntervalSeconds);
    mGarbageCollectAlarm = mSetPeriodicAlarm(seconds * 1000u, [this] { onGarbageCollectAlarm(); });
}

void APIManager::stopGarbageCollection() {
    std::lock_guard<Mutex> lock(mAlarmMutex);
    if (mGarbageCollectAlarm == INVALID_ALARM_ID) {
        Q7_DEBUG_ASSERT(mGarbageCollectAlarm != INVALID_ALARM_ID);
        return;
    }
    mCancelPeriodicAlarm(mGarbageCollectAlarm);
    mGarbageCollectAlarm = INVALID_ALARM_ID;
}

// ---- Methods ----

bool APIManager::handleGarbageCollect(const InputParams& in, OutputParams& out) {
    if (!checkAuthed(in, out, kSuperUserOnly)) return false;
    // force is read from the request parameters and starts out false.
    bool force = false;
    in.parameters->value("force", force);
    garbageCollect(force);
    out.message = "Garbage collection performed.";
    audit::garbageCollect(connectionData(in).user);
    return true;
}

bool APIManager::handleUpdateGarbageCollectSettings(const InputParams& in, OutputParams& out) {
    if (!checkAuthed(in, out, kSuperUserOnly)) return false;
    // The request is read over a copy of the current settings. The answer reports the settings as
    // they stand after the update.
    GarbageCollectSettings settings = currentGarbageCollectSettings();
    readGarbageCollectSettings(*in.parameters, settings);
    updateGarbageCollectSettings(settings);
    writeGarbageCollectSettings(out.result, currentGarbageCollectSettings());
    out.message = "Garbage collect settings updated.";
    audit::succeed("updateGarbageCollectSettings", connectionData(in).user);
    return true;
}

bool APIManager::handleSetExternalAddress(const InputParams& in, OutputParams& out) {
    if (!checkAuthed(in, out, kSuperUserOnly)) return false;
    std::string address;
    in.parameters->value("externalAddress", address);
    // Sets the address and queues a save of the server state. The answer carries no message.
    setExternalAddress(address);
    queueSave(&APIManager::serializeServerState);
    return true;
}

void APIManager::addStateMethodHandlers(std::map<std::string, MethodHandler>& handlers) {
    // Each handler here receives IsAliveFn but does not use it.
    handlers["garbageCollect"] = [](APIManager& m, const InputParams& in, OutputParams& out, const IsAliveFn&) {
        return m.handleGarbageCollect(in, out);
    };
    handlers["updateGarbageCollectSettings"] = [](APIManager& m, const InputParams& in, OutputParams& out,
                                                  const IsAliveFn&) {
        return m.handleUpdateGarbageCollectSettings(in, out);
    };
    handlers["setExternalAddress"] = [](APIManager& m, const InputParams& in, OutputParams& out, const IsAliveFn&) {
        return m.handleSetExternalAddress(in, out);
    };
}

} // namespace kz
