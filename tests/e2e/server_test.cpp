// The server command of the real executable: its start-up refusals, its
// stop by signal with the state saved, the sockets a parent hands over, the
// log file, the crash report, the wait for a network and the late exit.
// Every server runs inside the private /etc copy.

#include "tests/e2e/e2esupport.h"
#include "tests/server/api/apiconnsupport.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include "server/apitransport/apisecuritycontext.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using tw::e2e::RunResult;
using tw::test::ApiClient;
using tw::test::ApiServerProcess;
using tw::test::EtcSandbox;

namespace {

const char kSuperuser[] = "twe2esuper";
const char kSuperPassword[] = "e2e-Super-pw1";

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    EtcSandbox::addUser(kSuperuser, kSuperPassword);
    return std::string();
}));

const char kErrorPrefix[] = "TideWheel command error: ";

// The message of the one command error on standard error, or what stood
// there instead.
std::string commandError(const RunResult& result) {
    const size_t at = result.err.find(kErrorPrefix);
    if (at == std::string::npos) return "<no command error> " + result.err;
    const std::string rest = result.err.substr(at + sizeof(kErrorPrefix) - 1);
    const size_t end = rest.find("\n\n");
    if (end == std::string::npos) return "<not ended by two line ends> " + rest;
    return rest.substr(0, end);
}

int modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return int(info.st_mode & 07777);
}

// Every entry under dir and dir itself, by path: its type and mode, size,
// modification and change times and, for a file, its content. Two equal
// snapshots mean nothing there was written, created, removed or touched.
std::map<std::string, std::string> snapshotOf(const fs::path& dir) {
    std::map<std::string, std::string> out;
    const auto add = [&out](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            out[path.string()] = "<unreadable>";
            return;
        }
        std::string entry = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
                            std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
        if (S_ISREG(info.st_mode)) entry += " " + tw::test::readFile(path);
        out[path.string()] = entry;
    };
    add(dir);
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) add(it->path());
    return out;
}

// Processes other than this one whose command line holds text.
int processesWith(const std::string& text) {
    int count = 0;
    DIR* dir = ::opendir("/proc");
    if (!dir) return -1;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (name == std::to_string(::getpid())) continue;
        // Other processes come and go while the listing is read: one that
        // ended between the listing and the read is simply not counted.
        const int fd = ::open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) cmdline.append(buffer, size_t(got));
        ::close(fd);
        if (cmdline.find(text) != std::string::npos) ++count;
    }
    ::closedir(dir);
    return count;
}

// The server's lasting identity ("serverId" names the run, a new one each
// start).
std::string serverUidOf(const tw::test::Answer& answer) {
    std::smatch match;
    static const std::regex pattern("\"serverUid\"\\s*:\\s*\"([^\"]+)\"");
    return std::regex_search(answer.text, match, pattern) ? match[1].str() : std::string();
}

class ServerCommandTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    }
    static void TearDownTestSuite() { kz::APISecurityContext::term(); }

    void SetUp() override { TW_REQUIRE_ETC_SANDBOX(); }

    std::string logPath() const { return (mDir / "server.log").string(); }
    fs::path stateDir() const { return mDir / "state"; }

    // A server on loopback with ports of the system's choice; extra options
    // follow.
    static std::vector<std::string> serverOptions(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> out = tw::e2e::quietServerOptions();
        out.insert(out.end(), {"--recv-host", "127.0.0.1", "--recv-port", "0"});
        bool port = false;
        bool host = false;
        for (const std::string& option : extra) {
            port = port || option == "--api-port" || option.front() == '@';
            host = host || option == "--api-host";
        }
        if (!port) out.insert(out.end(), {"--api-port", "0"});
        if (!host) out.insert(out.end(), {"--api-host", "127.0.0.1"});
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    // `tidewheel server` run to its end (bounded).
    static RunResult runServer(const std::vector<std::string>& extra, tw::e2e::RunOptions options = {}) {
        std::vector<std::string> args{"server"};
        const std::vector<std::string> rest = serverOptions(extra);
        args.insert(args.end(), rest.begin(), rest.end());
        if (options.timeoutMs == 60000) options.timeoutMs = 30000;
        return tw::e2e::run(args, options);
    }

    void startServer(ApiServerProcess& server, const std::vector<std::string>& extra = {},
                     const std::vector<int>& inherit = {}) {
        ASSERT_TRUE(tw::e2e::startServer(server, serverOptions(extra), logPath(), inherit));
        ASSERT_TRUE(server.waitReady()) << server.log();
    }

    // A server whose log goes to logFile (its standard output stays quiet):
    // started, and ready once the file says so.
    void startLoggingTo(ApiServerProcess& server, const fs::path& logFile, std::vector<std::string> args) {
        args.insert(args.end(), {"--log", logFile.string()});
        ASSERT_TRUE(server.start(args, logPath()));
        ASSERT_TRUE(tw::test::waitFor(
            [&] { return tw::test::readFile(logFile).find("Server ready.") != std::string::npos; }, 60000))
            << server.log() << tw::test::readFile(logFile);
    }

    static bool connectAsSuperuser(ApiClient& client, const ApiServerProcess& server) {
        return client.connect(tw::test::loopbackAddress("127.0.0.1", server.port)) &&
               client.login(kSuperuser, kSuperPassword).success && client.call("superuser").success;
    }

    tw::test::TempDir mDir;
};

