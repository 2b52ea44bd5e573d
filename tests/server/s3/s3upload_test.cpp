// Uploads against moto: single objects and multipart uploads of the sizes
// around the part limits, blocks in any order and across chunk boundaries,
// empty objects, retries, aborts (no multipart upload may be left behind),
// suspension and the per-upload cache share.
#include "tests/server/s3/S3BucketFixture.h"

#include "server/manifest/manifest.h"
#include "server/receiver/createfilestask.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/runtime/triggermanager.h"
#include "server/s3/s3manager.h"
#include "server/s3/s3cache.h"
#include "server/s3/s3upload.h"

#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kz::test {
namespace {

constexpr uint64_t kChunk = 5242880;
constexpr uint64_t kMiB = 1048576;

std::string pattern(uint64_t size, char seed) {
    std::string bytes(size, '\0');
    for (uint64_t n = 0; n < size; ++n) bytes[n] = static_cast<char>(seed + (n * 13 + n / 11) % 73);
    return bytes;
}

void noWait(std::chrono::milliseconds) {}

class S3UploadTest : public S3CacheTestBase {
protected:
    void SetUp() override {
        S3CacheTestBase::SetUp();
        s3::setRetryWaitForTest(&noWait);
    }
    void TearDown() override { s3::setRetryWaitForTest(nullptr); }

    // 12 chunks in memory, a per-upload count of 8.
    void initCache(uint32_t retries) {
        ASSERT_TRUE(mCache.init("", 12 * kChunk, 2 * kChunk, 8 * kChunk, 4, retries).success());
        ASSERT_EQ(mCache.start().code, DataStream::Success);
    }

    struct Object {
        std::string key;
        std::string data;
    };

    void addFiles(const std::vector<Object>& objects) {
        for (const Object& object : objects) {
            Manifest::FileData file(path("/" + object.key), object.data.size(), 0);
            file.pathHash = mManifest.fileDataList().size() + 1000;
            file.streamPosition = mManifest.size();
            mManifest.appendFileData(file);
            mManifest.setSize(mManifest.size() + object.data.size());
        }
        mObjects.insert(mObjects.end(), objects.begin(), objects.end());
    }

    // Places the file's bytes in pieces of pieceBytes, last part first, so
    // that later parts complete before earlier ones and pieces straddle
    // chunk boundaries. Places the pieces after the first skipBytes of that
    // order, until maxBytes have been placed.
    DataStream::RetVal place(size_t index, uint32_t pieceBytes, uint64_t maxBytes = UINT64_MAX,
                             uint64_t skipBytes = 0) {
        const Manifest::FileData& file = mManifest.fileDataList()[index];
        const std::string& data = mObjects[index].data;
        std::vector<uint64_t> starts;
        for (uint64_t pos = 0; pos < data.size(); pos += pieceBytes) starts.push_back(pos);
        std::stable_sort(starts.begin(), starts.end(),
                         [](uint64_t a, uint64_t b) { return a / kChunk > b / kChunk; });
        uint64_t placed = 0;
        uint64_t skipped = 0;
        for (uint64_t pos : starts) {
            if (placed >= maxBytes) break;
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(pieceBytes, data.size() - pos));
            if (skipped < skipBytes) {
                skipped += length;
                continue;
            }
            const DataStream::RetVal status =
                mCache.uploadBlock(mUpload, file.path, file.pathHash, file.size, pos,
                                   length, reinterpret_cast<const uint8_t*>(data.data()) + pos, index,
                                   static_cast<uint32_t>((file.streamPosition + pos) / 256));
            if (status.code != DataStream::Success) return status;
            placed += length;
        }
        return DataStream::RetVal();
    }

    std::vector<std::string> multipartUploads() const {
        auto uploads = sMoto->listMultipartUploads(kBucket);
        EXPECT_TRUE(uploads.has_value());
        return uploads.value_or(std::vector<std::string>{"<boto3 failed>"});
    }

