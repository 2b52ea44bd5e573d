/*
 * Tests S3Manager's init size checks and chunk counts, the page file, pool start-up, the client
 * cache with its periodic cleaning, object keys made from sandbox paths, and upload retries with
 * their delays. The alarm hooks and the retry wait are replaced, so tests can fire the 180 s
 * cleaning by hand and record backoff delays without sleeping. drain depends on a one-thread pool
 * running requests in order, which tells a test when queued cleaning has finished. The client
 * cache is reached through static calls shared by every manager, so one test compares counts with
 * a value read at its start.
 */
#include "server/s3/s3manager.h"

#include "server/s3/s3client.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <fstream>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

// ---- init, start and the cleaning alarm ----

// Records the periodic alarm the manager arms instead of running the
// process's alarm thread, so a test fires the 180 s cleaning by hand.
class AlarmRecorder {
public:
    // Both hooks are installed on construction: set stores the period and callback and hands out
    // ids 101, 102 and so on from lastId, and cancel records each id it is given. The destructor
    // installs an empty hook set, because the lambdas capture this and must not outlive the
    // recorder.
    AlarmRecorder() {
        S3Manager::AlarmHooks hooks;
        hooks.set = [this](unsigned ms, const std::function<void()>& fire) {
            periodMs = ms;
            callback = fire;
            return ++lastId;
        };
        hooks.cancel = [this](uint32_t id) {
            cancelled.push_back(id);
            return true;
        };
        S3Manager::setAlarmHooksForTest(hooks);
    }
    ~AlarmRecorder() { S3Manager::setAlarmHooksForTest({}); }

    unsigned periodMs = 0;
    std::function<void()> callback;
    uint32_t lastId = 100;
    std::vector<uint32_t> cancelled;
};

constexpr uint64_t kMiB = 1048576;

// Checks run in a fixed order: threads, cache minimum, per-download minimum, per-upload minimum,
// then both sizes against the cache, and only the first failure is reported. Successful inits
// count whole 5 MiB chunks, rounded down: 52428800 / 5242880 = 10 download chunks, 15728639 gives
// 2 because a third chunk needs one more byte, and 15728641 gives 3.
TEST(S3ManagerInit, SizesAreCheckedInOrderAndCountedInChunks) {
    struct Case {
        const char* what;
        uint64_t cache, perDownload, perUpload;
        uint32_t threads;
        const char* error; // nullptr: success
        uint32_t downloadChunks, uploadChunks;
    };
    const char* tooLarge = "Max file cache size must be larger than the max upload and max download cache sizes.";
    const std::vector<Case> cases = {
        {"defaults", 4294967296, 52428800, 4242538496, 16, nullptr, 10, 809},
        {"smallest", 20 * kMiB, 10 * kMiB, 10 * kMiB, 1, nullptr, 2, 2},
        {"download equal to cache", 20 * kMiB, 20 * kMiB, 10 * kMiB, 1, nullptr, 4, 2},
        {"rounded down", 20 * kMiB, 15728639, 15728641, 1, nullptr, 2, 3},
        {"no threads", 20 * kMiB, 10 * kMiB, 10 * kMiB, 0, "Cloud connections must be at least 1.", 0, 0},
        {"cache one byte short", 20 * kMiB - 1, 10 * kMiB, 10 * kMiB, 1,
         "Max file cache size must be at least 20971520 bytes.", 0, 0},
        {"download one byte short", 20 * kMiB, 10 * kMiB - 1, 10 * kMiB, 1,
         "Max per-download prefetch cache size must be at least 10485760 bytes.", 0, 0},
        {"upload one byte short", 20 * kMiB, 10 * kMiB, 10 * kMiB - 1, 1,
         "Max per-upload cache size must be at least 10485760 bytes.", 0, 0},
        {"download above cache", 20 * kMiB, 20 * kMiB + 1, 10 * kMiB, 1, tooLarge, 0, 0},
        {"upload above cache", 20 * kMiB, 10 * kMiB, 20 * kMiB + 1, 1, tooLarge, 0, 0},
        // The first failing check wins.
        {"everything wrong", 0, 0, 0, 0, "Cloud connections must be at least 1.", 0, 0},
        {"cache and download wrong", 0, 0, 10 * kMiB, 1, "Max file cache size must be at least 20971520 bytes.", 0,
         0},
    };
    for (const Case& c : cases) {
        AlarmRecorder alarms;
        S3Manager manager;
        // The last argument sets the global s3::sRetryCount, which the test reads back along with
        // the global upload chunk limit.
        const Response result = manager.init("", c.cache, c.perDownload, c.perUpload, c.threads, 3);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.success()) << c.what << ": " << result.message();
            EXPECT_EQ(manager.maxPrefetchChunks(), c.downloadChunks) << c.what;
            EXPECT_EQ(s3::sUploadChunkLimit, c.uploadChunks) << c.what;
            EXPECT_EQ(manager.threadCount(), c.threads) << c.what;
            EXPECT_EQ(s3::sRetryCount, 3u) << c.what;
            EXPECT_EQ(alarms.periodMs, 180000u) << c.what;
        } else {
            EXPECT_FALSE(result.success()) << c.what;
            EXPECT_EQ(result.message(), c.error) << c.what;
            EXPECT_EQ(result.errorType(), OperationFailed) << c.what;
            EXPECT_FALSE(alarms.callback) << c.what << ": a failed init arms no alarm";
        }
    }
}

