// Server administration: the wrangler registry, users' sandbox mappings and the bandwidth limits.

#include "server/methods/apimethods.h"

#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/methods/methodsupport.h"
#include "server/transport/ratebalancer.h"
#include "server/users/sandbox.h"
#include "server/users/sandboxmapping.h"
#include "server/users/user.h"
#include "server/users/useraudit.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kz::methods {

namespace {

using In = APIManager::InputParams;
using Out = APIManager::OutputParams;
using IsAlive = APIManager::IsAliveFn;

// Writes one JSON object with one key per map entry, the decimal text of its id, in the map's
// iteration order; each value holds the entry's superuser flag and its names as an array of
// strings.
void writeWranglerMap(q7::json::Writer& writer, const WranglerMap& map) {
    writer.StartObject();
    for (const auto& [id, entry] : map) {
        writer.Key(std::to_string(id).c_str());
        writer.StartObject();
        writer.Key("superuser");
        writer.Bool(entry.superuser);
        writer.Key("names");
        writer.StartArray();
        for (const std::string& name : entry.names) writer.String(name.c_str());
        writer.EndArray();
        writer.EndObject();
    }
    writer.EndObject();
}

// kbit/s as the API gives it -> bytes/s; a negative value means no limit.
float rateBytesPerSec(double kbps) {
    // A negative figure becomes the -1 that means no limit. Otherwise kbit/s turn into bytes/s as
    // 1000 bits per kbit and one byte per 8 bits, so 800 kbit/s gives 800 × 1000 × 0.125 = 100000
    // bytes/s.
    if (kbps < 0) return -1.0f;
    return static_cast<float>(kbps * 1000.0 * 0.125);
}

} // namespace

// ---- Wranglers ----

bool handleGetWranglers(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    WranglerMap users;
    WranglerMap groups;
    // One call fills both maps. The answer is an object whose "users" and "groups" keys each hold
    // the form written by writeWranglerMap.
    getWranglers(&users, &groups);
    out.result.StartObject();
    out.result.Key("users");
    writeWranglerMap(out.result, users);
    out.result.Key("groups");
    writeWranglerMap(out.result, groups);
    out.result.EndObject();
    out.message = "Wranglers enumerated.";
    audit::succeed("getWranglers", callerOf(manager, in));
    return true;
}

// Runs on the connection's "API requests" thread: the name is looked up in
// the password or group database, which may be slow (NSS).
RequestHandlerResult doAddWrangler(APIManager& manager, const std::string& name, bool isGroup,
                                   const UserPtr& user) {
    // When the add fails, the failure is audited and returned with the add's own message, and no
    // save is queued.
    const Response added = isGroup ? addWranglerGroup(name) : addWranglerUser(name);
    if (!added.success()) {
        audit::fail("addWrangler", user);
        return RequestHandlerResult::fail(added.message(), OperationFailed);
    }
    // The server state is saved only after a successful add, and the save is queued rather than
    // done here.
    manager.queueSave(&APIManager::serializeServerState);
    audit::addWrangler(user, name, isGroup);
    return RequestHandlerResult::succeed();
}

bool handleAddWranglerAsync(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    std::string name;
    bool isGroup = false;
    in.parameters->requiredValue("name", name);
    in.parameters->value("isGroup", isGroup);

    // The lambda runs after this handler has returned, so it captures the name, the flag and the
    // caller's UserPtr by value. It reaches the manager through a raw pointer, so the manager must
    // outlive the queued request.
    const UserPtr user = callerOf(manager, in);
    APIManager* const owner = &manager;
    // The add itself happens later in doAddWrangler. This handler only queues it and answers with
    // the "requested" message.
    return queueRequest(
        manager, in, out, [owner, name, isGroup, user] { return doAddWrangler(*owner, name, isGroup, user); },
        "Adding wrangler requested.");
}

bool handleDeleteWrangler(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    std::string idText;
    bool isGroup = false;
    // "id" is required and arrives as text. "isGroup" is optional and stays false when absent,
    // which selects a user.
    in.parameters->requiredValue("id", idText);
    in.parameters->value("isGroup", isGroup);
    // A text that is no number throws; the dispatcher answers it as a
    // failed operation.
    const uint32_t id = boost::lexical_cast<uint32_t>(idText);

    const UserPtr& user = callerOf(manager, in);
    // The numeric id picks the entry to delete, while the audit below records the text exactly as
    // the client sent it.
    const Response deleted = isGroup ? deleteWranglerGroup(id) : deleteWranglerUser(id);
    if (!deleted.success()) {
        audit::fail("deleteWrangler", user);
        return answerFailure(out, deleted);
    }
    // State is saved only when the delete succeeded.
    manager.queueSave(&APIManager::serializeServerState);
    out.message = "Wranger deleted.";
    audit::deleteWrangler(user, idText, isGroup);
    return true;
}

// ---- Sandbox mappings ----

bool handleGetSandboxMappings(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    SandboxMappings mappings;
    getAllSandboxMappings(&mappings, false);
    // Credentials never leave the server: a client that writes a mapping
    // back must give them again.
    writeRedactedSandboxMappings(out.result, mappings);
    out.message = "Sandbox mappings enumerated.";
    audit::succeed("getSandboxMappings", callerOf(manager, in));
    return true;
}

