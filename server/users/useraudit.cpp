/*
 * Formats the audit records of user operations: each public function hands record a lambda that
 * writes one line into its stream. Every record except shareNetworkDrive's begins with putUser's
 * bracketed form of the acting user. Tokens appear only as tokenLogName text, and user-given
 * strings go through putValue. Three local helpers build the records that differ only in their
 * trailing text or operation name.
 */
#include "server/users/useraudit.h"

#include "server/runtime/id.h"

#include "arch/Time.h"

#include <ctime>

namespace kz::audit {

// A null user still yields a record, "[<no user>]". A plain user named u with uid 1000 prints
// "[u(1000)]"; a token user gets the token's log name and " -> " before the name.
void putUser(std::ostream& out, const UserPtr& user) {
    if (!user) {
        out << "[<no user>]";
        return;
    }
    out << '[';
    if (user->tokenUser()) {
        out << tokenLogName(user->getTokenSessionId().token) << " -> ";
    }
    putValue(out, user->getUserName());
    out << '(' << user->getUserId() << ")]";
}

// A zero limit and a zero expiry are left out. The expiry is in microseconds, and the division
// truncates: 1500000 becomes 1 second before the conversion to local time.
void putTokenInfo(std::ostream& out, const SharedTokenManager::TokenInfo& info) {
    out << '(' << tokenLogName(info.token);
    if (info.downloadLimit != 0) out << ", limit=" << info.downloadLimit;
    if (info.expiryTime != 0) {
        const long seconds = static_cast<long>(info.expiryTime / 1000000u);
        tm local{};
        getLocalTime(&local, &seconds);
        out << ", expiry='" << q7::timeStampString(q7::kTimeStampLog, &local) << '\'';
    }
    if (info.passwordProtected) out << ", password";
    out << ')';
}

namespace {

void userRecord(const UserPtr& user, const char* text) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << text;
    });
}

// For example, adding the group staff writes the user, then " addWrangler ('staff') [group]".
void wranglerChange(const UserPtr& user, const char* operation, const std::string& name, bool isGroup) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << ' ' << operation << " ('";
        putValue(out, name);
        out << "') [" << (isGroup ? "group" : "user") << ']';
    });
}

void operationRecord(const std::string& operation, const UserPtr& user, const char* outcome) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << ' ';
        putValue(out, operation);
        out << outcome;
    });
}

} // namespace

void auth(const UserPtr& user) {
    // A null user takes the plain " auth" text, since the null check comes before tokenUser().
    const char* text = user && user->tokenUser() ? " auth token" : " auth";
    userRecord(user, text);
}

void superuser(const UserPtr& user) { userRecord(user, " superuser"); }

void wrangler(const UserPtr& user) { userRecord(user, " wrangler"); }

// The roots are written as 'name':'path' pairs separated by ", ", in the mapping's iteration
// order; an empty mapping gives "{}".
void setSandboxMapping(const UserPtr& user, const SandboxMapping& mapping) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << " setSandboxMapping ('";
        putValue(out, mapping.userName);
        out << "', {";
        bool first = true;
        for (const auto& [name, root] : mapping.sandboxRoots) {
            if (!first) out << ", ";
            first = false;
            out << '\'';
            putValue(out, name);
            out << "':'";
            putValue(out, root.path);
            out << '\'';
        }
        out << "})";
    });
}

void deleteSandboxMapping(const UserPtr& user, const std::string& name) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << " deleteSandboxMapping ('";
        putValue(out, name);
        out << "')";
    });
}

void addWrangler(const UserPtr& user, const std::string& name, bool isGroup) {
    wranglerChange(user, "addWrangler", name, isGroup);
}

void deleteWrangler(const UserPtr& user, const std::string& name, bool isGroup) {
    wranglerChange(user, "deleteWrangler", name, isGroup);
}

void createAPIToken(const UserPtr& user, const SharedTokenManager::TokenInfo& info) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << " createAPIToken ";
        putTokenInfo(out, info);
    });
}

void deleteSharedToken(const UserPtr& user, const std::string& token) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << " deleteSharedToken (" << tokenLogName(token) << ')';
    });
}

void garbageCollect(const UserPtr& user) { userRecord(user, " initiated garbage collection"); }

// The outcome follows the operation name with no other separator, as in "[u(1000)] name
// successful".
void succeed(const std::string& operation, const UserPtr& user) { operationRecord(operation, user, " successful"); }

void fail(const std::string& operation, const UserPtr& user) { operationRecord(operation, user, " fail"); }

// This record has no acting user; it starts with the bracketed name of the user given the share,
// followed by the message.
void shareNetworkDrive(const std::string& name, const SandboxMapping::Path::FileNetShare& share, bool success,
                       const std::string& message) {
    record([&](std::ostream& out) {
        out << '[';
        putValue(out, name);
        out << "] given access to network share [";
        putValue(out, share.shareName);
        out << "] as user [";
        putValue(out, share.userName);
        out << "] " << (success ? "succeeded: " : "failed: ");
        putValue(out, message);
    });
}

} // namespace kz::audit
