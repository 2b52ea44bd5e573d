// The manifest methods against a real server: who reaches which manifest,
// the answers to malformed requests, manifests of real trees scanned as the
// calling user, listings with limits and bounds, the file list, waiting and
// deleting.

#include "tests/server/methods/methodserver.h"

#include "arch/JsonNode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;

// The returned pointer is kept only so the registration runs during static initialization, before
// any test starts; gtest owns the environment it is given.
const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twmf"));

// Wraps the text in double quotes without escaping anything. For example, abc becomes "abc". Every
// caller here passes an id, a destination or a temporary path, and splices the result into
// hand-built JSON.
std::string jtext(const std::string& text) { return "\"" + text + "\""; }

// The exact message a refused by-id call must carry. The tests compare it whole, so id 0123 must
// give: Could not access manifest '0123': Manifest not found.
std::string notFound(const std::string& id) { return "Could not access manifest '" + id + "': Manifest not found."; }

// A tree the owner account may read: the temporary directory itself is
// root's and closed to others, so everything is handed to the owner.
class OwnedTree {
public:
    // The root is handed to the owner first, so the owner account can enter it to reach anything
    // made below.
    OwnedTree() { own(mDir.path()); }
    fs::path root() const { return mDir.path(); }
    // Creates the missing parents, writes the content and sets the mode, then gives the file to
    // the owner. The ofstream is a temporary, so it is flushed and closed before chmod runs. The
    // explicit chmod sets the mode whatever the umask, as in 0755 for the executable script.
    fs::path file(const std::string& relative, const std::string& content, mode_t mode = 0644) {
        const fs::path path = mDir.path() / relative;
        makeParents(path.parent_path());
        std::ofstream(path.string()) << content;
        ::chmod(path.c_str(), mode);
        own(path);
        return path;
    }
    // Makes every missing level down to the relative path, each owned by the owner. An existing
    // directory is left as it is, and its path is still answered.
    fs::path directory(const std::string& relative) {
        const fs::path path = mDir.path() / relative;
        makeParents(path);
        return path;
    }

private:
    // Recursion stops at the temporary root or at any path that already exists, then creates the
    // levels from the top down. For a/b/c with none present, it makes a, then a/b, then a/b/c,
    // chowning each as it goes.
    void makeParents(const fs::path& path) {
        if (path == mDir.path() || fs::exists(path)) return;
        makeParents(path.parent_path());
        fs::create_directory(path);
        own(path);
    }
    // A gid of -1 leaves the group unchanged, so only the user moves to the owner. A failure is
    // reported with the path and does not stop the test.
    static void own(const fs::path& path) {
        EXPECT_EQ(::chown(path.c_str(), sAccounts.owner.uid, static_cast<gid_t>(-1)), 0) << path;
    }
    // Every path of the tree is made under this directory.
    tw::test::TempDir mDir;
};

// The helpers also check the fixed success message of each call, so every test that uses them
// checks those messages too.
class ManifestMethodsTest : public SharedServerSuite<ManifestMethodsTest> {
protected:
    // Creates a manifest and answers its id (empty, with a failure, when
    // refused).
    static std::string create(ApiClient& client, const std::string& parameters) {
        const Answer answer = client.call("send.createManifest", parameters);
        EXPECT_TRUE(answer.success) << answer.text;
        EXPECT_EQ(answer.message, "Manifest requested.");
        // On refusal the id is empty, so callers guard with ASSERT_FALSE(id.empty()) before using
        // it.
        if (!answer.success) return std::string();
        return answer.returned()["manifestId"].text();
    }
    // Waits for the scan; the answer of "send.waitForManifest".
    static Answer wait(ApiClient& client, const std::string& id) {
        // Success only means the wait was answered. The manifest itself may have ended in state
        // "error", as the failed-scan test shows.
        const Answer answer = client.call("send.waitForManifest", "{\"manifestId\":" + jtext(id) + "}");
        EXPECT_TRUE(answer.success) << answer.text;
        return answer;
    }
    // A manifest of one explicit file: no scan of the disk is needed, so it
    // completes as soon as the worker takes it.
    static std::string createExplicit(ApiClient& client, const std::string& destination = "d/f") {
        const std::string id =
            create(client, R"({"mappings":{)" + jtext(destination) + R"(:{"src":"/x/f","size":3,"mtimeus":7}}})");
        if (!id.empty()) wait(client, id);
        return id;
    }
    // Ids come in the order the server answers them, and the list is empty when the call fails.
    // Comparing two such lists shows whether the store changed.
    static std::vector<std::string> listIds(ApiClient& client, const std::string& parameters = "{}") {
        const Answer answer = client.call("send.getManifests", parameters);
        EXPECT_TRUE(answer.success) << answer.text;
        EXPECT_EQ(answer.message, "Manifests read.");
        std::vector<std::string> ids;
        if (!answer.success) return ids;
        // Each element of the returned array is a manifest object; only its "manifestId" is kept.
        for (const q7::JsonNode* manifest : answer.returned().elements()) ids.push_back((*manifest)["manifestId"].text());
        return ids;
    }

};


