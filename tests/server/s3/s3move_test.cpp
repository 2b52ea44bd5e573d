// Moving objects and prefixes within a bucket root, against moto's server
// with boto3 as the oracle.
#include "tests/server/s3/S3BucketFixture.h"

#include <map>
#include <sstream>

namespace kz::test {
namespace {

class S3Move : public S3FileOpsTest {
protected:
    void TearDown() override { s3file::setMultipartCopyForTest(0, 0); }

    // Every key of the bucket with its content (read by boto3 in one run;
    // keys and contents here are printable text without tabs).
    std::map<std::string, std::string> contents() const {
        std::string out;
        const std::string snippet =
            "import sys\n"
            "for page in s3.get_paginator('list_objects_v2').paginate(Bucket='" + std::string(kBucket) + "'):\n"
            "    for o in page.get('Contents', []):\n"
            "        body = s3.get_object(Bucket='" + std::string(kBucket) + "', Key=o['Key'])['Body'].read()\n"
            "        sys.stdout.buffer.write(o['Key'].encode() + b'\\t' + body + b'\\n')\n";
        EXPECT_EQ(sMoto->python(snippet, &out), 0) << out;
        std::map<std::string, std::string> all;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) all[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return all;
    }

    // The large object's bytes, the same formula on both sides.
    // 10 MiB + 3 bytes of a 26-byte cycle, which no 5 MiB part boundary
    // meets in step, so parts copied out of place would show.
    static constexpr const char* kLargeBody = "(bytes(range(97, 123)) * 403300)[:10 * 1048576 + 3]";
    bool holdsLargeBody(const std::string& key) const {
        std::string out;
        const int status = sMoto->python("b = s3.get_object(Bucket='" + std::string(kBucket) + "', Key=" +
                                             tw::test::pyStr(key) + ")['Body'].read()\nprint(b == " + kLargeBody +
                                             ")\n",
                                         &out);
        return status == 0 && out.find("True") != std::string::npos;
    }
};

TEST_F(S3Move, MovesObjectsAndTreesToTheirNewKeys) {
    using Contents = std::map<std::string, std::string>;
    const std::vector<std::string> tree = {"dir/", "dir/a", "dir/sub/b", "dir-other.txt", "one"};
    struct Case {
        std::string from, to; // below the case's own prefix
        Contents after;       // key -> content, the object's original key
    };
    const std::vector<Case> cases = {
        {"one", "two", {{"dir/", "dir/"}, {"dir/a", "dir/a"}, {"dir/sub/b", "dir/sub/b"},
                        {"dir-other.txt", "dir-other.txt"}, {"two", "one"}}},
        {"one", "into/deeper", {{"dir/", "dir/"}, {"dir/a", "dir/a"}, {"dir/sub/b", "dir/sub/b"},
                                {"dir-other.txt", "dir-other.txt"}, {"into/deeper", "one"}}},
        // The marker dir/ moves to the new prefix's own marker; dir-other.txt stays.
        {"dir", "new", {{"new/", "dir/"}, {"new/a", "dir/a"}, {"new/sub/b", "dir/sub/b"},
                        {"dir-other.txt", "dir-other.txt"}, {"one", "one"}}},
        {"dir/", "x/y/", {{"x/y/", "dir/"}, {"x/y/a", "dir/a"}, {"x/y/sub/b", "dir/sub/b"},
                          {"dir-other.txt", "dir-other.txt"}, {"one", "one"}}},
    };
    // Each case works on its own copy of the tree under c<n>/.
    std::vector<std::string> all;
    for (size_t i = 0; i < cases.size(); ++i) {
        for (const std::string& key : tree) all.push_back("c" + std::to_string(i) + "/" + key);
    }
    putObjects(all);
    Contents want;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string prefix = "c" + std::to_string(i) + "/";
        const Case& c = cases[i];
        const Response moved = s3file::mv(path("/" + prefix + c.from), path("/" + prefix + c.to));
        EXPECT_TRUE(moved.success()) << c.from << " -> " << c.to << ": " << moved.message();
        for (const auto& [key, content] : c.after) want[prefix + key] = prefix + content;
    }
    EXPECT_EQ(contents(), want);