// ---------------------------------------------------------------------------
// Start-up refusals: each one's text and status, alone and behind an earlier
// one.

struct Refusal {
    const char* name;
    std::vector<std::string> options;
    std::string message;
    int status;
};

TEST_F(ServerCommandTest, StartUpRefusalsNameTheirCauseAndStatus) {
    const std::string missing = (mDir / "missing").string();
    const fs::path plainFile = mDir.write("plain", "x");
    const std::string unreachableDir = (plainFile / "logs").string();
    const std::string file = plainFile.string();
    const std::string underFile = (plainFile / "sub").string();
    // A directory a running server holds, the same one by another path, and
    // one that another process holds.
    const fs::path busy = mDir / "busy";
    fs::create_directory(busy);
    const fs::path busyLink = mDir / "busy-link";
    fs::create_directory_symlink(busy, busyLink);
    ApiServerProcess holder;
    startServer(holder, {"--persistent-state-dir", busy.string()});
    const std::string holderPid = std::to_string(holder.pid());
    const fs::path held = mDir / "held";
    fs::create_directory(held);
    const int heldFd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(heldFd, 0);
    ASSERT_EQ(::flock(heldFd, LOCK_EX | LOCK_NB), 0);
    const auto inUse = [](const fs::path& given, const std::string& pid) {
        return "Persistent state directory '" + given.string() + "' is in use by another server (process " + pid +
               ").";
    };
    const std::vector<Refusal> cases = {
        // The directory refusals end with the system's reason: a missing
        // directory, a file and a path through a file read apart.
        {"state dir missing", {"--persistent-state-dir", missing},
         "Persistent state directory '" + missing + "' is not valid. (No such file or directory)", 1},
        {"state dir a file", {"--persistent-state-dir", file},
         "Persistent state directory '" + file + "' is not valid. (Not a directory)", 1},
        {"state dir under a file", {"--persistent-state-dir", underFile},
         "Persistent state directory '" + underFile + "' is not valid. (Not a directory)", 1},
        {"state dir of a running server", {"--persistent-state-dir", busy.string()}, inUse(busy, holderPid), 1},
        {"state dir of a running server by a link", {"--persistent-state-dir", busyLink.string()},
         inUse(busyLink, holderPid), 1},
        {"state dir another process holds", {"--persistent-state-dir", held.string()},
         inUse(held, std::to_string(::getpid())), 1},
        {"trigger dir missing", {"--trigger-dir", missing},
         "Trigger directory '" + missing + "' is not valid. (No such file or directory)", 1},
        {"trigger dir a file", {"--trigger-dir", file}, "Trigger directory '" + file + "' is not valid. (Not a directory)",
         1},
        {"transfers without destinations", {"--persistent-destinations", "false"},
         "Cannot persist transfers without also persisting destinations.", 1},
        {"max blocks 9", {"--debug-max-blocks-per-transfer", "9"}, "Max blocks per transfer must be at least 10.", 1},
        {"TLS name in lower case", {"--api-min-ssl-version", "tls1.2"}, "Invalid SSL protocol version: tls1.2.", 1},
        {"api-connect without port", {"--api-connect", "127.0.0.1"},
         "\"127.0.0.1\" is not a valid address. Expected address of the form \"<address>:<port>\"", 1},
        {"api-connect port too large", {"--api-connect", "127.0.0.1:65536"},
         "\"127.0.0.1:65536\" is not a valid address. Expected address of the form \"<address>:<port>\"", 1},
        {"certificate without key", {"--api-ssl-cert", "/x.crt"},
         "Cannot specify --api-ssl-cert without also specifying --api-ssl-cert-key", 1},
        {"key without certificate", {"--api-ssl-cert-key", "/x.key"},
         "Cannot specify --api-ssl-cert-key without also specifying --api-ssl-cert", 1},
        {"cloud cache below 1 GiB", {"--max-cloud-cache-size", "1073741823"},
         "Cannot specify a maximum value of cloud cache less than 1073741824 bytes", 1},
        {"cloud download share too small", {"--max-cloud-cache-download-size", "10485759"},
         "Cannot specify a maximum value of cloud download cache less than 10485760 bytes", 1},
        {"cloud upload share too small", {"--max-cloud-cache-upload-size", "10485759"},
         "Cannot specify a maximum value of cloud upload cache less than 10485760 bytes", 1},
        // The upload share is not lowered when the download share exceeds
        // the cache: the cache is then smaller than both shares.
        {"cloud cache below its shares",
         {"--max-cloud-cache-size", "1073741824", "--max-cloud-cache-download-size", "2147483648"},
         "Maximum value of file cache must be larger than the max download and max upload cache sizes", 1},
        {"no cloud connection", {"--max-cloud-connections", "0"}, "At least 1 cloud connection is required", 1},
        {"unknown cipher", {"--transfer-min-cipher", "aes"}, "Invalid cipher: aes.", 1},
        {"unknown read driver", {"--default-file-driver-read", "mmap"}, "Invalid file driver: mmap.", 1},
        {"unknown driver for both", {"--default-file-driver", "fast"}, "Invalid file driver: fast.", 1},
        {"transfer log dir not creatable", {"--log-transfer-dir", unreachableDir},
         "Can't create or access to the log directory: " + unreachableDir, 6},
        {"log file not creatable", {"--log", "/no/dir/x.log"}, "Failed to open log file /no/dir/x.log", 6},
        {"api host of no interface", {"--api-host", "192.0.2.1"},
         "Could not start server (API port 0 on 192.0.2.1: Cannot assign requested address)", 7},
        // Two at once: the earlier step decides.
        {"state dir before max blocks", {"--debug-max-blocks-per-transfer", "9", "--persistent-state-dir", missing},
         "Max blocks per transfer must be at least 10.", 1},
        {"trigger dir before cipher", {"--transfer-min-cipher", "aes", "--trigger-dir", missing},
         "Trigger directory '" + missing + "' is not valid. (No such file or directory)", 1},
        {"cache before connections", {"--max-cloud-connections", "0", "--max-cloud-cache-size", "1"},
         "Cannot specify a maximum value of cloud cache less than 1073741824 bytes", 1},
        {"log file before everything", {"--log", "/no/dir/x.log", "--persistent-state-dir", missing},
         "Failed to open log file /no/dir/x.log", 6},
        // The log may lie in the state directory: it is not opened before
        // the directory is found free.
        {"state dir in use before the log file", {"--log", "/no/dir/x.log", "--persistent-state-dir", busy.string()},
         inUse(busy, holderPid), 1},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        const RunResult result = runServer(refusal.options);
        EXPECT_EQ(result.status, refusal.status) << result.err;
        EXPECT_EQ(commandError(result), refusal.message);
        EXPECT_EQ(result.out.find("Server ready."), std::string::npos);
    }
    ::close(heldFd);
    // The server that holds its directory goes on as if nothing happened.
    ApiClient client;
    EXPECT_TRUE(client.connect(tw::test::loopbackAddress("127.0.0.1", holder.port)));
    EXPECT_TRUE(client.call("getServerInfo").success);
    client.close();
    holder.signal(SIGTERM);
    EXPECT_EQ(holder.waitExit(), std::optional<int>(0)) << holder.log();
}

