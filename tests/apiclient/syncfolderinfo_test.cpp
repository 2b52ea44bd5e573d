/*
 * Tests SyncFolderInfo and its RemoteFolder entries: the folder hash and equality, the expiry
 * check, and the JSON record whose watchFolders map is keyed by numbers. Keys are written as
 * member names and read back the way strtoull parses text, so odd names are accepted and
 * unparseable ones skipped. The error tables show which members survive a failed read, with and
 * without exceptions. Small helpers build folders, folder JSON and whole documents, so each case
 * varies only what it tests.
 */
#include "apiclient/syncfolderinfo.h"
#include "tests/apiclient/apitypes_testing.h"
#include "tests/apiclient/golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

namespace {

using kz::tidewheel::SyncFolderInfo;
using RemoteFolder = SyncFolderInfo::RemoteFolder;
using namespace tw::test::apitypes;

// Names and description default to empty and expiry to 0, which ExpiryIsStrictlyAfterTheTime shows
// never expires.
RemoteFolder remote(int32_t direction, std::string uid, std::string userId, std::string path,
                    std::string username = "", std::string description = "", uint64_t expiry = 0) {
    RemoteFolder folder;
    folder.direction = direction;
    folder.uid = std::move(uid);
    folder.userId = std::move(userId);
    folder.path = std::move(path);
    folder.username = std::move(username);
    folder.description = std::move(description);
    folder.expiryTime = expiry;
    return folder;
}

// Compares all seven members, unlike operator==, which ignores username, description and
// expiryTime; the round-trip checks need that.
void expectSame(const RemoteFolder& a, const RemoteFolder& b) {
    EXPECT_EQ(a.direction, b.direction);
    EXPECT_EQ(a.uid, b.uid);
    EXPECT_EQ(a.userId, b.userId);
    EXPECT_EQ(a.username, b.username);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.expiryTime, b.expiryTime);
}

// A watch-folder document around the given "watchFolders" members.
std::string watchDocument(const std::string& members) {
    // Every member except watchFolders is valid, including a complete syncFolder, so errors in the
    // table come only from the spliced members.
    return R"({"type": 0, "userId": "1", "username": "u", "localPath": "/l", "watchFolders": {)" + members +
           R"(}, "syncFolder": {"direction": 0, "uid": "", "userId": "", "username": "", "path": "",
           "description": "", "expiryTime": 0}})";
}

// A complete remote folder object that differs only by path, which is what the checks inspect to
// tell entries apart.
std::string folderJson(const std::string& path) {
    return R"({"direction": 1, "uid": "u", "userId": "i", "username": "n", "path": ")" + path +
           R"(", "description": "", "expiryTime": 0})";
}

TEST(SyncFolderInfoTest, HashIsTheStoredKey) {
    struct Case {
        RemoteFolder folder;
        uint64_t hash;
    };
    // The hash input is uid, userId and path joined. So ("a","b","c") and ("ab","","c") give the
    // same key, while direction, username, description and expiry do not change it.
    const Case cases[] = {
        {remote(0, "", "", ""), 14695981039346656037ull},
        {remote(0, "a", "b", "c"), 16654208175385433931ull},
        // Joined without separator.
        {remote(0, "ab", "", "c"), 16654208175385433931ull},
        // Bytes are sign-extended: not the 0xaf64644c8602d3a4 of byte-wise FNV-1a.
        {remote(0, "", "", "\xe9"), 0x509c33b379fe2ea4ull},
        // Only uid, userId and path take part.
        {remote(2, "a", "b", "c", "someone", "text", 99), 16654208175385433931ull},
    };
    for (const Case& c : cases) EXPECT_EQ(c.hash, c.folder.hash()) << c.folder.uid << "|" << c.folder.path;
}

TEST(SyncFolderInfoTest, EqualityIgnoresNamesDescriptionAndExpiry) {
    // Folders are equal whenever direction matches and uid, userId and path join to the same text,
    // so ("ab","","c") equals ("a","b","c"). A different direction or path breaks equality.
    const RemoteFolder base = remote(1, "a", "b", "c", "bob", "d", 5);
    EXPECT_TRUE(base == remote(1, "a", "b", "c", "other", "other", 6));
    EXPECT_TRUE(base == remote(1, "ab", "", "c"));
    EXPECT_FALSE(base == remote(0, "a", "b", "c", "bob", "d", 5));
    EXPECT_FALSE(base == remote(1, "a", "b", "cc", "bob", "d", 5));
}