TEST_F(ManifestMethodsTest, EveryRolePastTheGateButTheUnauthenticated) {
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    // A real id is made first, so that past the gate the by-id calls meet an existing manifest.
    const std::string id = createExplicit(*owner);
    ASSERT_FALSE(id.empty());
    const std::string byId = "{\"manifestId\":" + jtext(id) + "}";
    // The list lets four connections through and refuses the fifth as not authenticated; every
    // method below is checked against this same list.
    const std::vector<Gate> open = {Gate::Passes, Gate::Passes, Gate::Passes, Gate::Passes, Gate::NotAuthenticated};
    // The source does not exist, but only getting past the gate matters here, not how the scan
    // ends.
    expectGate(server(), "send.createManifest", R"({"fileMappings":{"/nowhere":"d"}})", open);
    expectGate(server(), "send.getManifest", byId, open);
    expectGate(server(), "send.getManifests", "{}", open);
    expectGate(server(), "send.getManifestFiles", byId, open);
    expectGate(server(), "send.waitForManifest", byId, open);
    // Past the gate, deleting someone else's manifest is refused as not
    // found, so only the wrangler's or superuser's call would remove it.
    expectGate(server(), "send.deleteManifest", R"({"manifestId":"0123"})", open);
}

// Another plain user is answered as if the manifest did not exist; the
// wrangler and the superuser reach every manifest.
TEST_F(ManifestMethodsTest, OnlyTheOwnerAndTheWranglersReachAManifest) {
    auto owner = server().connect(Role::Owner);
    auto other = server().connect(Role::Other);
    auto wrangler = server().connect(Role::Wrangler);
    auto super = server().connect(Role::Superuser);
    ASSERT_TRUE(owner && other && wrangler && super);
    const std::string id = createExplicit(*owner);
    ASSERT_FALSE(id.empty());
    const std::string byId = "{\"manifestId\":" + jtext(id) + "}";

    // Each by-id method, delete included, answers the other user word for word as it would for a
    // missing manifest, so the other user cannot tell that it exists.
    for (const char* method :
         {"send.getManifest", "send.getManifestFiles", "send.waitForManifest", "send.deleteManifest"}) {
        SCOPED_TRACE(method);
        const Answer answer = other->call(method, byId);
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.message, notFound(id));
        EXPECT_EQ(answer.errorType, "ManifestNotFound");
    }
    // Listing hides the manifest from the other user as well.
    const std::vector<std::string> othersList = listIds(*other);
    EXPECT_EQ(std::count(othersList.begin(), othersList.end(), id), 0);

    // The owner, the wrangler and the superuser each read the state, the files and the wait, and
    // find the id exactly once in their listing.
    for (ApiClient* client : {owner.get(), wrangler.get(), super.get()}) {
        const Answer read = client->call("send.getManifest", byId);
        ASSERT_TRUE(read.success) << read.text;
        EXPECT_EQ(read.message, "Manifest state read.");
        EXPECT_EQ(read.returned()["manifestId"].text(), id);
        // The manifest is "complete" because createExplicit already waited for it.
        EXPECT_EQ(read.returned()["status"].text(), "complete");
        EXPECT_TRUE(client->call("send.getManifestFiles", byId).success);
        EXPECT_TRUE(client->call("send.waitForManifest", byId).success);
        const std::vector<std::string> listed = listIds(*client);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), id), 1);
    }

    // The other user's refused delete left it in place; the wrangler's
    // removes it for everyone.
    const Answer deleted = wrangler->call("send.deleteManifest", byId);
    ASSERT_TRUE(deleted.success) << deleted.text;
    EXPECT_EQ(deleted.message, "Manifest deleted.");
    // After the wrangler's delete, even the owner is told it does not exist.
    const Answer gone = owner->call("send.getManifest", byId);
    EXPECT_EQ(gone.message, notFound(id));
    EXPECT_EQ(gone.errorType, "ManifestNotFound");
    // A second delete is also answered as not found, so deleting twice does not succeed twice.
    const Answer again = owner->call("send.deleteManifest", byId);
    EXPECT_EQ(again.message, notFound(id));
}