// A port that another socket holds: the command error and the server's log
// name the port (API or receive), the address when one was asked for, and
// the system's reason; the status stays that of a server that could not
// start.
TEST_F(ServerCommandTest, APortInUseIsNamedWithTheReason) {
    const uint16_t apiPort = tw::test::freePort(SOCK_STREAM);
    const uint16_t recvPort = tw::test::freePort(SOCK_DGRAM);
    ASSERT_NE(apiPort, 0);
    ASSERT_NE(recvPort, 0);
    const std::string api = std::to_string(apiPort);
    const std::string recv = std::to_string(recvPort);
    // Both held on loopback, without port sharing: the server's wildcard
    // receive bind collides with it as well.
    kz::TCPSocket apiHolder;
    ASSERT_TRUE(apiHolder.create());
    ASSERT_TRUE(apiHolder.listen(tw::test::loopbackAddress("127.0.0.1", apiPort)));
    const int recvHolder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(recvHolder, 0);
    const kz::NetAddress recvAddress = tw::test::loopbackAddress("127.0.0.1", recvPort);
    ASSERT_EQ(::bind(recvHolder, reinterpret_cast<const sockaddr*>(&recvAddress.sockAddr()), sizeof(sockaddr_in)), 0);
    // A server already running: a second one of the same account on one of
    // its ports must not start beside it (on the receive port the two
    // would split each other's datagrams).
    const uint16_t runningRecvPort = tw::test::freePort(SOCK_DGRAM);
    ASSERT_NE(runningRecvPort, 0);
    const std::string runningRecv = std::to_string(runningRecvPort);
    ApiServerProcess running;
    startServer(running, {"--recv-port", runningRecv});
    const std::string runningApi = std::to_string(running.port);

    const std::vector<Refusal> cases = {
        {"API port", {"--api-port", api, "--recv-host", "127.0.0.1", "--recv-port", "0"},
         "Could not start server (API port " + api + ": Address already in use)", 7},
        {"API port on an address", {"--api-host", "127.0.0.1", "--api-port", api, "--recv-port", "0"},
         "Could not start server (API port " + api + " on 127.0.0.1: Address already in use)", 7},
        {"receive port", {"--api-port", "0", "--recv-port", recv},
         "Could not start server (receive port " + recv + ": Address already in use)", 7},
        {"receive port on an address", {"--api-port", "0", "--recv-host", "127.0.0.1", "--recv-port", recv},
         "Could not start server (receive port " + recv + " on 127.0.0.1: Address already in use)", 7},
        {"API port of a running server", {"--api-port", runningApi, "--recv-port", "0"},
         "Could not start server (API port " + runningApi + ": Address already in use)", 7},
        {"receive port of a running server", {"--api-port", "0", "--recv-port", runningRecv},
         "Could not start server (receive port " + runningRecv + ": Address already in use)", 7},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        // Without the suite's default host and port options, so that each
        // case says exactly what it asks for.
        std::vector<std::string> args{"server"};
        for (const std::string& option : tw::e2e::quietServerOptions()) args.push_back(option);
        args.insert(args.end(), refusal.options.begin(), refusal.options.end());
        tw::e2e::RunOptions options;
        options.timeoutMs = 30000;
        const RunResult result = tw::e2e::run(args, options);
        EXPECT_EQ(result.status, refusal.status) << result.err << result.out;
        EXPECT_EQ(commandError(result), refusal.message);
        // The log (standard output here) says it too.
        EXPECT_NE(result.out.find(refusal.message), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Server ready."), std::string::npos);
    }
    ::close(recvHolder);
    running.signal(SIGTERM);
    EXPECT_EQ(running.waitExit(), std::optional<int>(0)) << running.log();
}

// The bounds themselves are accepted: the server comes up and stops.
TEST_F(ServerCommandTest, BoundaryValuesAreAccepted) {
    const fs::path triggers = mDir / "triggers";
    fs::create_directories(triggers);
    const std::vector<std::vector<std::string>> cases = {
        {"--debug-max-blocks-per-transfer", "10"},
        {"--debug-max-blocks-per-transfer", "0"},
        {"--max-cloud-cache-size", "1073741824"},
        {"--max-cloud-cache-download-size", "10485760"},
        {"--persistent-destinations", "false", "--persistent-transfers", "false"},
        {"--api-min-ssl-version", "TLS1.3", "--transfer-min-cipher", "encrypted256", "--default-file-driver", "raw"},
        // The trigger service and its process start and stop with the server.
        {"--trigger-dir", triggers.string(), "--trigger-on-api"},
    };
    for (const std::vector<std::string>& options : cases) {
        SCOPED_TRACE(options[0] + " " + options[1]);
        ApiServerProcess server;
        startServer(server, options);
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitExit(), std::optional<int>(0)) << server.log();
        EXPECT_EQ(processesWith(triggers.string()), 0);
    }
}

