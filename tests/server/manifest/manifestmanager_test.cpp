/*
 * Tests ManifestManager, which keeps manifests by id: creation with a deferred scan request,
 * access for owners, other users, wranglers and token sessions, reference counts with age-based
 * garbage collection, and saving to and loading from a state directory. A global environment adds
 * three accounts to a private /etc, registers one as wrangler and gives the owner a sandbox with a
 * File root on disk and an S3 root before any thread starts. Each test builds its own store on a
 * FakeClock, creates manifests through create or complete and inspects them through getManifest.
 * Saved state is a manifests.json list plus one file per manifest in a directory named by the id's
 * first two characters.
 */
#include "server/manifest/manifestmanager.h"

#include "arch/Debug.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Strings.h"
#include "server/runtime/atrest.h"
#include "server/runtime/requestqueue.h"
#include "server/users/user.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

using Ptr = ManifestManager::ManifestDataPtr;
using UserPtr = boost::intrusive_ptr<User>;
namespace fs = boost::filesystem;

// Instance id written at the front of every id this store makes.
constexpr uint64_t kInstance = 0x0123456789abcdefull;
// One second in microseconds, the unit FakeClock advances in.
constexpr uint64_t kSecond = 1000000;

struct Account {
    std::string name;
    uint32_t uid = 0;
};

// Real accounts in a private /etc, set up before any thread starts.
Account sOwner, sOther, sWrangler;
// The owner's sandbox: one File root on disk and one S3 root.
std::unique_ptr<tw::test::TempDir> sOwnerRoot;

// Runs once before the tests and returns a message at the first step that fails, or an empty
// string when every step succeeds.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    auto add = [](const char* name) {
        // Each account gets its uid from the sandbox's user table, kept for ownership and chown
        // checks later.
        const auto account = tw::test::EtcSandbox::addUser(name, std::string(name) + "-Pw-9");
        return Account{name, static_cast<uint32_t>(account.uid)};
    };
    sOwner = add("twmowner");
    sOther = add("twmother");
    sWrangler = add("twmwrangler");
    initUser("", {}, {});
    if (!addWranglerUser(sWrangler.name).success()) return std::string("cannot add the wrangler");
    sOwnerRoot = std::make_unique<tw::test::TempDir>();
    // 0755 lets the owner enter the root after a scan switches the thread to the owner's identity.
    fs::permissions(sOwnerRoot->path(), fs::perms(0755));
    SandboxMapping mapping;
    mapping.userName = sOwner.name;
    // The "" root maps to the temporary directory and the "s3" root to the bucket, so a source of
    // "s3:/k" is filed as an S3 entry.
    mapping.sandboxRoots[""] = SandboxMapping::Path(sOwnerRoot->path().string());
    SandboxMapping::Path bucket;
    bucket.type = SandboxMapping::Path::S3;
    bucket.path = "/prefix";
    bucket.s3Bucket.bucketName = "bucket";
    bucket.s3Bucket.accessKeyId = "id";
    bucket.s3Bucket.secretKey = "secret";
    mapping.sandboxRoots["s3"] = bucket;
    std::string error;
    if (!setSandboxMapping(mapping, &error)) return "cannot set the owner's sandbox: " + error;
    return std::string();
}));

UserPtr plainUser(const Account& a) {
    // A password-less user authenticated with an empty string; a failed auth is recorded against
    // the account name.
    UserPtr user = User::createAsUserNoPassword(a.name, a.uid);
    EXPECT_TRUE(user->auth("")) << a.name;
    return user;
}

UserPtr tokenUser(const Account& a, const std::string& token, const std::string& session, bool wrangler = false) {
    // With wrangler set, the user is created with PermWranglerEligible and then switched with
    // setWrangler, which must succeed.
    UserPtr user = User::createAsUserWithToken(a.name, a.uid, SharedTokenSessionId(token, session), {},
                                               wrangler ? uint64_t(User::PermWranglerEligible) : uint64_t(0));
    EXPECT_TRUE(user->auth("")) << a.name;
    if (wrangler) {
        EXPECT_TRUE(user->setWrangler());
    }
    return user;
}

// The calling thread's real user id, as the kernel reports it.
std::string threadUid() {
    // Reads the Uid line of this thread's status and returns its second field, or "?" when no such
    // line is found.
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            std::string real, effective;
            fields >> real >> effective;
            return effective;
        }
    }
    return "?";
}

std::string readText(const fs::path& path) {
    std::ifstream in(path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path.string()) << text;
    // Owner-only permissions for every file the test writes.
    fs::permissions(path, fs::owner_read | fs::owner_write);
}

// A record whose dest is "/dest" plus the source and whose mtime is a fixed base plus the size;
// files get flags 3 and empty directories 0, values the reload test reads back.
ManifestMaker::FileData entry(const std::string& src, uint64_t size, bool emptyDir = false) {
    ManifestMaker::FileData file;
    file.src = src;
    file.dest = "/dest" + src;
    file.size = size;
    file.mtime = 1700000000000000ull + size;
    file.emptyDir = emptyDir;
    file.flags = emptyDir ? 0 : 3;
    return file;
}

