// Listings, disk usage and made files on a real tree, listed as a real,
// sandboxed user: the test runs in a private copy of /etc inside its own
// mount namespace (see EtcSandbox), set up before any thread exists.
#include "server/transfer/filelisting.h"

#include "server/transfer/filesystem.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/syncfoldermanager.h"
#include "server/users/user.h"

#include "apiclient/response.h"
#include "arch/Base64.h"
#include "arch/File.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

// Crypto++ only declares its MD5 class in the Weak namespace when this macro is defined before its
// headers are included.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

namespace fs = boost::filesystem;
using tw::test::DebugCapture;
using tw::test::EtcSandbox;

// Both accounts stay empty until the global environment's setup fills them. Their uid and gid are
// then used by makeTree's chown calls and by User::createAsUserNoPassword.
EtcSandbox::Account sLister;
EtcSandbox::Account sFree;

// The accounts are added once the private /etc is up, before any test.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    // Runs inside the private /etc, so the new accounts exist only in this test's mount namespace.
    sLister = EtcSandbox::addUser("twlister", "list-Pw-1");
    sFree = EtcSandbox::addUser("twfree", "free-Pw-1");
    initUser("", {}, {});
    return std::string();
}));

// Returns the lowercase hex digest: the StringSource pumps all of data at once through the hash
// filter and the hex encoder into digest. The final false to HexEncoder selects lowercase letters,
// which matches the "md5:" values ls produces.
std::string md5Hex(const std::string& data) {
    CryptoPP::Weak::MD5 md5;
    std::string digest;
    CryptoPP::StringSource source(data, true, new CryptoPP::HashFilter(md5, new CryptoPP::HexEncoder(
                                                                                 new CryptoPP::StringSink(digest), false)));
    return digest;
}

// The system error text as the file layer words it.
std::string systemText(int code) {
    // Setting errno first lets the file layer's own wording of that code be reused. Expected error
    // texts then follow the host's messages instead of being hard-coded.
    errno = code;
    return File::getLastErrorMsg();
}

void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
    // The file is created as 0600 and only changed to the requested mode after writing. Modes like
    // 0004 therefore never block the write, and the final mode does not depend on the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    // chmod sets the bits exactly as given, so a mode of 0004 leaves the owner unable to read the
    // file.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Sets access and modification time to the same instant. AT_SYMLINK_NOFOLLOW would change a link