// A named page file must already exist and be at least the cache size. Exactly 20 MiB passes, one
// byte less fails, and a missing path fails with the open error appended after a fixed prefix,
// without the file being created.
TEST(S3ManagerInit, PageFileMustExistAndHoldTheCache) {
    tw::test::TempDir dir;
    const uint64_t cache = 20 * kMiB;
    const auto exact = dir / "exact";
    const auto small = dir / "small";
    { std::ofstream(exact.string()); }
    boost::filesystem::resize_file(exact, cache);
    { std::ofstream(small.string()); }
    boost::filesystem::resize_file(small, cache - 1);
    const auto missing = dir / "missing";

    AlarmRecorder alarms;
    {
        S3Manager manager;
        EXPECT_TRUE(manager.init(exact.string(), cache, 10 * kMiB, 10 * kMiB, 1, 6).success());
    }
    {
        S3Manager manager;
        const Response result = manager.init(small.string(), cache, 10 * kMiB, 10 * kMiB, 1, 6);
        EXPECT_EQ(result.message(), "Cloud page file is too small. Expected at least 20971520 bytes.");
        EXPECT_EQ(result.errorType(), OperationFailed);
    }
    {
        S3Manager manager;
        const Response result = manager.init(missing.string(), cache, 10 * kMiB, 10 * kMiB, 1, 6);
        // rfind from position 0 returns 0 only when the message starts with the prefix, so the
        // system's error text that follows is not pinned down.
        EXPECT_EQ(result.message().rfind("Failed to open cloud page file " + missing.string() + ": ", 0), 0u)
            << result.message();
        EXPECT_FALSE(boost::filesystem::exists(missing)) << "the page file is never created";
    }
}