// What a request names: file mappings to scan and explicit records.
struct Files {
    std::vector<ManifestMaker::FileMapping> mappings;
    std::vector<ManifestMaker::FileData> records;
};

// Records for one File entry, one empty directory and one S3 entry (by the
// owner's sandbox roots).
Files threeEntries() { return Files{{}, {entry("/a", 10), entry("/dir", 0, true), entry("s3:/k", 5)}}; }

// With a Request the scan is queued on it and runs only when the test calls execute, so the
// manifest stays pending until then; with nullptr it stays pending for good in these tests.
Response create(ManifestManager& store, const UserPtr& user, const Files& files, std::string* id,
                Request* request) {
    return store.createManifest(user, files.mappings, files.records, 1, id, 0, request);
}

class ManifestStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        owner = sOwner;
        // Copies the accounts set up by the environment into per-test members.
        other = sOther;
        wranglerAccount = sWrangler;
        // Scans switch the running thread to the owner's identity.
        User::allowDowngrade();
    }

    const kz::Clock& clock() { return time; }

    // Creates a manifest and runs its scan at once.
    std::string complete(ManifestManager& store, const UserPtr& user, const Files& files = threeEntries()) {
        std::string id;
        Request request;
        EXPECT_TRUE(create(store, user, files, &id, &request).success());
        request.execute();
        return id;
    }

    Account owner, other, wranglerAccount;
    tw::test::FakeClock time{1000 * kSecond};
    tw::test::TempDir dir;
};

TEST_F(ManifestStoreTest, IdsCountFromZeroUnderTheInstanceId) {
    // Ids are the 16 hex digits of the instance id followed by 16 more digits that go from ...000
    // to ...001 on the next manifest; a store with instance 1 starts the suffix over.
    ManifestManager store(kInstance, clock());
    const UserPtr alice = plainUser(owner);
    std::string first, second;
    ASSERT_TRUE(create(store, alice, threeEntries(), &first, nullptr).success());
    ASSERT_TRUE(create(store, alice, threeEntries(), &second, nullptr).success());
    EXPECT_EQ(first, "0123456789abcdef1000000000000000");
    EXPECT_EQ(second, "0123456789abcdef1000000000000001");

    ManifestManager later(1, clock());
    std::string third;
    ASSERT_TRUE(create(later, alice, threeEntries(), &third, nullptr).success());
    EXPECT_EQ(third, "00000000000000011000000000000000");
}

TEST_F(ManifestStoreTest, EveryOperationRefusesAMissingOrUnauthenticatedUser) {
    ManifestManager store(kInstance, clock());
    const std::string id = complete(store, plainUser(owner));
    // Created but never authenticated, this user is refused like a null pointer.
    const UserPtr notAuthed = User::createAsUserNoPassword(owner.name, owner.uid);
    for (const UserPtr& user : {UserPtr(), notAuthed}) {
        Ptr out;
        std::vector<std::string> ids;
        std::string newId;
        for (const Response& r :
             {create(store, user, threeEntries(), &newId, nullptr),
              store.getManifest(user, id, out, ManifestManager::PermissionDefault),
              store.getManifestAddRef(user, id, out, ManifestManager::PermissionDefault),
              store.deleteManifest(user, id), store.updateUserData(user, id, "k", "v", out),
              store.deleteUserData(user, id, "k", out), store.getManifestIds(user, ids)}) {
            EXPECT_FALSE(r.success());
            EXPECT_EQ(r.message(), "User is not authorized.");
            EXPECT_EQ(r.errorType(), NotAuthenticated);
        }
        // A refused call leaves its outputs untouched: no id is handed out and nothing is listed.
        EXPECT_TRUE(newId.empty());
        EXPECT_TRUE(ids.empty());
    }
    Ptr out;
    // The refusals changed nothing: the authenticated owner still gets the manifest.
    EXPECT_TRUE(store.getManifest(plainUser(owner), id, out, ManifestManager::PermissionDefault).success());
}

