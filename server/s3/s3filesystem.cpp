/*
 * Maps the file operations ls, du, mkdir, rm and mv onto one S3 bucket through S3Client: a
 * directory is a key prefix, and a key ending in "/" is a directory marker.
 * S3RecursiveFileIterator walks every object under a key one ListObjectsV2 page at a time.
 * installS3Listing registers it as the S3 factory of RecursiveFileIterator, and du, rm and mv
 * begin it through beginIterator. ls lists a single level with the "/" delimiter. mv copies each
 * object and then deletes the source, using a multipart copy above a size threshold. That
 * threshold and the part size are process-wide atomics that tests may change.
 */
#include "server/s3/s3filesystem.h"

#include "server/s3/s3client.h"
#include "server/transfer/filelisting.h"
#include "server/transfer/filesystem.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/syncfoldermanager.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace kz::s3file {

namespace {

namespace fs = boost::filesystem;

// Names the path as the user gave it, not the resolved key, so the message never shows the bucket
// layout.
Response notFound(const SandboxPath& path) {
    return Response("No such file or directory: \"" + path.userPath.string() + "\"", FileSystemError);
}

bool endsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// "2026-12-14T15:52:26.123Z" as milliseconds since the epoch; 0 when the
// text cannot be read.
uint64_t parseLastModifiedMs(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double seconds = 0;
    // All six fields must be read. The trailing "Z" is not checked, and timegm takes the fields as
    // UTC.
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &year, &month, &day, &hour, &minute, &seconds) != 6) {
        return 0;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = static_cast<int>(seconds);
    const time_t epoch = ::timegm(&tm);
    // timegm fails with -1, and times before the epoch are also negative. Both give 0, like
    // unreadable text.
    if (epoch < 0) return 0;
    // The fraction is rounded, not truncated. For 26.123 seconds, tm_sec is 26 and 0.123 * 1000 +
    // 0.5 = 123.5 gives 123 ms, even if the double holds 0.12299….
    const uint64_t wholeMs = static_cast<uint64_t>(epoch) * 1000;
    return wholeMs + static_cast<uint64_t>((seconds - static_cast<int>(seconds)) * 1000 + 0.5);
}

// The walk over every object under a key, one ListObjectsV2 page at a time.
class S3RecursiveFileIterator : public RecursiveFileIteratorImpl {
public:
    // The request has no delimiter, so listing is flat: every object whose key starts with the key
    // comes back, at any depth.
    S3RecursiveFileIterator(S3Manager::S3ClientPtr client, std::string bucket, std::string key, std::string userPath)
        : mClient(std::move(client)), mBucket(std::move(bucket)), mKey(std::move(key)),
          mUserPath(std::move(userPath)) {
        mRequest.bucket = mBucket;
        mRequest.prefix = mKey;
        mRequest.encodingTypeUrl = true;
    }

    // Must be called once before next and the accessors. It lists the first page and decides
    // between a single object and a directory walk.
    Response begin() override {
        Response listed = fetch();
        if (!listed.success()) return listed;
        // Nothing under the key means the path is missing, except at the bucket root (empty key),
        // where an empty bucket is an empty walk.
        if (mPage.objects.empty()) {
            mDone = true;
            if (!mKey.empty()) return missing();
            mRecursive = true;
            return Response();
        }
        mPosition = 0;
        const std::string first = decodeListedKey(mPage.objects[0].key);
        // S3 lists keys in ascending byte order, so an object named exactly "dir" comes before
        // "dir/x" and "dir-x". If it exists, it is first and wins as a single file. Otherwise the
        // walk keeps only keys under "dir/". A key that already ends in "/", or is empty, needs no
        // filter, because the empty filter matches every key.
        if (!mKey.empty() && !endsWithSlash(mKey)) {
            if (first == mKey) {
                mRecursive = false;
            } else {
                mPrefixFilter = mKey + "/";
                mRecursive = true;
            }
        } else {
            mRecursive = true;
        }
        mName = first;
        // "-" sorts before "/". Without this skip, "dir-other.txt" would be reported as the first
        // entry of "dir". If no key under "dir/" follows, the path is missing.
        if (mRecursive && !startsWith(first, mPrefixFilter)) {
            // The first key only shares the text (dir-other.txt for dir).
            Response advanced = next();
            if (!advanced.success()) return advanced;
            if (mDone) return missing();
        }
        // mv reads this as the prefix to cut from each name when it builds the new keys.
        mSourceName = mKey;
        return Response();
    }

