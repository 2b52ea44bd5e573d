// The server's run as a whole: `tidewheel server` started, stopped and
// restarted on one state directory, its log and exit status read back.

#include "tests/server/api/apiconnsupport.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/TransferServerProcess.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "server/api/apimanager.h"
#include "server/apitransport/apisecuritycontext.h"
#include "server/runtime/atrest.h"
#include "server/runtime/id.h"
#include "server/runtime/triggermanager.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using tw::test::ApiClient;
using tw::test::ApiServerProcess;
using tw::test::EtcSandbox;

namespace {

// The account the environment adds to the private /etc. Tests log in as it and name it with
// --superuser.
const char kSuperuser[] = "twrunsuper";
const char kSuperPassword[] = "run-Super-pw1";

// Filled in by the environment below. Its uid and gid later give the receive directory its owner.
EtcSandbox::Account sAccount;

// Servers run inside the private /etc, where the superuser logs in and
// receives.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    sAccount = EtcSandbox::addUser(kSuperuser, kSuperPassword);
    return std::string();
}));

// The text after the first occurrence of prefix, up to the line's end.
std::string after(const std::string& log, const std::string& prefix) {
    // Returns the rest of the line after the first occurrence of prefix, or empty if prefix never
    // appears. For "Public key: ABC\n" it returns "ABC".
    const size_t at = log.find(prefix);
    if (at == std::string::npos) return std::string();
    const size_t start = at + prefix.size();
    // With no line end after start, find_first_of returns npos. npos - start is then still a huge
    // count, so substr takes everything to the end of the log.
    return log.substr(start, log.find_first_of("\r\n", start) - start);
}

// "<major>.<minor>.<patch> (revision <n>; built <date>)".
bool isBanner(const std::string& text) {
    // A cursor parser. digits needs at least one digit, and literal must match at the cursor and
    // then moves past it. Only the final ')' of the build date is checked. On empty text the first
    // digits() already fails, so text.back() is never reached.
    size_t at = 0;
    auto digits = [&] {
        const size_t start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        return at > start;
    };
    auto literal = [&](const std::string& word) {
        if (text.compare(at, word.size(), word) != 0) return false;
        at += word.size();
        return true;
    };
    return digits() && literal(".") && digits() && literal(".") && digits() && literal(" (revision ") && digits() &&
           literal("; built ") && text.back() == ')';
}

