// A destination pinned to its receiver's key, when another server has stood
// in for that receiver for a while: three real servers, P sending, Q the
// receiver whose key the destination names, and R, with a key of its own,
// taking Q's address and port (127.0.0.2) while Q is down. The transfer that
// meets R fails with the key error and leaves nothing at R; once Q is back,
// the next transfer reaches it, without P being restarted.
#include "tests/e2e/apie2e.h"
#include "tests/e2e/twoservers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::e2e::Json;
using tw::e2e::kApiSuperuser;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;

const bool sAccounts = tw::e2e::useApiAccounts();

constexpr const char* kPeerHost = "127.0.0.2";

// A receiving server on 127.0.0.2 at a port the test chooses, with the
// state directory (and so the key pair) the test gives it.
class PeerServer {
public:
    ~PeerServer() { mProcess.kill(); }

    bool start(const fs::path& stateDir, uint16_t receivePort, const fs::path& log) {
        fs::create_directories(stateDir);
        mLogs.push_back(log);
        std::vector<std::string> options = tw::e2e::quietServerOptions();
        options.insert(options.end(),
                       {"--api-host", "127.0.0.1", "--api-port", "0", "--recv-host", kPeerHost, "--recv-port",
                        std::to_string(receivePort), "--superuser", kApiSuperuser.name, "--persistent-state-dir",
                        stateDir.string()});
        return tw::e2e::startServer(mProcess, options, log.string()) && mProcess.waitReady();
    }
    // SIGTERM, and its end.
    bool stop() {
        mProcess.signal(SIGTERM);
        const std::optional<int> status = mProcess.waitExit();
        return status.has_value() && *status == 0;
    }
    RunResult superuser(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"api",    "--host",          "127.0.0.1", "--api-control-port",
                                     std::to_string(mProcess.port), "--user", kApiSuperuser.name, "--superuser"};
        all.insert(all.end(), args.begin(), args.end());
        return tw::e2e::run(all, tw::e2e::loginAs(kApiSuperuser));
    }
    // Everything every run of this server wrote to its logs.
    std::string logs() const {
        std::string all;
        for (const fs::path& log : mLogs) all += tw::test::readFile(log);
        return all;
    }
    std::string log() const { return mProcess.log(); }

private:
    tw::test::ApiServerProcess mProcess;
    std::vector<fs::path> mLogs;
};

class PinnedRecovery : public tw::e2e::TwoServerTest {
protected:
    void SetUp() override {
        TwoServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mSource = mDir / "source";
        fs::create_directories(mSource / "sub");
        std::mt19937 random(72);
        for (const auto& [name, size] : std::vector<std::pair<std::string, size_t>>{
                 {"one.bin", 300000}, {"sub/two.bin", 70001}, {"three.txt", 12}}) {
            std::string data(size, '\0');
            for (char& c : data) c = static_cast<char>(random() & 0xff);
            std::ofstream((mSource / name).string(), std::ios::binary)
                .write(data.data(), static_cast<std::streamsize>(data.size()));
            ::chmod((mSource / name).c_str(), 0644);
        }
        ::chmod((mSource / "sub").c_str(), 0755);
        ::chmod(mSource.c_str(), 0755);
    }

    std::string keyOf(const PeerServer& server) {
        return ok(keep(server.superuser({"getServerInfo"})), "getServerInfo")["publicKey"].text();
    }

    // A transfer of the manifest as the account into into; its id.
    std::string createTransfer(const std::string& destination, const std::string& manifest, const std::string& into) {
        const Json created = ok(api({"createTransfer", "--destinationId", destination, "--manifestId", manifest,
                                     "--destinationPath", into, "--userName", mUser},
                                    {"TIDEWHEEL_TRANSFER_PASSWORD=" + mPassword}),
                                "createTransfer");
        const std::string id = created["transferId"].text();
        EXPECT_FALSE(id.empty());
        return id;
    }
    Json waitForTransfer(const std::string& id) {
        return ok(api({"waitForTransfer", "--transferId", id}, {}, 150000), "waitForTransfer");
    }
    // What getDestination reports of the destination's secure connection.
    std::pair<std::string, std::string> secureConnectionOf(const std::string& destination) {
        const Json described = ok(api({"getDestination", "--destinationId", destination}), "getDestination");
        return {described["encryptedConnectionState"].text(), described["destinationPublicKey"].text()};
    }