// itself rather than its target.
void setMtime(const fs::path& path, time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A socket file left behind by a bound, closed socket.
void makeSocket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the NUL that strcpy writes, so a temp path as long as the buffer
    // fails here instead of being copied.
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    // bind creates the socket file on disk; closing the descriptor leaves that file in place with
    // the socket type.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// The tree, under <temp>/root (the user's unnamed root); everything belongs
// to the user unless said:
//   plain.txt "abc" 0640, mtime 1700000000.75   world.txt "w" 0004
//   a.qivpart_7  b.qivbak_1  .qivpart_7  c.qivpart_7.tmp
//   sub/inner.txt "inner"   shared/ (shared and watched)
//   fifo  sock  linkdir -> sub  linkfile -> plain.txt  dangling -> nowhere
//   outside -> <temp>/outside.txt "outside!" (beyond the root)
//   locked/ (root, 0700) with inside.txt    nox/ (0600: no search) with f.txt
//   many/ 1 2 3    empty/
//   dutree/ a (1000 bytes) sub/b (24 bytes) big -> ../big1m (1 MiB)
//           linkdir -> ../sub  fifo
//   big1m (1 MiB)
// and <temp>/data, a second root.
struct Tree {
    // Owns the temporary directory, so the whole tree lives as long as the Tree. The unique_ptr
    // lets makeTree return it by move.
    std::unique_ptr<tw::test::TempDir> dir;
    fs::path temp;
    fs::path root;
};

// Builds the tree described above, then hands every entry to the listing account. The layout is
// what the expected sizes, types and access values in the tests below are derived from.
Tree makeTree() {
    Tree tree;
    tree.dir = std::make_unique<tw::test::TempDir>();
    tree.temp = tree.dir->path();
    const fs::path r = tree.root = tree.temp / "root";
    // data is created beside root, not inside it, so it can only be reached as a second named
    // root.
    for (const char* d : {"root", "root/sub", "root/shared", "root/locked", "root/nox", "root/many", "root/empty",
                          "root/dutree", "root/dutree/sub", "data"}) {
        fs::create_directories(tree.temp / d);
    }
    writeFile(r / "plain.txt", "abc", 0640);
    setMtime(r / "plain.txt", 1700000000, 750000000);
    writeFile(r / "world.txt", "w", 0004);
    // The two part/backup-looking names and the dotted variants let the listing tests tell which
    // names are hidden: only a.qivpart_7 and b.qivbak_1 disappear.
    for (const char* name : {"a.qivpart_7", "b.qivbak_1", ".qivpart_7", "c.qivpart_7.tmp"}) writeFile(r / name, "p");
    writeFile(r / "sub/inner.txt", "inner");
    EXPECT_EQ(::mkfifo((r / "fifo").c_str(), 0644), 0);
    makeSocket(r / "sock");
    // Relative targets are resolved from the link's own directory, so linkdir points at root/sub
    // and dangling at a missing root/nowhere.
    fs::create_symlink("sub", r / "linkdir");
    fs::create_symlink("plain.txt", r / "linkfile");
    fs::create_symlink("nowhere", r / "dangling");
    writeFile(tree.temp / "outside.txt", "outside!");
    // An absolute target outside root, used to show that listing and hashing follow links beyond
    // the sandbox root.
    fs::create_symlink(tree.temp / "outside.txt", r / "outside");
    writeFile(r / "locked/inside.txt", "x");
    writeFile(r / "nox/f.txt", "f");
    for (const char* name : {"many/1", "many/2", "many/3"}) writeFile(r / name, "m");
    writeFile(r / "dutree/a", std::string(1000, 'a'));
    writeFile(r / "dutree/sub/b", std::string(24, 'b'));
    writeFile(r / "big1m", std::string(1048576, 'z'));
    // Resolves to root/big1m, so dutree's disk usage includes 1 MiB through this link.
    fs::create_symlink("../big1m", r / "dutree/big");
    fs::create_symlink("../sub", r / "dutree/linkdir");
    EXPECT_EQ(::mkfifo((r / "dutree/fifo").c_str(), 0644), 0);

    // lchown changes links themselves, not their targets. The iterator does not descend into
    // linked directories by default, so each entry is visited once.
    for (fs::recursive_directory_iterator it(tree.temp), end; it != end; ++it) {
        EXPECT_EQ(::lchown(it->path().c_str(), sLister.uid, sLister.gid), 0) << it->path();
    }
    // The iterator does not yield its starting directory, so temp is handed over separately.
    EXPECT_EQ(::chown(tree.temp.c_str(), sLister.uid, sLister.gid), 0);
    // locked goes back to root with mode 0700 after the loop, so the listing account can neither
    // read nor search it.
    EXPECT_EQ(::chown((r / "locked").c_str(), 0, 0), 0);
    EXPECT_EQ(::chmod((r / "locked").c_str(), 0700), 0);
    EXPECT_EQ(::chmod((r / "nox").c_str(), 0600), 0);
    return tree;
}

// Maps the unnamed root to tree.root plus any named extra roots, installs the mapping, then
// creates and logs in the listing account. The mapping must be set before the user object is
// created so the user picks it up.
UserRef sandboxedLister(const Tree& tree, const std::map<std::string, fs::path>& extraRoots = {}) {
    SandboxMapping mapping;
    mapping.userName = "twlister";
    mapping.sandboxRoots[""] = SandboxMapping::Path(tree.root.string());
    for (const auto& [name, path] : extraRoots) mapping.sandboxRoots[name] = SandboxMapping::Path(path.string());
    std::string error;
    EXPECT_TRUE(setSandboxMapping(mapping, &error)) << error;
    auto user = User::createAsUserNoPassword("twlister", sLister.uid);
    EXPECT_TRUE(user->auth(""));
    return user;
}

// Runs fn on a thread switched to the user, as an API worker does.
void asUser(const UserRef& user, const std::function<void()>& fn) {
    // The identity switch happens on a fresh thread that is joined before asUser returns, so the
    // main thread keeps the server's identity. The by-reference captures stay valid until the
    // join.
    std::thread([&] {
        User::allowDowngrade();
        ASSERT_TRUE(user->downgradePrivilege());
        // Confirms the switch took effect before fn runs, so fn's file access really happens as
        // the user.
        ASSERT_EQ(geteuid(), user->getUserId());
        fn();
        User::upgradeThread();
    }).join();
}

// Turns the virtual path text into a SandboxPath whose resolvedPath is the local file. MustExist
// makes resolution fail, and the expectation report it, for paths that are missing.
SandboxPath resolve(const UserRef& user, const std::string& text) {
    SandboxPath path{fs::path(text)};
    std::string error;
    CanonicalCache cache;
    EXPECT_TRUE(user->sandboxPath(&path, &error, &cache, MustExist, 1)) << error;
    return path;
}

// Collects ls's return value, error text and listing from the user thread so the caller can check
// them afterwards.
struct LsResult {
    bool ok = false;
    std::string error;
    FileListing listing;
};

// Resolves and lists entirely on the user's thread, so both steps are subject to the user's
// permissions. A true cancelled value makes ls see the cancel flag already set on its first check.
LsResult listAsUser(const UserRef& user, const std::string& text, bool statOnly = false, uint32_t hashTypes = 0,
                    bool cancelled = false) {
    LsResult result;
    asUser(user, [&] {
        const SandboxPath path = resolve(user, text);
        CanonicalCache cache;
        std::atomic<bool> cancel{cancelled};
        result.ok = ls(path, statOnly, user, cache, cancel, hashTypes, result.listing, &result.error);
    });
    return result;
}

// Returns the first entry with that exact name, or nullptr when the listing has none.
const Stat* findEntry(const FileListing& listing, const std::string& name) {
    for (const Stat& entry : listing.files) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Serializes a listing the way a response is written. IsComplete catches an object or array left
// open by the serializer.
std::string writeJson(const FileListing& listing) {
    q7::json::Writer writer;
    writer << listing;
    EXPECT_TRUE(writer.IsComplete());
    return writer.string();
}

// ---- JSON forms --------------------------------------------------------

Stat entry(const std::string& name, uint16_t type, uint64_t size, int64_t mtime, int32_t access,
           const std::string& hash = "", uint16_t feature = 0) {
    // Builds a Stat by hand for the JSON tests. mtimeus is derived from mtime the same way the
    // listing code does, so for mtime -1 the unsigned product wraps to 2^64 - 1,000,000.
    Stat s;
    s.name = name;
    s.type = type;
    s.feature = feature;
    s.size = size;
    s.mtime = mtime;
    s.mtimeus = static_cast<uint64_t>(mtime) * 1000000u;
    s.access = access;
    s.hash = hash;
    return s;
}

TEST(FileListingJson, StatKeysInOrderAndHashOnlyWhenPresent) {
    q7::json::Writer writer;
    writer.StartArray();
    // The first entry has a quoted name, a negative mtime, a feature and a hash. The second has no
    // hash, so both key orders and the missing "hash" key can be checked in one array.
    writer << entry("a \"q\"", 5, 3, -5, 6, "md5:00", 2) << entry("b", 2, 0, 7, 7);
    writer.EndArray();
    const std::string text = writer.string();

    const char* keys[] = {"\"name\"", "\"type\"", "\"feature\"", "\"size\"", "\"mtime\"", "\"mtimeus\"", "\"access\"",
                          "\"hash\""};
    // Each key is searched from just past the previous match. All keys being found proves they
    // appear in this order inside the first object.
    size_t at = 0;
    for (const char* key : keys) {
        const size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in " << text;
        // After the loop, at points just past the first object's "hash", so the search below only
        // covers the second object.
        at = found + 1;
    }
    // The second object ends without a "hash" key.
    EXPECT_EQ(text.find("\"hash\"", at), std::string::npos) << text;

    // Reading the text back proves the quotes in the name were escaped and that negative mtime and
    // access survive a round trip.
    q7::JsonReader reader(text, false);
    const q7::JsonNode& first = reader.document()[0];
    std::string name;
    int64_t mtime = 0;
    uint64_t mtimeus = 0;
    int32_t access = 0;
    uint32_t feature = 0;
    first.value("name", name);
    first.value("mtime", mtime);
    first.value("mtimeus", mtimeus);
    first.value("access", access);
    first.value("feature", feature);
    EXPECT_EQ(name, "a \"q\"");
    EXPECT_EQ(mtime, -5);
    EXPECT_EQ(mtimeus, 18446744073704551616ull); // -5,000,000 modulo 2^64
    EXPECT_EQ(access, 6);
    EXPECT_EQ(feature, 2u);
}

// The listing object carries either a JSON files array or a base64 filelist of text lines, chosen
// by resultAs.
TEST(FileListingJson, FilesOrFilelistByResultAs) {
    FileListing listing;
    listing.path = "/data";
    listing.supportedHashType = FileHashType::MD5 | FileHashType::S3;
    listing.files = {entry("x", 4, 3, 5, 6), entry("a|b \"c\"", 1, 0, -1, -1, "md5:ff", 3)};

    struct Case {
        std::string resultAs;
        bool binary;
    };
    // Only the exact text "binary" selects the filelist. A different case, an empty value, "json"
    // and a trailing space all fall back to the files array.
    for (const Case& c : {Case{"binary", true}, Case{"Binary", false}, Case{"", false}, Case{"json", false},
                          Case{"binary ", false}}) {
        SCOPED_TRACE("resultAs \"" + c.resultAs + "\"");
        listing.resultAs = c.resultAs;
        q7::JsonReader reader(writeJson(listing), false);
        const q7::JsonNode& doc = reader.document();
        std::string error = "unset", path;
        std::vector<std::string> hashTypes;
        // The error key is written even when empty, so value() finds it and replaces "unset".
        EXPECT_TRUE(doc.value("error", error));
        EXPECT_EQ(error, "");
        doc.value("path", path);
        EXPECT_EQ(path, "/data");
        doc.value("supportedHashType", hashTypes);
        // Hash types are written as names in a fixed order, whatever order the bits were combined
        // in.
        EXPECT_EQ(hashTypes, (std::vector<std::string>{"md5", "s3"}));
        EXPECT_EQ(doc.find("files") != nullptr, !c.binary);
        EXPECT_EQ(doc.find("filelist") != nullptr, c.binary);
        if (c.binary) {
            std::string encoded, decoded;
            doc.value("filelist", encoded);
            // Each decoded line is name|type|feature|size|mtime|mtimeus|access|hash with a
            // newline. An entry without a hash still ends with the separator, as in
            // "x|4|0|3|5|5000000|6|".
            ASSERT_TRUE(q7::base64_decode(encoded, decoded));
            // Unescaped names, signed mtime and access, the hash last.
            EXPECT_EQ(decoded, "x|4|0|3|5|5000000|6|\n"
                               "a|b \"c\"|1|3|0|-1|18446744073708551616|-1|md5:ff\n");
        } else {
            // In the JSON form both hand-built entries appear as separate objects.
            ASSERT_EQ(doc.find("files")->size(), 2u);
        }
    }

    // The key order of the listing object.
    listing.resultAs = "binary";
    // The key order below is checked on the binary form, where filelist takes the place of files
    // as the last key.
    const std::string text = writeJson(listing);
    EXPECT_LT(text.find("\"path\""), text.find("\"supportedHashType\""));
    EXPECT_LT(text.find("\"supportedHashType\""), text.find("\"error\""));
    EXPECT_LT(text.find("\"error\""), text.find("\"filelist\""));

    // An empty listing: an empty filelist; a mask of every type, in order.
    FileListing empty;
    // With no entries the filelist key is still written, holding empty text, and value() finds it.
    empty.resultAs = "binary";
    // The bits are combined here in reverse order; the names below still come out md5, sha1, s3.
    empty.supportedHashType = FileHashType::S3 | FileHashType::SHA1 | FileHashType::MD5;
    q7::JsonReader reader(writeJson(empty), false);
    std::string filelist = "unset";
    std::vector<std::string> hashTypes;
    EXPECT_TRUE(reader.document().value("filelist", filelist));
    EXPECT_EQ(filelist, "");
    reader.document().value("supportedHashType", hashTypes);
    EXPECT_EQ(hashTypes, (std::vector<std::string>{"md5", "sha1", "s3"}));
}

// ---- Listing a directory -----------------------------------------------

struct Expected {
    // The four Stat fields compared per entry. For files, access carries the owner digit of the
    // mode: 0640 gives 6.
    uint16_t type;
    uint16_t feature;
    uint64_t size;
    int32_t access;
};

// Lists the root as the listing account and checks which entries appear and with what type,
// feature, size and access. shared is registered as both shared and watched, which gives feature 3
// here.
TEST(FileListing, DirectoryEntriesAsTheUser) {
    TW_REQUIRE_ETC_SANDBOX();
    const Tree tree = makeTree();
    auto user = sandboxedLister(tree);
    const std::string sharedText = (tree.root / "shared").generic_string();
    SharedTokenManager::addSharedFolder(sharedText);
    SyncFolderManager::addWatchedFolder(sharedText);

    // Collects the debug lines written during the listing. The last check requires that none were
    // written.
    DebugCapture capture(0x10);
    const LsResult got = listAsUser(user, "/");
    // Both registrations are removed before any ASSERT can return early, so a failure here does
    // not leave shared registered for later tests.
    SharedTokenManager::removeSharedFolder(sharedText);
    SyncFolderManager::removeWatchedFolder(sharedText);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.listing.path, "/");

    const uint64_t dirAccess = 7; // 0755 directories
    const std::map<std::string, Expected> expected = {
        {"plain.txt", {4, 0, 3, 6}},      // 0640
        {"world.txt", {4, 0, 1, 0}},      // 0004: the bits for others are not looked at
        {".qivpart_7", {4, 0, 1, 6}},     // a leading "." starts no extension
        {"c.qivpart_7.tmp", {4, 0, 1, 6}},
        {"sub", {2, 0, 0, dirAccess}},
        {"shared", {2, 3, 0, dirAccess}},
        {"locked", {2, 0, 0, 7}},         // its own status is readable
        {"nox", {2, 0, 0, 6}},
        {"many", {2, 0, 0, dirAccess}},
        {"empty", {2, 0, 0, dirAccess}},
        {"dutree", {2, 0, 0, dirAccess}},
        {"big1m", {4, 0, 1048576, 6}},
        {"linkdir", {3, 0, 0, dirAccess}},
        {"linkfile", {5, 0, 3, 6}},       // the target's size and mode
        {"dangling", {1, 0, 0, 0}},
        {"outside", {5, 0, 8, 6}},        // leads out of the root: listed all the same
    };
    std::map<std::string, Expected> listed;
    for (const Stat& e : got.listing.files) {
        listed[e.name] = {e.type, e.feature, e.size, e.access};
        EXPECT_TRUE(e.hash.empty()) << e.name;
        // Every listed entry carries whole-second times, since mtimeus is derived from mtime
        // alone.
        EXPECT_EQ(e.mtimeus, static_cast<uint64_t>(e.mtime) * 1000000u) << e.name;
    }
    // Part files, backups, the pipe and the socket are not listed.
    ASSERT_EQ(listed.size(), expected.size());
    for (const auto& [name, want] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(listed.count(name), 1u);
        const Expected& have = listed[name];
        EXPECT_EQ(have.type, want.type);
        EXPECT_EQ(have.feature, want.feature);
        EXPECT_EQ(have.size, want.size);
        EXPECT_EQ(have.access, want.access);
    }
    // plain.txt's 0.75 s is dropped, and linkfile reports its target's time.
    EXPECT_EQ(findEntry(got.listing, "plain.txt")->mtime, 1700000000);
    EXPECT_EQ(findEntry(got.listing, "linkfile")->mtime, 1700000000);
    EXPECT_TRUE(capture.texts().empty());
}

// Checks what the listing path and entries are when the path names a file, a directory in statOnly
// mode, a link, a pipe or an empty directory. It then checks failure on a path that does not
// exist. Here shared is only shared, not watched, so its feature is 1.
TEST(FileListing, PathsOfOneEntryAndFailures) {
    TW_REQUIRE_ETC_SANDBOX();
    const Tree tree = makeTree();
    auto user = sandboxedLister(tree);
    const std::string sharedText = (tree.root / "shared").generic_string();
    SharedTokenManager::addSharedFolder(sharedText);

    struct Case {
        std::string path;
        bool statOnly;
        std::string listingPath;
        std::vector<Expected> entries;
        std::string name;
    };
    // A file is listed as itself, with the listing path set to its parent. statOnly on "/sub" does
    // the same for the directory, while "/sub/" gives a single "." entry under "/sub". The pipe
    // gives success with no entry and leaves the path untouched.
    const std::vector<Case> cases = {
        {"/plain.txt", false, "/", {{4, 0, 3, 6}}, "plain.txt"},
        {"/plain.txt", true, "/", {{4, 0, 3, 6}}, "plain.txt"},
        {"/sub/inner.txt", false, "/sub", {{4, 0, 5, 6}}, "inner.txt"},
        {"/sub", true, "/", {{2, 0, 0, 7}}, "sub"},
        {"/shared", true, "/", {{2, 1, 0, 7}}, "shared"},
        {"/sub/", true, "/sub", {{2, 0, 0, 7}}, "."},
        {"/linkfile", false, "/", {{4, 0, 3, 6}}, "linkfile"}, // resolved to plain.txt; named as asked
        {"/fifo", false, "unchanged", {}, ""},
        {"/empty", false, "/empty", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.statOnly ? " statOnly" : ""));
        LsResult got;
        // Preset so the /fifo case can show that ls does not overwrite the path when it lists
        // nothing.
        got.listing.path = "unchanged";
        asUser(user, [&] {
            const SandboxPath path = resolve(user, c.path);
            CanonicalCache cache;
            std::atomic<bool> cancel{false};
            got.ok = ls(path, c.statOnly, user, cache, cancel, 0, got.listing, &got.error);
        });
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.listing.path, c.listingPath);
        ASSERT_EQ(got.listing.files.size(), c.entries.size());
        if (!c.entries.empty()) {
            const Stat& e = got.listing.files[0];
            EXPECT_EQ(e.name, c.name);
            EXPECT_EQ(e.type, c.entries[0].type);
            EXPECT_EQ(e.feature, c.entries[0].feature);
            EXPECT_EQ(e.size, c.entries[0].size);
            EXPECT_EQ(e.access, c.entries[0].access);
        }
    }
    SharedTokenManager::removeSharedFolder(sharedText);

    // A path whose status cannot be read: the listing is left alone.
    SandboxPath missing{fs::path("/nothing")};
    // resolvedPath is set directly because resolve requires the path to exist. ls runs on the main
    // thread here.
    missing.resolvedPath = tree.root / "nothing";
    for (bool withText : {true, false}) {
        SCOPED_TRACE(withText ? "with error text" : "without");
        DebugCapture capture(0x10);
        FileListing listing;
        listing.path = "kept";
        listing.files.push_back(entry("old", 4, 1, 1, 4));
        std::string error;
        CanonicalCache cache;
        std::atomic<bool> cancel{false};
        // Passing nullptr for the error text must not stop ls from failing or logging. The debug
        // lines then read "no message".
        EXPECT_FALSE(ls(missing, false, user, cache, cancel, 0, listing, withText ? &error : nullptr));
        const std::string message =
            withText ? "Failed to get status of path: No such file or directory: \"/nothing\"" : "no message";
        // The returned text quotes the virtual path, while the debug lines below carry the local
        // resolvedPath.
        EXPECT_EQ(error, withText ? message : "");
        EXPECT_EQ(listing.path, "kept");
        EXPECT_EQ(listing.files.size(), 1u);
        const std::string local = missing.resolvedPath.string();
        // Two debug lines are expected, first from file_stat and then from ls, each with the local
        // path and the same message.
        EXPECT_EQ(capture.texts(),
                  (std::vector<std::string>{
                      "[1.] file_stat(const SandboxPath& path failed - [path :- " + local + "] [error message :- " +
                          message + "]\n",
                      "ls(const SandboxPath &path failed - [path :- " + local + "] [error message :- " + message +
                          "]\n"}));
    }
}