size_t occurrences(const std::string& log, const std::string& text) {
    size_t count = 0;
    // Searching resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

// The manager's state as a run leaves it, read by the test.
class RunManager : public kz::APIManager {
public:
    // Reaches into the manager's protected rate balancer and receivers list, so a test can read
    // what run has built.
    RunManager() : kz::APIManager(EncryptionAvailable, kz::makeInstanceId(kz::InstanceTypeServer)) {}
    std::shared_ptr<kz::RateBalancer> balancer() const { return mRateBalancer; }
    std::vector<uint16_t> boundPorts() {
        std::vector<uint16_t> ports;
        // The list is read under the receivers mutex, because the serving thread shares that list.
        std::lock_guard<kz::Mutex> lock(mReceiversMutex);
        for (kz::Receiver* receiver : mReceivers) ports.push_back(receiver->boundPort());
        return ports;
    }
};

class APIRunTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, a write to a socket the server has closed returns an error instead of
    // ending the test process.
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    }
    static void TearDownTestSuite() { kz::APISecurityContext::term(); }

    // Everything lives under this test's own temporary directory, so each test starts without
    // state or log.
    fs::path stateDir() const { return mDir / "state"; }
    std::string logPath() const { return (mDir / "server.log").string(); }

    // The options every server of a test starts with: any free API port,
    // the test's state directory (made here: the server wants it to exist)
    // and any free receive port; extra ones follow. An API port or receive
    // port list in extra replaces the default one: the command refuses an
    // option given twice and appends a second --recv-port list.
    std::vector<std::string> options(const std::vector<std::string>& extra = {}, bool withState = true) const {
        // Matches an option name exactly as one element of extra, not a value that merely contains
        // it.
        auto named = [&extra](const char* name) { return std::find(extra.begin(), extra.end(), name) != extra.end(); };
        std::vector<std::string> out;
        // Port 0 asks for any free port. The server reports which one it bound.
        if (!named("--api-port")) out.insert(out.end(), {"--api-port", "0"});
        if (withState) {
            // Creating the directory is a side effect of building the options. With withState
            // false, nothing is created, and the test without a state directory relies on that.
            fs::create_directories(stateDir());
            out.insert(out.end(), {"--persistent-state-dir", stateDir().string()});
        }
        if (!named("--recv-port")) out.insert(out.end(), {"--recv-port", "0"});
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    // Starts a server and waits until it serves.
    void startServer(ApiServerProcess& server, const std::vector<std::string>& extra = {}, bool withState = true) {
        // These are ASSERTs in a helper, so a failure leaves only this helper. The calling test
        // carries on, with the failure already recorded.
        ASSERT_TRUE(server.start(options(extra, withState), logPath()));
        ASSERT_TRUE(server.waitReady()) << server.log();
    }

    // Stops a served server with SIGTERM; its exit status.
    int stopServer(ApiServerProcess& server) {
        server.signal(SIGTERM);
        // -1 stands for no exit status from waitExit.
        return server.waitExit().value_or(-1);
    }

    // A start that is expected to end by itself: its exit status and log.
    std::pair<int, std::string> runToEnd(const std::vector<std::string>& extra, bool withState = true) {
        ApiServerProcess server;
        // A start that fails gives -1 and an empty log, so the caller's expectations fail on both.
        if (!server.start(options(extra, withState), logPath())) return {-1, std::string()};
        const int status = server.waitExit().value_or(-1);
        return {status, server.log()};
    }

    static bool connect(ApiClient& client, const ApiServerProcess& server) {
        return client.connect(tw::test::loopbackAddress(server.host.c_str(), server.port));
    }
    // A connection logged in as the test's superuser.
    static bool connectAsSuperuser(ApiClient& client, const ApiServerProcess& server) {
        // Short-circuits: the "superuser" call is made only after a successful login, and both
        // must succeed.
        return connect(client, server) && client.login(kSuperuser, kSuperPassword).success &&
               client.call("superuser").success;
    }

    tw::test::TempDir mDir;
};

TEST_F(APIRunTest, StartsOnLoopbackAndStopsCleanlyOnSigterm) {
    ApiServerProcess server;
    startServer(server);
    // Without api-host and remote control the API is reachable on
    // 127.0.0.1 only.
    EXPECT_EQ(server.host, "127.0.0.1");
    const std::string started = server.log();
    EXPECT_TRUE(isBanner(after(started, "Starting TideWheel Server "))) << started;
    EXPECT_NE(started.find("Running as user "), std::string::npos);
    // The log prints the resolved path, so the expected text uses canonical(). That call needs the
    // directory to exist, which options() ensures.
    EXPECT_NE(started.find("State saved persistently to " + fs::canonical(stateDir()).string()), std::string::npos);
    EXPECT_NE(started.find("Generating server UID..."), std::string::npos);
    EXPECT_NE(started.find("Generating public/private key pair..."), std::string::npos);
    EXPECT_FALSE(after(started, "Public key: ").empty());
    EXPECT_NE(started.find("API server started with server uid "), std::string::npos);
    // The API keys are made once and kept beside the state.
    EXPECT_TRUE(fs::exists(stateDir() / "api.crt"));
    EXPECT_TRUE(fs::exists(stateDir() / "api.key"));

    // A SIGTERM stop should end with status 0, and the server should not need to force its exit.
    EXPECT_EQ(stopServer(server), 0);
    const std::string log = server.log();
    EXPECT_NE(log.find("API server stopped."), std::string::npos);
    EXPECT_EQ(log.find("Forcibly exiting"), std::string::npos);
}

