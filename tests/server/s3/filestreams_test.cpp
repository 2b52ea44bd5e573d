// The manifest file streams on real files: the block-to-file walk, reads and
// writes in random block order through both drivers, skipping failed files,
// the receiving stream's wait for file creation and its failures, and the
// sending thread's identity (accounts in a private copy of /etc).
#include "server/s3/filemanager.h"

#include "server/manifest/manifest.h"
#include "server/receiver/createfilestask.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/runtime/triggermanager.h"
#include "server/s3/s3manager.h"
#include "server/transfer/block.h"
#include "server/transfer/filemapper.h"
#include "server/users/user.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include "arch/CrashLog.h"
#include "arch/File.h"
#include "arch/Mutex.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kz {
namespace {

namespace fs = boost::filesystem;
using RetVal = DataStream::RetVal;
using tw::test::EtcSandbox;
using tw::test::TempDir;

EtcSandbox::Account sReader;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment(
    [] {
        q7::crashLog_initialize("filestreams_test");
        FileMapper::initMmapHandler();
        // The file-creation task asks the trigger service whether it runs;
        // here it exists and is not started, as in a server without triggers.
        TriggerManager::init();
    },
    [] {
        sReader = EtcSandbox::addUser("twreader", "read-Pw-1");
        initUser("", {}, {});
        return std::string();
    }));

std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// A manifest text without sandbox checks: data files with their sizes, the
// first one's start offset, the stream size, empty files and directories.
struct ManifestSpec {
    std::vector<fs::path> files;
    std::vector<uint64_t> sizes;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::vector<fs::path> emptyFiles;
    std::vector<fs::path> emptyDirs;
    uint32_t flags = 32;
    // More members, each starting with a comma.
    std::string extra;
};

