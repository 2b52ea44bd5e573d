// The file mapper on real files: both drivers, the hand-out and flush-list
// protocol, every failure with its code and text, and faults under a
// mapping (a file truncated through a second descriptor, a full tmpfs in a
// private mount namespace) that must come back as errors while the process
// lives.
#include "server/transfer/filemapper.h"

#include "tests/support/TestSupport.h"

#include "arch/CrashLog.h"
#include "arch/Strings.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The fault tests need the crash log's handler to see SIGBUS and SIGSEGV.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:allow_user_segv_handler=1";
}
#endif

namespace kz {
namespace {

namespace fs = boost::filesystem;
using RetVal = DataStream::RetVal;
using tw::test::DebugCapture;
using tw::test::TempDir;

constexpr uint64_t kSeed = 0xcbf29ce484222325ull;

uint64_t keyOf(const fs::path& path) {
    return stringHash64(path.string(), kSeed);
}

std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

// Log lines carry a prefix; the line's own text is what is compared.
ReceiverTransferId transfer(uint16_t session) {
    return ReceiverTransferId(NetAddress(0x7f000001u, 4000, NetAddress::kHostOrder), 1, session);
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

void truncateThroughSecondDescriptor(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::ftruncate(fd, size));
    ::close(fd);
}

class FileMapperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        q7::crashLog_initialize("filemapper_test");
        FileMapper::initMmapHandler();
    }

    void TearDown() override {
        FileMapper::setDefaultReadDriver(MappedFile::MemMap);
        FileMapper::setDefaultWriteDriver(MappedFile::Raw);
        MappedFile::setSyncFunction(nullptr);
    }

    static void useDriver(MappedFile::Driver driver) {
        FileMapper::setDefaultReadDriver(driver);
        FileMapper::setDefaultWriteDriver(driver);
    }

    TempDir mDir;
};

class FileMapperDrivers : public FileMapperTest, public ::testing::WithParamInterface<MappedFile::Driver> {};

INSTANTIATE_TEST_SUITE_P(Drivers, FileMapperDrivers, ::testing::Values(MappedFile::MemMap, MappedFile::Raw),
                         [](const ::testing::TestParamInfo<MappedFile::Driver>& param) {
                             return std::string(FileMapper::driverToName(param.param));
                         });

TEST_F(FileMapperTest, DriverNamesAndDefaults) {
    struct Case {
        std::string name;
        bool known;
        MappedFile::Driver driver;
    };
    for (const Case& c : {Case{"mem_map", true, MappedFile::MemMap}, Case{"raw", true, MappedFile::Raw},
                          Case{"RAW", false, MappedFile::MemMap}, Case{"", false, MappedFile::MemMap}}) {
        MappedFile::Driver driver = static_cast<MappedFile::Driver>(7);
        EXPECT_EQ(c.known, FileMapper::nameToDriver(c.name, &driver)) << c.name;
        if (c.known) {
            EXPECT_EQ(c.driver, driver);
            EXPECT_EQ(c.name, FileMapper::driverToName(driver));
        } else {
            EXPECT_EQ(7u, static_cast<uint32_t>(driver)) << "nothing stored for " << c.name;
        }
    }
    EXPECT_STREQ("mem_map", FileMapper::driverToName(static_cast<MappedFile::Driver>(5)));
    EXPECT_EQ(MappedFile::MemMap, FileMapper::defaultReadDriver());
    EXPECT_EQ(MappedFile::Raw, FileMapper::defaultWriteDriver());

    DebugCapture capture(0xffffffff);
    FileMapper::setDefaultReadDriver(MappedFile::Raw);
    FileMapper::setDefaultWriteDriver(MappedFile::MemMap);
    const auto texts = capture.texts();
    EXPECT_TRUE(contains(texts, "Default file read driver set to: raw"));
    EXPECT_TRUE(contains(texts, "Default file write driver set to: mem_map"));
}

