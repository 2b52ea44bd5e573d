// "send.createTransfer" against real servers: A (the sender) on 127.0.0.1,
// B (the receiver) on 127.0.0.3. A client builds a destination and a
// finished manifest on A and creates transfers of it.

#include "tests/server/methods/methodserver.h"

#include "arch/Debug.h"
#include "arch/JsonReader.h"
#include "server/manifest/manifest.h"
#include "server/methods/transfercreation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::TempDir;

// Registering the environment during static initialisation lets gtest set it up before the first
// test of this file and tear it down after the last one; the sAccounts names and uids used below
// are checked against the accounts it prepares.
const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twtc"));

// The password test and the delivery test search logs, trigger arguments and state files for this
// exact text, so it is kept long and unusual enough that any match can only come from a leaked
// request value.
constexpr char kPassword[] = "Sekr3t-Remote-Pw-4471";

// The whole file is read in binary. A file that cannot be opened reads as an empty string, and the
// polling checks below treat that as "not there yet" rather than as an error.
std::string readFile(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts non-overlapping occurrences, because each search resumes just past the previous match;
// for example countOf("aaaa", "aa") is 2, not 3.
size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Builds a JSON string literal by putting the text between double quotes unchanged, so the paths
// and names handed to it go into the request exactly as they are.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A source tree the accounts can read: name -> content.
boost::filesystem::path makeTree(const TempDir& dir, const std::string& name,
                                 const std::map<std::string, std::string>& files) {
    ::chmod(dir.path().c_str(), 0755);
    // The tree lives under the temp directory. Both the temp directory and the tree root are
    // opened to mode 0755, so that the server, working as another account, can enter them while it
    // scans a manifest.
    const boost::filesystem::path root = dir / name;
    boost::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0755);
    // Each file is closed before its mode is set, so its content is complete on disk before the
    // tree is scanned; mode 0644 lets the other accounts read it.
    for (const auto& [file, content] : files) {
        std::ofstream out((root / file).string(), std::ios::binary);
        out << content;
        out.close();
        ::chmod((root / file).c_str(), 0644);
    }
    return root;
}

// The files of A's "transfers" state directory.
std::set<std::string> transferFiles(const MethodServer& server) {
    // Only file names are kept, not paths. The before/after comparisons therefore rely on transfer
    // state files having unique names such as "<transferId>.json".
    std::set<std::string> names;
    // A missing "transfers" directory, or an error part way through the walk, ends the walk
    // quietly, and the set holds whatever had been seen up to that point.
    const boost::filesystem::path dir = server.stateDir() / "transfers";
    boost::system::error_code error;
    for (boost::filesystem::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (boost::filesystem::is_regular_file(it->path())) names.insert(it->path().filename().string());
    return names;
}

// The regular files under a live server's directory. The server replaces
// its state files by renaming new ones over them while this walks, so a
// walk that meets an entry gone between listing and looking starts again.
std::vector<boost::filesystem::path> regularFilesUnder(const boost::filesystem::path& dir) {
    std::vector<boost::filesystem::path> found;
    // Each of up to 100 attempts starts from an empty list. If every attempt meets an error, the
    // partial list of the last attempt is returned.
    for (int attempt = 0; attempt < 100; ++attempt) {
        found.clear();
        boost::system::error_code error;
        boost::filesystem::recursive_directory_iterator it(dir, error), end;
        for (; !error && it != end; it.increment(error))
            if (boost::filesystem::is_regular_file(it->path())) found.push_back(it->path());
        // A walk that finished without error has seen a consistent listing, so no further attempt
        // is made.
        if (!error) break;
    }
    return found;
}

// The saved state file of a transfer, once it is there; empty when it does
// not come.
std::string savedTransfer(const MethodServer& server, const std::string& transferId) {
    // The directory tree is rescanned on each poll; if several matching files are found, the last
    // one the walk meets is the one kept.
    boost::filesystem::path path;
    tw::test::waitFor([&] {
        boost::system::error_code error;
        for (boost::filesystem::recursive_directory_iterator it(server.stateDir() / "transfers", error), end;
             !error && it != end; it.increment(error))
            if (it->path().filename() == transferId + ".json") path = it->path();
        return !path.empty();
    });
    // When the wait gives up without finding the file, the empty path turns into an empty string,
    // which the callers' JSON parsing then rejects.
    return path.empty() ? std::string() : readFile(path);
}

// Each test starts its own sender A, so it sees an empty state and log. Only the receiver B is
// shared across the suite, and it is started lazily by receiver().
class TransferCreationTest : public tw::test::ApiServingSuite {
protected:
    static void TearDownTestSuite() {
        // B is destroyed here, before the base class's suite teardown runs.
        sB.reset();
        tw::test::ApiServingSuite::TearDownTestSuite();
    }

    // B, the receiving server, shared by the whole suite: creating a
    // transfer on A never changes it.
    static MethodServer& receiver() {
        // B is started on first use only. A failed start is recorded as a test failure, and the
        // same server object is returned; because sB is no longer null afterwards, later calls
        // never try to start it again.
        if (!sB) {
            sB = std::make_unique<MethodServer>();
            MethodServer::Options options;
            options.apiHost = "127.0.0.3";
            options.recvHost = "127.0.0.3";
            if (!sB->start(options)) ADD_FAILURE() << "B did not start";
        }
        return *sB;
    }

    // A fresh A for the test, writing transfer log files under its own
    // directory.
    bool startSender(MethodServer& a, std::vector<std::string> extra = {}) {
        MethodServer::Options options;
        // Per-transfer log files go under A's own directory, where the log-file test and the
        // password test look for them.
        options.extra = {"--log-transfer-dir", (a.dir() / "transferlogs").string()};
        // The caller's extra options are appended after the transfer-log option.
        options.extra.insert(options.extra.end(), extra.begin(), extra.end());
        return a.start(options);
    }

    // A destination on A towards B's receive port; its id.
    std::string createDestination(ApiClient& client) {
        // The call to receiver() starts B if it is not yet running, so every destination points at
        // a live receive port of B.
        const Answer answer = client.call(
            "send.createDestination",
            R"({"destinationAddress":"127.0.0.3","destinationPort":)" + std::to_string(receiver().receivePorts()[0]) +
                "}");
        EXPECT_TRUE(answer.success) << answer.text;
        // An empty id on failure makes the callers' ASSERT_FALSE(...empty()) stop the test.
        return answer.success ? answer.returned()["destinationId"].text() : std::string();
    }

    // A manifest of the mapping source -> destination, waited for until it
    // has finished; its id.
    std::string createManifest(ApiClient& client, const std::string& source, const std::string& destination,
                               const char* expectedStatus = "complete") {
        // The request has a single mapping, source to destination, written as JSON object text.
        const Answer created =
            client.call("send.createManifest", R"({"fileMappings":{)" + quoted(source) + ":" + quoted(destination) + "}}");
        EXPECT_TRUE(created.success) << created.text;
        if (!created.success) return std::string();
        const std::string id = created.returned()["manifestId"].text();
        // waitForManifest blocks until the scan has ended. expectedStatus lets a caller expect
        // "error", for example when the scan is pointed at a missing directory.
        const Answer finished = client.call("send.waitForManifest", R"({"manifestId":")" + id + "\"}");
        EXPECT_TRUE(finished.success) << finished.text;
        EXPECT_EQ(finished.returned()["status"].text(), expectedStatus) << finished.text;
        // The id is returned even if the status did not match, so a failed manifest can still be
        // named in later requests.
        return id;
    }

    // Builds the request body; for example, ids("d", "m", "\"priority\":7") gives
    // {"destinationId":"d","manifestId":"m","priority":7}.
    static std::string ids(const std::string& destinationId, const std::string& manifestId,
                           const std::string& more = "") {
        std::string text = R"({"destinationId":")" + destinationId + R"(","manifestId":")" + manifestId + "\"";
        if (!more.empty()) text += "," + more;
        return text + "}";
    }

    static std::unique_ptr<MethodServer> sB;
};

