// The receiving stream over an S3 destination, in process, against moto:
// blocks written through ReceiverFileManager end up as objects (boto3 reads
// them back), the file-creation task leaves S3 paths alone, the upload is
// carried through suspension, and an aborted stream leaves no multipart
// upload in the bucket, also when it was suspended.
#include "server/manifest/manifest.h"
#include "server/receiver/createfilestask.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/runtime/triggermanager.h"
#include "server/s3/filemanager.h"
#include "server/s3/s3manager.h"
#include "server/users/sandbox.h"

#include "tests/support/MotoServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kz {
namespace {

constexpr uint64_t kChunk = 5242880;
constexpr uint64_t kMiB = 1048576;
constexpr const char* kBucket = "tw-recv";

std::string pattern(uint64_t size, char seed) {
    std::string bytes(size, '\0');
    for (uint64_t n = 0; n < size; ++n) bytes[n] = static_cast<char>(seed + (n * 7 + n / 253) % 91);
    return bytes;
}

class S3ReceiveStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No alarm thread runs here: the client-cache cleaning is not armed.
        S3Manager::AlarmHooks hooks;
        hooks.set = [](unsigned, const std::function<void()>&) { return uint32_t{1}; };
        hooks.cancel = [](uint32_t) { return true; };
        S3Manager::setAlarmHooksForTest(hooks);
        TriggerManager::init();
        sMoto = new tw::test::MotoServer();
    }
    static void TearDownTestSuite() {
        delete sMoto;
        sMoto = nullptr;
        TriggerManager::term();
        S3Manager::setAlarmHooksForTest({});
    }

    void SetUp() override {
        ASSERT_TRUE(sMoto->ok()) << "moto server did not start";
        ASSERT_TRUE(sMoto->reset());
        ASSERT_TRUE(sMoto->makeBucket(kBucket));
        mRoot.type = SandboxMapping::Path::S3;
        mRoot.s3Bucket.bucketName = kBucket;
        mRoot.s3Bucket.scheme = "http";
        mRoot.s3Bucket.region = tw::test::MotoServer::kRegion;
        mRoot.s3Bucket.endpointOverride = sMoto->hostPort();
        mRoot.s3Bucket.useVirtualAdressing = false;
        mRoot.s3Bucket.accessKeyId = tw::test::MotoServer::kAccessKey;
        mRoot.s3Bucket.secretKey = tw::test::MotoServer::kSecretKey;
        // Keys under a name of this run: the file-creation task must not
        // create any of them on the local disk.
        mPrefix = "/" + mDir.path().filename().string();
    }

    // 12 chunks in memory, 8 per upload (so one upload holds at most 6).
    void initManager(S3Manager& manager, uint32_t retries) {
        ASSERT_TRUE(manager.init("", 12 * kChunk, 2 * kChunk, 8 * kChunk, 4, retries).success());
    }

    SandboxPath path(const std::string& relative) const {
        SandboxPath p(boost::filesystem::path("s3:" + mPrefix + "/" + relative));
        p.resolvedPath = mPrefix + "/" + relative;
        p.sandboxRoot = &mRoot;
        return p;
    }
    std::string key(const std::string& relative) const { return mPrefix.substr(1) + "/" + relative; }

    void addFile(const std::string& name, std::string data) {
        Manifest::FileData file(path(name), data.size(), 0);
        file.pathHash = mManifest.fileDataList().size() + 1000;
        file.streamPosition = mManifest.size();
        mManifest.appendFileData(file);
        mManifest.setSize(mManifest.size() + data.size());
        mNames.push_back(name);
        mStream += data;
        mData.push_back(std::move(data));
    }

    std::unique_ptr<ReceiverFileManager> makeStream(S3Manager* manager) {
        mManager = manager;
        return std::make_unique<ReceiverFileManager>(ReceiverTransferId(), &mWriter, &mSync, nullptr, manager);
    }

    // Writes blocks [first, last) in order. A block refused for now (file
    // not created yet, upload cache full) is offered again once the stream
    // says it has room, or once the shared chunk cache has room again: a
    // block refused because the cache had no free chunk leaves the stream
    // saying it has none until a block is offered again, which the
    // receiver does with every block the sender sends again. Returns the
    // first failure.
    DataStream::RetVal writeBlocks(ReceiverFileManager& stream, uint32_t first, uint32_t last) {
        for (uint32_t block = first; block < last; ++block) {
            const auto* data = reinterpret_cast<const uint8_t*>(mStream.data()) + uint64_t{block} * 256;
            for (;;) {
                const DataStream::RetVal status = stream.writeBlock(block, data);
                if (status.code == DataStream::Success) break;
                if (status.code != DataStream::FileCreationPending && status.code != DataStream::CacheFileFull)
                    return status;
                const bool room = tw::test::waitFor(
                    [&] {
                        return stream.resourcesAvailable() ||
                               (status.code == DataStream::CacheFileFull && mManager && !mManager->isCacheFull());
                    },
                    60000);
                if (!room) return DataStream::RetVal(DataStream::NoResources, "the stream never had room again");
            }
        }
        return DataStream::RetVal();
    }

    std::vector<std::optional<std::string>> readObjects(const std::vector<std::string>& keys) const {
        std::string snippet;
        std::vector<std::string> files;
        for (size_t n = 0; n < keys.size(); ++n) {
            files.push_back((mDir.path() / ("object.out." + std::to_string(n))).string());
            boost::filesystem::remove(files.back());
            snippet += "try:\n    b = s3.get_object(Bucket=" + tw::test::pyStr(kBucket) + ", Key=" +
                       tw::test::pyStr(keys[n]) + ")['Body'].read()\n    open(" + tw::test::pyStr(files.back()) +
                       ", 'wb').write(b)\nexcept Exception:\n    pass\n";
        }
        std::vector<std::optional<std::string>> bodies(keys.size());
        if (sMoto->python(snippet) != 0) return bodies;
        for (size_t n = 0; n < keys.size(); ++n)
            if (boost::filesystem::exists(files[n])) bodies[n] = tw::test::readFile(files[n]);
        return bodies;
    }

    void expectObjectsIntact() {
        std::vector<std::string> keys;
        for (const std::string& name : mNames) keys.push_back(key(name));
        const auto back = readObjects(keys);
        for (size_t n = 0; n < keys.size(); ++n) {
            ASSERT_TRUE(back[n].has_value()) << keys[n];
            EXPECT_TRUE(*back[n] == mData[n]) << keys[n] << ": " << back[n]->size() << " of " << mData[n].size();
        }
    }

    bool noMultipartUploadLeft() const {
        const auto uploads = sMoto->listMultipartUploads(kBucket);
        return uploads && uploads->empty();
    }

    static inline tw::test::MotoServer* sMoto = nullptr;
    S3Manager* mManager = nullptr;
    tw::test::TempDir mDir;
    SandboxMapping::Path mRoot;
    std::string mPrefix;
    Manifest mManifest;
    std::vector<std::string> mNames;
    std::vector<std::string> mData;
    std::string mStream;
    ReceiverFileWriter mWriter;
    CreateFilesSyncManager mSync;
};

