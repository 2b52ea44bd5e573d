// Gateway port mapping against a gateway on a test network: two network
// namespaces made here, joined by a veth pair, the client's default route
// through the gateway side. The gateway answers UPnP IGD and NAT-PMP
// (tests/support/igd_responder.py) and prints every request it gets; the
// mapping runs in the igdpprobe program inside the client namespace, since
// the NAT-PMP library finds its gateway in the process's routing table.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <ostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kClientAddress = "10.213.0.2";
constexpr const char* kGatewayAddress = "10.213.0.1";
constexpr uint16_t kInternalPort = 40123;
constexpr uint16_t kExternalPort = 40124;
// Discovery alone may take 8 s (four search types, 2 s each), NAT-PMP up to
// about 4 s more; a loaded machine gets plenty on top.
constexpr int kStepMs = 60'000;

constexpr unsigned kInfoDebug = 16;
constexpr unsigned kWarning = 4;

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process with its standard input from a pipe and its output (both
// streams) read back line by line.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        mPid = fork();
        if (mPid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            execvp(args[0], args.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        mIn = in[1];
        mOut = out[0];
        if (mPid < 0) closeInput();
    }

    ~Child() {
        closeInput();
        if (mPid > 0) {
            int status = 0;
            const bool ended = tw::test::waitFor([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, 15'000);
            if (!ended) {
                kill(mPid, SIGKILL);
                waitpid(mPid, &status, 0);
            }
        }
        if (mOut >= 0) ::close(mOut);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return mPid > 0; }

    // Waits (bounded) for the child to end; its wait status, or -1.
    int wait(int timeoutMs = kStepMs) {
        if (mPid <= 0) return -1;
        int status = 0;
        if (!tw::test::waitFor([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, timeoutMs)) return -1;
        mPid = -1;
        return status;
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (mIn >= 0) (void)!::write(mIn, text.data(), text.size());
    }
    void closeInput() {
        if (mIn >= 0) ::close(mIn);
        mIn = -1;
    }

    // Waits until a line from index `from` on matches; answers its index, or
    // -1 when none came in time or the output ended.
    int waitLine(const std::function<bool(const std::string&)>& match, size_t from = 0, int timeoutMs = kStepMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (size_t i = from; i < mLines.size(); ++i)
                if (match(mLines[i])) return int(i);
            from = mLines.size();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !readSome(int(left))) return -1;
        }
    }
    int waitText(const std::string& text, size_t from = 0, int timeoutMs = kStepMs) {
        return waitLine([&](const std::string& l) { return l == text; }, from, timeoutMs);
    }
    // Reads to the end of the output (after the input was closed).
    void drain() {
        while (readSome(kStepMs)) {
        }
    }

    const std::vector<std::string>& lines() const { return mLines; }
    std::string transcript() const {
        std::string all;
        for (const std::string& l : mLines) all += l + "\n";
        return all;
    }

private:
    // False at the end of output or when nothing came within timeoutMs.
    bool readSome(int timeoutMs) {
        if (mOut < 0) return false;
        pollfd pfd{mOut, POLLIN, 0};
        const int n = poll(&pfd, 1, timeoutMs);
        if (n <= 0) return false;
        char buffer[4096];
        const ssize_t got = ::read(mOut, buffer, sizeof buffer);
        if (got <= 0) {
            ::close(mOut);
            mOut = -1;
            return false;
        }
        mPartial.append(buffer, size_t(got));
        size_t end;
        while ((end = mPartial.find('\n')) != std::string::npos) {
            mLines.push_back(mPartial.substr(0, end));
            mPartial.erase(0, end + 1);
        }
        return true;
    }

    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mPartial;
    std::vector<std::string> mLines;
};

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, '\t')) fields.push_back(field);
    return fields;
}

// One request the gateway printed: kind, name and key=value fields.
struct Request {
    std::string kind;
    std::string name;
    std::map<std::string, std::string> fields;
};

