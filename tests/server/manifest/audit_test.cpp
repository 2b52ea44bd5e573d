/*
 * Tests the audit records that the audit:: calls write, each as one line of "MM-DD-YY HH:MM:SS -
 * AUDIT: ", the current LogPrefix, a space and a body. The fixture sets TZ to UTC, saves the debug
 * settings, turns on channel 4 and hands audit::init a file in a temporary directory. finish()
 * calls audit::term and then reads the file, so every check comes after the writer is shut down.
 * TearDown stops the writer again and restores the settings and TZ. The tests check exact bodies,
 * the escaping of control bytes, gating by log level and that each thread's records keep their
 * order.
 */
#include "server/manifest/manifestaudit.h"

#include "server/runtime/auditlog.h"
#include "server/runtime/logoutput.h"
#include "server/manifest/manifest.h"

#include "arch/Debug.h"
#include "arch/LogPrefix.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

// Set through LogPrefix in the tests below; each prefixed record is expected as this text, one
// space, then its body.
const char kPrefix[] = "[9092] 127.0.0.1:50000 [secure]";
// The raw token must never appear in the log; records show kTokenName in its place, and the first
// test searches the whole file for kToken.
const char kToken[] = "BABEBI.BOBU.BOOBEEBOY";
const char kTokenName[] = "token#c32b8f183332";

// getline drops the final newline, so text ending in '\n' yields exactly one element per record
// and no empty last one.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Splits "MM-DD-YY HH:MM:SS - AUDIT: <rest>"; false when the line does not
// start with that banner.
bool afterBanner(const std::string& line, std::string* rest) {
    // A '0' in the shape matches any digit and every other character must match exactly; e.g.
    // "01-02-25 00:00:00 - AUDIT: connecting" leaves rest = "connecting".
    static const char kShape[] = "00-00-00 00:00:00 - AUDIT: ";
    // sizeof counts the terminating NUL, hence the minus one: 17 characters of date and time plus
    // 10 of " - AUDIT: " gives 27.
    constexpr size_t kLength = sizeof kShape - 1;
    // Shorter lines cannot hold the banner, and this also keeps the loop's indexing inside the
    // line.
    if (line.size() < kLength) return false;
    for (size_t i = 0; i < kLength; ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
    }
    *rest = line.substr(kLength);
    return true;
}

// A user without a token; records name it "alice(1000)".
boost::intrusive_ptr<User> alice() { return User::createAsUserNoPassword("alice", 1000); }

// A user logged in through kToken; records name it "[<token name> -> alice(1000)]", and auth adds
// " token".
boost::intrusive_ptr<User> tokenAlice() {
    return User::createAsUserWithToken("alice", 1000, SharedTokenSessionId(kToken, "session-1"),
                                       User::SandboxOverride(), kDefaultUserPermissions);
}

// Builds a complete ManifestData with the files appended in the given order and the given total
// size, for the records that list a manifest.
boost::intrusive_ptr<ManifestManager::ManifestData> manifestWith(
    const std::vector<std::pair<SandboxMapping::Path::Type, ManifestMaker::FileData>>& files, uint64_t totalSize) {
    boost::intrusive_ptr<ManifestManager::ManifestData> data(
        new ManifestManager::ManifestData("alice", 1000, SharedTokenSessionId(), "m1"));
    auto result = std::make_unique<ManifestManager::ManifestData::Data>();
    result->state = ManifestManager::ManifestData::Complete;
    for (const auto& [type, file] : files) result->maker.appendFile(type, file);
    data->setData(std::move(result));
    data->setTotalSize(totalSize);
    return data;
}

ManifestMaker::FileData makerFile(const std::string& src, uint64_t size) {
    ManifestMaker::FileData file;
    file.src = src;
    file.dest = src;
    file.size = size;
    return file;
}