// Every size around the part limits, small files sharing blocks, an empty
// file and an empty directory (a marker) arrive byte-identical; progress
// counts the upload's actions, and the bytes the bucket took are the
// whole data, each byte once; nothing is created on the local disk.
TEST_F(S3ReceiveStreamTest, BlocksBecomeObjects) {
    S3Manager manager;
    initManager(manager, 2);
    addFile("one", pattern(1, 'a'));
    addFile("dir/small-a", pattern(300, 'b'));
    addFile("dir/small-b", pattern(77, 'c'));
    addFile("exact", pattern(kChunk, 'd'));
    addFile("over", pattern(kChunk + 1, 'e'));
    addFile("twelve", pattern(12 * kMiB + 1, 'f'));
    mManifest.appendEmptyFile(path("empty"));
    mManifest.appendEmptyDir(path("emptydir"));

    auto stream = makeStream(&manager);
    const DataStream::RetVal set = stream->setManifest(&mManifest);
    ASSERT_EQ(set.code, DataStream::Success) << set.message;
    EXPECT_TRUE(stream->uploadsIntoBucket());
    EXPECT_EQ(stream->uploadedBytes(), 0u);
    const DataStream::RetVal written = writeBlocks(*stream, 0, stream->blockCount());
    ASSERT_EQ(written.code, DataStream::Success) << stream->makeErrorMessage(written);
    ASSERT_TRUE(tw::test::waitFor([&] { return stream->markFilesTransferred(); }, 60000));
    ASSERT_TRUE(tw::test::waitFor([&] { return stream->isFinished(); }, 120000));
    uint64_t done = 0, total = 0;
    stream->getProgress(&done, &total);
    // Six data files, the empty file and the marker, each counted once by
    // the file-creation task (which passes S3 paths over) and once by the
    // upload.
    EXPECT_EQ(total, 16u);
    EXPECT_EQ(done, total);
    const DataStream::RetVal finished = stream->finish();
    EXPECT_EQ(finished.code, DataStream::Success) << finished.message;
    EXPECT_EQ(stream->uploadedBytes(), mManifest.size());

    expectObjectsIntact();
    const auto markers = readObjects({key("empty"), key("emptydir/")});
    EXPECT_EQ(markers[0].value_or("missing"), "");
    EXPECT_EQ(markers[1].value_or("missing"), "");
    EXPECT_TRUE(noMultipartUploadLeft());
    EXPECT_FALSE(boost::filesystem::exists(mPrefix)) << "the file-creation task made a local copy of an S3 path";
}