bool handleSetSandboxMapping(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    // Any exception thrown while reading the mapping reaches the dispatcher as one of the two q7
    // JSON errors. Those two are caught first and rethrown unchanged, so only other runtime errors
    // are rewrapped by the last clause.
    SandboxMapping mapping;
    try {
        *in.parameters >> mapping;
    } catch (const q7::JsonRuntimeError&) {
        throw;
    } catch (const q7::JsonOutOfBoundsError&) {
        throw;
    } catch (const std::runtime_error& error) {
        // The mapping reader reports its own refusals as plain runtime
        // errors; they are parameter errors like any key reader's.
        throw q7::JsonRuntimeError(error.what());
    }

    const UserPtr& user = callerOf(manager, in);
    std::string reason;
    // The answer carries setSandboxMapping's own reason text, and nothing is saved.
    if (!setSandboxMapping(mapping, &reason)) {
        audit::fail("setSandboxMapping", user);
        return answerFailure(out, reason, OperationFailed);
    }
    manager.queueSave(&APIManager::serializeServerState);
    out.message = "Sandbox mapping updated.";
    audit::setSandboxMapping(user, mapping);
    return true;
}

bool handleDeleteSandboxMapping(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    std::string userName;
    in.parameters->requiredValue("userName", userName);
    const UserPtr& user = callerOf(manager, in);
    // A false result is reported as no sandbox existing for that user name.
    if (!deleteSandboxMapping(userName)) {
        audit::fail("deleteSandboxMapping", user);
        return answerFailure(out, "User sandbox not found.", OperationFailed);
    }
    manager.queueSave(&APIManager::serializeServerState);
    out.message = "Sandbox mapping deleted.";
    audit::deleteSandboxMapping(user, userName);
    return true;
}

// ---- Bandwidth limits ----

bool handleUpdateBandwidthLimits(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    const UserPtr& user = callerOf(manager, in);
    RateBalancer& balancer = manager.rateBalancer();
    // Limits fixed at startup refuse every change here. Nothing is read from the request, and the
    // refusal is audited.
    if (balancer.changesLocked()) {
        audit::fail("updateBandwidthLimits", user);
        return answerFailure(out, "Cannot modify bandwidth limits: limits specified at startup cannot be changed.",
                             OperationFailed);
    }

    // The request starts from the current parameters, so any key the request omits keeps its
    // present value. value() tells whether the key was given, which decides below whether a rate
    // is converted.
    RateBalancer::BandwidthParams params = balancer.getBandwidthParams();
    double incomingKbps = 0;
    double outgoingKbps = 0;
    in.parameters->value("incomingLimitActive", params.incomingRateLimited);
    if (in.parameters->value("incomingRateLimit", incomingKbps)) {
        // Only a real limit is divided; the -1 of "no limit" stays as it is. Example: 8000 kbit/s
        // with 4 receivers gives 1000000 bytes/s, or 250000 for each. The max with 1 keeps a count
        // of zero from dividing by zero.
        params.incomingRateLimit = rateBytesPerSec(incomingKbps);
        // The API's figure is for the whole server; each receiver (one per
        // receive port) gets its share.
        if (params.incomingRateLimit >= 0)
            params.incomingRateLimit /= static_cast<float>(std::max<size_t>(manager.receiverCount(), 1));
    }
    in.parameters->value("incomingMaxConnections", params.incomingConnectionLimit);
    in.parameters->value("outgoingLimitActive", params.outgoingRateLimited);
    // The outgoing rate is converted but not split, unlike the incoming one.
    if (in.parameters->value("outgoingRateLimit", outgoingKbps))
        params.outgoingRateLimit = rateBytesPerSec(outgoingKbps);
    in.parameters->value("borrowIncoming", params.borrowIncoming);
    in.parameters->value("borrowOutgoing", params.borrowOutgoing);

    std::string reason;
    // The balancer receives the destination manager along with the new parameters. On refusal, its
    // reason is appended to the fixed message, and no save is queued.
    if (!balancer.setBandwidthParams(params, &manager.destinationManager(), &reason)) {
        audit::fail("updateBandwidthLimits", user);
        return answerFailure(out, "Failed to set bandwidth limits: " + reason, OperationFailed);
    }
    manager.queueSave(&APIManager::serializeServerState);
    out.message = "Bandwidth limits updated.";
    audit::succeed("updateBandwidthLimits", user);
    return true;
}

// Each handler is stored under its API method name. installApiMethods later passes these pairs to
// the manager's method table, which refuses any name it does not know.
void addAdministrationMethods(Handlers& handlers) {
    handlers["getWranglers"] = handleGetWranglers;
    handlers["addWranglerAsync"] = handleAddWranglerAsync;
    handlers["deleteWrangler"] = handleDeleteWrangler;
    handlers["getSandboxMappings"] = handleGetSandboxMappings;
    handlers["setSandboxMapping"] = handleSetSandboxMapping;
    handlers["deleteSandboxMapping"] = handleDeleteSandboxMapping;
    handlers["updateBandwidthLimits"] = handleUpdateBandwidthLimits;
}

} // namespace kz::methods