    // The source tree, byte for byte, under into (where the manifest's
    // mapping names it).
    bool arrivedWhole(const std::string& into) const {
        const auto sent = tw::e2e::treeContents(mSource);
        return sent.size() == 4 && tw::e2e::treeContents(fs::path(into) / "tree") == sent;
    }

    fs::path mSource;
};

TEST_F(PinnedRecovery, APinnedDestinationReachesItsReceiverAgainAfterAnotherKeyStoodInForIt) {
    const uint16_t port = tw::test::freePort(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    PeerServer q, r;
    ASSERT_TRUE(q.start(mDir / "stateQ", port, mDir / "q.log")) << q.log();
    mA = std::make_unique<tw::e2e::ApiTestServer>();
    ASSERT_TRUE(mA->start(stateOptionsA())) << mA->log();
    const std::string keyQ = keyOf(q);
    ASSERT_FALSE(keyQ.empty());

    const Json destination =
        ok(api({"createDestination", "--destinationAddress", kPeerHost, "--destinationPort", std::to_string(port),
                "--destinationPublicKey", keyQ, "--authenticateDestination", "true"}),
           "createDestination");
    const std::string destinationId = destination["destinationId"].text();
    ASSERT_FALSE(destinationId.empty());
    const Json manifest = ok(api({"createManifest", "--mappings", "tree:" + mSource.string()}), "createManifest");
    const std::string manifestId = manifest["manifestId"].text();
    ASSERT_FALSE(manifestId.empty());
    ASSERT_EQ(ok(api({"waitForManifest", "--manifestId", manifestId}), "waitForManifest")["status"].text(),
              "complete");

    // Q is there: the transfer completes.
    const std::string firstInto = receiveDir("first");
    const Json first = waitForTransfer(createTransfer(destinationId, manifestId, firstInto));
    ASSERT_EQ(first["status"].text(), "complete") << first["errorMessage"].text() << "\n" << mA->log();
    EXPECT_TRUE(arrivedWhole(firstInto)) << firstInto;

    // R stands in for Q: the transfer fails on R's key, and R gets nothing.
    ASSERT_TRUE(q.stop()) << q.log();
    ASSERT_TRUE(r.start(mDir / "stateR", port, mDir / "r.log")) << r.log();
    const std::string keyR = keyOf(r);
    ASSERT_FALSE(keyR.empty());
    ASSERT_NE(keyR, keyQ);
    const std::string refusedInto = receiveDir("refused");
    const std::string refusedId = createTransfer(destinationId, manifestId, refusedInto);
    const Json refused = waitForTransfer(refusedId);
    EXPECT_EQ(refused["status"].text(), "error");
    EXPECT_EQ(refused["errorMessage"].text(), "Connection error: destination has unexpected public key");

    // Q is back, with its own key: the next transfer reaches it.
    ASSERT_TRUE(r.stop()) << r.log();
    ASSERT_TRUE(q.start(mDir / "stateQ", port, mDir / "q2.log")) << q.log();
    ASSERT_EQ(keyOf(q), keyQ);
    const std::string againInto = receiveDir("again");
    const std::string againId = createTransfer(destinationId, manifestId, againInto);
    const Json again = waitForTransfer(againId);
    ASSERT_EQ(again["status"].text(), "complete") << again["errorMessage"].text() << "\n" << mA->log();
    EXPECT_TRUE(arrivedWhole(againInto)) << againInto;
    const auto [state, peerKey] = secureConnectionOf(destinationId);
    EXPECT_EQ(state, "connected");
    EXPECT_EQ(peerKey, keyQ);

    // Nothing of either transfer ever reached R.
    EXPECT_TRUE(tw::e2e::treeContents(refusedInto).empty());
    const std::string logsR = r.logs();
    EXPECT_EQ(logsR.find(refusedId), std::string::npos) << logsR;
    EXPECT_EQ(logsR.find(againId), std::string::npos) << logsR;
    EXPECT_EQ(logsR.find(manifestId), std::string::npos) << logsR;
}

} // namespace
