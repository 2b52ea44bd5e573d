// Two real servers on 127.0.0.1 for the api command tests: A, which the
// commands drive, and B, which receives (each with its own state directory
// and log), plus one account made fresh in the private /etc with a
// password unique to the run. Every command's output is kept, so that a
// test can prove a secret shows up in no output, in neither log and in no
// file under either state directory.
#pragma once

#include "arch/JsonReader.h"
#include "tests/e2e/apie2e.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tw::e2e {

// A text no other test or fixture uses, so that finding it anywhere means
// this run leaked it.
std::string uniqueSecret(const std::string& prefix);

// The receive port a server reports in its log; 0 when it reported none.
uint16_t receivePortOf(const ApiTestServer& server);

// Every regular file under root holding text, read byte for byte.
std::vector<std::string> filesHolding(const boost::filesystem::path& root, const std::string& text);

// Every entry under root: its relative path mapped to "dir" or to "file:"
// and the file's whole content, so that two trees compare by names, kinds
// and bytes.
std::map<std::string, std::string> treeContents(const boost::filesystem::path& root);

// One parsed reply; the reader owns the nodes.
class Json {
public:
    Json() : mReader(std::make_shared<q7::JsonReader>(false)) {}
    explicit Json(const std::string& text) : Json() { mParsed = mReader->loadString(text, q7::JsonReader::Silent); }
    bool parsed() const { return mParsed; }
    const q7::JsonNode& operator[](const std::string& key) const { return mReader->document()[key]; }
    const q7::JsonNode* find(const std::string& key) const { return mReader->document().find(key); }
    const q7::JsonNode& document() const { return mReader->document(); }

private:
    std::shared_ptr<q7::JsonReader> mReader;
    bool mParsed = false;
};

class TwoServerTest : public ::testing::Test {
protected:
    // Needs the private /etc (skips without it): makes the account and the
    // state directories; starts nothing.
    void SetUp() override;

    // B, then A, each with --persistent-state-dir (its own) and the extra
    // options; B's receive port in mReceivePort.
    void startServers(const std::vector<std::string>& extraA = {}, const std::vector<std::string>& extraB = {});
    // Stops B (SIGTERM, waiting for its end) and starts it again with the
    // options startServers gave it and the same state directory; its new
    // receive port in mReceivePort. B's log until then stays in the secrets
    // check.
    void restartB();
    std::vector<std::string> stateOptionsA() const;
    std::vector<std::string> stateOptionsB() const;

    // A directory under the test's own, owned by the account.
    std::string receiveDir(const std::string& name);

    // `tidewheel api --user <account> <args>` against server (A unless
    // given), logged in through TIDEWHEEL_API_PASSWORD; env: further
    // variables. Every output is kept.
    RunResult api(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  int timeoutMs = 120000);
    RunResult apiOn(const ApiTestServer& server, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}, int timeoutMs = 120000);
    // The same as the servers' superuser with --superuser.
    RunResult superuser(const std::vector<std::string>& args);
    RunResult superuserOn(const ApiTestServer& server, const std::vector<std::string>& args);
    // Keeps an output gathered some other way for the secrets check.
    RunResult keep(const RunResult& result);

    // A command that must succeed: exit 0, and what it printed one whole
    // JSON document (or nothing, for a reply without a return value).
    static Json ok(const RunResult& result, const std::string& what);
    // A command the server refuses: exit 8, nothing on stdout, the failure
    // line with the server's message on stderr (quotes and backslashes in
    // it escaped).
    static void refused(const RunResult& result, const std::string& command, const std::string& message);

    // The secret in no kept output, in neither server's log (nor that of A
    // before it was killed) and in no file under either state directory.
    void expectSecretNowhere(const std::string& secret);

    tw::test::TempDir mDir;
    std::string mUser;
    std::string mPassword;
    uid_t mUid = 0;
    ApiTestServer mB;
    uint16_t mReceivePort = 0;
    std::unique_ptr<ApiTestServer> mA;
    // A before it was killed (its log is still checked).
    std::unique_ptr<ApiTestServer> mKilledA;
    std::vector<std::string> mOutputs;
    // B's extra options of startServers, for restartB.
    std::vector<std::string> mExtraB;
    // B's logs of the runs before a restart.
    std::vector<std::string> mEarlierLogsB;

private:
    static inline int sNextAccount = 1;
};

} // namespace tw::e2e
