// The sending side driven as a person or a script drives it: two real
// servers on 127.0.0.1 (A sends, B receives, each with its own state
// directory) and nothing but `tidewheel api` command lines against A. A tree
// travels from A to B while it is watched, throttled, suspended, resumed and,
// once, survives A being killed; a second transfer is failed and deleted;
// every other transfer-side command runs once around it. Every reply printed
// on standard output must be one whole JSON document, and the account's
// password (used for the API login and as the destination password) must
// show up in no command output, in neither server's log and nowhere under
// either state directory.
#include "arch/JsonReader.h"
#include "tests/e2e/apie2e.h"
#include "tests/e2e/twoservers.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::e2e::ApiTestServer;
using tw::e2e::kApiSuperuser;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;
using tw::e2e::Json;
using tw::e2e::treeContents;
using tw::e2e::uniqueSecret;

const bool sAccounts = tw::e2e::useApiAccounts();

// The rate (kbit/s) of a transfer the test must find still sending after
// several commands: the tree below takes about two minutes at it.
constexpr const char* kHeldRate = "400";

// The tree that travels: nested directories, empty files and directories,
// names with blanks, quotes and non-ASCII letters, and about 6 MB of bytes.
struct TreeEntry {
    std::string relative;
    // Bytes of a file; -1 for a directory.
    long size;
};
const std::vector<TreeEntry>& scenarioTree() {
    static const std::vector<TreeEntry> entries = {
        {"big/one.bin", 2000000},
        {"big/two.bin", 2000000},
        {"a/b/three.bin", 1500001},
        {"a/empty.dat", 0},
        {"top.txt", 4097},
        {"name with \"quotes\" and blanks.txt", 17},
        {"caf\xc3\xa9 \xe2\x82\xac.txt", 5},
        {"empty dir", -1},
        {"a/b/empty", -1},
    };
    return entries;
}