std::string manifestText(const ManifestSpec& spec) {
    auto list = [](const std::vector<fs::path>& paths) {
        std::string out = "[";
        for (size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + quoted(paths[i].string());
        return out + "]";
    };
    std::string sizes = "[";
    for (size_t i = 0; i < spec.sizes.size(); ++i) sizes += (i ? "," : "") + std::to_string(spec.sizes[i]);
    sizes += "]";
    std::string text = "{\"v\":3,\"g\":" + std::to_string(spec.flags) +
                       ",\"id\":\"t1\",\"u\":\"someone\",\"p\":\"secret\",\"i\":0,\"ss\":1,\"s\":" +
                       std::to_string(spec.size) + ",\"o\":" + std::to_string(spec.offset) +
                       ",\"fp\":" + list(spec.files) + ",\"fs\":" + sizes;
    if (!spec.emptyFiles.empty()) text += ",\"ef\":" + list(spec.emptyFiles);
    if (!spec.emptyDirs.empty()) text += ",\"ed\":" + list(spec.emptyDirs);
    return text + spec.extra + "}";
}

void loadManifest(Manifest* manifest, const ManifestSpec& spec, const boost::intrusive_ptr<User>& user) {
    ASSERT_EQ(0u, manifest->initNoChecks(manifestText(spec), user)) << manifest->lastErrorMessage();
}

// Authentication runs at the server's identity; a stream's reads leave the
// thread at its user's.
boost::intrusive_ptr<User> serverUser() {
    User::upgradeThread();
    auto user = User::createAsLocalNoPassword({});
    EXPECT_TRUE(user->auth(""));
    return user;
}

// The stream's bytes as the files hold them.
std::string streamBytes(const std::vector<std::string>& contents, uint64_t offset, uint64_t size) {
    std::string all;
    for (const std::string& content : contents) all += content;
    return all.substr(offset, size);
}

// The first line of /proc/thread-self/status that starts with key.
std::string threadStatus(const std::string& key) {
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line;
    return std::string();
}

uint32_t effectiveUid() {
    std::istringstream fields(threadStatus("Uid:").substr(4));
    uint32_t real = 0, effective = 0;
    fields >> real >> effective;
    return effective;
}

class FileStreamsTest : public ::testing::Test {
protected:
    void SetUp() override { User::allowDowngrade(); }
    void TearDown() override {
        User::upgradeThread();
        FileMapper::setDefaultReadDriver(MappedFile::MemMap);
        FileMapper::setDefaultWriteDriver(MappedFile::Raw);
    }

    // Reads every block (in the given order) into the stream's bytes.
    static std::string readAll(SenderFileManager& stream, const std::vector<uint32_t>& order) {
        std::string out(stream.size(), '\0');
        BlockRangeList acknowledged;
        for (uint32_t block : order) {
            uint8_t buffer[256];
            uint32_t length = 0;
            RetVal status = stream.readBlock(block, buffer, &length, acknowledged, false);
            EXPECT_EQ(DataStream::Success, status.code) << stream.makeErrorMessage(status);
            EXPECT_EQ(stream.blockLength(block), length);
            std::memcpy(&out[stream.blockOffset(block)], buffer, length);
        }
        return out;
    }

    static std::vector<uint32_t> shuffledBlocks(uint32_t count, uint32_t seed) {
        std::vector<uint32_t> order(count);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        return order;
    }

    TempDir mDir;
};

class FileStreamsDrivers : public FileStreamsTest, public ::testing::WithParamInterface<MappedFile::Driver> {};

INSTANTIATE_TEST_SUITE_P(Drivers, FileStreamsDrivers, ::testing::Values(MappedFile::MemMap, MappedFile::Raw),
                         [](const ::testing::TestParamInfo<MappedFile::Driver>& param) {
                             return std::string(FileMapper::driverToName(param.param));
                         });

// Files of 100, 50 and 300 bytes from offset 40, 410 bytes: block 0 takes
// 60 + 50 + 146 bytes of the three files, block 1 the last 154 bytes.
TEST_F(FileStreamsTest, BlocksSpanSmallFiles) {
    ManifestSpec spec;
    std::vector<std::string> contents;
    for (uint64_t size : {100u, 50u, 300u}) {
        contents.push_back(randomBytes(size, static_cast<uint32_t>(size)));
        spec.files.push_back(mDir.write("f" + std::to_string(size), contents.back()));
        spec.sizes.push_back(size);
    }
    spec.offset = 40;
    spec.size = 410;
    Manifest manifest;
    loadManifest(&manifest, spec, serverUser());
    FileMapper mapper(FileMapper::Read, 16);
    SenderFileManager stream(&mapper, nullptr, false);
    ASSERT_EQ(DataStream::Success, stream.setManifest(&manifest).code);
    EXPECT_EQ(2u, stream.blockCount());
    EXPECT_EQ(154u, stream.blockLength(1));

    const std::string expected = streamBytes(contents, 40, 410);
    EXPECT_EQ(expected, readAll(stream, {1, 0}));

    uint8_t buffer[256];
    uint32_t length = 0;
    EXPECT_EQ(DataStream::OffsetOutOfRange, stream.readBlock(2, buffer, &length, BlockRangeList(), false).code);
    EXPECT_EQ(DataStream::ReadOnlyStream, stream.writeBlock(0, buffer).code);
    SenderFileManager empty(&mapper, nullptr, false);
    EXPECT_EQ(DataStream::OffsetOutOfRange, empty.readBlock(0, buffer, &length, BlockRangeList(), false).code);
    EXPECT_FALSE(empty.isValid());
}

// Many files smaller than a block, read in stream order, backwards, in
// random order and with jumps: each block is found in its own files
// whatever block was read before it.
TEST_F(FileStreamsTest, ManySmallFilesInAnyOrder) {
    ManifestSpec spec;
    std::vector<std::string> contents;
    for (uint32_t i = 0; i < 400; ++i) {
        const uint64_t size = 1 + (i * 37) % 700;
        contents.push_back(randomBytes(size, i + 1));
        spec.files.push_back(mDir.write("s" + std::to_string(i), contents.back()));
        spec.sizes.push_back(size);
        spec.size += size;
    }
    spec.offset = 0;
    Manifest manifest;
    loadManifest(&manifest, spec, serverUser());
    FileMapper mapper(FileMapper::Read, 16);
    SenderFileManager stream(&mapper, nullptr, false);
    ASSERT_EQ(DataStream::Success, stream.setManifest(&manifest).code);
    const std::string expected = streamBytes(contents, 0, spec.size);
    const uint32_t blocks = stream.blockCount();

    std::vector<uint32_t> forwards(blocks);
    std::iota(forwards.begin(), forwards.end(), 0u);
    std::vector<uint32_t> backwards(forwards.rbegin(), forwards.rend());
    std::vector<uint32_t> jumps;
    for (uint32_t b = 0; b < blocks; ++b) jumps.push_back(b % 2 ? blocks - 1 - b / 2 : b / 2);
    EXPECT_EQ(expected, readAll(stream, forwards));
    EXPECT_EQ(expected, readAll(stream, backwards));
    EXPECT_EQ(expected, readAll(stream, jumps));
    EXPECT_EQ(expected, readAll(stream, shuffledBlocks(blocks, 5)));
}

// Random trees read in random block order equal the data; written in
// random order through the receiving stream they give identical files.
TEST_P(FileStreamsDrivers, RoundTripInRandomOrder) {
    FileMapper::setDefaultReadDriver(GetParam());
    FileMapper::setDefaultWriteDriver(GetParam());
    const std::vector<std::vector<uint64_t>> trees = {
        {1, 1, 1, 300, 1},
        {100, 50, 300},
        {2 * 1024 * 1024 + 13, 1, 70000, 3 * 1024 * 1024, 256, 255, 257},
    };
    uint32_t seed = 1;
    for (const auto& sizes : trees) {
        for (uint64_t offset : {0ul, 1ul, 40ul}) {
            if (offset >= sizes[0]) continue;
            SCOPED_TRACE("tree of " + std::to_string(sizes.size()) + " files from " + std::to_string(offset));
            ManifestSpec source;
            ManifestSpec target;
            std::vector<std::string> contents;
            const std::string name = std::to_string(seed);
            fs::create_directories(mDir / "src" / name);
            for (size_t i = 0; i < sizes.size(); ++i) {
                contents.push_back(randomBytes(sizes[i], ++seed));
                source.files.push_back(mDir.write("src/" + name + "/" + std::to_string(i), contents.back()));
                target.files.push_back(mDir / "dst" / name / ("sub" + std::to_string(i % 2)) / std::to_string(i));
                source.sizes.push_back(sizes[i]);
            }
            target.sizes = source.sizes;
            source.offset = target.offset = offset;
            source.size = target.size =
                // The stream may end inside its last file.
                std::accumulate(sizes.begin(), sizes.end(), uint64_t{0}) - offset - (sizes.back() > 7 ? 7 : 0);
            target.emptyFiles = {mDir / "dst" / name / "empty"};
            target.emptyDirs = {mDir / "dst" / name / "dir" / "deeper"};

            Manifest readManifest;
            loadManifest(&readManifest, source, serverUser());
            FileMapper mapper(FileMapper::Read, 16);
            SenderFileManager sender(&mapper, nullptr, false);
            ASSERT_EQ(DataStream::Success, sender.setManifest(&readManifest).code);
            const std::string bytes = readAll(sender, shuffledBlocks(sender.blockCount(), seed));
            ASSERT_EQ(streamBytes(contents, offset, source.size), bytes);

            Manifest writeManifest;
            loadManifest(&writeManifest, target, nullptr);
            ReceiverFileWriter writer;
            CreateFilesSyncManager sync;
            ReceiverFileManager receiver(ReceiverTransferId(), &writer, &sync, nullptr, nullptr);
            ASSERT_EQ(DataStream::Success, receiver.setManifest(&writeManifest).code);
            ASSERT_TRUE(tw::test::waitFor([&] {
                return receiver.createFilesTask()->completedCount() ==
                       static_cast<int64_t>(receiver.createFilesTask()->actionCount());
            }));
            for (uint32_t block : shuffledBlocks(receiver.blockCount(), seed + 1)) {
                RetVal status = receiver.writeBlock(block, reinterpret_cast<const uint8_t*>(bytes.data()) +
                                                               receiver.blockOffset(block));
                ASSERT_EQ(DataStream::Success, status.code) << receiver.makeErrorMessage(status);
            }
            // The receive loop's cycles hand the cached lines to the writer
            // threads; the stream unlatches once they are written.
            EXPECT_TRUE(tw::test::waitFor([&] {
                writer.processQueuedWrites();
                writer.finalizeWrites();
                return receiver.markFilesTransferred();
            }));
            EXPECT_EQ(DataStream::Success, receiver.finish().code);
            EXPECT_TRUE(receiver.isFinished());
            uint64_t numerator = 0, denominator = 0;
            receiver.getProgress(&numerator, &denominator);
            EXPECT_EQ(denominator, numerator);
            EXPECT_EQ(sizes.size() + 3, denominator) << "files, empty file, directory and the writes";

            // Every file holds its bytes where the stream covers them and
            // zeros elsewhere (created at full size).
            uint64_t position = 0;
            for (size_t i = 0; i < sizes.size(); ++i) {
                std::string expected(sizes[i], '\0');
                const uint64_t first = i == 0 ? offset : 0;
                const uint64_t covered = std::min<uint64_t>(sizes[i] - first, source.size - position);
                std::memcpy(&expected[first], contents[i].data() + first, covered);
                position += covered;
                EXPECT_EQ(expected, tw::test::readFile(target.files[i])) << "file " << i;
            }
            EXPECT_TRUE(fs::is_regular_file(target.emptyFiles[0]));
            EXPECT_EQ(0u, fs::file_size(target.emptyFiles[0]));
            EXPECT_TRUE(fs::is_directory(target.emptyDirs[0]));
        }
    }
}

// Skipping on or off, for a file that is missing (code 7) and one that
// cannot be opened (code 8): with skipping the block succeeds with the
// file's bytes zeroed, the file is marked and its first error kept; a
// resend zero-fills without touching the disk.
TEST_F(FileStreamsTest, FailedFilesWithAndWithoutSkipping) {
    struct Case {
        bool skip;
        bool loop;  // a symbolic link to itself (code 8) instead of a missing file (code 7)
    };
    for (const Case& c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.skip ? "skip " : "no skip ") + (c.loop ? "loop" : "missing"));
        TempDir dir;
        std::vector<std::string> contents = {randomBytes(100, 1), randomBytes(50, 2), randomBytes(300, 3)};
        ManifestSpec spec;
        for (size_t i = 0; i < 3; ++i) {
            spec.files.push_back(dir / ("f" + std::to_string(i)));
            spec.sizes.push_back(contents[i].size());
            if (i != 1) dir.write("f" + std::to_string(i), contents[i]);
        }
        if (c.loop) fs::create_symlink(spec.files[1], spec.files[1]);
        spec.offset = 40;
        spec.size = 410;
        Manifest manifest;
        loadManifest(&manifest, spec, serverUser());
        FileMapper mapper(FileMapper::Read, 16);
        SenderFileManager stream(&mapper, nullptr, c.skip);
        ASSERT_EQ(DataStream::Success, stream.setManifest(&manifest).code);

        uint8_t buffer[256];
        uint32_t length = 0;
        RetVal status = stream.readBlock(0, buffer, &length, BlockRangeList(), false);
        const DataStream::Error code = c.loop ? DataStream::FileIOError : DataStream::FileChanged;
        if (!c.skip) {
            EXPECT_EQ(code, status.code);
            EXPECT_EQ(1u, status.fileIndex);
            const std::string text =
                c.loop ? "Failed to open file " + q7::platformErrorString(ELOOP) : q7::platformErrorString(ENOENT);
            EXPECT_EQ(text + " (file: " + spec.files[1].string() + ")", stream.makeErrorMessage(status));
            continue;
        }
        ASSERT_EQ(DataStream::Success, status.code) << stream.makeErrorMessage(status);
        std::string expected = streamBytes(contents, 40, 256);
        std::fill(expected.begin() + 60, expected.begin() + 110, '\0');
        EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(buffer), length));
        {
            std::lock_guard<Mutex> lock(stream.mutex());
            EXPECT_EQ(c.loop ? 0x10 : 0x20, stream.fileErrorList()[1]);
            EXPECT_EQ(0, stream.fileErrorList()[0]);
            ASSERT_EQ(1u, stream.readErrors().size());
            EXPECT_EQ(code, stream.readErrors().at(1).status.code);
            EXPECT_EQ(1u, stream.readErrors().at(1).status.fileIndex);
        }
        EXPECT_TRUE(stream.skipFileRead(1));
        EXPECT_FALSE(stream.skipFileRead(0));

        // Repair the file: a resend still zero-fills it, from the mark alone.
        fs::remove(spec.files[1]);
        dir.write("f1", contents[1]);
        std::memset(buffer, 0xee, sizeof buffer);
        ASSERT_EQ(DataStream::Success, stream.readBlock(0, buffer, &length, BlockRangeList(), true).code);
        EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(buffer), length));
        std::lock_guard<Mutex> lock(stream.mutex());
        EXPECT_EQ(1u, stream.readErrors().size());
    }
}

