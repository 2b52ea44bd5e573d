/*
 * Supports end-to-end tests that run two servers side by side, each with its own persistent state
 * directory under the test's temporary directory. B is started first and its transfer port is read
 * back from its log, then A is started. SetUp creates a fresh sandboxed account with a random
 * password. The api and superuser calls go to A, while apiOn and superuserOn take either server.
 * Results passed through keep are recorded, so expectSecretNowhere can later search them, B's
 * current and earlier logs, A's logs and the files in both state directories for a secret.
 * startServers must follow SetUp and come before api calls or restartB.
 */
#include "tests/e2e/twoservers.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <sstream>

namespace tw::e2e {

namespace fs = boost::filesystem;

// Appends four random_device draws in lowercase hex with no separators, e.g. "e2e-pw-" followed by
// four unsigned values.
std::string uniqueSecret(const std::string& prefix) {
    std::random_device random;
    std::ostringstream text;
    text << prefix << std::hex;
    for (int i = 0; i < 4; ++i) text << random();
    return text.str();
}

// Reads the first "Listening for transfers on <address>" in the log and takes the digits after the
// last colon, so "[::1]:4000" still gives 4000. It returns 0 when the marker or a colon is
// missing, and callers assert against that.
uint16_t receivePortOf(const ApiTestServer& server) {
    const std::string log = server.log();
    const std::string marker = "Listening for transfers on ";
    const size_t at = log.find(marker);
    if (at == std::string::npos) return 0;
    // If no space or line break follows, end is npos and substr takes the rest of the log.
    const size_t end = log.find_first_of(" \r\n", at + marker.size());
    const std::string address = log.substr(at + marker.size(), end - at - marker.size());
    const size_t colon = address.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(address.substr(colon + 1)));
}

std::vector<std::string> filesHolding(const fs::path& root, const std::string& text) {
    std::vector<std::string> holding;
    if (!fs::exists(root)) return holding;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        // symlink_status keeps symlinks from being followed, so only regular files inside the tree
        // are searched.
        if (!fs::is_regular_file(it->symlink_status())) continue;
        if (tw::test::readFile(it->path()).find(text) != std::string::npos) holding.push_back(it->path().string());
    }
    return holding;
}

// Maps each path relative to root to "dir" or to "file:" plus its contents, so two trees can be
// compared with one equality check. The map is empty when root is not a directory.
std::map<std::string, std::string> treeContents(const fs::path& root) {
    std::map<std::string, std::string> contents;
    if (!fs::is_directory(root)) return contents;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (fs::is_directory(it->path())) {
            contents[relative] = "dir";
        } else {
            contents[relative] = "file:" + tw::test::readFile(it->path());
        }
    }
    return contents;
}

void TwoServerTest::SetUp() {
    TW_REQUIRE_ETC_SANDBOX();
    ::chmod(mDir.path().c_str(), 0755);
    // The static counter gives each test in the process a distinct account name.
    mUser = "twe2euser" + std::to_string(sNextAccount++);
    mPassword = uniqueSecret("e2e-pw-");
    mUid = tw::test::EtcSandbox::addUser(mUser, mPassword).uid;
    for (const char* state : {"stateA", "stateB"}) fs::create_directories(mDir / state);
}

std::vector<std::string> TwoServerTest::stateOptionsA() const {
    return {"--persistent-state-dir", (mDir / "stateA").string()};
}

std::vector<std::string> TwoServerTest::stateOptionsB() const {
    return {"--persistent-state-dir", (mDir / "stateB").string()};
}

// mExtraB is saved so restartB can relaunch B with the same options. A failed ASSERT returns at
// once, so A is not started if B failed or logged no port.
void TwoServerTest::startServers(const std::vector<std::string>& extraA, const std::vector<std::string>& extraB) {
    mExtraB = extraB;
    std::vector<std::string> optionsB = stateOptionsB();
    optionsB.insert(optionsB.end(), extraB.begin(), extraB.end());
    ASSERT_TRUE(mB.start(optionsB)) << mB.log();
    mReceivePort = receivePortOf(mB);
    ASSERT_NE(mReceivePort, 0) << mB.log();
    std::vector<std::string> optionsA = stateOptionsA();
    optionsA.insert(optionsA.end(), extraA.begin(), extraA.end());
    mA = std::make_unique<ApiTestServer>();
    ASSERT_TRUE(mA->start(optionsA)) << mA->log();
}