void writeTree(const fs::path& root) {
    std::mt19937 random(34);
    fs::create_directories(root);
    for (const TreeEntry& entry : scenarioTree()) {
        const fs::path path = root / entry.relative;
        if (entry.size < 0) {
            fs::create_directories(path);
            continue;
        }
        fs::create_directories(path.parent_path());
        std::string data(static_cast<size_t>(entry.size), '\0');
        for (char& c : data) c = static_cast<char>(random() & 0xff);
        std::ofstream(path.string(), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        ::chmod(it->path().c_str(), fs::is_directory(it->path()) ? 0755 : 0644);
    ::chmod(root.c_str(), 0755);
}

// The scenario's two servers and account, and the tree that travels.
class ApiScenario : public tw::e2e::TwoServerTest {
protected:
    void SetUp() override {
        TwoServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mSource = mDir / "source";
        writeTree(mSource);
    }

    Json getTransfer(const std::string& id) { return ok(api({"getTransfer", "--transferId", id}), "getTransfer"); }
    static std::string statusOf(const Json& transfer) { return transfer["status"].text(); }
    static uint64_t bytesSentOf(const Json& transfer) { return transfer["bytesSent"].uintValue(); }

    // The transfer's description once done(it) holds; fails the test when
    // it does not within the deadline.
    Json awaitTransfer(const std::string& id, const std::function<bool(const Json&)>& done, const std::string& what,
                       int deadlineSeconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
        for (;;) {
            Json transfer = getTransfer(id);
            if (done(transfer)) return transfer;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "transfer " << id << " never " << what << ": " << transfer.document().type()
                              << " " << statusOf(transfer);
                return transfer;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    static bool sendingWithBytes(const Json& transfer) {
        return statusOf(transfer) == "sending" && bytesSentOf(transfer) > 0;
    }

    // A transfer of the manifest to B at rate kbit/s as the account, its
    // files under into; its id.
    std::string createTransfer(const std::string& destination, const std::string& manifest, const std::string& into,
                               const std::string& rate, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"createTransfer", "--destinationId", destination, "--manifestId", manifest,
                                      "--destinationPath", into, "--userName", mUser, "--sendRateMax", rate};
        args.insert(args.end(), more.begin(), more.end());
        const Json created = ok(api(args, {"TIDEWHEEL_TRANSFER_PASSWORD=" + mPassword}), "createTransfer");
        const std::string id = created["transferId"].text();
        EXPECT_FALSE(id.empty()) << created.document().type();
        return id;
    }

    void expectIdentical(const std::string& into) {
        const auto sent = treeContents(mSource);
        const auto arrived = treeContents(fs::path(into) / "tree");
        ASSERT_GE(sent.size(), scenarioTree().size());
        EXPECT_EQ(arrived.size(), sent.size()) << into;
        for (const auto& [relative, content] : sent) {
            const auto found = arrived.find(relative);
            if (found == arrived.end()) {
                ADD_FAILURE() << relative << " did not arrive under " << into;
                continue;
            }
            EXPECT_TRUE(found->second == content) << relative << " differs under " << into;
        }
    }

    fs::path mSource;
};

TEST_F(ApiScenario, OneTreeFromAToBThroughTheApiCommandsOnly) {
    ASSERT_NO_FATAL_FAILURE(startServers());

    // ---- The destination and its connection ----
    const Json destination = ok(api({"createDestination", "--destinationAddress", "127.0.0.1", "--destinationPort",
                                     std::to_string(mReceivePort)}),
                                "createDestination");
    const std::string destinationId = destination["destinationId"].text();
    ASSERT_EQ(destinationId.size(), 32u) << destinationId;
    const Json described = ok(api({"getDestination", "--destinationId", destinationId}), "getDestination");
    EXPECT_EQ(described["destinationId"].text(), destinationId);
    const std::string connectionId = described["connectionId"].text();
    ASSERT_FALSE(connectionId.empty());
    const Json destinations = ok(api({"getDestinations", "--limit", "10"}), "getDestinations");
    bool listed = false;
    for (const q7::JsonNode* entry : destinations.document().elements())
        listed = listed || (*entry)["destinationId"].text() == destinationId;
    EXPECT_TRUE(listed) << "getDestinations misses " << destinationId;

    ok(superuser({"getConnection", "--connectionId", connectionId}), "getConnection");
    ok(superuser({"getConnections"}), "getConnections");
    // Rates far above what the transfers ask for: the per-transfer limit
    // below stays the one that counts.
    ok(superuser({"updateConnectionParams", "--connectionId", connectionId, "--sendRateMax", "10000000",
                  "--rateControlEnabled", "true"}),
       "updateConnectionParams");
    ok(api({"setSendRateMax", "--destinationId", destinationId, "--sendRateMax", "10000000"}), "setSendRateMax");

    // Defaults for the transfers to come; the first one shows them.
    ok(api({"updateTransferDefaults", "--destinationId", destinationId, "--priority", "77",
            "--checkpointFrequencySeconds", "1"}),
       "updateTransferDefaults");

    // A login with a wrong password is refused without the password shown.
    const std::string wrongApiPassword = uniqueSecret("scn-wrong-api-pw-");
    RunOptions wrongLogin;
    wrongLogin.env = {"TIDEWHEEL_API_PASSWORD=" + wrongApiPassword};
    const RunResult badLogin = keep(mA->api({"--user", mUser, "getDestinations"}, wrongLogin));
    EXPECT_EQ(badLogin.status, 8) << badLogin.err;
    EXPECT_EQ(badLogin.out, "");
    EXPECT_EQ(badLogin.err.rfind("getDestinations failed: ", 0), 0u) << badLogin.err;

    // ---- The manifest ----
    const Json manifest =
        ok(api({"createManifest", "--mappings", "tree:" + mSource.string()}), "createManifest");
    const std::string manifestId = manifest["manifestId"].text();
    ASSERT_FALSE(manifestId.empty());
    const Json scanned = ok(api({"waitForManifest", "--manifestId", manifestId}), "waitForManifest");
    ASSERT_EQ(scanned["status"].text(), "complete");
    EXPECT_EQ(ok(api({"getManifest", "--manifestId", manifestId}), "getManifest")["manifestId"].text(), manifestId);
    ok(api({"getManifests", "--limit", "5"}), "getManifests");
    ok(api({"getManifestFiles", "--manifestId", manifestId}), "getManifestFiles");

    // ---- The first transfer: watched, suspended, resumed unthrottled ----
    // Slow enough (the tree takes minutes at this rate) that it is surely
    // still sending after the commands below, however long each takes on a
    // loaded machine; the waits follow its progress, not the clock.
    const std::string into = receiveDir("received");
    const std::string transferId = createTransfer(destinationId, manifestId, into, kHeldRate);
    ASSERT_FALSE(transferId.empty());
    const Json first = awaitTransfer(transferId, sendingWithBytes, "sending");
    ASSERT_EQ(statusOf(first), "sending");
    EXPECT_EQ(first["priority"].uintValue(), 77u) << "the destination's defaults";
    EXPECT_EQ(first["checkpointFrequencySeconds"].uintValue(), 1u) << "the destination's defaults";
    const Json growing = awaitTransfer(
        transferId, [&](const Json& t) { return bytesSentOf(t) > bytesSentOf(first); }, "grew");
    EXPECT_GT(bytesSentOf(growing), bytesSentOf(first));
    ASSERT_EQ(statusOf(growing), "sending") << "finished too soon: make the tree bigger";

    ok(api({"setTransferPriority", "--transferId", transferId, "--priority", "50"}), "setTransferPriority");
    EXPECT_EQ(getTransfer(transferId)["priority"].uintValue(), 50u);
    ok(api({"updateObjectUserData", "--id", transferId, "--key", "scenario", "--value", "first"}),
       "updateObjectUserData");

    ok(api({"suspendTransfer", "--transferId", transferId}), "suspendTransfer");
    const Json suspended = awaitTransfer(
        transferId, [](const Json& t) { return statusOf(t) == "suspended"; }, "suspended");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Json stillSuspended = getTransfer(transferId);
    EXPECT_EQ(statusOf(stillSuspended), "suspended");
    EXPECT_EQ(bytesSentOf(stillSuspended), bytesSentOf(suspended)) << "a suspended transfer sent on";
    // A wait on a suspended transfer answers at once with its state.
    const Json waitedSuspended =
        ok(api({"waitForTransfer", "--transferId", transferId}, {}, 30000), "waitForTransfer (suspended)");
    EXPECT_EQ(statusOf(waitedSuspended), "suspended");

    // A destination holding a transfer stays.
    refused(api({"deleteDestination", "--destinationId", destinationId}), "deleteDestination",
            "Cannot delete destination while transfers are in progress.");

    ok(api({"setTransferSendRateMax", "--transferId", transferId, "--sendRateMax", "-1"}),
       "setTransferSendRateMax");
    ok(api({"resumeTransfer", "--transferId", transferId}), "resumeTransfer");
    const Json done = ok(api({"waitForTransfer", "--transferId", transferId}), "waitForTransfer");
    ASSERT_EQ(statusOf(done), "complete");
    expectIdentical(into);
    EXPECT_EQ(getTransfer(transferId)["userData"]["scenario"].text(), "first");
    ok(api({"deleteObjectUserData", "--id", transferId, "--key", "scenario"}), "deleteObjectUserData");
    EXPECT_EQ(getTransfer(transferId)["userData"].find("scenario"), nullptr);

    // ---- User data on a manifest and on a destination id ----
    ok(api({"updateObjectUserData", "--id", manifestId, "--key", "scenario", "--value", "manifest"}),
       "updateObjectUserData (manifest)");
    ok(api({"updateObjectUserData", "--id", destinationId, "--key", "scenario", "--value", "destination"}),
       "updateObjectUserData (destination)");
    EXPECT_EQ(ok(api({"getManifest", "--manifestId", manifestId}), "getManifest")["userData"]["scenario"].text(),
              "manifest");
    EXPECT_EQ(ok(api({"getDestination", "--destinationId", destinationId}), "getDestination")["userData"]["scenario"]
                  .text(),
              "destination");

    // ---- A second transfer, failed and deleted ----
    const std::string other = createTransfer(destinationId, manifestId, receiveDir("failed"), kHeldRate);
    ASSERT_FALSE(other.empty());
    awaitTransfer(other, sendingWithBytes, "sending");
    refused(api({"deleteTransfer", "--transferId", other}), "deleteTransfer", "Transfer still in use.");
    ok(api({"failTransfer", "--transferId", other, "--message", "stopped by the scenario"}), "failTransfer");
    const Json failed = awaitTransfer(
        other, [](const Json& t) { return statusOf(t) == "error"; }, "failed");
    EXPECT_NE(failed["errorMessage"].text().find("stopped by the scenario"), std::string::npos)
        << failed["errorMessage"].text();
    ok(api({"deleteTransfer", "--transferId", other}), "deleteTransfer");
    refused(api({"getTransfer", "--transferId", other}), "getTransfer",
            "Could not access transfer '" + other + "': Transfer not found.");
    ok(api({"getTransfers", "--destinationId", destinationId}), "getTransfers");

    // ---- A wrong destination password: B refuses the transfer ----
    const std::string wrongPassword = uniqueSecret("scn-wrong-pw-");
    const Json wrong = ok(api({"createTransfer", "--destinationId", destinationId, "--manifestId", manifestId,
                               "--destinationPath", receiveDir("refused"), "--userName", mUser},
                              {"TIDEWHEEL_TRANSFER_PASSWORD=" + wrongPassword}),
                          "createTransfer (wrong password)");
    const std::string wrongId = wrong["transferId"].text();
    ASSERT_FALSE(wrongId.empty());
    const Json refusedByB = ok(api({"waitForTransfer", "--transferId", wrongId}), "waitForTransfer (wrong password)");
    EXPECT_EQ(statusOf(refusedByB), "error");
    ok(api({"deleteTransfer", "--transferId", wrongId}), "deleteTransfer");

    // ---- A third transfer survives A killed half way ----
    const std::string survivorInto = receiveDir("survivor");
    // Held, so that it is surely still sending once saved; unthrottled once A
    // is back.
    const std::string survivor = createTransfer(destinationId, manifestId, survivorInto, kHeldRate);
    ASSERT_FALSE(survivor.empty());
    awaitTransfer(survivor, sendingWithBytes, "sending");
    // Saved with its progress: its own file exists and a checkpoint passed.
    const fs::path saved = mDir / "stateA" / "transfers" / (survivor + ".json");
    ASSERT_TRUE(tw::test::waitFor([&] { return fs::exists(saved); }, 30000)) << mA->log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const Json halfWay = getTransfer(survivor);
    ASSERT_EQ(statusOf(halfWay), "sending") << "finished before the kill: make the tree bigger";
    mA->process().kill();
    mKilledA = std::move(mA);
    mA = std::make_unique<ApiTestServer>();
    ASSERT_TRUE(mA->start(stateOptionsA())) << mA->log();
    ok(api({"setTransferSendRateMax", "--transferId", survivor, "--sendRateMax", "-1"}),
       "setTransferSendRateMax (after restart)");
    const Json survived = ok(api({"waitForTransfer", "--transferId", survivor}), "waitForTransfer (after restart)");
    ASSERT_EQ(statusOf(survived), "complete") << mA->log();
    expectIdentical(survivorInto);

    // ---- Clearing up: the destination goes once nothing holds it ----
    for (const std::string& id : {transferId, survivor})
        ok(api({"deleteTransfer", "--transferId", id}), "deleteTransfer");
    ok(api({"deleteManifest", "--manifestId", manifestId}), "deleteManifest");
    ok(api({"deleteDestination", "--destinationId", destinationId}), "deleteDestination");
    refused(api({"getDestination", "--destinationId", destinationId}), "getDestination",
            "Could not access destination '" + destinationId + "': Destination not found.");

    expectSecretNowhere(mPassword);
    expectSecretNowhere(wrongPassword);
    expectSecretNowhere(wrongApiPassword);
}

// A server that stops answering in the middle of a wait: the heartbeats
// stop with it, and after the client's receive time-out between packets the
// command gives up with the receive failure (exit 255) instead of hanging.
TEST_F(ApiScenario, WaitOnAStoppedServerEndsWithTheReceiveFailure) {
    ASSERT_NO_FATAL_FAILURE(startServers());
    const Json destination = ok(api({"createDestination", "--destinationAddress", "127.0.0.1", "--destinationPort",
                                     std::to_string(mReceivePort)}),
                                "createDestination");
    const std::string destinationId = destination["destinationId"].text();
    const Json manifest = ok(api({"createManifest", "--mappings", "tree:" + mSource.string()}), "createManifest");
    const std::string manifestId = manifest["manifestId"].text();
    ASSERT_EQ(ok(api({"waitForManifest", "--manifestId", manifestId}), "waitForManifest")["status"].text(),
              "complete");
    const std::string transferId = createTransfer(destinationId, manifestId, receiveDir("received"), kHeldRate);
    ASSERT_FALSE(transferId.empty());
    awaitTransfer(transferId, sendingWithBytes, "sending");

    // On a terminal the wait draws its progress line once the server's
    // heartbeats come, that is once the request is under way: A is stopped
    // then, in the middle of the wait.
    const tw::e2e::PtyRun waited = tw::e2e::runOnTerminal(
        {"api", "--host", "127.0.0.1", "--api-control-port", std::to_string(mA->apiPort()), "--user", mUser,
         "waitForTransfer", "--transferId", transferId},
        {"TIDEWHEEL_API_PASSWORD=" + mPassword}, "waiting for waitForTransfer:", "",
        [&] { mA->process().signal(SIGSTOP); });
    mA->process().signal(SIGCONT);
    mOutputs.push_back(waited.output);
    EXPECT_EQ(waited.status, 255) << waited.output;
    EXPECT_NE(waited.output.find("Failed to receive response."), std::string::npos) << waited.output;
    EXPECT_EQ(waited.output.find("\"status\""), std::string::npos) << "a reply printed: " << waited.output;
}

} // namespace