// Suspended half way, the upload waits in the store and the resumed stream
// finishes it; suspending twice in a row (inactive, then suspended) keeps
// the upload, and what it had uploaded stays counted meanwhile.
TEST_F(S3ReceiveStreamTest, SuspendAndResumeMidUpload) {
    S3Manager manager;
    initManager(manager, 2);
    addFile("big", pattern(12 * kMiB + 1, 'g'));
    auto stream = makeStream(&manager);
    ASSERT_EQ(stream->setManifest(&mManifest).code, DataStream::Success);
    const uint32_t half = stream->blockCount() / 2;
    ASSERT_EQ(writeBlocks(*stream, 0, half).code, DataStream::Success);
    // A part or two have reached the bucket.
    ASSERT_TRUE(tw::test::waitFor([&] { return stream->uploadedBytes() >= kChunk; }, 60000));
    stream->suspendTasks();
    const uint64_t suspendedWith = stream->uploadedBytes();
    stream->suspendTasks();
    EXPECT_GE(suspendedWith, kChunk);
    EXPECT_EQ(stream->uploadedBytes(), suspendedWith);
    ASSERT_TRUE(stream->resumeTasks()) << "the suspended upload was not found again";
    const DataStream::RetVal rest = writeBlocks(*stream, half, stream->blockCount());
    ASSERT_EQ(rest.code, DataStream::Success) << stream->makeErrorMessage(rest);
    ASSERT_TRUE(tw::test::waitFor([&] { return stream->markFilesTransferred(); }, 60000));
    // finish() does not wait for the upload: it answers once the upload has
    // ended.
    ASSERT_TRUE(tw::test::waitFor([&] { return stream->isFinished(); }, 120000));
    EXPECT_EQ(stream->finish().code, DataStream::Success);
    EXPECT_EQ(stream->uploadedBytes(), mManifest.size());
    expectObjectsIntact();
    EXPECT_TRUE(noMultipartUploadLeft());
}

// Finishing the stream while its upload still runs does not wait for S3
// (the receive thread would stop acknowledging meanwhile): it answers
// FileCreationPending at once, and the upload carries on to its end, which
// it tells the stream once, waking the receive thread.
TEST_F(S3ReceiveStreamTest, FinishDoesNotWaitForARunningUpload) {
    S3Manager manager;
    initManager(manager, 2);
    addFile("slow", pattern(kChunk + 1000, 's'));
    auto stream = makeStream(&manager);
    std::atomic<int> wakes{0};
    stream->setUploadEndedWake([&] { ++wakes; });
    ASSERT_EQ(stream->setManifest(&mManifest).code, DataStream::Success);
    // The last block is held back: the upload cannot end before it comes.
    const uint32_t last = stream->blockCount() - 1;
    ASSERT_EQ(writeBlocks(*stream, 0, last).code, DataStream::Success);

    auto finishing = std::async(std::launch::async, [&] { return stream->finish(); });
    const bool answered = finishing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "finish() waited for the running upload";
    if (!answered) {
        // Lets the waiting call go, so that the test can end.
        stream->abortTasks();
        finishing.wait();
        return;
    }
    EXPECT_EQ(finishing.get().code, DataStream::FileCreationPending);
    EXPECT_FALSE(stream->isFinished());
    EXPECT_FALSE(stream->takeUploadEnded());

    ASSERT_EQ(writeBlocks(*stream, last, last + 1).code, DataStream::Success);
    ASSERT_TRUE(tw::test::waitFor([&] { return stream->markFilesTransferred(); }, 60000));
    // The wake itself is waited for: the upload counts itself ended before
    // it wakes the stream, so a look at isFinished() can come before the
    // wake has run. A woken receive thread must find the stream finished.
    ASSERT_TRUE(tw::test::waitFor([&] { return wakes.load() > 0; }, 120000)) << "the upload's end was not told";
    EXPECT_TRUE(stream->isFinished());
    EXPECT_TRUE(stream->takeUploadEnded());
    EXPECT_FALSE(stream->takeUploadEnded());
    const DataStream::RetVal finished = stream->finish();
    EXPECT_EQ(finished.code, DataStream::Success) << finished.message;
    expectObjectsIntact();
    EXPECT_TRUE(noMultipartUploadLeft());
    stream.reset();
    EXPECT_EQ(wakes.load(), 1);
}

