// Method tests against real servers: each server is a `tidewheel server`
// child process (every method of the method library installed), with its own
// state directory, receive ports and log, inside the test file's private
// /etc. Clients connect from 127.0.0.1 (plain TCP) and log in as one of the
// test file's accounts:
//   owner, other   plain users
//   wrangler       a plain user listed in "wranglerUsers" of the server
//                  state written before the start, raised with "wrangler"
//   super          a superuser by name (--superuser), raised with
//                  "superuser"
//   recv           the receiving user of a second server
//
// A test file registers its accounts once, with its own name prefix:
//   const auto* const sEnv = ::testing::AddGlobalTestEnvironment(
//       tw::test::methods::accountsEnvironment("twdm"));
#pragma once

#include "tests/server/api/apiconnsupport.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tw::test::methods {

struct Account {
    std::string name;
    std::string password;
    uid_t uid = 0;
};

struct Accounts {
    Account owner, other, wrangler, super, recv;
};
inline Accounts sAccounts;

inline ::testing::Environment* accountsEnvironment(const std::string& prefix) {
    return new EtcSandboxEnvironment([prefix] {
        auto add = [&prefix](const char* role) {
            Account account;
            account.name = prefix + role;
            account.password = account.name + "-Pw-9";
            account.uid = EtcSandbox::addUser(account.name, account.password).uid;
            return account;
        };
        sAccounts.owner = add("owner");
        sAccounts.other = add("other");
        sAccounts.wrangler = add("wrangler");
        sAccounts.super = add("super");
        sAccounts.recv = add("recv");
        return std::string();
    });
}

// The token roles log in with tokens that the owner made through the API
// (MethodServer::prepareTokenRoles): a download token over a finished
// manifest, and an API token with mask 2 confined to one folder.
enum class Role { Superuser, Wrangler, Owner, Other, Unauthenticated, DownloadToken, ApiToken };

inline const char* roleName(Role role) {
    switch (role) {
    case Role::Superuser: return "superuser";
    case Role::Wrangler: return "wrangler";
    case Role::Owner: return "owner";
    case Role::Other: return "other";
    case Role::Unauthenticated: return "unauthenticated";
    case Role::DownloadToken: return "download-token user";
    case Role::ApiToken: return "API-token user";
    }
    return "?";
}

inline const std::vector<Role>& allRoles() {
    static const std::vector<Role> roles = {Role::Superuser, Role::Wrangler, Role::Owner, Role::Other,
                                            Role::Unauthenticated};
    return roles;
}
inline const std::vector<Role>& allRolesWithTokens() {
    static const std::vector<Role> roles = {Role::Superuser,       Role::Wrangler,      Role::Owner,   Role::Other,
                                            Role::Unauthenticated, Role::DownloadToken, Role::ApiToken};
    return roles;
}

// Logs the client in with a token (password and session only when not
// empty): the answer of the queued login, or of "authAsync" when that
// refused at once.
inline Answer loginWithToken(ApiClient& client, const std::string& token, const std::string& password = "",
                             const std::string& session = "") {
    std::string parameters = R"({"token":")" + token + "\"";
    if (!password.empty()) parameters += R"(,"password":")" + password + "\"";
    if (!session.empty()) parameters += R"(,"tokenSession":")" + session + "\"";
    const Answer queued = client.call("authAsync", parameters + "}");
    if (!queued.success) return queued;
    return client.call("getRequestResult", "{\"requestId\":" + std::to_string(queued.requestId()) + "}");
}

// A UDP port free at the time of the call (on any address).
inline uint16_t freeUdpPort() { return freePort(SOCK_DGRAM); }

// The texts of the permission gate.
inline const char kNotAuthenticated[] = "You have not authenticated yet.";
inline const char kNeedsSuperuser[] = "You must have super user permission to use this method.";
inline const char kLacksPermission[] = "You don't have enough permission to use this method.";

