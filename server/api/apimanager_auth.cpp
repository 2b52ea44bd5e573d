// Logging a connection in by user name and password, by a shared download
// token or API token, or, from the local host, with the server's local key;
// and the role switches of a logged-in user.

#include "server/api/apimanager.h"

#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/users/useraudit.h"

#include <openssl/crypto.h>

#include <memory>

namespace kz {

namespace {

// Lengths are not secret; the bytes are compared without an early exit so
// the time taken says nothing about how much of the key was right.
bool sameSecret(const std::string& given, const std::string& expected) {
    if (given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// The password travels to the request thread in one shared buffer, wiped
// when the last copy of the queued work goes.
struct SecretText {
    std::string text;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(text); }
};

} // namespace

bool APIManager::handleAuthAsync(const InputParams& in, OutputParams& out, const IsAliveFn&) {
    ConnectionData& data = connectionData(in);
    if (data.authRequest) {
        out.message = "Auth already in progress.";
        out.errorType = OperationFailed;
        return false;
    }
    // Whatever the outcome, the connection is logged out from here on,
    // including as the server's own account.
    data.user.reset();
    data.localAuth = false;

    auto password = std::make_shared<SecretText>();
    boost::intrusive_ptr<User> pending;
    if (in.parameters->type() == q7::JsonNode::Mapping && in.parameters->find("token")) {
        pending = prepareTokenUser(in, out);
        if (!pending) return false;
    } else {
        std::string userName;
        in.parameters->requiredValue("userName", userName);
        in.parameters->requiredValue("password", password->text);
        if (in.local && !mLocalAuthKey.empty() && userName == mLocalAuthUser &&
            sameSecret(password->text, mLocalAuthKey)) {
            data.localAuth = true;
            pending = User::createAsLocalNoPassword(User::SandboxOverride());
            wipe(password->text);
        } else {
            pending = User::createAsUser(userName);
        }
    }
    data.pendingUser = pending;

    boost::intrusive_ptr<RequestData<void>> request = RequestData<void>::create();
    unsigned long id = 0;
    // A successful login lifts the connection out of the count of those not
    // logged in at once, so that it is not closed as late while its client
    // has not sent its next request yet (the user is adopted then). The
    // record outlives the work: its request thread ends before it goes.
    const APIServer::ConnectionData* connection = &data;
    if (!queueAsyncRequest(
            in, out, request,
            [this, pending, password, connection] {
                RequestHandlerResult result = doAuth(pending, password->text);
                if (pending->isAuthed()) markLoggedIn(connection);
                return result;
            },
            [this, request](q7::json::Writer& writer) { emitStatus(request, writer); },
            [this, request](q7::json::Writer& writer) { emitResultVoid(request, writer); }, &id)) {
        data.pendingUser.reset();
        data.localAuth = false;
        return false;
    }
    data.authRequest = request;
    out.result.StartObject();
    out.result.Key("requestId");
    out.result.Uint64(id);
    out.result.EndObject();
    out.message = "Auth requested.";
    return true;
}

// The token way of a login: the token, its password and its session are
// checked here, on the connection's thread; the queued work then only marks
// the prepared user authenticated (its password is empty). Null with out
// set when the token is refused.
boost::intrusive_ptr<User> APIManager::prepareTokenUser(const InputParams& in, OutputParams& out) {
    const boost::intrusive_ptr<User> nobody;
    SecretText token;
    in.parameters->requiredValue("token", token.text, q7::JsonNode::Bounds<std::string>(true));
    auto refuse = [&out, &nobody](const std::string& message, ErrorType type, const char* auditText) {
        out.message = message;
        out.errorType = type;
        if (auditText) audit::fail(auditText, nobody);
        return nobody;
    };
    // The switches are checked before anything else about the request, so
    // a server without a token kind says so even to a malformed login.
    if (mParams.disableSharedTokens && isSharedDownloadToken(token.text))
        return refuse("Server does not support shared tokens.", OperationFailed, "shared token");
    if (mParams.disableApiTokens && isSharedAPIToken(token.text))
        return refuse("Server does not support API tokens.", OperationFailed, "API token");
    if (in.parameters->find("userName"))
        return refuse("Cannot auth with both a user name and shared token.", InvalidParameter,
                      "auth with user name and shared token");

    SecretText tokenPassword;
    std::string session;
    in.parameters->value("password", tokenPassword.text);
    in.parameters->value("tokenSession", session);

    SharedTokenManager::TokenInfo info;
    Response found = mSharedTokenManager.findAndValidateToken(token.text, tokenPassword.text, info);
    if (!found.success()) return refuse(found.message(), found.errorType(), "token auth");

    SharedTokenManager::TokenInfo ownerToken;
    if (!info.ownerTokenSessionId.token.empty()) {
        Response owner = mSharedTokenManager.findOwnerToken(info.ownerTokenSessionId, ownerToken);
        if (!owner.success())
            return refuse("Invalid owner token: " + owner.message(), owner.errorType(), "token auth");
    }

    if (info.type == SharedTokenManager::API) {
        if (session.empty()) {
            session = SharedTokenManager::APITokenSession();
        } else if (session != SharedTokenManager::APITokenSession()) {
            return refuse("Failed to auth using token: invalid token session provided.", OperationFailed,
                          "token auth with session");
        }
    } else if (!session.empty()) {
        if (!mSharedTokenManager.validateSession(info.token, session))
            return refuse("Failed to auth using token: invalid token session provided.", OperationFailed,
                          "token auth with session");
    } else if (!mSharedTokenManager.createSession(info.token, session)) {
        return refuse("Failed to auth using token: could not create a new session.", OperationFailed,
                      "token auth new session");
    }

    User::SandboxOverride sandbox;
    const SharedTokenManager::TokenInfo& confining = info.type == SharedTokenManager::API ? info : ownerToken;
    sandbox.path = confining.path;
    sandbox.sandboxed = confining.sandboxed;
    return User::createAsUserWithToken(info.owner, info.ownerUserId, SharedTokenSessionId(info.token, session),
                                       sandbox, info.permissions);
}

RequestHandlerResult APIManager::doAuth(const boost::intrusive_ptr<User>& user, const std::string& password) {
    if (user->isAuthed()) return RequestHandlerResult::succeed();
    // A file method of this connection may have left the thread acting as
    // its user; PAM must run as the server.
    User::upgradeThread();
    if (user->auth(password)) return RequestHandlerResult::succeed();
    if (user->tokenUser()) return RequestHandlerResult::fail("Shared token and/or password invalid.", InvalidCredentials);
    audit::fail("auth", user);
    return RequestHandlerResult::fail("User name and/or password invalid.", InvalidCredentials);
}

bool APIManager::handleSuperuser(const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!checkAuthed(in, out, 0)) return false;
    const boost::intrusive_ptr<User>& user = connectionData(in).user;
    if (user->setSuperUser()) {
        audit::superuser(user);
        return true;
    }
    out.message = "Superuser privileges denied.";
    out.errorType = InsufficientPermissions;
    audit::fail("superuser", user);
    return false;
}

bool APIManager::handleWrangler(const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!checkAuthed(in, out, 0)) return false;
    const boost::intrusive_ptr<User>& user = connectionData(in).user;
    if (user->setWrangler()) {
        audit::wrangler(user);
        return true;
    }
    out.message = "Wranger privileges denied.";
    out.errorType = InsufficientPermissions;
    audit::fail("wranger", user);
    return false;
}

} // namespace kz