    // Drops the test's upload and waits until no work item holds it any
    // more, so that everything it queued has run or been dropped.
    void settle() {
        std::weak_ptr<s3::UploadTransfer> weak = mUpload;
        mUpload.reset();
        EXPECT_TRUE(tw::test::waitFor([&] { return weak.expired(); }, 30000));
    }

    S3Manager mCache;
    Manifest mManifest;
    std::vector<Object> mObjects;
    std::shared_ptr<s3::UploadTransfer> mUpload;
};

// Every size around the part limits arrives byte-identical: one PutObject
// up to 5 MiB, a multipart upload above, parts completed out of order.
TEST_F(S3UploadTest, SizesAroundThePartLimits) {
    initCache(2);
    addFiles({{"up/one", pattern(1, 'a')},
              {"up/exact", pattern(kChunk, 'b')},
              {"up/over", pattern(kChunk + 1, 'c')},
              {"up/twelve", pattern(12 * kMiB + 1, 'd')}});
    mManifest.appendEmptyFile(path("/up/empty"));
    mManifest.appendEmptyDir(path("/up/dir"));
    ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
    ASSERT_TRUE(mUpload);
    EXPECT_EQ(mCache.actionCount(mUpload), 6u);

    for (size_t index = 0; index < mObjects.size(); ++index)
        ASSERT_EQ(place(index, 65536 + 13).code, DataStream::Success) << mObjects[index].key;
    EXPECT_TRUE(mCache.setUploadFilesComplete(mUpload));
    const DataStream::RetVal finished = mCache.finishUpload(mUpload);
    EXPECT_EQ(finished.code, DataStream::Success) << finished.message;
    EXPECT_EQ(mCache.completedCount(mUpload), 6u);

    std::vector<std::string> keys;
    for (const Object& object : mObjects) keys.push_back(object.key);
    keys.push_back("up/empty");
    keys.push_back("up/dir/");
    const std::vector<std::optional<std::string>> back = readObjects(keys);
    for (size_t n = 0; n < mObjects.size(); ++n) {
        ASSERT_TRUE(back[n].has_value()) << keys[n];
        EXPECT_TRUE(*back[n] == mObjects[n].data) << keys[n] << ": " << back[n]->size() << " of "
                                                  << mObjects[n].data.size();
    }
    EXPECT_EQ(back[4].value_or("missing"), "");
    EXPECT_EQ(back[5].value_or("missing"), "");
    EXPECT_EQ(requests("?uploads").size(), 2u) << "multipart only above 5 MiB";
    EXPECT_EQ(requests("partNumber=").size(), 5u);
    EXPECT_TRUE(multipartUploads().empty());
    settle();
}

// A repeated first or last block changes nothing.
TEST_F(S3UploadTest, RepeatedEndBlocksAreIgnored) {
    initCache(2);
    addFiles({{"rep", pattern(kChunk + 1000, 'r')}});
    ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
    const Manifest::FileData& file = mManifest.fileDataList()[0];
    const auto* data = reinterpret_cast<const uint8_t*>(mObjects[0].data.data());
    ASSERT_EQ(place(0, 4096).code, DataStream::Success);
    EXPECT_EQ(mCache.uploadBlock(mUpload, file.path, file.pathHash, file.size, 0, 4096, data, 0, 0).code,
              DataStream::Success);
    EXPECT_EQ(mCache.finishUpload(mUpload).code, DataStream::Success);
    EXPECT_TRUE(readObject("rep").value_or("") == mObjects[0].data);
    EXPECT_EQ(mCache.uploadBlock(mUpload, file.path, file.pathHash, file.size, 0, 4096, data, 0, 0).code,
              DataStream::Success)
        << "a finished upload answers its last error";
    settle();
}