std::vector<Request> requests(const Child& gateway, const std::string& kind, const std::string& name) {
    std::vector<Request> found;
    for (const std::string& line : gateway.lines()) {
        const std::vector<std::string> f = split(line);
        if (f.size() < 2 || f[0] != kind || f[1] != name) continue;
        Request r{f[0], f[1], {}};
        for (size_t i = 2; i < f.size(); ++i) {
            const size_t eq = f[i].find('=');
            if (eq != std::string::npos) r.fields[f[i].substr(0, eq)] = f[i].substr(eq + 1);
        }
        found.push_back(r);
    }
    return found;
}

// The SOAP actions the gateway was asked for, in order.
std::vector<std::string> soapActions(const Child& gateway) {
    std::vector<std::string> actions;
    for (const std::string& line : gateway.lines()) {
        const std::vector<std::string> f = split(line);
        if (f.size() >= 2 && f[0] == "soap") actions.push_back(f[1]);
    }
    return actions;
}

std::string logLine(unsigned channel, const std::string& text) {
    return "log\t" + std::to_string(channel) + "\t" + text;
}

// The probe's log texts on one channel, in order.
std::vector<std::string> logTexts(const Child& probe, unsigned channel) {
    std::vector<std::string> texts;
    const std::string prefix = "log\t" + std::to_string(channel) + "\t";
    for (const std::string& line : probe.lines())
        if (line.rfind(prefix, 0) == 0) texts.push_back(line.substr(prefix.size()));
    return texts;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    for (const std::string& t : texts)
        if (t == text) return true;
    return false;
}

// Counts the gateway's requests of one kind and name once they reach n.
bool waitRequests(Child& gateway, const std::string& kind, const std::string& name, size_t n) {
    return gateway.waitLine([&](const std::string&) { return requests(gateway, kind, name).size() >= n; }) >= 0 ||
           requests(gateway, kind, name).size() >= n;
}

class IGDPGateway : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root; gateway tests skipped";
        static std::atomic<int> counter{0};
        const std::string base = "twigdp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        mClient = base + "-c";
        mGateway = base + "-g";
        mLoopOnly = base + "-l";
        if (!run("ip netns add " + mClient)) {
            mClient.clear();
            GTEST_SKIP() << "cannot create a network namespace (ip netns add); gateway tests skipped";
        }
        ASSERT_TRUE(run("ip netns add " + mGateway)) << "ip netns add " << mGateway;
        ASSERT_TRUE(run("ip netns add " + mLoopOnly));
        const std::vector<std::string> setup = {
            "ip -n " + mClient + " link add vc type veth peer name vg netns " + mGateway,
            "ip -n " + mClient + " addr add " + kClientAddress + "/24 dev vc",
            "ip -n " + mGateway + " addr add " + kGatewayAddress + "/24 dev vg",
            "ip -n " + mClient + " link set lo up",
            "ip -n " + mGateway + " link set lo up",
            "ip -n " + mLoopOnly + " link set lo up",
            "ip -n " + mClient + " link set vc up",
            "ip -n " + mGateway + " link set vg up",
            "ip -n " + mClient + " route add default via " + kGatewayAddress,
        };
        for (const std::string& command : setup) ASSERT_TRUE(run(command)) << command;
    }

    void TearDown() override {
        // Children first: a namespace outlives its deletion while a process
        // is still inside.
        mProbe.reset();
        mResponder.reset();
        for (const std::string& ns : {mClient, mGateway, mLoopOnly})
            if (!ns.empty()) run("ip netns del " + ns);
    }

    // The gateway with the responder's options; waits until it listens.
    Child& startGateway(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"ip", "netns", "exec", mGateway, tw::test::pythonProgram(),
                                         std::string(TW_TEST_SUPPORT_DIR) + "/igd_responder.py", "--address",
                                         kGatewayAddress};
        argv.insert(argv.end(), options.begin(), options.end());
        mResponder = std::make_unique<Child>(argv);
        EXPECT_GE(mResponder->waitText("ready\tready"), 0) << mResponder->transcript();
        return *mResponder;
    }

    Child& startProbe(const std::string& ns, const std::string& localAddress, int intervalMs = -1) {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns, tw::test::testProgram("igdpprobe"),
                                         localAddress, std::to_string(kInternalPort),
                                         std::to_string(kExternalPort)};
        if (intervalMs >= 0) argv.push_back(std::to_string(intervalMs));
        mProbe = std::make_unique<Child>(argv);
        EXPECT_GE(mProbe->waitText("started\t1"), 0) << mProbe->transcript();
        return *mProbe;
    }

    // Sends a command and answers the probe's reply line.
    std::string ask(const std::string& command, const std::string& replyPrefix) {
        const size_t from = mProbe->lines().size();
        mProbe->send(command);
        const int at = mProbe->waitLine([&](const std::string& l) { return l.rfind(replyPrefix, 0) == 0; }, from);
        return at < 0 ? std::string() : mProbe->lines()[size_t(at)];
    }

    // Destroys the IGDP, waits until the probe says so and ends cleanly
    // (under a sanitizer a leak or error would change its exit status).
    void quitProbe() {
        mProbe->send("quit");
        EXPECT_GE(mProbe->waitText("done"), 0) << mProbe->transcript();
        mProbe->closeInput();
        mProbe->drain();
        EXPECT_EQ(mProbe->wait(), 0) << mProbe->transcript();
    }

    // Ends the gateway; every request it received is in its lines then.
    void stopGateway() {
        mResponder->closeInput();
        mResponder->drain();
    }

    std::string mClient;
    std::string mGateway;
    std::string mLoopOnly;
    std::unique_ptr<Child> mResponder;
    std::unique_ptr<Child> mProbe;
};