// Random reads of several files in random order equal the data, through the
// 16-file read cache with more files than it holds.
TEST_P(FileMapperDrivers, RandomReadsEqualTheFiles) {
    useDriver(GetParam());
    std::vector<fs::path> paths;
    std::vector<std::string> contents;
    const std::vector<size_t> sizes = {1, 255, 256, 4097, 65536, 65537, 200000, 3 * 1024 * 1024 + 7};
    for (size_t i = 0; i < 20; ++i) {
        contents.push_back(randomBytes(sizes[i % sizes.size()], static_cast<uint32_t>(i)));
        paths.push_back(mDir.write("f" + std::to_string(i), contents.back()));
    }
    FileMapper mapper(FileMapper::Read, 16);
    std::mt19937 random(42);
    std::vector<uint8_t> buffer(70000);
    for (int round = 0; round < 3000; ++round) {
        const size_t f = random() % paths.size();
        const uint64_t size = contents[f].size();
        const uint64_t offset = random() % size;
        const uint64_t length = std::min<uint64_t>(size - offset, 1 + random() % 66000);
        RetVal status = mapper.read(7, paths[f], keyOf(paths[f]), size, f, offset, length, buffer.data());
        ASSERT_EQ(DataStream::Success, status.code) << status.message;
        ASSERT_EQ(0, std::memcmp(buffer.data(), contents[f].data() + offset, length))
            << "file " << f << " offset " << offset << " length " << length;
        ASSERT_LE(mapper.cachedCount(), 16u);
    }
    EXPECT_EQ(16u, mapper.cachedCount());
    EXPECT_EQ(16u, mapper.entryCount());
}

// Pieces written in random order through a write-mode mapper give a
// byte-identical file once the final clear's flushes have run.
TEST_P(FileMapperDrivers, RandomWritesGiveTheFile) {
    useDriver(GetParam());
    const std::string content = randomBytes(1024 * 1024 + 300, 9);
    const fs::path path = mDir / "out";
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(content.size())));
        ::close(fd);
    }
    FileMapper mapper(FileMapper::Write, 64);
    mapper.registerRequester(3, transfer(1));
    std::vector<uint64_t> starts;
    for (uint64_t at = 0; at < content.size(); at += 1000) starts.push_back(at);
    std::shuffle(starts.begin(), starts.end(), std::mt19937(5));
    for (uint64_t at : starts) {
        auto handed = mapper.getFileForWrite(3, path, keyOf(path), content.size(), 0);
        ASSERT_EQ(DataStream::Success, handed.first.code) << handed.first.message;
        const uint64_t length = std::min<uint64_t>(1000, content.size() - at);
        RetVal status = handed.second->write(at, length, content.data() + at);
        ASSERT_EQ(DataStream::Success, status.code) << status.message;
        handed.second.reset();
        mapper.returnMappedFile(keyOf(path));
    }
    const uint64_t id = mapper.clearCachedFiles(3);
    EXPECT_EQ(2u, id);
    EXPECT_FALSE(mapper.areFlushesComplete(3, id));
    FileMapper::FilesToFlushList list;
    mapper.getFilesToFlush(&list);
    ASSERT_EQ(1u, list.files.size());
    for (auto& flush : list.files) flush.result = flush.file->flush();
    mapper.returnFlushedFiles(list);
    EXPECT_TRUE(mapper.areFlushesComplete(3, id));
    EXPECT_EQ(0u, mapper.entryCount());
    EXPECT_EQ(content, tw::test::readFile(path));
}

TEST_F(FileMapperTest, ShortcutCountsUsesWithoutMovingTheCache) {
    const fs::path a = mDir.write("a", "aaaa");
    const fs::path b = mDir.write("b", "bbbb");
    FileMapper mapper(FileMapper::Read, 16);
    ASSERT_EQ(DataStream::Success, mapper.getFileForRead(1, b, keyOf(b), 4, 0).first.code);
    mapper.returnMappedFile(keyOf(b));
    ASSERT_EQ(DataStream::Success, mapper.getFileForRead(1, a, keyOf(a), 4, 0).first.code);
    ASSERT_EQ(DataStream::Success, mapper.getFileForRead(1, a, keyOf(a), 4, 0).first.code);
    EXPECT_EQ(2, mapper.useCount(keyOf(a)));
    EXPECT_EQ((std::vector<uint64_t>{keyOf(a), keyOf(b)}), mapper.cachedKeys());
    mapper.returnMappedFile(keyOf(a));
    mapper.returnMappedFile(keyOf(a));
    EXPECT_EQ(0, mapper.useCount(keyOf(a)));
    EXPECT_EQ((std::vector<uint64_t>{keyOf(a), keyOf(b)}), mapper.cachedKeys());
    // A lookup past the front moves the entry to the front.
    ASSERT_EQ(DataStream::Success, mapper.getFileForRead(1, b, keyOf(b), 4, 0).first.code);
    EXPECT_EQ((std::vector<uint64_t>{keyOf(b), keyOf(a)}), mapper.cachedKeys());
    mapper.returnMappedFile(keyOf(b));
}