void TwoServerTest::restartB() {
    // The log is saved before stopping because the restarted process's log replaces it, and
    // expectSecretNowhere still checks the earlier run.
    mEarlierLogsB.push_back(mB.log());
    mB.process().signal(SIGTERM);
    const std::optional<int> status = mB.process().waitExit();
    ASSERT_TRUE(status.has_value()) << "B did not stop: " << mB.log();
    // B must exit with status 0 after SIGTERM.
    EXPECT_EQ(*status, 0) << mB.log();
    std::vector<std::string> optionsB = stateOptionsB();
    optionsB.insert(optionsB.end(), mExtraB.begin(), mExtraB.end());
    ASSERT_TRUE(mB.start(optionsB)) << mB.log();
    // The port is read again from the new process's log.
    mReceivePort = receivePortOf(mB);
    ASSERT_NE(mReceivePort, 0) << mB.log();
}

std::string TwoServerTest::receiveDir(const std::string& name) {
    const fs::path dir = mDir / name;
    fs::create_directories(dir);
    // A gid of -1 leaves the group unchanged, so only the owner becomes the test account.
    EXPECT_EQ(::chown(dir.c_str(), mUid, static_cast<gid_t>(-1)), 0);
    return dir.string();
}

RunResult TwoServerTest::api(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             int timeoutMs) {
    return apiOn(*mA, args, env, timeoutMs);
}

RunResult TwoServerTest::apiOn(const ApiTestServer& server, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, int timeoutMs) {
    std::vector<std::string> all{"--user", mUser};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions options;
    options.env = env;
    // The password goes through the environment, appended after the caller's entries, not on the
    // command line.
    options.env.push_back("TIDEWHEEL_API_PASSWORD=" + mPassword);
    options.timeoutMs = timeoutMs;
    return keep(server.api(all, options));
}

RunResult TwoServerTest::superuser(const std::vector<std::string>& args) { return superuserOn(*mA, args); }

RunResult TwoServerTest::superuserOn(const ApiTestServer& server, const std::vector<std::string>& args) {
    std::vector<std::string> all{"--user", kApiSuperuser.name, "--superuser"};
    all.insert(all.end(), args.begin(), args.end());
    return keep(server.api(all, loginAs(kApiSuperuser)));
}

RunResult TwoServerTest::keep(const RunResult& result) {
    // stdout and stderr are joined into one string per call.
    mOutputs.push_back(result.out + result.err);
    return result;
}

Json TwoServerTest::ok(const RunResult& result, const std::string& what) {
    EXPECT_EQ(result.status, 0) << what << "\nstdout: " << result.out << "\nstderr: " << result.err;
    // Empty stdout yields an empty Json. Otherwise exactly one JSON document is required, checked
    // with jqAccepts and then parsed.
    if (result.out.empty()) return Json();
    EXPECT_TRUE(jqAccepts(result.out)) << what << " printed more than one JSON document:\n" << result.out;
    Json json(result.out);
    EXPECT_TRUE(json.parsed()) << what << ": " << result.out;
    return json;
}

void TwoServerTest::refused(const RunResult& result, const std::string& command, const std::string& message) {
    // A refusal means exit status 8, empty stdout and stderr exactly `<command> failed:
    // "<message>"` plus a newline.
    EXPECT_EQ(result.status, 8) << command << "\nstdout: " << result.out << "\nstderr: " << result.err;
    EXPECT_EQ(result.out, "") << command;
    EXPECT_EQ(result.err, command + " failed: \"" + message + "\"\n") << command;
}

void TwoServerTest::expectSecretNowhere(const std::string& secret) {
    for (const std::string& output : mOutputs) EXPECT_EQ(output.find(secret), std::string::npos) << output;
    EXPECT_EQ(mB.log().find(secret), std::string::npos) << "B's log";
    for (const std::string& log : mEarlierLogsB)
        EXPECT_EQ(log.find(secret), std::string::npos) << "B's log before a restart";
    // mKilledA is checked only when it is set.
    for (const auto* server : {mKilledA.get(), mA.get()}) {
        if (!server) continue;
        EXPECT_EQ(server->log().find(secret), std::string::npos) << "A's log";
    }
    for (const char* state : {"stateA", "stateB"}) {
        for (const std::string& file : filesHolding(mDir / state, secret)) ADD_FAILURE() << file << " holds it";
    }
}

} // namespace tw::e2e