TEST_F(ManifestMethodsTest, MalformedRequestsAreRefusedAndCreateNothing) {
    auto owner = server().connect(Role::Owner);
    auto wrangler = server().connect(Role::Wrangler);
    ASSERT_TRUE(owner && wrangler);
    const std::string existing = createExplicit(*owner);
    ASSERT_FALSE(existing.empty());
    const std::string known = jtext(existing);
    // The snapshot is taken by the wrangler, who reaches every manifest. Comparing it after all
    // the rows shows that no refused request created one.
    const std::vector<std::string> before = listIds(*wrangler);

    // The error texts shared by several rows. kParse is followed by the quoted key and the reason
    // it could not be read.
    const std::string kEmpty = "Failed to read parameters: String must not be empty.";
    const std::string kMissingId = "Failed to read parameters: Required key not found: manifestId";
    const std::string kRange = "Failed to read parameters: Failed to store value: value out of range.";
    const std::string kParse = "Failed to read parameters: Failed to parse key: ";
    const std::string kNotNumber = "Failed to store value: unexpected String type.";
    // One refused request: the method, its parameters, and the exact message and errorType
    // expected.
    struct Row {
        const char* method;
        std::string parameters;
        std::string message;
        const char* errorType;
    };
    // The rows pin down the checks of an explicit entry. Flags 1, 8 and 12 are refused, while 4
    // and 6 get past that check. Access 2, 6 and "rx" are refused, while 4 gets past it. Within
    // one entry the checks run in this order: empty source, flags, access, source trailing slash,
    // destination trailing slash. For example, the "d/f/" row with flags 8 reports flags, not the
    // slashes.
    const std::vector<Row> rows = {
        // Nothing to scan.
        {"send.createManifest", "{}", "Parameter error: no files specified.", "InvalidParameterFormat"},
        {"send.createManifest", R"({"fileMappings":{}})", "Parameter error: no files specified.",
         "InvalidParameterFormat"},
        {"send.createManifest", R"({"fileMappings":{},"mappings":{}})", "Parameter error: no files specified.",
         "InvalidParameterFormat"},
        // Explicit entries, each check on its own ...
        {"send.createManifest", R"({"mappings":{"d/f":{"src":"","size":1}}})",
         "Invalid path: cannot provide empty source path.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"":{"src":"/x/f","size":1}}})",
         "Invalid path: cannot provide empty destination path.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"d/f":{"src":"/x/f","size":1,"flags":1}}})",
         "Invalid flags: cannot specify drive or symlink type.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"d/f":{"src":"/x/f","size":1,"flags":12}}})",
         "Invalid flags: cannot specify drive or symlink type.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"d/f":{"src":"/x/f","size":1,"access":2}}})",
         "Invalid access: `r` and `w` are not supported.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"d/f":{"src":"/x/f","size":1,"access":"rx"}}})",
         "Invalid access: `r` and `w` are not supported.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"d/f":{"src":"/x/f/","size":1,"flags":4}}})",
         "Invalid path: cannot provide source file with trailing slash.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"d/f":{"src":"/x/f/","size":0,"flags":6}}})",
         "Invalid path: cannot provide source file with trailing slash.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"d/f/":{"src":"/x/f","size":1,"flags":4}}})",
         "Invalid path: cannot provide destination file with trailing slash.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"d/e":{"src":"/x/e","size":5,"flags":2}}})",
         "Invalid path: cannot provide directory with non-zero size.", "InvalidParameter"},
        // ... in their order within one entry ...
        {"send.createManifest", R"({"mappings":{"":{"src":"","size":1,"flags":1,"access":2}}})",
         "Invalid path: cannot provide empty source path.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"d/f/":{"src":"/x/f/","size":1,"flags":8,"access":4}}})",
         "Invalid flags: cannot specify drive or symlink type.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"d/f/":{"src":"/x/f/","size":1,"access":6}}})",
         "Invalid access: `r` and `w` are not supported.", "InvalidParameter"},
        {"send.createManifest", R"({"mappings":{"d/f/":{"src":"/x/f/","size":1}}})",
         "Invalid path: cannot provide source file with trailing slash.", "InvalidParameter"},
        // ... and across entries in the keys' path order ("a/b" before
        // "a-b", which comes first byte-wise).
        {"send.createManifest",
         R"({"mappings":{"a-b":{"src":"/x/f","size":1,"access":2},"a/b":{"src":"/x/f","size":1,"flags":1}}})",
         "Invalid flags: cannot specify drive or symlink type.", "InvalidParameter"},
        // A good "fileMappings" does not save a bad "mappings" entry, and the
        // entries are judged before the later keys are read.
        {"send.createManifest",
         R"({"fileMappings":{"/x":"d"},"mappings":{"d/e":{"src":"/x/e","size":1,"flags":2}},"symlinkOptions":"x"})",
         "Invalid path: cannot provide directory with non-zero size.", "InvalidParameter"},
        // Reading the keys.
        {"send.createManifest", R"({"fileMappings":"x"})",
         kParse + "\"fileMappings\": Cannot store non-mapping value into a mapping type.", "InvalidParameterFormat"},
        {"send.createManifest", R"({"fileMappings":{"/x":5}})",
         kParse + "\"fileMappings\": Failed to store value: unexpected UnsignedInteger type.", "InvalidParameterFormat"},
        {"send.createManifest", R"({"mappings":["x"]})",
         kParse + "\"mappings\": Cannot store non-mapping value into a mapping type.", "InvalidParameterFormat"},
        {"send.createManifest", R"({"mappings":{"d":5}})", kParse + "\"mappings\": Required key not found: src",
         "InvalidParameterFormat"},
        {"send.createManifest", R"({"mappings":{"d":{"size":1}}})", kParse + "\"mappings\": Required key not found: src",
         "InvalidParameterFormat"},
        {"send.createManifest", R"({"mappings":{"d":{"src":"/x","size":1,"flags":70000}}})", kRange,
         "InvalidParameter"},
        {"send.createManifest", R"({"fileMappings":{"/x":"d"},"symlinkOptions":-1})", kRange, "InvalidParameter"},
        {"send.createManifest", R"({"fileMappings":{"/x":"d"},"manifestFlags":"x"})",
         kParse + "\"manifestFlags\": Failed to store value: unexpected String type.", "InvalidParameterFormat"},
        {"send.getManifest", "{}", kMissingId, "InvalidParameterFormat"},
        {"send.getManifest", R"({"manifestId":""})", kEmpty, "InvalidParameter"},
        {"send.getManifest", R"({"manifestId":5})",
         kParse + "\"manifestId\": Failed to store value: unexpected UnsignedInteger type.", "InvalidParameterFormat"},
        {"send.getManifests", R"({"before":""})", kEmpty, "InvalidParameter"},
        {"send.getManifests", R"({"after":""})", kEmpty, "InvalidParameter"},
        {"send.getManifests", R"({"limit":-1})", kRange, "InvalidParameter"},
        {"send.getManifests", R"({"limit":"x","before":""})", kParse + "\"limit\": " + kNotNumber,
         "InvalidParameterFormat"},
        {"send.getManifests", R"({"before":"a","after":""})", kEmpty, "InvalidParameter"},
        {"send.getManifestFiles", "{}", kMissingId, "InvalidParameterFormat"},
        {"send.getManifestFiles", R"({"manifestId":"","limit":"x"})", kEmpty, "InvalidParameter"},
        {"send.getManifestFiles", R"({"manifestId":)" + known + R"(,"limit":"x"})", kParse + "\"limit\": " + kNotNumber,
         "InvalidParameterFormat"},
        {"send.deleteManifest", "{}", kMissingId, "InvalidParameterFormat"},
        {"send.deleteManifest", R"({"manifestId":""})", kEmpty, "InvalidParameter"},
        {"send.waitForManifest", "{}", kMissingId, "InvalidParameterFormat"},
        {"send.waitForManifest", R"({"manifestId":""})", kEmpty, "InvalidParameter"},
    };
    // Each row is sent by the owner. Its message and errorType must both match exactly.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        const Answer answer = owner->call(row.method, row.parameters);
        // The answer must have been received. Without it, the connection may be gone, and the
        // later rows would test nothing.
        ASSERT_TRUE(answer.received);
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.message, row.message);
        EXPECT_EQ(answer.errorType, row.errorType);
        // A refused call may carry no return, an undefined one or null, but never a manifest or a
        // partial result.
        EXPECT_FALSE(answer.hasReturn() && answer.returned().type() != q7::JsonNode::Undefined &&
                     !answer.returned().isNull())
            << answer.text;
    }
    // Same listing as before the rows, so none of the refused requests stored a manifest.
    EXPECT_EQ(listIds(*wrangler), before);
}