// ---------------------------------------------------------------------------
// A running server.

TEST_F(ServerCommandTest, EachStopSignalEndsTheServerWithItsStateSaved) {
    fs::create_directories(stateDir());
    std::string serverUid;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        ApiServerProcess server;
        startServer(server, {"--persistent-state-dir", stateDir().string(), "--superuser", kSuperuser});
        {
            ApiClient client;
            ASSERT_TRUE(connectAsSuperuser(client, server));
            const tw::test::Answer events = client.call("getEventLog");
            EXPECT_TRUE(events.success) << events.text;
            EXPECT_NE(events.text.find("serverStarted"), std::string::npos) << events.text;
            // A restart on the same state directory is the same server.
            const std::string uid = serverUidOf(client.call("getServerInfo"));
            EXPECT_FALSE(uid.empty());
            if (serverUid.empty()) serverUid = uid;
            EXPECT_EQ(uid, serverUid);
        }
        server.signal(number);
        EXPECT_EQ(server.waitExit(), std::optional<int>(0)) << server.log();
        EXPECT_NE(server.log().find("API server stopped."), std::string::npos) << server.log();
        for (const char* name : {"server_state.json", "encryption_state.json"}) {
            EXPECT_EQ(modeOf(stateDir() / name), 0600) << name;
        }
    }
}

