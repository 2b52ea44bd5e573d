// Many connections at once on one server: listing, changing files and user
// data, logging in by name and by token, and leaving in the middle of a
// long listing. The point is what the sanitizer builds see (races, leaks,
// use after free in the server child); the test itself checks that every
// answer is a proper one and that the server still serves and stops
// cleanly afterwards.

#include "tests/server/methods/methodserver.h"
#include "tests/server/methods/transfersupport.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twcc"));

class ConcurrentMethodsTest : public tw::test::ApiServingSuite {};

constexpr int kRounds = 15;

// The result of a queued request, or the refusal of the request itself.
Answer finished(ApiClient& client, const Answer& queued) {
    if (!queued.success) return queued;
    return requestResult(client, queued);
}

TEST_F(ConcurrentMethodsTest, ListingChangingAndLoggingInAtOnce) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.prepareTokenRoles());

    // A tree the owner may list and change.
    const boost::filesystem::path work = server.tokenRolesDir() / "work";
    boost::filesystem::create_directories(work / "tree");
    for (int d = 0; d < 20; ++d) {
        const boost::filesystem::path sub = work / "tree" / ("d" + std::to_string(d));
        boost::filesystem::create_directories(sub);
        for (int f = 0; f < 50; ++f) std::ofstream((sub / ("f" + std::to_string(f))).string()) << d << ":" << f;
    }
    ASSERT_EQ(::system(("chown -R " + std::to_string(sAccounts.owner.uid) + " " + work.string()).c_str()), 0);
    const std::string tree = work.string() + "/tree";

    std::atomic<int> failures{0};
    auto check = [&failures](bool ok, const std::string& what, const Answer& answer) {
        if (ok) return;
        if (failures.fetch_add(1) < 10) ADD_FAILURE() << what << ": " << answer.text;
    };

    const std::vector<std::function<void()>> workers = {
        // Lists the tree, one path and a batch.
        [&] {
            auto client = server.connect(Role::Owner);
            if (!client) return;
            for (int i = 0; i < kRounds; ++i) {
                const Answer ls = finished(*client, client->call("lsAsync", R"({"path":")" + tree + "\"}"));
                check(ls.success && ls.returned()["ls"]["files"].size() == 20, "lsAsync", ls);
                const Answer batch = finished(*client, client->call("lsListAsync", R"({"pathList":[")" + tree +
                                                                                       R"(/d1",")" + tree + "/d2\"]}"));
                check(batch.success, "lsListAsync", batch);
            }
        },
        // Makes and removes files beside what the lister reads.
        [&] {
            auto client = server.connect(Role::Owner);
            if (!client) return;
            for (int i = 0; i < kRounds; ++i) {
                const std::string dir = work.string() + "/made" + std::to_string(i);
                const Answer made = finished(*client, client->call("mkdirAsync", R"({"path":")" + dir + "\"}"));
                check(made.success, "mkdirAsync", made);
                const Answer file = finished(
                    *client, client->call("mkFileAsync", R"({"path":")" + dir + R"(/f","size":4096,"fillRandom":true})"));
                check(file.success, "mkFileAsync", file);
                const Answer removed = finished(*client, client->call("rmAsync", R"({"path":")" + dir + "\"}"));
                check(removed.success, "rmAsync", removed);
            }
        },
        // Logs in by name on a fresh connection each round.
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                auto client = server.connectAs(sAccounts.other);
                if (!client) {
                    check(false, "login", Answer());
                    continue;
                }
                const Answer info = client->call("getServerInfo");
                check(info.success, "getServerInfo", info);
            }
        },
        // Logs in with the download token and reads its manifest.
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                auto client = server.connectWithToken(server.downloadToken());
                if (!client) {
                    check(false, "token login", Answer());
                    continue;
                }
                const Answer manifest =
                    client->call("send.getManifest", R"({"manifestId":")" + server.tokenManifest() + "\"}");
                check(manifest.success, "send.getManifest", manifest);
            }
        },
        // Changes the manifest's user data while others read it.
        [&] {
            auto client = server.connect(Role::Owner);
            if (!client) return;
            for (int i = 0; i < kRounds; ++i) {
                const Answer set = client->call("send.updateObjectUserData",
                                                R"({"id":")" + server.tokenManifest() + R"(","key":"k)" +
                                                    std::to_string(i % 4) + R"(","value":"v)" + std::to_string(i) + "\"}");
                check(set.success, "send.updateObjectUserData", set);
                const Answer all = client->call("send.getManifests");
                check(all.success, "send.getManifests", all);
            }
        },
        // Leaves while its disk-usage request runs.
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                auto client = server.connect(Role::Owner);
                if (!client) return;
                const Answer queued = client->call("duAsync", R"({"path":")" + tree + "\"}");
                check(queued.success, "duAsync", queued);
            }
        },
    };
    std::vector<std::thread> threads;
    for (const auto& worker : workers) threads.emplace_back(worker);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    // Still serving, and a clean stop.
    auto after = server.connect(Role::Owner);
    ASSERT_TRUE(after);
    const Answer info = after->call("getServerInfo");
    EXPECT_TRUE(info.success) << info.text;
    after.reset();
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