// A first or last block that comes again after its part went to the pool
// takes no chunk of the upload's share: were it counted, a few such files
// would use the share up and every later part would be refused for good.
TEST_F(S3UploadTest, RepeatedEndBlocksOfQueuedPartsTakeNoShareOfTheCache) {
    initCache(2);
    // Seven files of two parts: more than the six chunks of the share.
    std::vector<Object> objects;
    for (char n = 0; n < 7; ++n) objects.push_back({std::string("again/") + char('a' + n), pattern(kChunk + 5, 'a' + n)});
    addFiles(objects);
    ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
    for (size_t index = 0; index < mObjects.size(); ++index) {
        SCOPED_TRACE(mObjects[index].key);
        const Manifest::FileData& file = mManifest.fileDataList()[index];
        const auto* data = reinterpret_cast<const uint8_t*>(mObjects[index].data.data());
        auto again = [&](uint64_t pos, uint32_t length) {
            return mCache.uploadBlock(mUpload, file.path, file.pathHash, file.size, pos, length, data + pos, index,
                                      static_cast<uint32_t>((file.streamPosition + pos) / 256));
        };
        // The last part (5 bytes) is queued at once; the file stays pending
        // until its first part is complete.
        ASSERT_EQ(place(index, 1 << 20, 5).code, DataStream::Success);
        const DataStream::RetVal lastAgain = again(kChunk, 5);
        EXPECT_EQ(lastAgain.code, DataStream::Success) << lastAgain.message;
        ASSERT_EQ(place(index, 1 << 20, UINT64_MAX, 5).code, DataStream::Success);
        const DataStream::RetVal firstAgain = again(0, 4096);
        EXPECT_EQ(firstAgain.code, DataStream::Success) << firstAgain.message;
        EXPECT_EQ(mUpload->chunksAllocated(), 0u);
        // The file's parts give their chunks back before the next file
        // comes: the page file itself is never what runs short here.
        ASSERT_TRUE(tw::test::waitFor([&] { return mCache.completedCount(mUpload) == index + 1; }, 30000));
    }
    EXPECT_FALSE(mCache.isUploadCacheFull(mUpload));
    EXPECT_TRUE(mCache.setUploadFilesComplete(mUpload));
    const DataStream::RetVal finished = mCache.finishUpload(mUpload);
    EXPECT_EQ(finished.code, DataStream::Success) << finished.message;
    std::vector<std::string> keys;
    for (const Object& object : mObjects) keys.push_back(object.key);
    const std::vector<std::optional<std::string>> back = readObjects(keys);
    for (size_t n = 0; n < mObjects.size(); ++n) EXPECT_TRUE(back[n] == mObjects[n].data) << keys[n];
    settle();
    EXPECT_TRUE(multipartUploads().empty());
}

// The end of the data may be reported more than once (the receiver asks
// again while it waits for the files): data files that never started are
// counted as ended once only, so the upload still waits for its empty
// object.
TEST_F(S3UploadTest, EndOfDataReportedTwiceStillWaitsForEmptyObjects) {
    initCache(2);
    // The empty object is held back at the proxy meanwhile.
    setRules(R"([{"match": "PUT /tw-cache/late/empty", "fault": "delay", "delay": 5}])");
    addFiles({{"late/never", pattern(10, 'v')}});
    mManifest.appendEmptyFile(path("/late/empty"));
    ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
    EXPECT_TRUE(mCache.setUploadFilesComplete(mUpload));
    EXPECT_TRUE(mCache.setUploadFilesComplete(mUpload));
    EXPECT_TRUE(mUpload->isActive()) << "finished before its empty object exists";
    EXPECT_EQ(mCache.finishUpload(mUpload).code, DataStream::Success);
    EXPECT_EQ(mCache.completedCount(mUpload), 2u);
    EXPECT_EQ(readObject("late/empty").value_or("missing"), "");
    settle();
}