// The static member is defined outside the class, unlike the inline statics of the token-user
// suite.
std::unique_ptr<MethodServer> TransferCreationTest::sB;

// ---- The pure parts: overwrite table, manifest flags, set size, timeout ----

TEST(TransferCreationRules, OverwriteModeDecidesPartFilesAndPolicy) {
    using kz::Manifest;
    // Modes 0 to 2 write in place (usePartFiles 0) and modes 3 to 5 write through part files, with
    // the policies Never, Always, SameSize and then Never, Always, Backup. Any mode above 5 is
    // stored back as 4 and behaves like mode 4: part files with OverwriteAlways.
    const struct {
        uint32_t mode;
        uint32_t storedMode;
        uint32_t usePartFiles;
        Manifest::OverwriteMode policy;
    } cases[] = {
        {0, 0, 0, Manifest::OverwriteNever},  {1, 1, 0, Manifest::OverwriteAlways},
        {2, 2, 0, Manifest::OverwriteSameSize}, {3, 3, 1, Manifest::OverwriteNever},
        {4, 4, 1, Manifest::OverwriteAlways}, {5, 5, 1, Manifest::OverwriteBackup},
        // Only a stored destination can hold these: treated as the default.
        {6, 4, 1, Manifest::OverwriteAlways}, {0xFFFFFFFFu, 4, 1, Manifest::OverwriteAlways},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.mode);
        // A fresh parameter set for each row, so that nothing left over from the previous mode
        // reaches applyOverwriteMode.
        kz::methods::CreateTransferParams params;
        params.info.manifestConfiguration.overwriteMode = row.mode;
        kz::methods::applyOverwriteMode(params);
        EXPECT_EQ(params.usePartFiles, row.usePartFiles);
        EXPECT_EQ(params.overwritePolicy, row.policy);
        // applyOverwriteMode writes the mode back as well, which is why the stored mode is checked
        // alongside the two derived values.
        EXPECT_EQ(params.info.manifestConfiguration.overwriteMode, row.storedMode);
    }
}