// start before init fails with NoResources. After init, four threads racing on start all succeed,
// and so does a later call, yet only one pool may exist, with the three threads init asked for.
TEST(S3ManagerStart, RefusedBeforeInitThenStartsThePoolOnce) {
    AlarmRecorder alarms;
    S3Manager manager;
    DataStream::RetVal refused = manager.start();
    EXPECT_EQ(refused.code, DataStream::NoResources);
    EXPECT_EQ(refused.message, "Failed to start cloud thread pool");

    ASSERT_TRUE(manager.init("", 20 * kMiB, 10 * kMiB, 10 * kMiB, 3, 6).success());
    std::vector<std::thread> starters;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        starters.emplace_back([&] {
            if (manager.start().code != DataStream::Success) ++failures;
        });
    }
    for (auto& t : starters) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(manager.start().code, DataStream::Success);
    // A new thread names itself once it runs, which may be a little after
    // start returns: wait for the three names, then make sure no fourth
    // pool was started.
    const auto commThreads = [] {
        int count = 0;
        for (const std::string& name : tw::test::threadNames()) count += name == "S3 comm" ? 1 : 0;
        return count;
    };
    EXPECT_TRUE(tw::test::waitFor([&] { return commThreads() >= 3; }));
    EXPECT_EQ(commThreads(), 3);
}

// Before init the cache figures read as zero, and maxPrefetchChunks already reports 10, the same
// value the default sizes produce.
TEST(S3ManagerInit, CacheFiguresAreZeroBeforeInit) {
    S3Manager manager;
    EXPECT_EQ(manager.getCacheSize(), 0u);
    EXPECT_EQ(manager.getCacheHighWatermark(), 0u);
    EXPECT_FALSE(manager.isCacheFull());
    EXPECT_EQ(manager.maxPrefetchChunks(), 10u);
}

// The agent is the program's name and version, then one space, then the client layer's default
// agent.
TEST(S3ManagerInit, UserAgentNamesTheProgramVersionAndTheClientLayer) {
    S3Manager manager;
    EXPECT_EQ(S3Manager::userAgent(), "TideWheel/2.9.5 " + s3::S3Client::defaultAgent());
}

// Destroying an initialised manager cancels its one alarm exactly once, using the id that set
// returned.
TEST(S3ManagerInit, DestructionCancelsTheAlarm) {
    AlarmRecorder alarms;
    uint32_t id = 0;
    {
        S3Manager manager;
        ASSERT_TRUE(manager.init("", 20 * kMiB, 10 * kMiB, 10 * kMiB, 1, 6).success());
        id = alarms.lastId;
    }
    EXPECT_EQ(alarms.cancelled, std::vector<uint32_t>{id});
}

// ---- The client cache ----

// Waits until the one-thread pool has run everything queued before this
// call: a marker request queued behind it has completed.
void drain(S3Manager& manager) {
    // The single-thread check matters: with more threads, the marker could complete while earlier
    // work still runs on another thread.
    ASSERT_EQ(manager.threadCount(), 1u);
    auto marker = RequestData<void>::create();
    ASSERT_TRUE(manager.processor().pushRequest(marker, [] { return RequestHandlerResult::succeed(); }));
    ASSERT_TRUE(tw::test::waitFor([&] { return marker->getState() == RequestDataBase::State_Complete; }));
}

// Fixed settings for the client-cache key; only the bucket name varies between calls, and these
// tests show that the name does not enter the key.
SandboxMapping::Path::S3Bucket bucketNamed(const std::string& name) {
    SandboxMapping::Path::S3Bucket bucket;
    bucket.bucketName = name;
    bucket.scheme = "http";
    bucket.region = "us-east-1";
    bucket.endpointOverride = "127.0.0.1:9";
    bucket.accessKeyId = "AKIDEXAMPLE";
    bucket.secretKey = "secret";
    return bucket;
}