// A source changed under a running send. Files a (600 bytes) and b (300
// bytes) make blocks 0-3; block 2 holds a's end and b's start. Block 0 is
// read first, then a changes, then the blocks that follow are read (block
// 0 again as a resend where the case says so). A file rewritten in place
// at its size would otherwise arrive as a mix of both versions; it ends in
// error, or with skipping, as a failed file whose bytes go as zeros while
// b goes on. A file replaced by a rename while the stream holds it open is
// still the version first read.
TEST_P(FileStreamsDrivers, SourceChangedWhileSent) {
    FileMapper::setDefaultReadDriver(GetParam());
    enum Change { RewriteInPlace, Append, ReplaceByRename, RewriteAfterEndThenResend };
    struct Case {
        const char* name;
        Change change;
        bool changed;
    };
    const Case cases[] = {
        {"rewritten in place at its size", RewriteInPlace, true},
        {"appended to", Append, true},
        {"replaced by a rename while open", ReplaceByRename, false},
        {"rewritten after its end went, then resent", RewriteAfterEndThenResend, true},
    };
    for (const Case& c : cases) {
        for (bool skip : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (skip ? ", skipping" : ""));
            TempDir dir;
            const std::string a = randomBytes(600, 11), b = randomBytes(300, 12), newer = randomBytes(600, 13);
            ManifestSpec spec;
            spec.files = {dir.write("a", a), dir.write("b", b)};
            spec.sizes = {600, 300};
            spec.size = 900;
            Manifest manifest;
            loadManifest(&manifest, spec, serverUser());
            FileMapper mapper(FileMapper::Read, 16);
            SenderFileManager stream(&mapper, nullptr, skip);
            ASSERT_EQ(DataStream::Success, stream.setManifest(&manifest).code);

            std::string sent(900, '\0');
            auto read = [&](uint32_t block, bool resend) {
                uint8_t buffer[256];
                uint32_t length = 0;
                const RetVal status = stream.readBlock(block, buffer, &length, BlockRangeList(), resend);
                if (status.code == DataStream::Success)
                    std::memcpy(&sent[stream.blockOffset(block)], buffer, length);
                return status;
            };
            ASSERT_EQ(DataStream::Success, read(0, false).code);
            if (c.change == RewriteAfterEndThenResend) {
                ASSERT_EQ(DataStream::Success, read(1, false).code);
                ASSERT_EQ(DataStream::Success, read(2, false).code);
            }
            uint64_t mtime = 0;
            ASSERT_TRUE(File::getModifiedTimeUsec(spec.files[0], &mtime));
            if (c.change == ReplaceByRename) {
                dir.write("a.new", newer);
                fs::rename(dir / "a.new", spec.files[0]);
            } else {
                const int fd = ::open(spec.files[0].c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                if (c.change == Append) ASSERT_EQ(10, ::pwrite(fd, "0123456789", 10, 600));
                else ASSERT_EQ(600, ::pwrite(fd, newer.data(), 600, 0));
                ::close(fd);
                // Timestamps move in clock ticks: make the new time certain.
                ASSERT_TRUE(File::setModifiedTimeUsec(spec.files[0], mtime + 5'000'000));
            }

            const uint32_t changedBlock = c.change == RewriteAfterEndThenResend ? 0 : 2;
            std::vector<std::pair<uint32_t, bool>> rest = {{1, false}, {2, false}, {3, false}};
            if (c.change == RewriteAfterEndThenResend) rest = {{3, false}, {0, true}};
            for (const auto& [block, resend] : rest) {
                const RetVal status = read(block, resend);
                if (!c.changed || skip || block != changedBlock) {
                    ASSERT_EQ(DataStream::Success, status.code) << block << ": " << stream.makeErrorMessage(status);
                    continue;
                }
                EXPECT_EQ(DataStream::FileChanged, status.code) << block;
                EXPECT_EQ(0u, status.fileIndex);
                EXPECT_EQ("File changed while it was sent (file: " + spec.files[0].string() + ")",
                          stream.makeErrorMessage(status));
                break;
            }
            if (!skip && c.changed) continue;

            std::lock_guard<Mutex> lock(stream.mutex());
            EXPECT_EQ(0, stream.fileErrorList()[1]);
            EXPECT_EQ(b, sent.substr(600)) << "the next file goes on";
            if (!c.changed) {
                EXPECT_EQ(0, stream.fileErrorList()[0]);
                EXPECT_TRUE(stream.readErrors().empty());
                EXPECT_EQ(a, sent.substr(0, 600)) << "the version first read";
                continue;
            }
            EXPECT_EQ(0x20, stream.fileErrorList()[0]);
            ASSERT_EQ(1u, stream.readErrors().size());
            EXPECT_EQ(DataStream::FileChanged, stream.readErrors().at(0).status.code);
            EXPECT_EQ("File changed while it was sent", stream.readErrors().at(0).status.message);
            // The chunk found changed goes as zeros, never as a mix.
            const size_t from = changedBlock == 0 ? 0 : 512, to = changedBlock == 0 ? 256 : 600;
            EXPECT_EQ(std::string(to - from, '\0'), sent.substr(from, to - from));
        }
    }
}