// A stream aborted in the middle of a multipart upload, whether running or
// suspended, takes its multipart upload back out of the bucket at once and
// creates no object.
TEST_F(S3ReceiveStreamTest, AbortLeavesNoMultipartUpload) {
    for (const bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended" : "running");
        ASSERT_TRUE(sMoto->reset());
        ASSERT_TRUE(sMoto->makeBucket(kBucket));
        S3Manager manager;
        initManager(manager, 2);
        mManifest.clear();
        mNames.clear();
        mData.clear();
        mStream.clear();
        addFile("cut", pattern(3 * kChunk + 10, 'h'));
        auto stream = makeStream(&manager);
        ASSERT_EQ(stream->setManifest(&mManifest).code, DataStream::Success);
        // Two parts complete: the multipart upload exists in the bucket.
        ASSERT_EQ(writeBlocks(*stream, 0, static_cast<uint32_t>(2 * kChunk / 256 + 10)).code, DataStream::Success);
        ASSERT_TRUE(tw::test::waitFor(
            [&] {
                const auto uploads = sMoto->listMultipartUploads(kBucket);
                return uploads && uploads->size() == 1;
            },
            60000));
        if (suspended) stream->suspendTasks();
        stream->abortTasks();
        // The manager lives on: nothing but the abort may clean up.
        EXPECT_TRUE(tw::test::waitFor([&] { return noMultipartUploadLeft(); }, 60000));
        stream.reset();
        EXPECT_FALSE(readObjects({key("cut")})[0].has_value());
    }
}

// A failed upload ends the wait: the stream reports it finished with no
// progress and nothing uploaded, and finish gives the failure, also when
// the bucket does not exist. An S3 manifest on a manager that was never set
// up is refused at once.
TEST_F(S3ReceiveStreamTest, FailuresEndTheStream) {
    {
        S3Manager manager;
        // No attempt is allowed: every request fails without being sent.
        initManager(manager, 0);
        addFile("small", pattern(1000, 'i'));
        auto stream = makeStream(&manager);
        std::atomic<int> wakes{0};
        stream->setUploadEndedWake([&] { ++wakes; });
        ASSERT_EQ(stream->setManifest(&mManifest).code, DataStream::Success);
        // The failure comes from the pool once the object's bytes are in,
        // so the blocks themselves may still be taken.
        const DataStream::RetVal written = writeBlocks(*stream, 0, stream->blockCount());
        EXPECT_TRUE(written.code == DataStream::Success || written.code == DataStream::FileIOError)
            << stream->makeErrorMessage(written);
        (void)stream->markFilesTransferred();
        // The wake, not isFinished(), is waited for: the failed upload
        // counts itself ended before it wakes the stream.
        ASSERT_TRUE(tw::test::waitFor([&] { return wakes.load() > 0; }, 60000))
            << "the failed upload's end was not told";
        EXPECT_TRUE(stream->isFinished());
        EXPECT_TRUE(stream->takeUploadEnded());
        uint64_t done = 1, total = 1;
        stream->getProgress(&done, &total);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(total, 0u);
        EXPECT_EQ(stream->uploadedBytes(), 0u);
        EXPECT_EQ(stream->finish().code, DataStream::FileIOError);
        stream.reset();
        EXPECT_EQ(wakes.load(), 1) << "the failed upload's end was told more than once";
    }
    {
        S3Manager manager;
        // One attempt: the bucket's answer is final.
        initManager(manager, 1);
        const std::string bucketName = mRoot.s3Bucket.bucketName;
        mRoot.s3Bucket.bucketName = "tw-absent";
        auto stream = makeStream(&manager);
        std::atomic<int> wakes{0};
        stream->setUploadEndedWake([&] { ++wakes; });
        ASSERT_EQ(stream->setManifest(&mManifest).code, DataStream::Success);
        const DataStream::RetVal written = writeBlocks(*stream, 0, stream->blockCount());
        EXPECT_TRUE(written.code == DataStream::Success || written.code == DataStream::FileIOError)
            << stream->makeErrorMessage(written);
        (void)stream->markFilesTransferred();
        ASSERT_TRUE(tw::test::waitFor([&] { return wakes.load() > 0; }, 60000))
            << "the failed upload's end was not told";
        EXPECT_EQ(stream->uploadedBytes(), 0u);
        const DataStream::RetVal finished = stream->finish();
        EXPECT_EQ(finished.code, DataStream::FileIOError);
        EXPECT_NE(finished.message.find("NoSuchBucket"), std::string::npos) << finished.message;
        stream.reset();
        mRoot.s3Bucket.bucketName = bucketName;
    }
    {
        S3Manager manager;
        auto stream = makeStream(&manager);
        const DataStream::RetVal refused = stream->setManifest(&mManifest);
        EXPECT_EQ(refused.code, DataStream::NoResources);
        EXPECT_EQ(refused.message, "Failed to start cloud thread pool");
        EXPECT_FALSE(stream->isValid());
    }
}

} // namespace
} // namespace kz