// With room for 2, handing out A, B, C leaves B and C cached. A is erased
// in read mode; in write mode it is queued for a flush unless it was
// flushed since its last write (a file never written counts as unflushed).
TEST_F(FileMapperTest, PushingOutTheLeastRecentlyUsedFile) {
    const fs::path paths[3] = {mDir.write("A", "1111"), mDir.write("B", "2222"), mDir.write("C", "3333")};
    struct Case {
        FileMapper::Mode mode;
        bool flushA;
        size_t queued;
    };
    for (const Case& c : {Case{FileMapper::Read, false, 0}, Case{FileMapper::Write, false, 1},
                          Case{FileMapper::Write, true, 0}}) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.flushA ? " flushed" : ""));
        FileMapper mapper(c.mode, 2);
        mapper.registerRequester(1, transfer(1));
        for (const fs::path& path : paths) {
            auto handed = mapper.getFileForRead(1, path, keyOf(path), 4, 0);
            ASSERT_EQ(DataStream::Success, handed.first.code);
            if (c.flushA && path == paths[0]) {
                ASSERT_EQ(DataStream::Success, handed.second->write(0, 4, "xxxx").code);
                EXPECT_FALSE(handed.second->isFlushed());
                ASSERT_EQ(DataStream::Success, handed.second->flush().code);
            }
            handed.second.reset();
            mapper.returnMappedFile(keyOf(path));
        }
        EXPECT_EQ((std::vector<uint64_t>{keyOf(paths[2]), keyOf(paths[1])}), mapper.cachedKeys());
        EXPECT_EQ(c.queued, mapper.pendingFlushCount());
        EXPECT_EQ(c.queued == 0 ? -1 : 1, mapper.useCount(keyOf(paths[0])));
        if (c.queued) {
            FileMapper::FilesToFlushList list;
            mapper.getFilesToFlush(&list);
            EXPECT_EQ(1u, list.flushId);
            for (auto& flush : list.files) flush.result = flush.file->flush();
            mapper.returnFlushedFiles(list);
            EXPECT_EQ(-1, mapper.useCount(keyOf(paths[0])));
        }
        EXPECT_EQ(2u, mapper.entryCount());
    }
}

TEST_F(FileMapperTest, FlushIdsAndLists) {
    const fs::path a = mDir.write("a", "aaaa");
    const fs::path b = mDir.write("b", "bbbb");
    FileMapper mapper(FileMapper::Write, 64);
    mapper.registerRequester(1, transfer(1));
    EXPECT_EQ(0u, mapper.flushAll(1));
    EXPECT_EQ(1u, mapper.currentFlushId());
    EXPECT_TRUE(mapper.areFlushesComplete(1, 0));

    for (const fs::path& path : {a, b}) {
        auto handed = mapper.getFileForWrite(1, path, keyOf(path), 4, path == a ? 0 : 1);
        ASSERT_EQ(DataStream::Success, handed.second->write(0, 4, "wxyz").code);
        handed.second.reset();
        mapper.returnMappedFile(keyOf(path));
    }
    EXPECT_EQ(2u, mapper.flushAll(1));
    EXPECT_EQ(3u, mapper.flushAll(1));
    EXPECT_EQ(4u, mapper.pendingFlushCount());
    EXPECT_EQ(0u, mapper.flushAll(99)) << "a requester without files queues nothing";
    FileMapper::FilesToFlushList list;
    list.flushId = 77;
    mapper.getFilesToFlush(&list);
    mapper.getFilesToFlush(nullptr);
    EXPECT_EQ(3u, list.flushId);
    ASSERT_EQ(4u, list.files.size());
    EXPECT_EQ(0u, mapper.pendingFlushCount());
    EXPECT_EQ(0u, list.files[0].requesters.count(99));
    EXPECT_EQ(1u, list.files[0].requesters.count(1));
    EXPECT_FALSE(mapper.areFlushesComplete(1, 3));
    for (auto& flush : list.files) flush.result = flush.file->flush();
    mapper.returnFlushedFiles(list);
    EXPECT_TRUE(mapper.areFlushesComplete(1, 3));
    EXPECT_EQ(3u, mapper.flushedId(keyOf(a)));
    EXPECT_EQ(0, mapper.useCount(keyOf(a)));
    EXPECT_EQ(DataStream::Success, mapper.checkAsyncErrors(1).code);
}