// A tree scanned as the calling user: what the scan found, the file list in
// its order and with its limit, and the totals.
TEST_F(ManifestMethodsTest, AManifestOfARealTree) {
    // The tree holds hello (5 bytes), the script (10), abc (3), the excluded log, and an empty
    // directory. Beside it sits a 7-byte single file.
    OwnedTree tree;
    tree.file("tree/a.txt", "hello");
    tree.file("tree/run.sh", "#!/bin/sh\n", 0755);
    tree.file("tree/sub/b.bin", "abc");
    tree.file("tree/skip.log", "noise");
    tree.directory("tree/empty");
    const fs::path single = tree.file("one.txt", "1234567");
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);

    // "fileMappings" maps a source path to a destination. The object form of "mappings" names its
    // source in "src" and adds exclude patterns, here "*.log".
    const std::string parameters = R"({"fileMappings":{)" + jtext(single.string()) + R"(:"dest/one.txt"},)" +
                                   R"("mappings":{"dest/tree":{"src":)" + jtext((tree.root() / "tree").string()) +
                                   R"(,"exclude":["*.log"]}}})";
    const Answer created = owner->call("send.createManifest", parameters);
    ASSERT_TRUE(created.success) << created.text;
    EXPECT_EQ(created.message, "Manifest requested.");
    const std::string id = created.returned()["manifestId"].text();
    ASSERT_FALSE(id.empty());
    // The answer is the manifest as it stood, owned by the caller.
    EXPECT_EQ(created.returned()["owner"].text(), sAccounts.owner.name) << created.text;
    EXPECT_TRUE(created.returned().find("status") != nullptr) << created.text;

    const Answer done = wait(*owner, id);
    // A successful wait carries an empty message, unlike the other calls.
    EXPECT_EQ(done.message, "");
    const q7::JsonNode& manifest = done.returned();
    ASSERT_EQ(manifest["status"].text(), "complete") << done.text;
    EXPECT_EQ(manifest["manifestId"].text(), id);
    // "processing" is false once the scan has ended.
    EXPECT_FALSE(manifest["processing"].boolValue());

    const std::string byId = "{\"manifestId\":" + jtext(id) + "}";
    const Answer files = owner->call("send.getManifestFiles", byId);
    ASSERT_TRUE(files.success) << files.text;
    EXPECT_EQ(files.message, "Manifest files read.");
    EXPECT_EQ(files.returned()["manifestId"].text(), id);
    // The list is checked by position first, then as a whole by destination.
    const q7::JsonNode::Elements& list = files.returned()["fileMappings"].elements();
    ASSERT_GE(list.size(), 1u);
    // "fileMappings" entries come before those of "mappings".
    EXPECT_EQ((*list[0])["srcPath"].text(), single.string());
    EXPECT_EQ((*list[0])["fileSize"].uintValue(), 7u);
    // What the scan found under the tree, by destination: the excluded
    // file is left out, the empty directory kept, the mode's execute bit
    // read.
    struct Found {
        std::string src;
        uint64_t size;
        bool emptyDir, executable;
        bool operator==(const Found&) const = default;
    };
    const std::string base = tree.root().string();
    // Destination to expected entry: run.sh has the 0755 mode, so it is executable; the empty
    // directory has size 0; skip.log is absent.
    const std::map<std::string, Found> expected = {
        {"dest/one.txt", {base + "/one.txt", 7, false, false}},
        {"dest/tree/a.txt", {base + "/tree/a.txt", 5, false, false}},
        {"dest/tree/run.sh", {base + "/tree/run.sh", 10, false, true}},
        {"dest/tree/sub/b.bin", {base + "/tree/sub/b.bin", 3, false, false}},
        {"dest/tree/empty", {base + "/tree/empty", 0, true, false}},
    };
    // Keyed by destination, so the order the scan visits the tree does not matter to this check.
    std::map<std::string, Found> found;
    for (const q7::JsonNode* file : list)
        found[(*file)["destPath"].text()] = {(*file)["srcPath"].text(), (*file)["fileSize"].uintValue(),
                                             (*file)["isEmptyDir"].boolValue(), (*file)["executable"].boolValue()};
    EXPECT_TRUE(found == expected) << files.text;
    // Five entries, the empty directory included. The size is 7 + 5 + 10 + 3 + 0 = 25; the
    // excluded log's 5 bytes are not counted.
    EXPECT_EQ(manifest["totalFiles"].uintValue(), 5u);
    EXPECT_EQ(manifest["totalSize"].uintValue(), 25u);

    // A limit stops the list; 0 is no limit.
    const Answer one = owner->call("send.getManifestFiles", R"({"manifestId":)" + jtext(id) + R"(,"limit":1})");
    ASSERT_TRUE(one.success) << one.text;
    ASSERT_EQ(one.returned()["fileMappings"].elements().size(), 1u);
    EXPECT_EQ((*one.returned()["fileMappings"].elements()[0])["srcPath"].text(), single.string());
    // Limit 0 answers as many entries as no limit at all.
    const Answer all = owner->call("send.getManifestFiles", R"({"manifestId":)" + jtext(id) + R"(,"limit":0})");
    ASSERT_TRUE(all.success) << all.text;
    EXPECT_EQ(all.returned()["fileMappings"].elements().size(), list.size());
}

