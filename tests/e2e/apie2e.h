// Ground for tests of the api mode against a real server: fixture accounts
// in the private /etc (a superuser, a plain user, a wrangler-group member),
// a server on 127.0.0.1 with ports of the system's choice, and one
// `tidewheel api` run aimed at it.
#pragma once

#include "tests/e2e/e2esupport.h"
#include "tests/support/ApiServerProcess.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tw::e2e {

struct ApiAccount {
    const char* name;
    const char* password;
};

// Named --superuser on every ApiTestServer.
inline constexpr ApiAccount kApiSuperuser{"twapisuper", "api-Super-pw1"};
// No rights of its own.
inline constexpr ApiAccount kApiUser{"twapiuser", "api-User-pw1"};
// Member of kApiWranglerGroup, which a test may make a wrangler group.
inline constexpr ApiAccount kApiWrangler{"twapiwrangler", "api-Wrangler-pw1"};
inline constexpr char kApiWranglerGroup[] = "twapiwranglers";

// Registers the GoogleTest environment that makes the private /etc with
// the accounts above; call once per test program at namespace scope:
//   const bool sAccounts = tw::e2e::useApiAccounts();
bool useApiAccounts();

class ApiTestServer {
public:
    ApiTestServer() = default;
    // Stops the server and removes its directory (the log with it).
    ~ApiTestServer();
    ApiTestServer(const ApiTestServer&) = delete;
    ApiTestServer& operator=(const ApiTestServer&) = delete;
    // `tidewheel server` with its API on apiHost (127.0.0.1 unless given),
    // receiving on 127.0.0.1 (ports of the system's choice), kApiSuperuser
    // as superuser, then the extra options; waits until ready. With netns
    // the server runs in that network namespace. False (with the log in
    // log()) on failure. Starting again (once the server has ended)
    // removes the earlier run's directory and log.
    bool start(const std::vector<std::string>& extra = {}, const std::string& apiHost = "127.0.0.1",
               const std::string& netns = {});
    uint16_t apiPort() const { return mProcess.port; }
    const std::string& apiHost() const { return mApiHost; }
    test::ApiServerProcess& process() { return mProcess; }
    std::string log() const { return mProcess.log(); }
    // `tidewheel api --host <apiHost> --api-control-port <apiPort> <args>`,
    // in the server's network namespace unless options name another.
    RunResult api(const std::vector<std::string>& args, const RunOptions& options = {}) const;

private:
    test::ApiServerProcess mProcess;
    std::string mDir;
    std::string mLogPath;
    std::string mApiHost = "127.0.0.1";
};

// The options that log the api command in as account (its password in
// TIDEWHEEL_API_PASSWORD): add options.env to a run.
RunOptions loginAs(const ApiAccount& account, RunOptions options = {});

// True when `jq -e <filter>` accepts text: valid JSON whose filtered value
// is neither false nor null.
bool jqAccepts(const std::string& text, const std::string& filter = ".");
// jq (the Debian package's) with args over input; its own result.
RunResult jq(const std::vector<std::string>& args, const std::string& input);

// Runs python3 code with tests/support on its module path, so that the
// test client twapi imports.
RunResult python(const std::string& code, const RunOptions& options = {});

struct PtyRun {
    // Everything the child wrote to its terminal (prompts, echo, output).
    std::string output;
    // As RunResult::status; -1 when the child could not be started.
    int status = -1;
};

// `tidewheel <args>` on a new terminal of its own (its controlling one),
// with TIDEWHEEL_TRANSFER_PASSWORD and TIDEWHEEL_TOKEN_PASSWORD removed and
// the env entries ("NAME=value") added: every prompt that appears is
// answered with the answer and a line end. beforeAnswer, when given, runs
// each time a prompt has appeared, before it is answered (to look at what
// happened while the child was waiting). Bounded by 60 s.
PtyRun runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& prompt, const std::string& answer,
                     const std::function<void()>& beforeAnswer = {});

} // namespace tw::e2e