// A time of -1.5 s must become mtime -1, truncated toward zero rather than floored to -2. mtimeus
// is derived from that -1, so the half second is lost there too.
TEST(FileListing, TimesAreTruncatedTowardZero) {
    tw::test::TempDir dir;
    const fs::path file = dir.write("old", "x");
    setMtime(file, -2, 500000000); // 1.5 s before 1970
    struct stat status;
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // Some file systems store no times before 1970. The test is skipped there rather than failing
    // on a value the file never held.
    if (status.st_mtim.tv_sec != -2 || status.st_mtim.tv_nsec != 500000000) {
        GTEST_SKIP() << "the file system does not keep times before 1970";
    }
    SandboxPath path{fs::path("/old")};
    path.resolvedPath = file;
    Stat stat;
    // file_stat takes the name from the path's last component, "old".
    ASSERT_TRUE(file_stat(path, stat));
    EXPECT_EQ(stat.mtime, -1);
    EXPECT_EQ(stat.mtimeus, 18446744073708551616ull); // -1,000,000 modulo 2^64
    EXPECT_EQ(stat.name, "old");
}

// For each hash mask, checks the hash text of chosen entries in a listing of the root. Files are
// hashed through links, even links leading outside the root; directories, dangling links and
// unsupported types get an empty hash.
TEST(FileListing, HashesOfRegularFiles) {
    TW_REQUIRE_ETC_SANDBOX();
    const Tree tree = makeTree();
    auto user = sandboxedLister(tree);
    const std::string abc = md5Hex("abc");

    struct Case {
        uint32_t mask;
        std::map<std::string, std::string> hashes; // listed entry -> hash
    };
    // world.txt is mode 0004, so opening it as its owner fails. Its hash field then holds this
    // error text while the listing as a whole still succeeds.
    const std::string denied = "Failed to open file: " + systemText(EACCES);
    const std::vector<Case> cases = {
        {FileHashType::MD5,
         {{"plain.txt", "md5:" + abc}, {"linkfile", "md5:" + abc}, {"outside", "md5:" + md5Hex("outside!")},
          {"world.txt", denied}, {"big1m", "md5:" + md5Hex(std::string(1048576, 'z'))}, {"sub", ""},
          {"linkdir", ""}, {"dangling", ""}}},
        {FileHashType::S3, {{"plain.txt", "s3:" + abc}, {"world.txt", denied}, {"sub", ""}}},
        {FileHashType::SHA1, {{"plain.txt", ""}, {"world.txt", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.mask));
        const LsResult got = listAsUser(user, "/", false, c.mask);
        ASSERT_TRUE(got.ok) << got.error;
        for (const auto& [name, hash] : c.hashes) {
            const Stat* e = findEntry(got.listing, name);
            ASSERT_NE(e, nullptr) << name;
            EXPECT_EQ(e->hash, hash) << name;
        }
        // Without a hash no entry carries the key.
        const std::string json = writeJson(got.listing);
        // Only the SHA1 mask leaves every hash empty. Every other mask puts at least one hash key
        // in the JSON.
        EXPECT_EQ(json.find("\"hash\"") == std::string::npos, c.mask == FileHashType::SHA1);
    }

    // A single file is hashed as well.
    const LsResult one = listAsUser(user, "/plain.txt", false, FileHashType::MD5);
    ASSERT_TRUE(one.ok) << one.error;
    ASSERT_EQ(one.listing.files.size(), 1u);
    EXPECT_EQ(one.listing.files[0].hash, "md5:" + abc);
}

// The cancel flag is set before ls starts. ls still records the first entry of many/ before its
// check stops the loop and reports the cancellation.
TEST(FileListing, CancelKeepsWhatWasFound) {
    TW_REQUIRE_ETC_SANDBOX();
    const Tree tree = makeTree();
    auto user = sandboxedLister(tree);
    // Every entry of many/ is listed, so the check after the first stops it.
    const LsResult got = listAsUser(user, "/many", false, 0, true);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, "Operation canceled");
    EXPECT_EQ(got.listing.files.size(), 1u);
    // The listing path is set before the entries are read, so it survives the cancellation.
    EXPECT_EQ(got.listing.path, "/many");
}