TEST_F(APIRunTest, AnApiHostReplacesTheLoopbackAddress) {
    ApiServerProcess server;
    startServer(server, {"--api-host", "127.0.0.2"});
    EXPECT_EQ(server.host, "127.0.0.2");
    EXPECT_EQ(stopServer(server), 0);
}

TEST_F(APIRunTest, TerminateFromASuperuserSavesAndEndsWithZero) {
    TW_REQUIRE_ETC_SANDBOX();
    ApiServerProcess server;
    startServer(server, {"--superuser", kSuperuser});
    {
        // Nobody else may stop the server.
        ApiClient anonymous;
        ASSERT_TRUE(connect(anonymous, server));
        const tw::test::Answer refused = anonymous.call("terminate");
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.errorType, "NotAuthenticated");
        // The second refusal still gets an answer, which shows the first terminate did not stop
        // the server.
        EXPECT_TRUE(anonymous.call("terminate").received) << "still serving";
    }
    ApiClient client;
    ASSERT_TRUE(connectAsSuperuser(client, server));
    // The address changed through the API is saved by its own queued job;
    // the file is then taken away, so only the shutdown's save can bring
    // it back.
    const fs::path serverState = stateDir() / "server_state.json";
    // The save happens in a separate queued job, so the file is polled until it holds the address.
    // Removing it afterwards means only the shutdown's save can recreate it.
    ASSERT_TRUE(client.call("setExternalAddress", R"({"externalAddress":"192.0.2.7"})").success);
    ASSERT_TRUE(tw::test::waitFor([&] {
        return fs::exists(serverState) && tw::test::readFile(serverState).find("192.0.2.7") != std::string::npos;
    }));
    fs::remove(serverState);

    const tw::test::Answer answer = client.call("terminate");
    EXPECT_TRUE(answer.success) << answer.text;
    EXPECT_EQ(answer.message, "Server scheduled to terminate");
    EXPECT_EQ(server.waitExit(), std::optional<int>(0));
    EXPECT_NE(server.log().find("API server stopped."), std::string::npos);
    ASSERT_TRUE(fs::exists(serverState));
    EXPECT_NE(tw::test::readFile(serverState).find("192.0.2.7"), std::string::npos);

    // The restarted server keeps it: its start saves what it loaded.
    ApiServerProcess restarted;
    // Started on the same state directory without --superuser. The file is then read again after
    // this restart has stopped.
    startServer(restarted);
    EXPECT_EQ(stopServer(restarted), 0);
    EXPECT_NE(tw::test::readFile(serverState).find("192.0.2.7"), std::string::npos);
}

// The connection handed over at start-up is the server's own account, and
// the server ends with it.
TEST_F(APIRunTest, ThePreEstablishedConnectionActsAsTheServerAccount) {
    uint16_t port = 0;
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
    // A connected pair over loopback: ours is the client end and theirs is the accepted end.
    // theirs's descriptor number goes on the command line and is passed to start so the child
    // keeps it.
    kz::TCPSocket ours = tw::test::connectFrom(nullptr, tw::test::loopbackAddress("127.0.0.1", port));
    kz::NetAddress peer;
    kz::TCPSocket theirs = listener.accept(&peer);
    ASSERT_TRUE(theirs.isValid());
    const int fd = theirs.systemHandle();
    ApiServerProcess server;
    // Only a superuser may stop the server, the server account included.
    ASSERT_TRUE(server.start(options({"--pre-established-connection", std::to_string(fd), "--superuser", "root"}),
                             logPath(), {fd}));
    // Closing the test's copy after the start leaves the started process holding the only copy of
    // that end.
    theirs.close();
    ASSERT_TRUE(server.waitReady()) << server.log();

    ApiClient client;
    ASSERT_TRUE(client.adopt(std::move(ours), false));
    // There is no login on this connection; the "superuser" call alone is expected to succeed on
    // it, and terminate follows.
    ASSERT_TRUE(client.call("superuser").success);
    const tw::test::Answer answer = client.call("terminate");
    EXPECT_TRUE(answer.success) << answer.text;
    EXPECT_EQ(answer.message, "Server scheduled to terminate");
    EXPECT_EQ(server.waitExit(), std::optional<int>(0)) << server.log();
}