TEST_F(ManifestStoreTest, ScanOutcomesSetStateDataAndTotals) {
    ManifestManager store(kInstance, clock());
    const UserPtr alice = plainUser(owner);

    // Pending until the request runs: found, but without data.
    std::string id;
    Request request;
    ASSERT_TRUE(create(store, alice, threeEntries(), &id, &request).success());
    Ptr data;
    ASSERT_TRUE(store.getManifest(alice, id, data, ManifestManager::PermissionDefault).success());
    // Before execute the manifest is found, but it is pending and has no data yet.
    EXPECT_TRUE(data->isProcessing());
    EXPECT_EQ(data->data(), nullptr);
    EXPECT_STREQ(ManifestManager::ManifestData::getStateString(data->state()), "pending");
    EXPECT_TRUE(request.execute());
    EXPECT_EQ(request.requestData()->getState(), RequestDataBase::State_Complete);
    EXPECT_TRUE(data->isFinished());
    EXPECT_STREQ(ManifestManager::ManifestData::getStateString(data->state()), "complete");
    ASSERT_NE(data->data(), nullptr);
    EXPECT_EQ(data->data()->state, ManifestManager::ManifestData::Complete);
    // Totals come from the three records: 10 + 0 + 5 = 15 bytes and 3 entries, the empty directory
    // included.
    EXPECT_EQ(data->totalSize(), 15u);
    EXPECT_EQ(data->totalFiles(), 3u);
    EXPECT_EQ(data->userName(), owner.name);
    EXPECT_EQ(data->userId(), owner.uid);

    // The scan walks the owner's tree as the owner (root's 0700 directory
    // stays shut), then the records; the worker is the server again after.
    const fs::path tree = sOwnerRoot->path() / "tree";
    fs::create_directories(tree / "sub");
    std::ofstream((tree / "f").string()) << "0123456";
    std::ofstream((tree / "sub" / "g").string()) << "abc";
    for (const fs::path& p : {tree, tree / "sub", tree / "f", tree / "sub" / "g"}) {
        // The tree is owned by the owner so the walk, run under the owner's identity, can read it.
        ASSERT_EQ(chown(p.c_str(), owner.uid, owner.uid), 0);
    }
    fs::create_directories(sOwnerRoot->path() / "locked");
    fs::permissions(sOwnerRoot->path() / "locked", fs::perms(0700));
    const Files scan{{ManifestMaker::FileMapping("/tree", "t")}, {entry("/rec", 4)}};
    const std::string scanned = complete(store, alice, scan);
    // After the scan the worker thread is back to uid 0.
    EXPECT_EQ(threadUid(), "0");
    ASSERT_TRUE(store.getManifest(alice, scanned, data, ManifestManager::PermissionDefault).success());
    ASSERT_EQ(data->state(), ManifestManager::ManifestData::Complete);
    // The walk finds f (7 bytes) and sub/g (3 bytes), and the record adds 4: 14 bytes in 3 files,
    // with the mapping's "t" replacing "/tree" in destinations.
    EXPECT_EQ(data->totalFiles(), 3u);
    EXPECT_EQ(data->totalSize(), 14u);
    const auto& found = data->data()->maker.getFiles(SandboxMapping::Path::File);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].src, "/tree/f");
    EXPECT_EQ(found[1].dest, "t/sub/g");
    EXPECT_EQ(found[2].src, "/rec");

    const std::string collision =
        "Manifest collision 'same': " + std::to_string(stringHash64("same", 0xcbf29ce484222325ull)) + "=same";
    ManifestMaker::FileData same1 = entry("/x", 1);
    ManifestMaker::FileData same2 = entry("/y", 1);
    same1.dest = same2.dest = "same";
    struct Case {
        const char* what;
        Files files;
        std::string error;
    };
    const Case cases[] = {
        {"nothing to scan", Files{}, "No files provided."},
        {"no identity switch", threeEntries(), "Could not impersonate user."},
        {"the walk is refused", Files{{ManifestMaker::FileMapping("/locked", "l")}, {}},
         "Failed to iterate over directory: Permission denied: \"/locked\""},
        {"the records collide", Files{{}, {same1, same2}}, collision},
    };
    for (const Case& c : cases) {
        std::string failedId;
        Request failing;
        ASSERT_TRUE(create(store, alice, c.files, &failedId, &failing).success());
        if (c.error == std::string("Could not impersonate user.")) {
            // A thread that may never switch identity.
            std::thread([&] { EXPECT_FALSE(failing.execute()) << c.what; }).join();
        } else {
            EXPECT_FALSE(failing.execute()) << c.what;
        }
        EXPECT_EQ(failing.requestData()->getError(), c.error) << c.what;
        EXPECT_EQ(failing.requestData()->getErrorType(), OperationFailed) << c.what;
        Ptr failed;
        ASSERT_TRUE(store.getManifest(alice, failedId, failed, ManifestManager::PermissionDefault).success());
        EXPECT_EQ(failed->state(), ManifestManager::ManifestData::Error) << c.what;
        ASSERT_NE(failed->data(), nullptr);
        // A failed scan still leaves data holding the error text, and the request reports the same
        // text with OperationFailed.
        EXPECT_EQ(failed->data()->error, c.error) << c.what;
        EXPECT_STREQ(ManifestManager::ManifestData::getStateString(failed->state()), "error");
    }
}