TEST(S3ClientCache, EqualSettingsShareOneClientWhateverTheBucket) {
    S3Manager manager; // empties the cache when it goes
    S3Manager::S3ClientPtr a = S3Manager::acquireS3Client(bucketNamed("one"));
    S3Manager::S3ClientPtr b = S3Manager::acquireS3Client(bucketNamed("two"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a.key(), b.key());

    using Change = std::function<void(SandboxMapping::Path::S3Bucket&)>;
    // Each change alters one setting of an otherwise equal bucket and must give a different client
    // and key. The high-byte case uses a port whose low byte is zero, so a key that took in only
    // the low byte would not tell it apart.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"proxyPort", [](auto& s) { s.proxyPort = 8080; }},
        {"proxyPort high byte", [](auto& s) { s.proxyPort = 0x100; }},
        {"verifySSL", [](auto& s) { s.verifySSL = false; }},
        {"useVirtualAdressing", [](auto& s) { s.useVirtualAdressing = false; }},
        {"secretKey", [](auto& s) { s.secretKey = "other"; }},
        {"sessionToken", [](auto& s) { s.sessionToken = "token"; }},
        {"caFile", [](auto& s) { s.caFile = "/ca.pem"; }},
    };
    for (const auto& [what, change] : changes) {
        SandboxMapping::Path::S3Bucket other = bucketNamed("one");
        change(other);
        S3Manager::S3ClientPtr c = S3Manager::acquireS3Client(other);
        EXPECT_NE(c.get(), a.get()) << what;
        EXPECT_NE(c.key(), a.key()) << what;
    }
}

// The key is a hash of texts run together, so moving characters from one
// setting to the next keeps it: such settings must still get their own
// client, or one tenant's requests would be signed with another's keys.
TEST(S3ClientCache, SettingsThatHashAlikeGetClientsOfTheirOwn) {
    // The second configuration moves one character from the start of the secret to the end of the
    // key id, so the run-together text, and with it clientKey, stays the same. The ASSERT confirms
    // that collision before the test checks for distinct clients.
    S3Manager manager;
    SandboxMapping::Path::S3Bucket first = bucketNamed("b");
    first.accessKeyId = "AKIDA";
    first.secretKey = "BCsecret";
    SandboxMapping::Path::S3Bucket second = bucketNamed("b");
    second.accessKeyId = "AKIDAB";
    second.secretKey = "Csecret";
    ASSERT_EQ(S3Manager::clientKey(first), S3Manager::clientKey(second));
    S3Manager::S3ClientPtr a = S3Manager::acquireS3Client(first);
    S3Manager::S3ClientPtr b = S3Manager::acquireS3Client(second);
    EXPECT_NE(a.get(), b.get());
    // Each configuration keeps getting back its own client on later acquires, so colliding entries
    // sit side by side rather than replacing each other.
    EXPECT_EQ(S3Manager::acquireS3Client(first).get(), a.get());
    EXPECT_EQ(S3Manager::acquireS3Client(second).get(), b.get());
}

TEST(S3ClientCache, ReleasedClientsLiveUntilTheNextCleaning) {
    AlarmRecorder alarms;
    S3Manager manager;
    ASSERT_TRUE(manager.init("", 20 * kMiB, 10 * kMiB, 10 * kMiB, 1, 6).success());
    ASSERT_TRUE(alarms.callback);
    // The cache is shared by the whole process, so counts are compared with the value read here
    // rather than with zero.
    const size_t before = S3Manager::cachedClientCount();

    s3::S3Client* first = nullptr;
    {
        S3Manager::S3ClientPtr handle = S3Manager::acquireS3Client(bucketNamed("x"));
        S3Manager::S3ClientPtr copy = handle; // not the last: nothing reported yet
        first = handle.get();
    }
    EXPECT_EQ(S3Manager::cachedClientCount(), before + 1) << "kept until the cleaning";
    // Bucket y matches x in every setting except its name, so it finds the released client still
    // cached and gets it back.
    EXPECT_EQ(S3Manager::acquireS3Client(bucketNamed("y")).get(), first) << "reused in between";

    // The alarm only queues; before start the pool refuses the work and
    // released clients stay.
    alarms.callback();
    EXPECT_EQ(S3Manager::cachedClientCount(), before + 1);

    ASSERT_EQ(manager.start().code, DataStream::Success);
    // A handle taken after the release keeps its client: the cleaning skips
    // it and forgets the key.
    S3Manager::S3ClientPtr held = S3Manager::acquireS3Client(bucketNamed("x"));
    alarms.callback();
    drain(manager);
    EXPECT_EQ(S3Manager::cachedClientCount(), before + 1);
    // The key was forgotten: a further cleaning does not drop the held
    // client either.
    S3Manager::cleanClientCache();
    EXPECT_EQ(S3Manager::cachedClientCount(), before + 1);
    EXPECT_EQ(held.get(), first);

    // Once the last handle goes, the next cleaning run on the pool drops the client, and the count
    // returns to its starting value.
    held.reset();
    alarms.callback();
    drain(manager);
    EXPECT_EQ(S3Manager::cachedClientCount(), before);
}