// Two starts without --persistent-state-dir. Each must generate its own key and never log a
// persistent save.
TEST_F(APIRunTest, WithoutAStateDirectoryEveryStartMakesNewKeys) {
    std::string keys[2];
    for (std::string& key : keys) {
        ApiServerProcess server;
        startServer(server, {}, false);
        key = after(server.log(), "Public key: ");
        EXPECT_EQ(server.log().find("State saved persistently"), std::string::npos);
        EXPECT_EQ(stopServer(server), 0);
    }
    EXPECT_FALSE(keys[0].empty());
    EXPECT_NE(keys[0], keys[1]);
    // options() with withState false never created the directory, and the server did not create it
    // either.
    EXPECT_FALSE(fs::exists(stateDir()));
}

TEST_F(APIRunTest, ARestartKeepsTheServerIdentity) {
    std::string uid[2], key[2], log[2];
    for (int i = 0; i < 2; ++i) {
        ApiServerProcess server;
        startServer(server);
        log[i] = server.log();
        uid[i] = after(log[i], "API server started with server uid ");
        // The uid runs up to the ';' that follows it on the log line.
        uid[i] = uid[i].substr(0, uid[i].find(';'));
        key[i] = after(log[i], "Public key: ");
        EXPECT_EQ(stopServer(server), 0);
    }
    EXPECT_FALSE(uid[0].empty());
    EXPECT_EQ(uid[0], uid[1]);
    EXPECT_FALSE(key[0].empty());
    EXPECT_EQ(key[0], key[1]);
    EXPECT_EQ(log[1].find("Generating server UID..."), std::string::npos);
    EXPECT_EQ(log[1].find("Generating public/private key pair..."), std::string::npos);
    EXPECT_EQ(log[1].find("Generating API security keys."), std::string::npos);
}

// Every state file the start cannot trust stops it with its own message.
TEST_F(APIRunTest, UnusableStateFilesStopTheStart) {
    // One clean run leaves both files.
    {
        ApiServerProcess server;
        startServer(server);
        ASSERT_EQ(stopServer(server), 0);
    }
    // The state from one clean run is moved aside and used as the template for every damaged copy.
    const fs::path original = mDir / "original";
    fs::rename(stateDir(), original);
    ASSERT_TRUE(fs::exists(original / "server_state.json"));
    ASSERT_TRUE(fs::exists(original / "encryption_state.json"));

    const std::string encryptionPerms = "Failed to load encryption state file: incorrect file permissions.";
    const std::string encryptionBad = "Failed to load encryption state file.";
    const std::string serverPerms = "Failed to load server state file: incorrect file permissions.";
    const std::string serverBad = "Failed to load server state file.";
    enum Damage { Mode0644, OtherOwner, BadJson, NoServerUid };
    struct Case {
        const char* file;
        Damage damage;
        std::string message;
    };
    const Case cases[] = {
        {"encryption_state.json", Mode0644, encryptionPerms},
        {"encryption_state.json", OtherOwner, encryptionPerms},
        {"encryption_state.json", BadJson, encryptionBad},
        {"server_state.json", Mode0644, serverPerms},
        {"server_state.json", OtherOwner, serverPerms},
        {"server_state.json", BadJson, serverBad},
        {"server_state.json", NoServerUid, serverBad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " damage " + std::to_string(int(c.damage)));
        // Each case starts from fresh copies of both files, so the damage from one case never
        // carries into the next.
        fs::remove_all(stateDir());
        fs::create_directories(stateDir());
        for (const char* name : {"server_state.json", "encryption_state.json"})
            fs::copy_file(original / name, stateDir() / name);
        const fs::path file = stateDir() / c.file;
        switch (c.damage) {
        case Mode0644:
            // Mode 0644 adds group and world read bits, which the start rejects as incorrect file
            // permissions.
            fs::permissions(file, fs::perms(0644));
            break;
        case OtherOwner:
            // Changing the file's owner needs privilege, so this is asserted rather than assumed.
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            break;
        case BadJson:
            // A JSON document cut off in the middle of its first member.
            std::ofstream(file.string(), std::ios::trunc) << "{\"serverUID\": ";
            break;
        case NoServerUid: {
            // The member with its value and the comma after it.
            std::string text = tw::test::readFile(file);
            // Removes the member from its key through its quoted value and the spaces, commas and
            // newlines after it. So `"serverUID": "u",\n"x"` leaves `"x"`. This assumes the value
            // is a string.
            const size_t key = text.find("\"serverUID\"");
            ASSERT_NE(key, std::string::npos) << text;
            const size_t open = text.find('"', text.find(':', key));
            size_t end = text.find('"', open + 1) + 1;
            while (end < text.size() && (text[end] == ' ' || text[end] == ',' || text[end] == '\n')) ++end;
            text.erase(key, end - key);
            std::ofstream(file.string(), std::ios::trunc) << text;
            break;
        }
        }
        // Every case's start should end by itself with status 7 and the "Could not start server"
        // line.
        const auto [status, log] = runToEnd({});
        EXPECT_EQ(status, 7) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find("TideWheel command error: Could not start server"), std::string::npos);
    }
}