// A second server on a directory in use is refused before it writes a byte
// there: not its log, not a transfer log directory, not a state file, not
// even a directory's modification time. The first server keeps its state
// and still saves it on its way out.
TEST_F(ServerCommandTest, ASecondServerOnADirectoryInUseWritesNothingThere) {
    fs::create_directories(stateDir());
    ApiServerProcess first;
    startServer(first, {"--persistent-state-dir", stateDir().string(), "--superuser", kSuperuser});
    std::string serverUid;
    {
        ApiClient client;
        ASSERT_TRUE(connectAsSuperuser(client, first));
        serverUid = serverUidOf(client.call("getServerInfo"));
        ASSERT_FALSE(serverUid.empty());
    }
    const std::map<std::string, std::string> before = snapshotOf(stateDir());

    const RunResult second =
        runServer({"--persistent-state-dir", stateDir().string(), "--log", (stateDir() / "second.log").string(),
                   "--log-transfer-dir", (stateDir() / "transfer-logs").string()});
    EXPECT_EQ(second.status, 1) << second.err << second.out;
    EXPECT_EQ(commandError(second), "Persistent state directory '" + stateDir().string() +
                                        "' is in use by another server (process " + std::to_string(first.pid()) +
                                        ").");
    EXPECT_EQ(snapshotOf(stateDir()), before);

    {
        ApiClient client;
        ASSERT_TRUE(connectAsSuperuser(client, first));
        EXPECT_EQ(serverUidOf(client.call("getServerInfo")), serverUid);
    }
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(), std::optional<int>(0)) << first.log();
    EXPECT_EQ(modeOf(stateDir() / "server_state.json"), 0600);
}

// The directory's lock goes with its server however it ends: after a
// SIGKILL a new server starts on the directory at once, as the same server.
// The trigger process, which may outlast the kill by a moment, must not hold
// it.
TEST_F(ServerCommandTest, AKilledServersDirectoryIsFreeAtOnce) {
    fs::create_directories(stateDir());
    const fs::path triggers = mDir / "triggers";
    fs::create_directory(triggers);
    const std::vector<std::string> options = {"--persistent-state-dir", stateDir().string(), "--superuser",
                                              kSuperuser, "--trigger-dir", triggers.string()};
    std::string serverUid;
    {
        ApiServerProcess killed;
        startServer(killed, options);
        ApiClient client;
        ASSERT_TRUE(connectAsSuperuser(client, killed));
        serverUid = serverUidOf(client.call("getServerInfo"));
        ASSERT_FALSE(serverUid.empty());
        killed.kill();
    }
    ApiServerProcess next;
    startServer(next, options);
    ApiClient client;
    ASSERT_TRUE(connectAsSuperuser(client, next));
    EXPECT_EQ(serverUidOf(client.call("getServerInfo")), serverUid);
    client.close();
    next.signal(SIGTERM);
    EXPECT_EQ(next.waitExit(), std::optional<int>(0)) << next.log();
}

// The API answers on the port that wins and on no other: options from a
// response file (with a byte-order mark and CRLF line ends) win over the
// command line, and the old alias wins over api-port.
TEST_F(ServerCommandTest, TheApiListensOnlyOnThePortThatWins) {
    const uint16_t winner = tw::test::freePort(SOCK_STREAM);
    const uint16_t loser = tw::test::freePort(SOCK_STREAM);
    ASSERT_NE(winner, 0);
    ASSERT_NE(loser, 0);
    const fs::path file = mDir.write("options.txt", "\xEF\xBB\xBF--api-port " + std::to_string(winner) + "\r\n");
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"response file", {"--api-port", std::to_string(loser), "@" + file.string()}},
        {"alias", {"--api-control-port", std::to_string(winner), "--api-port", std::to_string(loser)}},
    };
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        ApiServerProcess server;
        startServer(server, options);
        EXPECT_EQ(server.port, winner);
        ApiClient client;
        EXPECT_TRUE(client.connect(tw::test::loopbackAddress("127.0.0.1", winner)));
        EXPECT_TRUE(client.call("getServerInfo").success);
        client.close();
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const kz::NetAddress other = tw::test::loopbackAddress("127.0.0.1", loser);
        EXPECT_NE(::connect(probe, reinterpret_cast<const sockaddr*>(&other.sockAddr()), sizeof(sockaddr_in)), 0);
        ::close(probe);
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitExit(), std::optional<int>(0));
    }
}