class MethodServer {
public:
    struct Options {
        std::string apiHost = "127.0.0.1";
        // Empty: one free port.
        std::vector<uint16_t> recvPorts;
        std::string recvHost;
        // List the wrangler account in the server state written before
        // the first start.
        bool wrangler = true;
        // Further members of that server state, as JSON member text
        // (e.g. "\"sandboxMappings\": {...}"); written only with the
        // wrangler's state.
        std::string extraServerState;
        // Further server options (and "--seam-" test seams, see
        // ApiServerProcess).
        std::vector<std::string> extra;
    };

    MethodServer() = default;
    ~MethodServer() { mProcess.kill(); }
    MethodServer(const MethodServer&) = delete;
    MethodServer& operator=(const MethodServer&) = delete;

    // Starts the server (state directory kept across restarts) and waits
    // until it serves. False with the reason in the test's output.
    bool start() { return start(Options()); }
    bool start(const Options& options) {
        mOptions = options;
        if (mOptions.recvPorts.empty()) mOptions.recvPorts = {freeUdpPort()};
        if (!writeServerState()) return false;
        return launch();
    }
    // Starts again with the same options and state directory.
    bool restart() { return launch(); }
    // SIGTERM and the exit status (-1 when it did not end in time).
    int stop() {
        if (!mProcess.running()) return 0;
        mProcess.signal(SIGTERM);
        return mProcess.waitExit().value_or(-1);
    }
    // SIGKILL: nothing is saved on the way out.
    void kill9() { mProcess.kill(); }

    kz::NetAddress apiAddress() const { return loopbackAddress(mProcess.host.c_str(), mProcess.port); }
    const std::vector<uint16_t>& receivePorts() const { return mOptions.recvPorts; }
    const std::string& host() const { return mProcess.host; }
    uint16_t apiPort() const { return mProcess.port; }
    boost::filesystem::path stateDir() const { return mDir.path() / "state"; }
    boost::filesystem::path dir() const { return mDir.path(); }
    std::string log() const { return mProcess.log(); }
    ApiServerProcess& process() { return mProcess; }

    // A client connected from 127.0.0.1 and logged in as the role's account
    // (raised to superuser or wrangler), or only connected. Null (and a test
    // failure) when that fails.
    std::unique_ptr<ApiClient> connect(Role role) const {
        auto client = std::make_unique<ApiClient>();
        if (!client->connect(apiAddress())) {
            ADD_FAILURE() << "cannot connect to " << host() << ":" << apiPort();
            return nullptr;
        }
        const Account* account = nullptr;
        const char* raise = nullptr;
        switch (role) {
        case Role::Superuser: account = &sAccounts.super; raise = "superuser"; break;
        case Role::Wrangler: account = &sAccounts.wrangler; raise = "wrangler"; break;
        case Role::Owner: account = &sAccounts.owner; break;
        case Role::Other: account = &sAccounts.other; break;
        case Role::Unauthenticated: return client;
        case Role::DownloadToken:
        case Role::ApiToken: {
            const std::string& token = role == Role::DownloadToken ? mDownloadToken : mApiToken;
            if (token.empty()) {
                ADD_FAILURE() << "prepareTokenRoles was not called";
                return nullptr;
            }
            const Answer login = loginWithToken(*client, token);
            if (!login.success) {
                ADD_FAILURE() << roleName(role) << " cannot log in: " << login.text;
                return nullptr;
            }
            return client;
        }
        }
        const Answer login = client->login(account->name, account->password);
        if (!login.success) {
            ADD_FAILURE() << roleName(role) << " cannot log in: " << login.text;
            return nullptr;
        }
        if (raise) {
            const Answer raised = client->call(raise);
            if (!raised.success) {
                ADD_FAILURE() << roleName(role) << ": " << raise << " refused: " << raised.text;
                return nullptr;
            }
        }
        return client;
    }
    // A client logged in with a token; null (and a test failure) when the
    // login is refused.
    std::unique_ptr<ApiClient> connectWithToken(const std::string& token, const std::string& password = "",
                                                const std::string& session = "") const {
        auto client = std::make_unique<ApiClient>();
        if (!client->connect(apiAddress())) {
            ADD_FAILURE() << "cannot connect to " << host() << ":" << apiPort();
            return nullptr;
        }
        const Answer login = loginWithToken(*client, token, password, session);
        if (!login.success) {
            ADD_FAILURE() << "token login refused: " << login.text;
            return nullptr;
        }
        return client;
    }

