// Listing the caller's file space through the API: "lsAsync",
// "lsListAsync", "lsRootsAsync" and "duAsync" against one real server. The
// "other" account is sandboxed (two directories it owns and two moto
// buckets, see SandboxFixture); the owner is not sandboxed and makes the
// token roles. The server logs at its most verbose level, where the
// handlers write their entry line.

#include "tests/server/methods/sandboxfixture.h"
#include "tests/support/TestSupport.h"
#include "tests/server/methods/transfersupport.h"

#include "arch/Base64.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::MotoServer;
namespace fs = boost::filesystem;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twfl"));

const char kListingFailed[] = "Unable to retrieve file system listing: ";

class FileListingTest : public tw::test::ApiServingSuite {
protected:
    static void SetUpTestSuite() {
        tw::test::ApiServingSuite::SetUpTestSuite();
        sMoto = std::make_unique<MotoServer>();
    }
    static void TearDownTestSuite() {
        sServer.reset();
        sSandbox.reset();
        sMoto.reset();
        tw::test::ApiServingSuite::TearDownTestSuite();
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        ASSERT_TRUE(sMoto && sMoto->ok()) << "moto did not start";
        if (sServer) return;
        sSandbox = std::make_unique<SandboxFixture>(*sMoto, sAccounts.other);
        ASSERT_TRUE(sSandbox->setUp());
        MethodServer::Options options;
        options.extraServerState = sSandbox->serverState();
        sServer = std::make_unique<MethodServer>();
        ASSERT_TRUE(sServer->start(options));
        ASSERT_TRUE(sServer->prepareTokenRoles());
    }

    static const SandboxFixture& sandbox() { return *sSandbox; }
    static MethodServer& server() { return *sServer; }

    // Queues the method and fetches its result: the answer of
    // "getRequestResult", or the refusal of the method itself.
    static Answer run(ApiClient& client, const std::string& method, const std::string& parameters) {
        const Answer queued = client.call(method, parameters);
        if (!queued.success) return queued;
        return requestResult(client, queued);
    }

    // A tree under the sandboxed user's "data" root, owned by that user.
    static fs::path dataTree(const std::string& name, const std::vector<TreeFile>& files) {
        const fs::path root = sandbox().data() / name;
        fs::remove_all(root);
        writeTree(root, files);
        sandbox().giveToUser(root);
        return root;
    }

    static std::set<std::string> namesOf(const q7::JsonNode& listing) {
        std::set<std::string> names;
        for (const q7::JsonNode* entry : listing["files"].elements()) names.insert((*entry)["name"].text());
        return names;
    }
    static std::vector<std::string> hashTypesOf(const q7::JsonNode& listing) {
        std::vector<std::string> names;
        for (const q7::JsonNode* name : listing["supportedHashType"].elements()) names.push_back(name->text());
        return names;
    }

    static inline std::unique_ptr<MotoServer> sMoto;
    static inline std::unique_ptr<SandboxFixture> sSandbox;
    static inline std::unique_ptr<MethodServer> sServer;
};

std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The fixture's roots reach the server: a manifest of each File root and
// each bucket lists what was put there, named by the root.
TEST_F(FileListingTest, SandboxFixtureRootsAreTheSandboxedUsers) {
    dataTree("fixture", {{"d/one.txt", 3}});
    writeTree(sandbox().more(), {{"two.txt", 4}});
    ASSERT_TRUE(sMoto->putObject(sandbox().bucketA(), "fixture/three.txt", "abc"));
    ASSERT_TRUE(sMoto->putObject(sandbox().bucketB(), "four.txt", "abcd"));
    std::string out;
    ASSERT_EQ(sandbox().boto3("print(s3.list_objects_v2(Bucket='" + sandbox().bucketB() + "')['KeyCount'])", &out),
              0);
    EXPECT_EQ(out, "1\n");

    auto other = server().connect(Role::Other);
    ASSERT_TRUE(other);
    struct Row {
        const char* source;
        const char* expected;
    };
    for (const Row row : {Row{"data:/fixture/d", "data:/fixture/d/one.txt"}, Row{"more:/", "more:/two.txt"},
                          Row{"s3:/fixture", "s3:/fixture/three.txt"}, Row{"s3b:/", "s3b:/four.txt"}}) {
        SCOPED_TRACE(row.source);
        const std::string manifestId = createManifest(*other, row.source, "x");
        ASSERT_FALSE(manifestId.empty()) << server().log();
        const Answer files = other->call("send.getManifestFiles", R"({"manifestId":")" + manifestId + "\"}");
        ASSERT_TRUE(files.success) << files.text;
        EXPECT_NE(files.text.find(row.expected), std::string::npos) << files.text;
    }
}