// A stream over S3 paths is refused while object storage cannot start, on
// both sides, with or without a manager.
TEST_F(FileStreamsTest, S3RootsAreRefused) {
    static SandboxMapping::Path bucket;
    bucket.type = SandboxMapping::Path::S3;
    SandboxPath path(fs::path("/bucket/key"));
    path.resolvedPath = "/bucket/key";
    path.sandboxRoot = &bucket;
    Manifest manifest;
    manifest.setUser(serverUser());
    manifest.appendFileData(Manifest::FileData(path, 10, 0));
    manifest.setSize(10);
    S3Manager s3;
    for (S3Manager* manager : {static_cast<S3Manager*>(nullptr), &s3}) {
        FileMapper mapper(FileMapper::Read, 16);
        SenderFileManager sender(&mapper, manager, false);
        RetVal status = sender.setManifest(&manifest);
        EXPECT_EQ(DataStream::NoResources, status.code);
        EXPECT_EQ("Failed to start cloud thread pool", status.message);
        EXPECT_FALSE(sender.isValid());

        ReceiverFileWriter writer;
        CreateFilesSyncManager sync;
        ReceiverFileManager receiver(ReceiverTransferId(), &writer, &sync, nullptr, manager);
        status = receiver.setManifest(&manifest);
        EXPECT_EQ(DataStream::NoResources, status.code);
        EXPECT_EQ("Failed to start cloud thread pool", status.message);
        EXPECT_FALSE(receiver.hasWriter());
    }
}