TEST_F(ServerCommandTest, AnInheritedListeningSocketServesTheApi) {
    uint16_t port = 0;
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
    const int fd = listener.systemHandle();
    ApiServerProcess server;
    startServer(server, {"--pre-established-listener", std::to_string(fd)}, {fd});
    listener.close();
    EXPECT_EQ(server.port, port);
    ApiClient client;
    ASSERT_TRUE(client.connect(tw::test::loopbackAddress("127.0.0.1", port)));
    EXPECT_TRUE(client.call("getServerInfo").success);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), std::optional<int>(0));
}

// A descriptor that is not a socket, or one that is not open, is refused
// before anything is served; services already up (here the trigger
// service and its process) are stopped first, so the process ends cleanly.
TEST_F(ServerCommandTest, AnInheritedDescriptorThatIsNoSocketIsRefused) {
    const fs::path triggers = mDir / "triggers";
    fs::create_directories(triggers);
    const int file = ::open(mDir.write("notasocket", "x").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"file as listener", {"--pre-established-listener", std::to_string(file)},
         "Invalid pre-established listen socket."},
        {"file as connection", {"--pre-established-connection", std::to_string(file)},
         "Invalid pre-established connection socket."},
        {"closed listener with triggers", {"--trigger-dir", triggers.string(), "--pre-established-listener", "99"},
         "Invalid pre-established listen socket."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run's child keeps the descriptor: it is not close-on-exec.
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--log", logPath()});
        const RunResult result = runServer(options);
        EXPECT_EQ(result.status, 7) << result.err;
        EXPECT_EQ(commandError(result), c.message);
        const std::string log = tw::test::readFile(logPath());
        EXPECT_EQ(log.find("Signal caught"), std::string::npos) << log;
        EXPECT_EQ(result.err.find("Signal caught"), std::string::npos) << result.err;
        // The trigger process carries the parent's command line.
        EXPECT_EQ(processesWith(triggers.string()), 0);
    }
    ::close(file);
}

// A connection handed over at start-up acts as the server's own account, and
// the server ends when it closes.
TEST_F(ServerCommandTest, APreEstablishedConnectionIsTheServerAccountAndEndsTheServer) {
    uint16_t port = 0;
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
    kz::TCPSocket ours = tw::test::connectFrom(nullptr, tw::test::loopbackAddress("127.0.0.1", port));
    kz::NetAddress peer;
    kz::TCPSocket theirs = listener.accept(&peer);
    ASSERT_TRUE(theirs.isValid());
    const int fd = theirs.systemHandle();
    ApiServerProcess server;
    // Only a superuser may raise itself: the server's account (root) is one.
    startServer(server, {"--pre-established-connection", std::to_string(fd), "--superuser", "root"}, {fd});
    theirs.close();
    ApiClient client;
    ASSERT_TRUE(client.adopt(std::move(ours), false));
    EXPECT_TRUE(client.call("superuser").success);
    client.close();
    EXPECT_EQ(server.waitExit(), std::optional<int>(0)) << server.log();
    EXPECT_NE(server.log().find("API server stopped."), std::string::npos);
}

// ---------------------------------------------------------------------------
// Log file and crash report.

TEST_F(ServerCommandTest, ANewLogFileIsPrivateAndAnExistingOneKeepsItsModeAndIsAppendedTo) {
    // A refusal after the log is opened is enough to write into it.
    const std::vector<std::string> refused = {"--debug-max-blocks-per-transfer", "9"};
    const fs::path fresh = mDir / "fresh.log";
    tw::e2e::RunOptions umask0;
    umask0.umask = 0;
    std::vector<std::string> options = refused;
    options.insert(options.end(), {"--log", fresh.string()});
    EXPECT_EQ(runServer(options, umask0).status, 1);
    EXPECT_EQ(modeOf(fresh), 0600);

    const fs::path existing = mDir.write("existing.log", "earlier line\n", 0644);
    options = refused;
    options.insert(options.end(), {"--log", existing.string(), "--log-level", "9"});
    EXPECT_EQ(runServer(options, umask0).status, 1);
    EXPECT_EQ(modeOf(existing), 0644);
    const std::string text = tw::test::readFile(existing);
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
    EXPECT_NE(text.find("Command-line options: "), std::string::npos) << text;
}

