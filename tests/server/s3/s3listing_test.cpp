// Walking, listing and sizing objects on a bucket root, against moto's
// server with boto3 as the oracle.
#include "tests/server/s3/S3BucketFixture.h"

#include "server/s3/s3client.h"
#include "server/transfer/filelisting.h"
#include "server/transfer/filesystem.h"

#include <algorithm>

namespace kz::test {
namespace {

using s3file::RecursiveFileIterator;

// Everything one walk saw. result holds the first failing Response, or the last successful one.
// objects keeps every name and size visited before a failure, so a test can check partial
// progress, such as the 999 objects of the failed paged walk.
struct Walked {
    Response result;
    bool recursive = false;
    std::string sourceName;
    std::vector<std::pair<std::string, uint64_t>> objects; // name, size
};

// Drives RecursiveFileIterator as a transfer would: install the S3 listing, create the iterator,
// begin, then record name and size and advance until isDone. It returns early with no objects if
// create or begin fails, and stops at the first failed next.
Walked walk(const SandboxPath& path) {
    Walked walked;
    s3file::installS3Listing();
    Outcome<RecursiveFileIterator> created = RecursiveFileIterator::create(path);
    if (!created.success()) {
        walked.result = created;
        return walked;
    }
    RecursiveFileIterator& it = created.value();
    walked.result = it.begin();
    if (!walked.result.success()) return walked;
    walked.recursive = it.isRecursive();
    walked.sourceName = it.getSourceName();
    while (!it.isDone()) {
        walked.objects.emplace_back(it.name(), it.size());
        EXPECT_GT(it.modifedTimeMsSinceEpoch(), 1500000000000u) << it.name();
        walked.result = it.next();
        if (!walked.result.success()) break;
    }
    return walked;
}

std::vector<std::string> names(const Walked& walked) {
    std::vector<std::string> out;
    for (const auto& object : walked.objects) out.push_back(object.first);
    return out;
}

class S3Listing : public S3FileOpsTest {};

// A path that is itself an object walks just that object, non-recursively, even when other keys
// extend it, as "/a" does beside "a/x" and "ab". Otherwise the path is a prefix matched only at a
// "/" boundary, so "/dir" finds dir/a and dir/b but not dir-other.txt. A trailing "/" or "/."
// shows up in sourceName as "dir/".
TEST_F(S3Listing, IteratorWalksWhatLiesUnderAPath) {
    putObjects({"dir-other.txt", "dir/a", "dir/b", "a", "a/x", "ab", "deep/dir/", "deep/dir/f", "z/a/x/ab"});
    struct Case {
        std::string resolved;
        bool recursive;
        std::string sourceName;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        // Not dir-other.txt, though it shares the text.
        {"/dir", true, "dir", {"dir/a", "dir/b"}},
        {"/dir/", true, "dir/", {"dir/a", "dir/b"}},
        {"/dir/.", true, "dir/", {"dir/a", "dir/b"}},
        // One object, though other keys extend its name.
        {"/a", false, "a", {"a"}},
        {"/deep", true, "deep", {"deep/dir/", "deep/dir/f"}},
        {"/z/a/x/ab", false, "z/a/x/ab", {"z/a/x/ab"}},
        {"/", true, "",
         {"a", "a/x", "ab", "deep/dir/", "deep/dir/f", "dir-other.txt", "dir/a", "dir/b", "z/a/x/ab"}},
    };
    for (const Case& c : cases) {
        const Walked walked = walk(path(c.resolved));
        ASSERT_TRUE(walked.result.success()) << c.resolved << ": " << walked.result.message();
        EXPECT_EQ(walked.recursive, c.recursive) << c.resolved;
        EXPECT_EQ(walked.sourceName, c.sourceName) << c.resolved;
        EXPECT_EQ(names(walked), c.names) << c.resolved;
        // Sizes are checked against key lengths, so putObjects is expected to store each key as
        // its own content. A marker such as deep/dir/ is walked as an object with that size.
        for (const auto& [name, size] : walked.objects) EXPECT_EQ(size, name.size()) << name;
    }

    std::atomic<bool> cancel{false};
    uint64_t total = 0;
    // du sums what the walk would see: 5 + 5 = 10 bytes for /dir. For /a only the object a counts,
    // giving 1, because an exact object is not treated as a directory over a/x.
    ASSERT_TRUE(s3file::du(path("/dir"), cancel, &total).success());
    EXPECT_EQ(total, std::string("dir/a").size() + std::string("dir/b").size());
    ASSERT_TRUE(s3file::du(path("/a"), cancel, &total).success());
    EXPECT_EQ(total, 1u);
    // The marker deep/dir/ is not counted.
    ASSERT_TRUE(s3file::du(path("/deep"), cancel, &total).success());
    EXPECT_EQ(total, std::string("deep/dir/f").size());
}

TEST_F(S3Listing, MissingPathsAndEmptyBuckets) {
    std::atomic<bool> cancel{false};
    // An empty bucket: the root lists as empty.
    const Walked root = walk(path("/"));
    EXPECT_TRUE(root.result.success()) << root.result.message();
    EXPECT_TRUE(root.objects.empty());
    FileListing listing;
    ASSERT_TRUE(s3file::ls(path("/"), false, 0, cancel, &listing).success());
    EXPECT_TRUE(listing.files.empty());
    // Seeded with 99 so the check proves du writes zero on an empty root rather than leaving its
    // output alone.
    uint64_t total = 99;
    ASSERT_TRUE(s3file::du(path("/"), cancel, &total).success());
    EXPECT_EQ(total, 0u);

    putObjects({"dir-other.txt"});
    // With only dir-other.txt stored, none of these paths names anything. Walk, ls in both modes,
    // and du must each fail with the same FileSystemError message built from the user's form of
    // the path, leaving the listing and the total untouched.
    for (const std::string resolved : {"/dir", "/dir/", "/nothing/here"}) {
        const std::string message = "No such file or directory: " + userText(resolved);
        const Walked walked = walk(path(resolved));
        EXPECT_EQ(walked.result.message(), message);
        EXPECT_EQ(walked.result.errorType(), FileSystemError);
        listing.path = "untouched";
        Response listed = s3file::ls(path(resolved), false, 0, cancel, &listing);
        EXPECT_EQ(listed.message(), message);
        EXPECT_EQ(listing.path, "untouched") << "a failed listing leaves the listing alone";
        listed = s3file::ls(path(resolved), true, 0, cancel, &listing);
        EXPECT_EQ(listed.message(), message);
        total = 99;
        EXPECT_EQ(s3file::du(path(resolved), cancel, &total).message(), message);
        EXPECT_EQ(total, 99u);
    }

    // Each entry point refuses a non-S3 root differently: the iterator reports an invalid sandbox
    // type as InvalidParameter, while ls reports the path as not found, shown in its user form.
    SandboxMapping::Path local("/srv");
    SandboxPath notS3 = path("/dir");
    notS3.sandboxRoot = &local;
    EXPECT_EQ(RecursiveFileIterator::create(notS3).message(), "Invalid sandbox type.");
    EXPECT_EQ(RecursiveFileIterator::create(notS3).errorType(), InvalidParameter);
    EXPECT_EQ(s3file::ls(notS3, false, 0, cancel, &listing).message(), "No such file or directory: s3:/dir");
}

// Keys that URL encoding changes come back as stored: the decoding of
// listed keys and the encoding of sent ones must both be right.
TEST_F(S3Listing, KeysWithSpecialCharactersSurviveTheWalk) {
    // Keys whose text changes under URL encoding: a space, a plus, a percent sign, a question
    // mark, an ampersand with an equals sign, and escaped multibyte sequences, one of them nested
    // a level down.
    const std::vector<std::string> special = {"sp/a b", "sp/a+b", "sp/%41", "sp/why?", "sp/caf\xc3\xa9",
                                              "sp/\xe6\x97\xa5\xe6\x9c\xac/x", "sp/a&b=c"};
    putObjects(special);
    // The fixture's own listing of sp/ is the oracle, so the walk must return each key byte for
    // byte and in the same order.
    std::vector<std::string> expected = keys("sp/");
    ASSERT_EQ(expected.size(), special.size());
    const Walked walked = walk(path("/sp"));
    ASSERT_TRUE(walked.result.success()) << walked.result.message();
    EXPECT_EQ(names(walked), expected);

    // Walking each key alone must find it as an exact object, which checks the encoding of the key
    // sent in the request, not only the decoding of listed keys.
    for (const std::string& key : special) {
        const Walked one = walk(path("/" + key));
        ASSERT_TRUE(one.result.success()) << key << ": " << one.result.message();
        EXPECT_FALSE(one.recursive) << key;
        EXPECT_EQ(one.sourceName, key);
        EXPECT_EQ(names(one), std::vector<std::string>{key});
    }

    std::atomic<bool> cancel{false};
    FileListing listing;
    // ls returns names relative to sp/, with the nested key reduced to its first component as a
    // directory entry. Both lists are sorted because ls puts directories before files instead of
    // keeping key order.
    ASSERT_TRUE(s3file::ls(path("/sp/"), false, 0, cancel, &listing).success());
    std::vector<std::string> listed;
    for (const Stat& entry : listing.files) listed.push_back(entry.name);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want = {"%41", "a b", "a&b=c", "a+b", "caf\xc3\xa9", "why?", "\xe6\x97\xa5\xe6\x9c\xac"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
}

// 1200 numbered keys need two listing pages of 1000, which exercises continuation tokens.
// big-after and bif sit beside them so the prefix filter must hold across pages.
TEST_F(S3Listing, LongListingsCrossPages) {
    std::vector<std::string> many;
    for (int i = 0; i < 1200; ++i) {
        char key[32];
        std::snprintf(key, sizeof(key), "big/k%04d", i);
        many.push_back(key);
    }
    putNumbered("big/k%04d", 1200);
    putObjects({"big-after", "bif"});
    const Walked walked = walk(path("/big"));
    ASSERT_TRUE(walked.result.success()) << walked.result.message();
    EXPECT_EQ(names(walked), many);
    EXPECT_EQ(requests("list-type=2").size(), 2u) << "pages of 1000";

    std::atomic<bool> cancel{false};
    FileListing listing;
    ASSERT_TRUE(s3file::ls(path("/big/"), false, 0, cancel, &listing).success());
    EXPECT_EQ(listing.files.size(), 1200u);
    uint64_t total = 0;
    ASSERT_TRUE(s3file::du(path("/big"), cancel, &total).success());
    EXPECT_EQ(total, 1200u);

    // A truncated page without keys is passed over.
    setRules(R"([{"match": "continuation-token", "count": 1, "fault": "emptypage"}])");
    // The log is cleared so the count below covers only this walk: the injected keyless page costs
    // one extra request, three in all.
    clearLog();
    const Walked pastEmpty = walk(path("/big"));
    ASSERT_TRUE(pastEmpty.result.success()) << pastEmpty.result.message();
    EXPECT_EQ(names(pastEmpty), many);
    EXPECT_EQ(requests("list-type=2").size(), 3u);

    // A failure on a later page ends the walk with the S3 error.
    setRules(R"([{"match": "continuation-token", "fault": "500"}])");
    const Walked failed = walk(path("/big"));
    EXPECT_EQ(failed.result.message(), "InternalError: Injected failure");
    EXPECT_EQ(failed.result.errorType(), FileSystemError);
    // 999 rather than 1000: big-after sorts before the big/ keys, takes a slot on the first page
    // and is left out, and the walk keeps what it had when the second page failed.
    EXPECT_EQ(failed.objects.size(), 999u) << "the first page, without big-after";
}

// cancel is already set before any call, so each operation must check it and stop with
// OperationFailed, leaving du's output at the seeded 7.
TEST_F(S3Listing, CancelStopsLongOperations) {
    putObjects({"c/1", "c/2", "c/3"});
    std::atomic<bool> cancel{true};
    uint64_t total = 7;
    const Response summed = s3file::du(path("/c"), cancel, &total);
    EXPECT_EQ(summed.message(), "Operation canceled");
    EXPECT_EQ(summed.errorType(), OperationFailed);
    EXPECT_EQ(total, 7u);
    FileListing listing;
    EXPECT_EQ(s3file::ls(path("/c/"), false, 0, cancel, &listing).message(), "Operation canceled");
}

TEST_F(S3Listing, LsOfDirectoriesObjectsAndMarkers) {
    putObjects({"dir/a", "dir/sub/", "dir/sub2/x", "dir/./odd", "only/", "file.txt", "nest/x/.", "up/.."});
    std::atomic<bool> cancel{false};
    FileListing listing;
    // Caller fields set before the calls: ls must keep them while it replaces path and files.
    listing.supportedHashType = 8;
    listing.resultAs = "binary";

    // A directory level: common prefixes first (directories), then files;
    // the marker dir/sub/ is a directory, never a file.
    ASSERT_TRUE(s3file::ls(path("/dir/"), false, 0, cancel, &listing).success());
    EXPECT_EQ(listing.path, "s3:/dir/");
    std::vector<std::pair<std::string, int>> entries;
    for (const Stat& e : listing.files) entries.emplace_back(e.name, e.type);
    // Type 2 entries, here the common prefixes sub and sub2, come before the type 4 entry a.
    // dir/./odd makes no entry because its next component is ".".
    const std::vector<std::pair<std::string, int>> wantDir = {{"sub", 2}, {"sub2", 2}, {"a", 4}};
    EXPECT_EQ(entries, wantDir) << "\".\" makes no entry";
    EXPECT_EQ(listing.supportedHashType, 8u);
    EXPECT_EQ(listing.resultAs, "binary");
    for (const Stat& e : listing.files) {
        // Type 2 entries carry access 7 and the others 6. For the file, size is the 5 bytes of
        // "dir/a", mtimeus is the same time in microseconds, and no hash is filled in because the
        // hash argument was 0.
        EXPECT_EQ(e.access, e.type == 2 ? 7 : 6) << e.name;
        if (e.type == 4) {
            EXPECT_EQ(e.size, 5u);
            EXPECT_GT(e.mtime, 1500000000);
            EXPECT_EQ(e.mtimeus / 1000000, static_cast<uint64_t>(e.mtime));
            EXPECT_TRUE(e.hash.empty()) << "no hash without bit 8";
        }
    }

    // dir without "/" is the same directory.
    ASSERT_TRUE(s3file::ls(path("/dir"), false, 0, cancel, &listing).success());
    EXPECT_EQ(listing.files.size(), 3u);
    // Only a marker: an empty directory.
    ASSERT_TRUE(s3file::ls(path("/only"), false, 0, cancel, &listing).success());
    EXPECT_TRUE(listing.files.empty());

    // One object: its parent's listing with the object's entry and, with
    // bit 8, its ETag as the s3 hash.
    ASSERT_TRUE(s3file::ls(path("/file.txt"), false, FileHashType::S3, cancel, &listing).success());
    ASSERT_EQ(listing.files.size(), 1u);
    EXPECT_EQ(listing.path, "s3:");
    EXPECT_EQ(listing.files[0].name, "file.txt");
    EXPECT_EQ(listing.files[0].type, 4);
    std::string etag;
    // The ETag is read independently through the Python client with its quotes stripped; the loop
    // after it drops the line break that print appends.
    ASSERT_EQ(sMoto->python("print(s3.head_object(Bucket='tw-files', Key='file.txt')['ETag'].strip('\"'))", &etag),
              0);
    while (!etag.empty() && (etag.back() == '\n' || etag.back() == '\r')) etag.pop_back();
    EXPECT_EQ(listing.files[0].hash, "s3:" + etag);

    // Entry-only: the path's own entry in its parent's listing.
    ASSERT_TRUE(s3file::ls(path("/only"), true, 0, cancel, &listing).success());
    // With the second argument true, ls returns only the path's own entry. A marker-only prefix
    // and a plain prefix both appear as type 2, and an object keeps its S3 hash.
    ASSERT_EQ(listing.files.size(), 1u);
    EXPECT_EQ(listing.files[0].name, "only");
    EXPECT_EQ(listing.files[0].type, 2);
    ASSERT_TRUE(s3file::ls(path("/dir"), true, 0, cancel, &listing).success());
    ASSERT_EQ(listing.files.size(), 1u);
    EXPECT_EQ(listing.files[0].name, "dir");
    EXPECT_EQ(listing.files[0].type, 2);
    ASSERT_TRUE(s3file::ls(path("/file.txt"), true, FileHashType::S3, cancel, &listing).success());
    ASSERT_EQ(listing.files.size(), 1u);
    EXPECT_EQ(listing.files[0].name, "file.txt");
    EXPECT_EQ(listing.files[0].type, 4);
    EXPECT_EQ(listing.files[0].hash, "s3:" + etag);

    // Objects named "." or ".." are no entries of their own.
    ASSERT_TRUE(s3file::ls(path("/nest/x/"), false, 0, cancel, &listing).success());
    // nest/x/. is named "." under nest/x/, so that level lists as empty. up/.. is no entry of its
    // own, so ls reports it missing.
    EXPECT_TRUE(listing.files.empty());
    EXPECT_EQ(s3file::ls(path("/up/.."), false, 0, cancel, &listing).message(),
              "No such file or directory: " + userText("/up/.."));
}

// relativeEntryName takes keys in the URL-encoded form the listing returns. It drops the prefix,
// form-decodes the rest so "+" becomes a space and "%2B" a plus, and trims a trailing slash. It
// returns empty for ".", ".." or a key outside the prefix. The prefix is compared in its encoded
// form, as the a%20b/ case shows.
TEST_F(S3Listing, ListedNamesAreDecodedRelativeNames) {
    struct Case {
        std::string prefix, key, name;
    };
    const std::vector<Case> cases = {
        {"dir/", "dir/a", "a"},      {"dir/", "dir/sub/", "sub"}, {"dir/", "dir/a+b", "a b"},
        {"dir/", "dir/%2B", "+"},    {"dir/", "dir/./", ""},      {"dir/", "dir/..", ""},
        {"dir/", "di", ""},          {"", "top", "top"},          {"a%20b/", "a%20b/c%3F", "c?"},
    };
    for (const Case& c : cases) EXPECT_EQ(s3file::relativeEntryName(c.prefix, c.key), c.name) << c.key;
    EXPECT_EQ(s3file::stripQuotes("\"abc\""), "abc");
    EXPECT_EQ(s3file::stripQuotes("abc"), "abc");
}

// s3ErrorResponse always fails with FileSystemError and builds its text from what is present:
// "code: message" when both are set, either one alone otherwise, and "Failed with error" plus the
// HTTP status when neither is.
TEST(S3ErrorText, CodeAndMessageOrWhicheverIsThere) {
    struct Case {
        std::string code, message;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"NoSuchBucket", "The bucket does not exist", 404, "NoSuchBucket: The bucket does not exist"},
        {"NoSuchBucket", "", 404, "NoSuchBucket"},
        {"", "Connection refused", 0, "Connection refused"},
        {"", "", 503, "Failed with error 503"},
    };
    for (const Case& c : cases) {
        s3::Error error;
        error.code = c.code;
        error.message = c.message;
        error.httpStatus = c.status;
        const Response response = s3file::s3ErrorResponse(error);
        EXPECT_FALSE(response.success());
        EXPECT_EQ(response.message(), c.text);
        EXPECT_EQ(response.errorType(), FileSystemError);
    }
}

} // namespace
} // namespace kz::test