class ReceivingStream : public FileStreamsTest {
protected:
    // Three data files of 100, 50 and 300 bytes (from offset 40) and, in a
    // second block, more files so that block 1 starts in data file 2.
    void SetUp() override {
        FileStreamsTest::SetUp();
        mSpec.files = {mDir / "out" / "a", mDir / "out" / "b", mDir / "out" / "c"};
        mSpec.sizes = {100, 50, 300};
        mSpec.offset = 40;
        mSpec.size = 410;
        mData = randomBytes(512, 7);
    }

    std::unique_ptr<ReceiverFileManager> makeStream() {
        auto stream = std::make_unique<ReceiverFileManager>(ReceiverTransferId(), &mWriter, &mSync, nullptr, nullptr);
        return stream;
    }

    const uint8_t* block(uint32_t b) const { return reinterpret_cast<const uint8_t*>(mData.data()) + b * 256; }

    ManifestSpec mSpec;
    std::string mData;
    ReceiverFileWriter mWriter;
    CreateFilesSyncManager mSync;
};

// Blocks wait (code 3, empty message) until their files exist; the
// resource check says no while the awaited file is missing.
TEST_F(ReceivingStream, WritesWaitForFileCreation) {
    Manifest manifest;
    loadManifest(&manifest, mSpec, nullptr);
    auto stream = makeStream();
    stream->createFilesTask()->setActionLimit(0);
    ASSERT_EQ(DataStream::Success, stream->setManifest(&manifest).code);
    EXPECT_TRUE(stream->hasWriter());
    RetVal status = stream->writeBlock(1, block(1));
    EXPECT_EQ(DataStream::FileCreationPending, status.code);
    EXPECT_EQ("", status.message);

    stream->createFilesTask()->setActionLimit(2);
    ASSERT_TRUE(tw::test::waitFor([&] { return stream->createFilesTask()->completedCount() == 2; }));
    EXPECT_EQ(DataStream::FileCreationPending, stream->writeBlock(1, block(1)).code);
    EXPECT_FALSE(stream->resourcesAvailable());
    // Block 0 also reaches data file 2: its first chunks are handed on and
    // handed on again when the block is offered later.
    EXPECT_EQ(DataStream::FileCreationPending, stream->writeBlock(0, block(0)).code);
    EXPECT_FALSE(stream->isFinished());
    // The pieces of files 0 and 1 sit in the write cache until the cycle
    // hands them to the writer threads.
    mWriter.processQueuedWrites();
    uint64_t numerator = 0, denominator = 0;
    ASSERT_TRUE(tw::test::waitFor([&] {
        mWriter.finalizeWrites();
        stream->getProgress(&numerator, &denominator);
        return numerator == 3;
    }));
    EXPECT_EQ(3u, numerator) << "two files created and no write in progress";
    EXPECT_EQ(4u, denominator);

    stream->createFilesTask()->setActionLimit(-1);
    ASSERT_TRUE(tw::test::waitFor([&] { return stream->resourcesAvailable(); }));
    EXPECT_EQ(DataStream::Success, stream->writeBlock(0, block(0)).code);
    EXPECT_EQ(DataStream::Success, stream->writeBlock(1, block(1)).code);

    Mutex mutex;
    uint32_t state = 0, tag = 0;
    stream->asyncFlushData(17, &mutex, &state, &tag);
    // Confirmed only once the cycle's lines are written and flushed.
    EXPECT_EQ(0u, state);
    mWriter.processQueuedWrites();
    ASSERT_TRUE(tw::test::waitFor([&] {
        mWriter.finalizeWrites();
        std::lock_guard<Mutex> lock(mutex);
        return state == 5u;
    }));
    EXPECT_EQ(17u, tag);

    EXPECT_TRUE(stream->markFilesTransferred());
    EXPECT_EQ(DataStream::Success, stream->finish().code);
    EXPECT_EQ(mData.substr(0, 60), tw::test::readFile(mSpec.files[0]).substr(40));
    EXPECT_EQ(mData.substr(60, 50), tw::test::readFile(mSpec.files[1]));
    EXPECT_EQ(mData.substr(110, 300), tw::test::readFile(mSpec.files[2]));
}