TEST(TransferCreationRules, ManifestFlagsSetSizeAndTimeout) {
    // readWriteFlags -> manifest flags; bit 1 never enters.
    const std::pair<uint32_t, unsigned> flags[] = {{3, 8}, {1, 9}, {31, 456}, {0, 9}, {2, 8}, {7, 72}, {17, 265}};
    // Each pair is an input and its expected output; the input is printed whenever a pair fails.
    for (const auto& [readWrite, manifest] : flags) EXPECT_EQ(kz::methods::manifestFlagsOf(readWrite), manifest) << readWrite;

    // 10 blocks of 256 bytes give 2560 bytes.
    EXPECT_EQ(kz::methods::largestSetBytes(10), 2560u);
    // A block count of 0 gives the same result as 0xFFFFFFFF, namely 256 × 4294967295 =
    // 1099511627520 bytes, so 0 stands for the largest count.
    EXPECT_EQ(kz::methods::largestSetBytes(0), 1099511627520ull);
    EXPECT_EQ(kz::methods::largestSetBytes(0xFFFFFFFFu), 1099511627520ull);

    // Seconds become whole microseconds, for example 1.5 to 1500000 and 0.000001 to 1. Negative
    // values, zero and NaN give 0. 18446744073709.552 s is about 1.8447e19 µs, which is already
    // past 2^64 − 1, so like 1e300 and infinity it clamps to the maximum.
    const std::pair<double, uint64_t> timeouts[] = {
        {1.5, 1500000},
        {-3, 0},
        {0, 0},
        {0.000001, 1},
        {std::nan(""), 0},
        // Beyond 64 bits of microseconds: the largest value, not a wrap.
        {1e300, std::numeric_limits<uint64_t>::max()},
        {18446744073709.552, std::numeric_limits<uint64_t>::max()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& [seconds, micros] : timeouts) EXPECT_EQ(kz::methods::timeoutMicroseconds(seconds), micros) << seconds;
}

// ---- Permissions ----

TEST_F(TransferCreationTest, GateAndObjectsOfOtherUsers) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer a;
    ASSERT_TRUE(startSender(a));
    TempDir files;
    const auto root = makeTree(files, "src", {{"one.txt", "one"}});
    auto owner = a.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string destination = createDestination(*owner);
    const std::string manifest = createManifest(*owner, root.string(), "dst");
    ASSERT_FALSE(destination.empty());
    ASSERT_FALSE(manifest.empty());

    // Roles in the order super, wrangler, owner, other and unauthenticated. "Other" passes the
    // permission gate here; it is then stopped at the object lookup, as the checks below show.
    expectGate(a, "send.createTransfer", ids(destination, manifest),
               {Gate::Passes, Gate::Passes, Gate::Passes, Gate::Passes, Gate::NotAuthenticated});

    // The superuser and the wrangler reach the owner's objects.
    for (const Role role : {Role::Superuser, Role::Wrangler, Role::Owner}) {
        auto client = a.connect(role);
        ASSERT_TRUE(client);
        // Each of these roles creates another transfer of the same destination and manifest, so
        // the owner's objects can be used more than once.
        const Answer answer = client->call("send.createTransfer", ids(destination, manifest));
        EXPECT_TRUE(answer.success) << roleName(role) << ": " << answer.text;
        EXPECT_EQ(answer.message, "Transfer created.");
    }

    // Another user's objects answer as missing ones.
    auto other = a.connect(Role::Other);
    ASSERT_TRUE(other);
    Answer answer = other->call("send.createTransfer", ids(destination, manifest));
    // To another user, the owner's destination gets the same answer as a destination that does not
    // exist.
    EXPECT_EQ(answer.message, "Could not access destination '" + destination + "': Destination not found.");
    EXPECT_EQ(answer.errorType, "DestinationNotFound");
    // With a destination of its own, the next check to fail is the manifest. This shows the
    // destination is looked up first.
    const std::string ownDestination = createDestination(*other);
    answer = other->call("send.createTransfer", ids(ownDestination, manifest));
    EXPECT_EQ(answer.message, "Could not access manifest '" + manifest + "': Manifest not found.");
    EXPECT_EQ(answer.errorType, "ManifestNotFound");
}

// ---- Malformed requests and the order of the checks ----