// A failed flush never blocks completion; its error reaches every stream of
// the transfer, and a requester registered twice keeps its first transfer.
TEST_F(FileMapperTest, FailedFlushBecomesTheTransfersAsynchronousError) {
    FileMapper::setDefaultWriteDriver(MappedFile::MemMap);
    MappedFile::setSyncFunction([](void*, size_t, int) {
        errno = EIO;
        return -1;
    });
    const fs::path a = mDir.write("a", "aaaa");
    const ReceiverTransferId first = transfer(11);
    const ReceiverTransferId second = transfer(22);
    FileMapper mapper(FileMapper::Write, 64);
    mapper.registerRequester(1, first);
    mapper.registerRequester(1, second);
    mapper.registerRequester(2, first);
    mapper.registerRequester(3, second);

    auto handed = mapper.getFileForWrite(1, a, keyOf(a), 4, 5);
    ASSERT_EQ(DataStream::Success, handed.second->write(0, 4, "wxyz").code);
    handed.second.reset();
    mapper.returnMappedFile(keyOf(a));
    const uint64_t id = mapper.flushAll(1);
    FileMapper::FilesToFlushList list;
    mapper.getFilesToFlush(&list);
    ASSERT_EQ(1u, list.files.size());
    list.files[0].result = list.files[0].file->flush();
    list.files[0].result.fileIndex = list.files[0].requesters.at(1);
    EXPECT_TRUE(list.files[0].file->isFlushed()) << "a failed flush still counts as flushed";
    mapper.returnFlushedFiles(list);

    EXPECT_TRUE(mapper.areFlushesComplete(1, id));
    EXPECT_TRUE(mapper.areFlushesComplete(1, 1000));
    EXPECT_EQ(UINT64_MAX, mapper.flushedId(keyOf(a)));
    for (uint64_t requester : {1u, 2u}) {
        RetVal error = mapper.checkAsyncErrors(requester);
        EXPECT_EQ(DataStream::FileIOError, error.code);
        EXPECT_EQ("memory mapped file flush IO error: " + q7::platformErrorString(EIO), error.message);
        EXPECT_EQ(5u, error.fileIndex);
    }
    EXPECT_EQ(DataStream::Success, mapper.checkAsyncErrors(3).code);
    mapper.unregisterRequester(2);
    EXPECT_EQ(DataStream::Success, mapper.checkAsyncErrors(2).code) << "no longer registered";
    EXPECT_EQ(DataStream::FileIOError, mapper.checkAsyncErrors(1).code) << "the transfer keeps its error";
}

// In read mode clearing a requester's files removes it from them and closes
// the idle ones that nobody else uses; the sending side's reads register
// their requesters as hand-outs do, also a read of the most recent file.
TEST_F(FileMapperTest, ReadModeClearClosesOnlyUnsharedIdleFiles) {
    const fs::path own = mDir.write("own", "1234");
    const fs::path shared = mDir.write("shared", "5678");
    for (bool byRead : {false, true}) {
        SCOPED_TRACE(byRead ? "reads" : "hand-outs");
        FileMapper mapper(FileMapper::Read, 16);
        for (auto [requester, path] : {std::pair<uint64_t, fs::path>{1, own}, {1, shared}, {2, shared}}) {
            if (byRead) {
                char bytes[4];
                ASSERT_EQ(DataStream::Success, mapper.read(requester, path, keyOf(path), 4, 0, 0, 4, bytes).code);
            } else {
                ASSERT_EQ(DataStream::Success, mapper.getFileForRead(requester, path, keyOf(path), 4, 0).first.code);
                mapper.returnMappedFile(keyOf(path));
            }
        }
        EXPECT_EQ(0u, mapper.clearCachedFiles(1));
        EXPECT_EQ(-1, mapper.useCount(keyOf(own)));
        EXPECT_EQ(0, mapper.useCount(keyOf(shared)));
        EXPECT_EQ((std::vector<uint64_t>{keyOf(shared)}), mapper.cachedKeys());
        EXPECT_EQ(0u, mapper.clearCachedFiles(2));
        EXPECT_EQ(0u, mapper.entryCount());
        EXPECT_EQ(0u, mapper.cachedCount());
    }
}