// Shows how a directory the user cannot read fails, how root's identity succeeds on the same path,
// and how a directory without search permission yields an empty but successful listing.
TEST(FileListing, UnreadableDirectoriesAsTheUser) {
    TW_REQUIRE_ETC_SANDBOX();
    const Tree tree = makeTree();
    auto user = sandboxedLister(tree);

    // Not readable by the user: the listing fails.
    LsResult locked = listAsUser(user, "/locked");
    EXPECT_FALSE(locked.ok);
    // The error quotes the virtual path only; no system text is added.
    EXPECT_EQ(locked.error, "File operation failed: /locked");
    EXPECT_TRUE(locked.listing.files.empty());

    // Root reads everything: the same listing on the server's identity.
    {
        // This block runs on the main thread, so resolution and listing use the server's identity
        // and locked/ can be read.
        const SandboxPath path = resolve(user, "/locked");
        CanonicalCache cache;
        std::atomic<bool> cancel{false};
        FileListing listing;
        std::string error;
        ASSERT_TRUE(ls(path, false, user, cache, cancel, 0, listing, &error)) << error;
        ASSERT_EQ(listing.files.size(), 1u);
        EXPECT_EQ(listing.files[0].name, "inside.txt");
    }

    // Readable without search: the names come back, their status does not,
    // and each left-out entry is named twice on the debug channel.
    for (bool withText : {true, false}) {
        DebugCapture capture(0x10);
        LsResult nox;
        asUser(user, [&] {
            const SandboxPath path = resolve(user, "/nox");
            CanonicalCache cache;
            std::atomic<bool> cancel{false};
            // The nullptr case checks that skipping entries whose status cannot be read does not
            // depend on an error text being asked for.
            nox.ok = ls(path, false, user, cache, cancel, 0, nox.listing, withText ? &nox.error : nullptr);
        });
        ASSERT_TRUE(nox.ok) << nox.error;
        EXPECT_TRUE(nox.listing.files.empty());
        // Entries skipped this way do not make ls fail or fill the error text.
        EXPECT_EQ(nox.error, "");
        const std::string local = (tree.root / "nox/f.txt").string();
        const std::string message =
            withText ? "Failed to get status of path: Permission denied: \"/nox/f.txt\"" : "no message";
        const std::string tail = " ls(const SandboxPath &path failed [skip files we couldn't stat] - [path :- " +
                                 local + "] [error message :- " + message + "]\n";
        EXPECT_EQ(capture.texts(), (std::vector<std::string>{"[1.]" + tail, "[2.]" + tail}));
    }
}