TEST(SyncFolderInfoTest, ExpiryIsStrictlyAfterTheTime) {
    const uint64_t t = 1700000000000000ull;
    // An expiry of 0 never expires, even at the largest time. Otherwise a folder is expired only
    // once the time is past its expiry, so t itself is not expired and t + 1 is.
    EXPECT_FALSE(remote(0, "", "", "", "", "", 0).hasExpired(std::numeric_limits<uint64_t>::max()));
    EXPECT_FALSE(remote(0, "", "", "", "", "", t).hasExpired(t - 1));
    EXPECT_FALSE(remote(0, "", "", "", "", "", t).hasExpired(t));
    EXPECT_TRUE(remote(0, "", "", "", "", "", t).hasExpired(t + 1));
    // Against the wall clock.
    EXPECT_TRUE(remote(0, "", "", "", "", "", 1).hasExpired());
    EXPECT_FALSE(remote(0, "", "", "", "", "", std::numeric_limits<uint64_t>::max()).hasExpired());
    EXPECT_FALSE(remote(0, "", "", "", "", "", 0).hasExpired());
}

TEST(SyncFolderInfoTest, GoldenRecord) {
    SyncFolderInfo info;
    info.userId = "1000";
    info.username = "alice";
    info.localPath = "/home/alice/watch";
    RemoteFolder folder = remote(0, "a", "b", "c", "bob", "pull from here");
    // The entry is stored under its own hash for the golden text.
    info.watchFolders[folder.hash()] = folder;
    EXPECT_EQ(kSyncRecord, written(info));

    q7::JsonReader reader(kSyncRecord, true);
    SyncFolderInfo back;
    reader.document() >> back;
    // Reading the golden back and writing it again must reproduce it exactly.
    EXPECT_EQ(kSyncRecord, written(back));
}

TEST(SyncFolderInfoTest, RoundTripWithSeveralFoldersAndOddValues) {
    SyncFolderInfo info;
    info.type = 5;
    info.userId = "tok-en-text";
    info.username = "\"quoted\"";
    info.localPath = "/x\\y";
    // The odd values are a negative direction, quotes and a backslash that need escaping, a
    // non-ASCII byte, and the largest expiry.
    for (const RemoteFolder& f : {remote(-1, "u1", "i1", "/p1", "n", "d", 1), remote(2, "u2", "i2", "/p2"),
                                  remote(0, "", "", "\xe9", "", "", std::numeric_limits<uint64_t>::max())})
        info.watchFolders[f.hash()] = f;
    // Keys are taken as stored, not recomputed.
    info.watchFolders[0] = remote(1, "z", "z", "z");
    info.syncFolder = remote(2, "s", "t", "u", "v", "w", 7);

    const std::string text = written(info);
    // The map's order is not sorted: compare content, not text.
    std::string keys;
    for (const auto& [key, folder] : info.watchFolders) (void)folder, keys += std::to_string(key) + " ";
    // The Python check compares the key sets as strings, and also confirms that type is the number
    // 5.
    EXPECT_EQ("True\n", python(text, "print(sorted(doc['watchFolders']) == sorted('" + keys +
                                         "'.split()) and doc['type'] == 5)\n"));

    q7::JsonReader reader(text, true);
    SyncFolderInfo back;
    // After the read the stray entry 42 must be gone, since the sizes must match: reading replaces
    // the map instead of merging into it.
    back.watchFolders[42] = RemoteFolder();
    reader.document() >> back;
    EXPECT_EQ(info.type, back.type);
    EXPECT_EQ(info.userId, back.userId);
    EXPECT_EQ(info.username, back.username);
    EXPECT_EQ(info.localPath, back.localPath);
    ASSERT_EQ(info.watchFolders.size(), back.watchFolders.size());
    for (const auto& [key, folder] : info.watchFolders) {
        ASSERT_EQ(1u, back.watchFolders.count(key)) << key;
        expectSame(folder, back.watchFolders.at(key));
    }
    expectSame(info.syncFolder, back.syncFolder);
}

TEST(SyncFolderInfoTest, MemberNamesReadLikeStrtoull) {
    // Five names give four numbers. "007" and "7" both read as 7, " 8" skips its leading space,
    // "+9x" stops at the x for 9, and "-1" wraps to the largest uint64, as strtoull does.
    const std::string text = watchDocument(R"("007": )" + folderJson("/a") + R"(, "7": )" + folderJson("/b") +
                                           R"(, " 8": )" + folderJson("/c") + R"(, "+9x": )" + folderJson("/d") +
                                           R"(, "-1": )" + folderJson("/e"));
    for (bool exceptions : {true, false}) {
        SyncFolderInfo info;
        Outcome outcome = runReader(text, exceptions, [&](const q7::JsonNode& node) { node >> info; });
        EXPECT_EQ(Thrown::Nothing, outcome.thrown) << outcome.what;
        ASSERT_EQ(4u, info.watchFolders.size());
        // "7" sorts after "007": the later one replaces the earlier.
        EXPECT_EQ("/b", info.watchFolders[7].path);
        EXPECT_EQ("/c", info.watchFolders[8].path);
        EXPECT_EQ("/d", info.watchFolders[9].path);
        EXPECT_EQ("/e", info.watchFolders[std::numeric_limits<uint64_t>::max()].path);
    }
}