// A file shared by two requesters, clean since an earlier flush and still
// cached for the other one, must not hold back the completion of a newer
// flush id it was never queued under.
TEST_F(FileMapperTest, CleanSharedFileDoesNotBlockANewerFlush) {
    const fs::path shared = mDir.write("shared", "abcd");
    const fs::path own = mDir.write("own", "efgh");
    FileMapper mapper(FileMapper::Write, 64);
    mapper.registerRequester(1, transfer(1));
    mapper.registerRequester(2, transfer(2));
    auto write = [&](uint64_t requester, const fs::path& path) {
        auto handed = mapper.getFileForWrite(requester, path, keyOf(path), 4, 0);
        ASSERT_EQ(DataStream::Success, handed.first.code);
        ASSERT_EQ(DataStream::Success, handed.second->write(0, 4, "WXYZ").code);
        handed.second.reset();
        mapper.returnMappedFile(keyOf(path));
    };
    auto runFlushes = [&] {
        FileMapper::FilesToFlushList list;
        mapper.getFilesToFlush(&list);
        for (auto& flush : list.files) flush.result = flush.file->flush();
        mapper.returnFlushedFiles(list);
    };
    DebugCapture capture(0xffffffff);
    write(1, shared);
    write(2, shared);
    EXPECT_TRUE(contains(capture.texts(), "File " + shared.string() +
                                              " opened simultaneously by more than one transfer."));
    EXPECT_EQ(2u, mapper.flushAll(1));
    runFlushes();
    write(1, own);
    const uint64_t id = mapper.clearCachedFiles(1);
    EXPECT_EQ(3u, id);
    runFlushes();
    EXPECT_EQ(2u, mapper.flushedId(keyOf(shared)));
    EXPECT_EQ((std::vector<uint64_t>{keyOf(shared)}), mapper.cachedKeys()) << "still cached for requester 2";
    EXPECT_TRUE(mapper.areFlushesComplete(1, id));
}

// Keys can be forged: a hand-out under a held key with another path or size
// is refused, on the shortcut and through the map, and the held file stays.
TEST_F(FileMapperTest, KeyCollisionsAreRefused) {
    const fs::path held = mDir.write("held", "1234");
    const fs::path other = mDir.write("other", "5678");
    const fs::path third = mDir.write("third", "9999");
    for (FileMapper::Mode mode : {FileMapper::Read, FileMapper::Write}) {
        FileMapper mapper(mode, 16);
        const uint64_t key = keyOf(held);
        ASSERT_EQ(DataStream::Success, mapper.getFileForRead(1, held, key, 4, 0).first.code);
        for (bool shortcut : {true, false}) {
            SCOPED_TRACE(shortcut ? "shortcut" : "lookup");
            if (!shortcut) {
                ASSERT_EQ(DataStream::Success, mapper.getFileForRead(1, third, keyOf(third), 4, 0).first.code);
                mapper.returnMappedFile(keyOf(third));
            }
            DebugCapture capture(0xffffffff);
            auto collided = mapper.getFileForRead(2, other, key, 4, 0);
            EXPECT_EQ(DataStream::FileIOError, collided.first.code);
            EXPECT_EQ("File mapper hash collision.", collided.first.message);
            EXPECT_FALSE(collided.second);
            EXPECT_TRUE(contains(capture.texts(), "File mapper hash collision between " + held.string() + " and " +
                                                      other.string() + "."));
            auto resized = mapper.getFileForRead(2, held, key, 5, 0);
            EXPECT_EQ(DataStream::FileChanged, resized.first.code);
            EXPECT_EQ("File size changed", resized.first.message);
            // The sending side's reads are refused alike.
            char bytes[4] = {0, 0, 0, 0};
            EXPECT_EQ(DataStream::FileIOError, mapper.read(2, other, key, 4, 0, 0, 4, bytes).code);
            EXPECT_EQ(DataStream::FileChanged, mapper.read(2, held, key, 5, 0, 0, 4, bytes).code);
            EXPECT_EQ(std::string(4, '\0'), std::string(bytes, 4));
            EXPECT_EQ(1, mapper.useCount(key)) << "a refused hand-out takes no use";
        }
        char bytes[4];
        auto handed = mapper.getFileForRead(1, held, key, 4, 0);
        ASSERT_EQ(DataStream::Success, handed.second->read(0, 4, bytes).code);
        EXPECT_EQ("1234", std::string(bytes, 4));
        mapper.returnMappedFile(key);
        mapper.returnMappedFile(key);
    }
}