// resolvedPath is set to the path itself, so the received Manifest's entries appear in the records
// exactly as written here.
SandboxPath resolved(const std::string& path) {
    SandboxPath p(path);
    p.resolvedPath = path;
    return p;
}

// The real writer on a file in a temporary directory, the AUDIT channel on
// (log level 4), local time in UTC so expiry texts are fixed.
class AuditTest : public ::testing::Test {
protected:
    // TZ is saved before it is changed so TearDown can put it back; tzset is needed for the new TZ
    // to take effect in local time conversions.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        mHadTz = tz != nullptr;
        if (tz) mSavedTz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        // The settings are saved before logSetChannels changes them.
        q7::Debug::getConfiguration(&mSaved);
        logSetChannels(4);
        startWriter();
    }
    // The writer is stopped before the debug settings are restored, and TZ is unset again when it
    // was unset before.
    void TearDown() override {
        audit::term();
        q7::Debug::configure(mSaved);
        if (mHadTz) {
            setenv("TZ", mSavedTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    void startWriter() {
        // Opened in append mode, so a second startWriter in one test adds to the same file.
        FILE* stream = std::fopen((mDir / "log").c_str(), "a");
        ASSERT_NE(stream, nullptr);
        audit::init(stream);
    }
    // Writes out everything queued and returns the file.
    std::string finish() {
        // After term no writer remains; AuditLog::get() is then null, as the level test asserts.
        audit::term();
        return tw::test::readFile(mDir / "log");
    }

    tw::test::TempDir mDir;
    q7::Debug::Settings mSaved;
    bool mHadTz = false;
    std::string mSavedTz;
};

TEST_F(AuditTest, EveryRecordIsOneBannerLineWithItsBody) {
    const auto fullManifest = manifestWith({{SandboxMapping::Path::File, makerFile("/d/a", 10)},
                                            {SandboxMapping::Path::File, makerFile("/d/b", 20)}},
                                           30);
    // The expected body lists the File entry before the two S3 entries, although it was appended
    // between them.
    const auto mixedManifest = manifestWith({{SandboxMapping::Path::S3, makerFile("bucket:/k1", 5)},
                                             {SandboxMapping::Path::File, makerFile("data:/f", 7)},
                                             {SandboxMapping::Path::S3, makerFile("bucket:/k2", 0)}},
                                            12);
    // No data is set on this one, so its createSharedToken record has no size and no list, only a
    // trailing space.
    const boost::intrusive_ptr<ManifestManager::ManifestData> pending(
        new ManifestManager::ManifestData("alice", 1000, SharedTokenSessionId(), "m2"));
    const auto emptyManifest = manifestWith({}, 0);

    SharedTokenManager::TokenInfo everything;
    everything.token = kToken;
    everything.downloadLimit = 3;
    // Microseconds: 1735776000 s plus 999999 µs. The expected text shows "00:00:00", so the
    // fraction is dropped and does not carry to the next second.
    everything.expiryTime = 1735776000ull * 1000000u + 999999u; // 2025-01-02 00:00:00.999999 UTC
    everything.passwordProtected = true;
    SharedTokenManager::TokenInfo bare;
    bare.token = kToken;
    SharedTokenManager::TokenInfo passwordOnly = bare;
    passwordOnly.passwordProtected = true;

    // The roots are emplaced b first, yet the expected body lists 'a' before 'b'; the share
    // password must never reach the log (checked below).
    SandboxMapping mapping;
    mapping.userName = "bob";
    mapping.sandboxRoots.emplace("b", SandboxMapping::Path("/srv/b"));
    mapping.sandboxRoots.emplace("a", SandboxMapping::Path("/srv/a"));
    mapping.sandboxRoots["a"].fileNetShare.password = "never-logged";
    SandboxMapping noRoots;
    noRoots.userName = "carol";

    // Two data files, an empty file and an empty dir: data files appear as ['path',size], empty
    // entries as bare paths, and size comes from setSize.
    Manifest received;
    received.setUser(alice());
    received.setSize(30);
    received.appendFileData({resolved("/in/a"), 10, 0});
    received.appendFileData({resolved("/in/b"), 20, 4});
    received.appendEmptyFile(resolved("/in/empty"));
    received.appendEmptyDir(resolved("/in/dir"));
    Manifest onlyEmpty;
    onlyEmpty.appendEmptyFile(resolved("/in/e1"));
    onlyEmpty.appendEmptyDir(resolved("/in/d1"));

    SandboxMapping::Path::FileNetShare share;
    share.shareName = "\\\\srv\\share";
    share.userName = "dom\\joe";
    share.password = "never-logged";

    // body is what is expected after the prefix and its space.
    struct Case {
        std::function<void()> call;
        std::string body;
    };
    const std::vector<Case> cases = {
        {[] { audit::connect(); }, "connecting"},
        {[] { audit::websocketConnect(); }, "websocket connecting"},
        {[] { audit::disconnect(); }, "disconnecting"},
        {[] { audit::auth(nullptr); }, "[<no user>] auth"},
        {[] { audit::auth(alice()); }, "[alice(1000)] auth"},
        {[] { audit::auth(tokenAlice()); }, std::string("[") + kTokenName + " -> alice(1000)] auth token"},
        {[] { audit::superuser(alice()); }, "[alice(1000)] superuser"},
        {[] { audit::wrangler(tokenAlice()); }, std::string("[") + kTokenName + " -> alice(1000)] wrangler"},
        {[&] { audit::setSandboxMapping(alice(), mapping); },
         "[alice(1000)] setSandboxMapping ('bob', {'a':'/srv/a', 'b':'/srv/b'})"},
        {[&] { audit::setSandboxMapping(nullptr, noRoots); }, "[<no user>] setSandboxMapping ('carol', {})"},
        {[] { audit::deleteSandboxMapping(alice(), "bob"); }, "[alice(1000)] deleteSandboxMapping ('bob')"},
        {[] { audit::addWrangler(alice(), "ops", true); }, "[alice(1000)] addWrangler ('ops') [group]"},
        {[] { audit::addWrangler(alice(), "bob", false); }, "[alice(1000)] addWrangler ('bob') [user]"},
        {[] { audit::deleteWrangler(alice(), "1001", false); }, "[alice(1000)] deleteWrangler ('1001') [user]"},
        {[] { audit::deleteWrangler(alice(), "ops", true); }, "[alice(1000)] deleteWrangler ('ops') [group]"},
        {[&] { audit::createSharedToken(alice(), everything, fullManifest); },
         std::string("[alice(1000)] createSharedToken (") + kTokenName +
             ", limit=3, expiry='01-02-25 00:00:00', password) size: 30 bytes; [['/d/a',10], ['/d/b',20]]"},
        {[&] { audit::createSharedToken(alice(), bare, mixedManifest); },
         std::string("[alice(1000)] createSharedToken (") + kTokenName +
             ") size: 12 bytes; [['data:/f',7], ['bucket:/k1',5], ['bucket:/k2',0]]"},
        {[&] { audit::createSharedToken(alice(), passwordOnly, pending); },
         std::string("[alice(1000)] createSharedToken (") + kTokenName + ", password) "},
        {[&] { audit::createSharedToken(alice(), bare, nullptr); },
         std::string("[alice(1000)] createSharedToken (") + kTokenName + ") "},
        {[&] { audit::createSharedToken(alice(), bare, emptyManifest); },
         std::string("[alice(1000)] createSharedToken (") + kTokenName + ") size: 0 bytes; []"},
        {[&] { audit::createAPIToken(alice(), everything); },
         std::string("[alice(1000)] createAPIToken (") + kTokenName + ", limit=3, expiry='01-02-25 00:00:00', password)"},
        {[] { audit::deleteSharedToken(alice(), kToken); },
         std::string("[alice(1000)] deleteSharedToken (") + kTokenName + ")"},
        {[&] { audit::sendTransferCreated(alice(), "0000000000000001200000000000001", fullManifest); },
         "[alice(1000)] send transfer created (0000000000000001200000000000001) size: 30 bytes; [['/d/a',10], "
         "['/d/b',20]]"},
        {[&] { audit::sendTransferCreated(nullptr, "t", nullptr); }, "[<no user>] send transfer created (t) "},
        {[] { audit::sendTransferComplete(); }, "send transfer complete"},
        {[] { audit::sendTransferError("Connection lost 'x'"); }, "send transfer failed: Connection lost 'x'"},
        {[&] { audit::recvTransferStarted(received); },
         "[alice(1000)] recv transfer started; size: 30 bytes; [['/in/a',10], ['/in/b',20], '/in/empty', '/in/dir']"},
        {[&] { audit::recvTransferStarted(onlyEmpty); },
         "[<no user>] recv transfer started; size: 0 bytes; ['/in/e1', '/in/d1']"},
        {[] { audit::recvTransferStarted(Manifest()); }, "[<no user>] recv transfer started; size: 0 bytes; []"},
        {[] { audit::recvTransferComplete(); }, "recv transfer complete"},
        {[] { audit::recvTransferError("Disk full"); }, "recv transfer failed: Disk full"},
        {[] { audit::garbageCollect(alice()); }, "[alice(1000)] initiated garbage collection"},
        {[] { audit::succeed("getWranglers", alice()); }, "[alice(1000)] getWranglers successful"},
        {[] { audit::fail("wranger", alice()); }, "[alice(1000)] wranger fail"},
        {[] { audit::fail("auth token", tokenAlice()); },
         std::string("[") + kTokenName + " -> alice(1000)] auth token fail"},
        {[&] { audit::shareNetworkDrive("alice", share, false, "not supported"); },
         "[alice] given access to network share [\\\\srv\\share] as user [dom\\joe] failed: not supported"},
        {[&] { audit::shareNetworkDrive("alice", share, true, ""); },
         "[alice] given access to network share [\\\\srv\\share] as user [dom\\joe] succeeded: "},
    };

    {
        // The prefix lasts only for this block, so the connect call after it is written with no
        // prefix.
        LogPrefix prefix(kPrefix);
        for (const Case& c : cases) c.call();
    }
    // Without a prefix the body follows the banner directly.
    audit::connect();

    const std::string text = finish();
    EXPECT_EQ(text.find(kToken), std::string::npos) << "a token reached the log in clear";
    EXPECT_EQ(text.find("never-logged"), std::string::npos);
    const std::vector<std::string> lines = splitLines(text);
    // One more line than cases for the unprefixed connect; an equal count also shows that no body
    // contains a newline.
    ASSERT_EQ(lines.size(), cases.size() + 1) << text;
    ASSERT_EQ(text.back(), '\n');

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].body);
        std::string rest;
        ASSERT_TRUE(afterBanner(lines[i], &rest)) << lines[i];
        EXPECT_EQ(rest, std::string(kPrefix) + " " + cases[i].body);
    }
    std::string rest;
    ASSERT_TRUE(afterBanner(lines.back(), &rest)) << lines.back();
    EXPECT_EQ(rest, "connecting");
}

