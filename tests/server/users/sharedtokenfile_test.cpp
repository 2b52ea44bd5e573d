// tokens.json: what a restart in a new process brings back, the file as an
// independent Python reader sees it (sealed values, hashes, sessions, member
// order), the read rules of hand-written files, failed loads kept aside,
// and a save racing many threads.
//
// The shared-folder index is process-wide, so a restart is a new process:
// the test binary runs itself again with the disabled child test below,
// which loads the same state directory and writes what it finds.
#include "server/users/sharedtokenmanager.h"

#include "server/runtime/atrest.h"
#include "tests/server/users/sharedtoken_accounts.h"
#include "tests/support/AtRestConstants.h"
#include "tests/support/TestSupport.h"
#include "tests/support/CryptoOracle.h"

#include "arch/Base64.h"
#include "arch/Debug.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::SharedTokenManager;
using kz::SharedTokenSessionId;
using TokenInfo = SharedTokenManager::TokenInfo;
using namespace tw::test::tokens;
namespace fs = boost::filesystem;

// 64 bytes: the at-rest secret of parent and child.
const std::string kSecretBytes(
    "\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb"
    "\xcc\xdd\xee\xff\x00\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78\x87\x96\xa5\xb4\xc3\xd2\xe1\xf0\x13\x57\x9b\xdf\x24\x68"
    "\xac\xe0\x31\x75\xb9\xfd\x42\x86\xca\x0e",
    64);
// The built-in constant and label are also handed to the Python oracle, which needs the same
// values to open sealed fields.
const std::string& kBuiltInConstant = tw::test::kAtRestBuiltInConstant;
const std::string& kLabel = tw::test::kAtRestLabel;
// Set only in the child process; its value is the test's temp directory, holding the state, the
// probes and the child's dump.
const char kChildDirVariable[] = "TW_TOKEN_CHILD_DIR";

// Encodes raw bytes as base64 text, the form the at-rest secret and the session key take.
std::string b64(const std::string& bytes) {
    std::string out;
    q7::base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
    return out;
}

// The child is told apart from the parent only by this variable, which loadInNewProcess sets
// before re-executing the binary.
bool isChild() { return std::getenv(kChildDirVariable) != nullptr; }

// Installed once per process before any test: the first step sets the at-rest secret so parent and
// child seal and unseal alike, the second makes the accounts, which in the child already exist in
// /etc so only their ids are looked up.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment(
    [] { kz::setAtRestSecret(b64(kSecretBytes)); }, [] { return setUpAccounts("twtkf", isChild()); }));

std::string hex(const uint8_t* data, size_t n) { return tw::test::oracleHex(data, n); }

// Everything the registry holds, as its wrangler reads it, plus the
// answers to the probes: a password check per token, a session check,
// whether a folder is shared.
struct Probes {
    // Each password probe calls findAndValidateToken; an empty password is the one a token without
    // a password takes.
    std::vector<std::pair<std::string, std::string>> passwords; // token, password
    // Each session probe asks validateSession whether that session belongs to that token.
    std::vector<std::pair<std::string, std::string>> sessions;  // token, session
    // Paths asked of the process-wide shared-folder index.
    std::vector<std::string> folders;
};

// Builds text that both processes must produce byte for byte: ids are sorted so registry order
// cannot matter, every token is read through the wrangler account, and hash and salt print as 32
// bytes of hex each.
std::string dumpRegistry(SharedTokenManager& manager, const Probes& probes) {
    std::ostringstream out;
    const UserPtr wrangler = wranglerUser();
    std::vector<std::string> ids;
    EXPECT_TRUE(manager.getTokens(wrangler, ids).success());
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
        TokenInfo t;
        // findToken is asked for one kind at a time, so each id is tried as a download token and
        // then as an API token; a token found by neither shows as unreadable.
        if (!manager.findToken(wrangler, id, SharedTokenManager::Download, t).success() &&
            !manager.findToken(wrangler, id, SharedTokenManager::API, t).success()) {
            out << id << " unreadable\n";
            continue;
        }
        // Permissions go out in hex and the stream is set back to decimal before the next number.
        out << "token " << t.token << " type=" << t.type << " owner=" << t.owner << "(" << t.ownerUserId
            << ") ownerSession=" << t.ownerTokenSessionId.token << "/" << t.ownerTokenSessionId.session
            << " protected=" << t.passwordProtected << " hash=" << hex(t.passwordHash.data(), 32)
            << " salt=" << hex(t.passwordSalt.data(), 32) << " method=" << t.passwordHashMethod
            << " manifest=" << t.manifestId << " count=" << t.downloadCount << "/" << t.downloadLimit
            << " path=" << t.path << " shared=" << t.sharedFolder << " sandboxed=" << t.sandboxed << " perms=0x"
            << std::hex << t.permissions << std::dec << " expiry=" << t.expiryTime << " created=" << t.creationTime
            << " description=" << t.description << " userData=";
        for (const auto& [k, v] : t.userData) out << k << ":" << v << ",";
        out << "\n";
    }
    for (const auto& [token, password] : probes.passwords) {
        TokenInfo t;
        const kz::Response r = manager.findAndValidateToken(token, password, t);
        // A refusal records the manager's message, so a wrong password must give the same text in
        // both processes.
        out << "validate " << token << ": " << (r.success() ? "ok" : r.message()) << "\n";
    }
    for (const auto& [token, session] : probes.sessions)
        out << "session " << session << ": " << manager.validateSession(token, session) << "\n";
    for (const std::string& folder : probes.folders)
        out << "folder " << folder << ": " << SharedTokenManager::isSharedFolder(folder) << "\n";
    return out.str();
}