// A log target that cannot seek (a supervisor's pipe on standard output, a
// log shipper's named pipe) is written as it is.
TEST_F(ServerCommandTest, ALogThatCannotSeekIsWrittenAsItIs) {
    // A refusal after the log is opened is enough to write into it.
    const std::vector<std::string> refused = {"--debug-max-blocks-per-transfer", "9", "--log-level", "9"};

    // Standard output on a pipe, through a shell whose pipeline ends in cat
    // (its output is the run's); the server's status goes to standard error.
    {
        std::string command = "{ \"$0\" server";
        std::vector<std::string> options = serverOptions(refused);
        options.insert(options.end(), {"--log", "/dev/stdout"});
        for (const std::string& option : options) command += " '" + option + "'";
        command += "; echo \"status=$?\" >&2; } | cat";
        tw::e2e::RunOptions shell;
        shell.program = "/bin/sh";
        const RunResult result = tw::e2e::run({"-c", command, tw::e2e::tidewheelPath()}, shell);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("status=1\n"), std::string::npos) << result.err;
        EXPECT_NE(result.out.find("Command-line options: "), std::string::npos) << result.out;
    }

    // A named pipe; the test holds it open for reading (and writing, so the
    // server's open does not wait) and reads what it holds afterwards.
    {
        const fs::path fifo = mDir / "log.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::vector<std::string> options = refused;
        options.insert(options.end(), {"--log", fifo.string()});
        const RunResult result = runServer(options);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(commandError(result), "Max blocks per transfer must be at least 10.");
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
        ::close(reader);
        EXPECT_NE(text.find("Command-line options: "), std::string::npos) << text;
    }
}

// The trigger process is forked while the server has no other thread (the
// log writer runs once the log file is open): a fork copies only the
// forking thread, and a lock held by another one would stay held in it.
TEST_F(ServerCommandTest, TheTriggerProcessIsForkedBeforeAnyOtherThread) {
    const fs::path triggers = mDir / "triggers";
    fs::create_directory(triggers);
    ApiServerProcess server;
    const fs::path log = mDir / "own.log";
    ASSERT_TRUE(server.start(serverOptions({"--seam-report-fork-threads", "--trigger-dir", triggers.string(), "--log",
                                            log.string()}),
                             logPath()));
    ASSERT_TRUE(tw::test::waitFor(
        [&] { return tw::test::readFile(log).find("Server ready.") != std::string::npos; }, 60000))
        << server.log() << tw::test::readFile(log);
    const std::string output = server.log();
    const size_t first = output.find("threads at fork: ");
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.substr(first, output.find('\n', first) - first), "threads at fork: 1") << output;
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), std::optional<int>(0)) << server.log();
}

// A crash leaves its report in the log after every line queued before it.
TEST_F(ServerCommandTest, ACrashReportFollowsTheQueuedLogLines) {
    for (const int number : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(number));
        const fs::path log = mDir / ("crash-" + std::to_string(number) + ".log");
        ApiServerProcess server;
        server.program = tw::e2e::tidewheelPath();
        std::vector<std::string> args{"server"};
        const std::vector<std::string> options = serverOptions();
        args.insert(args.end(), options.begin(), options.end());
        startLoggingTo(server, log, args);
        server.signal(number);
        const std::optional<int> status = server.waitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        const std::string text = tw::test::readFile(log);
        const size_t ready = text.find("Server ready.");
        const size_t report = text.find("Signal caught");
        ASSERT_NE(ready, std::string::npos) << text;
        ASSERT_NE(report, std::string::npos) << text;
        EXPECT_LT(ready, report) << text;
    }
}

// ---------------------------------------------------------------------------
// The wait for a network, and stop requests during start-up.

TEST_F(ServerCommandTest, StartUpWaitsForARouteOutOfTheMachine) {
    tw::e2e::NetNamespace ns("twe2ewait");
    ASSERT_TRUE(ns.ok());
    ApiServerProcess server;
    server.netns = ns.name();
    // The probe at its default: only lo, no default route.
    std::vector<std::string> options = {"--disable-telemetry", "--api-host", "127.0.0.1", "--api-port", "0",
                                        "--recv-host", "127.0.0.1", "--recv-port", "0"};
    ASSERT_TRUE(tw::e2e::startServer(server, options, logPath()));
    ASSERT_TRUE(tw::test::waitFor(
        [&] { return server.log().find("Waiting for network to be available...") != std::string::npos; }, 30000))
        << server.log();
    EXPECT_EQ(server.log().find("Server ready."), std::string::npos);
    ASSERT_EQ(ns.exec("ip route add default dev lo"), 0);
    ASSERT_TRUE(server.waitReady()) << server.log();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), std::optional<int>(0)) << server.log();
}