// With a retry count of 0 nothing is sent and every file fails at once.
TEST_F(S3UploadTest, RetryCountZeroSendsNothing) {
    initCache(0);
    addFiles({{"small", pattern(10, 's')}, {"large", pattern(kChunk + 10, 'l')}});
    ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
    place(0, 4096);
    place(1, 1 << 20);
    const DataStream::RetVal finished = mCache.finishUpload(mUpload);
    EXPECT_EQ(finished.code, DataStream::FileIOError);
    EXPECT_EQ(finished.message, "");
    EXPECT_EQ(mCache.completedCount(mUpload), UINT64_MAX);
    settle();
    EXPECT_EQ(requests("PUT").size() + requests("POST").size(), 0u);
}

// A part that keeps failing aborts the upload with the request's failure
// text, and the multipart upload it created is aborted in the bucket.
TEST_F(S3UploadTest, FailingPartAbortsAndLeavesNoMultipartUpload) {
    initCache(2);
    setRules(R"([{"match": "partNumber=2", "fault": "500"}])");
    addFiles({{"broken", pattern(2 * kChunk + 5, 'x')}});
    ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
    place(0, 1 << 20);
    const DataStream::RetVal finished = mCache.finishUpload(mUpload);
    EXPECT_EQ(finished.code, DataStream::FileIOError);
    EXPECT_NE(finished.message.find("Failed to upload to bucket(" + std::string(kBucket) +
                                    "), API(UploadPart), PartSize(5242880), PartNumber(2), UploadID("),
              std::string::npos)
        << finished.message;
    EXPECT_NE(finished.message.find("File(/broken): 500 - "), std::string::npos) << finished.message;
    EXPECT_EQ(requests("partNumber=2").size(), 2u) << "two attempts";
    settle();
    EXPECT_TRUE(multipartUploads().empty());
    EXPECT_FALSE(readObject("broken").has_value());
}

// A completion answered with NoSuchUpload (its first attempt completed the
// upload, only the answer was lost) counts as done, without a retry.
TEST_F(S3UploadTest, NoSuchUploadOnCompletionIsSuccess) {
    initCache(3);
    setRules(R"([{"match": "POST /tw-cache/lost?uploadId=", "fault": "nosuchupload-late"}])");
    addFiles({{"lost", pattern(kChunk + 77, 'n')}});
    ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
    ASSERT_EQ(place(0, 1 << 20).code, DataStream::Success);
    const DataStream::RetVal finished = mCache.finishUpload(mUpload);
    EXPECT_EQ(finished.code, DataStream::Success) << finished.message;
    EXPECT_EQ(requests("POST /tw-cache/lost?uploadId=").size(), 1u);
    EXPECT_TRUE(readObject("lost").value_or("") == mObjects[0].data);
    settle();
}

// Aborting the whole upload, early (its start may still be queued) or after
// a part went up, leaves no multipart upload in the bucket.
TEST_F(S3UploadTest, AbortLeavesNoMultipartUpload) {
    initCache(2);
    addFiles({{"early", pattern(12 * kMiB, 'e')}, {"late", pattern(12 * kMiB, 'f')}});
    ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
    ASSERT_EQ(place(0, 4096, 4096).code, DataStream::Success);
    // The last part of "late" (2 MiB) and its second part are complete.
    ASSERT_EQ(place(1, 1 << 20, 7 * kMiB).code, DataStream::Success);
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            for (const std::string& line : requests("partNumber="))
                if (line.find("/late?") != std::string::npos) return true;
            return false;
        },
        30000));

    mCache.abortUpload(mUpload);
    EXPECT_EQ(mCache.completedCount(mUpload), UINT64_MAX);
    const DataStream::RetVal finished = mCache.finishUpload(mUpload);
    EXPECT_EQ(finished.code, DataStream::Aborted);
    EXPECT_EQ(finished.message, "");
    settle();
    EXPECT_TRUE(multipartUploads().empty());
    EXPECT_EQ(requests("?uploads").size(), requests("DELETE").size());
}