// One tab-separated line per probe, in the form readProbes parses back.
void writeProbes(const fs::path& file, const Probes& probes) {
    std::ofstream out(file.string());
    for (const auto& [t, p] : probes.passwords) out << "password\t" << t << "\t" << p << "\n";
    for (const auto& [t, s] : probes.sessions) out << "session\t" << t << "\t" << s << "\n";
    for (const std::string& f : probes.folders) out << "folder\t" << f << "\n";
}

Probes readProbes(const fs::path& file) {
    Probes probes;
    std::ifstream in(file.string());
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) fields.push_back(field);
        if (fields.size() == 2 && fields[0] == "folder") probes.folders.push_back(fields[1]);
        // That is why a password line with two fields still counts, with an empty password, while
        // folder and session lines need exactly two and three fields.
        if (fields.size() >= 2 && fields[0] == "password")
            probes.passwords.emplace_back(fields[1], fields.size() > 2 ? fields[2] : "");
        if (fields.size() == 3 && fields[0] == "session") probes.sessions.emplace_back(fields[1], fields[2]);
    }
    return probes;
}

// The child: loads the state directory in this fresh process and writes
// the registry, the probe answers and the manifest references it took.
TEST(TokenFileChild, DISABLED_LoadAndDump) {
    // Runs only when named with --gtest_also_run_disabled_tests; without the variable it fails at
    // once.
    const char* dir = std::getenv(kChildDirVariable);
    ASSERT_NE(dir, nullptr);
    SharedTokenManager manager;
    std::vector<std::string> references;
    // The callback collects each manifest id that loading references, one call per loaded download
    // token naming a manifest.
    ASSERT_TRUE(manager
                    .init({(fs::path(dir) / "state").string(), false, false},
                          [&](const std::string& id) { references.push_back(id); })
                    .success());
    // The parent wrote the probes, so the child asks the same questions of what it loaded.
    std::string text = dumpRegistry(manager, readProbes(fs::path(dir) / "probes"));
    std::sort(references.begin(), references.end());
    for (const std::string& id : references) text += "reference " + id + "\n";
    // Left for the parent, which reads it after the child exits.
    std::ofstream(fs::path(dir) / "child-dump") << text;
}

// Runs the child on dir and answers what it wrote.
std::string loadInNewProcess(const fs::path& dir) {
    // The child body re-executes this same test binary through /proc/self/exe, filtered to the
    // disabled child test; 127 comes back only if execl fails.
    const auto result = tw::test::runInChild([&]() -> int {
        ::setenv(kChildDirVariable, dir.c_str(), 1);
        ::execl("/proc/self/exe", "sharedtokenfile-child", "--gtest_also_run_disabled_tests",
                "--gtest_filter=TokenFileChild.DISABLED_LoadAndDump", static_cast<char*>(nullptr));
        return 127;
    }, 120000);
    // The child's output is shown when it did not exit with status 0, for example after a failed
    // assertion in the dump.
    EXPECT_TRUE(result.exited() && result.exitCode() == 0) << result.output;
    return tw::test::readFile(dir / "child-dump");
}

// Takes the ids by value and sorts them so the lines match the child's sorted reference lines.
std::string referencesOf(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    std::string text;
    for (const std::string& id : ids) text += "reference " + id + "\n";
    return text;
}

class TokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        // In the child only the dump test is meant to run, so fixture tests skip there.
        if (isChild()) GTEST_SKIP();
        TW_REQUIRE_ETC_SANDBOX();
        // Each test has its own temp directory, so the state directory starts empty.
        stateDir = (dir / "state").string();
        owner = plainUser(sOwner);
    }

    // The registry file the manager keeps under the state directory.
    fs::path file() const { return dir / "state" / "tokens" / "tokens.json"; }

    tw::test::TempDir dir;
    std::string stateDir;
    UserPtr owner;
};