// Explicit entries become files and empty directories as given; the
// sources of "fileMappings" come in byte order, the destinations of
// "mappings" in path order.
TEST_F(ManifestMethodsTest, ExplicitEntriesAndTheOrderOfTheMappings) {
    // Files of 1, 2, 3 and 4 bytes, so each entry can be told apart by its size.
    OwnedTree tree;
    const fs::path a = tree.file("a", "A");
    const fs::path b = tree.file("b", "BB");
    const fs::path c = tree.file("c", "CCC");
    const fs::path d = tree.file("d", "DDDD");
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    // Byte order puts "m/a-b" before "m/a/b"; path order the other way.
    const std::string parameters =
        R"({"fileMappings":{)" + jtext(b.string()) + R"(:"f/b",)" + jtext(a.string()) + R"(:"f/a"},)" +
        R"("mappings":{"m/a-b":)" + jtext(c.string()) + R"(,"m/a/b":)" + jtext(d.string()) + "," +
        R"("x/a-b":{"src":"/nowhere/exe","size":10,"access":1,"mtimeus":123},)" +
        R"("x/a/b":{"src":"/nowhere/dir","size":0,"flags":2,"access":1,"mtimeus":456}}})";
    const std::string id = create(*owner, parameters);
    ASSERT_FALSE(id.empty());
    const Answer done = wait(*owner, id);
    ASSERT_EQ(done.returned()["status"].text(), "complete") << done.text;

    const Answer files = owner->call("send.getManifestFiles", "{\"manifestId\":" + jtext(id) + "}");
    ASSERT_TRUE(files.success) << files.text;
    struct Expected {
        std::string src, dest;
        uint64_t size;
        bool emptyDir, executable;
    };
    // The answer order: sources of "fileMappings" a then b; in "mappings", m/a/b before m/a-b and
    // x/a/b before x/a-b. Access 1 makes the file entry executable, but the empty-directory entry
    // with the same access is not.
    const std::vector<Expected> expected = {
        {a.string(), "f/a", 1, false, false},
        {b.string(), "f/b", 2, false, false},
        {d.string(), "m/a/b", 4, false, false},
        {c.string(), "m/a-b", 3, false, false},
        {"/nowhere/dir", "x/a/b", 0, true, false},
        {"/nowhere/exe", "x/a-b", 10, false, true},
    };
    const q7::JsonNode::Elements& list = files.returned()["fileMappings"].elements();
    ASSERT_EQ(list.size(), expected.size()) << files.text;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const q7::JsonNode& file = *list[i];
        EXPECT_EQ(file["srcPath"].text(), expected[i].src);
        EXPECT_EQ(file["destPath"].text(), expected[i].dest);
        EXPECT_EQ(file["fileSize"].uintValue(), expected[i].size);
        EXPECT_EQ(file["isEmptyDir"].boolValue(), expected[i].emptyDir);
        EXPECT_EQ(file["executable"].boolValue(), expected[i].executable);
    }
    // Entry 4 is x/a/b and entry 5 is x/a-b. Each carries back its given mtimeus unchanged, 456
    // and 123.
    EXPECT_EQ((*list[4])["modificationTime"].uintValue(), 456u);
    EXPECT_EQ((*list[5])["modificationTime"].uintValue(), 123u);
    // Six entries with sizes 1 + 2 + 4 + 3 + 0 + 10 = 20.
    EXPECT_EQ(done.returned()["totalFiles"].uintValue(), 6u);
    EXPECT_EQ(done.returned()["totalSize"].uintValue(), 20u);
}