    // Makes the tokens of the two token roles, as the owner: a finished
    // manifest of tokenRolesDir()/"file.txt" and a download token over it,
    // and an API token with mask 2 confined to tokenRolesDir(). Call once
    // after start; false (and a test failure) when a step is refused.
    bool prepareTokenRoles() {
        const boost::filesystem::path dir = tokenRolesDir();
        boost::filesystem::create_directories(dir);
        ::chmod(mDir.path().c_str(), 0755);
        ::chmod(dir.c_str(), 0777);
        {
            std::ofstream file((dir / "file.txt").string());
            file << "token roles\n";
        }
        ::chmod((dir / "file.txt").c_str(), 0644);
        auto owner = connect(Role::Owner);
        if (!owner) return false;
        const Answer created = owner->call(
            "send.createManifest", R"({"fileMappings":{")" + (dir / "file.txt").string() + R"(":"file.txt"}})");
        if (!created.success) {
            ADD_FAILURE() << "manifest refused: " << created.text;
            return false;
        }
        mTokenManifest = created.returned()["manifestId"].text();
        const Answer done = owner->call("send.waitForManifest", R"({"manifestId":")" + mTokenManifest + "\"}");
        if (!done.success || done.returned()["status"].text() != "complete") {
            ADD_FAILURE() << "manifest not complete: " << done.text;
            return false;
        }
        const Answer download =
            owner->call("send.createSharedToken", R"({"manifestId":")" + mTokenManifest + "\"}");
        if (!download.success) {
            ADD_FAILURE() << "download token refused: " << download.text;
            return false;
        }
        mDownloadToken = download.returned()["token"].text();
        const Answer api = owner->call("createAPIToken", R"({"permissions":2,"path":")" + dir.string() + "\"}");
        if (!api.success) {
            ADD_FAILURE() << "API token refused: " << api.text;
            return false;
        }
        mApiToken = api.returned()["token"].text();
        return true;
    }
    boost::filesystem::path tokenRolesDir() const { return mDir.path() / "tokenroles"; }
    const std::string& downloadToken() const { return mDownloadToken; }
    const std::string& apiToken() const { return mApiToken; }
    // The manifest of the download token.
    const std::string& tokenManifest() const { return mTokenManifest; }

    // A client logged in as any account by name and password.
    std::unique_ptr<ApiClient> connectAs(const Account& account) const {
        auto client = std::make_unique<ApiClient>();
        if (!client->connect(apiAddress())) return nullptr;
        if (!client->login(account.name, account.password).success) return nullptr;
        return client;
    }