// A reader that passes back the value of its last read of the same path
// skips the path comparison only for the entry that value names: once that
// entry is gone, a file mapped under the same key by someone else is still
// refused, and a failed read hands out no value.
TEST_F(FileMapperTest, MatchedReadsSkipThePathOnlyForTheEntryTheyMatched) {
    const fs::path held = mDir.write("held", "1234");
    const fs::path other = mDir.write("other", "5678");
    const fs::path filler[2] = {mDir.write("f1", "aaaa"), mDir.write("f2", "bbbb")};
    FileMapper mapper(FileMapper::Read, 2);
    const uint64_t key = keyOf(held);
    char bytes[4] = {};
    uint64_t matched = 0;
    ASSERT_EQ(DataStream::Success, mapper.read(1, held, key, 4, 0, 0, 4, bytes, nullptr, &matched).code);
    EXPECT_NE(0u, matched);
    const uint64_t first = matched;
    ASSERT_EQ(DataStream::Success, mapper.read(1, held, key, 4, 0, 0, 4, bytes, nullptr, &matched).code);
    EXPECT_EQ(first, matched);
    EXPECT_EQ("1234", std::string(bytes, 4));

    // Another path under the same key, from a reader with no value of its
    // own, is compared and refused.
    uint64_t forged = 0;
    EXPECT_EQ(DataStream::FileIOError, mapper.read(2, other, key, 4, 0, 0, 4, bytes, nullptr, &forged).code);
    EXPECT_EQ(0u, forged);

    // The held file leaves the cache; another path takes its key.
    for (const fs::path& path : filler) {
        ASSERT_EQ(DataStream::Success, mapper.read(1, path, keyOf(path), 4, 0, 0, 4, bytes).code);
    }
    EXPECT_EQ(-1, mapper.useCount(key));
    uint64_t otherMatched = 0;
    ASSERT_EQ(DataStream::Success, mapper.read(2, other, key, 4, 0, 0, 4, bytes, nullptr, &otherMatched).code);
    EXPECT_NE(0u, otherMatched);
    EXPECT_NE(first, otherMatched);
    std::memset(bytes, 0, sizeof bytes);
    EXPECT_EQ(DataStream::FileIOError, mapper.read(1, held, key, 4, 0, 0, 4, bytes, nullptr, &matched).code);
    EXPECT_EQ(std::string(4, '\0'), std::string(bytes, 4));
    EXPECT_EQ(0u, matched);
}

TEST_F(FileMapperTest, ReturnsWithoutAHandOutAreLogged) {
    const fs::path a = mDir.write("a", "aaaa");
    FileMapper mapper(FileMapper::Read, 16);
    DebugCapture capture(0xffffffff);
    mapper.returnMappedFile(12345);
    EXPECT_TRUE(contains(capture.texts(), "Internal error: return mapped file: entry missing."));
    ASSERT_EQ(DataStream::Success, mapper.getFileForRead(1, a, keyOf(a), 4, 0).first.code);
    mapper.returnMappedFile(keyOf(a));
    mapper.returnMappedFile(keyOf(a));
    EXPECT_TRUE(contains(capture.texts(), "Internal error: return mapped file: invalid use count."));
    EXPECT_EQ(0, mapper.useCount(keyOf(a)));
}

TEST_F(FileMapperTest, ReadModeRefusesWrites) {
    const fs::path a = mDir.write("a", "aaaa");
    FileMapper mapper(FileMapper::Read, 16);
    auto handed = mapper.getFileForWrite(1, a, keyOf(a), 4, 0);
    EXPECT_EQ(DataStream::ReadOnlyStream, handed.first.code);
    EXPECT_FALSE(handed.second);
    EXPECT_EQ(0u, mapper.entryCount());
    EXPECT_EQ(0u, mapper.flushAll(1));
    EXPECT_TRUE(mapper.areFlushesComplete(1, 5));
}

