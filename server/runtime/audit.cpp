#include "server/runtime/audit.h"

#include "server/runtime/auditlog.h"
#include "server/runtime/logoutput.h"
#include "server/manifest/manifest.h"

#include "arch/Debug.h"
#include "arch/Time.h"

#include <sstream>
#include <string_view>

namespace kz::audit {

namespace {

// Outside values go through here: control bytes become "\xNN" so that one
// record stays one line and a NUL cannot cut it short.
void putValue(std::ostream& out, std::string_view value) {
    static const char kDigits[] = "0123456789abcdef";
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            const char escape[4] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
            out.write(escape, sizeof escape);
        } else {
            out.put(c);
        }
    }
}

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

void putManifestSummary(std::ostream& out, const ManifestDataPtr& manifest) {
    if (!manifest) return;
    const ManifestManager::ManifestData::Data* data = manifest->data();
    if (!data) return;
    out << "size: " << manifest->totalSize() << " bytes; [";
    bool first = true;
    for (auto type : {SandboxMapping::Path::File, SandboxMapping::Path::S3}) {
        for (const ManifestMaker::FileData& file : data->maker.getFiles(type)) {
            if (!first) out << ", ";
            first = false;
            out << "['";
            putValue(out, file.src);
            out << "'," << file.size << ']';
        }
    }
    out << ']';
}

// Formats and posts one record; the body is written only when the record
// will be kept.
template <typename Body>
void record(Body&& body) {
    if (!q7::Debug::isChannelEnabled(q7::Debug::AUDIT) || !AuditLog::get()) return;
    std::stringstream stream;
    logTimestampedBanner(stream, q7::Debug::AUDIT);
    body(stream);
    stream << '\n';
    post(stream.str());
}

void userRecord(const UserPtr& user, const char* text) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << text;
    });
}

} // namespace

void connect() {
    record([](std::ostream& out) { out << "connecting"; });
}

void websocketConnect() {
    record([](std::ostream& out) { out << "websocket connecting"; });
}

void disconnect() {
    record([](std::ostream& out) { out << "disconnecting"; });
}

void auth(const UserPtr& user) {
    const char* text = user && user->tokenUser() ? " auth token" : " auth";
    userRecord(user, text);
}

void superuser(const UserPtr& user) { userRecord(user, " superuser"); }

void wrangler(const UserPtr& user) { userRecord(user, " wrangler"); }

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

namespace {
void wranglerChange(const UserPtr& user, const char* operation, const std::string& name, bool isGroup) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << ' ' << operation << " ('";
        putValue(out, name);
        out << "') [" << (isGroup ? "group" : "user") << ']';
    });
}
} // namespace

void addWrangler(const UserPtr& user, const std::string& name, bool isGroup) {
    wranglerChange(user, "addWrangler", name, isGroup);
}

void deleteWrangler(const UserPtr& user, const std::string& name, bool isGroup) {
    wranglerChange(user, "deleteWrangler", name, isGroup);
}

void createSharedToken(const UserPtr& user, const SharedTokenManager::TokenInfo& info,
                       const ManifestDataPtr& manifest) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << " createSharedToken ";
        putTokenInfo(out, info);
        out << ' ';
        putManifestSummary(out, manifest);
    });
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

void sendTransferCreated(const UserPtr& user, const std::string& transferId, const ManifestDataPtr& manifest) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << " send transfer created (";
        putValue(out, transferId);
        out << ") ";
        putManifestSummary(out, manifest);
    });
}

void sendTransferComplete() {
    record([](std::ostream& out) { out << "send transfer complete"; });
}

void sendTransferError(const std::string& message) {
    record([&](std::ostream& out) {
        out << "send transfer failed: ";
        putValue(out, message);
    });
}

void recvTransferStarted(const Manifest& manifest) {
    record([&](std::ostream& out) {
        putUser(out, manifest.getUser());
        out << " recv transfer started; size: " << manifest.size() << " bytes; [";
        bool first = true;
        auto separate = [&] {
            if (!first) out << ", ";
            first = false;
        };
        for (const Manifest::FileData& file : manifest.fileDataList()) {
            separate();
            out << "['";
            putValue(out, file.path.resolvedPath.string());
            out << "'," << file.size << ']';
        }
        for (const auto* list : {&manifest.emptyFileList(), &manifest.emptyDirList()}) {
            for (const SandboxPath& path : *list) {
                separate();
                out << '\'';
                putValue(out, path.resolvedPath.string());
                out << '\'';
            }
        }
        out << ']';
    });
}

void recvTransferComplete() {
    record([](std::ostream& out) { out << "recv transfer complete"; });
}

void recvTransferError(const std::string& message) {
    record([&](std::ostream& out) {
        out << "recv transfer failed: ";
        putValue(out, message);
    });
}

void garbageCollect(const UserPtr& user) { userRecord(user, " initiated garbage collection"); }

namespace {
void operationRecord(const std::string& operation, const UserPtr& user, const char* outcome) {
    record([&](std::ostream& out) {
        putUser(out, user);
        out << ' ';
        putValue(out, operation);
        out << outcome;
    });
}
} // namespace

void succeed(const std::string& operation, const UserPtr& user) { operationRecord(operation, user, " successful"); }

void fail(const std::string& operation, const UserPtr& user) { operationRecord(operation, user, " fail"); }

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