// Each failure names its cause; those that come once receivers run stop
// them again before the process ends.
TEST_F(APIRunTest, StartFailuresNameTheirCause) {
    // Names under .invalid never resolve, so each lookup fails.
    const std::string badHost = "no-such-host.invalid";
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    const Case cases[] = {
        {{"--send-host", badHost}, "Failed to lookup bind address: "},
        {{"--recv-relay-host", badHost}, "Failed to lookup relay server: "},
        {{"--recv-host", badHost}, "Failed to lookup bind address: "},
        {{"--api-host", badHost}, "Failed to lookup api host address: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + c.options[0]);
        const auto [status, log] = runToEnd(c.options);
        EXPECT_EQ(status, 7) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find("TideWheel command error: Could not start server"), std::string::npos);
    }
}

TEST_F(APIRunTest, AReceivePortInUseStopsTheReceiversThatStarted) {
    // The lower port starts first and is stopped again when the higher one
    // cannot bind.
    const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    uint16_t taken = 0, free = 0;
    for (int attempt = 0; attempt < 20 && taken == 0; ++attempt) {
        free = tw::test::freePort(SOCK_DGRAM);
        // A free port of 65535 is skipped because p + 1 would wrap round to 0; a free port of 0
        // means none was found.
        if (free == 0 || free == 65535) continue;
        address.sin_port = htons(uint16_t(free + 1));
        if (::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) taken = uint16_t(free + 1);
    }
    ASSERT_NE(taken, 0);
    // The taken port is listed first, yet the log must show the free, lower port listening before
    // the failure.
    const auto [status, log] = runToEnd({"--recv-port", std::to_string(taken), "--recv-port", std::to_string(free)});
    ::close(blocker);
    EXPECT_EQ(status, 7) << log;
    EXPECT_NE(log.find("Failed to create socket"), std::string::npos) << log;
    EXPECT_NE(log.find("Listening for transfers on 0.0.0.0:" + std::to_string(free)), std::string::npos) << log;
    EXPECT_EQ(log.find("Server ready."), std::string::npos);
}