// Who may do what with a manifest that a token user made in session "s1".
TEST_F(ManifestStoreTest, AccessByOwnerOtherUserWranglerAndTokenSessions) {
    enum Op { Get, Update, Delete, List };
    struct Who {
        const char* what;
        UserPtr user;
        // Expected success: get with permission 0, get with permission 1,
        // update/delete user data, delete, listed.
        bool get0, get1, update, remove, listed;
    };
    const Who people[] = {
        {"owner", plainUser(owner), true, true, true, true, true},
        {"other user", plainUser(other), false, false, false, false, false},
        {"wrangler", [&] { UserPtr u = plainUser(wranglerAccount); EXPECT_TRUE(u->setWrangler()); return u; }(),
         true, true, true, true, true},
        {"token, same session", tokenUser(owner, "TOKEN.AB.CDEFGH", "s1"), true, true, true, true, true},
        {"token, other session", tokenUser(owner, "TOKEN.AB.CDEFGH", "s2"), false, true, false, false, false},
        {"other token user", tokenUser(other, "TOKEN.AB.CDEFGH", "s1"), false, false, false, false, false},
        // A wrangler sees every manifest, but a token user lists only its
        // own session's.
        {"token wrangler", tokenUser(wranglerAccount, "OTHER.AB.CDEFGH", "s9", true), true, true, true, true, false},
    };
    // This token user in session s1 creates every manifest below; a fresh store per person keeps
    // one person's delete from affecting the next.
    const UserPtr maker = tokenUser(owner, "TOKEN.AB.CDEFGH", "s1");
    for (const Who& who : people) {
        ManifestManager store(kInstance, clock());
        const std::string id = complete(store, maker);
        // A refusal reads exactly like a missing manifest, so a caller without access cannot tell
        // whether the id exists.
        const std::string notFound = "Could not access manifest '" + id + "': Manifest not found.";
        auto check = [&](const Response& r, bool allowed, const char* op) {
            EXPECT_EQ(r.success(), allowed) << who.what << ": " << op;
            if (!allowed) {
                EXPECT_EQ(r.message(), notFound) << who.what << ": " << op;
                EXPECT_EQ(r.errorType(), ManifestNotFound) << who.what << ": " << op;
            }
        };
        Ptr out;
        check(store.getManifest(who.user, id, out, ManifestManager::PermissionDefault), who.get0, "get 0");
        EXPECT_EQ(out != nullptr, who.get0) << who.what;
        // PermissionSharedToken lets the same owner reach the manifest from another token session,
        // which the default permission refuses.
        check(store.getManifest(who.user, id, out, ManifestManager::PermissionSharedToken), who.get1, "get 1");
        check(store.getManifestAddRef(who.user, id, out, ManifestManager::PermissionDefault), who.get0, "addref");
        check(store.updateUserData(who.user, id, "k", "v", out), who.update, "update");
        check(store.deleteUserData(who.user, id, "k", out), who.update, "delete user data");
        std::vector<std::string> ids;
        ASSERT_TRUE(store.getManifestIds(who.user, ids).success());
        EXPECT_EQ(ids == std::vector<std::string>{id}, who.listed) << who.what;
        EXPECT_EQ(ids.empty(), !who.listed) << who.what;
        check(store.deleteManifest(who.user, id), who.remove, "delete");
        const bool gone = !store.getManifest(maker, id, out, ManifestManager::PermissionDefault).success();
        // Whether the delete took effect is checked as the creating user, who always has access.
        EXPECT_EQ(gone, who.remove) << who.what;
        ids.clear();
        store.getManifestIds(maker, ids);
        EXPECT_EQ(ids.empty(), who.remove) << who.what;
    }
}

TEST_F(ManifestStoreTest, ListsInOwnerThenCreationOrder) {
    ManifestManager store(kInstance, clock());
    const UserPtr alice = plainUser(owner);
    const UserPtr bob = plainUser(other);
    const std::string a1 = complete(store, alice);
    const std::string b1 = complete(store, bob);
    std::string pending;
    ASSERT_TRUE(create(store, alice, threeEntries(), &pending, nullptr).success());
    std::vector<std::string> ids;
    ASSERT_TRUE(store.getManifestIds(alice, ids).success());
    // The pending manifest is listed with the completed one, while the other user's manifest is
    // not.
    EXPECT_EQ(ids, (std::vector<std::string>{a1, pending}));
    UserPtr wrangler = plainUser(wranglerAccount);
    ASSERT_TRUE(wrangler->setWrangler());
    ids.clear();
    ASSERT_TRUE(store.getManifestIds(wrangler, ids).success());
    // The owner's uid is below the other user's.
    EXPECT_EQ(ids, (std::vector<std::string>{a1, pending, b1}));
}

TEST_F(ManifestStoreTest, ReferencesAndGarbageCollection) {
    ManifestManager store(kInstance, clock());
    const UserPtr alice = plainUser(owner);
    const std::string kept = complete(store, alice);
    const std::string failed = complete(store, alice, Files{});
    std::string pending;
    ASSERT_TRUE(create(store, alice, threeEntries(), &pending, nullptr).success());
    Ptr out;

    // Referenced and pending manifests survive even a forced collection.
    ASSERT_TRUE(store.getManifestAddRef(alice, kept, out, ManifestManager::PermissionDefault).success());
    EXPECT_EQ(out->references(), 1u);
    // A forced collection with age 0 removes only the failed manifest; the referenced and pending
    // ones stay, so a second forced pass removes nothing and returns false.
    EXPECT_TRUE(store.garbageCollect(0, true)); // the failed one goes
    EXPECT_FALSE(store.getManifest(alice, failed, out, ManifestManager::PermissionDefault).success());
    EXPECT_FALSE(store.garbageCollect(0, true));
    EXPECT_TRUE(store.getManifest(alice, pending, out, ManifestManager::PermissionDefault).success());

    // The age counts from the last reference change, strictly.
    time.advanceUs(7200 * kSecond);
    ASSERT_TRUE(store.removeReference(kept).success());
    // Removing a reference at count 0 still succeeds and leaves the count at 0.
    EXPECT_TRUE(store.removeReference(kept).success()); // a count of 0 stays 0
    time.advanceUs(3600 * kSecond);
    // Age counts from the last reference change, not from creation: the 7200 s before the removal
    // do not count, 3600 s after it is not yet older than 3600, and one more microsecond is.
    EXPECT_FALSE(store.garbageCollect(3600, false));
    EXPECT_TRUE(store.getManifest(alice, kept, out, ManifestManager::PermissionDefault).success());
    time.advanceUs(1);
    EXPECT_TRUE(store.garbageCollect(3600, false));
    EXPECT_FALSE(store.getManifest(alice, kept, out, ManifestManager::PermissionDefault).success());
    const Response gone = store.removeReference(kept);
    // Once collected, both reference calls report ManifestNotFound.
    EXPECT_EQ(gone.errorType(), ManifestNotFound);
    EXPECT_EQ(store.addReference(kept).errorType(), ManifestNotFound);

    // Pending is never collected.
    time.advanceUs(100000 * kSecond);
    // Even 100000 s later and with age 0, a pending manifest is not collected.
    EXPECT_FALSE(store.garbageCollect(0, false));
    EXPECT_TRUE(store.getManifest(alice, pending, out, ManifestManager::PermissionDefault).success());
}