TEST_F(TransferCreationTest, MalformedRequestsAreRefusedInReadingOrderAndChangeNothing) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer a;
    ASSERT_TRUE(startSender(a));
    TempDir files;
    const auto root = makeTree(files, "src", {{"one.txt", "one"}});
    auto owner = a.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string d = createDestination(*owner);
    const std::string m = createManifest(*owner, root.string(), "dst");
    ASSERT_FALSE(d.empty());
    ASSERT_FALSE(m.empty());
    // A manifest whose scan failed.
    const std::string failed = createManifest(*owner, (files / "missing").string(), "dst", "error");
    // The failed manifest's own error text is read back, so that the "failed manifest" row can
    // expect it word for word.
    const std::string failedError = owner->call("send.getManifest", R"({"manifestId":")" + failed + "\"}")
                                        .returned()["errorMessage"]
                                        .text();

    const std::string readFailure = "Failed to read parameters: ";
    const std::string outOfRange = readFailure + "Value out of range.";
    const std::string empty = readFailure + "String must not be empty.";
    const std::string newer = "Cannot write only newer files when writing in-place.";
    const std::string timestamps = "Cannot preserve timestamps when writing in-place.";
    const std::string unknownDestination = "Could not access destination 'nowhere': Destination not found.";
    // Each row is one refused request. "audited" marks refusals expected to add one "create
    // transfer fail" line to A's log: in this table, the destination and manifest lookups and the
    // in-place checks. Reading errors and range errors add none.
    const struct Row {
        const char* what;
        std::string parameters;
        std::string message; // empty: only the start of the message is checked
        std::string messageStart;
        const char* errorType;
        bool audited;
    } rows[] = {
        {"no parameters", "{}", readFailure + "Required key not found: destinationId", "", "InvalidParameterFormat", false},
        // The manifest id is read before the destination is looked up.
        {"manifest id missing", R"({"destinationId":"nowhere"})", readFailure + "Required key not found: manifestId", "",
         "InvalidParameterFormat", false},
        {"empty destination id", ids("", m), empty, "", "InvalidParameter", false},
        {"empty manifest id", ids(d, ""), empty, "", "InvalidParameter", false},
        {"destination id not a string", R"({"destinationId":5,"manifestId":"x"})", "", readFailure,
         "InvalidParameterFormat", false},
        {"user data not an object", ids(d, m, R"("userData":5)"), "", readFailure, "InvalidParameterFormat", false},
        {"timeout not a number", ids(d, m, R"("timeoutSeconds":"soon")"), "", readFailure, "InvalidParameterFormat",
         false},
        // An unknown destination is reported before any optional value is read.
        {"unknown destination", ids("nowhere", m), unknownDestination, "", "DestinationNotFound", true},
        {"unknown destination hides bad flags", ids("nowhere", m, R"("transferFlags":32)"), unknownDestination, "",
         "DestinationNotFound", true},
        {"transferFlags 32", ids(d, m, R"("transferFlags":32)"), outOfRange, "", "InvalidParameter", false},
        {"overwriteMode 6", ids(d, m, R"("overwriteMode":6)"), outOfRange, "", "InvalidParameter", false},
        {"minCipher 4", ids(d, m, R"("minCipher":4)"), outOfRange, "", "InvalidParameter", false},
        {"empty destination path", ids(d, m, R"("destinationPath":"")"), empty, "", "InvalidParameter", false},
        {"empty priority lane", ids(d, m, R"("priorityLane":"")"), empty, "", "InvalidParameter", false},
        {"rate not a number", ids(d, m, R"("sendRateMax":"fast")"), "", readFailure, "InvalidParameterFormat", false},
        {"priority not a number", ids(d, m, R"("priority":"high")"), "", readFailure, "InvalidParameterFormat", false},
        {"in place, only newer", ids(d, m, R"("overwriteMode":2,"transferFlags":8)"), newer, "", "InvalidParameter",
         true},
        // Both bits: the newer-files refusal wins.
        {"in place, only newer and times", ids(d, m, R"("overwriteMode":0,"transferFlags":12)"), newer, "",
         "InvalidParameter", true},
        {"in place, times", ids(d, m, R"("overwriteMode":1,"transferFlags":7)"), timestamps, "", "InvalidParameter",
         true},
        // The in-place check comes before the credentials are read.
        {"in place before password", ids(d, m, R"("overwriteMode":2,"transferFlags":4,"password":7)"), timestamps, "",
         "InvalidParameter", true},
        {"password not a string", ids(d, m, R"("password":7)"), "", readFailure, "InvalidParameterFormat", false},
        {"user name not a string", ids(d, m, R"("userName":[])"), "", readFailure, "InvalidParameterFormat", false},
        // Failures of the queued work.
        {"unknown manifest", ids(d, "nothing"), "Could not access manifest 'nothing': Manifest not found.", "",
         "ManifestNotFound", true},
        {"failed manifest", ids(d, failed), "Manifest " + failed + " has not been successfully processed: " + failedError,
         "", "OperationFailed", true},
    };

    // Snapshots taken before the rows run, against which the end of the test measures that the
    // refusals saved no state and logged only the expected audit lines.
    const auto transfersBefore = transferFiles(a);
    const size_t auditBefore = countOf(a.log(), "create transfer fail");
    // The number of audited rows, counted as the loop goes.
    size_t audited = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // All rows go over the same connection, one after another; a refusal must not affect the
        // requests that follow it.
        const Answer answer = owner->call("send.createTransfer", row.parameters);
        ASSERT_TRUE(answer.received);
        EXPECT_FALSE(answer.success) << answer.text;
        // rfind(start, 0) == 0 holds exactly when the message begins with messageStart.
        if (!row.message.empty()) EXPECT_EQ(answer.message, row.message) << answer.text;
        else EXPECT_EQ(answer.message.rfind(row.messageStart, 0), 0u) << answer.text;
        EXPECT_EQ(answer.errorType, row.errorType) << answer.text;
        // No refusal may return a transfer id, whatever shape its return value has.
        EXPECT_FALSE(answer.hasReturn() && answer.returned().type() == q7::JsonNode::Mapping &&
                     answer.returned().find("transferId") != nullptr)
            << answer.text;
        if (row.audited) ++audited;
    }
    // Checked after the loop: the failed-manifest row compared against a real, non-empty error
    // message.
    EXPECT_FALSE(failedError.empty());

    // Every audited refusal left one failure record, no other did.
    EXPECT_TRUE(tw::test::waitFor([&] { return countOf(a.log(), "create transfer fail") >= auditBefore + audited; }))
        << a.log();
    // A later success: its saves run after anything the refusals queued.
    const Answer created = owner->call("send.createTransfer", ids(d, m));
    // The new file name lets the later comparison remove this one success from the set of transfer
    // files.
    ASSERT_TRUE(created.success) << created.text;
    const std::string createdFile = created.returned()["transferId"].text() + ".json";
    EXPECT_TRUE(tw::test::waitFor([&] { return transferFiles(a).count(createdFile) == 1; }));
    // The count must be exact once the success has been saved: the audited refusals each left one
    // line, and nothing else added any.
    EXPECT_EQ(countOf(a.log(), "create transfer fail"), auditBefore + audited);
    auto transfersAfter = transferFiles(a);
    transfersAfter.erase(createdFile);
    // Apart from the one success, the transfers directory is unchanged, so no refusal saved a
    // state file.
    EXPECT_EQ(transfersAfter, transfersBefore);
    // A is fresh for this test, so exactly one creation line means none of the refusals logged a
    // creation.
    EXPECT_EQ(countOf(a.log(), "Created transfer "), 1u);
}

// ---- What the transfer gets: defaults and the request's values ----

