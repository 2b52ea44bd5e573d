/*
 * Provides helpers for api end-to-end tests. A GoogleTest environment adds the fixture accounts
 * and group to the private /etc. ApiTestServer starts a server in a fresh temporary directory on
 * ports the system picks, and its destructor kills the server and removes that directory. api()
 * reads the port the running process reports, so it needs a successful start() first. The file
 * also runs jq, python3, and a tidewheel command on its own terminal that answers prompts.
 */
#include "tests/e2e/apie2e.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw::e2e {

bool useApiAccounts() {
    // The function-local static registers the environment only once, however often this is called.
    static const auto* const environment = ::testing::AddGlobalTestEnvironment(new test::EtcSandboxEnvironment([] {
        for (const ApiAccount& account : {kApiSuperuser, kApiUser, kApiWrangler})
            test::EtcSandbox::addUser(account.name, account.password);
        test::EtcSandbox::addGroup(kApiWranglerGroup, {kApiWrangler.name});
        return std::string();
    }));
    return environment != nullptr;
}

bool ApiTestServer::start(const std::vector<std::string>& extra, const std::string& apiHost,
                          const std::string& netns) {
    mApiHost = apiHost;
    mProcess.netns = netns;
    namespace fs = boost::filesystem;
    // A server started again leaves nothing of its earlier run behind.
    if (!mDir.empty()) {
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }
    // Each % becomes a random hexadecimal digit, so concurrent runs get separate directories and
    // logs.
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("twapie2e-%%%%%%%%");
    fs::create_directories(dir);
    mDir = dir.string();
    mLogPath = (dir / "server.log").string();
    std::vector<std::string> options = quietServerOptions();
    // Port 0 lets the system choose; the actual API port is later read from mProcess.port.
    options.insert(options.end(), {"--api-host", mApiHost, "--api-port", "0", "--recv-host", "127.0.0.1",
                                   "--recv-port", "0", "--superuser", kApiSuperuser.name});
    options.insert(options.end(), extra.begin(), extra.end());
    // Fails if the process does not start or never becomes ready; the log stays in mLogPath either
    // way.
    return startServer(mProcess, options, mLogPath) && mProcess.waitReady();
}

ApiTestServer::~ApiTestServer() {
    mProcess.kill();
    if (!mDir.empty()) {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mDir, ignored);
    }
}

RunResult ApiTestServer::api(const std::vector<std::string>& args, const RunOptions& options) const {
    std::vector<std::string> all{"api", "--host", mApiHost, "--api-control-port", std::to_string(apiPort())};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions where = options;
    // An empty netns in the caller's options means the server's own namespace.
    if (where.netns.empty()) where.netns = mProcess.netns;
    return run(all, where);
}

RunOptions loginAs(const ApiAccount& account, RunOptions options) {
    // The password goes into the child's environment, not onto its command line.
    options.env.push_back(std::string("TIDEWHEEL_API_PASSWORD=") + account.password);
    return options;
}

} // namespace tw::e2e

namespace tw::e2e {

RunResult jq(const std::vector<std::string>& args, const std::string& input) {
    RunOptions options;
    options.program = "/usr/bin/jq";
    options.input = input;
    return run(args, options);
}

// With -e, jq exits 0 only when its last output is neither false nor null.
bool jqAccepts(const std::string& text, const std::string& filter) { return jq({"-e", filter}, text).status == 0; }

RunResult python(const std::string& code, const RunOptions& options) {
    RunOptions withPath = options;
    withPath.program = "/usr/bin/python3";
    withPath.env.push_back(std::string("PYTHONPATH=") + TW_TEST_SUPPORT_DIR);
    return run({"-c", code}, withPath);
}

} // namespace tw::e2e

namespace tw::e2e {

PtyRun runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& prompt, const std::string& answer,
                     const std::function<void()>& beforeAnswer) {
    std::vector<std::string> argvText{tidewheelPath()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argvText, which is not resized afterwards and outlives execv.
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // putenv keeps the pointer it is given, so the child needs mutable strings that live until
    // exec.
    std::vector<std::string> envText = env;
    PtyRun result;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::unsetenv("TIDEWHEEL_TRANSFER_PASSWORD");
        ::unsetenv("TIDEWHEEL_TOKEN_PASSWORD");
        for (std::string& entry : envText) ::putenv(entry.data());
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // When forkpty fails, nothing ran and status stays -1.
    if (pid < 0) return result;
    size_t answered = 0;
    const bool ended = test::waitFor(
        [&] {
            pollfd readable{master, POLLIN, 0};
            if (::poll(&readable, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t got = ::read(master, buffer, sizeof buffer);
                // Once the child's side closes, the read fails or returns 0, which ends the wait.
                if (got <= 0) return true; // the terminal's other end is gone
                result.output.append(buffer, size_t(got));
            }
            size_t at = 0;
            size_t seen = 0;
            // Counts every non-overlapping prompt in all output so far. For example, two prompts
            // seen with one already answered means one more answer is written.
            while ((at = result.output.find(prompt, at)) != std::string::npos) {
                ++seen;
                at += prompt.size();
            }
            for (; answered < seen; ++answered) {
                if (beforeAnswer) beforeAnswer();
                const std::string line = answer + "\n";
                if (::write(master, line.data(), line.size()) != ssize_t(line.size())) return true;
            }
            return false;
        },
        60000);
    // After the 60 s bound, the child is killed so that waitpid cannot block.
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // A child killed by a signal reports 128 plus its number; for example, SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace tw::e2e
