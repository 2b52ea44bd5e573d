// Usage statistics of a connection: buckets, origins, four-hour slots and
// running statistics on a clock the test moves, a real manifest from the
// manifest maker, and the seven entries as a collector on 127.0.0.1 decodes
// them.
#include "server/runtime/telemetry.h"
#include "server/runtime/telemetrymanager.h"

#include "arch/Alarm.h"
#include "server/manifest/manifest.h"
#include "server/manifest/manifestmaker.h"
#include "server/users/user.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TelemetryCollector.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cmath>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kz::SenderTelemetry;
using kz::TelemetryManager;
using tw::test::FakeClock;

// Clock values are in microseconds, so one hour is 3.6e9.
constexpr uint64_t kHourUs = 3'600'000'000ull;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

const kz::NetAddress kPeer(0x7F000001, 4433, kz::NetAddress::kHostOrder);

TEST(UsageStats, SizeBuckets) {
    struct Case {
        uint64_t bytes;
        size_t transferBucket;
        size_t fileBucket;
    };
    // The cases put transfer buckets at 1 MiB times powers of four (1, 4, 16 MiB … 1 TiB), with 1
    // TiB and above all in bucket 11. File buckets are 0 for empty, 1 from one byte and 2 from 1
    // KiB, then one more at each factor of eight (8 KiB, 64 KiB … 128 GiB in bucket 11).
    // 2'147'484'648 is 2 GiB plus 1000, the total of the manifest test below.
    const std::vector<Case> cases = {
        {0, 0, 0},
        {1, 0, 1},
        {1023, 0, 1},
        {1024, 0, 2},
        {8191, 0, 2},
        {8192, 0, 3},
        {kMiB - 1, 0, 5},
        {kMiB, 1, 5},
        {4 * kMiB - 1, 1, 5},
        {4 * kMiB, 2, 6},
        {kGiB - 1, 5, 8},
        {2 * kGiB - 1, 6, 8},
        {2 * kGiB, 6, 9},
        {2'147'484'648ull, 6, 9},
        {4 * kGiB, 7, 9},
        {128 * kGiB - 1, 9, 10},
        {128 * kGiB, 9, 11},
        {1024 * kGiB - 1, 10, 11},
        {1024 * kGiB, 11, 11},
        {std::numeric_limits<uint64_t>::max(), 11, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(SenderTelemetry::transferSizeBucket(c.bytes), c.transferBucket);
        EXPECT_EQ(SenderTelemetry::fileSizeBucket(c.bytes), c.fileBucket);
    }
}

TEST(UsageStats, OriginTextsAndIndexes) {
    // originIndex reads a leading number, accepting a leading blank or plus sign and ignoring
    // trailing text. Anything above 3, negative, unparsable or overflowing gives 0.
    const std::vector<std::pair<std::string, uint32_t>> texts = {
        {"2", 2}, {" 3", 3}, {"3x", 3}, {"+1", 1}, {"0", 0}, {"7", 0}, {"-1", 0},
        {"abc", 0}, {"", 0}, {"4294967298", 0}, {"99999999999999999999", 0},
    };
    for (const auto& [text, index] : texts) EXPECT_EQ(SenderTelemetry::originIndex(text), index) << '"' << text << '"';

    FakeClock clock;
    SenderTelemetry stats(kPeer, clock);
    stats.addTransferOrigin("2");
    stats.addTransferOrigin("3x");
    stats.addTransferOrigin("abc");
    stats.addTransferOrigin(1u);
    stats.addTransferOrigin(9u); // above 3: origin 0
    EXPECT_EQ(stats.originCount(), 5u);
    // "2" → 2, "3x" → 3, "abc" → 0, 1 → 1 and 9 → 0, giving counts {2, 1, 1, 1} over origins 0 to
    // 3.
    EXPECT_EQ(stats.originHistogram(), (std::array<uint64_t, 4>{2, 1, 1, 1}));
    EXPECT_TRUE(stats.dirty());
}

TEST(UsageStats, FourHourSlots) {
    struct Sample {
        uint64_t atUs; // after construction
        float rttMs;
    };
    struct Slot {
        uint64_t start, end; // after construction
        uint64_t count;
    };
    struct Case {
        const char* what;
        std::vector<Sample> samples;
        std::vector<Slot> slots;
    };
    const uint64_t h4 = 4 * kHourUs;
    // The first slot starts at construction and still takes a sample exactly four hours on; only a
    // later sample closes it. An open slot reports its end equal to its start. Boundaries stay on
    // four-hour steps from the start, empty slots are kept, and only the last three remain.
    const std::vector<Case> cases = {
        {"no samples", {}, {{0, 0, 0}}},
        {"the first slot holds four hours", {{0, 1}, {h4, 2}}, {{0, 0, 2}}},
        {"just after four hours", {{h4 + 1, 1}}, {{0, h4, 0}, {h4, h4, 1}}},
        {"nine hours on opens two slots", {{9 * kHourUs, 1}}, {{0, h4, 0}, {h4, 2 * h4, 0}, {2 * h4, 2 * h4, 1}}},
        {"after thirteen hours the last three remain",
         {{kHourUs, 1}, {5 * kHourUs, 2}, {9 * kHourUs, 3}, {13 * kHourUs, 4}},
         {{h4, 2 * h4, 1}, {2 * h4, 3 * h4, 1}, {3 * h4, 3 * h4, 1}}},
        {"a long silence keeps the boundaries four hours apart",
         {{1000 * kHourUs + 1, 1}},
         {{992 * kHourUs, 996 * kHourUs, 0}, {996 * kHourUs, 1000 * kHourUs, 0}, {1000 * kHourUs, 1000 * kHourUs, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        const uint64_t t0 = clock.nowUs();
        SenderTelemetry stats(kPeer, clock);
        for (const Sample& s : c.samples) {
            // Samples are placed relative to t0, the clock's value at construction, because slot
            // times are compared as offsets from it.
            clock.setNowUs(t0 + s.atUs);
            stats.updateRTT(s.rttMs);
        }
        ASSERT_EQ(stats.rateSlots().size(), c.slots.size());
        for (size_t i = 0; i < c.slots.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(stats.rateSlots()[i].start - t0, c.slots[i].start);
            EXPECT_EQ(stats.rateSlots()[i].end - t0, c.slots[i].end);
            EXPECT_EQ(stats.rateSlots()[i].roundTripMs.count, c.slots[i].count);
        }
    }
}

TEST(UsageStats, RunningStatisticsAndUnusableSamples) {
    FakeClock clock;
    SenderTelemetry stats(kPeer, clock);
    // A zero duration has no rate, and a round trip must be a number.
    stats.updateTransferStats(1000, 1000, 0);
    stats.updateRTT(std::numeric_limits<float>::quiet_NaN());
    stats.updateRTT(std::numeric_limits<float>::infinity());
    // The reference stays on the same slot because the clock never moves in this test, so no new
    // slot opens.
    const SenderTelemetry::RateSlot& slot = stats.rateSlots().back();
    EXPECT_EQ(slot.totalBytesPerSec.count, 0u);
    EXPECT_EQ(slot.sentBytesPerSec.count, 0u);
    EXPECT_EQ(slot.roundTripMs.count, 0u);

    stats.updateRTT(10);
    EXPECT_EQ(slot.roundTripMs.variance(), 0);
    stats.updateRTT(20);
    EXPECT_EQ(slot.roundTripMs.mean, 15);
    // The variance uses n − 1: for 10 and 20 the mean is 15, the squared deviations 25 + 25 = 50,
    // and 50 / 1 = 50.
    EXPECT_EQ(slot.roundTripMs.variance(), 50);
    EXPECT_EQ(slot.roundTripMs.minimum, 10);
    EXPECT_EQ(slot.roundTripMs.maximum, 20);

    // 3,000,000 bytes in 1.5 s; 1,500,000 of them sent.
    stats.updateTransferStats(3'000'000, 1'500'000, 1'500'000);
    stats.updateTransferStats(1'000'000, 1'000'000, 1'000'000);
    // The rates are 3,000,000 / 1.5 s = 2,000,000 and 1,000,000 / 1 s = 1,000,000 bytes/s: mean
    // 1,500,000, and two squared deviations of 2.5e11 over n − 1 = 1 give 5e11. Sent bytes give
    // 1,000,000 both times, so variance 0.
    EXPECT_EQ(slot.totalBytesPerSec.count, 2u);
    EXPECT_EQ(slot.totalBytesPerSec.mean, 1'500'000);
    EXPECT_EQ(slot.totalBytesPerSec.minimum, 1'000'000);
    EXPECT_EQ(slot.totalBytesPerSec.maximum, 2'000'000);
    EXPECT_EQ(slot.totalBytesPerSec.variance(), 500'000'000'000.0);
    EXPECT_EQ(slot.sentBytesPerSec.mean, 1'000'000);
    EXPECT_EQ(slot.sentBytesPerSec.variance(), 0);
    EXPECT_TRUE(std::isfinite(slot.sentBytesPerSec.mean));
}

TEST(UsageStats, CountersAndSuspensions) {
    FakeClock clock;
    SenderTelemetry stats(kPeer, clock);
    stats.suspendTransfer();
    stats.suspendTransfer();
    stats.resumeTransfer();
    // Two suspends and one resume leave one transfer counted as suspended.
    EXPECT_EQ(stats.transfersSuspended(), 1u);
    // Two transfers of 3 MiB and 20 MiB.
    for (uint64_t size : {3 * kMiB, 20 * kMiB}) {
        stats.addTransferStart();
        kz::Manifest manifest;
        manifest.setSize(size);
        stats.addManifest(manifest);
        stats.addTransferEnd();
    }
    EXPECT_EQ(stats.transfersQueued(), 2u);
    EXPECT_EQ(stats.totalSize(), 23 * kMiB);
    // 3 MiB lies in [1, 4) MiB, bucket 1, and 20 MiB in [16, 64) MiB, bucket 3.
    EXPECT_EQ(stats.transferSizeHistogram()[1], 1u);
    EXPECT_EQ(stats.transferSizeHistogram()[3], 1u);
}

TEST(UsageStats, ReportPeriod) {
    struct Case {
        const char* what;
        bool immediate;
        uint64_t waitUs;
        bool sends;
    };
    // Sending waits for a full period after the last send: 15 minutes normally, 10 seconds when a
    // manager in immediate mode exists. One microsecond short of it sends nothing.
    const std::vector<Case> cases = {
        {"14 minutes", false, 14 * 60'000'000ull, false},
        {"15 minutes less 1 µs", false, 900'000'000 - 1, false},
        {"15 minutes", false, 900'000'000, true},
        {"immediate: 10 s less 1 µs", true, 10'000'000 - 1, false},
        {"immediate: 10 s", true, 10'000'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        // Without a manager the period is the long one; with one in
        // immediate mode the short one. Its thread need not run.
        if (c.immediate) {
            static const kz::ProductInfo info;
            TelemetryManager::init("", 0, info, 0, clock);
            TelemetryManager::get()->setImmediate(true);
        }
        {
            SenderTelemetry stats(kPeer, clock);
            const uint64_t t0 = clock.nowUs();
            stats.completeTransfer();
            clock.advanceUs(c.waitUs);
            stats.update();
            // A send records the current time as lastSendUs and clears dirty; without a send,
            // lastSendUs stays at the construction time.
            EXPECT_EQ(stats.lastSendUs(), c.sends ? t0 + c.waitUs : t0);
            EXPECT_EQ(stats.dirty(), !c.sends);
            if (c.sends) {
                // A send with nothing new still restarts the period.
                clock.advanceUs(c.waitUs - 1);
                stats.update();
                EXPECT_EQ(stats.lastSendUs(), t0 + c.waitUs);
                clock.advanceUs(1);
                stats.update();
                EXPECT_EQ(stats.lastSendUs(), t0 + 2 * c.waitUs);
            }
        }
        // Only the immediate cases ran init, so the next case starts without a manager.
        if (TelemetryManager::get() != nullptr) TelemetryManager::term();
    }
}

// ---- A real manifest ---------------------------------------------------------

// The manifest suite sets the user layer up as root: in the private /etc.
const auto* const sPrivateEtc = tw::test::addPrivateEtcEnvironment();

class UsageStatsManifest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kz::initUser("", {}, {}); }
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        kz::User::allowDowngrade();
        kz::User::upgradeThread();
        mUser = kz::User::createAsLocalNoPassword({});
        // The local user is created without a password and must then accept the empty one.
        ASSERT_TRUE(mUser->auth(""));
    }
    void TearDown() override { kz::User::upgradeThread(); }

    boost::intrusive_ptr<kz::User> mUser;
    tw::test::TempDir mDir;
};

// What the sender hands over: a sub-transfer with its write manifest.
struct SubTransfer {
    // Holds only a reference, so the manifest must outlive it; here both live within one loop
    // pass. getWriteManifest is what addSubTransfer reads.
    const kz::Manifest& manifest;
    const kz::Manifest& getWriteManifest() const { return manifest; }
};

TEST_F(UsageStatsManifest, FilesCountOnceBySizeAndEveryPieceCountsInTheSize) {
    boost::filesystem::create_directories(mDir / "src");
    mDir.write("src/empty", "");
    mDir.write("src/kilo", std::string(1000, 'k'));
    // Sparse: 2 GiB that take no room.
    {
        const int fd = ::open((mDir / "src/big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // ftruncate gives the file its 2 GiB length without writing data.
        ASSERT_EQ(::ftruncate(fd, off_t(2 * kGiB)), 0);
        ::close(fd);
    }
    kz::ManifestMaker maker;
    std::string error;
    ASSERT_TRUE(maker.addFileMappings({kz::ManifestMaker::FileMapping((mDir / "src").string(), "dst")}, mUser, 0, 0,
                                      &error))
        << error;
    // Sets of at most 1 GiB: the big file is cut into pieces.
    const auto generated =
        maker.generateManifests((mDir / "recv").string(), "bob", "pw", "", "", "", 0, 0,
                                kz::Manifest::OverwriteAlways, 0, "0123456789abcdef0123456789abcdef", {}, "", kGiB);
    ASSERT_TRUE(generated.success()) << generated.message();
    ASSERT_GE(generated.value().sets.size(), 2u);

    FakeClock clock;
    SenderTelemetry stats(kPeer, clock);
    stats.addTransferStart();
    size_t laterPieces = 0;
    for (const auto& set : generated.value().sets) {
        kz::Manifest manifest;
        // initNoChecks returns 0 on success; any other value fails the test with the manifest's
        // last error.
        ASSERT_EQ(manifest.initNoChecks(set.writeManifest, nullptr), 0u) << manifest.lastErrorMessage();
        for (const auto& file : manifest.fileDataList())
            if (file.startOffset != 0) ++laterPieces;
        stats.addSubTransfer(SubTransfer{manifest});
    }
    stats.addTransferEnd();
    EXPECT_GE(laterPieces, 1u);
    EXPECT_EQ(stats.subTransfers(), generated.value().sets.size());
    // Pieces of the big file count once as a file, while every piece's bytes go into the size. The
    // empty file falls in bucket 0, the 1000-byte one in bucket 1 and the 2 GiB one in bucket 9.
    // The 2 GiB + 1000 total is one transfer in bucket 6.
    EXPECT_EQ(stats.fileCount(), 3u);
    std::array<uint64_t, 12> files{};
    files[0] = files[1] = files[9] = 1;
    EXPECT_EQ(stats.fileSizeHistogram(), files);
    EXPECT_EQ(stats.totalSize(), 2'147'484'648ull);
    std::array<uint64_t, 12> transfers{};
    transfers[6] = 1;
    EXPECT_EQ(stats.transferSizeHistogram(), transfers);
}

// ---- The entries at the collector ---------------------------------------------

TEST(UsageStatsEntries, TheSevenEntriesReachTheCollector) {
    static const bool alarms = kz::initAlarm();
    ASSERT_TRUE(alarms);
    static const kz::ProductInfo info{"TideWheel", "Linux", "", 1, "x86_64", 0, 1, 0, 0};
    tw::test::TelemetryCollector collector;
    FakeClock clock;
    TelemetryManager::init("127.0.0.1", collector.port(), info, 0, clock);
    TelemetryManager& manager = *TelemetryManager::get();
    kz::ServerUID uid{};
    ASSERT_TRUE(manager.start(uid));
    const uint64_t t0 = clock.nowUs();
    {
        SenderTelemetry stats(kPeer, clock);
        stats.addTransferStart();
        kz::Manifest manifest;
        manifest.setSize(5000);
        // Files of 1000 and 4000 bytes plus one empty file, 3 in all.
        manifest.appendFileData(kz::Manifest::FileData(kz::SandboxPath(), 1000, 0));
        manifest.appendFileData(kz::Manifest::FileData(kz::SandboxPath(), 4000, 0));
        manifest.appendEmptyFile(kz::SandboxPath());
        stats.addManifest(manifest);
        stats.addTransferEnd();
        stats.startTransfer();
        stats.startTransfer();
        stats.completeTransfer();
        stats.failTransfer();
        stats.suspendTransfer();
        stats.suspendTransfer();
        stats.resumeTransfer();
        stats.addTransferOrigin("2");
        stats.addTransferOrigin(1u);
        stats.addTransferOrigin("x");
        clock.setNowUs(t0 + kHourUs);
        stats.updateRTT(10);
        clock.setNowUs(t0 + 2 * kHourUs);
        stats.updateRTT(20);
        clock.setNowUs(t0 + 5 * kHourUs);
        // 1,000,000 bytes over 2,000,000 µs, so 500,000 bytes/s in total and 250,000 sent, landing
        // in the slot opened at the four-hour mark.
        stats.updateTransferStats(1'000'000, 500'000, 2'000'000);
        clock.setNowUs(t0 + 6 * kHourUs);
        stats.sendTelemetry(clock.nowUs());
        // Nothing new: no second report.
        stats.sendTelemetry(clock.nowUs());
        // The destructor reports what changed since.
        stats.completeTransfer();
    }
    manager.stop();
    ASSERT_TRUE(collector.waitForCount("entry", 20));
    const auto entries = collector.entries();
    ASSERT_EQ(entries.size(), 20u);
    const auto u64 = [](std::vector<uint64_t> numbers) {
        std::vector<std::pair<int, std::string>> values;
        for (uint64_t n : numbers) values.emplace_back(9, std::to_string(n));
        return values;
    };
    const auto slot = [](uint64_t sinceStartMs, uint64_t sinceEndMs, uint64_t count, const char* min,
                         const char* max, const char* mean, const char* variance) {
        return std::vector<std::pair<int, std::string>>{
            {7, std::to_string(sinceStartMs)}, {7, std::to_string(sinceEndMs)}, {9, std::to_string(count)},
            {10, min}, {10, max}, {10, mean}, {10, variance}};
    };
    struct Expected {
        uint32_t id;
        std::vector<std::pair<int, std::string>> values;
    };
    const std::vector<Expected> report = {
        {0xf9790e9c, u64({1, 2, 1, 1, 1})},
        {0x83a8f9f8, u64({5000, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {0x54914761, u64({3, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {0x76d3be74, u64({3, 1, 1, 1, 0})},
        // The closed first slot: 6 h since its start, 2 h since its end.
        {0xfc122d28, slot(21'600'000, 7'200'000, 2, "10.0", "20.0", "15.0", "50.0")},
        {0xf7fe9049, slot(21'600'000, 7'200'000, 0, "0.0", "0.0", "0.0", "0.0")},
        {0xe9b3c862, slot(21'600'000, 7'200'000, 0, "0.0", "0.0", "0.0", "0.0")},
        // The open slot from the 4-hour mark.
        {0xfc122d28, slot(7'200'000, 0, 0, "0.0", "0.0", "0.0", "0.0")},
        {0xf7fe9049, slot(7'200'000, 0, 1, "500000.0", "500000.0", "500000.0", "0.0")},
        {0xe9b3c862, slot(7'200'000, 0, 1, "250000.0", "250000.0", "250000.0", "0.0")},
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        // The destructor's report repeats the same ten entries, so i % 10 picks the expectation.
        Expected expected = report[i % 10];
        // Only the third value changes, from 1 to 2, after the last completeTransfer.
        if (i == 10) expected.values = u64({1, 2, 2, 1, 1}); // the destructor's report
        EXPECT_EQ(entries[i].id, expected.id);
        // Every entry carries the wall clock six hours on, because the clock never moves after the
        // first report.
        EXPECT_EQ(entries[i].timestamp, FakeClock::kWallStartUs + 6 * kHourUs);
        EXPECT_EQ(entries[i].values, expected.values);
    }
    TelemetryManager::term();
}

} // namespace
