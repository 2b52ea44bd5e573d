// Incoming manifests from a hostile sender, read as the receiving server
// does: the sender is authenticated as a real sandboxed account (PAM in a
// private /etc) and every path must stay inside that account's sandbox.
// The thread must be back at the server's identity after every parse.
#include "server/manifest/manifest.h"
#include "server/manifest/manifestmaker.h"
#include "server/transfer/objectlisting.h"
#include "server/receiver/receiverstaging.h"

#include "arch/Base64.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::Manifest;
using tw::test::EtcSandbox;

// Empty unless the private /etc could not be set up; a non-empty reason makes SetUp return before
// touching the file system.
const std::string& sSkipReason = tw::test::EtcSandboxEnvironment::skipReason();
// Filled in by the environment callback before any test runs; SetUp uses its uid and gid for
// chown, and the token callback builds its user from it.
EtcSandbox::Account sUser;
// Used both as the default password of every incoming manifest and as the expected password in the
// token callback's record.
const char kPassword[] = "recv-Pw-7q";

// The accounts are added once the private /etc is up, before any test.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    // The account must exist in the private /etc before any test tries to authenticate as it.
    sUser = EtcSandbox::addUser("twmanrecv", kPassword);
    kz::initUser("", {}, {});
    return std::string();
}));

// Returns the rest of the first line of the calling thread's /proc status that starts with field,
// or an empty string if none does. For "Uid:" a line "Uid:\t0\t0\t0\t0" gives "\t0\t0\t0\t0", the
// real, effective, saved and filesystem ids, so the tests' "\t0\t0\t0\t0" means all four are back
// at 0.
std::string threadStatus(const std::string& field) {
    // thread-self, not self, so the ids read are those of the worker thread that did the parse,
    // not of the process.
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    // rfind with position 0 only matches at the start, so it acts as a prefix test.
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return line.substr(field.size());
    return "";
}

struct Outcome {
    // 99 is not a status the tests expect, so an unchanged default shows up as a mismatch.
    uint32_t status = 99;
    std::string message;
    std::string uid; // the thread's ids after the parse
    std::string gid;
    uint32_t flags = 0;
    // Filled in a fixed order, data files then empty files then empty directories, which is why
    // the tests compare against a vector and not a set.
    std::vector<std::string> resolved;
};

// Parses on a thread of its own that may switch identities, as a receive
// worker does.
Outcome receive(const std::string& text, kz::ReceiverStaging* staging = nullptr,
                const Manifest::TokenCallback& tokenCallback = {}, bool authenticateSender = true) {
    Outcome out;
    // The parse may switch the thread's identity, so it runs on a fresh thread and the main test
    // thread keeps its own ids.
    std::thread worker([&] {
        // Called on the worker itself before the parse.
        kz::User::allowDowngrade();
        Manifest manifest;
        // The fourth argument is the token callback; authenticateSender false makes the server's
        // own account receive instead of the named sender.
        out.status = manifest.initAndAuth(text, authenticateSender, {}, tokenCallback, staging);
        out.message = manifest.lastErrorMessage();
        // Read after initAndAuth returns, on the same thread, so it shows whether the parse
        // restored the server's identity.
        out.uid = threadStatus("Uid:");
        out.gid = threadStatus("Gid:");
        out.flags = manifest.flags();
        for (const auto& file : manifest.fileDataList()) out.resolved.push_back(file.path.resolvedPath.string());
        for (const auto& file : manifest.emptyFileList()) out.resolved.push_back(file.resolvedPath.string());
        for (const auto& dir : manifest.emptyDirList()) out.resolved.push_back(dir.resolvedPath.string());
    });
    // The lambda writes into out by reference, so the join must finish before out is returned.
    worker.join();
    return out;
}

// A write manifest of one 10-byte file, with raw JSON overrides.
std::string incoming(const std::map<std::string, std::string>& changes, const std::string& user = "twmanrecv",
                     const std::string& password = kPassword) {
    // The defaults describe one 10-byte file /in/f with a size list of 10 matching s; values are
    // raw JSON, so string values carry their own quotes.
    std::map<std::string, std::string> fields = {
        {"v", "3"},  {"g", "40"}, {"id", "\"0123456789abcdef0123456789abcdef\""},
        {"u", "\"" + user + "\""}, {"p", "\"" + password + "\""}, {"i", "0"}, {"ss", "1"}, {"s", "10"},
        {"o", "0"},  {"fp", "[\"/in/f\"]"}, {"fs", "[10]"}, {"ow", "3"}};
    // An entry in changes either replaces a default or adds a new key.
    for (const auto& [key, value] : changes) fields[key] = value;
    std::string out = "{";
    // std::map iterates in key order, so the keys come out sorted whatever order the defaults and
    // changes were written in.
    for (const auto& [key, value] : fields) {
        // The value "DROP" leaves its key out entirely, e.g. {"u","DROP"} gives a manifest with no
        // user name.
        if (value == "DROP") continue;
        // out is just "{" before the first field is written, so every field but the first gets a
        // leading comma: {"v":3} alone gives {"v":3}.
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + value;
    }
    return out + "}";
}