TEST_F(TokenFile, RestartInANewProcessBringsEverythingBack) {
    Probes probes;
    std::string expected;
    std::vector<std::string> references;
    {
        // Scoped so this manager is gone before the child loads the same state directory.
        SharedTokenManager manager;
        ASSERT_TRUE(manager.init({stateDir, false, false}, nullptr).success());
        // A fresh directory: the subdirectory is made, nothing is written
        // until the first change.
        EXPECT_TRUE(fs::is_directory(dir / "state" / "tokens"));
        // Saving with nothing changed succeeds without creating the file.
        EXPECT_TRUE(manager.serializeData());
        EXPECT_FALSE(fs::exists(file()));

        TokenInfo locked, open, api, plainApi, byHolder;
        ASSERT_TRUE(manager.addDownloadToken(owner, "pw-1", "manifest-a", 3, 86400, "locked one", locked).success());
        ASSERT_TRUE(manager.addDownloadToken(owner, "", "manifest-b", 0, 0, "", open).success());
        ASSERT_TRUE(manager.addAPIToken(owner, "", "data:/shared", 0, "api", 0x41, api).success());
        // The plain user has no sandbox roots and names an absolute path inside the owner's root.
        ASSERT_TRUE(manager.addAPIToken(plainUser(sPlain), "", (sOwnerBase / "second").string(), 0, "", 1, plainApi)
                        .success());
        std::string s1, s2;
        ASSERT_TRUE(manager.createSession(locked.token, s1));
        ASSERT_TRUE(manager.createSession(open.token, s2));
        // A user logged in through the locked token and its session, as a holder of that download
        // link.
        const UserPtr holder = tokenUser(sOwner, locked.token, s1);
        ASSERT_TRUE(manager.startManifestDownload(holder, "manifest-a").success());
        ASSERT_TRUE(manager.startManifestDownload(holder, "manifest-a").success());
        // A token made by that holder records the holder's token and session as its owner session.
        ASSERT_TRUE(manager.addDownloadToken(holder, "", "manifest-a", 1, 0, "by holder", byHolder).success());
        TokenInfo out;
        ASSERT_TRUE(manager.updateUserData(owner, api.token, SharedTokenManager::API, "colour", "blue", out).success());
        ASSERT_TRUE(manager.updateUserData(owner, open.token, SharedTokenManager::Download, "a", "1", out).success());
        // Saved here and again after the update below, so the second save shows that an update by
        // itself is written.
        ASSERT_TRUE(manager.serializeData());
        // An update alone is saved too.
        const std::string description = "renamed";
        ASSERT_TRUE(manager.updateToken(owner, open.token, SharedTokenManager::Download, nullptr, &description)
                        .success());
        ASSERT_TRUE(manager.serializeData());

        struct stat info {};
        ASSERT_EQ(::stat(file().c_str(), &info), 0);
        // Only the owner may read or write the file; a mode readable by others makes a load fail.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        const std::string text = tw::test::readFile(file());
        // Token texts and owner sessions are stored sealed, so none appears as written.
        for (const TokenInfo* t : {&locked, &open, &api, &plainApi, &byHolder})
            EXPECT_EQ(text.find(t->token), std::string::npos) << "a token text in clear";
        EXPECT_EQ(text.find(s1), std::string::npos) << "an owner session in clear";

        // pw-2 is the wrong password for the locked token, so its refusal message is part of what
        // both processes must agree on.
        probes.passwords = {{locked.token, "pw-1"}, {locked.token, "pw-2"}, {open.token, ""}, {api.token, ""}};
        // The last pair offers the locked token's session for the open token; that answer must
        // match across processes too.
        probes.sessions = {{locked.token, s1}, {open.token, s2}, {open.token, s1}};
        // Whether the owner's folders count as shared, which the child can only learn from the API
        // tokens it loaded.
        probes.folders = {(sOwnerBase / "shared").string(), (sOwnerBase / "second").string(),
                          (sOwnerBase / "shared" / "sub").string()};
        // Taken while this manager still holds everything, before the block ends.
        expected = dumpRegistry(manager, probes);
        // One reference per download token with a manifest: locked and byHolder name manifest-a,
        // open names manifest-b.
        references = {"manifest-a", "manifest-a", "manifest-b"};
    }
    // Makes sure the parent itself accepts the owner session, so agreement with the child is more
    // than agreement on refusals.
    EXPECT_NE(expected.find("session " + probes.sessions[0].second + ": 1"), std::string::npos) << expected;
    writeProbes(dir / "probes", probes);
    const std::string loaded = loadInNewProcess(dir.path());
    // The child must see the same registry, the same probe answers and the same manifest
    // references.
    EXPECT_EQ(loaded, expected + referencesOf(references));
}