// Failures of opening, reading and writing: driver x situation -> code, text.
TEST_P(FileMapperDrivers, OpenAndRangeFailures) {
    useDriver(GetParam());
    const std::string content = randomBytes(1000, 1);
    const fs::path path = mDir.write("short", content);
    std::vector<uint8_t> buffer(2000);

    FileMapper mapper(FileMapper::Read, 16);
    // Past the expected size: refused before anything is opened.
    RetVal status = mapper.read(1, path, keyOf(path), 1000, 0, 990, 16, buffer.data());
    EXPECT_EQ(DataStream::OffsetOutOfRange, status.code);
    EXPECT_EQ(0u, mapper.entryCount());

    // 100 bytes shorter than expected: the open fails once, later uses fail
    // with an I/O error and do not open again.
    DebugCapture capture(0xffffffff);
    auto handed = mapper.getFileForRead(1, path, keyOf(path), 1100, 0);
    ASSERT_EQ(DataStream::Success, handed.first.code);
    status = handed.second->read(0, 10, buffer.data());
    EXPECT_EQ(DataStream::FileChanged, status.code);
    EXPECT_EQ("File size changed [prev=1100, read=1000] ", status.message);
    status = handed.second->read(0, 10, buffer.data());
    EXPECT_EQ(DataStream::FileIOError, status.code);
    status = handed.second->write(0, 10, buffer.data());
    EXPECT_EQ(DataStream::FileIOError, status.code);
    size_t opens = 0;
    for (const std::string& text : capture.texts()) opens += text.find("Opening file " + path.string()) != std::string::npos;
    EXPECT_EQ(1u, opens);
    handed.second.reset();
    mapper.returnMappedFile(keyOf(path));

    const fs::path missing = mDir / "missing";
    status = mapper.read(1, missing, keyOf(missing), 10, 0, 0, 10, buffer.data());
    EXPECT_EQ(DataStream::FileChanged, status.code);
    EXPECT_EQ(q7::platformErrorString(ENOENT), status.message);

    // A directory cannot be opened for writing.
    FileMapper writer(FileMapper::Write, 4);
    auto dir = writer.getFileForWrite(1, mDir.path(), keyOf(mDir.path()), 0, 0);
    ASSERT_EQ(DataStream::Success, dir.first.code);
    status = dir.second->write(0, 0, buffer.data());
    EXPECT_EQ(DataStream::FileIOError, status.code);
    EXPECT_EQ("Failed to open file " + q7::platformErrorString(EISDIR), status.message);
    dir.second.reset();
    writer.returnMappedFile(keyOf(mDir.path()));

    // Beyond the file from an opened object.
    auto good = mapper.getFileForRead(1, path, 1, 1000, 0);
    EXPECT_EQ(DataStream::Success, good.second->read(0, 1000, buffer.data()).code);
    EXPECT_EQ(DataStream::OffsetOutOfRange, good.second->read(999, 2, buffer.data()).code);
    mapper.returnMappedFile(1);
}

// An empty file cannot be mapped: the mapping failure is logged and the raw
// driver takes over on the same file.
TEST_F(FileMapperTest, MappingFailureFallsBackToRaw) {
    const fs::path empty = mDir.write("empty", "");
    DebugCapture capture(0xffffffff);
    MappedFile file(empty, 0, true, MappedFile::MemMap);
    char byte = 0;
    EXPECT_EQ(DataStream::Success, file.read(0, 0, &byte).code);
    EXPECT_EQ(MappedFile::Raw, file.driver());
    bool logged = false;
    for (const std::string& text : capture.texts()) {
        logged = logged || (text.find("Memory mapping failed [") != std::string::npos &&
                            text.find("]: falling back to pread/pwrite: " + empty.string() + ".") != std::string::npos);
    }
    EXPECT_TRUE(logged);
}

// The raw read window: a short file read in small pieces across window
// boundaries, and a file that shrank behind an open descriptor.
TEST_F(FileMapperTest, RawWindowReadsAndShrinkingFile) {
    const std::string content = randomBytes(200000, 3);
    const fs::path path = mDir.write("window", content);
    MappedFile file(path, content.size(), true, MappedFile::Raw);
    std::vector<uint8_t> buffer(300);
    for (uint64_t at : {0ul, 65400ul, 16384ul, 199900ul, 81900ul, 1ul}) {
        const uint64_t length = std::min<uint64_t>(300, content.size() - at);
        ASSERT_EQ(DataStream::Success, file.read(at, length, buffer.data()).code);
        ASSERT_EQ(0, std::memcmp(buffer.data(), content.data() + at, length)) << at;
    }
    truncateThroughSecondDescriptor(path, 100000);
    RetVal status = file.read(150000, 10, buffer.data());
    EXPECT_EQ(DataStream::FileIOError, status.code);
    EXPECT_EQ("Failed to read from file: file size changed.", status.message);
}

