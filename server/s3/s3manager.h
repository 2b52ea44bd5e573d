// The object-storage service: the process-wide cache of S3 clients, the
// "S3 comm" worker pool, the cache sizing, the object key of a sandbox path
// and the retry rule of uploads (the multipart sizing is
// server/transfer/multipart.h).
//
// Thread safety: the client cache (sClientCache, sClientsToRelease) is
// guarded by sClientCacheMutex and may be used from any thread, with or
// without a manager. start() is serialised by the start lock and may be
// called by sender and receiver threads at once. init() runs once, before
// any transfer; the counts it writes (per-download chunks, s3::sRetryCount,
// s3::sUploadChunkLimit) are read without a lock afterwards.
#pragma once

#include "server/runtime/requestprocessor.h"
#include "server/runtime/response.h"
#include "server/s3/filemanager.h"
#include "server/transfer/multipart.h"
#include "server/users/sandbox.h"

#include "arch/Clock.h"
#include "arch/Debug.h"
#include "arch/LogPrefix.h"
#include "arch/Mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kz {

namespace s3 {
class S3Client;

// Attempts of every upload request (option max-cloud-retry); 0 sends none.
// Written by S3Manager::init only.
extern uint32_t sRetryCount;
// Chunks one upload may hold (per-upload cache size / CHUNK_SIZE). Written
// by S3Manager::init only.
extern uint32_t sUploadChunkLimit;

// The wait before retry n (n from 1): 200 ms doubled per earlier retry, so
// six attempts wait 0.2 + 0.4 + ... + 6.4 s in all and a store that is
// briefly overloaded gets room before the upload gives up.
std::chrono::milliseconds retryDelay(uint32_t retryNumber);

// How a retry waits; tests replace it so that retries run without delay.
// Set before any upload runs. Null restores the real sleep.
using RetryWait = void (*)(std::chrono::milliseconds delay);
void setRetryWaitForTest(RetryWait wait);

// Runs attempt up to sRetryCount times. attempt returns true on success and
// otherwise stores the failure text. After every failed attempt (the last
// one too) the retry number grows, the wait of that number passes and
// "Retry #%u: %s" is logged; the attempt is repeated while the retry number
// is below the count. The result is success, or FileIOError with the last
// failure text; with a count of 0 nothing is attempted and the result is
// FileIOError with an empty message.
DataStream::RetVal runWithRetries(const std::function<bool(std::string* failureText)>& attempt);
} // namespace s3

class S3Manager {
public:
    // A counted handle on a cached client. When the last handle outside the
    // cache goes, the client's key is reported for the next cleaning, which
    // destroys the client unless a new handle has been taken meanwhile.
    class S3ClientPtr {
    public:
        S3ClientPtr() = default;
        S3ClientPtr(std::shared_ptr<s3::S3Client> client, uint64_t key) : mClient(std::move(client)), mKey(key) {}
        ~S3ClientPtr() { reset(); }
        S3ClientPtr(const S3ClientPtr&) = default;
        S3ClientPtr& operator=(const S3ClientPtr& other) {
            if (this != &other) {
                reset();
                mClient = other.mClient;
                mKey = other.mKey;
            }
            return *this;
        }
        S3ClientPtr(S3ClientPtr&& other) noexcept : mClient(std::move(other.mClient)), mKey(other.mKey) {}
        S3ClientPtr& operator=(S3ClientPtr&& other) noexcept {
            if (this != &other) {
                reset();
                mClient = std::move(other.mClient);
                mKey = other.mKey;
            }
            return *this;
        }

        s3::S3Client* get() const { return mClient.get(); }
        s3::S3Client* operator->() const { return mClient.get(); }
        s3::S3Client& operator*() const { return *mClient; }
        explicit operator bool() const { return mClient != nullptr; }
        uint64_t key() const { return mKey; }
        // Drops this handle's reference (reporting the key when it was the
        // last one outside the cache).
        void reset();

    private:
        std::shared_ptr<s3::S3Client> mClient;
        uint64_t mKey = 0;
    };

    // The periodic alarm the client-cache cleaning runs on. Tests replace
    // it to fire the cleaning by hand; the default is the process's alarm
    // thread (kz::setPeriodicAlarm / kz::cancelPeriodicAlarm).
    struct AlarmHooks {
        std::function<uint32_t(unsigned ms, const std::function<void()>& callback)> set;
        std::function<bool(uint32_t id)> cancel;
    };
    static void setAlarmHooksForTest(AlarmHooks hooks);