// "symlinkOptions" reaches the scan: by default a linked source is followed,
// with 0 a mapping whose source is a link is skipped.
TEST_F(ManifestMethodsTest, SymlinkOptionsDecideWhetherALinkedSourceCounts) {
    OwnedTree tree;
    const fs::path target = tree.file("target.txt", "linked");
    const fs::path link = tree.root() / "link.txt";
    // The link is made after the target, and its path points at the target file.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the link itself and leaves its target alone.
    ASSERT_EQ(::lchown(link.c_str(), sAccounts.owner.uid, static_cast<gid_t>(-1)), 0);
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    // The JSON object is left open; each row appends its option and the closing brace.
    const std::string mapping = R"({"fileMappings":{)" + jtext(link.string()) + R"(:"d/l.txt"})";
    struct Row {
        std::string extra;
        uint64_t files;
    };
    // With no option or with 1, the link counts as one file. With 0, the mapping is skipped, so
    // there are zero files.
    for (const Row& row : {Row{"", 1}, Row{R"(,"symlinkOptions":1)", 1}, Row{R"(,"symlinkOptions":0)", 0}}) {
        SCOPED_TRACE(row.extra);
        const std::string id = create(*owner, mapping + row.extra + "}");
        ASSERT_FALSE(id.empty());
        const Answer done = wait(*owner, id);
        ASSERT_EQ(done.returned()["status"].text(), "complete") << done.text;
        EXPECT_EQ(done.returned()["totalFiles"].uintValue(), row.files) << done.text;
        // Each counted file is the target's 6-byte text "linked", so the size is files times 6.
        EXPECT_EQ(done.returned()["totalSize"].uintValue(), row.files * 6) << done.text;
    }
}

// A scan that fails ends the wait at once with the manifest in state
// "error", which is a successful answer; its file list is refused.
TEST_F(ManifestMethodsTest, AFailedScanIsAnsweredAtOnce) {
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    // A source that does not exist makes the scan fail.
    const std::string id = create(*owner, R"({"fileMappings":{"/nowhere/at/all":"d"}})");
    ASSERT_FALSE(id.empty());
    const Answer done = wait(*owner, id);
    const q7::JsonNode& manifest = done.returned();
    EXPECT_EQ(manifest["status"].text(), "error") << done.text;
    EXPECT_FALSE(manifest["errorMessage"].text().empty()) << done.text;
    // A failed scan leaves its totals null rather than zero.
    EXPECT_TRUE(manifest["totalFiles"].isNull());

    // The file list of a failed manifest is refused with the same message as for one still
    // pending.
    const Answer files = owner->call("send.getManifestFiles", "{\"manifestId\":" + jtext(id) + "}");
    EXPECT_FALSE(files.success);
    EXPECT_EQ(files.message, "Manifest " + id + " has not been successfully processed.");
    EXPECT_EQ(files.errorType, "InvalidParameterFormat");

    // Skipping what cannot be resolved turns the same request into an
    // empty, complete manifest.
    const std::string skipped = create(*owner, R"({"fileMappings":{"/nowhere/at/all":"d"},"manifestFlags":16})");
    ASSERT_FALSE(skipped.empty());
    const Answer skippedDone = wait(*owner, skipped);
    EXPECT_EQ(skippedDone.returned()["status"].text(), "complete") << skippedDone.text;
    EXPECT_EQ(skippedDone.returned()["totalFiles"].uintValue(), 0u);
}