// An independent reader: Python's json (member order and the members of
// each kind), the at-rest oracle for sealed values, hashlib's PBKDF2 for
// the password hash and hmac for a session.
const char kOracle[] = R"PY(
import base64, hashlib, hmac, json, sys
sys.path.insert(0, sys.argv[1])
import crypto_oracle
doc = json.load(open(sys.argv[2]), object_pairs_hook=lambda pairs: pairs)
constant, secret, label = (bytes.fromhex(x) for x in sys.argv[3:6])
expect = json.load(open(sys.argv[6]))
def unseal(text):
    return crypto_oracle.atrest_decrypt(constant, secret, label, text).decode() if text else ""
root = dict(doc)
assert [k for k, _ in doc] == ["sessionKey", "tokens", "apitokens"], [k for k, _ in doc]
key = base64.b64decode(unseal(root["sessionKey"]))
assert len(key) == 32
common_head = ["type", "token", "owner", "ownerUserId", "ownerTokenSessionId", "passwordProtected"]
password = ["passwordHash", "passwordSalt", "passwordHashMethod"]
tail = ["expiryTime", "description", "userData", "creationTime"]
seen = {}
for kind, members in (("tokens", ["manifestId", "downloadCount", "downloadLimit"]),
                      ("apitokens", ["permissions", "path", "sandboxed", "sharedFolder"])):
    texts = []
    for pairs in root[kind]:
        t = dict(pairs)
        order = common_head + (password if t["passwordProtected"] else []) + members + tail
        assert [k for k, _ in pairs] == order, [k for k, _ in pairs]
        assert [k for k, _ in t["ownerTokenSessionId"]] == ["token", "session"]
        text = unseal(t["token"])
        texts.append(text)
        owner = dict(t["ownerTokenSessionId"])
        seen[text] = (t, unseal(owner["token"]), unseal(owner["session"]))
    assert texts == sorted(texts, key=lambda s: s.encode()), texts
for text, want in expect["tokens"].items():
    t, owner_token, owner_session = seen[text]
    assert t["type"] == want["type"], text
    assert [owner_token, owner_session] == want["ownerSession"], (owner_token, owner_session)
    if want.get("password"):
        salt = base64.b64decode(t["passwordSalt"])
        derived = hashlib.pbkdf2_hmac("sha256", want["password"].encode(), salt, 1000000, 32)
        assert hmac.compare_digest(derived, base64.b64decode(t["passwordHash"])), "hash " + text
for text, session in expect["sessions"]:
    raw = base64.b64decode(session)
    assert len(raw) == 42
    tag = hmac.new(key, text.encode() + raw[:10], hashlib.sha256).digest()
    assert hmac.compare_digest(tag, raw[10:]), "session " + text
assert len(seen) == len(expect["tokens"]), sorted(seen)
print("oracle ok")
)PY";

// The file is checked by the Python script kOracle, which shares no code with the manager.
TEST_F(TokenFile, AnIndependentReaderAgreesWithTheFile) {
    SharedTokenManager manager;
    ASSERT_TRUE(manager.init({stateDir, false, false}, nullptr).success());
    TokenInfo locked, api, byHolder;
    ASSERT_TRUE(manager.addDownloadToken(owner, "S3cret pw", "m", 0, 0, "", locked).success());
    ASSERT_TRUE(manager.addAPIToken(owner, "", "data:/shared", 0, "", 1, api).success());
    std::string session;
    ASSERT_TRUE(manager.createSession(locked.token, session));
    ASSERT_TRUE(manager.addDownloadToken(tokenUser(sOwner, locked.token, session), "", "m", 0, 0, "", byHolder)
                    .success());
    ASSERT_TRUE(manager.serializeData());

    // The script's expectation: each token's kind and owner session, a password only for the
    // protected one, and the session that must verify under the file's key; tokens the owner made
    // directly have an empty owner session.
    const std::string expect =
        "{\"tokens\": {\"" + locked.token + "\": {\"type\": 0, \"ownerSession\": [\"\", \"\"], \"password\": " +
        "\"S3cret pw\"}, \"" + api.token + "\": {\"type\": 1, \"ownerSession\": [\"\", \"\"]}, \"" +
        byHolder.token + "\": {\"type\": 0, \"ownerSession\": [\"" + locked.token + "\", \"" + session +
        "\"]}}, \"sessions\": [[\"" + locked.token + "\", \"" + session + "\"]]}";
    const fs::path expectFile = dir.write("expect.json", expect);
    const fs::path script = dir.write("oracle.py", kOracle);
    // Arguments follow the script's sys.argv order: support directory, registry file, constant,
    // secret and label in hex, then the expectation file; all output goes to a file shown on
    // failure.
    const std::string command = tw::test::pythonCommand() + " " + script.string() + " " + TW_TEST_SUPPORT_DIR + " " + file().string() +
                                " " + hex(reinterpret_cast<const uint8_t*>(kBuiltInConstant.data()), 64) + " " +
                                hex(reinterpret_cast<const uint8_t*>(kSecretBytes.data()), 64) + " " +
                                hex(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()) + " " +
                                expectFile.string() + " > " + (dir / "oracle.out").string() + " 2>&1";
    // Any failed assert in the script makes Python exit non-zero.
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << tw::test::readFile(dir / "oracle.out");
}

