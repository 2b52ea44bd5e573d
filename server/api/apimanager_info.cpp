// Methods that describe the server: its information, licences, event log,
// and the diagnostic methods.

#include "server/api/apimanager.h"

#include "apiclient/licenseinfo.h"
#include "arch/Environment.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "arch/Thread.h"
#include "arch/Time.h"
#include "server/runtime/id.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/eventlog.h"
#include "server/transport/ratebalancer.h"
#include "server/users/sandbox.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#ifndef TW_VERSION_MAJOR
// When the build supplies no version, the reported "version" reads "0.0.0".
#define TW_VERSION_MAJOR 0
#define TW_VERSION_MINOR 0
#define TW_VERSION_PATCH 0
#endif

namespace kz {

namespace {

// The newest request version that still gets the top-level "sandboxed".
constexpr uint32_t kLastVersionWithServerSandboxed = 24;
// The newest request version that still spells the user key "username".
constexpr uint32_t kLastVersionWithLowerCaseUserName = 18;
// This is the server's own API version, reported as "apiVersion". It is a separate value from
// in.apiVersion, which is the version the client's request carries.
constexpr uint32_t kServerApiVersion = 42;
// How often a waiting "getEventLog" looks at its work, and how often at most
// it asks whether the client is still there (which sends a heartbeat).
constexpr unsigned kEventLogPollMs = 100;
// One second in microseconds. It is compared against differences of getTimeMicroseconds().
constexpr uint64_t kAliveCheckIntervalUs = 1'000'000;

// Each put helper writes a key and then its value, so the members of an object stay paired.
void putKey(q7::json::Writer& writer, const char* key) { writer.Key(key); }

void putText(q7::json::Writer& writer, const char* key, const std::string& text) {
    writer.Key(key);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Null for an empty text: a value the server does not have.
void putTextOrNull(q7::json::Writer& writer, const char* key, const std::string& text) {
    if (text.empty()) {
        writer.Key(key);
        writer.Null();
    } else {
        putText(writer, key, text);
    }
}

void putBool(q7::json::Writer& writer, const char* key, bool value) {
    writer.Key(key);
    writer.Bool(value);
}

// The value is taken as uint32_t, so wider values passed in are narrowed.
void putUint(q7::json::Writer& writer, const char* key, uint32_t value) {
    writer.Key(key);
    writer.Uint(value);
}

void putUint64(q7::json::Writer& writer, const char* key, uint64_t value) {
    writer.Key(key);
    writer.Uint64(value);
}

// A limit in kbit/s from bytes per second, converted in single precision as
// the limits are held; no limit (negative) and a value without a number are
// written as null.
void putRateLimit(q7::json::Writer& writer, const char* key, float bytesPerSecond) {
    writer.Key(key);
    // For example, 1250000 B/s gives 10000 kbit/s. A limit of -1 means no limit and is written as
    // null.
    const float kbps = bytesPerSecond * 8.0f / 1000.0f;
    if (bytesPerSecond < 0 || !std::isfinite(kbps))
        writer.Null();
    else
        writer.Double(static_cast<double>(kbps));
}

// A token user and an account user both get "token", "tokenSession", the name key and "userId",
// with null for whatever does not apply. The name key is "username" for request versions up to 18
// and "userName" after that.
void writeUserObject(q7::json::Writer& writer, const User& user, bool localAuth, const std::string& localAuthKey,
                     uint32_t apiVersion) {
    const char* nameKey = apiVersion <= kLastVersionWithLowerCaseUserName ? "username" : "userName";
    writer.StartObject();
    putBool(writer, "authed", true);
    if (user.tokenUser()) {
        const SharedTokenSessionId& session = user.getTokenSessionId();
        putText(writer, "token", session.token);
        putText(writer, "tokenSession", session.session);
        putKey(writer, nameKey);
        writer.Null();
        // For a token user, "userId" carries the token text rather than a numeric account id.
        putText(writer, "userId", session.token);
    } else {
        putKey(writer, "token");
        writer.Null();
        putKey(writer, "tokenSession");
        writer.Null();
        putText(writer, nameKey, user.getUserName());
        putText(writer, "userId", q7::userIdToString(user.getUserId()));
        // Only the server's own account, logged in from this host, learns
        // the key that lets its local tools log in without a password.
        if (localAuth && user.isSuperUser()) putText(writer, "localAuthKey", localAuthKey);
    }
    // These members are written for both kinds of user.
    putBool(writer, "sandboxed", user.isSandboxed());
    putUint64(writer, "permissions", user.getUserPermissions());
    putBool(writer, "superuser", user.isSuperUser());
    putBool(writer, "wrangler", user.isWrangler());
    writer.EndObject();
}

} // namespace

// An event passes only if every test holds. A wrangler sees events of any owner, including events
// with no owner. Any other user sees only events it owns. The bounds are exclusive and 0 means
// unset; for example, after=100 and before=200 keeps timestamps 101 through 199.
bool APIManager::EventFilter::operator()(unsigned long timestamp, const std::string& name, bool hasOwner,
                                         const unsigned int& ownerId, SharedTokenSessionId ownerSession) const {
    // Without a user, nothing passes.
    if (!user) return false;
    if (!user->isWrangler()) {
        if (!hasOwner || ownerId != user->getUserId()) return false;
        // A token user shares its account's id with the account itself and
        // every other token of it: only its own session's events are its.
        if (user->tokenUser() && ownerSession != user->getTokenSessionId()) return false;
    }
    // An empty eventName matches every name.
    if (!eventName.empty() && eventName != name) return false;
    if (before != 0 && timestamp >= before) return false;
    return after == 0 || timestamp > after;
}

// Each lock is held only long enough to copy its state. All writing happens after both locks are
// released.
bool APIManager::handleGetServerInfo(const InputParams& in, OutputParams& out) {
    Receiver::SocketState socketState;
    std::vector<uint16_t> receiverPorts;
    // This stays true when there is no receiver.
    bool receiverAuthRequired = true;
    {
        // The list is fixed once the server runs; the lock only keeps a
        // manager that is still being set up from being read half-made.
        std::lock_guard<Mutex> lock(mReceiversMutex);
        if (!mReceivers.empty()) {
            // Only the first receiver fills the "receiver" object's socket details and its
            // authRequired. Every receiver adds its bound port to "receiverPorts", in list order.
            mReceivers.front()->getSocketState(&socketState);
            receiverAuthRequired = mReceivers.front()->authRequired();
        }
        for (const Receiver* receiver : mReceivers) {
            Receiver::SocketState state;
            receiver->getSocketState(&state);
            receiverPorts.push_back(state.boundAddress.port());
        }
    }
    bool onlyAuthorizedClients = false;
    std::string publicKey;
    {
        std::lock_guard<Mutex> lock(mEncryptionStateMutex);
        onlyAuthorizedClients = mEncryptionState.onlyAuthorizedClientsAllowed;
        publicKey = mEncryptionState.publicKey;
    }
    const ConnectionData& data = connectionData(in);
    const RateBalancer::BandwidthParams bandwidth =
        mRateBalancer ? mRateBalancer->getBandwidthParams() : RateBalancer::BandwidthParams();
    const uint64_t now = getTimeMicrosecondsSinceEpoch();
    // The "user" block is written only for an authenticated user. A connection whose login has not
    // been adopted gets none.
    const boost::intrusive_ptr<User> user = data.user && data.user->isAuthed() ? data.user : nullptr;

    q7::json::Writer& w = out.result;
    w.StartObject();
    putText(w, "hostName", q7::hostname());
    putText(w, "serverName", mParams.serverName);
    putTextOrNull(w, "serverExternalAddress", getExternalAddress());
    putText(w, "serverPlatform", "linux");
    putText(w, "serverUid", serverUIDToString(mServerUID));
    putText(w, "serverId", instanceIdToString(mInstanceId));
    putUint64(w, "serverTime", now);
    putBool(w, "multiplexAvailable", mDestinationManager.supportsMultiplex());
    putUint(w, "apiVersion", kServerApiVersion);
    char version[48];
    // Formatted into 48 bytes. snprintf truncates anything longer.
    std::snprintf(version, sizeof version, "%d.%d.%d", TW_VERSION_MAJOR, TW_VERSION_MINOR, TW_VERSION_PATCH);
    putText(w, "version", version);
    putUint(w, "revision", mParams.revision);
    putUint(w, "apiControlPort", controlAddress().port());
    // Remote control is reported as allowed whenever the control address is not the local host.
    putBool(w, "allowRemoteControl", !controlAddress().isLocalHost());
    const EventLog* eventLog = EventLog::find();
    putBool(w, "eventLogAvailable", eventLog && eventLog->isRunning());
    putBool(w, "sharedTokensAvailable", !mParams.disableSharedTokens);
    putBool(w, "APITokensAvailable", !mParams.disableApiTokens);
    // Clients whose request version is 24 or lower also get the server's top-level "sandboxed".
    if (in.apiVersion <= kLastVersionWithServerSandboxed) putBool(w, "sandboxed", isSandboxed());
    // The top level always reports that authentication is required. The receiver's own setting is
    // reported separately inside "receiver".
    putBool(w, "authRequired", true);
    if (user) {
        putKey(w, "user");
        writeUserObject(w, *user, data.localAuth, mLocalAuthKey, in.apiVersion);
        // Only a superuser gets the configuration block, with its directories, cache sizes and
        // garbage-collection settings.
        if (user->isSuperUser()) {
            putKey(w, "configuration");
            w.StartObject();
            putText(w, "persistentStateDir", mParams.stateDir);
            const TriggerManager* triggers = TriggerManager::find();
            putBool(w, "triggersAvailable", triggers && triggers->isRunning());
            putText(w, "triggersDir", mParams.triggerDir);
            putKey(w, "garbageCollect");
            writeGarbageCollectSettings(w, mGarbageCollectSettings);
            putKey(w, "cloudFileCache");
            w.StartObject();
            putUint64(w, "maximumSize", mS3Manager.getCacheSize());
            putUint64(w, "highWatermark", mS3Manager.getCacheHighWatermark());
            w.EndObject();
            w.EndObject();
        }
    }
    putKey(w, "bandwidthLimits");
    w.StartObject();
    putBool(w, "incomingLimitActive", bandwidth.incomingRateLimited);
    putRateLimit(w, "incomingRateLimit", bandwidth.incomingRateLimit);
    putUint(w, "incomingMaxConnections", bandwidth.incomingConnectionLimit);
    putBool(w, "outgoingLimitActive", bandwidth.outgoingRateLimited);
    putRateLimit(w, "outgoingRateLimit", bandwidth.outgoingRateLimit);
    putBool(w, "borrowIncoming", bandwidth.borrowIncoming);
    putBool(w, "borrowOutgoing", bandwidth.borrowOutgoing);
    w.EndObject();
    putTextOrNull(w, "certificateValidation", getCertValidationCheckString(4294967295u));
    putBool(w, "encryptionAvailable", mEncryptionEnabled);
    putTextOrNull(w, "publicKey", publicKey);
    putUint(w, "minCipher", static_cast<uint32_t>(mParams.minCipher));
    putKey(w, "receiver");
    w.StartObject();
    putText(w, "receiverIP", socketState.boundAddress.ipString());
    putUint(w, "receiverPort", socketState.boundAddress.port());
    putKey(w, "receiverPorts");
    w.StartArray();
    for (uint16_t port : receiverPorts) w.Uint(port);
    w.EndArray();
    // Without a valid relay address, both relay members are null rather than absent.
    if (socketState.relayAddress.isValid()) {
        putText(w, "relayIP", socketState.relayAddress.ipString());
        putUint(w, "relayPort", socketState.relayAddress.port());
    } else {
        putKey(w, "relayIP");
        w.Null();
        putKey(w, "relayPort");
        w.Null();
    }
    putUint(w, "socketSendBufferSize", socketState.bufferSizes.sendSize);
    putUint(w, "socketRecvBufferSize", socketState.bufferSizes.recvSize);
    putBool(w, "encryptionEnabled", socketState.encrypted);
    putBool(w, "onlyAuthorizedClientsAllowed", onlyAuthorizedClients);
    putBool(w, "authRequired", receiverAuthRequired);
    w.EndObject();
    w.EndObject();

    out.message = "Server info read.";
    return true;
}

// Writes one member per component, with the component name as the key and its notice as the text.
bool APIManager::handleGetThirdPartyLicenses(const InputParams&, OutputParams& out) {
    q7::json::Writer& w = out.result;
    w.StartObject();
    putKey(w, "licenses");
    w.StartObject();
    for (const auto& [component, notice] : gLicenseInfo) putText(w, component.c_str(), notice);
    w.EndObject();
    w.EndObject();
    return true;
}

bool APIManager::handleGetEventLog(const InputParams& in, OutputParams& out, const IsAliveFn& isAlive) {
    if (!checkAuthed(in, out, 0x10000000)) return false;
    ConnectionData& data = connectionData(in);

    // The filter is copied into the work, so the worker keeps its own copy after this handler
    // returns.
    EventFilter filter;
    filter.user = data.user;
    in.parameters->value("eventName", filter.eventName, q7::JsonNode::Bounds<std::string>(true));
    in.parameters->value("before", filter.before);
    in.parameters->value("after", filter.after);
    unsigned int limit = 0;
    in.parameters->value("limit", limit);

    // The walk holds the event log's lock; it runs on the connection's own
    // worker so this thread stays free to answer the client's liveness.
    const auto result = RequestData<q7::json::Writer>::create();
    // The work captures only a raw pointer. The request data it points to is handed to pushRequest
    // along with the work.
    RequestData<q7::json::Writer>* const target = result.get();
    const Request::Function work = [target, filter, limit]() {
        EventLog* log = EventLog::find();
        // A missing event log fails the work. The loop below then reports "Failed to retrieve
        // event log."
        if (!log) return RequestHandlerResult::fail("No event log.", OperationFailed);
        log->emit(target->value(), filter, limit);
        return RequestHandlerResult::succeed();
    };
    // If the push fails, nothing is queued and nothing has been written to the result.
    if (!data.requestProcessor.pushRequest(result, work)) {
        out.message = "Request cannot be processed: resource error.";
        out.errorType = ResourceUnavailable;
        return false;
    }

    // The loop polls every 100 ms and asks about liveness at most once a second. For example, a
    // 2.5 s walk is checked about twice.
    uint64_t lastAliveCheckUs = getTimeMicroseconds();
    for (;;) {
        const RequestDataBase::State state = result->getState();
        if (RequestDataBase::isReady(state)) {
            if (RequestDataBase::isError(state)) {
                // The result is cleared so that nothing half-written reaches the client with the
                // error.
                out.result.clear();
                out.message = "Failed to retrieve event log.";
                out.errorType = OperationFailed;
                return false;
            }
            out.message = "Event log read.";
            // Copies the JSON the worker wrote into the reply.
            out.result.write(result->value());
            return true;
        }
        threadSleepMs(kEventLogPollMs);
        const uint64_t nowUs = getTimeMicroseconds();
        // The unsigned difference relies on the timer never running backwards.
        if (nowUs - lastAliveCheckUs > kAliveCheckIntervalUs) {
            lastAliveCheckUs = nowUs;
            // The work keeps its own reference to the result and may still
            // finish; what it writes is then dropped with it.
            if (isAlive && !isAlive()) {
                out.result.clear();
                out.message = "API connection unavailable.";
                out.errorType = APIConnectionUnavailable;
                return false;
            }
        }
    }
}

// Echoes "text" back as a JSON string. Without "text", no result is written, and the call still
// succeeds.
bool APIManager::handleEcho(const InputParams& in, OutputParams& out) {
    if (!checkAuthed(in, out, 0x20000000)) return false;
    std::string text;
    if (in.parameters->value("text", text))
        out.result.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    out.message = "Echo.";
    return true;
}

// Restricted to superusers. The delay is an unsigned short, so a single call sleeps at most 65535
// ms.
bool APIManager::handleSleep(const InputParams& in, OutputParams& out) {
    if (!checkAuthed(in, out, kSuperUserOnly)) return false;
    unsigned short milliseconds = 0;
    in.parameters->requiredValue("milliseconds", milliseconds);
    threadSleepMs(milliseconds);
    return true;
}

// Of these handlers, only getEventLog passes isAlive on. The others ignore it.
void APIManager::addInfoMethodHandlers(std::map<std::string, MethodHandler>& handlers) {
    handlers["getServerInfo"] = [](APIManager& m, const InputParams& in, OutputParams& out, const IsAliveFn&) {
        return m.handleGetServerInfo(in, out);
    };
    handlers["getThirdPartyLicenses"] = [](APIManager& m, const InputParams& in, OutputParams& out,
                                           const IsAliveFn&) { return m.handleGetThirdPartyLicenses(in, out); };
    handlers["getEventLog"] = [](APIManager& m, const InputParams& in, OutputParams& out, const IsAliveFn& isAlive) {
        return m.handleGetEventLog(in, out, isAlive);
    };
    handlers["echo"] = [](APIManager& m, const InputParams& in, OutputParams& out, const IsAliveFn&) {
        return m.handleEcho(in, out);
    };
    handlers["sleep"] = [](APIManager& m, const InputParams& in, OutputParams& out, const IsAliveFn&) {
        return m.handleSleep(in, out);
    };
}

} // namespace kz