// A task that fails makes writes return its error and ends the wait.
TEST_F(ReceivingStream, FailedFileCreation) {
    mDir.write("out", "a file where a directory should be");
    Manifest manifest;
    loadManifest(&manifest, mSpec, nullptr);
    auto stream = makeStream();
    ASSERT_EQ(DataStream::Success, stream->setManifest(&manifest).code);
    ASSERT_TRUE(tw::test::waitFor([&] { return stream->createFilesTask()->completedCount() == -1; }));
    RetVal status = stream->writeBlock(0, block(0));
    EXPECT_EQ(DataStream::FileIOError, status.code);
    EXPECT_EQ(0u, status.fileIndex);
    EXPECT_EQ(stream->createFilesTask()->lastError().message, status.message);
    EXPECT_TRUE(stream->isFinished());
    uint64_t numerator = 9, denominator = 9;
    stream->getProgress(&numerator, &denominator);
    EXPECT_EQ(0u, numerator);
    EXPECT_EQ(0u, denominator);
    {
        // A failure that ends the task is the transfer's error, not one
        // file's: nothing is marked for the per-file reports.
        std::lock_guard<Mutex> lock(stream->mutex());
        EXPECT_EQ(0, stream->fileErrorList()[0]);
        EXPECT_TRUE(stream->writeErrors().empty());
    }
    EXPECT_EQ(DataStream::FileIOError, stream->finish().code);
}