// Small read-only files are read without a mapping, whatever the driver
// asks; larger ones and files being written keep their driver. Either way
// the bytes are the file's, and a small file that shrank after its open is
// an I/O error, not a fault.
TEST_F(FileMapperTest, SmallReadOnlyFilesAreNotMapped) {
    struct Case {
        uint64_t size;
        bool readOnly;
        MappedFile::Driver expected;
    };
    const uint64_t limit = MappedFile::kMapMinimumSize;
    for (const Case& c : {Case{1, true, MappedFile::Raw}, Case{300, true, MappedFile::Raw},
                          Case{65536, true, MappedFile::Raw}, Case{65537, true, MappedFile::Raw},
                          Case{limit - 1, true, MappedFile::Raw}, Case{limit, true, MappedFile::MemMap},
                          Case{300, false, MappedFile::MemMap}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.readOnly ? " read" : " write"));
        const std::string content = randomBytes(c.size, uint32_t(c.size));
        const fs::path path = mDir.write("small" + std::to_string(c.size), content);
        MappedFile file(path, c.size, c.readOnly, MappedFile::MemMap);
        // Block by block, as the sender reads, then once more from the start.
        std::string read(c.size, '\0');
        for (uint64_t at = 0; at < c.size; at += 256) {
            const uint64_t length = std::min<uint64_t>(256, c.size - at);
            ASSERT_EQ(DataStream::Success, file.read(at, length, &read[at]).code) << at;
        }
        EXPECT_EQ(content, read);
        EXPECT_EQ(c.expected, file.driver());
        char first = 0;
        ASSERT_EQ(DataStream::Success, file.read(0, 1, &first).code);
        EXPECT_EQ(content[0], first);
    }

    // A window holds only what was read before the file shrank; past it the
    // read fails with the raw driver's text.
    const std::string content = randomBytes(200000, 9);
    const fs::path path = mDir.write("shrinks", content);
    MappedFile file(path, content.size(), true, MappedFile::MemMap);
    std::vector<uint8_t> buffer(256);
    ASSERT_EQ(DataStream::Success, file.read(0, 256, buffer.data()).code);
    truncateThroughSecondDescriptor(path, 1000);
    RetVal status = file.read(150000, 256, buffer.data());
    EXPECT_EQ(DataStream::FileIOError, status.code);
    EXPECT_EQ("Failed to read from file: file size changed.", status.message);
}

// Faults under a mapping come back as I/O errors, also a second time on one
// thread, and the process lives.
TEST_F(FileMapperTest, TruncatedUnderAMapping) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer rewrites errno before the fault handler runs";
#endif
    // Large enough to be mapped when read-only too.
    const std::string content = randomBytes(MappedFile::kMapMinimumSize, 4);
    for (bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read" : "write");
        const fs::path path = mDir.write(readOnly ? "r" : "w", content);
        MappedFile file(path, content.size(), readOnly, MappedFile::MemMap);
        std::vector<uint8_t> buffer(4096, 0x5a);
        ASSERT_EQ(DataStream::Success, file.read(8192, 4096, buffer.data()).code);
        ASSERT_EQ(MappedFile::MemMap, file.driver());
        truncateThroughSecondDescriptor(path, 0);
        for (int attempt = 0; attempt < 2; ++attempt) {
            RetVal status = readOnly ? file.read(40000, 4096, buffer.data()) : file.write(40000, 4096, buffer.data());
            EXPECT_EQ(DataStream::FileIOError, status.code);
            EXPECT_EQ(readOnly ? "memory mapped file read IO error" : "memory mapped file write IO error",
                      status.message);
            EXPECT_EQ(0, errno) << "the copy clears its marker";
        }
    }
}

// Disk full, through a 1 MiB tmpfs in a private mount namespace: the raw
// driver reports the failing write, the mapping a fault.
TEST_F(FileMapperTest, DiskFull) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer rewrites errno before the fault handler runs";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const fs::path mountPoint = mDir / "tmpfs";
    fs::create_directory(mountPoint);
    for (MappedFile::Driver driver : {MappedFile::Raw, MappedFile::MemMap}) {
        SCOPED_TRACE(FileMapper::driverToName(driver));
        auto result = tw::test::runInChild([&]() -> int {
            if (::unshare(CLONE_NEWNS) != 0) return 10;
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
            if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) return 12;
            const fs::path path = mountPoint / "big";
            const uint64_t size = 4 * 1024 * 1024;
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 13;
            ::close(fd);
            MappedFile file(path, size, false, driver);
            const std::string piece(65536, 'x');
            RetVal status;
            for (uint64_t at = 0; at < size && status.code == DataStream::Success; at += piece.size())
                status = file.write(at, piece.size(), piece.data());
            const std::string expected = driver == MappedFile::Raw
                                             ? "Failed to write to file: " + q7::platformErrorString(ENOSPC)
                                             : "memory mapped file write IO error";
            if (status.code != DataStream::FileIOError) return 14;
            if (status.message != expected) {
                std::printf("%s\n", status.message.c_str());
                return 15;
            }
            return 0;
        });
        EXPECT_TRUE(result.exited()) << result.output;
        EXPECT_EQ(0, result.exitCode()) << result.output;
    }
}

} // namespace
} // namespace kz