TEST_F(ManifestStoreTest, AWranglerDeletesAReferencedManifest) {
    ManifestManager store(kInstance, clock());
    const std::string id = complete(store, plainUser(owner));
    Ptr held;
    ASSERT_TRUE(store.getManifestAddRef(plainUser(owner), id, held, ManifestManager::PermissionDefault).success());
    UserPtr wrangler = plainUser(wranglerAccount);
    ASSERT_TRUE(wrangler->setWrangler());
    ASSERT_TRUE(store.deleteManifest(wrangler, id).success());
    EXPECT_EQ(store.removeReference(id).message(), "Could not access manifest '" + id + "': Manifest not found.");
    // Deleting from the store does not invalidate a Ptr already handed out.
    EXPECT_EQ(held->manifestId(), id); // the holder's own reference stays valid
}

TEST_F(ManifestStoreTest, UserDataChangesMarkDirty) {
    ManifestManager store(kInstance, clock());
    store.init(dir.path());
    const UserPtr alice = plainUser(owner);
    const std::string id = complete(store, alice);
    Ptr out;
    ASSERT_TRUE(store.addReference(id).success());
    ASSERT_TRUE(store.updateUserData(alice, id, "b", "2", out).success());
    ASSERT_TRUE(store.updateUserData(alice, id, "a", "1", out).success());
    // A successful save clears the dirty mark.
    ASSERT_TRUE(store.serializeData());
    EXPECT_FALSE(out->dirty());
    // Deleting a key that is not there still succeeds and marks the manifest dirty.
    ASSERT_TRUE(store.deleteUserData(alice, id, "absent", out).success());
    EXPECT_TRUE(out->dirty());
    EXPECT_EQ(out->userData(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    ASSERT_TRUE(store.deleteUserData(alice, id, "a", out).success());
    EXPECT_EQ(out->userData(), (std::map<std::string, std::string>{{"b", "2"}}));
}

TEST_F(ManifestStoreTest, ReloadsReferencedCompleteManifestsInANewStore) {
    const UserPtr alice = plainUser(owner);
    const UserPtr token = tokenUser(owner, "SECRET.TO.KENTXT", "session-77");
    std::string referenced, tokenOwned, unreferenced;
    {
        ManifestManager store(kInstance, clock());
        ASSERT_TRUE(store.init(dir.path()).success());
        // Saving with nothing to write succeeds without creating manifests.json.
        EXPECT_TRUE(store.serializeData()); // nothing to write
        EXPECT_FALSE(fs::exists(dir / "manifests" / "manifests.json"));
        referenced = complete(store, alice);
        tokenOwned = complete(store, token);
        unreferenced = complete(store, alice);
        std::string pending;
        ASSERT_TRUE(create(store, alice, threeEntries(), &pending, nullptr).success());
        // The pending manifest gets a reference too, yet the reload lists only the two complete
        // referenced ones.
        ASSERT_TRUE(store.addReference(pending).success());
        ASSERT_TRUE(store.addReference(referenced).success());
        ASSERT_TRUE(store.addReference(tokenOwned).success());
        Ptr out;
        ASSERT_TRUE(store.updateUserData(alice, referenced, "label", "x\"y", out).success());
        ASSERT_TRUE(store.serializeData());
    }
    const fs::path state = dir / "manifests";
    const std::string list = readText(state / "manifests.json");
    // The saved list holds neither the token nor the session in clear, and no entry for the
    // unreferenced manifest.
    EXPECT_EQ(list.find("SECRET.TO.KENTXT"), std::string::npos);
    EXPECT_EQ(list.find("session-77"), std::string::npos);
    EXPECT_EQ(list.find(unreferenced), std::string::npos);
    // Each manifest's file lives in a directory named by the first two characters of its id.
    EXPECT_TRUE(fs::exists(state / referenced.substr(0, 2) / (referenced + ".json")));
    EXPECT_FALSE(fs::exists(state / unreferenced.substr(0, 2) / (unreferenced + ".json")));

    // A different instance id shows that loaded ids are kept as saved rather than made anew.
    ManifestManager reloaded(kInstance + 1, clock());
    ASSERT_TRUE(reloaded.init(dir.path()).success());
    std::vector<std::string> ids;
    UserPtr wrangler = plainUser(wranglerAccount);
    ASSERT_TRUE(wrangler->setWrangler());
    ASSERT_TRUE(reloaded.getManifestIds(wrangler, ids).success());
    EXPECT_EQ(ids, (std::vector<std::string>{referenced, tokenOwned}));

    Ptr data;
    ASSERT_TRUE(reloaded.getManifest(alice, referenced, data, ManifestManager::PermissionDefault).success());
    EXPECT_EQ(data->state(), ManifestManager::ManifestData::Complete);
    // A reloaded manifest starts with no references and is not dirty, while keeping its totals,
    // user data and entries.
    EXPECT_EQ(data->references(), 0u);
    EXPECT_FALSE(data->dirty());
    EXPECT_EQ(data->totalSize(), 15u);
    EXPECT_EQ(data->totalFiles(), 3u);
    EXPECT_EQ(data->userData().at("label"), "x\"y");
    ASSERT_NE(data->data(), nullptr);
    const auto& files = data->data()->maker.getFiles(SandboxMapping::Path::File);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].src, "/a");
    EXPECT_EQ(files[0].dest, "/dest/a");
    EXPECT_EQ(files[0].size, 10u);
    EXPECT_EQ(files[0].mtime, 1700000000000000ull + 10);
    EXPECT_EQ(files[0].flags, 3u);
    EXPECT_TRUE(files[1].emptyDir);
    const auto& s3 = data->data()->maker.getFiles(SandboxMapping::Path::S3);
    ASSERT_EQ(s3.size(), 1u);
    EXPECT_EQ(s3[0].src, "s3:/k");

    // The token owner's session is back in clear, so only that session
    // reaches it.
    ASSERT_TRUE(reloaded.getManifest(token, tokenOwned, data, ManifestManager::PermissionDefault).success());
    EXPECT_EQ(data->tokenSession(), SharedTokenSessionId("SECRET.TO.KENTXT", "session-77"));
    EXPECT_FALSE(reloaded
                     .getManifest(tokenUser(owner, "SECRET.TO.KENTXT", "session-78"), tokenOwned, data,
                                  ManifestManager::PermissionDefault)
                     .success());

    // Unreferenced after the restart: the next save drops both, until a
    // restored token takes its reference again.
    ASSERT_TRUE(reloaded.addReference(tokenOwned).success());
    ASSERT_TRUE(reloaded.serializeData());
    EXPECT_FALSE(fs::exists(state / referenced.substr(0, 2) / (referenced + ".json")));
    EXPECT_TRUE(fs::exists(state / tokenOwned.substr(0, 2) / (tokenOwned + ".json")));
    EXPECT_EQ(readText(state / "manifests.json").find(referenced), std::string::npos);
}