TEST_F(TransferCreationTest, ReturnedTransferCarriesDefaultsAndRequestedValues) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer a;
    ASSERT_TRUE(startSender(a));
    TempDir files;
    const auto root = makeTree(files, "src", {{"one.txt", "one"}});
    auto owner = a.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string d = createDestination(*owner);
    const std::string m = createManifest(*owner, root.string(), "dst");
    ASSERT_FALSE(m.empty());

    // Nothing optional given: the destination's initial defaults.
    Answer answer = owner->call("send.createTransfer", ids(d, m));
    ASSERT_TRUE(answer.success) << answer.text;
    {
        const q7::JsonNode& t = answer.returned();
        // Transfer ids are 32 characters long.
        EXPECT_EQ(t["transferId"].text().size(), 32u);
        EXPECT_EQ(t["destinationId"].text(), d);
        EXPECT_EQ(t["manifestId"].text(), m);
        EXPECT_EQ(t["destinationPath"].text(), "");
        EXPECT_EQ(t["overwriteMode"].uintValue(), 4u);
        EXPECT_EQ(t["priority"].uintValue(), 100u);
        EXPECT_EQ(t["priorityLane"].text(), "normal");
        EXPECT_EQ(t["minCipher"].uintValue(), 2u);
        EXPECT_EQ(t["checkpointFrequencySeconds"].uintValue(), 120u);
        // With no rate given and none on the destination, the answer's sendRateMax is null.
        EXPECT_TRUE(t["sendRateMax"].isNull()) << answer.text;
        EXPECT_EQ(t["timeoutSeconds"].doubleValue(), 0.0);
        EXPECT_EQ(t["owner"].text(), sAccounts.owner.name);
        EXPECT_EQ(t["userData"].size(), 0u);
    }

    // Each overwrite mode is kept as asked (the in-place ones with flags
    // that allow it).
    for (uint32_t mode = 0; mode <= 5; ++mode) {
        answer = owner->call("send.createTransfer", ids(d, m, R"("overwriteMode":)" + std::to_string(mode)));
        ASSERT_TRUE(answer.success) << mode << ": " << answer.text;
        EXPECT_EQ(answer.returned()["overwriteMode"].uintValue(), mode);
    }
    // Part files accept every flag value.
    for (uint32_t flags : {0u, 8u, 12u, 31u}) {
        // Mode 3 writes through part files, so flags 8 and 12, which are refused in place, are
        // accepted here.
        answer = owner->call("send.createTransfer",
                             ids(d, m, R"("overwriteMode":3,"transferFlags":)" + std::to_string(flags)));
        EXPECT_TRUE(answer.success) << flags << ": " << answer.text;
    }

    // Values of the request replace the defaults.
    answer = owner->call("send.createTransfer",
                         ids(d, m,
                             R"("destinationPath":"/landing/zone","priority":7,"minCipher":3,)"
                             R"("checkpointFrequencySeconds":30,"fileTimeResolutionMicroseconds":5,)"
                             R"("timeoutSeconds":1.5,"sendRateMax":2000,"userData":{"job":"nightly"},)"
                             R"("userName":"someone","password":"x","token":"")"));
    // The same request also carries userName, password and an empty token; the password must not
    // appear in the answer checked below.
    ASSERT_TRUE(answer.success) << answer.text;
    {
        const q7::JsonNode& t = answer.returned();
        EXPECT_EQ(t["destinationPath"].text(), "/landing/zone");
        EXPECT_EQ(t["priority"].uintValue(), 7u);
        EXPECT_EQ(t["minCipher"].uintValue(), 3u);
        EXPECT_EQ(t["checkpointFrequencySeconds"].uintValue(), 30u);
        EXPECT_EQ(t["fileTimeResolutionMicroseconds"].uintValue(), 5u);
        EXPECT_DOUBLE_EQ(t["timeoutSeconds"].doubleValue(), 1.5);
        EXPECT_DOUBLE_EQ(t["sendRateMax"].doubleValue(), 2000.0);
        EXPECT_EQ(t["userData"]["job"].text(), "nightly");
        // The remote user name is shown to the transfer's owner.
        EXPECT_EQ(t["transferOwner"].text(), "someone");
    }

    // Rates and time-outs at their edges. The answer shows the sender's
    // view of the rate (a limit of 0 is raised to the sender's floor); the
    // saved description keeps what was stored.
    const struct {
        const char* parameters;
        double storedRateKbps;
        double timeoutSeconds;
    } edges[] = {
        {R"("sendRateMax":-5)", -1, 0},
        {R"("sendRateMax":0)", 0, 0},
        {R"("sendRateMax":-0.5)", -1, 0},
        {R"("timeoutSeconds":-3)", -1, 0},
        {R"("timeoutSeconds":1e300)", -1, 18446744073709.551615},
    };
    for (const auto& edge : edges) {
        SCOPED_TRACE(edge.parameters);
        answer = owner->call("send.createTransfer", ids(d, m, edge.parameters));
        ASSERT_TRUE(answer.success) << answer.text;
        const q7::JsonNode& t = answer.returned();
        EXPECT_EQ(t["sendRateMax"].isNull(), edge.storedRateKbps < 0) << answer.text;
        EXPECT_DOUBLE_EQ(t["timeoutSeconds"].doubleValue(), edge.timeoutSeconds);
        // The stored rate is read from the saved file rather than from the answer, because the
        // answer shows the sender's adjusted view of the rate.
        const std::string saved = savedTransfer(a, t["transferId"].text());
        q7::JsonReader reader(false);
        ASSERT_TRUE(reader.loadString(saved, q7::JsonReader::Silent)) << saved;
        const q7::JsonNode& info = reader.document()["transferInfo"];
        EXPECT_DOUBLE_EQ(info["transferConfiguration"]["sendRateMax"].doubleValue(), edge.storedRateKbps) << saved;
    }
    // Checkpoints switched off read back as none.
    answer = owner->call("send.createTransfer", ids(d, m, R"("checkpointFrequencySeconds":0)"));
    // A checkpoint frequency of 0 is not echoed back as 0 but as null.
    EXPECT_TRUE(answer.returned()["checkpointFrequencySeconds"].isNull()) << answer.text;
}

