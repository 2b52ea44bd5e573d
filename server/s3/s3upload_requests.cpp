// The S3 requests of an upload: multipart start, parts, completion, abort,
// whole objects and empty objects. Each data request retries up to the
// configured count; the body of every attempt is the same stream over the
// page-file chunks, rewound by the client.
#include "server/s3/s3client.h"
#include "server/s3/s3upload.h"

#include "arch/Debug.h"

#include <algorithm>
#include <iterator>

#include <istream>
#include <mutex>
#include <string>

namespace kz {
namespace s3 {

namespace {

// The failure text of one S3 request: its code, then the S3 error text.
std::string failureText(const Error& error) {
    // Puts the HTTP status in front of uploadErrorText. For example, status 403 with code
    // AccessDenied and an empty message gives "403 - AccessDenied".
    return std::to_string(error.httpStatus) + " - " + uploadErrorText(error);
}

} // namespace

// Uses the most informative form the error allows. With both code and message it gives "code:
// message". With only one of them it gives that one. With neither it falls back to naming the HTTP
// status, so the result is never empty.
std::string uploadErrorText(const Error& error) {
    if (!error.code.empty() && !error.message.empty()) return error.code + ": " + error.message;
    if (!error.code.empty()) return error.code;
    if (!error.message.empty()) return error.message;
    return "Failed with error " + std::to_string(error.httpStatus);
}

// Read without mStateMutex. multipartUploadStart sets it once CreateMultipartUpload has succeeded,
// and also when the file was aborted meanwhile.
bool UploadFile::uploadStarted() const {
    return mUploadStarted.load();
}

// Checks the abort flag twice: before the request, and again under the lock once the id is known,
// because an abort can arrive while the request is in flight. A start that returns early because
// of abort still answers success. A start that failed after its retries returns the error and
// records nothing.
DataStream::RetVal UploadFile::multipartUploadStart() {
    {
        std::lock_guard<Mutex> lock(mStateMutex);
        // The file was aborted before its upload existed: create nothing.
        if (mFileAborted) return RetVal();
    }
    std::string uploadId;
    // The lambda rebuilds the request on every attempt and writes the id through the captured
    // reference only on success.
    RetVal status = runWithRetries([&](std::string* text) {
        CreateMultipartUploadRequest request;
        request.bucket = bucket();
        request.key = mKey;
        request.contentType = "binary/octet-stream";
        auto result = mClient->createMultipartUpload(request);
        if (result) {
            uploadId = result.value.uploadId;
            return true;
        }
        *text = "Failed to start upload to bucket(" + bucket() + "), API(CreateMultipartUpload), File(" + mKey +
                "):" + failureText(result.error);
        return false;
    });
    // On failure mCreated stays false, so a later multipartUploadAbort returns at once without
    // sending anything.
    if (status.code != DataStream::Success) return status;

    bool abortNow = false;
    {
        std::lock_guard<Mutex> lock(mStateMutex);
        // The id and mCreated are set under the same lock that multipartUploadAbort reads mCreated
        // under. An abort that sees mCreated as true therefore also sees the id.
        mUploadId = uploadId;
        mCreated = true;
        abortNow = mFileAborted;
        // The latches are released only for a live file, so work waiting on the start or abort
        // latch proceeds only once an upload id exists.
        if (!abortNow) {
            mPool->decrementLatch(mAbortLatch);
            mPool->decrementLatch(mStartLatch);
        }
    }
    Q7_INFO_DEBUG("API(CreateMultipartUpload), PartCount(%u), File(%s), FileSize(%lu), PartSize(%lu)", mPartCount,
                  mKey.c_str(), static_cast<unsigned long>(mSize), static_cast<unsigned long>(mPartSize));
    mUploadStarted.store(true);
    // The file was aborted while the upload was being created: its abort
    // request is gone with the disarmed latches, so take it back here.
    if (abortNow) multipartUploadAbort();
    return RetVal();
}

// part is zero-based and S3 part numbers start at 1, hence part + 1. The chunk count rounds up: a
// part of two and a half chunks gives 2 + 1 = 3 ids read from ids.
DataStream::RetVal UploadFile::multipartUploadPart(uint32_t part, uint64_t partBytes, const uint64_t* ids) {
    ScatterGatherStreamBuf buffer(mPageFile, ids, partBytes / CHUNK_SIZE + (partBytes % CHUNK_SIZE != 0 ? 1 : 0),
                                  partBytes);
    std::istream body(&buffer);
    std::string eTag;
    RetVal status = runWithRetries([&](std::string* text) {
        UploadPartRequest request;
        request.bucket = bucket();
        request.key = mKey;
        request.uploadId = mUploadId;
        request.partNumber = part + 1;
        request.body = Body::fromStream(&body, partBytes);
        // Clears the eof and fail bits that an earlier attempt left after reading the stream to
        // its end, before the client sends the body again.
        body.clear();
        auto result = mClient->uploadPart(request);
        if (result) {
            eTag = result.value.eTag;
            return true;
        }
        *text = "Failed to upload to bucket(" + bucket() + "), API(UploadPart), PartSize(" +
                std::to_string(partBytes) + "), PartNumber(" + std::to_string(part + 1) + "), UploadID(" +
                mUploadId + "), File(" + mKey + "): " + failureText(result.error);
        return false;
    });
    if (status.code != DataStream::Success) return status;
    // The slot is the zero-based part, so mCompletedParts must already hold one slot per part. A
    // part that failed leaves its slot empty and mPartsLatch not counted down.
    mCompletedParts[part] = eTag;
    mPool->decrementLatch(mPartsLatch);
    Q7_INFO_DEBUG("API(UploadPart), Part(%u/%u), UploadID (%s), File(%s)", part + 1, mPartCount, mUploadId.c_str(),
                  mKey.c_str());
    return RetVal();
}

// Numbers the parts 1..n in slot order and moves each ETag out. It then frees the vector, so this
// must run only once every part is in. A second call finds no parts.
DataStream::RetVal UploadFile::multipartUploadComplete() {
    CompleteMultipartUploadRequest request;
    request.bucket = bucket();
    request.key = mKey;
    request.uploadId = mUploadId;
    request.parts.reserve(mCompletedParts.size());
    for (size_t n = 0; n < mCompletedParts.size(); ++n)
        request.parts.push_back(CompletedPart{static_cast<uint32_t>(n + 1), std::move(mCompletedParts[n])});
    // Swapping with an empty vector releases the storage as well as the elements.
    std::vector<std::string>().swap(mCompletedParts);
    bool noSuchUpload = false;
    // The request is built once, outside the lambda, because the ETags now live only in it. Each
    // retry sends the same list.
    RetVal status = runWithRetries([&](std::string* text) {
        auto result = mClient->completeMultipartUpload(request);
        if (result) return true;
        if (result.error.isNoSuchUpload()) {
            // An earlier attempt completed it and only the answer was lost.
            noSuchUpload = true;
            return true;
        }
        *text = "Failed to complete upload to bucket(" + bucket() + "), API(CompleteMultipartUpload), UploadID (" +
                mUploadId + "), File(" + mKey + "): " + failureText(result.error);
        return false;
    });
    if (status.code != DataStream::Success) return status;
    if (noSuchUpload) {
        Q7_INFO_DEBUG("API(CompleteMultipartUpload) ignoring NoSuchUpload, UploadID(%s), File(%s)", mUploadId.c_str(),
                      mKey.c_str());
    } else {
        Q7_INFO_DEBUG("API(CompleteMultipartUpload), UploadID(%s), File(%s)", mUploadId.c_str(), mKey.c_str());
    }
    return RetVal();
}

// An upload that was never created needs no abort and answers success. An abort that still fails
// after its retries is queued for retryFailedAborts, but only when mRoot is set.
DataStream::RetVal UploadFile::multipartUploadAbort() {
    {
        std::lock_guard<Mutex> lock(mStateMutex);
        if (!mCreated) return RetVal();
    }
    RetVal status = runWithRetries([&](std::string* text) {
        AbortMultipartUploadRequest request;
        request.bucket = bucket();
        request.key = mKey;
        request.uploadId = mUploadId;
        auto result = mClient->abortMultipartUpload(request);
        if (result) return true;
        *text = "Failed to abort upload to bucket(" + bucket() + "), API(AbortMultipartUpload), UploadID (" +
                mUploadId + "), File(" + mKey + "): " + failureText(result.error);
        return false;
    });
    if (status.code != DataStream::Success) {
        // The bucket is stored with the key and id so that a later retry can acquire a client for
        // the same bucket without this UploadFile.
        if (mRoot) rememberFailedAbort(mRoot->s3Bucket, mKey, mUploadId);
        return status;
    }
    Q7_INFO_DEBUG("API(AbortMultipartUpload), UploadID(%s), File(%s)", mUploadId.c_str(), mKey.c_str());
    return RetVal();
}

// ---- Aborts to send again ------------------------------------------------------

namespace {

// Everything needed to send one abort again after the UploadFile that made it is gone.
struct FailedAbort {
    SandboxMapping::Path::S3Bucket bucket;
    std::string key;
    std::string uploadId;
};

Mutex sFailedAbortsMutex;
// Aborts that exhausted their retries, waiting to be sent again. Guarded by sFailedAbortsMutex
// together with the counter below.
std::vector<FailedAbort> sFailedAborts;
// Taken out of the list by a retry that is sending them.
size_t sFailedAbortsSending = 0;

// Two entries with the same bucket name but a different S3Manager client key count as different
// buckets.
bool sameBucket(const SandboxMapping::Path::S3Bucket& a, const SandboxMapping::Path::S3Bucket& b) {
    return a.bucketName == b.bucketName && S3Manager::clientKey(a) == S3Manager::clientKey(b);
}

} // namespace

// An entry with the same bucket, key and id is already waiting, so a repeated failure queues no
// second resend and logs no second warning.
void rememberFailedAbort(const SandboxMapping::Path::S3Bucket& bucket, const std::string& key,
                         const std::string& uploadId) {
    std::lock_guard<Mutex> lock(sFailedAbortsMutex);
    for (const FailedAbort& waiting : sFailedAborts)
        if (waiting.uploadId == uploadId && waiting.key == key && sameBucket(waiting.bucket, bucket)) return;
    sFailedAborts.push_back(FailedAbort{bucket, key, uploadId});
    Q7_WARNING("Upload left open in bucket(%s), UploadID(%s), File(%s): its abort is sent again later",
               bucket.bucketName.c_str(), uploadId.c_str(), key.c_str());
}

// Looks only at waiting entries; aborts being sent by a retry at this moment are not seen.
bool hasFailedAborts(const SandboxMapping::Path::S3Bucket& bucket) {
    std::lock_guard<Mutex> lock(sFailedAbortsMutex);
    for (const FailedAbort& waiting : sFailedAborts)
        if (sameBucket(waiting.bucket, bucket)) return true;
    return false;
}

// A null bucket sends every waiting abort; otherwise only that bucket's are sent. Each is tried
// once, with no mutex held during the requests. The result counts aborts still outstanding,
// including those another retry is sending. For example, 3 waiting with 2 for this bucket, one of
// which fails again: 1 + 1 = 2.
size_t retryFailedAborts(const SandboxMapping::Path::S3Bucket* bucket) {
    // Taken out while they are sent, so that two retries never send one
    // abort twice; those that fail again go back.
    std::vector<FailedAbort> sending;
    {
        std::lock_guard<Mutex> lock(sFailedAbortsMutex);
        // The predicate marks entries to keep in front, in their order; with a null bucket it is
        // false for all, so all move to the tail and are sent.
        auto keep = std::stable_partition(sFailedAborts.begin(), sFailedAborts.end(), [&](const FailedAbort& waiting) {
            return bucket && !sameBucket(waiting.bucket, *bucket);
        });
        sending.assign(std::make_move_iterator(keep), std::make_move_iterator(sFailedAborts.end()));
        sFailedAborts.erase(keep, sFailedAborts.end());
        sFailedAbortsSending += sending.size();
    }
    std::vector<FailedAbort> failed;
    for (FailedAbort& waiting : sending) {
        S3Manager::S3ClientPtr client = S3Manager::acquireS3Client(waiting.bucket);
        // Without a client the entry goes back unchanged, to be tried on a later retry.
        if (!client) {
            failed.push_back(std::move(waiting));
            continue;
        }
        AbortMultipartUploadRequest request;
        request.bucket = waiting.bucket.bucketName;
        request.key = waiting.key;
        request.uploadId = waiting.uploadId;
        auto result = client->abortMultipartUpload(request);
        // An upload the bucket no longer knows is gone already.
        if (result || result.error.isNoSuchUpload()) {
            Q7_INFO_DEBUG("API(AbortMultipartUpload), UploadID(%s), File(%s)", waiting.uploadId.c_str(),
                          waiting.key.c_str());
            continue;
        }
        failed.push_back(std::move(waiting));
    }
    std::lock_guard<Mutex> lock(sFailedAbortsMutex);
    // The counter is lowered and the failures are put back under one lock, so a concurrent
    // failedAbortCount never misses an entry that is on its way back.
    sFailedAbortsSending -= sending.size();
    for (FailedAbort& waiting : failed) sFailedAborts.push_back(std::move(waiting));
    return sFailedAborts.size() + sFailedAbortsSending;
}

size_t failedAbortCount() {
    std::lock_guard<Mutex> lock(sFailedAbortsMutex);
    return sFailedAborts.size() + sFailedAbortsSending;
}

// Sends the whole file in one PutObject. The chunk count rounds up exactly as for a part, using
// mSize.
DataStream::RetVal UploadFile::objectUpload(const uint64_t* ids) {
    ScatterGatherStreamBuf buffer(mPageFile, ids, mSize / CHUNK_SIZE + (mSize % CHUNK_SIZE != 0 ? 1 : 0), mSize);
    std::istream body(&buffer);
    RetVal status = runWithRetries([&](std::string* text) {
        PutObjectRequest request;
        request.bucket = bucket();
        request.key = mKey;
        request.body = Body::fromStream(&body, mSize);
        body.clear();
        auto result = mClient->putObject(request);
        if (result) return true;
        *text = "Failed to upload to bucket(" + bucket() + "), API(PutObject), File(" + mKey +
                "): " + failureText(result.error);
        return false;
    });
    if (status.code != DataStream::Success) return status;
    Q7_INFO_DEBUG("API(PutObject), File(%s)", mKey.c_str());
    return RetVal();
}

DataStream::RetVal UploadTransfer::uploadEmptyObject(const SandboxMapping::Path& root, const std::string& key) {
    // A negative mActiveCount means the transfer was aborted; no request is sent and the error
    // text is empty. There are no retries here. A failed put returns before the count-down.
    if (mActiveCount.load() < 0) return RetVal(DataStream::Aborted, "");
    S3Manager::S3ClientPtr client = S3Manager::acquireS3Client(root.s3Bucket);
    PutObjectRequest request;
    request.bucket = root.s3Bucket.bucketName;
    request.key = key;
    auto result = client->putObject(request);
    if (!result) return RetVal(DataStream::FileIOError, uploadErrorText(result.error));
    std::lock_guard<Mutex> lock(mMutex);
    // Only a successful empty object counts down the transfer, under mMutex as the Unlocked name
    // requires.
    countDownUnlocked(false);
    return RetVal();
}

} // namespace s3
} // namespace kz