    // Fixes the user agent of every client created from now on. clock: the
    // chunk cache's time (chunk idleness and ages, suspended uploads' waits);
    // must outlive the manager.
    explicit S3Manager(const Clock& clock = Clock::real());
    // Cancels the cleaning alarm, stops the pool, empties the client cache,
    // then the members go (the caches before the page file they draw on).
    ~S3Manager();
    S3Manager(const S3Manager&) = delete;
    S3Manager& operator=(const S3Manager&) = delete;

    // Checks the sizes (the first failing check wins; OperationFailed),
    // stores the counts, creates the chunk cache (initCache) and arms the
    // 180 s client-cache cleaning. A failed init keeps what the steps before
    // the failing one stored.
    Response init(const std::string& pageFile, uint64_t cacheSize, uint64_t perDownload, uint64_t perUpload,
                  uint32_t threads, uint32_t retries);

    // Starts the "S3 comm" pool once. Refused (NoResources, "Failed to start
    // cloud thread pool") while init has not succeeded: without a chunk cache
    // no stream over S3 could read or write, and failing here stops it
    // cleanly at its start.
    DataStream::RetVal start() {
        std::lock_guard<Mutex> lock(mStartLock);
        if (mPool.isRunning()) return DataStream::RetVal();
        if (!mInitialised.load(std::memory_order_acquire)) {
            return DataStream::RetVal(DataStream::NoResources, "Failed to start cloud thread pool");
        }
        // The pool's threads take the prefix in force when they are created.
        LogPrefix prefix("[S3 Request Processor]");
        if (!mPool.start(mThreadCount, "S3 comm")) {
            return DataStream::RetVal(DataStream::NoResources, "Failed to start cloud thread pool");
        }
        Q7_INFO_DEBUG("S3 thread pool has %u threads running ", mThreadCount);
        return DataStream::RetVal();
    }

    // Chunks one download may prefetch.
    uint32_t maxPrefetchChunks() const { return mPerDownloadChunks; }
    // The "S3 comm" pool; it accepts work only once start() has run.
    RequestProcessor& processor() { return mPool; }
    uint32_t threadCount() const { return mThreadCount; }

    // The chunk cache's capacity and high-water mark in bytes, and whether
    // it is full; 0, 0 and false before init.
    uint64_t getCacheSize() const;
    uint64_t getCacheHighWatermark() const;
    bool isCacheFull() const;

    // Queues cleanClientCache, after another try of the multipart aborts
    // that could not reach their bucket, on the pool (dropped while the pool
    // is not started: released clients then stay cached).
    void queueCleanClientCacheRequest();

    // ---- Process-wide client cache ----
    // The client for the bucket's connection settings and credentials, made
    // on first use. Buckets with equal settings share one client; the bucket
    // name is not part of the settings.
    static S3ClientPtr acquireS3Client(const SandboxMapping::Path::S3Bucket& bucket);
    static void releaseS3Client(uint64_t key);
    // Destroys the released clients that only the cache still holds.
    static void cleanClientCache();
    // The hash under which a bucket's client is filed (settings that differ
    // may share it; the entry's settings decide).
    static uint64_t clientKey(const SandboxMapping::Path::S3Bucket& bucket);
    // Clients in the cache (for tests and server information).
    static size_t cachedClientCount();
    static const std::string& userAgent();

    // The object key of a path on an S3 root: the resolved path without one
    // leading "/", "." as the empty key and a final "/." as "/".
    static Outcome<std::string> sanitizePath(const SandboxPath& path);

    // ---- Download cache and uploads (begin) ----
    // Members declared here come before the pool and the client-cache
    // alarm below, so they are destroyed after the pool has been stopped;
    // declare them in this order: the page file first (destroyed last, the
    // caches give their chunks back to it), then the download cache, then
    // the upload LRU.

    // The chunk cache: the page file, the download cache and the store of
    // suspended uploads, in that order (server/s3/s3managercache.h). Held
    // through a deleter of its own so that this header needs none of them.
    class Cache;

    // Frees at most one chunk's worth once the cache is full: a download
    // chunk idle for 7 s, or with more than 64 uploads suspended for over
    // 300 s the oldest of them. The receiver calls it on each pass of its
    // loop; true when something was freed.
    bool cleanupCache();