// A directory's entries with their sizes, in both result forms; the
// compact form carries the same entries and no "files".
TEST_F(FileListingTest, LsListsLocalDirectoryAsFilesOrBinary) {
    dataTree("list", {{"a.txt", 3}, {"b.bin", 5000}, {"sub/c.txt", 1}});
    auto client = server().connect(Role::Other);
    ASSERT_TRUE(client);

    const Answer queued = client->call("lsAsync", R"({"path":"data:/list"})");
    ASSERT_TRUE(queued.success) << queued.text;
    EXPECT_EQ(queued.message, "File system listing requested.");
    const Answer files = requestResult(*client, queued);
    ASSERT_TRUE(files.success) << files.text;
    const q7::JsonNode& listing = files.returned()["ls"];
    EXPECT_EQ(namesOf(listing), (std::set<std::string>{"a.txt", "b.bin", "sub"})) << files.text;
    EXPECT_EQ(hashTypesOf(listing), (std::vector<std::string>{"md5", "s3"}));
    EXPECT_EQ(listing["error"].text(), "");
    std::map<std::string, uint64_t> sizes;
    for (const q7::JsonNode* entry : listing["files"].elements())
        sizes[(*entry)["name"].text()] = (*entry)["size"].uintValue();
    EXPECT_EQ(sizes["a.txt"], 3u);
    EXPECT_EQ(sizes["b.bin"], 5000u);

    const Answer binary = run(*client, "lsAsync", R"({"path":"data:/list","resultAs":"binary"})");
    ASSERT_TRUE(binary.success) << binary.text;
    const q7::JsonNode& compact = binary.returned()["ls"];
    EXPECT_EQ(compact.find("files"), nullptr) << binary.text;
    std::string lines;
    ASSERT_TRUE(q7::base64_decode(compact["filelist"].text(), lines)) << binary.text;
    std::map<std::string, std::string> sizesInLines;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        // name|type|feature|size|...
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
        ASSERT_GE(fields.size(), 4u) << line;
        sizesInLines[fields[0]] = fields[3];
    }
    EXPECT_EQ(sizesInLines, (std::map<std::string, std::string>{{"a.txt", "3"}, {"b.bin", "5000"}, {"sub", "0"}}))
        << lines;
}

// "statOnly" and its older name "directory" (read only without
// "statOnly"), and the batch's own default (the path's own entry).
TEST_F(FileListingTest, StatOnlyAndTheOlderDirectoryKey) {
    dataTree("modes", {{"x.txt", 2}, {"y.txt", 2}});
    auto client = server().connect(Role::Other);
    ASSERT_TRUE(client);
    const std::set<std::string> contents = {"x.txt", "y.txt"};
    const std::set<std::string> itself = {"modes"};
    struct Row {
        const char* method;
        const char* extra;
        std::set<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"lsAsync", "", contents},
        {"lsAsync", R"(,"statOnly":true)", itself},
        {"lsAsync", R"(,"directory":true)", itself},
        {"lsAsync", R"(,"directory":false)", contents},
        {"lsAsync", R"(,"statOnly":false,"directory":true)", contents},
        {"lsListAsync", "", itself},
        {"lsListAsync", R"(,"statOnly":false)", contents},
        {"lsListAsync", R"(,"directory":false)", itself},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + row.extra);
        const bool batch = std::string(row.method) == "lsListAsync";
        const std::string path = batch ? R"("pathList":["data:/modes"])" : R"("path":"data:/modes")";
        const Answer answer = run(*client, row.method, "{" + path + row.extra + "}");
        ASSERT_TRUE(answer.success) << answer.text;
        const q7::JsonNode& listing = batch ? answer.returned()["lsList"][0ul] : answer.returned()["ls"];
        EXPECT_EQ(namesOf(listing), row.expected) << answer.text;
    }
}

