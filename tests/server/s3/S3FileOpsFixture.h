// Shared set-up of the S3 file-operation tests: one moto server for the
// suite, a request-logging proxy in front of it (tests count requests and
// inject failures through it), an S3 sandbox root on a fresh bucket for each
// test, and sandbox paths on that root.
#pragma once

#include "server/s3/s3filesystem.h"
#include "server/s3/s3manager.h"

#include "tests/support/MotoServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kz::test {

// The logging proxy of s3_request_log_proxy.py in a child process.
class RequestLogProxy {
public:
    RequestLogProxy(uint16_t upstreamPort, const std::string& logFile, const std::string& rulesFile) {
        int out[2];
        if (::pipe(out) != 0) return;
        const std::string script = std::string(TW_TEST_SUPPORT_DIR) + "/../server/s3/s3_request_log_proxy.py";
        const std::string upstream = std::to_string(upstreamPort);
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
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
    ~RequestLogProxy() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    uint16_t port() const { return mPort; }

private:
    pid_t mPid = -1;
    uint16_t mPort = 0;
};

class S3FileOpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sDir = new tw::test::TempDir();
        sMoto = new tw::test::MotoServer();
        if (sMoto->ok()) {
            sProxy = new RequestLogProxy(sMoto->port(), (sDir->path() / "requests.log").string(),
                                         (sDir->path() / "rules.json").string());
        }
    }
    static void TearDownTestSuite() {
        delete sProxy;
        delete sMoto;
        delete sDir;
        sProxy = nullptr;
        sMoto = nullptr;
        sDir = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(sMoto->ok()) << "moto server did not start";
        ASSERT_TRUE(sProxy != nullptr && sProxy->port() != 0) << "request-log proxy did not start";
        ASSERT_TRUE(sMoto->reset());
        setRules("[]");
        ASSERT_TRUE(sMoto->makeBucket(kBucket));
        mRoot.type = SandboxMapping::Path::S3;
        mRoot.s3Bucket.bucketName = kBucket;
        mRoot.s3Bucket.scheme = "http";
        mRoot.s3Bucket.region = tw::test::MotoServer::kRegion;
        mRoot.s3Bucket.endpointOverride = "127.0.0.1:" + std::to_string(sProxy->port());
        mRoot.s3Bucket.useVirtualAdressing = false;
        mRoot.s3Bucket.accessKeyId = tw::test::MotoServer::kAccessKey;
        mRoot.s3Bucket.secretKey = tw::test::MotoServer::kSecretKey;
        clearLog();
    }

    // A path on the bucket's root: resolved is the key path with its
    // leading "/", the user path "s3:" followed by it.
    SandboxPath path(const std::string& resolved) const {
        SandboxPath p(boost::filesystem::path("s3:" + resolved));
        p.resolvedPath = resolved;
        p.sandboxRoot = &mRoot;
        return p;
    }
    static std::string userText(const std::string& resolved) { return "\"s3:" + resolved + "\""; }

    // Stores each key with a body of its own (the key's text) in one boto3
    // run.
    void putObjects(const std::vector<std::string>& keys, const std::string& bodyOverride = "") const {
        std::string snippet = "for k in [";
        for (const std::string& key : keys) snippet += tw::test::pyStr(key) + ",";
        snippet += "]:\n    s3.put_object(Bucket='" + std::string(kBucket) + "', Key=k, Body=" +
                   (bodyOverride.empty() ? std::string("k.encode()") : tw::test::pyBytes(bodyOverride)) + ")\n";
        std::string out;
        ASSERT_EQ(sMoto->python(snippet, &out), 0) << out;
    }
    // Stores count one-byte objects named by a Python %-format of their
    // number ("big/k%04d"), in one boto3 run.
    void putNumbered(const std::string& format, int count) const {
        // Sixteen at a time: one by one, a few thousand take over a minute.
        const std::string snippet =
            "import concurrent.futures\n"
            "def put(i):\n    s3.put_object(Bucket='" + std::string(kBucket) + "', Key=" + tw::test::pyStr(format) +
            " % i, Body=b'x')\n"
            "with concurrent.futures.ThreadPoolExecutor(16) as pool:\n"
            "    list(pool.map(put, range(" + std::to_string(count) + ")))\n";
        std::string out;
        ASSERT_EQ(sMoto->python(snippet, &out), 0) << out;
    }
    // The bucket's keys as boto3 lists them.
    std::vector<std::string> keys(const std::string& prefix = "") const {
        auto listed = sMoto->listKeys(kBucket, prefix);
        EXPECT_TRUE(listed.has_value());
        return listed.value_or(std::vector<std::string>());
    }

    void setRules(const std::string& json) const {
        std::ofstream((sDir->path() / "rules.json").string()) << json;
    }
    void clearLog() const { std::ofstream((sDir->path() / "requests.log").string(), std::ios::trunc); }
    // The logged request lines that contain text.
    std::vector<std::string> requests(const std::string& text) const {
        std::ifstream in((sDir->path() / "requests.log").string());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    static constexpr const char* kBucket = "tw-files";
    static tw::test::TempDir* sDir;
    static tw::test::MotoServer* sMoto;
    static RequestLogProxy* sProxy;
    SandboxMapping::Path mRoot;
    // Empties the client cache when the test ends.
    S3Manager mManager;
};

inline tw::test::TempDir* S3FileOpsTest::sDir = nullptr;
inline tw::test::MotoServer* S3FileOpsTest::sMoto = nullptr;
inline RequestLogProxy* S3FileOpsTest::sProxy = nullptr;

} // namespace kz::test