// Hand-written files for the read rules. Clear values are what older files
// hold; they are read and sealed by the next save.
const char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="; // bytes 0..31
const char kDownloadText[] = "ALPHABET.QUIZ.MONOLITH";
const char kAPIText[] = "ALPHABET-QUIZ-MONOLITH";

// A download token object with no type or ownerUserId; extra lands before the token member, and
// the manifest id is "mf-" plus the text length, so kDownloadText, 22 characters, gives "mf-22".
// The "unknown" member must be skipped by the loader.
std::string downloadObject(const std::string& text, const std::string& extra = "") {
    return "{" + extra + "\"token\": \"" + text + "\", \"owner\": \"" + sOwner.name +
           "\", \"passwordProtected\": false, \"manifestId\": \"mf-" + std::to_string(text.size()) +
           "\", \"downloadCount\": 1, \"downloadLimit\": 4, \"permissions\": 5, \"expiryTime\": 0, "
           "\"description\": \"d\", \"creationTime\": 7, \"unknown\": [1]}";
}

// An API token object with an explicit type, owner id 77 and the largest 64-bit number as
// permissions.
std::string apiObject(const std::string& text) {
    return "{\"type\": 1, \"token\": \"" + text + "\", \"owner\": \"" + sOwner.name +
           "\", \"ownerUserId\": 77, \"passwordProtected\": false, \"permissions\": 18446744073709551615, "
           "\"path\": \"data:/shared\", \"sandboxed\": true, \"expiryTime\": 0, \"description\": \"\", "
           "\"creationTime\": 1}";
}

TEST_F(TokenFile, ReadRulesOfOlderAndHandWrittenFiles) {
    fs::create_directories(file().parent_path());
    // Each list holds one object of the wrong kind: an API object under tokens, and a download
    // object with type 0 under apitokens.
    const std::string document = std::string("{\"sessionKey\": \"") + kKey + "\", \"tokens\": [" +
                                 downloadObject(kDownloadText) + ", " + apiObject("OTHERONE-QUIZ-MONOLITH") +
                                 "], \"apitokens\": [" + apiObject(kAPIText) + ", " +
                                 downloadObject("MISPLACED.QUIZ.MONOLITH", "\"type\": 0, ") + "]}";
    // Mode 0600, since a file others can read is refused.
    dir.write("state/tokens/tokens.json", document, 0600);

    std::vector<std::string> references;
    std::string oldSession;
    {
        SharedTokenManager manager;
        ASSERT_TRUE(manager
                        .init({stateDir, false, false},
                              [&](const std::string& id) { references.push_back(id); })
                        .success());
        // Only the download token in its own list is loaded, so just its manifest is referenced.
        EXPECT_EQ(references, (std::vector<std::string>{"mf-22"}));
        std::vector<std::string> ids;
        ASSERT_TRUE(manager.getTokens(wranglerUser(), ids).success());
        std::sort(ids.begin(), ids.end());
        // Both wrong-kind objects are dropped, not moved to the other list.
        EXPECT_EQ(ids, (std::vector<std::string>{kAPIText, kDownloadText}));
        TokenInfo t;
        ASSERT_TRUE(manager.findToken(owner, kDownloadText, SharedTokenManager::Download, t).success());
        EXPECT_EQ(t.type, SharedTokenManager::Download); // no "type": a download token
        EXPECT_EQ(t.ownerUserId, sOwner.uid);            // from the owner's name
        EXPECT_EQ(t.permissions, 0x3801fe40ull);         // whatever the file says
        EXPECT_EQ(t.downloadCount, 1u);
        EXPECT_EQ(t.downloadLimit, 4u);
        ASSERT_TRUE(manager.findToken(wranglerUser(), kAPIText, SharedTokenManager::API, t).success());
        EXPECT_EQ(t.ownerUserId, 77u);
        // The file's all-ones number is not kept as written.
        EXPECT_EQ(t.permissions, 0x5fffffffffffffffull);
        // The file has no sharedFolder member, and loading does not derive one from path.
        EXPECT_EQ(t.sharedFolder, "");

        // The clear key is the key: a session made with it now.
        ASSERT_TRUE(manager.createSession(kDownloadText, oldSession));
        // The clear secrets are sealed by the next save, without a change.
        ASSERT_TRUE(manager.serializeData());
    }
    const std::string saved = tw::test::readFile(file());
    for (const char* clear : {kKey, kDownloadText, kAPIText})
        EXPECT_EQ(saved.find(clear), std::string::npos) << clear << " still in clear";
    // The dropped object is not written back either.
    EXPECT_EQ(saved.find("MISPLACED"), std::string::npos);

    // The sealed file reads back to the same key and tokens.
    SharedTokenManager again;
    ASSERT_TRUE(again.init({stateDir, false, false}, nullptr).success());
    // A session made before sealing still validates, so the sealed key is the same key.
    EXPECT_TRUE(again.validateSession(kDownloadText, oldSession));
    TokenInfo t;
    EXPECT_TRUE(again.findAndValidateToken(kAPIText, "", t).success());
    // Both tokens read back from their sealed texts.
    EXPECT_TRUE(again.findAndValidateToken(kDownloadText, "", t).success());
}