// The scans of one connection run one after the other on its worker: behind
// a large tree, a second manifest is still pending when the client asks for
// its files.
TEST_F(ManifestMethodsTest, APendingManifestHasNoFileList) {
    OwnedTree tree;
    const fs::path big = tree.directory("big");
    // 20000 files keep the connection's worker busy while the later manifests wait behind the big
    // scan.
    for (int i = 0; i < 20000; ++i) {
        const fs::path path = big / ("f" + std::to_string(i));
        std::ofstream(path.string()) << i;
        // These files are written directly, not through OwnedTree::file, so each is chowned here.
        ASSERT_EQ(::chown(path.c_str(), sAccounts.owner.uid, static_cast<gid_t>(-1)), 0);
    }
    const fs::path small = tree.file("small.txt", "s");
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);

    // The big scan is queued first, so the second and third manifests are queued behind it.
    const std::string first = create(*owner, R"({"fileMappings":{)" + jtext(big.string()) + R"(:"big"}})");
    const Answer second = owner->call("send.createManifest",
                                      R"({"fileMappings":{)" + jtext(small.string()) + R"(:"small"}})");
    ASSERT_TRUE(second.success) << second.text;
    const std::string id = second.returned()["manifestId"].text();
    const std::string byId = "{\"manifestId\":" + jtext(id) + "}";
    // A third manifest, also queued, for the delete-while-waiting check below.
    const std::string doomed = create(*owner, R"({"fileMappings":{)" + jtext(small.string()) + R"(:"doomed"}})");
    ASSERT_FALSE(doomed.empty());
    // Files are asked for before the state is read. That order lets a "pending" state prove the
    // manifest was pending when its files were asked for.
    const Answer files = owner->call("send.getManifestFiles", byId);
    const Answer state = owner->call("send.getManifest", byId);
    ASSERT_TRUE(state.success) << state.text;
    // A manifest never goes back to pending: pending now means it was
    // pending when its files were asked for.
    if (state.returned()["status"].text() == "pending") {
        EXPECT_FALSE(files.success);
        EXPECT_EQ(files.message, "Manifest " + id + " has not been successfully processed.");
        EXPECT_EQ(files.errorType, "InvalidParameterFormat");
        EXPECT_TRUE(state.returned()["processing"].boolValue());
    } else {
        // Timing-dependent: if the big scan ended too soon, the check above could not run.
        ADD_FAILURE() << "the scan of the large tree ended before the second manifest was read";
    }

    // A manifest deleted while a client waits for it ends the wait with the
    // store's answer, rather than with a copy whose scan may never run.
    const std::string doomedId = "{\"manifestId\":" + jtext(doomed) + "}";
    // Sent without reading the answer, so the wait stays open on the owner's connection.
    ASSERT_TRUE(owner->send(tw::test::requestText("send.waitForManifest", doomedId)));
    // A second connection does the delete, so the owner's next answer is the one to its wait.
    auto deleter = server().connect(Role::Owner);
    ASSERT_TRUE(deleter);
    // The doomed manifest must still be pending, so the delete lands while the wait is open.
    const Answer stillPending = deleter->call("send.getManifest", doomedId);
    EXPECT_EQ(stillPending.returned()["status"].text(), "pending") << stillPending.text;
    const Answer deleted = deleter->call("send.deleteManifest", doomedId);
    ASSERT_TRUE(deleted.success) << deleted.text;
    // The open wait ends with not-found once the manifest is deleted.
    const Answer ended = owner->receive();
    ASSERT_TRUE(ended.received);
    EXPECT_FALSE(ended.success) << ended.text;
    EXPECT_EQ(ended.message, notFound(doomed));
    EXPECT_EQ(ended.errorType, "ManifestNotFound");

    // The second manifest and the big one still complete afterwards; the big one counts all 20000
    // files.
    const Answer done = wait(*owner, id);
    EXPECT_EQ(done.returned()["status"].text(), "complete") << done.text;
    const Answer bigDone = wait(*owner, first);
    EXPECT_EQ(bigDone.returned()["status"].text(), "complete");
    EXPECT_EQ(bigDone.returned()["totalFiles"].uintValue(), 20000u);
}