// The hash name is matched without regard to case; an unknown one asks for
// nothing. The digests are md5sum's.
TEST_F(FileListingTest, Md5HashesEqualMd5sum) {
    const fs::path root = dataTree("hashes", {{"empty", 0}, {"small", 17}, {"large", 300000}});
    auto client = server().connect(Role::Other);
    ASSERT_TRUE(client);
    for (const char* name : {"MD5", "md5"}) {
        SCOPED_TRACE(name);
        const Answer answer =
            run(*client, "lsAsync", R"({"path":"data:/hashes","calculateHashType":")" + std::string(name) + "\"}");
        ASSERT_TRUE(answer.success) << answer.text;
        size_t checked = 0;
        for (const q7::JsonNode* entry : answer.returned()["ls"]["files"].elements()) {
            const std::string file = (root / (*entry)["name"].text()).string();
            const std::string sum = shell("md5sum '" + file + "'").substr(0, 32);
            EXPECT_EQ((*entry)["hash"].text(), "md5:" + sum) << file;
            ++checked;
        }
        EXPECT_EQ(checked, 3u);
    }
    const Answer none = run(*client, "lsAsync", R"({"path":"data:/hashes","calculateHashType":"crc"})");
    ASSERT_TRUE(none.success) << none.text;
    for (const q7::JsonNode* entry : none.returned()["ls"]["files"].elements())
        EXPECT_EQ(entry->find("hash"), nullptr) << none.text;
}

// Bucket roots: a prefix's entries (objects and sub-prefixes), only the
// object store's hash type, an object's own entry, and the second bucket.
TEST_F(FileListingTest, LsListsBucketRoots) {
    ASSERT_TRUE(sMoto->putObject(sandbox().bucketA(), "objs/x.txt", "xx"));
    ASSERT_TRUE(sMoto->putObject(sandbox().bucketA(), "objs/deeper/y.txt", "yyy"));
    ASSERT_TRUE(sMoto->putObject(sandbox().bucketB(), "objs/z.txt", "zzzz"));
    auto client = server().connect(Role::Other);
    ASSERT_TRUE(client);

    const Answer prefix = run(*client, "lsAsync", R"({"path":"s3:/objs/"})");
    ASSERT_TRUE(prefix.success) << prefix.text;
    EXPECT_EQ(namesOf(prefix.returned()["ls"]), (std::set<std::string>{"x.txt", "deeper"})) << prefix.text;
    EXPECT_EQ(hashTypesOf(prefix.returned()["ls"]), (std::vector<std::string>{"s3"}));

    const Answer object = run(*client, "lsAsync", R"({"path":"s3:/objs/x.txt"})");
    ASSERT_TRUE(object.success) << object.text;
    ASSERT_EQ(object.returned()["ls"]["files"].elements().size(), 1u) << object.text;
    EXPECT_EQ(object.returned()["ls"]["files"][0ul]["size"].uintValue(), 2u);

    const Answer second = run(*client, "lsAsync", R"({"path":"s3b:/objs/"})");
    ASSERT_TRUE(second.success) << second.text;
    EXPECT_EQ(namesOf(second.returned()["ls"]), (std::set<std::string>{"z.txt"})) << second.text;
}

// A batch over both storages with one missing path: the request succeeds,
// the listings keep the request's order, and the missing one carries only
// its error.
TEST_F(FileListingTest, LsListKeepsOrderAndReportsAMissingPathInItsListing) {
    dataTree("batch", {{"a.txt", 1}});
    ASSERT_TRUE(sMoto->putObject(sandbox().bucketA(), "batch/b.txt", "bb"));
    auto client = server().connect(Role::Other);
    ASSERT_TRUE(client);
    const Answer queued =
        client->call("lsListAsync", R"({"pathList":["data:/batch/a.txt","data:/batch/gone","s3:/batch/b.txt"]})");
    ASSERT_TRUE(queued.success) << queued.text;
    EXPECT_EQ(queued.message, "File system batch listing requested.");
    const Answer answer = requestResult(*client, queued);
    ASSERT_TRUE(answer.success) << answer.text;
    const q7::JsonNode& listings = answer.returned()["lsList"];
    ASSERT_EQ(listings.elements().size(), 3u) << answer.text;
    EXPECT_EQ(namesOf(listings[0ul]), std::set<std::string>{"a.txt"});
    EXPECT_EQ(listings[0ul]["error"].text(), "");
    EXPECT_EQ(hashTypesOf(listings[0ul]), (std::vector<std::string>{"md5", "s3"}));
    EXPECT_EQ(listings[1ul]["error"].text().rfind(kListingFailed, 0), 0u) << answer.text;
    EXPECT_NE(listings[1ul]["error"].text().find("data:/batch/gone"), std::string::npos) << answer.text;
    EXPECT_TRUE(listings[1ul]["files"].elements().empty());
    EXPECT_TRUE(hashTypesOf(listings[1ul]).empty());
    EXPECT_EQ(namesOf(listings[2ul]), std::set<std::string>{"b.txt"});
    EXPECT_EQ(hashTypesOf(listings[2ul]), (std::vector<std::string>{"s3"}));
}