// Files that fail to load: the error line, the file moved aside before any
// save can replace it, what the registry keeps.
TEST_F(TokenFile, FailedLoadsAreLoggedAndKeptAside) {
    // A tokens member holding only the one download token, reused by several cases.
    const std::string token = std::string("\"tokens\": [") + downloadObject(kDownloadText) + "]";
    struct Case {
        const char* label;
        std::string text;
        int mode;
        const char* status;
        bool keyKept;      // the file's key is in use afterwards
        bool tokenLoaded;  // kDownloadText is registered
    };
    const std::vector<Case> cases = {
        {"no tokens member", std::string("{\"sessionKey\": \"") + kKey + "\", \"apitokens\": []}", 0600,
         "data is incomplete or cannot be parsed", true, false},
        {"apitokens is a string", std::string("{\"sessionKey\": \"") + kKey + "\", " + token + ", \"apitokens\": \"x\"}",
         0600, "data is incomplete or cannot be parsed", true, false},
        {"a value that is neither sealed nor clear",
         std::string("{\"sessionKey\": \"") + kKey + "\", \"tokens\": [" + downloadObject(kDownloadText) + ", " +
             downloadObject("not a token") + "]}",
         0600, "data is incomplete or cannot be parsed", true, true},
        {"a bad password hash",
         std::string("{\"sessionKey\": \"") + kKey + "\", \"tokens\": [" + downloadObject(kDownloadText) + ", " +
             "{\"token\": \"SECONDONE.QUIZ.MONOLITH\", \"owner\": \"x\", \"passwordProtected\": true, "
             "\"passwordHash\": \"AAAA\", \"passwordSalt\": \"AAAA\", \"passwordHashMethod\": 0}]}",
         0600, "data is incomplete or cannot be parsed", true, true},
        {"not JSON", "{\"sessionKey\": ", 0600, "data is incomplete or cannot be parsed", false, false},
        {"readable by others", std::string("{\"sessionKey\": \"") + kKey + "\", " + token + "}", 0644,
         "invalid permissions", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty state directory, so only that case's file is there.
        fs::remove_all(dir / "state");
        fs::create_directories(file().parent_path());
        dir.write("state/tokens/tokens.json", c.text, c.mode);
        // Collects error-level log lines written while the manager loads.
        tw::test::DebugCapture capture(q7::Debug::ERROR);
        SharedTokenManager manager;
        // A failed load does not fail init; the manager carries on with what it kept.
        ASSERT_TRUE(manager.init({stateDir, false, false}, nullptr).success());
        const std::vector<std::string> lines = capture.texts();
        // At least the failure line and the line naming where the file went.
        ASSERT_GE(lines.size(), 2u);
        const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Failed to load shared tokens: ") != std::string::npos;
        });
        ASSERT_NE(failed, lines.end());
        EXPECT_NE(failed->find(c.status), std::string::npos) << *failed;
        // No log line may carry the token text, even though it sat in the failing file.
        for (const std::string& line : lines) EXPECT_EQ(line.find(kDownloadText), std::string::npos) << line;

        // Moved aside once, with the original bytes, and named in a line
        // after the failure line.
        EXPECT_FALSE(fs::exists(file()));
        std::vector<fs::path> aside;
        // After the move the kept-aside file is the only entry in the tokens directory.
        for (fs::directory_iterator it(file().parent_path()), end; it != end; ++it) aside.push_back(it->path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].filename().string().rfind("tokens.json.unloaded-", 0), 0u) << aside[0];
        EXPECT_EQ(tw::test::readFile(aside[0]), c.text);
        EXPECT_TRUE(std::any_of(failed + 1, lines.end(), [&](const std::string& l) {
            return l.find(aside[0].string()) != std::string::npos;
        }));

        TokenInfo t;
        // The token stays registered only in the two cases whose fault is a later object of the
        // same list; a malformed member or document loses it.
        EXPECT_EQ(manager.findAndValidateToken(kDownloadText, "", t).success(), c.tokenLoaded);
        // Whatever was read, the key is never all zero: a session made with
        // the zero key is refused.
        std::string zeroSession;
        {
            SharedTokenManager zero; // never initialised: its key is all zero
            ASSERT_TRUE(zero.createSession("T", zeroSession));
        }
        // The loaded manager refuses it in every case.
        EXPECT_FALSE(manager.validateSession("T", zeroSession));
        SharedTokenManager reference;
        fs::remove_all(dir / "ref");
        fs::create_directories(dir / "ref" / "tokens");
        dir.write("ref/tokens/tokens.json", std::string("{\"sessionKey\": \"") + kKey + "\", \"tokens\": []}", 0600);
        // A manager loaded from a good file with kKey makes a session under exactly that key.
        ASSERT_TRUE(reference.init({(dir / "ref").string(), false, false}, nullptr).success());
        std::string session;
        ASSERT_TRUE(reference.createSession("T", session));
        // The failing manager accepts it just when it kept the file's key; after "not JSON" or the
        // mode refusal its key differs.
        EXPECT_EQ(manager.validateSession("T", session), c.keyKept);

        // The next save writes a fresh file beside the one kept aside.
        ASSERT_TRUE(manager.addToken([] {
            TokenInfo fresh;
            fresh.token = "FRESHONE.QUIZ.MONOLITH";
            return fresh;
        }(), "").success());
        ASSERT_TRUE(manager.serializeData());
        EXPECT_TRUE(fs::exists(file()));
        // The save leaves the kept-aside copy untouched.
        EXPECT_EQ(tw::test::readFile(aside[0]), c.text);
    }
}

