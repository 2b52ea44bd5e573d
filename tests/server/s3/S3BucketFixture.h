// Shared set-up of the S3 tests that go through the manager: one moto server
// for the suite with the logging, fault-injecting proxy of
// tests/support/s3_fault_proxy.py in front of it (tests count requests and
// inject failures through it), a fresh bucket and an S3 sandbox root on it
// for each test, and sandbox paths on that root.
//
// S3CacheTestBase serves the chunk-cache and upload tests, S3FileOpsTest the
// listing, directory and move tests; they differ in their bucket and in how
// they store objects.
#pragma once

#include "server/s3/s3filesystem.h"
#include "server/s3/s3manager.h"
#include "server/users/sandbox.h"

#include "tests/support/MotoServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kz::test {

class S3BucketTest : public ::testing::Test {
protected:
    explicit S3BucketTest(const char* bucket) : mBucket(bucket) {}

    static void SetUpTestSuite() {
        sDir = new tw::test::TempDir();
        sMoto = new tw::test::MotoServer();
        if (sMoto->ok()) sProxy = new tw::test::FaultProxy(sMoto->port(), "", "", logFile());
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
        ASSERT_TRUE(sProxy != nullptr && sProxy->ok()) << "proxy did not start";
        resetBucket();
        mRoot.type = SandboxMapping::Path::S3;
        mRoot.s3Bucket.bucketName = mBucket;
        mRoot.s3Bucket.scheme = "http";
        mRoot.s3Bucket.region = tw::test::MotoServer::kRegion;
        mRoot.s3Bucket.endpointOverride = "127.0.0.1:" + std::to_string(sProxy->port());
        mRoot.s3Bucket.useVirtualAdressing = false;
        mRoot.s3Bucket.accessKeyId = tw::test::MotoServer::kAccessKey;
        mRoot.s3Bucket.secretKey = tw::test::MotoServer::kSecretKey;
    }

    // An empty bucket, no faults, an empty request log.
    void resetBucket() {
        ASSERT_TRUE(sMoto->reset());
        ASSERT_TRUE(sMoto->makeBucket(mBucket));
        setRules("[]");
        clearLog();
    }

    // A path on the bucket's root: resolved is the key with its leading "/",
    // the user path "s3:" followed by it.
    SandboxPath path(const std::string& resolved) const {
        SandboxPath p(boost::filesystem::path("s3:" + resolved));
        p.resolvedPath = resolved;
        p.sandboxRoot = &mRoot;
        return p;
    }

    // The proxy's faults from now on (see FaultProxy::setFaults).
    void setRules(const std::string& json) const { ASSERT_TRUE(sProxy->setFaults(json)); }
    void clearLog() const { std::ofstream(logFile(), std::ios::trunc); }
    // The logged request lines ("METHOD PATH?QUERY keys=N") that contain text.
    std::vector<std::string> requests(const std::string& text) const {
        std::ifstream in(logFile());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    }

    static std::string logFile() { return (sDir->path() / "requests.log").string(); }

    static inline tw::test::TempDir* sDir = nullptr;
    static inline tw::test::MotoServer* sMoto = nullptr;
    static inline tw::test::FaultProxy* sProxy = nullptr;
    const char* mBucket;
    SandboxMapping::Path mRoot;
};

class S3CacheTestBase : public S3BucketTest {
protected:
    S3CacheTestBase() : S3BucketTest(kBucket) {}

    static void SetUpTestSuite() {
        // No alarm thread runs here: the client-cache cleaning is not armed.
        // The hooks stay until every manager of the suite is gone.
        S3Manager::AlarmHooks hooks;
        hooks.set = [](unsigned, const std::function<void()>&) { return uint32_t{1}; };
        hooks.cancel = [](uint32_t) { return true; };
        S3Manager::setAlarmHooksForTest(hooks);
        S3BucketTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        S3BucketTest::TearDownTestSuite();
        S3Manager::setAlarmHooksForTest({});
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

    static constexpr const char* kBucket = "tw-cache";
};

class S3FileOpsTest : public S3BucketTest {
protected:
    S3FileOpsTest() : S3BucketTest(kBucket) {}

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

    static constexpr const char* kBucket = "tw-files";
    // Empties the client cache when the test ends.
    S3Manager mManager;
};

} // namespace kz::test