// Refused requests create no request: the next one queued on the same
// connection gets the id after the last one queued before them.
TEST_F(FileListingTest, MalformedRequestsAreRefusedWithoutARequest) {
    auto client = server().connect(Role::Other);
    ASSERT_TRUE(client);
    const Answer before = client->call("lsRootsAsync", "{}");
    ASSERT_TRUE(before.success) << before.text;
    struct Row {
        const char* method;
        const char* parameters;
        const char* message;
        const char* errorType;
    };
    const std::vector<Row> rows = {
        {"lsListAsync", "{}", "Missing path parameter.", "InvalidParameter"},
        {"lsListAsync", R"({"pathList":"data:/"})", "Path is not a list.", "InvalidParameter"},
        {"lsListAsync", R"({"pathList":{"a":"data:/"}})", "Path is not a list.", "InvalidParameter"},
        {"lsListAsync", R"({"pathList":null})", "Path is not a list.", "InvalidParameter"},
        {"lsListAsync", R"({"pathList":[]})", "Path cannot be an empty list.", "InvalidParameter"},
        {"lsAsync", "{}", "Failed to read parameters: Required key not found: path", "InvalidParameterFormat"},
        {"duAsync", R"({"pathList":["data:/"]})", "Failed to read parameters: Required key not found: path",
         "InvalidParameterFormat"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        const Answer answer = client->call(row.method, row.parameters);
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.message, row.message) << answer.text;
        EXPECT_EQ(answer.errorType, row.errorType) << answer.text;
    }
    // Wrong types: the readers' refusal, whatever its wording.
    for (const auto& [method, parameters] : std::vector<std::pair<std::string, std::string>>{
             {"lsAsync", R"({"path":5})"},
             {"lsAsync", R"({"path":"data:/","statOnly":"yes"})"},
             {"lsListAsync", R"({"pathList":["data:/",7]})"},
             {"lsListAsync", R"({"pathList":["data:/"],"calculateHashType":1})"},
             {"duAsync", R"({"path":["data:/"]})"},
         }) {
        SCOPED_TRACE(method + " " + parameters);
        const Answer answer = client->call(method, parameters);
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.message.rfind("Failed to read parameters: ", 0), 0u) << answer.text;
    }
    const Answer first = client->call("lsRootsAsync", "{}");
    ASSERT_TRUE(first.success) << first.text;
    EXPECT_EQ(first.requestId(), before.requestId() + 1) << first.text;
}

// The sum follows the size rules of the listing service: regular files by
// size, links to files by their target, links to directories not entered,
// broken links, pipes and directories adding nothing. The oracle is a
// Python os.walk over the same tree.
TEST_F(FileListingTest, DuMatchesAnOsWalkSum) {
    const fs::path root =
        dataTree("du", {{"a", 1}, {"b", 4096}, {"empty", 0}, {"d1/c", 70000}, {"d1/d2/d3/e", 12345}, {"d4/f", 9}});
    fs::create_directories(root / "emptydir");
    fs::create_symlink(root / "d1" / "c", root / "linkToFile");
    fs::create_symlink(root / "d1", root / "linkToDir");
    fs::create_symlink(root / "nowhere", root / "broken");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
    sandbox().giveToUser(root);

    const std::string oracle = shell(
        tw::test::pythonCommand() + " -c \"import os,stat,sys\n"
        "t=0\n"
        "for d,ds,fs in os.walk(sys.argv[1]):\n"
        "  for n in fs:\n"
        "    try: s=os.stat(os.path.join(d,n))\n"
        "    except OSError: continue\n"
        "    if stat.S_ISREG(s.st_mode): t+=s.st_size\n"
        "print(t)\" '" +
        root.string() + "'");
    ASSERT_FALSE(oracle.empty());
    // The oracle must see the link to a file: the rule under test.
    ASSERT_EQ(std::stoull(oracle), 1u + 4096 + 70000 + 12345 + 9 + 70000);

    auto client = server().connect(Role::Other);
    ASSERT_TRUE(client);
    const Answer queued = client->call("duAsync", R"({"path":"data:/du"})");
    ASSERT_TRUE(queued.success) << queued.text;
    EXPECT_EQ(queued.message, "Disk usage requested.");
    const Answer total = requestResult(*client, queued);
    ASSERT_TRUE(total.success) << total.text;
    EXPECT_EQ(total.returned()["du"].uintValue(), std::stoull(oracle)) << total.text;

    // A file is its own size; a bucket prefix is the sum boto3 lists.
    const Answer file = run(*client, "duAsync", R"({"path":"data:/du/d1/c"})");
    ASSERT_TRUE(file.success) << file.text;
    EXPECT_EQ(file.returned()["du"].uintValue(), 70000u);
    ASSERT_TRUE(sMoto->putObject(sandbox().bucketB(), "du/p", std::string(1000, 'p')));
    ASSERT_TRUE(sMoto->putObject(sandbox().bucketB(), "du/q/r", std::string(2345, 'r')));
    std::string bucketSum;
    ASSERT_EQ(sandbox().boto3("print(sum(o['Size'] for o in s3.list_objects_v2(Bucket='" + sandbox().bucketB() +
                                  "', Prefix='du/')['Contents']))",
                              &bucketSum),
              0);
    const Answer bucket = run(*client, "duAsync", R"({"path":"s3b:/du/"})");
    ASSERT_TRUE(bucket.success) << bucket.text;
    EXPECT_EQ(bucket.returned()["du"].uintValue(), std::stoull(bucketSum)) << bucket.text;
}