TEST_F(TokenFile, KeysKindsAndStoredMethods) {
    fs::create_directories(file().parent_path());
    // An all-zero key is never used: a fresh one is drawn and saved.
    const std::string zeroKey = b64(std::string(32, '\0'));
    dir.write("state/tokens/tokens.json",
              "{\"sessionKey\": \"" + zeroKey + "\", \"tokens\": [" + downloadObject(kDownloadText) +
                  "], \"apitokens\": [" + apiObject(kAPIText) + "]}",
              0600);
    {
        SharedTokenManager manager;
        // The third setting switches API tokens off, so the file's API token is not loaded.
        ASSERT_TRUE(manager.init({stateDir, false, true}, nullptr).success()); // API tokens off
        TokenInfo t;
        EXPECT_TRUE(manager.findAndValidateToken(kDownloadText, "", t).success());
        // The switched-off kind answers as not found.
        EXPECT_EQ(manager.findAndValidateToken(kAPIText, "", t).errorType(), kz::SharedTokenNotFound);
        ASSERT_TRUE(manager.serializeData());
    }
    std::string text = tw::test::readFile(file());
    // The saved key is not the zero key the file held.
    EXPECT_EQ(text.find(zeroKey), std::string::npos);
    EXPECT_NE(text.find("\"apitokens\": []"), std::string::npos) << "a switched-off kind leaves the file";

    // A stored hash method other than 0 cannot be verified.
    SharedTokenManager writer;
    // A separate state directory, so this file does not meet the one above.
    ASSERT_TRUE(writer.init({(dir / "other").string(), false, false}, nullptr).success());
    // A password makes the token protected, stored with method 0.
    ASSERT_TRUE(writer.addToken([] {
        TokenInfo locked;
        locked.token = kDownloadText;
        locked.owner = "someone";
        return locked;
    }(), "pw").success());
    ASSERT_TRUE(writer.serializeData());
    const fs::path otherFile = dir / "other" / "tokens" / "tokens.json";
    text = tw::test::readFile(otherFile);
    const size_t method = text.find("\"passwordHashMethod\": 0");
    ASSERT_NE(method, std::string::npos);
    // 23 is the length of the quoted name, colon, space and digit, so only the digit changes.
    text.replace(method, 23, "\"passwordHashMethod\": 1");
    fs::remove(otherFile);
    // Rewritten with mode 0600 so the load accepts it.
    dir.write("other/tokens/tokens.json", text, 0600);
    SharedTokenManager reader;
    ASSERT_TRUE(reader.init({(dir / "other").string(), false, false}, nullptr).success());
    TokenInfo t;
    const kz::Response r = reader.findAndValidateToken(kDownloadText, "pw", t);
    EXPECT_EQ(r.message(), "Failed to process password.");
    EXPECT_EQ(r.errorType(), kz::OperationFailed);

    // Both kinds off: nothing is read, made or written.
    SharedTokenManager off;
    // With both kinds off, init neither reads nor creates anything.
    ASSERT_TRUE(off.init({(dir / "off").string(), true, true}, nullptr).success());
    EXPECT_TRUE(off.serializeData());
    // Not even the state directory is made.
    EXPECT_FALSE(fs::exists(dir / "off"));
}