TEST_F(ManifestStoreTest, DroppingTheLastReferenceAndSavingRemovesTheFile) {
    ManifestManager store(kInstance, clock());
    store.init(dir.path());
    const std::string id = complete(store, plainUser(owner));
    const fs::path file = dir / "manifests" / id.substr(0, 2) / (id + ".json");
    ASSERT_TRUE(store.addReference(id).success());
    // With two references, dropping one still saves the file; only dropping the last and saving
    // removes it and its list entry.
    ASSERT_TRUE(store.addReference(id).success());
    ASSERT_TRUE(store.serializeData());
    EXPECT_TRUE(fs::exists(file));
    ASSERT_TRUE(store.removeReference(id).success());
    ASSERT_TRUE(store.serializeData());
    EXPECT_TRUE(fs::exists(file));
    ASSERT_TRUE(store.removeReference(id).success());
    ASSERT_TRUE(store.serializeData());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(readText(dir / "manifests" / "manifests.json").find(id), std::string::npos);
    // Referenced again: written again.
    ASSERT_TRUE(store.addReference(id).success());
    ASSERT_TRUE(store.serializeData());
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(ManifestStoreTest, AFailedSaveIsRetriedAndNeverListsAnUnwrittenFile) {
    ManifestManager store(kInstance, clock());
    store.init(dir.path());
    const std::string id = complete(store, plainUser(owner));
    ASSERT_TRUE(store.addReference(id).success());
    const fs::path blocker = dir / "manifests" / id.substr(0, 2);
    // A regular file where the id's subdirectory should be makes the save fail; manifests.json is
    // then not written, so it never lists a file that does not exist.
    writeText(blocker, "not a directory");
    EXPECT_FALSE(store.serializeData());
    EXPECT_FALSE(fs::exists(dir / "manifests" / "manifests.json"));
    // The manifest stays dirty after the failure, so the next save tries again.
    EXPECT_FALSE(store.serializeData()); // still dirty: tried again

    fs::remove(blocker);
    ASSERT_TRUE(store.serializeData());
    EXPECT_TRUE(fs::exists(blocker / (id + ".json")));
    ManifestManager reloaded(kInstance, clock());
    ASSERT_EQ(reloaded.loadPersistentStateData(dir / "manifests"), PrivateJsonFile::Success);
    Ptr data;
    ASSERT_TRUE(reloaded.getManifest(plainUser(owner), id, data, ManifestManager::PermissionDefault).success());
    // The two File entries are the file and the empty directory of threeEntries.
    EXPECT_EQ(data->data()->maker.fileCount(SandboxMapping::Path::File), 2u);
}

// Hand-written state files: older forms and damaged records.
TEST_F(ManifestStoreTest, LoadSkipsBadRecordsAndKeepsTheRest) {
    const fs::path state = dir / "manifests";
    fs::create_directories(state);
    // The second entry is an empty directory with a stored size of 99, which must read back as 0.
    const std::string entries =
        R"({"src": ["/f", "/e"], "dest": ["/d/f", "/d/e"], "size": [7, 99], "emptyDir": [0, 1]})";
    auto addFile = [&](const std::string& id, const std::string& text) {
        fs::create_directories(state / id.substr(0, 2));
        writeText(state / id.substr(0, 2) / (id + ".json"), text);
    };
    std::string sealedToken;
    ASSERT_TRUE(encryptAtRest("SEALED.TO.KENTXT", sealedToken));
    const std::string good1 = "aa000000000000001000000000000001";
    const std::string clearToken = "aa000000000000001000000000000002";
    const std::string noOwnerId = "bb000000000000001000000000000003";
    const std::string errorState = "bb000000000000001000000000000004";
    const std::string noTotalFiles = "cc000000000000001000000000000005";
    const std::string corruptFile = "cc000000000000001000000000000006";
    const std::string good2 = "dd000000000000001000000000000007";
    // Every id except corruptFile gets this valid maker file; corruptFile's dest array is shorter
    // than its src array.
    for (const std::string& id : {good1, clearToken, noOwnerId, errorState, noTotalFiles, good2}) addFile(id, entries);
    addFile(corruptFile, R"({"src": ["/f"], "dest": [], "size": [1], "emptyDir": [0]})");
    auto record = [&](const std::string& id, const std::string& extra) {
        return R"({"userName": ")" + owner.name + R"(", "manifestId": ")" + id + "\"" + extra + "}";
    };
    const std::string uid = std::to_string(owner.uid);
    const std::string totals = R"(, "state": 1, "totalSize": 7, "totalFiles": 2)";
    // The records, in order: a sealed token with user data, an older clear token, no ownerUserId,
    // state 2, no totalFiles, a damaged maker file, and a plain valid record.
    writeText(state / "manifests.json",
              R"({"manifests": [)" + record(good1, ", \"ownerUserId\": " + uid + totals + R"(, "tokenSession": {"token": ")" +
                                           sealedToken + R"(", "session": ""}, "userData": {"k": "v"})") +
                  "," +
                  record(clearToken, ", \"ownerUserId\": " + uid + totals +
                                         R"(, "tokenSession": {"token": "OLD.CLEAR.TOKEN", "session": "s"})") +
                  "," + record(noOwnerId, totals) + "," +
                  record(errorState, ", \"ownerUserId\": " + uid + R"(, "state": 2, "totalSize": 7, "totalFiles": 2)") +
                  "," + record(noTotalFiles, ", \"ownerUserId\": " + uid + R"(, "state": 1, "totalSize": 7)") + "," +
                  record(corruptFile, ", \"ownerUserId\": " + uid + totals) + "," +
                  record(good2, ", \"ownerUserId\": " + uid + totals) + "]}");

    tw::test::DebugCapture capture;
    ManifestManager store(kInstance, clock());
    // Loading reports InvalidData when any record is skipped, yet keeps the good ones.
    EXPECT_EQ(store.loadPersistentStateData(state), PrivateJsonFile::InvalidData);
    std::string errors;
    for (const auto& e : capture.entries()) {
        if (e.channel == q7::Debug::ERROR) errors += e.text + "\n";
    }
    EXPECT_NE(errors.find(noTotalFiles), std::string::npos) << errors;
    EXPECT_NE(errors.find("Required key not found: totalFiles"), std::string::npos) << errors;
    EXPECT_NE(errors.find(corruptFile), std::string::npos) << errors;

    UserPtr wrangler = plainUser(wranglerAccount);
    ASSERT_TRUE(wrangler->setWrangler());
    std::vector<std::string> ids;
    ASSERT_TRUE(store.getManifestIds(wrangler, ids).success());
    // The state 2 record, the one missing totalFiles and the one with a damaged maker file are all
    // dropped; only the last two are checked in the error log.
    EXPECT_EQ(ids, (std::vector<std::string>{good1, clearToken, noOwnerId, good2}));

    Ptr data;
    ASSERT_TRUE(store.getManifest(wrangler, good1, data, ManifestManager::PermissionDefault).success());
    EXPECT_EQ(data->tokenSession(), SharedTokenSessionId("SEALED.TO.KENTXT", ""));
    EXPECT_EQ(data->userData().at("k"), "v");
    const auto& files = data->data()->maker.getFiles(SandboxMapping::Path::File);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].size, 0u); // an empty directory keeps no size
    ASSERT_TRUE(store.getManifest(wrangler, clearToken, data, ManifestManager::PermissionDefault).success());
    EXPECT_EQ(data->tokenSession(), SharedTokenSessionId("OLD.CLEAR.TOKEN", "s"));
    ASSERT_TRUE(store.getManifest(wrangler, noOwnerId, data, ManifestManager::PermissionDefault).success());
    EXPECT_EQ(data->userId(), owner.uid); // from the password database

    // The next save writes the older clear token sealed.
    ManifestManager resaved(kInstance, clock());
    ASSERT_TRUE(resaved.init(dir.path()).success());
    ASSERT_TRUE(resaved.addReference(clearToken).success());
    ASSERT_TRUE(resaved.serializeData());
    const std::string list = readText(state / "manifests.json");
    EXPECT_EQ(list.find("OLD.CLEAR.TOKEN"), std::string::npos);
    EXPECT_NE(list.find(clearToken), std::string::npos);
}