// A multipart upload whose abort cannot reach the bucket (the endpoint is
// gone) is not left open for ever: the abort is sent again at the next
// contact with that bucket, or by the periodic client-cache cleaning.
TEST_F(S3UploadTest, AbortThatCouldNotReachTheBucketIsSentAgainLater) {
    initCache(2);
    struct Case {
        const char* name;
        bool byNextUpload;
    };
    const std::vector<Case> cases = {
        {"a new file into the bucket", true},
        {"the periodic cleaning", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetBucket();
        mManifest.clear();
        mObjects.clear();
        addFiles({{"gone", pattern(2 * kChunk + 5, 'g')}, {"next", pattern(100, 'n')}});
        ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
        ASSERT_EQ(place(0, 4096, 4096).code, DataStream::Success);
        ASSERT_TRUE(tw::test::waitFor([&] { return multipartUploads().size() == 1; }, 30000));

        setRules(R"([{"match": "DELETE /tw-cache/gone?uploadId=", "fault": "reset"}])");
        mCache.abortUpload(mUpload);
        settle();
        // Both attempts (a reset connection may also be tried again by the
        // client itself).
        EXPECT_GE(requests("DELETE /tw-cache/gone?uploadId=").size(), 2u);
        EXPECT_EQ(multipartUploads().size(), 1u);
        EXPECT_EQ(s3::failedAbortCount(), 1u);

        setRules("[]");
        if (c.byNextUpload) {
            ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
            ASSERT_EQ(place(1, 4096).code, DataStream::Success);
        } else {
            mCache.queueCleanClientCacheRequest();
        }
        EXPECT_TRUE(tw::test::waitFor([&] { return s3::failedAbortCount() == 0; }, 30000));
        EXPECT_TRUE(multipartUploads().empty());
        if (mUpload) {
            mCache.abortUpload(mUpload);
            settle();
        }
    }
}

// A suspended upload stays alive in the store and carries on once resumed.
TEST_F(S3UploadTest, SuspendedUploadIsFoundAgain) {
    initCache(2);
    addFiles({{"s", pattern(kChunk + 1, 's')}});
    ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
    ASSERT_EQ(place(0, 1 << 20, 2 * kMiB).code, DataStream::Success);
    const uint64_t id = mCache.suspendUpload(mUpload);
    EXPECT_EQ(id, mUpload->getUid());
    std::weak_ptr<s3::UploadTransfer> weak = mUpload;
    mUpload.reset();

    std::shared_ptr<s3::UploadTransfer> untouched;
    EXPECT_TRUE(mCache.resumeUpload(0, &untouched));
    EXPECT_FALSE(untouched);
    ASSERT_TRUE(mCache.resumeUpload(id, &mUpload));
    EXPECT_EQ(mUpload, weak.lock());
    std::shared_ptr<s3::UploadTransfer> again;
    EXPECT_FALSE(mCache.resumeUpload(id, &again));

    ASSERT_EQ(place(0, 1 << 20, UINT64_MAX, 2 * kMiB).code, DataStream::Success);
    EXPECT_EQ(mCache.finishUpload(mUpload).code, DataStream::Success);
    EXPECT_TRUE(readObject("s").value_or("") == mObjects[0].data);
    settle();
}

// One upload may hold about four fifths of the per-upload count: beyond,
// new parts are refused and the receiver is told to hold back.
TEST_F(S3UploadTest, UploadShareOfTheCache) {
    initCache(2);
    addFiles({{"wide", pattern(10 * kChunk, 'w')}});
    ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
    const Manifest::FileData& file = mManifest.fileDataList()[0];
    const auto* data = reinterpret_cast<const uint8_t*>(mObjects[0].data.data());
    // One block into each part: every part holds its chunk, none completes.
    DataStream::RetVal status;
    uint32_t parts = 0;
    for (; parts < 10; ++parts) {
        status = mCache.uploadBlock(mUpload, file.path, file.pathHash, file.size, parts * kChunk + 256, 256,
                                    data + parts * kChunk + 256, 0, 1);
        if (status.code != DataStream::Success) break;
    }
    EXPECT_EQ(parts, 6u) << "8 x 4 / 5 chunks";
    EXPECT_EQ(status.code, DataStream::CacheFileFull);
    EXPECT_EQ(status.message, "Upload cache is full.");
    EXPECT_EQ(status.fileIndex, 0u);
    EXPECT_TRUE(mCache.isUploadCacheFull(mUpload));
    mCache.abortUpload(mUpload);
    settle();
    EXPECT_TRUE(multipartUploads().empty());
}

// A receiving stream in skip-errors mode over three local files (its
// manifest flag 0x100); only its skip flag and per-file records are used.
class SkippingStream {
public:
    SkippingStream() {
        // The file-creation task asks the trigger service whether it runs;
        // here it exists and is not started, as in a server without triggers.
        TriggerManager::init();
        const std::string text =
            "{\"v\":3,\"g\":" + std::to_string(32 | 0x100) +
            ",\"id\":\"t1\",\"u\":\"someone\",\"p\":\"secret\",\"i\":0,\"ss\":1,\"s\":3,\"o\":0,\"fp\":[\"" +
            (mDir / "a").string() + "\",\"" + (mDir / "b").string() + "\",\"" + (mDir / "c").string() +
            "\"],\"fs\":[1,1,1]}";
        EXPECT_EQ(0u, mManifest.initNoChecks(text, nullptr)) << mManifest.lastErrorMessage();
        mStream = std::make_unique<ReceiverFileManager>(ReceiverTransferId(), &mWriter, &mSync, nullptr, nullptr);
        EXPECT_EQ(mStream->setManifest(&mManifest).code, DataStream::Success);
        EXPECT_TRUE(mStream->skipFilesWithErrors());
    }
    ~SkippingStream() {
        mStream->abortTasks();
        mStream.reset();
        TriggerManager::term();
    }
    ReceiverFileManager* get() { return mStream.get(); }

private:
    tw::test::TempDir mDir;
    Manifest mManifest;
    ReceiverFileWriter mWriter;
    CreateFilesSyncManager mSync;
    std::unique_ptr<ReceiverFileManager> mStream;
};

// In skip-errors mode a multipart file whose start or part failed is marked
// (0x40) and ended at once, although no further block of it comes, so the
// upload finishes; the other file is uploaded and no multipart upload is
// left behind.
TEST_F(S3UploadTest, SkippedMultipartFailureEndsTheFile) {
    initCache(1);
    struct Case {
        const char* name;
        const char* rule;
    };
    const std::vector<Case> cases = {
        {"start fails", R"([{"match": "/bad?uploads", "fault": "500"}])"},
        {"part fails", R"([{"match": "partNumber=2", "fault": "500"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetBucket();
        setRules(c.rule);
        SkippingStream stream;
        mManifest.clear();
        mObjects.clear();
        addFiles({{"bad", pattern(2 * kChunk + 5, 'b')}, {"good", pattern(3000, 'g')}});
        ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, stream.get()).code, DataStream::Success);
        ASSERT_EQ(place(0, 1 << 20).code, DataStream::Success);
        ASSERT_EQ(place(1, 1024).code, DataStream::Success);
        EXPECT_TRUE(mCache.setUploadFilesComplete(mUpload));
        ASSERT_TRUE(tw::test::waitFor([&] { return !mUpload->isActive(); }, 30000))
            << "the failed file was never ended";
        EXPECT_EQ(mCache.finishUpload(mUpload).code, DataStream::Success);
        EXPECT_EQ(mCache.completedCount(mUpload), 2u);
        {
            std::lock_guard<Mutex> lock(stream.get()->mutex());
            EXPECT_EQ(stream.get()->fileErrorList()[0] & FileManager::FileUnwritable, FileManager::FileUnwritable);
            EXPECT_EQ(stream.get()->fileErrorList()[1], 0);
            ASSERT_EQ(stream.get()->writeErrors().count(0), 1u);
            EXPECT_EQ(stream.get()->writeErrors().at(0).status.code, DataStream::FileIOError);
        }
        const std::vector<std::optional<std::string>> back = readObjects({"good", "bad"});
        EXPECT_TRUE(back[0].value_or("") == mObjects[1].data);
        EXPECT_FALSE(back[1].has_value());
        settle();
        EXPECT_TRUE(multipartUploads().empty());
    }
}