TEST_F(AuditTest, BannerTimeIsTheCurrentLocalTime) {
    // The banner has one-second resolution, so the stamp must lie between these two readings.
    const time_t before = std::time(nullptr);
    audit::connect();
    const time_t after = std::time(nullptr);
    const std::string text = finish();
    // 17 characters are "MM-DD-YY HH:MM:SS".
    ASSERT_GE(text.size(), 17u);
    tm parsed{};
    ASSERT_NE(strptime(text.substr(0, 17).c_str(), "%m-%d-%y %H:%M:%S", &parsed), nullptr) << text;
    // timegm reads the parsed fields as UTC, matching the TZ set in SetUp.
    const time_t stamped = timegm(&parsed); // TZ is UTC
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST_F(AuditTest, ControlBytesOfValuesAreEscapedSoARecordStaysOneLine) {
    LogPrefix prefix(kPrefix);
    audit::fail("auth", User::createAsUserNoPassword("bob\nX", 7));
    // The explicit length keeps the embedded NUL byte and the bytes after it, which a plain
    // C-string constructor would cut off.
    audit::recvTransferError(std::string("cut\0here\r\x7f\x1b[2J\x01 end", 20));
    audit::deleteSandboxMapping(nullptr, "tab\there");
    // Bytes above 0x7F (UTF-8) and quotes stay as they are.
    audit::deleteSandboxMapping(nullptr, "caf\xc3\xa9 'q' \"d\" \\x0a");
    const std::vector<std::string> lines = splitLines(finish());
    ASSERT_EQ(lines.size(), 4u);
    // Control bytes become \x and two lowercase hex digits, in user names as well as in free text.
    EXPECT_NE(lines[0].find("] [bob\\x0aX(7)] auth fail"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("recv transfer failed: cut\\x00here\\x0d\\x7f\\x1b[2J\\x01 end"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("deleteSandboxMapping ('tab\\x09here')"), std::string::npos) << lines[2];
    // Backslashes are not escaped, so the typed text \x0a passes through unchanged.
    EXPECT_NE(lines[3].find("deleteSandboxMapping ('caf\xc3\xa9 'q' \"d\" \\x0a')"), std::string::npos) << lines[3];
}

TEST_F(AuditTest, NothingIsWrittenBelowLevelFourOrWithoutAWriter) {
    // Level 3 leaves the audit channel off: nothing at all reaches the file.
    logSetChannels(3);
    audit::connect();
    audit::auth(alice());
    audit::createSharedToken(alice(), SharedTokenManager::TokenInfo(), nullptr);
    EXPECT_EQ(finish(), "");

    // No writer at all: the records return quietly.
    logSetChannels(4);
    // finish() above stopped the writer; these calls must return without writing anything.
    ASSERT_EQ(AuditLog::get(), nullptr);
    audit::connect();
    audit::fail("auth", nullptr);
    audit::recvTransferStarted(Manifest());

    // Level 14, as the api command sets it, writes them.
    startWriter();
    logSetChannels(14);
    audit::disconnect();
    // No LogPrefix is active, so the body follows the banner directly.
    EXPECT_NE(finish().find(" - AUDIT: disconnecting\n"), std::string::npos);
}

TEST_F(AuditTest, EachThreadKeepsItsOwnOrder) {
    constexpr int kThreads = 8;
    // 8 threads of 500 records give 4000 lines, checked exactly.
    constexpr int kRecords = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Prefixes "[t0]" to "[t7]" are four characters each, so the body starts at offset 4
            // and the thread number is the single digit at offset 2.
            LogPrefix prefix("[t%d]", t);
            for (int i = 0; i < kRecords; ++i) audit::sendTransferError(std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    const std::vector<std::string> lines = splitLines(finish());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
    // Lines from different threads may interleave, but each thread's numbers must show up as 0, 1,
    // 2, … in file order.
    std::vector<int> next(kThreads, 0);
    const std::string kBody = " send transfer failed: ";
    for (const std::string& l : lines) {
        std::string rest;
        ASSERT_TRUE(afterBanner(l, &rest)) << l;
        ASSERT_EQ(rest.compare(0, 2, "[t"), 0) << l;
        ASSERT_EQ(rest.compare(4, kBody.size(), kBody), 0) << l;
        const int t = rest[2] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << l;
        EXPECT_EQ(rest.substr(4 + kBody.size()), std::to_string(next[t])) << "thread " << t;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords);
}

} // namespace
} // namespace kz