// ---- Roots ---------------------------------------------------------------

TEST(FileListing, RootsOfSandboxedAndFreeUsers) {
    TW_REQUIRE_ETC_SANDBOX();
    const Tree tree = makeTree();
    fs::create_directories(tree.temp / "gone");
    SandboxMapping mapping;
    mapping.userName = "twlister";
    mapping.sandboxRoots[""] = SandboxMapping::Path(tree.root.string());
    mapping.sandboxRoots["data"] = SandboxMapping::Path((tree.temp / "data").string());
    mapping.sandboxRoots["gone"] = SandboxMapping::Path((tree.temp / "gone").string());
    SandboxMapping::Path bucket;
    bucket.type = SandboxMapping::Path::S3;
    // Its root key "/" is no local path, though "/" exists locally.
    bucket.path = "/";
    bucket.s3Bucket.bucketName = "bucket";
    bucket.s3Bucket.accessKeyId = "id";
    bucket.s3Bucket.secretKey = "secret";
    mapping.sandboxRoots["s3"] = bucket;
    std::string error;
    ASSERT_TRUE(setSandboxMapping(mapping, &error)) << error;
    auto user = User::createAsUserNoPassword("twlister", sLister.uid);
    ASSERT_TRUE(user->auth(""));
    // The gone root existed when the user logged in but is missing when roots are listed, so it is
    // reported with type 8, no time and no access.
    fs::remove(tree.temp / "gone"); // resolved at login, gone now

    const std::string rootText = resolve(user, "/").genericOutputString();
    // Registering the unnamed root as shared is what gives the "/" row feature 1.
    SharedTokenManager::addSharedFolder(rootText);
    FileListing listing;
    listing.path = "kept";
    listing.files.push_back(entry("old", 4, 1, 1, 4));
    bool ok = false;
    asUser(user, [&] { ok = lsRoots(user, listing, &error); });
    SharedTokenManager::removeSharedFolder(rootText);
    ASSERT_TRUE(ok) << error;
    // lsRoots leaves the listing path alone but replaces the files: the old entry is gone, and
    // four rows remain.
    EXPECT_EQ(listing.path, "kept");

    struct stat status;
    ASSERT_EQ(::stat(tree.root.c_str(), &status), 0);
    struct Row {
        std::string name;
        uint16_t type;
        uint16_t feature;
        int32_t access;
        bool hasTime;
    };
    // Local roots that exist have type 10, access 7 and a time. The missing and S3 roots have type
    // 8, access 0 and mtime 0.
    const std::vector<Row> rows = {
        {"/", 10, 1, 7, true}, {"data:/", 10, 0, 7, true}, {"gone:/", 8, 0, 0, false}, {"s3:/", 8, 0, 0, false}};
    ASSERT_EQ(listing.files.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const Stat& e = listing.files[i];
        EXPECT_EQ(e.name, rows[i].name);
        EXPECT_EQ(e.type, rows[i].type);
        EXPECT_EQ(e.feature, rows[i].feature);
        EXPECT_EQ(e.access, rows[i].access);
        EXPECT_EQ(e.size, 0u);
        EXPECT_EQ(e.mtime != 0, rows[i].hasTime);
    }
    // The unnamed root's time comes from the status of the mapped local directory.
    EXPECT_EQ(listing.files[0].mtime, status.st_mtim.tv_sec);

    // A user without a sandbox sees the system root.
    auto free = User::createAsUserNoPassword("twfree", sFree.uid);
    ASSERT_TRUE(free->auth(""));
    // Without a mapping the user is not sandboxed, and lsRoots reports just the system root as one
    // type-10 entry.
    ASSERT_FALSE(free->isSandboxed());
    FileListing system;
    asUser(free, [&] { ok = lsRoots(free, system, &error); });
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(system.files.size(), 1u);
    EXPECT_EQ(system.files[0].name, "/");
    EXPECT_EQ(system.files[0].type, 10);
}