// The destination's own defaults are the starting point, and the in-place
// check looks at the combined values.
TEST_F(TransferCreationTest, DestinationDefaultsFeedTheTransferAndItsChecks) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer a;
    ASSERT_TRUE(startSender(a));
    TempDir files;
    const auto root = makeTree(files, "src", {{"one.txt", "one"}});
    auto owner = a.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string d = createDestination(*owner);
    const std::string m = createManifest(*owner, root.string(), "dst");

    // The destination's defaults on their own ask for an in-place mode (2) together with flag 8.
    // That combination is refused, which shows the in-place check runs on the merged values.
    Answer answer = owner->call("send.updateTransferDefaults",
                                R"({"destinationId":")" + d +
                                    R"(","overwriteMode":2,"transferFlags":8,"priority":9,"minCipher":1,)"
                                    R"("checkpointFrequencySeconds":45,"sendRateMax":800})");
    ASSERT_TRUE(answer.success) << answer.text;
    answer = owner->call("send.createTransfer", ids(d, m));
    // The request names no flags, so the refusal can only come from the defaults.
    EXPECT_EQ(answer.message, "Cannot write only newer files when writing in-place.");
    EXPECT_EQ(answer.errorType, "InvalidParameter");
    // The request's flags replace the default ones.
    answer = owner->call("send.createTransfer", ids(d, m, R"("transferFlags":3)"));
    ASSERT_TRUE(answer.success) << answer.text;
    const q7::JsonNode& t = answer.returned();
    // Every value not given in the request (mode 2, priority 9, cipher 1, checkpoints 45 and rate
    // 800) comes from the destination's defaults.
    EXPECT_EQ(t["overwriteMode"].uintValue(), 2u);
    EXPECT_EQ(t["priority"].uintValue(), 9u);
    EXPECT_EQ(t["minCipher"].uintValue(), 1u);
    EXPECT_EQ(t["checkpointFrequencySeconds"].uintValue(), 45u);
    EXPECT_DOUBLE_EQ(t["sendRateMax"].doubleValue(), 800.0) << answer.text;
}

// ---- The manifest reference ----

TEST_F(TransferCreationTest, ManifestStillScanningIsRefusedAndKeepsNoReference) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer a;
    ASSERT_TRUE(startSender(a));
    TempDir files;
    // Large enough that its scan is still running when the second
    // connection asks, small enough to make quickly.
    std::map<std::string, std::string> many;
    // 30000 empty files make the scan slow enough to still be running when the other connection
    // asks, while costing little disk.
    for (int i = 0; i < 30000; ++i) many["f" + std::to_string(i)] = "";
    const auto big = makeTree(files, "big", many);
    const auto small = makeTree(files, "small", {{"one.txt", "one"}});
    auto scanner = a.connect(Role::Owner);
    // Both connections belong to the owner. Because the manifest is created on one and used on the
    // other, the request really overlaps the running scan.
    auto creator = a.connect(Role::Owner);
    ASSERT_TRUE(scanner);
    ASSERT_TRUE(creator);
    const std::string d = createDestination(*creator);

    // The request is sent directly, not through createManifest, so the test does not wait for the
    // scan to finish.
    const Answer requested =
        scanner->call("send.createManifest", R"({"fileMappings":{)" + quoted(big.string()) + R"(:"dst"}})");
    ASSERT_TRUE(requested.success) << requested.text;
    const std::string pending = requested.returned()["manifestId"].text();
    const Answer refused = creator->call("send.createTransfer", ids(d, pending));
    EXPECT_EQ(refused.message, "Manifest " + pending + " has not been successfully processed: in progress.");
    EXPECT_EQ(refused.errorType, "OperationFailed");
    // The scan is allowed to end, so the manifest is complete before the listing checks below.
    const Answer finished = scanner->call("send.waitForManifest", R"({"manifestId":")" + pending + "\"}");
    ASSERT_EQ(finished.returned()["status"].text(), "complete") << finished.text;

    // The store lists the manifests that transfers hold. A transfer of
    // another manifest makes it save; the refused one is not held.
    const std::string held = createManifest(*creator, small.string(), "dst");
    const Answer created = creator->call("send.createTransfer", ids(d, held));
    ASSERT_TRUE(created.success) << created.text;
    const auto listing = a.stateDir() / "manifests" / "manifests.json";
    // The listing is written only after a transfer holds a manifest. Once "held" appears in it,
    // that save has happened, so the absence of "pending" can be trusted.
    EXPECT_TRUE(tw::test::waitFor([&] { return readFile(listing).find(held) != std::string::npos; }))
        << readFile(listing);
    EXPECT_EQ(readFile(listing).find(pending), std::string::npos) << readFile(listing);
    // The finished manifest is deleted, to leave nothing held.
    EXPECT_TRUE(scanner->call("send.deleteManifest", R"({"manifestId":")" + pending + "\"}").success);
}

// ---- Set size ----

TEST_F(TransferCreationTest, BlockLimitSplitsTheTransferIntoSmallSets) {
    TW_REQUIRE_ETC_SANDBOX();
    TempDir files;
    // Three 2000-byte files, 6000 bytes in all.
    const std::string block(2000, 'x');
    const auto root = makeTree(files, "src", {{"a", block}, {"b", block}, {"c", block}});
    // Each call starts its own A with the given options. It returns 0 on any failure, so the
    // expectations below fail rather than pass by chance.
    auto setsOf = [&](std::vector<std::string> extra) -> size_t {
        MethodServer a;
        if (!startSender(a, extra)) return 0;
        auto owner = a.connect(Role::Owner);
        if (!owner) return 0;
        const std::string d = createDestination(*owner);
        const std::string m = createManifest(*owner, root.string(), "dst");
        const Answer created = owner->call("send.createTransfer", ids(d, m, R"("checkpointFrequencySeconds":0)"));
        EXPECT_TRUE(created.success) << created.text;
        q7::JsonReader reader(false);
        if (!reader.loadString(savedTransfer(a, created.returned()["transferId"].text()), q7::JsonReader::Silent))
            return 0;
        // The number of entries under "manifests" in the saved state is the number of sets the
        // transfer was split into.
        return static_cast<size_t>(reader.document()["manifests"].size());
    };
    // 256-byte blocks, ten to a set: the 6,000 bytes need three sets at
    // least; without the limit one set takes them all.
    EXPECT_GE(setsOf({"--debug-max-blocks-per-transfer", "10"}), 3u);
    EXPECT_EQ(setsOf({}), 1u);
}