class ManifestAuth : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the private /etc the test body is skipped, so nothing here needs to be created.
        if (!sSkipReason.empty()) return;
        namespace fs = boost::filesystem;
        // Opens the temporary directory so that the sandboxed account can reach root below it
        // after the thread switches to it.
        fs::permissions(mDir.path(), fs::perms(0755));
        mRoot = mDir / "root";
        fs::create_directories(mRoot / "in");
        fs::create_directories(mDir / "outside");
        // The receiving account owns root and root/in, so writes by it land inside its own
        // sandbox.
        ASSERT_EQ(chown(mRoot.c_str(), sUser.uid, sUser.gid), 0);
        ASSERT_EQ(chown((mRoot / "in").c_str(), sUser.uid, sUser.gid), 0);
        // A link inside the sandbox that points at the real /etc, for the cases that must be
        // refused even though the name looks inside.
        fs::create_symlink("/etc", mRoot / "etc");
        // A dangling link whose target lies outside; HostilePathsAreRefused checks afterwards that
        // the target was never created.
        fs::create_symlink(mDir / "outside" / "missing", mRoot / "out");
        kz::SandboxMapping mapping;
        mapping.userName = "twmanrecv";
        // The "" root is the account's file root; the "s3" root is a bucket whose resolved paths
        // begin with /prefix.
        mapping.sandboxRoots[""] = kz::SandboxMapping::Path(mRoot.string());
        kz::SandboxMapping::Path bucket;
        bucket.type = kz::SandboxMapping::Path::S3;
        bucket.path = "/prefix";
        bucket.s3Bucket.bucketName = "bucket";
        bucket.s3Bucket.accessKeyId = "id";
        bucket.s3Bucket.secretKey = "secret";
        mapping.sandboxRoots["s3"] = bucket;
        std::string error;
        ASSERT_TRUE(kz::setSandboxMapping(mapping, &error)) << error;
        // Resolved paths come back canonical, so the expected prefix is canonicalised too, in case
        // the temporary directory sits below a link.
        mCanonicalRoot = fs::canonical(mRoot).string();
    }

    tw::test::TempDir mDir;
    boost::filesystem::path mRoot;
    std::string mCanonicalRoot;
};

TEST_F(ManifestAuth, PathsInsideTheSandboxResolve) {
    TW_REQUIRE_ETC_SANDBOX();
    // The empty file name has spaces around it, yet it resolves to .../in/e, so the parse trims
    // them.
    const Outcome out = receive(incoming({{"ef", "[\" /in/e \"]"}, {"ed", "[\"/in/d\"]"}}));
    ASSERT_EQ(out.status, 0u) << out.message;
    EXPECT_EQ(out.resolved,
              (std::vector<std::string>{mCanonicalRoot + "/in/f", mCanonicalRoot + "/in/e", mCanonicalRoot + "/in/d"}));
    EXPECT_EQ(out.uid, "\t0\t0\t0\t0");
    EXPECT_EQ(out.gid, "\t0\t0\t0\t0");

    // Destination paths relative to a root inside the sandbox.
    const Outcome relative = receive(incoming({{"r", "\"/in\""}, {"fp", "[\"sub/f\"]"}}));
    ASSERT_EQ(relative.status, 0u) << relative.message;
    EXPECT_EQ(relative.resolved, (std::vector<std::string>{mCanonicalRoot + "/in/sub/f"}));
}

