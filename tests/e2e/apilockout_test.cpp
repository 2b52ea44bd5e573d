// Clients that misbehave lock nobody else out of the real server: silent
// connections, however many, never keep a new client from being answered,
// and a client guessing passwords slows only its own connection. Every
// server runs inside the private /etc copy.

#include "tests/e2e/e2esupport.h"
#include "tests/server/api/apiconnsupport.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include "server/apitransport/apisecuritycontext.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using tw::test::ApiClient;
using tw::test::ApiServerProcess;
using tw::test::EtcSandbox;

namespace {

const char kGuessed[] = "twlockguessed";
const char kGuessedPassword[] = "lock-Guessed-pw1";
const char kOtherPassword[] = "lock-Other-pw1";
constexpr int kOtherUsers = 3;

std::string otherUser(int i) {
    return "twlockother" + std::to_string(i);
}

// PAM's delay after a failed password, far longer than any wait of these
// tests: a login that had to wait behind it could not pass them.
constexpr unsigned kFailDelayUs = 120'000'000;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    EtcSandbox::addUser(kGuessed, kGuessedPassword);
    for (int i = 0; i < kOtherUsers; ++i) EtcSandbox::addUser(otherUser(i), kOtherPassword);
    // The service the server uses when the file exists (it writes one only
    // when it is missing): the system's login stack behind a long delay.
    std::ofstream service("/etc/pam.d/tidewheel", std::ios::trunc);
    service << "auth\t\toptional\tpam_faildelay.so delay=" << kFailDelayUs << "\n"
            << "auth\t\tinclude\t\tcommon-auth\n"
            << "account\t\tinclude\t\tcommon-account\n";
    return service ? std::string() : std::string("cannot write the PAM service file");
}));

class LockoutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    }
    static void TearDownTestSuite() { kz::APISecurityContext::term(); }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        std::vector<std::string> options = tw::e2e::quietServerOptions();
        options.insert(options.end(), {"--recv-host", "127.0.0.1", "--recv-port", "0", "--api-port", "0",
                                       "--api-host", "127.0.0.1"});
        ASSERT_TRUE(tw::e2e::startServer(mServer, options, (mDir / "server.log").string()));
        ASSERT_TRUE(mServer.waitReady()) << mServer.log();
        mAddress = tw::test::loopbackAddress("127.0.0.1", mServer.port);
    }

    tw::test::TempDir mDir;
    ApiServerProcess mServer;
    kz::NetAddress mAddress;
};

// 300 connections that never send anything, each opened again as soon as
// the server closes it, and a new client is still answered.
TEST_F(LockoutTest, SilentConnectionsNeverKeepANewClientOut) {
    constexpr size_t kSilent = 300;
    std::atomic<bool> stop{false};
    std::atomic<size_t> open{0};
    std::thread holder([&] {
        std::vector<kz::TCPSocket> sockets(kSilent);
        while (!stop.load()) {
            std::vector<pollfd> fds;
            size_t count = 0;
            for (kz::TCPSocket& socket : sockets) {
                if (!socket.isValid()) {
                    try {
                        socket = tw::test::connectFrom(nullptr, mAddress);
                    } catch (const std::exception&) {
                        // Tried again on the next round.
                    }
                }
                if (socket.isValid()) ++count;
                fds.push_back({socket.systemHandle(), POLLIN, 0});
            }
            open = count;
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            // Readable means closed by the server: nothing is ever sent.
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents) sockets[i].close();
        }
    });
    ASSERT_TRUE(tw::test::waitFor([&] { return open.load() == kSilent; }, 30000));

    // The client may be pushed out itself by the silent ones coming back;
    // it tries again until it is answered, within a bound.
    bool answered = false;
    std::string lastAnswer;
    tw::test::waitFor(
        [&] {
            try {
                ApiClient client;
                if (!client.connect(mAddress)) return false;
                const tw::test::Answer info = client.call("getServerInfo");
                lastAnswer = info.text;
                answered = info.received && info.success;
            } catch (const std::exception& error) {
                lastAnswer = error.what();
            }
            return answered;
        },
        30000);
    stop = true;
    holder.join();
    EXPECT_TRUE(answered) << lastAnswer << mServer.log();
}

// While one client keeps sending wrong passwords, other users log in: the
// delay after each failure falls on the guessing connection alone.
TEST_F(LockoutTest, WrongPasswordsDelayOnlyTheirOwnConnection) {
    std::atomic<bool> stop{false};
    std::atomic<bool> guessing{false};
    std::thread guesser([&] {
        ApiClient client;
        try {
            if (!client.connect(mAddress)) return;
        } catch (const std::exception&) {
            return;
        }
        for (int attempt = 0; !stop.load(); ++attempt) {
            const tw::test::Answer queued = client.call(
                "authAsync", R"({"userName":")" + std::string(kGuessed) + R"(","password":"wrong-)" +
                                 std::to_string(attempt) + "\"}");
            if (!queued.received) return;
            guessing = true;
            // Answered once the failure's delay is over, or never: the
            // server is stopped under it at the end.
            if (!client.call("getRequestResult", "{\"requestId\":" + std::to_string(queued.requestId()) + "}")
                     .received)
                return;
        }
    });
    ASSERT_TRUE(tw::test::waitFor([&] { return guessing.load(); }, 30000));

    // Each user's first login runs PAM, while the guess is in its delay.
    std::mutex resultsMutex;
    std::vector<std::string> failures;
    std::atomic<int> done{0};
    std::thread others([&] {
        for (int i = 0; i < kOtherUsers; ++i) {
            ApiClient client;
            tw::test::Answer answer;
            try {
                if (client.connect(mAddress)) answer = client.login(otherUser(i), kOtherPassword);
            } catch (const std::exception& error) {
                answer.text = error.what();
            }
            if (!answer.success) {
                std::lock_guard<std::mutex> lock(resultsMutex);
                failures.push_back(otherUser(i) + ": " + answer.text);
            }
            ++done;
        }
    });
    // Far below the failure's delay: a login made to wait behind it would
    // not be done.
    EXPECT_TRUE(tw::test::waitFor([&] { return done.load() == kOtherUsers; }, 30000))
        << done.load() << " of " << kOtherUsers << " logins done";
    // The server goes first: whatever still waits on it ends with it.
    stop = true;
    mServer.kill();
    others.join();
    guesser.join();
    std::lock_guard<std::mutex> lock(resultsMutex);
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

} // namespace
