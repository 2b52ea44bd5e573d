// The relay_server command of the real executable: where it listens, that it
// carries a relay client's datagrams, how a signal ends it, its refusals and
// its log file. Every relay that binds runs in a network namespace of its
// own, since it listens on 0.0.0.0.
#include "tests/e2e/e2esupport.h"

#include "arch/NetAddress.h"
#include "arch/Socket.h"
#include "server/transport/qivsocket.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tw::e2e::NetNamespace;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;
using tw::test::ApiServerProcess;
using tw::test::TempDir;
using tw::test::waitFor;

std::string listeningLine(int port) {
    return "Listening for server connections on 0.0.0.0:" + std::to_string(port);
}

// Starts `tidewheel relay_server <args>` in the namespace; its standard
// output and error go to log.
bool startRelay(ApiServerProcess& relay, const NetNamespace& ns, const std::vector<std::string>& args,
                const std::string& log) {
    relay.program = tw::e2e::tidewheelPath();
    relay.netns = ns.name();
    std::vector<std::string> all{"relay_server"};
    all.insert(all.end(), args.begin(), args.end());
    return relay.start(all, log);
}

bool fileContains(const std::string& path, const std::string& needle) {
    return tw::test::readFile(path).find(needle) != std::string::npos;
}

// In a child that has entered the namespace: a relay-mode socket sends a
// datagram through the relay at 127.0.0.1:port to a plain socket, which
// answers through the tunnel. 0 when both arrive intact.
int exchangeThroughRelay(const std::string& netns, int port) {
    const int nsFd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) return 10;
    const kz::NetAddress loopback(0x7F000001, 0, kz::NetAddress::kHostOrder);
    kz::QivSocket receiver;
    if (!receiver.bind(loopback)) return 11;
    kz::QivSocket sender;
    sender.restrictDestination(receiver.boundAddress());
    sender.setRelay(kz::NetAddress(0x7F000001, static_cast<unsigned short>(port), kz::NetAddress::kHostOrder));
    if (!sender.bind(kz::NetAddress(0, 0, kz::NetAddress::kHostOrder))) return 12;

    const std::string hello(1200, 'h');
    // The socket says would-block until its relay connection is up.
    if (!waitFor([&] {
            sender.pollRecv(0);
            return sender.send(hello.data(), hello.size()) == static_cast<int64_t>(hello.size());
        }))
        return 13;
    char buffer[1500];
    kz::NetAddress tunnel;
    int64_t got = -1;
    if (!waitFor([&] {
            receiver.pollRecv(10);
            return (got = receiver.recv(buffer, &tunnel, nullptr)) > 0;
        }))
        return 14;
    if (std::string(buffer, size_t(got)) != hello) return 15;

    const std::string reply = "through the relay and back";
    if (receiver.send(reply.data(), reply.size(), tunnel) != static_cast<int64_t>(reply.size())) return 16;
    kz::NetAddress from;
    if (!waitFor([&] {
            sender.pollRecv(10);
            return (got = sender.recv(buffer, &from, nullptr)) > 0;
        }))
        return 17;
    if (std::string(buffer, size_t(got)) != reply) return 18;
    if (!(from == receiver.boundAddress())) return 19;
    return 0;
}

} // namespace

TEST(Relay, CarriesDatagramsUntilASignalEndsIt) {
    NetNamespace ns("twrel");
    ASSERT_TRUE(ns.ok());
    TempDir dir;
    const std::string log = (dir / "relay.out").string();
    const int port = 9123;
    ApiServerProcess relay;
    ASSERT_TRUE(startRelay(relay, ns, {"--control-port", std::to_string(port)}, log));
    ASSERT_TRUE(waitFor([&] { return relay.log().find(listeningLine(port)) != std::string::npos; }, 30000))
        << relay.log();

    const tw::test::ChildResult exchange = tw::test::runInChild([&] { return exchangeThroughRelay(ns.name(), port); });
    EXPECT_TRUE(exchange.exited());
    EXPECT_EQ(exchange.exitCode(), 0) << exchange.output;

    // No handler of its own: the signal's default action ends the relay.
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(30000), 128 + SIGTERM) << relay.log();
}