TEST_F(APIRunTest, AnApiPortInUseStillRunsTheShutdown) {
    uint16_t port = 0;
    // The test keeps holding the listener, so the server's own bind to that port fails. The run is
    // still expected to log its shutdown.
    kz::TCPSocket taken = tw::test::listenOn("127.0.0.1", &port);
    const auto [status, log] = runToEnd({"--api-port", std::to_string(port)});
    EXPECT_EQ(status, 7) << log;
    EXPECT_NE(log.find("Failed to create listening socket"), std::string::npos) << log;
    EXPECT_NE(log.find("API server stopped."), std::string::npos) << log;
}

// The file-write threads (and cache) are divided by the number of listed
// receive ports; a port listed twice is served once.
TEST_F(APIRunTest, ReceivePortsShareTheWriteThreads) {
    using tw::test::freePort;
    const uint16_t a = freePort(SOCK_DGRAM), b = freePort(SOCK_DGRAM), c = freePort(SOCK_DGRAM);
    ASSERT_TRUE(a && b && c && a != b && b != c && a != c);
    struct Case {
        std::vector<uint16_t> ports;
        unsigned threads;
        unsigned cache;
        int receivers;
        std::string eachReceiver; // its write cache and threads
    };
    // Threads and cache are divided by the number of listed ports. With {a, b}: 5 threads and 1000
    // bytes give 2 threads and 500 bytes each. With {a, b, c}: 1 thread and 333 bytes each. With
    // {a, a, b}: 6000 over 3 gives 2 threads, 3000 over 3 gives 1000 bytes, yet only 2 receivers
    // run.
    const Case cases[] = {
        {{a, b}, 5, 1000, 2, "500 bytes; 2 threads"},
        {{a, b, c}, 2, 1000, 3, "333 bytes; 1 threads"},
        {{a, a, b}, 6, 3000, 2, "1000 bytes; 2 threads"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.ports));
        std::vector<std::string> extra{"--max-file-write-threads", std::to_string(k.threads),
                                       "--max-file-write-cache-size", std::to_string(k.cache)};
        for (const uint16_t port : k.ports) extra.insert(extra.end(), {"--recv-port", std::to_string(port)});
        ApiServerProcess server;
        startServer(server, extra);
        // Takes the count after "; "; stoi stops at " threads".
        const int threadsEach = std::stoi(k.eachReceiver.substr(k.eachReceiver.find("; ") + 2));
        // A thread names itself once it runs, which may come after "ready".
        tw::test::waitFor(
            [&] {
                return server.threadsNamed("receiver") >= k.receivers &&
                       server.threadsNamed("recv writer") >= k.receivers * threadsEach;
            },
            30000);
        EXPECT_EQ(server.threadsNamed("receiver"), k.receivers);
        EXPECT_EQ(server.threadsNamed("recv writer"), k.receivers * threadsEach);
        const std::string log = server.log();
        // Every cache line must carry this case's figures, and there must be exactly one line per
        // receiver.
        EXPECT_EQ(occurrences(log, "File write cache create with max size of "),
                  occurrences(log, "File write cache create with max size of " + k.eachReceiver))
            << log;
        EXPECT_EQ(occurrences(log, "File write cache create with max size of "), size_t(k.receivers));
        for (const uint16_t port : k.ports)
            EXPECT_EQ(occurrences(log, "Listening for transfers on 0.0.0.0:" + std::to_string(port) + " "), 1u)
                << log;
        EXPECT_EQ(stopServer(server), 0);
    }
}