// A client that creates a manifest and hangs up at once (as every api
// command does) must still find it scanned from its next connection, even
// when its worker had not yet taken the scan: behind a large tree, the
// second scan is still queued when the connection ends.
TEST_F(ManifestMethodsTest, AScanStillQueuedWhenItsConnectionEndsRunsAllTheSame) {
    OwnedTree tree;
    const fs::path big = tree.directory("big");
    for (int i = 0; i < 20000; ++i) {
        const fs::path path = big / ("f" + std::to_string(i));
        std::ofstream(path.string()) << i;
        ASSERT_EQ(::chown(path.c_str(), sAccounts.owner.uid, static_cast<gid_t>(-1)), 0);
    }
    const fs::path small = tree.file("small.txt", "s");
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string first = create(*owner, R"({"fileMappings":{)" + jtext(big.string()) + R"(:"big"}})");
    const std::string queued = create(*owner, R"({"fileMappings":{)" + jtext(small.string()) + R"(:"small"}})");
    ASSERT_FALSE(queued.empty());
    const std::string byId = "{\"manifestId\":" + jtext(queued) + "}";
    auto watcher = server().connect(Role::Owner);
    ASSERT_TRUE(watcher);
    const Answer before = watcher->call("send.getManifest", byId);
    // Unless the queued scan is still pending here, closing the connection shows nothing.
    ASSERT_EQ(before.returned()["status"].text(), "pending") << "the large scan ended too soon: " << before.text;
    // Closes the owner's connection while its second scan is still queued.
    owner.reset();

    std::string status;
    // Polls from the other connection until the status leaves "pending", within the bound of 60000
    // given to waitFor.
    EXPECT_TRUE(tw::test::waitFor(
        [&] {
            status = watcher->call("send.getManifest", byId).returned()["status"].text();
            return status != "pending";
        },
        60000));
    // The scan must have run to "complete", not merely left pending some other way.
    EXPECT_EQ(status, "complete");
    const Answer done = wait(*watcher, queued);
    EXPECT_EQ(done.returned()["totalFiles"].uintValue(), 1u) << done.text;
}

TEST_F(ManifestMethodsTest, ListingsWithLimitAndBounds) {
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    // Four completed manifests, so there are ids to bound and to limit.
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(createExplicit(*owner).empty());
    std::vector<std::string> ids = listIds(*owner);
    // At least four, since other manifests of the owner may already be listed.
    ASSERT_GE(ids.size(), 4u);
    // Once sorted, front and back are the smallest and largest ids. The checks below expect the
    // server to order ids the way std::string compares them.
    std::sort(ids.begin(), ids.end());

    EXPECT_EQ(listIds(*owner, R"({"limit":2})").size(), 2u);
    EXPECT_EQ(listIds(*owner, R"({"limit":0})").size(), ids.size());
    // Nothing comes after the largest id, and nothing before the smallest.
    EXPECT_TRUE(listIds(*owner, R"({"after":)" + jtext(ids.back()) + "}").empty());
    EXPECT_TRUE(listIds(*owner, R"({"before":)" + jtext(ids.front()) + "}").empty());
    // Both bounds strict, the ids between them ascending.
    const std::vector<std::string> between(ids.begin() + 1, ids.end() - 1);
    EXPECT_EQ(listIds(*owner, R"({"after":)" + jtext(ids.front()) + R"(,"before":)" + jtext(ids.back()) + "}"),
              between);
    // A bound with a limit: the first ids after the bound in order.
    EXPECT_EQ(listIds(*owner, R"({"after":)" + jtext(ids.front()) + R"(,"limit":2})"),
              std::vector<std::string>(ids.begin() + 1, ids.begin() + 3));
    // A prefix of an id sorts before it.
    const std::string prefix = ids.front().substr(0, ids.front().size() - 1);
    EXPECT_EQ(listIds(*owner, R"({"after":)" + jtext(prefix) + R"(,"limit":1})"),
              std::vector<std::string>{ids.front()});
}

TEST_F(ManifestMethodsTest, ADeletedManifestIsGone) {
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string id = createExplicit(*owner);
    ASSERT_FALSE(id.empty());
    const std::string byId = "{\"manifestId\":" + jtext(id) + "}";
    const Answer deleted = owner->call("send.deleteManifest", byId);
    ASSERT_TRUE(deleted.success) << deleted.text;
    EXPECT_EQ(deleted.message, "Manifest deleted.");
    // Each by-id method, a second delete included, now answers not found.
    for (const char* method : {"send.getManifest", "send.getManifestFiles", "send.waitForManifest",
                               "send.deleteManifest"}) {
        SCOPED_TRACE(method);
        const Answer answer = owner->call(method, byId);
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.message, notFound(id));
        EXPECT_EQ(answer.errorType, "ManifestNotFound");
    }
    const std::vector<std::string> listed = listIds(*owner);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), id), 0);

    // Both changes reach the event log under the owner (its thread records
    // them a moment after the answers).
    for (const char* event : {"manifestDeleted", "manifestCreated"}) {
        SCOPED_TRACE(event);
        const std::string filter = std::string(R"({"eventName":")") + event + "\"}";
        Answer events;
        for (int attempt = 0; attempt < 500; ++attempt) {
            events = owner->call("getEventLog", filter);
            if (!events.success || events.text.find(id) != std::string::npos) break;
            ::usleep(20000);
        }
        ASSERT_TRUE(events.success) << events.text;
        EXPECT_NE(events.text.find(id), std::string::npos) << events.text;
    }
}

} // namespace