// ---- Log lines ----

TEST_F(TransferCreationTest, TransferLogFileListsTheCreationAndEveryFile) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer a;
    ASSERT_TRUE(startSender(a));
    TempDir files;
    // Three files with different sizes, so that three numbered "File" lines are expected.
    const auto root = makeTree(files, "src", {{"a.txt", "a"}, {"b.txt", "bb"}, {"c.txt", "ccc"}});
    auto owner = a.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string d = createDestination(*owner);
    const std::string m = createManifest(*owner, root.string(), "dst");

    // Only this request asks for a transfer log through userData; it also sets priority 9 and
    // flags 1, which appear in its creation line.
    const Answer logged = owner->call(
        "send.createTransfer", ids(d, m, R"("userData":{"transferLog":"yes"},"priority":9,"transferFlags":1)"));
    ASSERT_TRUE(logged.success) << logged.text;
    const Answer quiet = owner->call("send.createTransfer", ids(d, m));
    ASSERT_TRUE(quiet.success) << quiet.text;
    const std::string id = logged.returned()["transferId"].text();
    const std::string quietId = quiet.returned()["transferId"].text();

    // The expected line for the logged transfer. The quiet one shows the defaults instead: lane
    // "normal" at priority 100, flags 3 and 120 s checkpoints.
    const std::string created = "Created transfer " + id + " to " + d + " by user " + sAccounts.owner.name +
                                "; priority: normal@9; flags: 1; checkpoints: 120s";
    const std::string createdQuiet = "Created transfer " + quietId + " to " + d + " by user " +
                                     sAccounts.owner.name + "; priority: normal@100; flags: 3; checkpoints: 120s";
    // The test waits for the second creation's line, then checks the first without waiting, which
    // relies on the lines being written in creation order.
    EXPECT_TRUE(tw::test::waitFor([&] { return a.log().find(createdQuiet) != std::string::npos; })) << a.log();
    EXPECT_NE(a.log().find(created), std::string::npos);
    // The audit record names the transfer made.
    EXPECT_TRUE(tw::test::waitFor([&] { return a.log().find("send transfer created (" + id + ")") != std::string::npos; }))
        << a.log();

    // The file of the transfer that asked for one: the creation line, then
    // one line per file numbered from 1, in the manifest's file order.
    const boost::filesystem::path logDir = a.dir() / "transferlogs" / q7::timeStampString(q7::kTimeStampDate, nullptr);
    const std::string text = readFile(logDir / ("transfer_log_" + id + ".txt"));
    const size_t createdAt = text.find(created);
    EXPECT_NE(createdAt, std::string::npos) << text;
    std::vector<std::string> sources;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) sources.push_back((root / name).string());
    std::vector<size_t> positions;
    std::set<std::string> seen;
    // For each number, the first occurrence of "File N: " is taken, and the text up to the line
    // end is split at " -> " into source and destination.
    for (int number = 1; number <= 3; ++number) {
        const std::string prefix = "File " + std::to_string(number) + ": ";
        const size_t at = text.find(prefix);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_GT(at, createdAt);
        positions.push_back(at);
        const std::string line = text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
        const size_t arrow = line.find(" -> ");
        ASSERT_NE(arrow, std::string::npos) << line;
        seen.insert(line.substr(0, arrow));
        // Each destination starts with "dst", the mapping's target.
        EXPECT_EQ(line.substr(arrow + 4).rfind("dst", 0), 0u) << line;
    }
    // Ascending positions mean the lines are numbered in the order they were written.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    // The set of sources must match exactly: each source file appears once and nothing else does.
    EXPECT_EQ(seen, std::set<std::string>(sources.begin(), sources.end()));
    EXPECT_EQ(text.find("File 4: "), std::string::npos) << text;
    // Only that transfer got a file; the lines of files go to no log of the
    // other.
    EXPECT_FALSE(boost::filesystem::exists(logDir / ("transfer_log_" + quietId + ".txt")));
    // A's main log holds a single "File 1: " line, so the per-file lines were written for the
    // logged transfer only.
    EXPECT_EQ(countOf(a.log(), "File 1: "), 1u);
}

// ---- The password ----