void expectMappingRequest(const Request& r) {
    EXPECT_EQ(r.fields.at("NewExternalPort"), std::to_string(kExternalPort));
    EXPECT_EQ(r.fields.at("NewInternalPort"), std::to_string(kInternalPort));
    EXPECT_EQ(r.fields.at("NewInternalClient"), kClientAddress);
    EXPECT_EQ(r.fields.at("NewProtocol"), "UDP");
    EXPECT_EQ(r.fields.at("NewPortMappingDescription"), "tidewheel");
    EXPECT_EQ(r.fields.at("NewLeaseDuration"), "0");
    EXPECT_EQ(r.fields.at("NewRemoteHost"), "");
}

TEST_F(IGDPGateway, UPnPMapsAtTheFirstUpdateAndUnmapsAtDestruction) {
    // NAT-PMP answers too: UPnP is tried first and wins.
    Child& gateway = startGateway({"--upnp", "--natpmp", "answer"});
    Child& probe = startProbe(mClient, kClientAddress);

    ASSERT_GE(probe.waitText(logLine(kInfoDebug, "(UPnP) UDP port mapping updated.")), 0) << probe.transcript();
    EXPECT_EQ(ask("mode", "mode\t"), "mode\t1");
    ASSERT_TRUE(waitRequests(gateway, "soap", "AddPortMapping", 1)) << gateway.transcript();
    std::vector<Request> adds = requests(gateway, "soap", "AddPortMapping");
    ASSERT_EQ(adds.size(), 1u);
    expectMappingRequest(adds[0]);

    // The next update renews the same mapping.
    probe.send("interrupt");
    ASSERT_TRUE(waitRequests(gateway, "soap", "AddPortMapping", 2)) << gateway.transcript();

    quitProbe();
    stopGateway();
    adds = requests(gateway, "soap", "AddPortMapping");
    ASSERT_EQ(adds.size(), 2u);
    expectMappingRequest(adds[1]);
    const std::vector<Request> deletes = requests(gateway, "soap", "DeletePortMapping");
    ASSERT_EQ(deletes.size(), 1u) << gateway.transcript();
    EXPECT_EQ(deletes[0].fields.at("NewExternalPort"), std::to_string(kExternalPort));
    EXPECT_EQ(deletes[0].fields.at("NewProtocol"), "UDP");
    EXPECT_EQ(deletes[0].fields.at("NewRemoteHost"), "");
    // Each update asks for the external address before it adds the mapping
    // (the library's own check of the gateway asks earlier, too).
    const std::vector<std::string> tail = {"GetExternalIPAddress", "AddPortMapping", "GetExternalIPAddress",
                                           "AddPortMapping", "DeletePortMapping"};
    const std::vector<std::string> actions = soapActions(gateway);
    ASSERT_GE(actions.size(), tail.size()) << gateway.transcript();
    EXPECT_EQ(std::vector<std::string>(actions.end() - long(tail.size()), actions.end()), tail)
        << gateway.transcript();
    EXPECT_TRUE(requests(gateway, "natpmp", "publicaddress").empty());
    EXPECT_TRUE(requests(gateway, "natpmp", "map").empty());

    // Discovery searches for gateways first, for 2 s, two hops far.
    const std::vector<Request> searches = requests(gateway, "ssdp", "M-SEARCH");
    ASSERT_FALSE(searches.empty());
    EXPECT_EQ(searches[0].fields.at("st"), "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
    EXPECT_EQ(searches[0].fields.at("mx"), "2");
    EXPECT_EQ(searches[0].fields.at("ttl"), "2");

    const std::vector<std::string> debug = logTexts(probe, kInfoDebug);
    for (const char* text : {"(UPnP) init.", "(UPnP) ready."}) EXPECT_TRUE(contains(debug, text)) << text;
    EXPECT_TRUE(logTexts(probe, kWarning).empty()) << probe.transcript();
}

TEST_F(IGDPGateway, NatPmpOnlyAsksFor3600SecondsAtEveryUpdate) {
    Child& gateway = startGateway({"--natpmp", "answer"});
    Child& probe = startProbe(mClient, kClientAddress);

    ASSERT_GE(probe.waitText(logLine(kInfoDebug, "(NAT-PMP) UDP port mapping updated.")), 0) << probe.transcript();
    EXPECT_EQ(ask("mode", "mode\t"), "mode\t2");
    // Two interrupts stand for two five-minute periods.
    for (size_t expected = 2; expected <= 3; ++expected) {
        probe.send("interrupt");
        ASSERT_TRUE(waitRequests(gateway, "natpmp", "map", expected)) << gateway.transcript();
    }
    quitProbe();
    stopGateway();

    EXPECT_EQ(requests(gateway, "natpmp", "publicaddress").size(), 1u);
    // One request per update, none at destruction: the mapping lapses.
    const std::vector<Request> maps = requests(gateway, "natpmp", "map");
    ASSERT_EQ(maps.size(), 3u) << gateway.transcript();
    for (const Request& r : maps) {
        EXPECT_EQ(r.fields.at("version"), "0");
        EXPECT_EQ(r.fields.at("protocol"), "udp");
        EXPECT_EQ(r.fields.at("internal"), std::to_string(kInternalPort));
        EXPECT_EQ(r.fields.at("external"), std::to_string(kExternalPort));
        EXPECT_EQ(r.fields.at("lifetime"), "3600");
    }
    const std::vector<std::string> debug = logTexts(probe, kInfoDebug);
    for (const char* text : {"(UPnP) init.", "(UPnP) no devices found.", "(NAT-PMP) init.", "(NAT-PMP) ready."})
        EXPECT_TRUE(contains(debug, text)) << text;
    EXPECT_TRUE(logTexts(probe, kWarning).empty()) << probe.transcript();
}

// With the link down the mapping request cannot be sent; the next update
// after the link is back sends it again.
TEST_F(IGDPGateway, UnsentNatPmpRequestIsRetriedAtTheNextUpdate) {
    Child& gateway = startGateway({"--natpmp", "answer"});
    Child& probe = startProbe(mClient, kClientAddress);
    ASSERT_GE(probe.waitText(logLine(kInfoDebug, "(NAT-PMP) UDP port mapping updated.")), 0) << probe.transcript();
    ASSERT_TRUE(waitRequests(gateway, "natpmp", "map", 1)) << gateway.transcript();

    ASSERT_TRUE(run("ip -n " + mClient + " link set vc down"));
    probe.send("interrupt");
    ASSERT_GE(probe.waitText(logLine(kWarning, "Failed to update NAT-PMP. Will try again.")), 0)
        << probe.transcript();
    const std::vector<std::string> debug = logTexts(probe, kInfoDebug);
    EXPECT_TRUE(contains(debug, "(NAT-PMP) request new port mapping result=-10.")) << probe.transcript();

    ASSERT_TRUE(run("ip -n " + mClient + " link set vc up"));
    ASSERT_TRUE(run("ip -n " + mClient + " route replace default via " + kGatewayAddress));
    const size_t from = probe.lines().size();
    probe.send("interrupt");
    ASSERT_GE(probe.waitText(logLine(kInfoDebug, "(NAT-PMP) UDP port mapping updated."), from), 0)
        << probe.transcript();
    ASSERT_TRUE(waitRequests(gateway, "natpmp", "map", 2)) << gateway.transcript();
    quitProbe();
    stopGateway();
    EXPECT_EQ(requests(gateway, "natpmp", "map").size(), 2u) << gateway.transcript();
}

TEST_F(IGDPGateway, RefusedUPnPMappingIsRetriedAtTheNextUpdate) {
    Child& gateway = startGateway({"--upnp", "--refuse-add"});
    // A short period, so that the retry comes by itself.
    Child& probe = startProbe(mClient, kClientAddress, 100);

    ASSERT_GE(probe.waitText(logLine(kWarning, "Failed to update UPnP. Will try again.")), 0) << probe.transcript();
    ASSERT_TRUE(waitRequests(gateway, "soap", "AddPortMapping", 2)) << gateway.transcript();
    EXPECT_TRUE(contains(logTexts(probe, kInfoDebug), "(UPnP) add port mapping result=718"));
    EXPECT_EQ(ask("mode", "mode\t"), "mode\t1");
    quitProbe();
    stopGateway();
    // Nothing was mapped, so nothing is deleted.
    EXPECT_TRUE(requests(gateway, "soap", "DeletePortMapping").empty()) << gateway.transcript();
}

// Gateways that map nothing: the init step gives up, releases everything,
// and the owner runs on without a mapping.
struct InitFailure {
    const char* name;
    bool loopbackOnly;                  // no network but loopback
    std::vector<std::string> responder; // empty: no gateway program at all
    const char* natPmpText;             // the NAT-PMP step's last text
};

void PrintTo(const InitFailure& c, std::ostream* os) {
    *os << c.name;
}

class IGDPInitFailure : public IGDPGateway, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(IGDPInitFailure, LogsAndEndsTheServiceWhileTheOwnerRunsOn) {
    const InitFailure& c = GetParam();
    if (!c.responder.empty()) startGateway(c.responder);
    Child& probe = c.loopbackOnly ? startProbe(mLoopOnly, "127.0.0.1") : startProbe(mClient, kClientAddress);

    ASSERT_GE(probe.waitText(logLine(kWarning, "Failed to initialize NAT traversal.")), 0) << probe.transcript();
    // The service thread ends; the owner goes on answering.
    std::string threads;
    EXPECT_TRUE(tw::test::waitFor([&] { return (threads = ask("threads", "threads\t")) == "threads\t0"; }))
        << threads;
    EXPECT_EQ(ask("mode", "mode\t"), "mode\t0");
    quitProbe();

    const std::vector<std::string> debug = logTexts(probe, kInfoDebug);
    for (const char* text : {"(UPnP) init.", "(UPnP) no devices found.", "(NAT-PMP) init."})
        EXPECT_TRUE(contains(debug, text)) << text << "\n" << probe.transcript();
    EXPECT_TRUE(contains(debug, c.natPmpText)) << c.natPmpText << "\n" << probe.transcript();
    const std::vector<std::string> warnings = logTexts(probe, kWarning);
    EXPECT_EQ(warnings.size(), 1u) << probe.transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Gateways, IGDPInitFailure,
    ::testing::Values(InitFailure{"LoopbackOnly", true, {}, "(NAT-PMP) could not init; result=-3."},
                      InitFailure{"SilentGateway", false, {"--natpmp", "silent"}, "(NAT-PMP) result=-100."},
                      InitFailure{"RefusingGateway", false, {"--natpmp", "refuse"}, "(NAT-PMP) result=-51."}),
    [](const ::testing::TestParamInfo<InitFailure>& param) { return std::string(param.param.name); });

} // namespace