TEST_F(ManifestStoreTest, LoadStatuses) {
    ManifestManager store(kInstance, clock());
    writeText(dir / "file", "x");
    // A path that is a file gives FileNotFound; a missing directory is created and also gives
    // FileNotFound.
    EXPECT_EQ(store.loadPersistentStateData(dir / "file"), PrivateJsonFile::FileNotFound);
    EXPECT_EQ(store.loadPersistentStateData(dir / "new" / "manifests"), PrivateJsonFile::FileNotFound);
    EXPECT_TRUE(fs::is_directory(dir / "new" / "manifests"));
    struct Case {
        const char* text;
        PrivateJsonFile::Status status;
    };
    // Unparsable text, an object without "manifests" and a "manifests" that is not an array are
    // each refused; an empty array loads.
    for (const Case& c : {Case{"{", PrivateJsonFile::InvalidData}, Case{"{}", PrivateJsonFile::InvalidData},
                          Case{R"({"manifests": {}})", PrivateJsonFile::InvalidData},
                          Case{R"({"manifests": []})", PrivateJsonFile::Success}}) {
        writeText(dir / "new" / "manifests" / "manifests.json", c.text);
        EXPECT_EQ(store.loadPersistentStateData(dir / "new" / "manifests"), c.status) << c.text;
    }
    // The maker's stored form: its reader's refusals.
    ManifestMaker maker;
    const fs::path state = dir / "new" / "manifests";
    fs::create_directories(state / "ab");
    // A missing emptyDir array and a fileTypes value of 2 are refused; a fileTypes value of 1
    // loads.
    for (const Case& c : {Case{R"({"src": ["/a"], "dest": ["/b"], "size": [1]})", PrivateJsonFile::InvalidData},
                          Case{R"({"src": ["/a"], "dest": ["/b"], "size": [1], "emptyDir": [0], "fileTypes": [2]})",
                               PrivateJsonFile::InvalidData},
                          Case{R"({"src": ["/a"], "dest": ["/b"], "size": [1], "emptyDir": [0], "fileTypes": [1]})",
                               PrivateJsonFile::Success}}) {
        writeText(state / "ab" / "abc.json", c.text);
        EXPECT_EQ(ManifestManager::loadManifestMakerData(state, "abc", &maker), c.status) << c.text;
    }
    // A fileTypes value of 1 files the entry under S3.
    EXPECT_EQ(maker.fileCount(SandboxMapping::Path::S3), 1u);
    EXPECT_EQ(ManifestManager::loadManifestMakerData(state, "zz", &maker), PrivateJsonFile::FileNotFound);
}