TEST_F(APIRunTest, LaunchAndTerminateTriggersRun) {
    const fs::path triggers = mDir / "triggers";
    const fs::path out = mDir / "out";
    fs::create_directories(triggers);
    fs::create_directories(out);
    for (const char* name : {"launch", "terminate"}) {
        const fs::path program = triggers / name;
        // Each script writes its argument count and arguments to a .tmp file, then renames it into
        // place. The polled file therefore appears only with its full contents.
        std::ofstream(program.string()) << "#!/bin/sh\necho \"$#:$*\" > '" << (out / name).string() << ".tmp'\nmv '"
                                        << (out / name).string() << ".tmp' '" << (out / name).string() << "'\n";
        fs::permissions(program, fs::perms(0755));
    }
    ApiServerProcess server;
    startServer(server, {"--trigger-dir", triggers.string()});
    ASSERT_TRUE(tw::test::waitFor([&] { return fs::exists(out / "launch"); }, 30000));
    // The launch trigger gets a single argument, the server's API port. The terminate trigger gets
    // none, hence "0:".
    EXPECT_EQ(tw::test::readFile(out / "launch"), "1:" + std::to_string(server.port) + "\n");
    EXPECT_FALSE(fs::exists(out / "terminate"));
    EXPECT_EQ(stopServer(server), 0);
    ASSERT_TRUE(tw::test::waitFor([&] { return fs::exists(out / "terminate"); }, 30000));
    EXPECT_EQ(tw::test::readFile(out / "terminate"), "0:\n");
}

// A connection thread that does not end within the 20 s after shutdown
// makes run give up on it: result 2, and the process leaves at once, still
// with status 0.
TEST_F(APIRunTest, AConnectionThreadHeldPastTheWaitForcesTheExit) {
    ApiServerProcess server;
    // The hold lasts 40000 ms, longer than the wait after shutdown, so the held thread is still
    // busy when run gives up on it.
    startServer(server, {"--seam-hold-method", "send.schedulePingAsync", "--seam-hold-ms", "40000"});
    ApiClient client;
    ASSERT_TRUE(connect(client, server));
    ASSERT_TRUE(client.send(R"({"request":"send.schedulePingAsync"})"));
    ASSERT_TRUE(tw::test::waitFor(
        [&] { return server.log().find("holding the connection thread") != std::string::npos; }, 30000));
    server.signal(SIGTERM);
    // The wait allows 60 s, enough for the 20 s shutdown wait plus the forced exit.
    EXPECT_EQ(server.waitExit(60000), std::optional<int>(0));
    EXPECT_NE(server.log().find("Forcibly exiting server since not all API threads shutdown in time."),
              std::string::npos);
}