// With part files the data goes to the part directory, and the files move
// into place only once the stream has its writes finished and unlatches the
// task (markFilesTransferred, or finish: writes, then the latch, then the
// join). An abort leaves them where they are.
TEST_F(ReceivingStream, PartFilesMoveOnlyAfterTheWrites) {
    for (bool aborted : {false, true}) {
        SCOPED_TRACE(aborted ? "aborted" : "completed");
        TempDir dir;
        mSpec.files = {dir / "a", dir / "b", dir / "c"};
        mSpec.flags = 0;
        mSpec.extra = ",\"pf\":1,\"ow\":3";
        Manifest manifest;
        loadManifest(&manifest, mSpec, nullptr);
        auto stream = makeStream();
        ASSERT_EQ(DataStream::Success, stream->setManifest(&manifest).code);
        EXPECT_EQ(6u, stream->createFilesTask()->actionCount()) << "three files and three moves";
        ASSERT_TRUE(tw::test::waitFor([&] { return stream->createFilesTask()->completedCount() == 3; }));
        ASSERT_EQ(DataStream::Success, stream->writeBlock(1, block(1)).code);
        ASSERT_EQ(DataStream::Success, stream->writeBlock(0, block(0)).code);
        const fs::path partDir = dir / ".qivpart_t1";
        // Everything is written (once a cycle hands the cached lines to the
        // writer threads), but nothing has been released yet.
        mWriter.processQueuedWrites();
        EXPECT_TRUE(tw::test::waitFor([&] {
            mWriter.finalizeWrites();
            return tw::test::readFile(partDir / "b") == mData.substr(60, 50);
        }));
        EXPECT_EQ(3, stream->createFilesTask()->completedCount());
        EXPECT_FALSE(fs::exists(mSpec.files[0]));
        EXPECT_FALSE(stream->isFinished());
        if (aborted) {
            stream->abortTasks();
            EXPECT_EQ(DataStream::Aborted, stream->finish().code);
            EXPECT_TRUE(fs::exists(partDir / "a"));
            EXPECT_FALSE(fs::exists(mSpec.files[0]));
            continue;
        }
        EXPECT_TRUE(tw::test::waitFor([&] {
            mWriter.processQueuedWrites();
            mWriter.finalizeWrites();
            return stream->markFilesTransferred();
        }));
        EXPECT_EQ(DataStream::Success, stream->finish().code);
        EXPECT_EQ(6, stream->createFilesTask()->completedCount());
        EXPECT_TRUE(stream->isFinished());
        EXPECT_FALSE(fs::exists(partDir));
        EXPECT_EQ(mData.substr(0, 60), tw::test::readFile(mSpec.files[0]).substr(40));
        EXPECT_EQ(mData.substr(60, 50), tw::test::readFile(mSpec.files[1]));
        EXPECT_EQ(mData.substr(110, 300), tw::test::readFile(mSpec.files[2]));
    }
}

// finish() alone releases the task once the writes are done.
TEST_F(ReceivingStream, FinishReleasesTheTaskAfterTheWrites) {
    mSpec.flags = 0;
    mSpec.extra = ",\"pf\":1,\"ow\":3";
    Manifest manifest;
    loadManifest(&manifest, mSpec, nullptr);
    auto stream = makeStream();
    ASSERT_EQ(DataStream::Success, stream->setManifest(&manifest).code);
    ASSERT_TRUE(tw::test::waitFor([&] { return stream->createFilesTask()->completedCount() == 3; }));
    ASSERT_EQ(DataStream::Success, stream->writeBlock(0, block(0)).code);
    ASSERT_EQ(DataStream::Success, stream->writeBlock(1, block(1)).code);
    EXPECT_EQ(DataStream::Success, stream->finish().code);
    EXPECT_EQ(mData.substr(110, 300), tw::test::readFile(mSpec.files[2]));
}

// A completion manifest only moves part files: it creates none of its
// entries and starts no writer.
TEST_F(ReceivingStream, CompletionManifestStartsNoWriter) {
    ManifestSpec spec;
    spec.flags = 48;
    spec.emptyDirs = {mDir / "done" / "dir"};
    Manifest manifest;
    loadManifest(&manifest, spec, nullptr);
    auto stream = makeStream();
    ASSERT_EQ(DataStream::Success, stream->setManifest(&manifest).code);
    EXPECT_FALSE(stream->hasWriter());
    EXPECT_TRUE(stream->markFilesTransferred());
    EXPECT_EQ(DataStream::Success, stream->finish().code);
    EXPECT_FALSE(fs::exists(spec.emptyDirs[0]));
    EXPECT_TRUE(stream->isFinished());
}