// ---- Disk usage ----------------------------------------------------------

TEST(FileListing, DiskUsage) {
    TW_REQUIRE_ETC_SANDBOX();
    const Tree tree = makeTree();
    auto user = sandboxedLister(tree);

    struct Case {
        std::string path;
        bool ok;
        uint64_t total;
        std::string error;
    };
    // 3 plain, 1 world, 4 part and backup files, 5 sub/inner, 3 for many/, 1000 + 24 under dutree,
    // 1 MiB through dutree/big, 1 MiB big1m, 3 through linkfile and 8 through outside. Part files
    // count here although ls hides them.
    const uint64_t everythingButLocked = 3 + 1 + 4 * 1 + 5 + 3 * 1 + 1000 + 24 + 1048576 + 1048576 + 3 + 8;
    const std::vector<Case> cases = {
        {"/empty", true, 0, ""},
        {"/nothing", true, 0, ""},
        {"/plain.txt", true, 3, ""},
        {"/fifo", true, 0, ""},
        // A link to a file inside adds its target; a linked directory and a
        // pipe add nothing.
        {"/dutree", true, 1000 + 24 + 1048576, ""},
        // The unreadable directory below adds nothing; nox/f.txt cannot be
        // reached either.
        {"/", true, everythingButLocked, ""},
        {"/locked", false, 77, "Failed to iterate over directory: Permission denied: \"/locked\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SandboxPath path{fs::path(c.path)};
        // The paths are joined directly onto root, without resolve, so the missing path can be
        // tried as well.
        path.resolvedPath = tree.root / c.path;
        uint64_t total = 77; // replaced on success, kept on failure
        std::string error;
        bool ok = false;
        asUser(user, [&] {
            std::atomic<bool> cancel{false};
            ok = du(path, cancel, total, &error);
        });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(error, c.error);
    }

    // Cancelled after the first entry: the total stays as it was.
    SandboxPath many{fs::path("/many")};
    many.resolvedPath = tree.root / "many";
    // This call runs on the main thread with the flag already set; the total stays 5 and the
    // earlier error text is overwritten.
    std::atomic<bool> cancel{true};
    uint64_t total = 5;
    std::string error = "earlier text";
    EXPECT_FALSE(du(many, cancel, total, &error));
    EXPECT_EQ(error, "Operation canceled");
    EXPECT_EQ(total, 5u);
}

// ---- Made files ----------------------------------------------------------

// The 624 state words behind 624 consecutive MT19937 outputs.
uint32_t untemper(uint32_t y) {
    y ^= y >> 18;
    y ^= (y << 15) & 0xefc60000u;
    uint32_t x = y;
    // A left shift of 7 cannot be undone in one step. Each round recovers 7 more low bits, so five
    // rounds cover all 32.
    for (int i = 0; i < 5; ++i) x = y ^ ((x << 7) & 0x9d2c5680u);
    y = x;
    x = y;
    // Likewise each round recovers 11 more high bits of the right-shift step, and three rounds
    // cover 32.
    for (int i = 0; i < 3; ++i) x = y ^ (x >> 11);
    return x;
}

// Groups bytes into little-endian words and drops a tail of fewer than four bytes. Callers pad the
// data when they need a partial last word.
std::vector<uint32_t> littleEndianWords(const std::string& bytes) {
    std::vector<uint32_t> words;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        words.push_back(static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) |
                        static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                        static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 2])) << 16 |
                        static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 3])) << 24);
    }
    return words;
}