    Response next() override {
        if (mDone) return Response();
        // A single object is the whole walk, so the first next ends it.
        if (!mRecursive) {
            mDone = true;
            mName.clear();
            return Response();
        }
        for (;;) {
            ++mPosition;
            // A while rather than an if: a truncated page may hold no objects, so the loop keeps
            // fetching until it reaches an entry or a final page.
            while (mPosition >= mPage.objects.size()) {
                if (!mPage.isTruncated) {
                    mDone = true;
                    mName.clear();
                    return Response();
                }
                mRequest.continuationToken = mPage.nextContinuationToken;
                Response listed = fetch();
                if (!listed.success()) return listed;
                mPosition = 0;
            }
            std::string name = decodeListedKey(mPage.objects[mPosition].key);
            // Keys that only share text with the filter, such as "dir0" after "dir/…", are skipped
            // but still listed through, page by page.
            if (startsWith(name, mPrefixFilter)) {
                mName = std::move(name);
                return Response();
            }
        }
    }

    bool isDone() const override { return mDone; }
    bool isRecursive() const override { return mRecursive; }
    // After the end or a failed fetch, the accessors give an empty name, 0 size and 0 time instead
    // of reading a stale entry.
    std::string name() const override { return hasCurrent() ? mName : std::string(); }
    uint64_t size() const override { return hasCurrent() ? mPage.objects[mPosition].size : 0; }
    uint64_t modifedTimeMsSinceEpoch() const override {
        return hasCurrent() ? parseLastModifiedMs(mPage.objects[mPosition].lastModified) : 0;
    }
    std::string getSourceName() const override { return mSourceName; }

private:
    bool hasCurrent() const { return !mDone && mPosition < mPage.objects.size(); }

    Response missing() const {
        return Response("No such file or directory: \"" + mUserPath + "\"", FileSystemError);
    }

    // One ListObjectsV2 call into the current page; a failure ends the walk.
    Response fetch() {
        s3::Result<s3::ListObjectsResult> result = mClient->listObjectsV2(mRequest);
        if (!result) {
            mDone = true;
            mName.clear();
            // The page is cleared so that hasCurrent is false and no accessor reads the entries of
            // a failed walk.
            mPage = s3::ListObjectsResult();
            return s3ErrorResponse(result.error);
        }
        mPage = std::move(result.value);
        return Response();
    }

    S3Manager::S3ClientPtr mClient;
    std::string mBucket;
    std::string mKey;
    std::string mUserPath;
    s3::ListObjectsRequest mRequest;
    s3::ListObjectsResult mPage;
    std::string mSourceName;
    std::string mPrefixFilter;
    size_t mPosition = 0;
    std::string mName;
    bool mDone = false;
    bool mRecursive = false;
};

// The iterator is only created here. Its begin is called by beginIterator.
Outcome<RecursiveFileIterator> createS3Iterator(const SandboxPath& path) {
    Outcome<std::string> key = S3Manager::sanitizePath(path);
    if (!key.success()) return Outcome<RecursiveFileIterator>(static_cast<const Response&>(key));
    const SandboxMapping::Path::S3Bucket& bucket = path.sandboxRoot->s3Bucket;
    auto impl = std::make_unique<S3RecursiveFileIterator>(S3Manager::acquireS3Client(bucket), bucket.bucketName,
                                                          key.value(), path.userPath.string());
    return Outcome<RecursiveFileIterator>(RecursiveFileIterator(std::move(impl)));
}

// The iterator of the path; the failure of create or begin.
Outcome<RecursiveFileIterator> beginIterator(const SandboxPath& path) {
    // Registering first makes RecursiveFileIterator::create hand S3 paths to createS3Iterator.
    // After the first call, call_once makes this a cheap check.
    installS3Listing();
    Outcome<RecursiveFileIterator> created = RecursiveFileIterator::create(path);
    if (!created.success()) return created;
    Response begun = created.value().begin();
    if (!begun.success()) return Outcome<RecursiveFileIterator>(begun);
    return created;
}

