// Installing a method handler from a library above the API manager.
// Installing is process-wide and the child below starts the alarm thread,
// so this lives in a binary of its own: no other test of the process may
// have started threads (or the alarm manager) before the fork.
#include "server/api/apimanager.h"

#include "arch/Alarm.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/EtcSandboxTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace {

using kz::APIManager;
using kz::APIServer;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    kz::initUser("", {}, {});
    return std::string();
}));

// Installing is process-wide, so it is tried in a child process, which sets
// up what it needs itself: the parent starts no thread before the fork.
TEST(APIManagerInstallTest, AnInstalledHandlerServesItsMethodAndItsSecondName) {
    const tw::test::ChildResult result = tw::test::runInChild(
        [] {
            signal(SIGPIPE, SIG_IGN);
            kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
            kz::initAlarm();
            const APIManager::MethodHandler handler = [](APIManager& manager, const APIManager::InputParams&,
                                                         APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
                out.message = "installed";
                out.result.Uint64(manager.instanceId());
                return true;
            };
            const std::vector<std::string> notImplementedBefore = APIManager::notImplementedMethodNames();
            if (!APIManager::installMethodHandler("getIdleReceiverPortAsync", handler)) return 10;
            if (APIManager::installMethodHandler("recv.getIdlePortAsync", handler)) return 11;
            std::vector<std::string> expected = notImplementedBefore;
            std::erase(expected, "getIdleReceiverPortAsync");
            std::erase(expected, "recv.getIdlePortAsync");
            if (APIManager::notImplementedMethodNames() != expected) return 12;

            APIManager manager(APIManager::EncryptionAvailable, 77);
            APIServer::SSLCertParams params;
            params.allowGenerate = true;
            // Listening before run: clients wait in the backlog until it serves.
            uint16_t port = 0;
            kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
            std::thread runner([&] {
                static_cast<APIServer&>(manager).run(params, std::move(listener), kz::TCPSocket(), {});
            });
            int code = 0;
            {
                tw::test::EchoClient client;
                if (!client.connect(tw::test::loopbackAddress("127.0.0.1", port))) code = 14;
                for (const char* name : {"getIdleReceiverPortAsync", "recv.getIdlePortAsync"}) {
                    std::string response;
                    if (code == 0 && !client.exchange(std::string(R"({"request":")") + name + R"("})", &response))
                        code = 15;
                    if (code == 0 && response.find("\"message\": \"installed\"") == std::string::npos) code = 16;
                    if (code == 0 && response.find("\"return\": 77") == std::string::npos) code = 17;
                }
                client.close();
            }
            manager.shutdown();
            runner.join();
            return code;
        },
        60000);
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

} // namespace