// A suspended upload that the cache clean-up drops lets go of its stream:
// the suspended transfer may be deleted (and its stream with it) while a
// request of the dropped upload is still on its way, and that request's
// handler must not reach the stream then.
TEST_F(S3UploadTest, DroppedSuspendedUploadLetsGoOfItsStream) {
    auto stream = std::make_unique<SkippingStream>();
    tw::test::FakeClock clock;
    s3::TLRU downloads(clock);
    s3::UploadLRU store(clock);
    auto dropped = std::make_shared<s3::UploadTransfer>(nullptr, 1, 1, stream->get());
    store.touch(dropped);
    // Enough other suspended uploads for the oldest to go once it has
    // waited long enough.
    std::vector<std::shared_ptr<s3::UploadTransfer>> others;
    clock.advanceUs(s3::kSuspendedUploadMaxAgeUs + 1);
    for (uint64_t n = 0; n < s3::kMaxKeptSuspendedUploads; ++n) {
        others.push_back(std::make_shared<s3::UploadTransfer>(nullptr, 1, 1, nullptr));
        store.touch(others.back());
    }
    ASSERT_TRUE(s3::freeCacheSpace(downloads, store));
    ASSERT_EQ(dropped->completedCount(), UINT64_MAX) << "the oldest upload is the one dropped";
    ASSERT_EQ(dropped->fileStream(), nullptr);

    // The transfer is deleted; a request of the dropped upload that was in
    // flight then fails and reports to it.
    stream.reset();
    EXPECT_TRUE(dropped->handleRequest(DataStream::RetVal(DataStream::FileIOError, "late"), 0).success());
    EXPECT_EQ(dropped->lastError().code, DataStream::Aborted);
}