// Checks makeFile's sizes and contents. An existing file is kept unless modifyExisting is set;
// otherwise the file is cut or extended to the size and filled with zeros, or with random bytes if
// fillRandom is set.
TEST(FileListing, MakeFile) {
    tw::test::TempDir dir;
    struct Case {
        std::string name;
        std::string before; // "" : no file
        uint64_t size;
        bool fillRandom;
        bool modifyExisting;
        uint64_t sizeAfter;
    };
    const std::string tenMiB(10485760, 'q');
    // "grown" expects 4096 NUL bytes, so the old "ab" is overwritten with zeros too, not just
    // extended. "shrunk" cuts 10 MiB down to 1 byte.
    const std::vector<Case> cases = {
        {"kept", "old content", 3, false, false, 11},
        {"kept-random", "old content", 3, true, false, 11},
        {"shrunk", tenMiB, 1, false, true, 1},
        {"grown", "ab", 4096, false, true, 4096},
        {"empty-random", "", 0, true, false, 0},
        {"new-zeros", "", 3000, false, false, 3000},
        {"new-random", "", 5001, true, false, 5001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        if (!c.before.empty()) dir.write(c.name, c.before, 0600);
        std::string error;
        ASSERT_TRUE(makeFile(path, c.size, c.fillRandom, c.modifyExisting, &error)) << error;
        const std::string content = tw::test::readFile(path);
        EXPECT_EQ(content.size(), c.sizeAfter);
        // A file that exists and is not to be modified keeps its old content and size, whatever
        // size or fill was asked for.
        if (!c.modifyExisting && !c.before.empty()) {
            EXPECT_EQ(content, c.before);
        } else if (!c.fillRandom) {
            EXPECT_EQ(content, std::string(c.sizeAfter, '\0'));
        }
    }
    struct stat status;
    ASSERT_EQ(::stat((dir / "new-zeros").c_str(), &status), 0);
    // umask can only be read by setting it, so it is set to 0 and put straight back. New files
    // must have 0666 minus that mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0666u & ~mask);

    // A link in the way is left alone without modifyExisting.
    fs::create_symlink(dir / "kept", dir / "link");
    // Returns true even though nothing is written. The link's target still holds its old 11 bytes.
    EXPECT_TRUE(makeFile(dir / "link", 9, false, false));
    EXPECT_EQ(tw::test::readFile(dir / "kept"), "old content");

    // Failures give the system's text alone.
    std::string error;
    // A missing parent directory fails with the plain ENOENT text; the error holds nothing else.
    EXPECT_FALSE(makeFile(dir / "missing/dir/f", 1, false, true, &error));
    EXPECT_EQ(error, systemText(ENOENT));
    EXPECT_FALSE(makeFile(dir.path(), 1, false, true, &error));
    EXPECT_EQ(error, systemText(EISDIR));
}

// Reconstructs the Mersenne Twister state from the first 624 words of a random file and predicts
// all later words. This shows one generator stream runs through the whole file.
TEST(FileListing, MadeFilesAreOneTwisterStream) {
    tw::test::TempDir dir;
    // Long enough to recover the generator's state from the first 624
    // outputs and predict the rest, across the 2 KiB chunk boundaries and
    // into the last, partial output.
    const uint64_t size = 624 * 4 + 5000 + 3;
    ASSERT_TRUE(makeFile(dir / "r", size, true, false));
    const std::string content = tw::test::readFile(dir / "r");
    ASSERT_EQ(content.size(), size);
    // One NUL is added so the last 3 bytes form a full word: 7500 bytes make 1875 words.
    const std::vector<uint32_t> words = littleEndianWords(content + std::string(1, '\0'));
    ASSERT_EQ(words.size(), 624u + 1250u + 1u);

    std::stringstream state;
    // The 624 untempered words are followed by 624, the read position, in the text form that
    // operator>> reads back. The next generator() call therefore regenerates the state, as the
    // file's writer did after 624 outputs.
    for (size_t i = 0; i < 624; ++i) state << untemper(words[i]) << ' ';
    state << 624;
    std::mt19937 generator;
    state >> generator;
    ASSERT_FALSE(state.fail());
    // Each of outputs 624 to 1873 must match the predicted value exactly, in order.
    for (size_t i = 624; i + 1 < words.size(); ++i) ASSERT_EQ(words[i], generator()) << "output " << i;
    // Only the low three bytes of the last output were written.
    EXPECT_EQ(words.back(), generator() & 0xffffffu);

    // Two files differ: each is seeded afresh.
    ASSERT_TRUE(makeFile(dir / "s", 64, true, false));
    EXPECT_NE(tw::test::readFile(dir / "s"), content.substr(0, 64));
}

// ---- Read back by the client -----------------------------------------------

TEST(FileListing, ClientReadsTheListing) {
    TW_REQUIRE_ETC_SANDBOX();
    const Tree tree = makeTree();
    auto user = sandboxedLister(tree);
    LsResult got = listAsUser(user, "/", false, FileHashType::MD5);
    ASSERT_TRUE(got.ok) << got.error;
    // Set here so the client's list of hash type names has two entries to compare.
    got.listing.supportedHashType = FileHashType::MD5 | FileHashType::S3;
    // More than 10 entries shows the tree was really listed before the round trip.
    ASSERT_GT(got.listing.files.size(), 10u);

    q7::JsonReader reader(writeJson(got.listing), false);
    tidewheel::FileListing client;
    reader.document() >> client;
    EXPECT_EQ(client.path, "/");
    EXPECT_EQ(client.error, "");
    EXPECT_EQ(client.supportedHashTypes, (std::vector<std::string>{"md5", "s3"}));
    ASSERT_EQ(client.files.size(), got.listing.files.size());
    for (size_t i = 0; i < client.files.size(); ++i) {
        const Stat& sent = got.listing.files[i];
        const Stat& read = client.files[i];
        SCOPED_TRACE(sent.name);
        EXPECT_EQ(read.name, sent.name);
        EXPECT_EQ(read.hash, sent.hash);
        EXPECT_EQ(read.type, sent.type);
        EXPECT_EQ(read.size, sent.size);
        EXPECT_EQ(read.mtime, sent.mtime);
        EXPECT_EQ(read.mtimeus, sent.mtimeus);
        EXPECT_EQ(read.access, sent.access);
    }
}

} // namespace
} // namespace kz