// Many threads change the registry while one saves and collects in a loop
// and one reads the folder index; a new process then loads exactly what
// the registry held at the end.
TEST_F(TokenFile, SavesRacingChangesLoseNothing) {
    SharedTokenManager manager;
    ASSERT_TRUE(manager.init({stateDir, false, false}, nullptr).success());
    TokenInfo base, api;
    ASSERT_TRUE(manager.addDownloadToken(owner, "", "m", 0, 0, "", base).success());
    ASSERT_TRUE(manager.addAPIToken(owner, "", "data:/shared", 0, "", 1, api).success());
    // The holder's downloads all count against base.
    const UserPtr holder = tokenUser(sOwner, base.token, "s");

    std::atomic<bool> stop{false};
    std::atomic<unsigned> failures{0};
    // Saves and collects again and again while the workers change the registry; any failed save
    // counts as a failure.
    std::thread saver([&] {
        while (!stop) {
            if (!manager.serializeData()) ++failures;
            manager.garbageCollect();
        }
    });
    // The API token shares data:/shared for the whole run, so the index must never answer false
    // mid-change.
    std::thread folders([&] {
        while (!stop) {
            if (!SharedTokenManager::isSharedFolder((sOwnerBase / "shared").string())) ++failures;
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        // Each worker makes 40 download tokens on its own manifest, touches each, and removes the
        // even-numbered half, leaving 20.
        workers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                TokenInfo made, out;
                if (!manager.addDownloadToken(owner, "", "m" + std::to_string(w), 0, 0, "", made).success()) {
                    ++failures;
                    continue;
                }
                if (!manager.findAndValidateToken(made.token, "", out).success()) ++failures;
                // All 160 downloads go through the one holder and so land on base.
                if (!manager.startManifestDownload(holder, "m").success()) ++failures;
                const std::string description = "w" + std::to_string(w) + "-" + std::to_string(i);
                if (!manager.updateToken(owner, made.token, SharedTokenManager::Download, nullptr, &description)
                         .success())
                    ++failures;
                if (!manager.updateUserData(owner, api.token, SharedTokenManager::API, description, "v", out)
                         .success())
                    ++failures;
                if (i % 2 == 0 &&
                    !manager.removeToken(owner, made.token, SharedTokenManager::Download, nullptr).success())
                    ++failures;
            }
        });
    }
    for (std::thread& t : workers) t.join();
    // Set only once every worker is done, so the saver also runs alongside the last changes.
    stop = true;
    saver.join();
    folders.join();
    EXPECT_EQ(failures.load(), 0u);
    // A last save after the threads stop puts the final state on disk.
    ASSERT_TRUE(manager.serializeData());

    const Probes probes;
    const std::string expected = dumpRegistry(manager, probes);
    // 4 workers times 40 downloads gives 160 on base, which has no limit.
    EXPECT_NE(expected.find("count=160/0"), std::string::npos);
    writeProbes(dir / "probes", probes);
    // 81 references: index 0 for base's manifest "m", then 20 surviving tokens for each of m0 to
    // m3; referencesOf sorts, so the fill order does not matter.
    std::vector<std::string> references(81, "m");
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 20; ++i) references[1 + w * 20 + i] = "m" + std::to_string(w);
    // The new process must load exactly what the last save recorded.
    EXPECT_EQ(loadInNewProcess(dir.path()), expected + referencesOf(references));
}

} // namespace