// The sandboxed user's four roots; the user without sandbox sees the
// system root. No hash types for a roots listing.
TEST_F(FileListingTest, LsRootsListsTheUsersRoots) {
    auto other = server().connect(Role::Other);
    ASSERT_TRUE(other);
    const Answer roots = run(*other, "lsRootsAsync", "{}");
    ASSERT_TRUE(roots.success) << roots.text;
    const q7::JsonNode& listing = roots.returned()["lsRoots"];
    EXPECT_EQ(listing["files"].elements().size(), 4u) << roots.text;
    for (const char* name : {"data", "more", "s3", "s3b"})
        EXPECT_NE(roots.text.find(std::string("\"") + name), std::string::npos) << name << ": " << roots.text;
    EXPECT_TRUE(hashTypesOf(listing).empty()) << roots.text;

    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    const Answer system = run(*owner, "lsRootsAsync", "{}");
    ASSERT_TRUE(system.success) << system.text;
    EXPECT_EQ(system.returned()["lsRoots"]["files"].elements().size(), 1u) << system.text;
}

// Paths that leave the sandbox, name no root or cannot be resolved: each
// method answers the resolver's reason in its own form (the single
// listings and the sum fail, the batch carries it in the path's listing),
// the same reason everywhere, and nothing of what lies outside shows.
TEST_F(FileListingTest, PathsOutsideTheSandboxAreRefusedWithTheResolversReason) {
    ASSERT_TRUE(sandbox().setUp());
    struct Row {
        Role role;
        std::string path;
        std::string reason; // the resolver's
    };
    // "a" exists, so ".." after it is taken lexically; "outside" lies
    // beside the roots and holds the canary; "out" in the API token's
    // folder links there.
    fs::create_directories(sandbox().data() / "a");
    sandbox().giveToUser(sandbox().data() / "a");
    const fs::path tokenLink = server().tokenRolesDir() / "out";
    if (!fs::is_symlink(tokenLink)) fs::create_symlink(sandbox().outside(), tokenLink);
    const std::string outsideRoot = " is located outside of the root directory.";
    const std::vector<Row> rows = {
        {Role::Other, "data:../outside/secret", "Path data:../outside/secret must be absolute."},
        {Role::Other, "data:/a/../../outside/secret", "Input path data:/a/../../outside/secret" + outsideRoot},
        {Role::Other, "/outside/secret", "No such root path: "},
        {Role::Other, "nosuch:/x", "No such root path: nosuch"},
        {Role::Other, "", "Input path can not be empty."},
        {Role::Other, "data:/l/secret", "Input path data:/l/secret" + outsideRoot},
        {Role::Other, "data:/l", "Input path data:/l" + outsideRoot},
        {Role::Other, "data:/new/../l/secret",
         "Failed to resolve path: No such file or directory: \"data:/new/../l/secret\""},
        // Inside the token's folder, "/.." stays at its top: /etc exists,
        // the token folder's "etc" does not.
        {Role::ApiToken, "/../etc", "Failed to resolve path: No such file or directory: \"/../etc\""},
        {Role::ApiToken, "/out/secret", "Input path /out/secret" + outsideRoot},
        {Role::Owner, "relative/x", "Path relative/x must be absolute."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(roleName(row.role)) + " \"" + row.path + "\"");
        auto client = server().connect(row.role);
        ASSERT_TRUE(client);
        const std::string path = "\"" + row.path + "\"";
        const Answer listed = run(*client, "lsAsync", "{\"path\":" + path + "}");
        EXPECT_FALSE(listed.success) << listed.text;
        EXPECT_EQ(listed.errorType, "FileSystemError") << listed.text;
        EXPECT_EQ(listed.message, kListingFailed + row.reason) << listed.text;
        if (row.path.find("secret") == std::string::npos) {
            EXPECT_EQ(listed.text.find("secret"), std::string::npos) << listed.text;
        }

        const Answer summed = run(*client, "duAsync", "{\"path\":" + path + "}");
        EXPECT_FALSE(summed.success) << summed.text;
        EXPECT_EQ(summed.errorType, "FileSystemError");
        EXPECT_EQ(summed.message, listed.message);

        const Answer batch = run(*client, "lsListAsync", "{\"statOnly\":false,\"pathList\":[" + path + "]}");
        ASSERT_TRUE(batch.success) << batch.text;
        const q7::JsonNode& listing = batch.returned()["lsList"][0ul];
        EXPECT_EQ(listing["error"].text(), listed.message) << batch.text;
        EXPECT_TRUE(listing["files"].elements().empty()) << batch.text;
    }
    // The canary stayed where it was, alone.
    EXPECT_EQ(tw::test::readFile(sandbox().secret()), "canary\n");
}

