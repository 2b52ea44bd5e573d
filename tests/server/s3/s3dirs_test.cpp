// Directory markers and removal on a bucket root, against moto's server
// with boto3 as the oracle and the request-log proxy counting requests.
#include "tests/server/s3/S3BucketFixture.h"

namespace kz::test {
namespace {

class S3Dirs : public S3FileOpsTest {};

TEST_F(S3Dirs, MkdirStoresAMarkerUnlessSomethingIsThere) {
    putObjects({"implicit/sub/file", "plain"});
    const std::string exists = "Unable to create directory: directory already exists.";
    struct Case {
        std::string resolved;
        std::string error; // empty: created
    };
    const std::vector<Case> cases = {
        {"/new", ""},
        {"/new", exists},
        {"/new/", exists},
        {"/", exists},
        {"/implicit", exists}, // exists through a key below it
        {"/plain", ""},        // an object of the same name is no directory
        {"/a b+%41", ""},
        {"/nested/deeper/", ""}, // parents are neither tested nor made
    };
    for (const Case& c : cases) {
        const Response made = s3file::mkdir(path(c.resolved));
        if (c.error.empty()) {
            EXPECT_TRUE(made.success()) << c.resolved << ": " << made.message();
        } else {
            EXPECT_EQ(made.message(), c.error) << c.resolved;
            EXPECT_EQ(made.errorType(), FileSystemError) << c.resolved;
        }
    }
    const std::vector<std::string> want = {"a b+%41/", "implicit/sub/file", "nested/deeper/", "new/", "plain",
                                           "plain/"};
    EXPECT_EQ(keys(), want);
    ASSERT_EQ(sMoto->readObject(kBucket, "new/").value_or("missing"), "");
}

TEST_F(S3Dirs, RmRemovesExactlyWhatLiesUnderThePath) {
    struct Case {
        std::string resolved; // below the case's own prefix
        std::vector<std::string> left;
    };
    const std::vector<std::string> tree = {"dir-other.txt", "dir/", "dir/a", "dir/sub/b", "a", "a/x", "ab",
                                           "odd/./x"};
    const std::vector<Case> cases = {
        {"dir", {"a", "a/x", "ab", "dir-other.txt", "odd/./x"}},
        {"dir/", {"a", "a/x", "ab", "dir-other.txt", "odd/./x"}},
        {"a", {"a/x", "ab", "dir-other.txt", "dir/", "dir/a", "dir/sub/b", "odd/./x"}},
        {"odd", {"a", "a/x", "ab", "dir-other.txt", "dir/", "dir/a", "dir/sub/b"}},
        {"", {}},
    };
    // Each case works on its own copy of the tree under c<n>/.
    std::vector<std::string> all;
    for (size_t i = 0; i < cases.size(); ++i) {
        for (const std::string& key : tree) all.push_back("c" + std::to_string(i) + "/" + key);
    }
    putObjects(all);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string prefix = "c" + std::to_string(i) + "/";
        const Response removed = s3file::rm(path("/" + prefix + cases[i].resolved));
        EXPECT_TRUE(removed.success()) << cases[i].resolved << ": " << removed.message();
        std::vector<std::string> want;
        for (const std::string& key : cases[i].left) want.push_back(prefix + key);
        EXPECT_EQ(keys(prefix), want) << cases[i].resolved;
    }
    ASSERT_TRUE(s3file::rm(path("/")).success());
    EXPECT_TRUE(keys().empty());

    clearLog();
    EXPECT_TRUE(s3file::rm(path("/")).success()) << "an empty bucket root";
    EXPECT_TRUE(requests("?delete").empty());
    const Response missing = s3file::rm(path("/gone"));
    EXPECT_EQ(missing.message(), "No such file or directory: " + userText("/gone"));
    EXPECT_EQ(missing.errorType(), FileSystemError);
}

TEST_F(S3Dirs, RmDeletesInBatchesOfAThousandAfterTheWholeListing) {
    putNumbered("tree/%04d", 2500);
    putObjects({"tree-keep"});

    // A listing that fails on its last page deletes nothing.
    setRules(R"([{"match": "continuation-token", "skip": 1, "fault": "500"}])");
    const Response failed = s3file::rm(path("/tree"));
    EXPECT_EQ(failed.message(), "InternalError: Injected failure");
    EXPECT_EQ(failed.errorType(), FileSystemError);
    EXPECT_TRUE(requests("?delete").empty());
    EXPECT_EQ(keys("tree/").size(), 2500u);

    setRules("[]");
    clearLog();
    ASSERT_TRUE(s3file::rm(path("/tree")).success());
    const std::vector<std::string> deletes = requests("?delete");
    ASSERT_EQ(deletes.size(), 3u);
    EXPECT_NE(deletes[0].find("keys=1000"), std::string::npos) << deletes[0];
    EXPECT_NE(deletes[1].find("keys=1000"), std::string::npos) << deletes[1];
    EXPECT_NE(deletes[2].find("keys=500"), std::string::npos) << deletes[2];
    EXPECT_EQ(keys(), std::vector<std::string>{"tree-keep"});
}

// A store that refuses some keys in a successful answer has not removed
// them: the removal fails with the first refusal and sends nothing more.
TEST_F(S3Dirs, RmFailsOnTheFirstKeyTheStoreRefused) {
    putNumbered("t/%04d", 1500);
    setRules(R"([{"match": "?delete", "fault": "deleteerrors"}])");
    const Response refused = s3file::rm(path("/t"));
    EXPECT_EQ(refused.message(), "AccessDenied: Access Denied");
    EXPECT_EQ(refused.errorType(), FileSystemError);
    EXPECT_EQ(requests("?delete").size(), 1u) << "later batches are not sent";
    EXPECT_EQ(keys("t/").size(), 1500u);

    // A failed request also stops the batches after it.
    setRules(R"([{"match": "?delete", "fault": "500"}])");
    clearLog();
    EXPECT_EQ(s3file::rm(path("/t")).message(), "InternalError: Injected failure");
    EXPECT_EQ(requests("?delete").size(), 1u);
}

} // namespace
} // namespace kz::test