TEST_F(ServerCommandTest, AStopRequestDuringTheNetworkWaitEndsStartUpCleanly) {
    tw::e2e::NetNamespace ns("twe2estop");
    ASSERT_TRUE(ns.ok());
    ApiServerProcess server;
    server.netns = ns.name();
    std::vector<std::string> options = {"--disable-telemetry", "--api-host", "127.0.0.1", "--api-port", "0",
                                        "--recv-host", "127.0.0.1", "--recv-port", "0"};
    ASSERT_TRUE(tw::e2e::startServer(server, options, logPath()));
    ASSERT_TRUE(tw::test::waitFor(
        [&] { return server.log().find("Waiting for network to be available...") != std::string::npos; }, 30000))
        << server.log();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(10000), std::optional<int>(0)) << server.log();
    EXPECT_EQ(server.log().find("Server ready."), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("Signal caught"), std::string::npos) << server.log();
}

// A stop asked for after start-up's last look, while the API manager restores
// what was stored and before its server takes the signals over, still ends
// the server (it ran on until a second signal).
TEST_F(ServerCommandTest, AStopRequestBeforeTheApiServerRunsEndsTheServer) {
    ApiServerProcess server;
    server.program = tw::e2e::seamsPath();
    std::vector<std::string> args{"--seam-stop-before-run", "server"};
    const std::vector<std::string> options = serverOptions();
    args.insert(args.end(), options.begin(), options.end());
    const fs::path log = mDir / "stop.log";
    args.insert(args.end(), {"--log", log.string()});
    ASSERT_TRUE(server.start(args, logPath()));
    EXPECT_EQ(server.waitExit(20000), std::optional<int>(0)) << server.log() << tw::test::readFile(log);
}

// ---------------------------------------------------------------------------
// A late shutdown: the process leaves at once with status 0, and what was
// queued for the log still reaches it.

TEST_F(ServerCommandTest, ALateShutdownExitsWithEveryQueuedLineWritten) {
    const fs::path log = mDir / "late.log";
    ApiServerProcess server;
    server.program = tw::e2e::seamsPath();
    std::vector<std::string> args{"--seam-force-result", "2", "server"};
    const std::vector<std::string> options = serverOptions();
    args.insert(args.end(), options.begin(), options.end());
    startLoggingTo(server, log, args);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), std::optional<int>(0)) << server.log();
    const std::string text = tw::test::readFile(log);
    EXPECT_NE(text.find("API server stopped."), std::string::npos) << text;
    EXPECT_EQ(text.find("Signal caught"), std::string::npos) << text;
}

// The real case: a connection thread still busy after the shutdown's wait.
// The process leaves under it with status 0, no crash from anything torn
// down beneath the thread, and the log written out to the run's last line.
TEST_F(ServerCommandTest, AConnectionThreadHeldPastTheShutdownStillEndsWithZero) {
    const fs::path log = mDir / "held.log";
    ApiServerProcess server;
    server.program = tw::e2e::seamsPath();
    std::vector<std::string> args{"--seam-hold-method", "send.schedulePingAsync", "--seam-hold-ms", "40000", "server"};
    // The run's last line, logged just before it returns, is a debug line.
    const std::vector<std::string> options = serverOptions({"--log-level", "9"});
    args.insert(args.end(), options.begin(), options.end());
    startLoggingTo(server, log, args);
    const std::string text = tw::test::readFile(log);
    const size_t at = text.find("Listening for API connections on 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    const uint16_t port = uint16_t(std::stoul(text.substr(at + 43)));
    ApiClient client;
    ASSERT_TRUE(client.connect(tw::test::loopbackAddress("127.0.0.1", port)));
    ASSERT_TRUE(client.send(R"({"request":"send.schedulePingAsync"})"));
    ASSERT_TRUE(tw::test::waitFor(
        [&] { return server.log().find("holding the connection thread") != std::string::npos; }, 30000));
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(60000), std::optional<int>(0)) << server.log();
    const std::string after = tw::test::readFile(log);
    EXPECT_NE(after.find("Forcibly exiting server since not all API threads shutdown in time."), std::string::npos)
        << after;
    EXPECT_EQ(after.find("Signal caught"), std::string::npos) << after;
}

} // namespace