// Run in this process (a child of the test), so that the manager's
// receivers list and rate balancer can be read while it serves.
TEST_F(APIRunTest, AListedPortIsServedOnceAndTheIncomingLimitIsSharedByTheReceivers) {
    // Port b is listed twice and a once, so this test checks both the duplicate handling and the
    // receivers' order.
    const uint16_t a = tw::test::freePort(SOCK_DGRAM), b = tw::test::freePort(SOCK_DGRAM);
    ASSERT_TRUE(a && b && a != b);
    const fs::path state = stateDir();
    const tw::test::ChildResult result = tw::test::runInChild(
        [&] {
            kz::initAlarm();
            kz::initUser("", {}, {});
            kz::TriggerManager::init();
            RunManager manager;
            kz::APIManager::APIParams api;
            api.stateDir = state.string();
            api.incomingRateLimit = 8000; // kbit/s: 1,000,000 bytes/s in all
            kz::APIManager::RecvParams recv;
            recv.recvPorts = {b, a, b};
            uint16_t port = 0;
            kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
            int ran = -1;
            // ran keeps run's return value. It is read only after join, once the runner thread has
            // finished.
            std::thread runner([&] { ran = manager.run(api, recv, std::move(listener), kz::TCPSocket()); });
            int code = 0;
            {
                // Served only once run reached its accept loop.
                tw::test::EchoClient client;
                if (!client.connect(tw::test::loopbackAddress("127.0.0.1", port))) code = 10;
                std::string answer;
                // The content of the answer is not checked. Any reply shows run is serving, so its
                // receivers exist when they are read below.
                if (code == 0 && !client.exchange(R"({"request":"terminate"})", &answer)) code = 11;
                client.close();
            }
            if (code == 0 && manager.receiverCount() != 2) code = 12;
            // The first listed port is served by the first receiver.
            if (code == 0 && manager.boundPorts() != std::vector<uint16_t>{b, a}) code = 13;
            const kz::RateBalancer::BandwidthParams limits = manager.balancer()->getBandwidthParams();
            // The 1,000,000 bytes/s total is split over 2 receivers, giving exactly 500000 each,
            // which the exact float compare relies on.
            if (code == 0 && !(limits.incomingActive() && limits.incomingRateLimit == 500000.0f)) code = 14;
            if (code == 0 && limits.outgoingActive()) code = 15;
            if (code == 0 && !manager.balancer()->changesLocked()) code = 16;
            // shutdown comes before join; a clean run should then return 0.
            manager.shutdown();
            runner.join();
            if (code == 0 && ran != 0) code = 17;
            return code;
        },
        60000);
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

// A transfer received just before the stop (long before the next periodic
// save) is still on record after a restart, so its sender is not asked to
// send it again.
TEST_F(APIRunTest, ATransferReceivedJustBeforeTheStopIsRememberedAfterARestart) {
    TW_REQUIRE_ETC_SANDBOX();
    // The receiving account walks down to its target directory.
    ASSERT_EQ(0, ::chmod(mDir.path().c_str(), 0755));
    const fs::path src = mDir / "src", dst = mDir / "dst";
    fs::create_directories(src);
    std::ofstream((src / "file.txt").string()) << "received before the stop\n";
    fs::create_directories(dst);
    ASSERT_EQ(0, ::chown(dst.c_str(), sAccount.uid, sAccount.gid));

    const uint16_t recvPort = tw::test::freePort(SOCK_DGRAM);
    ASSERT_NE(recvPort, 0);
    ApiServerProcess server;
    startServer(server, {"--recv-port", std::to_string(recvPort), "--seam-recv-no-encryption"});

    // The sender's config: its own state directory, a fresh at-rest secret, and encryption off to
    // match --seam-recv-no-encryption. It logs in as the superuser. The file is written with mode
    // 0600.
    const fs::path config = mDir.write("sender.json",
                                       "{\"stateDir\":\"" + (mDir / "sender").string() + "\",\"atRestSecret\":\"" +
                                           kz::generateAtRestSecret() + "\",\"encrypt\":false,\"user\":\"" +
                                           kSuperuser + "\",\"password\":\"" + kSuperPassword + "\"}",
                                       0600);
    tw::test::TransferServerProcess sender;
    ASSERT_TRUE(sender.start(config, mDir / "sender.log"));
    const std::string destination = sender.ask("destination 127.0.0.1 " + std::to_string(recvPort));
    // The sender's replies begin with "ok "; substr(3) strips that to leave the id.
    ASSERT_EQ(destination.rfind("ok ", 0), 0u) << destination;
    const std::string created = sender.ask("create " + destination.substr(3) + " " + src.string() + " " + dst.string());
    ASSERT_EQ(created.rfind("ok ", 0), 0u) << created;
    const std::string transferId = created.substr(3);
    // Polls for up to 60 s until the sender's state reply starts with "ok 2 ". On timeout it
    // prints the state, the sender log and the server log.
    ASSERT_TRUE(tw::test::waitFor(
        [&] { return sender.ask("state " + transferId).rfind("ok 2 ", 0) == 0; }, 60000))
        << sender.ask("state " + transferId) << tw::test::readFile(mDir / "sender.log") << server.log();
    EXPECT_EQ(tw::test::readFile(dst / "file.txt"), "received before the stop\n");

    // The receive record is named after the transfer id. It must exist after the stop and still
    // exist after a second start and stop on the same state.
    const fs::path record = stateDir() / "recvtransfers" / (transferId + ".json");
    EXPECT_EQ(stopServer(server), 0);
    EXPECT_TRUE(fs::exists(record)) << server.log();
    startServer(server);
    EXPECT_EQ(stopServer(server), 0);
    EXPECT_TRUE(fs::exists(record));
    EXPECT_TRUE(sender.terminate());
}

} // namespace