    // Downloads, for the sending stream of streamId (its requester id), on
    // its sender thread. downloadBlock copies block's bytes into destination
    // (room for 256), or answers DataNotReady while its chunk is fetched
    // (the caller polls) and the chunk's stored failure once it failed.
    // leadTimeUs, when not null, receives how long the chunk had waited
    // before its first read. The block lists are passed through unread.
    DataStream::RetVal downloadBlock(uint64_t streamId, const Manifest& manifest, const BlockRangeList& list,
                                     uint32_t block, uint8_t* destination, uint64_t* leadTimeUs,
                                     SenderFileManager* fileManager);
    // The sending stream's wait for a block that was not ready: returns as
    // soon as the block's chunk has settled (ready, failed or dropped), at
    // the latest after maxWaitMs, so that the next ask finds it at once
    // instead of after a whole poll interval. Real time, whatever the
    // cache's clock.
    void waitForDownloadBlock(uint64_t streamId, uint32_t block, uint32_t maxWaitMs);
    // Asks for the chunk of block and the window chunks after it.
    void prefetchDownload(uint64_t streamId, const Manifest& manifest, const BlockRangeList& list, uint32_t block,
                          uint32_t window, SenderFileManager* fileManager);
    // Reserves the chunk of block and queues one ranged GET per object it
    // overlaps; DataNotReady ("Data is pending." when no chunk can be had).
    DataStream::RetVal fetchDownloadBlock(uint64_t streamId, const Manifest& manifest, const BlockRangeList& list,
                                          uint32_t block, SenderFileManager* fileManager);
    // Drops the stream's chunks whose blocks are all acknowledged.
    void downloadBlocksAcked(uint64_t streamId, const BlockRangeList& acknowledged);
    // Drops every chunk of the stream.
    void flushDownloadCache(uint64_t streamId);

    // Uploads, for the receiving stream, on its receiver thread. An empty
    // upload pointer is accepted everywhere (see each answer).
    DataStream::RetVal uploadStart(const Manifest& manifest, std::shared_ptr<s3::UploadTransfer>* upload,
                                   ReceiverFileManager* fileManager);
    // Copies size bytes (at most one chunk) of the file at position into
    // the cache and queues the parts they complete.
    DataStream::RetVal uploadBlock(const std::shared_ptr<s3::UploadTransfer>& upload, const SandboxPath& path,
                                   uint64_t fileKey, uint64_t fileSize, uint64_t position, uint32_t size,
                                   const uint8_t* data, uint64_t fileIndex, uint32_t block);
    // No more data comes: false when some data file never started.
    bool setUploadFilesComplete(const std::shared_ptr<s3::UploadTransfer>& upload);
    // Waits for every action of the upload to end, at most maxWaitMs (< 0:
    // without a limit); then its last error (success after a normal end).
    // An upload still running when the wait is over answers
    // FileCreationPending and goes on: ask again later. The receiver thread
    // passes 0, so that acknowledgements never wait for S3.
    DataStream::RetVal finishUpload(const std::shared_ptr<s3::UploadTransfer>& upload, int maxWaitMs = -1);
    // Keeps the upload in the store; the id resumes it (0 for none).
    uint64_t suspendUpload(const std::shared_ptr<s3::UploadTransfer>& upload);
    // Id 0: true, upload untouched. Otherwise takes the upload out of the
    // store; false when the clean-up dropped it.
    bool resumeUpload(uint64_t id, std::shared_ptr<s3::UploadTransfer>* upload);
    void abortUpload(const std::shared_ptr<s3::UploadTransfer>& upload);
    uint64_t actionCount(const std::shared_ptr<s3::UploadTransfer>& upload);
    // All ones once the upload failed.
    uint64_t completedCount(const std::shared_ptr<s3::UploadTransfer>& upload);
    // Data bytes the bucket has taken so far (0 without an upload).
    uint64_t uploadedBytes(const std::shared_ptr<s3::UploadTransfer>& upload) const;
    // The upload's share of the cache is used up, or its last reservation
    // failed: the receiver holds back.
    bool isUploadCacheFull(const std::shared_ptr<s3::UploadTransfer>& upload) const;

private:
    static void destroyCache(Cache* cache);
    std::unique_ptr<Cache, void (*)(Cache*)> mCache{nullptr, &S3Manager::destroyCache};

public:
    // ---- Download cache and uploads (end) ----

private:
    // Init steps that create the chunk cache: the page file (mapped from
    // pageFilePath when not empty, which must exist and hold cacheSize
    // bytes; in memory otherwise), the download cache and the upload LRU.
    Response initCache(const std::string& pageFilePath, uint64_t cacheSize);

    const Clock* const mClock;
    RequestProcessor mPool{RequestProcessor::kNoDowngrade};
    uint32_t mThreadCount = 1;
    Mutex mStartLock;
    uint32_t mPerDownloadChunks = 10;
    uint32_t mAlarmId = 0xFFFFFFFFu;
    bool mAlarmSet = false;
    std::atomic<bool> mInitialised{false};
};

} // namespace kz