// Run under the thread sanitizer: every entry point at once.
TEST_F(ManifestStoreTest, ConcurrentUse) {
    // This store uses its default clock rather than the fake one.
    ManifestManager store(kInstance);
    store.init(dir.path());
    const UserPtr alice = plainUser(owner);
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(complete(store, alice));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each worker allows the identity switch itself, since its scans run on its own
            // thread.
            User::allowDowngrade();
            for (int i = 0; i < 300; ++i) {
                // Threads start at different ids, so they overlap on the same manifests from
                // different offsets.
                const std::string& id = ids[(i + t) % ids.size()];
                Ptr out;
                store.getManifestAddRef(alice, id, out, ManifestManager::PermissionDefault);
                store.updateUserData(alice, id, "k" + std::to_string(t), std::to_string(i), out);
                if (out && out->data()) {
                    // Whenever data is present it holds the two File entries of threeEntries,
                    // whatever the other threads are doing.
                    EXPECT_EQ(out->data()->maker.fileCount(SandboxMapping::Path::File), 2u);
                }
                std::vector<std::string> listed;
                store.getManifestIds(alice, listed);
                store.removeReference(id);
                std::string created;
                Request request;
                create(store, alice, threeEntries(), &created, &request);
                request.execute();
            }
        });
    }
    // A fifth thread saves and collects in a loop until the workers have finished.
    threads.emplace_back([&] {
        while (!stop.load()) {
            store.serializeData();
            store.garbageCollect(3600, false);
        }
    });
    for (int t = 0; t < 4; ++t) threads[t].join();
    stop = true;
    threads.back().join();
    // The workers left unreferenced manifests behind, so a final forced collection removes at
    // least one and the last save still succeeds.
    EXPECT_TRUE(store.garbageCollect(0, true));
    ASSERT_TRUE(store.serializeData());
}

} // namespace
} // namespace kz