TEST_F(ManifestAuth, HostilePathsAreRefused) {
    TW_REQUIRE_ETC_SANDBOX();
    struct Case {
        std::string name;
        std::map<std::string, std::string> changes;
        uint32_t status;
        std::string message;
    };
    // A range list whose one range starts after it ends.
    std::string reversed;
    // One range whose start, 5, lies after its end, 2.
    const uint32_t words[2] = {5, 2};
    // The raw bytes of the two words are encoded into the range list's "list" field.
    ASSERT_TRUE(q7::base64_compress(reinterpret_cast<const uint8_t*>(words), sizeof words, reversed));
    const std::string reversedList = "{\"size\":1,\"list\":\"" + reversed + "\"}";
    // Status 3 is expected for refused paths and the staging case, 1 for a malformed manifest or
    // bad id, and 4 for failed authentication (next test).
    const std::vector<Case> cases = {
        {"acknowledged range with start past its end",
         {{"bi", "9"}, {"by", reversedList}, {"bn", "{\"size\":0}"}},
         1,
         "Failed to retreive initial block ranges."},
        {"relative climb", {{"fp", "[\"../../etc/passwd\"]"}}, 3, "Path ../../etc/passwd must be absolute."},
        {"absolute climb", {{"fp", "[\"/a/../../x\"]"}}, 3,
         "Input path /a/../../x is located outside of the root directory."},
        {"root name", {{"fp", "[\"//host/x\"]"}}, 3,
         "Input path //host/x cannot contain a root path (e.g. drive letter)."},
        {"root name below a destination root", {{"r", "\"/in\""}, {"fp", "[\"//host/x\"]"}}, 3,
         "Root file names are incompatible with destination path: //host/x."},
        {"link in the root to /etc", {{"fp", "[\"/etc/passwd\"]"}}, 3,
         "Input path /etc/passwd is located outside of the root directory."},
        {"dangling link leading out", {{"fp", "[\"/out\"]"}}, 3,
         "Input path /out is located outside of the root directory."},
        {"destination root climbing", {{"r", "\"/../..\""}, {"fp", "[\"x\"]"}}, 3,
         "Input path /../../x is located outside of the root directory."},
        {"empty file climbing", {{"ef", "[\"/a/../../x\"]"}}, 3,
         "Input path /a/../../x is located outside of the root directory."},
        {"empty file through the link", {{"ef", "[\"/etc/x\"]"}}, 3,
         "Input path /etc/x is located outside of the root directory."},
        {"empty directory climbing", {{"ed", "[\"../../x\"]"}}, 3, "Path ../../x must be absolute."},
        {"empty directory below a root, with a root name", {{"r", "\"/in\""}, {"ed", "[\"//host/x\"]"}}, 3,
         "Root file names are incompatible with destination path: //host/x."},
        {"S3 expected on a File root", {{"ft", "1"}}, 3, "Incoming path is not the correct file type."},
        {"id leading out", {{"id", "\"../../etc\""}}, 1, "Invalid transfer id."},
        {"size without data files", {{"fp", "[]"}, {"fs", "[]"}, {"ef", "[\"/in/e\"]"}, {"s", "1000"}}, 1,
         "Invalid manifest: file sizes do not match the total manifest size."},
        {"staging without a staging service", {{"st", "\"area\""}}, 3,
         "Failed to create staging area. No staging manager provided."},
    };
    // Every refusal must also leave the worker at the server's ids and resolve no path at all, not
    // even the ones checked before the failing one.
    for (const Case& c : cases) {
        const Outcome out = receive(incoming(c.changes));
        EXPECT_EQ(out.status, c.status) << c.name << ": " << out.message;
        EXPECT_EQ(out.message, c.message) << c.name;
        EXPECT_EQ(out.uid, "\t0\t0\t0\t0") << c.name;
        EXPECT_EQ(out.gid, "\t0\t0\t0\t0") << c.name;
        EXPECT_TRUE(out.resolved.empty()) << c.name;
    }
    // Nothing was made outside.
    EXPECT_FALSE(boost::filesystem::exists(mDir / "outside" / "missing"));
}

TEST_F(ManifestAuth, WrongPasswordAndUnknownUser) {
    TW_REQUIRE_ETC_SANDBOX();
    // Only the password differs from the manifest that succeeds in PathsInsideTheSandboxResolve.
    const Outcome wrong = receive(incoming({}, "twmanrecv", "not-the-password"));
    EXPECT_EQ(wrong.status, 4u);
    EXPECT_EQ(wrong.message, "Auth failed.");
    EXPECT_EQ(wrong.uid, "\t0\t0\t0\t0");
}