TEST_F(S3UploadTest, EmptyPointersAndRefusedSizes) {
    initCache(2);
    const std::shared_ptr<s3::UploadTransfer> none;
    const DataStream::RetVal unknown = mCache.uploadBlock(none, path("/x"), 1, 1, 0, 1, nullptr, 0, 0);
    EXPECT_EQ(unknown.code, DataStream::SandboxError);
    EXPECT_EQ(unknown.message, "Unknown transfer.");
    EXPECT_TRUE(mCache.setUploadFilesComplete(none));
    EXPECT_EQ(mCache.finishUpload(none).code, DataStream::Success);
    EXPECT_EQ(mCache.suspendUpload(none), 0u);
    EXPECT_EQ(mCache.completedCount(none), 0u);
    EXPECT_EQ(mCache.actionCount(none), 0u);
    mCache.abortUpload(none);

    addFiles({{"huge", ""}});
    ASSERT_EQ(mCache.uploadStart(mManifest, &mUpload, nullptr).code, DataStream::Success);
    uint8_t byte = 0;
    const DataStream::RetVal tooBig =
        mCache.uploadBlock(mUpload, path("/huge"), 1, s3::kMaxObjectSize + 1, 0, 1, &byte, 0, 0);
    EXPECT_EQ(tooBig.code, DataStream::SandboxError);
    EXPECT_EQ(tooBig.message, "File is too big.");
    mCache.abortUpload(mUpload);
    settle();
}

} // namespace
} // namespace kz::test