private:
    bool writeServerState() {
        boost::filesystem::create_directories(stateDir());
        if (!mOptions.wrangler) return true;
        const boost::filesystem::path file = stateDir() / "server_state.json";
        {
            std::ofstream out(file.string());
            out << R"({"serverUID": "0123456789abcdef01234567", "wranglerUsers": [")" << sAccounts.wrangler.name
                << "\"]";
            if (!mOptions.extraServerState.empty()) out << ", " << mOptions.extraServerState;
            out << "}";
            if (!out) return false;
        }
        return ::chmod(file.c_str(), 0600) == 0;
    }

    bool launch() {
        // An API port in extra replaces the fixture's "0": the command
        // refuses an option given twice.
        const bool apiPortGiven =
            std::find(mOptions.extra.begin(), mOptions.extra.end(), "--api-port") != mOptions.extra.end();
        std::vector<std::string> args = {"--api-host", mOptions.apiHost, "--persistent-state-dir", stateDir().string(),
                                         "--superuser", sAccounts.super.name};
        if (!apiPortGiven) args.insert(args.end(), {"--api-port", "0"});
        for (const uint16_t port : mOptions.recvPorts) args.insert(args.end(), {"--recv-port", std::to_string(port)});
        if (!mOptions.recvHost.empty()) args.insert(args.end(), {"--recv-host", mOptions.recvHost});
        args.insert(args.end(), mOptions.extra.begin(), mOptions.extra.end());
        if (!mProcess.start(args, (mDir.path() / "server.log").string())) {
            ADD_FAILURE() << "the server did not start";
            return false;
        }
        if (!mProcess.waitReady()) {
            ADD_FAILURE() << "the server is not ready:\n" << mProcess.log();
            return false;
        }
        return true;
    }

    TempDir mDir;
    Options mOptions;
    ApiServerProcess mProcess;
    std::string mDownloadToken;
    std::string mApiToken;
    std::string mTokenManifest;
};

// A suite whose tests share one server: started before the first test and
// handed to Derived::prepare (true when ready; by default nothing more),
// stopped after the last with status 0 expected. When the server could not
// start or be prepared, every test of the suite fails.
template <typename Derived>
class SharedServerSuite : public ApiServingSuite {
public:
    static void SetUpTestSuite() {
        ApiServingSuite::SetUpTestSuite();
        if (!EtcSandboxEnvironment::skipReason().empty()) return;
        sServer = new MethodServer;
        if (!sServer->start() || !Derived::prepare(*sServer)) {
            delete sServer;
            sServer = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (sServer) {
            EXPECT_EQ(sServer->stop(), 0);
        }
        delete sServer;
        sServer = nullptr;
        ApiServingSuite::TearDownTestSuite();
    }
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        ASSERT_NE(sServer, nullptr);
    }
    static MethodServer& server() { return *sServer; }
    static bool prepare(MethodServer&) { return true; }

private:
    static inline MethodServer* sServer = nullptr;
};

// The permission gate's answer for a role, as a test expects it.
enum class Gate { Passes, NotAuthenticated, NeedsSuperuser, LacksPermission };

// Calls the method as each role with the parameters and checks the gate:
// expected[i] for allRoles()[i], or, with seven entries, for
// allRolesWithTokens()[i] (the server's token roles prepared). A role the
// gate lets through must get an answer that is no gate refusal (what it
// is, is the caller's to check).
inline void expectGate(const MethodServer& server, const std::string& method, const std::string& parameters,
                       const std::vector<Gate>& expected) {
    const std::vector<Role>& roles = expected.size() == allRoles().size() ? allRoles() : allRolesWithTokens();
    ASSERT_EQ(expected.size(), roles.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Role role = roles[i];
        SCOPED_TRACE(std::string(method) + " as " + roleName(role));
        auto client = server.connect(role);
        ASSERT_TRUE(client);
        const Answer answer = client->call(method, parameters);
        ASSERT_TRUE(answer.received);
        switch (expected[i]) {
        case Gate::Passes: EXPECT_FALSE(isGateRefusal(answer)) << answer.text; break;
        case Gate::NotAuthenticated:
            EXPECT_EQ(answer.message, kNotAuthenticated);
            EXPECT_EQ(answer.errorType, "NotAuthenticated");
            break;
        case Gate::NeedsSuperuser:
            EXPECT_EQ(answer.message, kNeedsSuperuser);
            EXPECT_EQ(answer.errorType, "InsufficientPermissions");
            break;
        case Gate::LacksPermission:
            EXPECT_EQ(answer.message, kLacksPermission);
            EXPECT_EQ(answer.errorType, "InsufficientPermissions");
            break;
        }
    }
}

} // namespace tw::test::methods