// The manager's destructor empties the shared cache, but an outstanding handle still owns its
// client, so kept stays valid afterwards.
TEST(S3ClientCache, DestroyingTheManagerEmptiesTheCache) {
    S3Manager::S3ClientPtr kept;
    {
        S3Manager manager;
        kept = S3Manager::acquireS3Client(bucketNamed("z"));
        EXPECT_GE(S3Manager::cachedClientCount(), 1u);
    }
    EXPECT_EQ(S3Manager::cachedClientCount(), 0u);
    EXPECT_TRUE(kept) << "a handle keeps its client alive";
}

// Eight threads each acquire and copy the same client 50 times while another thread cleans the
// cache in a loop. Every thread must get a non-null client, and at most one client may remain
// cached at the end.
TEST(S3ClientCache, ConcurrentFirstUsesMakeOneClient) {
    S3Manager manager;
    std::vector<s3::S3Client*> got(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 50; ++round) {
                S3Manager::S3ClientPtr handle = S3Manager::acquireS3Client(bucketNamed("c"));
                got[i] = handle.get();
                S3Manager::S3ClientPtr copy = handle;
            }
        });
    }
    std::thread cleaner([] {
        for (int round = 0; round < 50; ++round) S3Manager::cleanClientCache();
    });
    for (auto& t : threads) t.join();
    cleaner.join();
    for (s3::S3Client* client : got) EXPECT_NE(client, nullptr);
    EXPECT_LE(S3Manager::cachedClientCount(), 1u);
}

// ---- Object keys ----

TEST(SanitizePath, ObjectKeyOfASandboxPath) {
    SandboxMapping::Path root;
    root.type = SandboxMapping::Path::S3;
    // The leading slash is removed once, so "//a" keeps one slash. A final "/." collapses to "/",
    // while "/./" stays "./". "." and the root give an empty key. Nothing is URL-decoded, so
    // "+%41" passes through, and other names such as "dir." or "a/b" are kept as given.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", ""},         {".", ""},           {"/.", ""},        {"/dir/", "dir/"}, {"/dir/.", "dir/"},
        {"/a/b", "a/b"},   {"/./", "./"},       {"//a", "/a"},     {"a/b", "a/b"},    {"/a b/+%41", "a b/+%41"},
        {"/x/", "x/"},     {"/dir.", "dir."},   {"", ""},
    };
    for (const auto& [resolved, key] : cases) {
        SandboxPath path(boost::filesystem::path("user" + resolved));
        path.resolvedPath = resolved;
        path.sandboxRoot = &root;
        const Outcome<std::string> result = S3Manager::sanitizePath(path);
        EXPECT_TRUE(result.success()) << resolved;
        EXPECT_EQ(result.value(), key) << resolved;
    }

    SandboxMapping::Path local("/srv");
    const SandboxMapping::Path* const noRoot = nullptr;
    const SandboxMapping::Path* const localRoot = &local;
    // A null root and a non-S3 root fail the same way, with the path shown as the user wrote it
    // rather than in its resolved form.
    for (const SandboxMapping::Path* notS3 : {noRoot, localRoot}) {
        SandboxPath path(boost::filesystem::path("data:/x"));
        path.resolvedPath = "/srv/x";
        path.sandboxRoot = notS3;
        const Outcome<std::string> result = S3Manager::sanitizePath(path);
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.message(), "No such file or directory: data:/x");
        EXPECT_EQ(result.errorType(), FileSystemError);
    }
}