// A file that cannot be written: with skipping (manifest flag 0x100) it is
// marked and the block succeeds; without, the writer's status comes back.
TEST_F(ReceivingStream, UnwritableFileWithAndWithoutSkipping) {
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skip" : "no skip");
        TempDir dir;
        mSpec.files = {dir / "a", dir / "b", dir / "c"};
        mSpec.flags = skip ? 32 | 0x100 : 32;
        Manifest manifest;
        loadManifest(&manifest, mSpec, nullptr);
        auto stream = makeStream();
        ASSERT_EQ(DataStream::Success, stream->setManifest(&manifest).code);
        ASSERT_TRUE(tw::test::waitFor([&] { return stream->createFilesTask()->completedCount() == 3; }));
        fs::remove(mSpec.files[1]);
        fs::create_directory(mSpec.files[1]);
        // The failure comes from the writer thread, after the cycle hands
        // the cached lines over: later writes return it (or skip the file).
        RetVal status = stream->writeBlock(0, block(0));
        ASSERT_EQ(DataStream::Success, status.code);
        ASSERT_TRUE(tw::test::waitFor([&] {
            mWriter.processQueuedWrites();
            mWriter.finalizeWrites();
            if (skip) return stream->skipFileWrite(1);
            status = stream->writeBlock(0, block(0));
            return status.code != DataStream::Success;
        }));
        if (!skip) {
            EXPECT_EQ(DataStream::FileIOError, status.code);
            EXPECT_EQ(1u, status.fileIndex);
            EXPECT_EQ("Failed to open file " + q7::platformErrorString(EISDIR), status.message);
        } else {
            EXPECT_EQ(DataStream::Success, status.code) << status.message;
            EXPECT_TRUE(stream->skipFileWrite(1));
            std::lock_guard<Mutex> lock(stream->mutex());
            EXPECT_EQ(0x40, stream->fileErrorList()[1]);
            ASSERT_EQ(1u, stream->writeErrors().size());
            EXPECT_EQ(DataStream::FileIOError, stream->writeErrors().at(1).status.code);
        }
        stream->abortTasks();
        // The writer's first fatal error stays; an abort does not replace it.
        EXPECT_EQ(skip ? DataStream::Aborted : DataStream::FileIOError, stream->finish().code);
    }
}

// The sending thread takes on the manifest user's identity for reading and
// keeps it; a file the user may not read fails to open.
TEST_F(FileStreamsTest, ReadsRunAsTheManifestUser) {
    TW_REQUIRE_ETC_SANDBOX();
    fs::permissions(mDir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exe |
                                     fs::perms::others_read | fs::perms::others_exe);
    const std::string content = randomBytes(300, 11);
    ManifestSpec spec;
    spec.files = {mDir.write("open", content, 0644), mDir.write("closed", content, 0600)};
    spec.sizes = {300, 300};
    spec.size = 600;
    auto reader = User::createAsUserNoPassword("twreader", sReader.uid);
    ASSERT_TRUE(reader->auth(""));
    Manifest manifest;
    loadManifest(&manifest, spec, reader);

    FileMapper mapper(FileMapper::Read, 16);
    SenderFileManager stream(&mapper, nullptr, false);
    ASSERT_EQ(DataStream::Success, stream.setManifest(&manifest).code);
    uint8_t buffer[256];
    uint32_t length = 0;
    ASSERT_EQ(0u, effectiveUid());
    ASSERT_EQ(DataStream::Success, stream.readBlock(0, buffer, &length, BlockRangeList(), false).code);
    EXPECT_EQ(sReader.uid, effectiveUid());
    EXPECT_EQ(0, std::memcmp(buffer, content.data(), 256));
    RetVal status = stream.readBlock(2, buffer, &length, BlockRangeList(), false);
    EXPECT_EQ(DataStream::FileIOError, status.code);
    EXPECT_EQ("Failed to open file " + q7::platformErrorString(EACCES), status.message);
    EXPECT_EQ(1u, status.fileIndex);
    EXPECT_EQ(sReader.uid, effectiveUid());
    User::upgradeThread();
    EXPECT_EQ(0u, effectiveUid());

    // Without a user the stream cannot read.
    Manifest anonymous;
    loadManifest(&anonymous, spec, nullptr);
    SenderFileManager nobody(&mapper, nullptr, false);
    ASSERT_EQ(DataStream::Success, nobody.setManifest(&anonymous).code);
    EXPECT_EQ(DataStream::NoUserPermissions, nobody.readBlock(0, buffer, &length, BlockRangeList(), false).code);
}

} // namespace
} // namespace kz