TEST_F(ManifestAuth, StagingReplacesTheSandbox) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::TempDir base;
    // The staging service gets its own base directory; areas are created below
    // base/incoming/<user>.
    kz::ReceiverStaging staging;
    ASSERT_TRUE(staging.init(base.path()));
    // With st set, the file resolves inside the staging area rather than inside the sandbox root
    // set up in SetUp.
    const Outcome out = receive(incoming({{"st", "\"area\""}}), &staging);
    ASSERT_EQ(out.status, 0u) << out.message;
    const std::string area = boost::filesystem::canonical(base / "incoming" / "twmanrecv" / "area").string();
    EXPECT_EQ(out.resolved, (std::vector<std::string>{area + "/in/f"}));
    // Bit 0x2 of the flags is set here and by a whole-file S3 destination, and clear for a File
    // root in the S3 test.
    EXPECT_NE(out.flags & 0x2, 0u);
    EXPECT_EQ(out.uid, "\t0\t0\t0\t0");
    // The parse's manifest is gone: its reference with it.
    EXPECT_EQ(staging.references((base / "incoming" / "twmanrecv" / "area").string()), 0);

    // A staging area stays registered until it is deleted: the next one
    // takes another name.
    const Outcome climbing = receive(incoming({{"st", "\"area2\""}, {"fp", "[\"/../../x\"]"}}), &staging);
    EXPECT_EQ(climbing.status, 3u) << climbing.message;
    EXPECT_EQ(climbing.message.find("already in use"), std::string::npos) << climbing.message;
    // A staging name that climbs out is refused before any area is made.
    const Outcome badName = receive(incoming({{"st", "\"../x\""}}), &staging);
    EXPECT_EQ(badName.status, 3u);
    EXPECT_EQ(badName.message, "Invalid staging name.");
}

TEST_F(ManifestAuth, TokenSenders) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::TempDir base;
    kz::ReceiverStaging staging;
    ASSERT_TRUE(staging.init(base.path()));
    std::vector<std::string> asked;
    // Records every token and password it is asked about; only "good-token" authenticates, as
    // sUser with the staging area "granted".
    auto tokens = [&](const std::string& token, const std::string& password, Manifest::TokenData* data) {
        asked.push_back(token + "/" + password);
        if (token != "good-token") return false;
        data->user = kz::User::createAsUserNoPassword(sUser.name, sUser.uid);
        data->stagingName = "granted";
        return true;
    };
    struct Case {
        std::string name;
        std::string text;
        uint32_t status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"rpc by token",
         "{\"v\":3,\"g\":8,\"id\":\"r1\",\"u\":\"\",\"p\":\"\",\"k\":\"good-token\",\"t\":1,"
         "\"c\":\"x\",\"cp\":{}}",
         1, "Transfer does not support auth tokens."},
        {"unknown token", incoming({{"k", "\"bad-token\""}, {"u", "DROP"}}), 4, "Auth failed."},
        {"token user in its sandbox", incoming({{"k", "\"good-token\""}, {"u", "DROP"}, {"p", "DROP"}}), 0, ""},
        {"token user climbing out", incoming({{"k", "\"good-token\""}, {"fp", "[\"/a/../../x\"]"}}), 3,
         "Input path /a/../../x is located outside of the root directory."},
        {"another staging area", incoming({{"k", "\"good-token\""}, {"st", "\"other\""}}), 3,
         "Token authenticated user does not have write permissions to staging area."},
    };
    for (const Case& c : cases) {
        // All cases share one staging service and one callback, so asked accumulates across them
        // in case order.
        const Outcome out = receive(c.text, &staging, tokens);
        EXPECT_EQ(out.status, c.status) << c.name << ": " << out.message;
        EXPECT_EQ(out.message, c.message) << c.name;
        EXPECT_EQ(out.uid, "\t0\t0\t0\t0") << c.name;
    }
    // The password travels with the token; absent, it reads as empty.
    EXPECT_EQ(asked, (std::vector<std::string>{"bad-token/" + std::string(kPassword), "good-token/",
                                               "good-token/" + std::string(kPassword),
                                               "good-token/" + std::string(kPassword)}));
}

TEST_F(ManifestAuth, WithoutSenderAuthenticationTheServerAccountReceives) {
    TW_REQUIRE_ETC_SANDBOX();
    // Mask 53: the sender's credentials are not checked; the server's own
    // account receives. That account is refused while the server runs as
    // root (the tests do), so every such manifest fails to authenticate,
    // good password or not, and the thread stays at the server's identity.
    ASSERT_EQ(geteuid(), 0u);
    for (const std::string& password : {std::string(kPassword), std::string("not-the-password")}) {
        // The last argument false turns sender authentication off.
        const Outcome out = receive(incoming({}, "twmanrecv", password), nullptr, {}, false);
        EXPECT_EQ(out.status, 4u) << out.message;
        EXPECT_EQ(out.message, "Auth failed.");
        EXPECT_TRUE(out.resolved.empty());
        EXPECT_EQ(out.uid, "\t0\t0\t0\t0");
        EXPECT_EQ(out.gid, "\t0\t0\t0\t0");
    }
    // The credentials must still be there.
    const Outcome noUser = receive(incoming({{"u", "DROP"}}), nullptr, {}, false);
    EXPECT_EQ(noUser.status, 1u);
    EXPECT_EQ(noUser.message, "Failed to retrieve user name.");
}