TEST(Relay, ListensOnTheGivenOrDefaultPort) {
    TempDir dir;
    const std::string responseFile = dir.write("relay.rsp", "\xEF\xBB\xBF--control-port 9300\r\n").string();
    const struct {
        std::vector<std::string> args;
        int port;
    } cases[] = {
        {{}, 8887},
        {{"--control-port", "65535"}, 65535},
        {{"--control-port=0"}, 0},
        // The response file's value wins over the command line's.
        {{"--control-port", "9200", "@" + responseFile}, 9300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        NetNamespace ns("twrel");
        ASSERT_TRUE(ns.ok());
        ApiServerProcess relay;
        ASSERT_TRUE(startRelay(relay, ns, c.args, (dir / "relay.out").string()));
        EXPECT_TRUE(waitFor([&] { return relay.log().find(listeningLine(c.port)) != std::string::npos; }, 30000))
            << relay.log();
        relay.signal(SIGTERM);
        EXPECT_EQ(relay.waitExit(30000), 128 + SIGTERM) << relay.log();
    }
}

TEST(Relay, RefusesWhatItCannotRunWith) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string err;
        int status;
    } cases[] = {
        {{"--control-port", "65536"}, "TideWheel command error: Invalid port: 65536\n\n", 1},
        {{"--control-port", "-1"}, "TideWheel command error: Invalid port: -1\n\n", 1},
        {{"--control-port", "port"}, "TideWheel command error: the argument ('port') for option", 1},
        {{"stray"}, "TideWheel command error: too many positional options", 1},
        {{"--api-port", "1"}, "TideWheel command error: unrecognised option '--api-port'", 1},
        {{"@/nonexistent/relay.rsp"}, "TideWheel command error: Failed to open response file /nonexistent/relay.rsp\n\n",
         4},
        {{"--log", "/nonexistent/relay.log"}, "TideWheel command error: Failed to open log file /nonexistent/relay.log\n\n",
         6},
        // The log file is opened before the port is checked.
        {{"--control-port", "65536", "--log", "/nonexistent/relay.log"},
         "TideWheel command error: Failed to open log file /nonexistent/relay.log\n\n", 6},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"relay_server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const RunResult result = tw::e2e::run(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
        // An error that escapes the command is not followed by the usage.
        EXPECT_EQ(result.out.find("tidewheel relay_server [options]"), std::string::npos) << result.out;
    }
}

TEST(Relay, APortItCannotBindIsReported) {
    NetNamespace ns("twrel");
    ASSERT_TRUE(ns.ok());
    // A copy the nobody account can run wherever the build tree lives.
    TempDir dir;
    const boost::filesystem::path program = dir / "tidewheel";
    boost::filesystem::copy_file(tw::e2e::tidewheelPath(), program);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(program.c_str(), 0755);
    // Port 80 needs privileges that the nobody account does not have.
    RunOptions options;
    options.netns = ns.name();
    options.program = "/usr/bin/setpriv";
    const RunResult result = tw::e2e::run(
        {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program.string(), "relay_server", "--control-port", "80"},
        options);
    EXPECT_EQ(result.status, 7) << result.out << result.err;
    EXPECT_EQ(result.err, "TideWheel command error: Could not start relay server (port 80: Permission denied)\n\n");
}

TEST(Relay, APortInUseIsNamedWithTheReason) {
    NetNamespace ns("twrel");
    ASSERT_TRUE(ns.ok());
    const int port = 8887;
    // A child in the namespace holds the port on every address and says so
    // through the pipe before the relay is started.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int nsFd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) _exit(10);
        kz::TCPSocket socket;
        if (!socket.create() || !socket.listen(kz::NetAddress(0, port, kz::NetAddress::kHostOrder))) _exit(11);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) _exit(12);
        ::pause();
        _exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool held = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (held) {
        RunOptions options;
        options.netns = ns.name();
        const RunResult result = tw::e2e::run({"relay_server", "--control-port", std::to_string(port)}, options);
        EXPECT_EQ(result.status, 7) << result.out << result.err;
        EXPECT_EQ(result.err,
                  "TideWheel command error: Could not start relay server (port 8887: Address already in use)\n\n");
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(held) << "the child could not hold the port";
}

TEST(Relay, LogFileIsCreatedPrivateOrAppendedToAsItIs) {
    const struct {
        const char* what;
        bool exists;
        int expectedMode;
    } cases[] = {
        {"a new file is private even under umask 0", false, 0600},
        {"an existing file keeps its mode and its lines", true, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NetNamespace ns("twrel");
        ASSERT_TRUE(ns.ok());
        TempDir dir;
        const std::string logFile = (dir / "relay.log").string();
        if (c.exists) {
            dir.write("relay.log", "an earlier line\n", 0644);
            ::chmod(logFile.c_str(), 0644);
        }
        ApiServerProcess relay;
        // The relay inherits the umask at its start.
        const mode_t saved = ::umask(0);
        const bool started = startRelay(relay, ns, {"--control-port", "9400", "--log", logFile},
                                        (dir / "relay.out").string());
        ::umask(saved);
        ASSERT_TRUE(started);
        EXPECT_TRUE(waitFor([&] { return fileContains(logFile, listeningLine(9400)); }, 30000)) << relay.log();
        relay.signal(SIGTERM);
        EXPECT_EQ(relay.waitExit(30000), 128 + SIGTERM);

        struct stat status {};
        ASSERT_EQ(::stat(logFile.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode_t(c.expectedMode));
        const std::string text = tw::test::readFile(logFile);
        if (c.exists) {
            EXPECT_EQ(text.rfind("an earlier line\n", 0), 0u) << text;
        }
        // Everything went to the file, nothing to standard output.
        EXPECT_EQ(relay.log().find("Listening for server connections"), std::string::npos) << relay.log();
    }
}