TEST_F(TransferCreationTest, PasswordReachesNoLogAndNoStateFileInClear) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer a;
    TempDir triggers;
    // The dump file lies in the trigger directory, next to the script that appends to it.
    const std::string dump = (triggers / "on.send.createTransfer.args").string();
    {
        // A trigger of the method writes down every argument it is given.
        triggers.write("on.send.createTransfer",
                       "#!/bin/sh\n{ echo CALL; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> " + dump + "\n",
                       0755);
        ::chmod(triggers.path().c_str(), 0755);
    }
    // The trigger directory and --trigger-on-api are passed so that the API call runs the script.
    ASSERT_TRUE(startSender(a, {"--trigger-dir", triggers.path().string(), "--trigger-on-api"}));
    TempDir files;
    const auto root = makeTree(files, "src", {{"a.txt", "a"}});
    auto owner = a.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string d = createDestination(*owner);
    const std::string m = createManifest(*owner, root.string(), "dst");
    // The request's credentials as a JSON fragment, reused for both the successful request and the
    // refused one.
    const std::string credentials = std::string(R"("userName":"far","password":")") + kPassword + "\"";
    const Answer created =
        owner->call("send.createTransfer", ids(d, m, credentials + R"(,"userData":{"transferLog":"1"})"));
    ASSERT_TRUE(created.success) << created.text;
    // A refused one too: its request reaches the audit and the trigger.
    const Answer refused =
        owner->call("send.createTransfer", ids(d, m, credentials + R"(,"overwriteMode":2,"transferFlags":8)"));
    EXPECT_FALSE(refused.success);

    const std::string file = created.returned()["transferId"].text() + ".json";
    // The test waits for the state file and for two trigger runs before searching, so the search
    // covers what both requests produced.
    ASSERT_TRUE(tw::test::waitFor([&] { return transferFiles(a).count(file) == 1; }));
    EXPECT_TRUE(tw::test::waitFor([&] { return countOf(readFile(dump), "CALL") >= 2; }))
        << readFile(dump);

    // The main log, the trigger arguments, the state files and the transfer logs are searched for
    // the password.
    EXPECT_EQ(a.log().find(kPassword), std::string::npos);
    EXPECT_EQ(readFile(dump).find(kPassword), std::string::npos) << readFile(dump);
    size_t filesRead = 0;
    for (const boost::filesystem::path& dir : {a.stateDir(), a.dir() / "transferlogs"}) {
        for (const boost::filesystem::path& path : regularFilesUnder(dir)) {
            ++filesRead;
            EXPECT_EQ(readFile(path).find(kPassword), std::string::npos) << path;
        }
    }
    // At least three files must have been read, so that the search could not pass over an empty
    // directory.
    EXPECT_GE(filesRead, 3u);
}

// ---- The road on: B receives what the created transfer names ----

TEST_F(TransferCreationTest, CreatedTransferDeliversTheFilesToTheRemoteUser) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer a;
    ASSERT_TRUE(startSender(a));
    TempDir files;
    // 300000 bytes, large enough that the file is not trivially small.
    const std::string big(300000, 'z');
    const auto root = makeTree(files, "src", {{"small.txt", "hello"}, {"big.bin", big}});
    // The landing directory belongs to the receiving account.
    TempDir landing;
    ::chmod(landing.path().c_str(), 0755);
    // The inbox is owned by the receiving account; passing -1 as the group leaves the group
    // unchanged.
    const boost::filesystem::path inbox = landing / "inbox";
    boost::filesystem::create_directories(inbox);
    ASSERT_EQ(::chown(inbox.c_str(), sAccounts.recv.uid, static_cast<gid_t>(-1)), 0);

    auto owner = a.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string d = createDestination(*owner);
    // The manifest maps the tree to "tree", so the files arrive under inbox/tree.
    const std::string m = createManifest(*owner, root.string(), "tree");
    const Answer created = owner->call(
        "send.createTransfer",
        ids(d, m,
            R"("destinationPath":")" + inbox.string() + R"(","userName":")" + sAccounts.recv.name +
                R"(","password":")" + sAccounts.recv.password + "\""));
    ASSERT_TRUE(created.success) << created.text;

    const boost::filesystem::path arrived = inbox / "tree";
    EXPECT_TRUE(tw::test::waitFor(
        [&] { return readFile(arrived / "small.txt") == "hello" && readFile(arrived / "big.bin") == big; }, 60000))
        << a.log() << receiver().log();
    // The owner of the received file shows that B wrote it as the remote user named in the
    // request.
    struct stat info{};
    ASSERT_EQ(::stat((arrived / "big.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, sAccounts.recv.uid);
    // The remote password travelled inside the transfer, not into a log.
    EXPECT_EQ(a.log().find(sAccounts.recv.password), std::string::npos);
    EXPECT_EQ(receiver().log().find(sAccounts.recv.password), std::string::npos);
    // The state files of both servers are searched for the remote password.
    for (const MethodServer* server : {&a, &receiver()}) {
        for (const boost::filesystem::path& path : regularFilesUnder(server->stateDir()))
            EXPECT_EQ(readFile(path).find(sAccounts.recv.password), std::string::npos) << path;
    }
}

// ---- A client that goes away ----

TEST_F(TransferCreationTest, ClientClosingWhileWaitingLeavesServerUpAndTransferMade) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer a;
    ASSERT_TRUE(startSender(a));
    TempDir files;
    std::map<std::string, std::string> many;
    // 2000 small files give the creation some work to do after the client has left.
    for (int i = 0; i < 2000; ++i) many["f" + std::to_string(i)] = "data";
    const auto root = makeTree(files, "src", many);
    auto owner = a.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string d = createDestination(*owner);
    const std::string m = createManifest(*owner, root.string(), "dst");
    // The transfer files present before the departing request, so that exactly one new file can be
    // detected.
    const auto before = transferFiles(a);

    {
        // A separate connection sends the raw request and closes without reading the answer.
        auto leaving = a.connectAs(sAccounts.owner);
        ASSERT_TRUE(leaving);
        ASSERT_TRUE(leaving->send(tw::test::requestText("send.createTransfer", ids(d, m))));
        leaving->close();
    }
    // The work runs to its end: a new transfer is saved.
    EXPECT_TRUE(tw::test::waitFor([&] { return transferFiles(a).size() == before.size() + 1; }, 30000));
    EXPECT_TRUE(a.process().running());
    // The server still answers on the owner's other connection.
    const Answer again = owner->call("send.createTransfer", ids(d, m));
    EXPECT_TRUE(again.success) << again.text;
    // Stopping A must give 0.
    EXPECT_EQ(a.stop(), 0);
}

} // namespace