// Every role: the method's mask (listing) lets in every logged-in caller
// whose mask holds it, the download-token user's mask does not.
TEST_F(FileListingTest, GateRowsForEveryRole) {
    const std::vector<Gate> gates = {Gate::Passes,           Gate::Passes,          Gate::Passes, Gate::Passes,
                                     Gate::NotAuthenticated, Gate::LacksPermission, Gate::Passes};
    expectGate(server(), "lsAsync", R"({"path":"/"})", gates);
    expectGate(server(), "lsListAsync", R"({"pathList":["/"]})", gates);
    expectGate(server(), "lsRootsAsync", "{}", gates);
    expectGate(server(), "duAsync", R"({"path":"/"})", gates);
    // The entry line names the caller; the unauthenticated calls above,
    // made at the same verbosity, wrote none and left the server serving.
    EXPECT_NE(server().log().find("APIManager::handleLsAsync start -- UserName :- [" + sAccounts.owner.name + "]"),
              std::string::npos);
    EXPECT_TRUE(server().connect(Role::Owner));
}

// The threads of the server named "API requests": one per connection.
size_t requestThreads(pid_t pid) {
    size_t count = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        std::ifstream comm((it->path() / "comm").string());
        std::string name;
        std::getline(comm, name);
        if (name == "API requests") ++count;
    }
    return count;
}

// A sum over a large tree (100,000 files) ends with its client: the
// connection's worker thread leaves the server, which serves on. (How soon
// it leaves compared with a full walk is a figure of the file-system
// benchmark, not an assertion here.)
TEST_F(FileListingTest, DuStopsWhenTheClientDisconnects) {
    const fs::path root = sandbox().data() / "large";
    if (!fs::exists(root / "done")) {
        for (int d = 0; d < 200; ++d) {
            const fs::path dir = root / ("d" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < 500; ++f) {
                std::ofstream((dir / ("f" + std::to_string(f))).string()) << "x";
            }
        }
        std::ofstream((root / "done").string()) << "";
    }
    const pid_t pid = server().process().pid();
    auto client = server().connect(Role::Owner);
    ASSERT_TRUE(client);
    const size_t withClient = requestThreads(pid);
    ASSERT_GE(withClient, 1u);
    const Answer queued = client->call("duAsync", "{\"path\":\"" + root.string() + "\"}");
    ASSERT_TRUE(queued.success) << queued.text;
    client.reset();
    EXPECT_TRUE(eventually([&] { return requestThreads(pid) == withClient - 1; })) << requestThreads(pid);
    // The server serves on.
    auto next = server().connect(Role::Owner);
    ASSERT_TRUE(next);
    const Answer roots = run(*next, "lsRootsAsync", "{}");
    EXPECT_TRUE(roots.success) << roots.text;
}

} // namespace