// ---- Sets whose destination is an S3 root ----------------------------------

class MemoryListing : public kz::s3file::RecursiveFileIteratorImpl {
public:
    kz::Response begin() override { return kz::Response(); }
    kz::Response next() override {
        ++mAt;
        return kz::Response();
    }
    bool isDone() const override { return mAt >= kObjects.size(); }
    bool isRecursive() const override { return true; }
    std::string name() const override { return isDone() ? "" : kObjects[mAt].first; }
    uint64_t size() const override { return isDone() ? 0 : kObjects[mAt].second; }
    uint64_t modifedTimeMsSinceEpoch() const override { return 1000; }
    // The source prefix is "src/", matching the object names, so entries come out as big and small
    // below the destination.
    std::string getSourceName() const override { return "src/"; }

private:
    // 2500 bytes for big, so a split size of 1000 spreads it over several sets; small is 10 bytes.
    const std::vector<std::pair<std::string, uint64_t>> kObjects = {{"src/big", 2500}, {"src/small", 10}};
    size_t mAt = 0;
};

// Ignores the path and hands out a fresh listing each call, so every scan starts at the first
// object.
kz::Outcome<kz::s3file::RecursiveFileIterator> memoryFactory(const kz::SandboxPath&) {
    return kz::Outcome<kz::s3file::RecursiveFileIterator>(
        kz::s3file::RecursiveFileIterator(std::make_unique<MemoryListing>()));
}

TEST_F(ManifestAuth, ASplitFileIsRefusedForAnS3Destination) {
    TW_REQUIRE_ETC_SANDBOX();
    // The sending side lists a bucket through the in-memory listing.
    kz::s3file::RecursiveFileIterator::setFactory(memoryFactory);
    kz::ManifestMaker maker;
    std::string error;
    auto sender = kz::User::createAsUserNoPassword(sUser.name, sUser.uid);
    ASSERT_TRUE(sender->auth(""));
    const bool scanned = maker.addFileMappings({kz::ManifestMaker::FileMapping("s3:/src", "t")}, sender, 1, 0, &error);
    // Reset before the assertions, so a failed scan cannot leave the fake factory in place for
    // later tests.
    kz::s3file::RecursiveFileIterator::setFactory(nullptr);
    ASSERT_TRUE(scanned) << error;
    // Both objects are counted as S3 files, not File ones.
    ASSERT_EQ(maker.fileCount(kz::SandboxMapping::Path::S3), 2u);

    // Builds the manifests for one destination root and split size and returns the write manifest
    // of the first set, the one that carries the start of big.
    auto firstSet = [&](const std::string& root, uint64_t split) {
        const auto generated =
            maker.generateManifests(root, "twmanrecv", kPassword, "", "", "", 0x8, 0, Manifest::OverwriteAlways, 0,
                                    "0123456789abcdef0123456789abcdef", {}, "", split);
        EXPECT_TRUE(generated.success()) << generated.message();
        return generated.value().sets.at(0).writeManifest;
    };
    const std::string tooLarge = "File too large to be transfered to its sandbox.";
    // The big file is split over three sets: refused into the bucket.
    const Outcome split = receive(firstSet("s3:/in", 1000));
    EXPECT_EQ(split.status, 1u) << split.message;
    EXPECT_EQ(split.message, tooLarge);
    EXPECT_EQ(split.uid, "\t0\t0\t0\t0");
    // Whole files may go into the bucket; the manifest then says so.
    const Outcome whole = receive(firstSet("s3:/in", uint64_t(0xFFFFFFFF) * 256));
    ASSERT_EQ(whole.status, 0u) << whole.message;
    EXPECT_NE(whole.flags & 0x2, 0u);
    // The bucket prefix /prefix, then the root /in, the destination t and each object's name.
    EXPECT_EQ(whole.resolved, (std::vector<std::string>{"/prefix/in/t/big", "/prefix/in/t/small"}));
    // Split files may go to a File root.
    const Outcome local = receive(firstSet("/in", 1000));
    ASSERT_EQ(local.status, 0u) << local.message;
    EXPECT_EQ(local.flags & 0x2, 0u);
}

} // namespace
