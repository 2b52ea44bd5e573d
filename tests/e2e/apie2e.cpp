#include "tests/e2e/apie2e.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

namespace tw::e2e {

bool useApiAccounts() {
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
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("twapie2e-%%%%%%%%");
    fs::create_directories(dir);
    mDir = dir.string();
    mLogPath = (dir / "server.log").string();
    std::vector<std::string> options = quietServerOptions();
    options.insert(options.end(), {"--api-host", mApiHost, "--api-port", "0", "--recv-host", "127.0.0.1",
                                   "--recv-port", "0", "--superuser", kApiSuperuser.name});
    options.insert(options.end(), extra.begin(), extra.end());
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
    if (where.netns.empty()) where.netns = mProcess.netns;
    return run(all, where);
}

RunOptions loginAs(const ApiAccount& account, RunOptions options) {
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

bool jqAccepts(const std::string& text, const std::string& filter) { return jq({"-e", filter}, text).status == 0; }

RunResult python(const std::string& code, const RunOptions& options) {
    RunOptions withPath = options;
    withPath.program = "/usr/bin/python3";
    withPath.env.push_back(std::string("PYTHONPATH=") + TW_TEST_SUPPORT_DIR);
    return run({"-c", code}, withPath);
}

} // namespace tw::e2e