    // To the top of the bucket: no "/" is added to the empty key, and the
    // root needs no marker.
    ASSERT_TRUE(sMoto->reset());
    ASSERT_TRUE(sMoto->makeBucket(kBucket));
    putObjects(tree);
    const Response top = s3file::mv(path("/dir"), path("/"));
    EXPECT_TRUE(top.success()) << top.message();
    const Contents atTop = {{"a", "dir/a"}, {"sub/b", "dir/sub/b"}, {"dir-other.txt", "dir-other.txt"}, {"one", "one"}};
    EXPECT_EQ(contents(), atTop);
}

TEST_F(S3Move, RefusedMoves) {
    putObjects({"dir/a", "dir/b", "one"});
    struct Case {
        std::string from, to, message;
        ErrorType type;
    };
    const std::vector<Case> cases = {
        {"/one", "/dir/", "Cannot change a file into a directory.", FileSystemError},
        {"/one", "/", "Cannot change a file into a directory.", FileSystemError},
        // Objects moved below the source would be listed and moved again.
        {"/dir", "/dir/inner", "Cannot move a directory into itself.", FileSystemOperationNotSupported},
        {"/dir", "/dir", "Cannot move a directory into itself.", FileSystemOperationNotSupported},
        {"/", "/sub", "Cannot move a directory into itself.", FileSystemOperationNotSupported},
        {"/missing", "/x", "No such file or directory: " + userText("/missing"), FileSystemError},
    };
    for (const Case& c : cases) {
        const Response moved = s3file::mv(path(c.from), path(c.to));
        EXPECT_EQ(moved.message(), c.message) << c.from << " -> " << c.to;
        EXPECT_EQ(moved.errorType(), c.type) << c.from << " -> " << c.to;
    }
    // A name that only starts like the source is no part of it.
    EXPECT_TRUE(s3file::mv(path("/dir"), path("/dirt")).success());
    EXPECT_EQ(keys(), (std::vector<std::string>{"dirt/a", "dirt/b", "one"}));

    SandboxMapping::Path otherRoot = mRoot;
    SandboxPath elsewhere = path("/x");
    elsewhere.sandboxRoot = &otherRoot;
    const Response unrelated = s3file::mv(path("/one"), elsewhere);
    EXPECT_EQ(unrelated.message(), "Cannot move file from unrelated sandboxes.");
    EXPECT_EQ(unrelated.errorType(), FileSystemOperationNotSupported);
    EXPECT_EQ(keys(), (std::vector<std::string>{"dirt/a", "dirt/b", "one"}));
}

// S3 decodes the copy source: a key holding "%41" must not copy the object
// "A" and then delete its own source.
TEST_F(S3Move, KeysWithEncodedLookingCharactersMoveIntact) {
    const std::vector<std::string> special = {"s/%41", "s/A", "s/a b", "s/a+b", "s/q?x", "s/caf\xc3\xa9"};
    putObjects(special);
    ASSERT_TRUE(s3file::mv(path("/s"), path("/t")).success());
    std::map<std::string, std::string> want;
    for (const std::string& key : special) want["t/" + key.substr(2)] = key;
    EXPECT_EQ(contents(), want);

    ASSERT_TRUE(s3file::mv(path("/t/%41"), path("/u/%42")).success());
    EXPECT_EQ(sMoto->readObject(kBucket, "u/%42").value_or(""), "s/%41");
    EXPECT_EQ(sMoto->readObject(kBucket, "t/A").value_or(""), "s/A");
}

TEST(CopyPartPlan, PartsOfAMultipartCopy) {
    struct Case {
        uint64_t size;
        uint64_t partSize;
        uint32_t parts;
        std::string firstRange, lastRange;
    };
    const uint64_t gib5 = 5368709120;
    const std::vector<Case> cases = {
        {gib5 + 1, 104857600, 52, "bytes=0-104857599", "bytes=5347737600-5368709120"},
        {104857600ull * 10000, 104857600, 10000, "bytes=0-104857599", "bytes=1048471142400-1048575999999"},
        // Above 10000 parts of 100 MiB the parts grow instead.
        {104857600ull * 10000 + 1, 104857601, 10000, "bytes=0-104857600", "bytes=1048471152399-1048576000000"},
        {5ull << 40, 549755814, 10000, "bytes=0-549755813", "bytes=5497008384186-5497558138879"},
    };
    for (const Case& c : cases) {
        const auto [partSize, parts] = s3file::copyPartPlan(c.size);
        EXPECT_EQ(partSize, c.partSize) << c.size;
        EXPECT_EQ(parts, c.parts) << c.size;
        EXPECT_EQ(s3file::copyPartRange(c.size, partSize, 1), c.firstRange) << c.size;
        EXPECT_EQ(s3file::copyPartRange(c.size, partSize, parts), c.lastRange) << c.size;
    }
    // 51 full parts and a last one of 20971521 bytes.
    EXPECT_EQ(gib5 + 1 - 51 * 104857600ull, 20971521u);
}

TEST_F(S3Move, LargeObjectsAreCopiedInParts) {
    // 10 MiB + 3 bytes in parts of 5 MiB: three part copies.
    std::string out;
    ASSERT_EQ(sMoto->python("s3.put_object(Bucket='" + std::string(kBucket) + "', Key='big/%41 obj', Body=" +
                                kLargeBody + ")\n",
                            &out),
              0)
        << out;
    putObjects({"big/small"});
    s3file::setMultipartCopyForTest(6 * 1048576, 5 * 1048576);
    clearLog();

    const Response inParts = s3file::mv(path("/big"), path("/moved"));
    ASSERT_TRUE(inParts.success()) << inParts.message();
    EXPECT_EQ(requests("partNumber=").size(), 3u);
    EXPECT_EQ(requests("?uploads").size(), 1u);
    EXPECT_TRUE(holdsLargeBody("moved/%41 obj"));
    EXPECT_EQ(sMoto->readObject(kBucket, "moved/small").value_or(""), "big/small");
    EXPECT_EQ(keys(), (std::vector<std::string>{"moved/%41 obj", "moved/small"}));
}

// A failed part copy, or a failed completion, aborts the multipart upload
// and keeps the source. Parts this small never complete, which these cases
// do not need.
TEST_F(S3Move, AFailedMultipartCopyIsAbortedAndKeepsTheSource) {
    putObjects({"src/obj"}, "0123456789");
    s3file::setMultipartCopyForTest(5, 4);
    struct Case {
        const char* what;
        std::string rule;
    };
    const std::vector<Case> cases = {
        {"part copy", R"([{"match": "partNumber=2", "fault": "500"}])"},
        {"completion", R"([{"match": "POST /tw-files/dst?uploadId=", "fault": "500"}])"},
    };
    for (const Case& c : cases) {
        setRules(c.rule);
        clearLog();
        const Response failed = s3file::mv(path("/src/obj"), path("/dst"));
        EXPECT_EQ(failed.message(), "InternalError: Injected failure") << c.what;
        EXPECT_EQ(failed.errorType(), FileSystemError) << c.what;
        EXPECT_EQ(requests("DELETE /tw-files/dst?uploadId=").size(), 1u) << c.what;
        EXPECT_EQ(sMoto->listMultipartUploads(kBucket).value_or(std::vector<std::string>{"?"}),
                  std::vector<std::string>())
            << c.what;
        EXPECT_EQ(keys(), std::vector<std::string>{"src/obj"}) << c.what;
    }
}

// An object moved onto its own key stays as it is, whether it would be
// copied whole or in parts: the copy is its own source, so the delete that
// ends a move would remove the only copy.
TEST_F(S3Move, AnObjectMovedOntoItselfStaysWhereItIs) {
    std::string out;
    ASSERT_EQ(sMoto->python("s3.put_object(Bucket='" + std::string(kBucket) + "', Key='large', Body=" + kLargeBody +
                                ")\n",
                            &out),
              0)
        << out;
    putObjects({"small"});
    struct Case {
        const char* key;
        uint64_t threshold, partSize;
    };
    // 10 MiB + 3 bytes in parts of 5 MiB: a copy in parts that completes.
    const std::vector<Case> cases = {
        {"small", 0, 0},
        {"large", 6 * 1048576, 5 * 1048576},
    };
    for (const Case& c : cases) {
        s3file::setMultipartCopyForTest(c.threshold, c.partSize);
        clearLog();
        const Response moved = s3file::mv(path(std::string("/") + c.key), path(std::string("/") + c.key));
        EXPECT_TRUE(moved.success()) << c.key << ": " << moved.message();
        EXPECT_TRUE(requests("DELETE").empty()) << c.key;
        EXPECT_TRUE(requests("PUT").empty()) << c.key << ": nothing is copied";
    }
    EXPECT_EQ(sMoto->readObject(kBucket, "small").value_or("<gone>"), "small");
    EXPECT_TRUE(holdsLargeBody("large"));
}

TEST_F(S3Move, AFailedDeleteLeavesTheObjectUnderBothKeys) {
    putObjects({"keep"});
    setRules(R"([{"match": "DELETE /tw-files/keep", "fault": "500"}])");
    const Response moved = s3file::mv(path("/keep"), path("/copy"));
    EXPECT_EQ(moved.message(), "InternalError: Injected failure");
    EXPECT_EQ(keys(), (std::vector<std::string>{"copy", "keep"}));
}

} // namespace
} // namespace kz::test
