// A sandboxed user for the file-system, sync-folder and administration
// method tests: one account (the owner unless told otherwise) confined to
// four roots, given as the sandbox mappings of the server state written
// before the server's first start:
//   "data", "more"  File roots: two directories the account owns
//   "s3", "s3b"     S3 roots: two moto buckets, whole bucket each ("/"),
//                   plain HTTP, path style, MotoServer's keys
// Beside the roots, outside() is a directory owned by root holding the
// canary "secret" (readable by everyone, so a path that escapes would show
// it), and "data" holds the link "l" pointing at outside(): the path-escape
// rows need a link inside a root that leads out of it.
//
// Typical use, one server for a suite:
//   sMoto = std::make_unique<MotoServer>();
//   sSandbox = std::make_unique<SandboxFixture>(*sMoto, sAccounts.owner);
//   ASSERT_TRUE(sSandbox->setUp());           // dirs, link, buckets
//   MethodServer::Options options;
//   options.extraServerState = sSandbox->serverState();
//   sServer.start(options);
// The owner then lists "data:/", "s3:/dir/" ...; boto3() runs a snippet
// (with `s3`, a boto3 client on moto, in scope) to check the buckets.
// MotoServer::reset() drops the buckets: call setUp() again after it.
#pragma once

#include "tests/server/methods/methodserver.h"
#include "tests/support/MotoServer.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tw::test::methods {

class SandboxFixture {
public:
    // bucketA / bucketB: the buckets of "s3" and "s3b" (S3 bucket names:
    // lowercase, 3-63 characters); give a suite its own when several
    // suites share one moto.
    SandboxFixture(const MotoServer& moto, const Account& user, std::string bucketA = "twsbx-a",
                   std::string bucketB = "twsbx-b")
        : mMoto(moto), mUser(user), mBucketA(std::move(bucketA)), mBucketB(std::move(bucketB)) {}

    // Makes (again) the root directories, the canary, the link and both
    // buckets. False when a step failed (the test's output says which).
    bool setUp() const {
        ::chmod(mDir.path().c_str(), 0755);
        for (const boost::filesystem::path& root : {data(), more()}) {
            boost::system::error_code ec;
            boost::filesystem::create_directories(root, ec);
            if (ec || ::chown(root.c_str(), mUser.uid, static_cast<gid_t>(-1)) != 0 ||
                ::chmod(root.c_str(), 0755) != 0) {
                ADD_FAILURE() << "cannot prepare " << root;
                return false;
            }
        }
        boost::system::error_code ec;
        boost::filesystem::create_directories(outside(), ec);
        ::chmod(outside().c_str(), 0755);
        mDir.write("outside/secret", "canary\n", 0644);
        if (!boost::filesystem::is_symlink(data() / "l")) {
            if (::symlink(outside().c_str(), (data() / "l").c_str()) != 0 ||
                ::lchown((data() / "l").c_str(), mUser.uid, static_cast<gid_t>(-1)) != 0) {
                ADD_FAILURE() << "cannot link " << data() / "l";
                return false;
            }
        }
        for (const std::string& bucket : {mBucketA, mBucketB}) {
            // Already there after an earlier setUp without reset: fine.
            const auto keys = mMoto.listKeys(bucket);
            if (!keys && !mMoto.makeBucket(bucket)) {
                ADD_FAILURE() << "cannot make bucket " << bucket;
                return false;
            }
        }
        return true;
    }

    // The "sandboxMappings" member of server_state.json (for
    // MethodServer::Options::extraServerState).
    std::string serverState() const {
        return "\"sandboxMappings\": {" + quote(mUser.name) + ": " + mappingJson() + "}";
    }
    // The user's mapping alone: {"data": "<dir>", "more": ..., "s3": {...},
    // "s3b": {...}}, the stored form (credentials in clear, which the state
    // loader accepts as well as sealed ones).
    std::string mappingJson() const {
        return "{\"data\": " + quote(data().string()) + ", \"more\": " + quote(more().string()) +
               ", \"s3\": " + s3Root(mBucketA) + ", \"s3b\": " + s3Root(mBucketB) + "}";
    }

    const Account& user() const { return mUser; }
    boost::filesystem::path data() const { return mDir.path() / "data"; }
    boost::filesystem::path more() const { return mDir.path() / "more"; }
    boost::filesystem::path outside() const { return mDir.path() / "outside"; }
    boost::filesystem::path secret() const { return outside() / "secret"; }
    const std::string& bucketA() const { return mBucketA; }
    const std::string& bucketB() const { return mBucketB; }
    const MotoServer& moto() const { return mMoto; }

    // Runs a boto3 snippet against moto (see MotoServer::python): the exit
    // code, 0 on success; its output in out.
    int boto3(const std::string& snippet, std::string* out = nullptr) const { return mMoto.python(snippet, out); }

    // Gives path and everything under it to the sandboxed user.
    void giveToUser(const boost::filesystem::path& path) const {
        ::lchown(path.c_str(), mUser.uid, static_cast<gid_t>(-1));
        if (!boost::filesystem::is_directory(boost::filesystem::symlink_status(path))) return;
        for (boost::filesystem::recursive_directory_iterator it(path), end; it != end; ++it)
            ::lchown(it->path().c_str(), mUser.uid, static_cast<gid_t>(-1));
    }

private:
    static std::string quote(const std::string& text) { return "\"" + text + "\""; }
    std::string s3Root(const std::string& bucket) const {
        return R"({"type": "S3", "bucketName": ")" + bucket + R"(", "scheme": "http", "region": ")" +
               MotoServer::kRegion + R"(", "endpointOverride": ")" + mMoto.hostPort() +
               R"(", "useVirtualAdressing": false, "accessKeyId": ")" + MotoServer::kAccessKey +
               R"(", "secretKey": ")" + MotoServer::kSecretKey + R"(", "path": "/"})";
    }

    const MotoServer& mMoto;
    Account mUser;
    std::string mBucketA;
    std::string mBucketB;
    TempDir mDir;
};

} // namespace tw::test::methods