bool isDotName(const std::string& name) {
    return name == "." || name == ".." || name == "./" || name == "../";
}

// Bit 1 marks a shared folder and bit 2 a watched folder. Both may be set.
uint16_t featureBits(const std::string& genericPath) {
    uint16_t bits = 0;
    if (SharedTokenManager::isSharedFolder(genericPath)) bits |= 1;
    if (SyncFolderManager::isWatchedFolder(genericPath)) bits |= 2;
    return bits;
}

// Avoids a double slash: both "/docs/" and "/docs" joined with "a" give "/docs/a".
std::string joinGeneric(std::string directory, const std::string& name) {
    if (!endsWithSlash(directory)) directory += '/';
    return directory + name;
}

Stat directoryEntry(const std::string& name, const std::string& genericPath) {
    Stat entry;
    entry.name = name;
    entry.type = Stat::kTypeDirectory;
    entry.feature = featureBits(genericPath);
    entry.access = 7;
    return entry;
}

Stat fileEntry(const std::string& name, const s3::ListedObject& object, uint32_t hashBits) {
    Stat entry;
    entry.name = name;
    entry.type = Stat::kTypeFile;
    entry.access = 6;
    entry.size = object.size;
    const uint64_t ms = parseLastModifiedMs(object.lastModified);
    // mtimeus holds the whole time in microseconds, not only its fraction: 1500 ms gives mtime 1
    // and mtimeus 1500000.
    entry.mtime = static_cast<int64_t>(ms / 1000);
    entry.mtimeus = ms * 1000;
    // A hash is only set when the caller asks for the S3 kind. It is the eTag without its quotes.
    if ((hashBits & FileHashType::S3) != 0) entry.hash = FileHashType::prefixHash(FileHashType::S3, stripQuotes(object.eTag));
    return entry;
}

// A null listing is allowed for callers that only test whether a path exists, as mkdir does.
void storeListing(FileListing* listing, const std::string& path, std::vector<Stat> entries) {
    if (listing == nullptr) return;
    listing->path = path;
    listing->files = std::move(entries);
    listing->error.clear();
}

// Only the resolved path gets the slash. The user path stays as typed, so a later not-found
// message names what the user asked for.
SandboxPath withSlashAppended(const SandboxPath& path) {
    SandboxPath dir = path;
    dir.resolvedPath = fs::path(path.resolvedPath.string() + "/");
    return dir;
}

// These are read on each move and written only by setMultipartCopyForTest. Being atomic lets a
// test change them while moves run on other threads.
std::atomic<uint64_t> sCopyThreshold{kMultipartCopyThreshold};
std::atomic<uint64_t> sCopyPartSize{kCopyPartSize};

} // namespace

void installS3Listing() {
    static std::once_flag sOnce;
    std::call_once(sOnce, [] { RecursiveFileIterator::s3Factory() = &createS3Iterator; });
}

std::string decodeListedKey(std::string_view listed) { return s3::decodeListedKey(listed); }