// ---- Retries of uploads ----

class RetryTest : public ::testing::Test {
protected:
    // The wait hook only records each delay, so no test sleeps. The retry count is a global, so it
    // is saved here and restored in TearDown for the tests that follow.
    void SetUp() override {
        sWaits.clear();
        s3::setRetryWaitForTest([](std::chrono::milliseconds delay) { sWaits.push_back(delay.count()); });
        mSavedCount = s3::sRetryCount;
    }
    void TearDown() override {
        s3::setRetryWaitForTest(nullptr);
        s3::sRetryCount = mSavedCount;
    }
    // Static because the hook is a captureless lambda, which can reach only static state.
    static std::vector<int64_t> sWaits;
    uint32_t mSavedCount = 0;
};
std::vector<int64_t> RetryTest::sWaits;

TEST_F(RetryTest, AttemptsWaitsAndResult) {
    struct Case {
        uint32_t count;
        int failuresFirst; // attempts that fail before one succeeds (-1: never)
        int attempts;
        std::vector<int64_t> waits;
        bool success;
    };
    // count is the number of attempts allowed, and a wait follows every failed attempt, including
    // the last, so six failures record six doublings from 200 ms. With count 0 the action never
    // runs, and the result is FileIOError with an empty message.
    const std::vector<Case> cases = {
        {0, -1, 0, {}, false},
        {0, 0, 0, {}, false}, // nothing is sent at all, even what would succeed
        {1, 0, 1, {}, true},
        {1, -1, 1, {200}, false},
        {6, 2, 3, {200, 400}, true},
        {6, -1, 6, {200, 400, 800, 1600, 3200, 6400}, false},
    };
    for (const Case& c : cases) {
        s3::sRetryCount = c.count;
        sWaits.clear();
        int attempts = 0;
        tw::test::DebugCapture capture;
        // The action returns true on success and fills failure otherwise; on overall failure, the
        // returned message is the last failure text.
        DataStream::RetVal result = s3::runWithRetries([&](std::string* failure) {
            ++attempts;
            if (c.failuresFirst >= 0 && attempts > c.failuresFirst) return true;
            *failure = "attempt " + std::to_string(attempts) + " failed";
            return false;
        });
        EXPECT_EQ(attempts, c.attempts) << c.count;
        EXPECT_EQ(sWaits, c.waits) << c.count;
        EXPECT_EQ(result.code == DataStream::Success, c.success) << c.count;
        if (!c.success) {
            EXPECT_EQ(result.code, DataStream::FileIOError);
            EXPECT_EQ(result.message, c.attempts == 0 ? "" : "attempt " + std::to_string(c.attempts) + " failed");
        }
        if (c.count == 6 && !c.success) {
            const auto texts = capture.texts();
            bool first = false, last = false;
            for (const std::string& text : texts) {
                first = first || text.find("Retry #1: attempt 1 failed") != std::string::npos;
                last = last || text.find("Retry #6: attempt 6 failed") != std::string::npos;
            }
            EXPECT_TRUE(first && last);
        }
    }
}

// The delay is 200 ms times 2 to the power of one less than the attempt number: attempt 11 gives
// 200 × 1024 = 204800 ms. Every later attempt, up to UINT32_MAX, stays at that value.
TEST(RetryDelay, DoublesFrom200MsAndStopsGrowing) {
    EXPECT_EQ(s3::retryDelay(1).count(), 200);
    EXPECT_EQ(s3::retryDelay(2).count(), 400);
    EXPECT_EQ(s3::retryDelay(11).count(), 204800);
    EXPECT_EQ(s3::retryDelay(12).count(), 204800);
    EXPECT_EQ(s3::retryDelay(UINT32_MAX).count(), 204800);
}

} // namespace
} // namespace kz