TEST(SyncFolderInfoTest, ReadErrors) {
    const std::string stoull = "Failed to parse key: \"watchFolders\": stoull";
    auto folderPaths = [](std::vector<std::string> paths) {
        return [paths](const SyncFolderInfo& info) {
            std::vector<std::string> got;
            for (const auto& [key, folder] : info.watchFolders) (void)key, got.push_back(folder.path);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(paths, got);
        };
    };
    // The first row's empty syncFolder lists all seven missing members in turn, so reading
    // continues past each missing key. In the missing-syncFolder row, type and localPath read
    // before the failure are kept. An unparseable name, 2^64, or an empty name loses only that
    // entry. A folder whose expiryTime is missing or out of range is still stored, and a string
    // type leaves type at 0.
    runErrorTable<SyncFolderInfo>({
        {R"({"type": 0, "userId": "", "username": "", "localPath": "", "watchFolders": [],
            "syncFolder": {}})",
         Thrown::JsonRuntime,
         "Failed to parse key: \"watchFolders\": Cannot store non-mapping value into a mapping type.",
         {"Cannot store non-mapping value into a mapping type.", "Required key not found: direction",
          "Required key not found: uid", "Required key not found: userId", "Required key not found: username",
          "Required key not found: path", "Required key not found: description",
          "Required key not found: expiryTime"},
         nullptr},
        {R"({"type": 1, "userId": "1", "username": "u", "localPath": "/l", "watchFolders": {}})",
         Thrown::JsonRuntime, "Required key not found: syncFolder", {"Required key not found: syncFolder"},
         [](const SyncFolderInfo& info) {
             EXPECT_EQ(1, info.type);
             EXPECT_EQ("/l", info.localPath);
         }},
        // A name without a number, or beyond 64 bits: skipped without exceptions.
        {watchDocument(R"("abc": )" + folderJson("/bad") + R"(, "5": )" + folderJson("/good")).c_str(),
         Thrown::JsonRuntime, stoull, {stoull}, folderPaths({"/good"})},
        {watchDocument(R"("18446744073709551616": )" + folderJson("/big") + R"(, "5": )" + folderJson("/good"))
             .c_str(),
         Thrown::JsonRuntime, stoull, {stoull}, folderPaths({"/good"})},
        {watchDocument(R"("": )" + folderJson("/empty")).c_str(), Thrown::JsonRuntime, stoull, {stoull},
         folderPaths({})},
        // A remote folder missing a member is still kept without exceptions.
        {watchDocument(R"("5": {"direction": 0, "uid": "", "userId": "", "username": "", "path": "/p",
                        "description": ""})")
             .c_str(),
         Thrown::JsonRuntime, "Failed to parse key: \"watchFolders\": Required key not found: expiryTime",
         {"Required key not found: expiryTime"}, folderPaths({"/p"})},
        {watchDocument(R"("5": {"direction": 0, "uid": "", "userId": "", "username": "", "path": "/p",
                        "description": "", "expiryTime": -1})")
             .c_str(),
         Thrown::JsonOutOfBounds, "Failed to store value: value out of range.",
         {"Failed to store value: value out of range."}, folderPaths({"/p"})},
        {R"({"type": "watch", "userId": "1", "username": "u", "localPath": "/l", "watchFolders": {},
            "syncFolder": {"direction": 0, "userId": "", "username": "", "path": "", "description": "",
            "expiryTime": 0}})",
         Thrown::JsonRuntime, "Failed to parse key: \"type\": Failed to store value: unexpected String type.",
         {"Failed to store value: unexpected String type.", "Required key not found: uid"},
         [](const SyncFolderInfo& info) { EXPECT_EQ(0, info.type); }},
    });
}

TEST(SyncFolderInfoTest, WatchFolderMapReadDirectly) {
    // Called on its own, the map reader throws a JSON error type too.
    const std::string stoull = "Failed to parse key: \"watchFolders\": stoull";
    // Called directly, the map reader throws just "stoull", while the recorded error line still
    // carries the watchFolders prefix. The entry named "1" is still read.
    runErrorTable<SyncFolderInfo::RemoteFolders>({
        {("{\"x\": " + folderJson("/x") + ", \"1\": " + folderJson("/one") + "}").c_str(), Thrown::JsonRuntime,
         "stoull", {stoull},
         [](const SyncFolderInfo::RemoteFolders& folders) {
             ASSERT_EQ(1u, folders.size());
             EXPECT_EQ("/one", folders.at(1).path);
         }},
    });
}

} // namespace
