// Shared set-up of the chunk-cache and upload tests: one moto server for the
// suite with a logging and fault-injecting proxy in front of it
// (s3_cache_proxy.py), a fresh bucket and an S3 sandbox root on it for each
// test, and sandbox paths on that root.
#pragma once

#include "server/s3/s3manager.h"
#include "server/users/sandbox.h"

#include "tests/support/MotoServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <functional>
#include <string>
#include <utility>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kz::test {

class S3CacheProxy {
public:
    S3CacheProxy(uint16_t upstreamPort, const std::string& logFile, const std::string& rulesFile) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string script = std::string(TW_TEST_SUPPORT_DIR) + "/../server/s3/s3_cache_proxy.py";
        const std::string upstream = std::to_string(upstreamPort);
        mPid = ::fork();
        if (mPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out[1], 1);
            ::execlp("python3", "python3", script.c_str(), upstream.c_str(), logFile.c_str(), rulesFile.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        mPort = static_cast<uint16_t>(std::atoi(line.c_str()));
    }
    ~S3CacheProxy() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    S3CacheProxy(const S3CacheProxy&) = delete;
    S3CacheProxy& operator=(const S3CacheProxy&) = delete;
    uint16_t port() const { return mPort; }

private:
    pid_t mPid = -1;
    uint16_t mPort = 0;
};

class S3CacheTestBase : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No alarm thread runs here: the client-cache cleaning is not armed.
        // The hooks stay until every manager of the suite is gone.
        S3Manager::AlarmHooks hooks;
        hooks.set = [](unsigned, const std::function<void()>&) { return uint32_t{1}; };
        hooks.cancel = [](uint32_t) { return true; };
        S3Manager::setAlarmHooksForTest(hooks);
        sDir = new tw::test::TempDir();
        sMoto = new tw::test::MotoServer();
        if (sMoto->ok())
            sProxy = new S3CacheProxy(sMoto->port(), (sDir->path() / "requests.log").string(),
                                      (sDir->path() / "rules.json").string());
    }
    static void TearDownTestSuite() {
        delete sProxy;
        delete sMoto;
        delete sDir;
        sProxy = nullptr;
        sMoto = nullptr;
        sDir = nullptr;
        S3Manager::setAlarmHooksForTest({});
    }

    void SetUp() override {
        ASSERT_TRUE(sMoto->ok()) << "moto server did not start";
        ASSERT_TRUE(sProxy != nullptr && sProxy->port() != 0) << "proxy did not start";
        resetBucket();
        mRoot.type = SandboxMapping::Path::S3;
        mRoot.s3Bucket.bucketName = kBucket;
        mRoot.s3Bucket.scheme = "http";
        mRoot.s3Bucket.region = tw::test::MotoServer::kRegion;
        mRoot.s3Bucket.endpointOverride = "127.0.0.1:" + std::to_string(sProxy->port());
        mRoot.s3Bucket.useVirtualAdressing = false;
        mRoot.s3Bucket.accessKeyId = tw::test::MotoServer::kAccessKey;
        mRoot.s3Bucket.secretKey = tw::test::MotoServer::kSecretKey;
    }

    // An empty bucket, no rules, an empty request log.
    void resetBucket() {
        ASSERT_TRUE(sMoto->reset());
        ASSERT_TRUE(sMoto->makeBucket(kBucket));
        setRules("[]");
        clearLog();
    }

    // A path on the bucket's root: resolved is the key with its leading "/".
    SandboxPath path(const std::string& resolved) const {
        SandboxPath p(boost::filesystem::path("s3:" + resolved));
        p.resolvedPath = resolved;
        p.sandboxRoot = &mRoot;
        return p;
    }

    // Object bodies go through files (a snippet's text has to fit on a
    // command line), and many objects through one boto3 run: starting
    // Python is what makes these tests slow.
    bool putObjects(const std::vector<std::pair<std::string, std::string>>& objects) const {
        std::string snippet;
        for (size_t n = 0; n < objects.size(); ++n) {
            const std::string file = (sDir->path() / ("object.in." + std::to_string(n))).string();
            std::ofstream(file, std::ios::binary | std::ios::trunc) << objects[n].second;
            snippet += "s3.put_object(Bucket=" + tw::test::pyStr(kBucket) + ", Key=" +
                       tw::test::pyStr(objects[n].first) + ", Body=open(" + tw::test::pyStr(file) +
                       ", 'rb').read())\n";
        }
        return sMoto->python(snippet) == 0;
    }
    bool putObject(const std::string& key, const std::string& data) const { return putObjects({{key, data}}); }
    // The objects' bodies; nullopt for an object that cannot be read.
    std::vector<std::optional<std::string>> readObjects(const std::vector<std::string>& keys) const {
        std::string snippet;
        std::vector<std::string> files;
        for (size_t n = 0; n < keys.size(); ++n) {
            files.push_back((sDir->path() / ("object.out." + std::to_string(n))).string());
            boost::filesystem::remove(files.back());
            // The body is read before the file is made, so a missing object
            // leaves no file.
            snippet += "try:\n    b = s3.get_object(Bucket=" + tw::test::pyStr(kBucket) + ", Key=" +
                       tw::test::pyStr(keys[n]) + ")['Body'].read()\n    open(" + tw::test::pyStr(files.back()) +
                       ", 'wb').write(b)\nexcept Exception:\n    pass\n";
        }
        std::vector<std::optional<std::string>> bodies(keys.size());
        if (sMoto->python(snippet) != 0) return bodies;
        for (size_t n = 0; n < keys.size(); ++n)
            if (boost::filesystem::exists(files[n])) bodies[n] = tw::test::readFile(files[n]);
        return bodies;
    }
    std::optional<std::string> readObject(const std::string& key) const { return readObjects({key})[0]; }

    void setRules(const std::string& json) const { std::ofstream((sDir->path() / "rules.json").string()) << json; }
    void clearLog() const { std::ofstream((sDir->path() / "requests.log").string(), std::ios::trunc); }
    // The logged request lines ("METHOD PATH?QUERY") that contain text.
    std::vector<std::string> requests(const std::string& text) const {
        std::ifstream in((sDir->path() / "requests.log").string());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    }

    static constexpr const char* kBucket = "tw-cache";
    static inline tw::test::TempDir* sDir = nullptr;
    static inline tw::test::MotoServer* sMoto = nullptr;
    static inline S3CacheProxy* sProxy = nullptr;
    SandboxMapping::Path mRoot;
};

} // namespace kz::test