// Listed eTags carry double quotes: "\"abc\"" gives abc. A lone quote or unquoted text is returned
// unchanged.
std::string stripQuotes(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

// The prefix and key are both in their listed, still-encoded form, so cutting by the prefix length
// lines up before decoding. Prefix "docs/" and key "docs/sub/" give "sub". The directory's own key
// gives an empty name, which callers skip.
std::string relativeEntryName(const std::string& prefix, const std::string& key) {
    if (key.size() < prefix.size()) return std::string();
    std::string rest = key.substr(prefix.size());
    if (endsWithSlash(rest)) rest.pop_back();
    if (rest == "." || rest == ".." || rest == "./" || rest == "../") return std::string();
    return decodeListedKey(rest);
}

// For a code and a message, the text is "NoSuchKey: The specified key does not exist.". A
// transport failure carries neither and yields "Failed with error 0".
Response s3ErrorResponse(const s3::Error& error) {
    std::string text;
    if (!error.code.empty() && !error.message.empty()) {
        text = error.code + ": " + error.message;
    } else if (!error.code.empty()) {
        text = error.code;
    } else if (!error.message.empty()) {
        text = error.message;
    } else {
        text = "Failed with error " + std::to_string(error.httpStatus);
    }
    return Response(text, FileSystemError);
}

// ---- ls and du ----

Response ls(const SandboxPath& path, bool entryOnly, uint32_t hashBits, std::atomic<bool>& cancel,
            FileListing* listing) {
    Outcome<std::string> key = S3Manager::sanitizePath(path);
    if (!key.success()) return key;
    S3Manager::S3ClientPtr client = S3Manager::acquireS3Client(path.sandboxRoot->s3Bucket);
    return lsWithClient(client, path, key.value(), entryOnly, hashBits, cancel, listing);
}

Response lsWithClient(const S3Manager::S3ClientPtr& client, const SandboxPath& path, const std::string& key,
                      bool entryOnly, uint32_t hashBits, std::atomic<bool>& cancel, FileListing* listing) {
    const std::string& bucket = path.sandboxRoot->s3Bucket.bucketName;
    s3::ListObjectsRequest request;
    request.bucket = bucket;
    request.prefix = key;
    // The "/" delimiter lists one level: deeper keys fold into commonPrefixes, which become the
    // subdirectory entries.
    request.delimiter = "/";
    request.encodingTypeUrl = true;
    const bool directoryKey = key.empty() || endsWithSlash(key);
    const fs::path& userPath = path.userPath;

    // In entryOnly mode, one page decides the entry for the path itself. The cancel flag is not
    // read here.
    if (entryOnly) {
        s3::Result<s3::ListObjectsResult> answer = client->listObjectsV2(request);
        if (!answer) return s3ErrorResponse(answer.error);
        // The bucket root always exists, even when it is empty.
        if (answer.value.keyCount == 0 && !key.empty()) return notFound(path);
        // A directory key reports the directory itself. The trailing slash is dropped for the
        // feature lookup, except on "/" itself.
        if (directoryKey) {
            std::string own = path.genericOutputString();
            if (endsWithSlash(own) && own.size() > 1) own.pop_back();
            storeListing(listing, userPath.parent_path().string(),
                         {directoryEntry(userPath.filename().string(), own)});
            return Response();
        }
        const s3::ListObjectsResult& page = answer.value;
        // An object named exactly like the prefix is a file. Otherwise the path is retried as the
        // directory "key/". This recursion goes at most one level, since that key ends in "/".
        if (!page.objects.empty() && decodeListedKey(page.objects[0].key) == decodeListedKey(page.prefix)) {
            storeListing(listing, userPath.parent_path().string(),
                         {fileEntry(userPath.filename().string(), page.objects[0], hashBits)});
            return Response();
        }
        return lsWithClient(client, withSlashAppended(path), key + "/", true, hashBits, cancel, listing);
    }

    std::vector<Stat> entries;
    bool firstPage = true;
    for (;;) {
        // Cancel is checked before each page, so a long listing stops between requests and stores
        // nothing.
        if (cancel.load()) return Response("Operation canceled", OperationFailed);
        s3::Result<s3::ListObjectsResult> answer = client->listObjectsV2(request);
        if (!answer) return s3ErrorResponse(answer.error);
        const s3::ListObjectsResult& page = answer.value;
        // An empty first page of the bucket root is an empty listing, not a missing path.
        if (page.keyCount == 0 && !(firstPage && key.empty())) return notFound(path);
        if (!directoryKey) {
            // The raw listed key and prefix are encoded the same way, so the exact-match test
            // needs no decoding. With no match, the path is listed as a directory instead.
            if (page.objects.empty() || page.objects[0].key != page.prefix) {
                return lsWithClient(client, withSlashAppended(path), key + "/", false, hashBits, cancel, listing);
            }
            const std::string decoded = decodeListedKey(page.objects[0].key);
            const size_t slash = decoded.rfind('/');
            const std::string name = slash == std::string::npos ? decoded : decoded.substr(slash + 1);
            if (isDotName(name)) return notFound(path);
            storeListing(listing, userPath.parent_path().string(), {fileEntry(name, page.objects[0], hashBits)});
            return Response();
        }
        // Entries gather across all pages and are stored only after the last one. A failed page or
        // a cancel leaves the caller's listing untouched.
        const std::string listedDirectory = path.genericOutputString();
        for (const std::string& prefix : page.commonPrefixes) {
            const std::string name = relativeEntryName(page.prefix, prefix);
            if (!name.empty()) entries.push_back(directoryEntry(name, joinGeneric(listedDirectory, name)));
        }
        for (const s3::ListedObject& object : page.objects) {
            // This skips the directory's own marker (its key equals the prefix) and any other key
            // ending in "/", so a marker never shows up as a file.
            if (object.key.empty() || endsWithSlash(object.key)) continue;
            const std::string name = relativeEntryName(page.prefix, object.key);
            if (!name.empty()) entries.push_back(fileEntry(name, object, hashBits));
        }
        if (!page.isTruncated) break;
        request.continuationToken = page.nextContinuationToken;
        firstPage = false;
    }
    storeListing(listing, userPath.string(), std::move(entries));
    return Response();
}

Response du(const SandboxPath& path, std::atomic<bool>& cancel, uint64_t* total) {
    Outcome<RecursiveFileIterator> begun = beginIterator(path);
    if (!begun.success()) return begun;
    RecursiveFileIterator& it = begun.value();
    uint64_t sum = 0;
    // A single object is sized directly. A walk sums every entry except those the iterator reports
    // as directories or unsupported.
    if (!it.isRecursive()) {
        sum = it.size();
    } else {
        while (!it.isDone()) {
            if (cancel.load()) return Response("Operation canceled", OperationFailed);
            if (!it.isNameDir() && !it.isNameUnsupported()) sum += it.size();
            Response advanced = it.next();
            if (!advanced.success()) return advanced;
        }
    }
    if (total != nullptr) *total = sum;
    return Response();
}

// ---- mkdir and rm ----

Response mkdir(const SandboxPath& path) {
    Outcome<std::string> key = S3Manager::sanitizePath(path);
    if (!key.success()) return key;
    S3Manager::S3ClientPtr client = S3Manager::acquireS3Client(path.sandboxRoot->s3Bucket);
    // Directories exist as markers, so "docs" becomes the marker key "docs/". The bucket root
    // gives "/" and always exists.
    const std::string directoryKey = endsWithSlash(key.value()) ? key.value() : key.value() + "/";
    const Response exists("Unable to create directory: directory already exists.", FileSystemError);
    if (directoryKey == "/") return exists;
    std::atomic<bool> never{false};
    // Any object under "docs/" means the directory is already there. The cancel flag is never
    // raised, because this check reads a single page.
    if (lsWithClient(client, path, directoryKey, true, 0, never, nullptr).success()) return exists;
    s3::PutObjectRequest put;
    put.bucket = path.sandboxRoot->s3Bucket.bucketName;
    put.key = directoryKey;
    // The marker is an empty object. PutObject's default content type applies.
    s3::Result<s3::PutObjectResult> stored = client->putObject(put);
    if (!stored) return s3ErrorResponse(stored.error);
    return Response();
}

Response rm(const SandboxPath& path) {
    Outcome<RecursiveFileIterator> begun = beginIterator(path);
    if (!begun.success()) return begun;
    RecursiveFileIterator& it = begun.value();
    S3Manager::S3ClientPtr client = S3Manager::acquireS3Client(path.sandboxRoot->s3Bucket);

    // Everything is listed before anything goes: a listing that fails
    // half-way must leave the tree whole.
    constexpr size_t kBatch = 1000;
    std::vector<std::vector<std::string>> batches;
    while (!it.isDone()) {
        // A new batch opens whenever the last one is full, matching the DeleteObjects limit of
        // 1000 keys: 2500 keys give batches of 1000, 1000 and 500.
        if (batches.empty() || batches.back().size() == kBatch) batches.emplace_back();
        batches.back().push_back(it.name());
        Response advanced = it.next();
        if (!advanced.success()) return advanced;
    }

    // Batches are deleted in order. When one fails, the batches before it are already gone.
    for (std::vector<std::string>& keys : batches) {
        s3::DeleteObjectsRequest request;
        request.bucket = path.sandboxRoot->s3Bucket.bucketName;
        request.keys = std::move(keys);
        s3::Result<s3::DeleteObjectsResult> deleted = client->deleteObjects(request);
        if (!deleted) return s3ErrorResponse(deleted.error);
        // A key the store refused is still there: removal did not succeed.
        if (!deleted.value.errors.empty()) {
            const s3::DeleteObjectError& first = deleted.value.errors.front();
            s3::Error error;
            error.code = first.code;
            error.message = first.message;
            // The request itself was answered, so the status is that of a success. The code and
            // message come from the first refused key.
            error.httpStatus = 200;
            return s3ErrorResponse(error);
        }
    }
    return Response();
}

// ---- mv ----

std::pair<uint64_t, uint32_t> copyPartPlan(uint64_t size) {
    // The part size grows only when the default would need more than MAX_PARTS parts. It then
    // becomes the ceiling of size / MAX_PARTS, so the count never exceeds the limit.
    uint64_t partSize = sCopyPartSize.load();
    if (size > partSize * s3::MAX_PARTS) partSize = size / s3::MAX_PARTS + (size % s3::MAX_PARTS != 0 ? 1 : 0);
    const uint64_t count = size / partSize + (size % partSize != 0 ? 1 : 0);
    return {partSize, static_cast<uint32_t>(count)};
}

std::string copyPartRange(uint64_t size, uint64_t partSize, uint32_t part) {
    // Ranges are inclusive and the last one is clamped to the object's end. With size 10 and part
    // size 4: bytes=0-3, bytes=4-7, bytes=8-9.
    const uint64_t first = (part - 1) * partSize;
    const uint64_t last = std::min(part * partSize - 1, size - 1);
    char range[128];
    std::snprintf(range, sizeof(range), "bytes=%lu-%lu", static_cast<unsigned long>(first),
                  static_cast<unsigned long>(last));
    return range;
}

// Zero restores the built-in value, so neither setting can become 0 and cause a division by zero
// in copyPartPlan.
void setMultipartCopyForTest(uint64_t threshold, uint64_t partSize) {
    sCopyThreshold.store(threshold != 0 ? threshold : kMultipartCopyThreshold);
    sCopyPartSize.store(partSize != 0 ? partSize : kCopyPartSize);
}

Response moveObject(const S3Manager::S3ClientPtr& client, const std::string& bucket, const std::string& destination,
                    const std::string& source, uint64_t size) {
    // The object already is at its key. Copying it onto itself would either
    // be refused or (in parts) succeed, and the delete that ends every move
    // would then remove the only copy.
    if (destination == source) return Response();
    // At or below the threshold, one CopyObject copies the whole object. Above it, a multipart
    // upload copies ranges of the source into parts.
    if (size <= sCopyThreshold.load()) {
        s3::CopyObjectRequest copy;
        copy.bucket = bucket;
        copy.key = destination;
        copy.sourceKey = source;
        s3::Result<s3::CopyObjectResult> copied = client->copyObject(copy);
        if (!copied) return s3ErrorResponse(copied.error);
    } else {
        s3::CreateMultipartUploadRequest create;
        create.bucket = bucket;
        create.key = destination;
        s3::Result<s3::CreateMultipartUploadResult> created = client->createMultipartUpload(create);
        if (!created) return s3ErrorResponse(created.error);
        const std::string& uploadId = created.value.uploadId;
        // Aborting drops the parts already copied, so a failed move leaves no pending upload. The
        // abort's own result is ignored, and the earlier error is the one returned.
        auto abort = [&] {
            s3::AbortMultipartUploadRequest request;
            request.bucket = bucket;
            request.key = destination;
            request.uploadId = uploadId;
            client->abortMultipartUpload(request);
        };
        const auto [partSize, partCount] = copyPartPlan(size);
        s3::CompleteMultipartUploadRequest complete;
        complete.bucket = bucket;
        complete.key = destination;
        complete.uploadId = uploadId;
        // Parts are numbered from 1 and sent in that order. complete.parts keeps the same order,
        // as CompleteMultipartUpload expects.
        for (uint32_t part = 1; part <= partCount; ++part) {
            s3::UploadPartCopyRequest request;
            request.bucket = bucket;
            request.key = destination;
            request.uploadId = uploadId;
            request.partNumber = part;
            request.sourceKey = source;
            request.sourceRange = copyPartRange(size, partSize, part);
            s3::Result<s3::UploadPartCopyResult> copied = client->uploadPartCopy(request);
            if (!copied) {
                abort();
                return s3ErrorResponse(copied.error);
            }
            complete.parts.push_back(s3::CompletedPart{part, copied.value.eTag});
        }
        s3::Result<s3::CompleteMultipartUploadResult> completed = client->completeMultipartUpload(complete);
        if (!completed) {
            abort();
            return s3ErrorResponse(completed.error);
        }
    }
    // The source is deleted only after the copy has fully succeeded. If this delete fails, the
    // object exists at both keys.
    s3::DeleteObjectRequest remove;
    remove.bucket = bucket;
    remove.key = source;
    s3::Result<s3::NoResult> removed = client->deleteObject(remove);
    if (!removed) return s3ErrorResponse(removed.error);
    return Response();
}

Response mv(const SandboxPath& source, const SandboxPath& destination) {
    // Both paths must be in the same sandbox root, because every copy stays within its one bucket.
    if (source.sandboxRoot != destination.sandboxRoot) {
        return Response("Cannot move file from unrelated sandboxes.", FileSystemOperationNotSupported);
    }
    Outcome<std::string> destinationKey = S3Manager::sanitizePath(destination);
    if (!destinationKey.success()) return destinationKey;
    Outcome<RecursiveFileIterator> begun = beginIterator(source);
    if (!begun.success()) return begun;
    RecursiveFileIterator& it = begun.value();
    const SandboxMapping::Path::S3Bucket& bucket = source.sandboxRoot->s3Bucket;
    S3Manager::S3ClientPtr client = S3Manager::acquireS3Client(bucket);
    std::string target = destinationKey.value();

    // For a directory, every key under the source prefix is rewritten onto the target: source "a",
    // target "b" and key "a/x/y.txt" give "b/x/y.txt", while the marker "a/" gives "b/".
    if (it.isRecursive()) {
        if (!target.empty() && !endsWithSlash(target)) target += '/';
        std::string prefix = it.getSourceName();
        if (!prefix.empty() && !endsWithSlash(prefix)) prefix += '/';
        // Moving "a" to "a/b", or onto "a" itself, would copy keys into the prefix still being
        // listed. The bucket root has the empty prefix, so it can never be moved.
        if (startsWith(target, prefix)) {
            return Response("Cannot move a directory into itself.", FileSystemOperationNotSupported);
        }
        while (!it.isDone()) {
            const std::string name = it.name();
            // Objects move one at a time as the walk goes. A failure stops the move part-way, with
            // the earlier objects already at their new keys.
            const std::string newKey = target + (name.size() > prefix.size() ? name.substr(prefix.size()) : "");
            Response moved;
            if (newKey.empty()) {
                // The source's own marker moved to the bucket root: the root
                // needs no marker (and no object may have the empty key), so
                // the marker only goes.
                s3::DeleteObjectRequest remove;
                remove.bucket = bucket.bucketName;
                remove.key = name;
                s3::Result<s3::NoResult> removed = client->deleteObject(remove);
                if (!removed) moved = s3ErrorResponse(removed.error);
            } else {
                moved = moveObject(client, bucket.bucketName, newKey, name, it.size());
            }
            if (!moved.success()) return moved;
            Response advanced = it.next();
            if (!advanced.success()) return advanced;
        }
        return Response();
    }
    // A single object needs a file key as its target. The bucket root and keys ending in "/" are
    // directories.
    if (target.empty() || endsWithSlash(target)) {
        return Response("Cannot change a file into a directory.", FileSystemError);
    }
    return moveObject(client, bucket.bucketName, target, it.name(), it.size());
}

} // namespace kz::s3file
