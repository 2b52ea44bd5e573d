#include "server/s3/s3manager.h"

#include "server/s3/s3client.h"
#include "server/s3/s3filesystem.h"
#include "server/s3/s3upload.h"

#include "arch/Alarm.h"
#include "arch/Strings.h"

#include <cstdio>
#include <thread>

#ifndef TW_VERSION_MAJOR
#define TW_VERSION_MAJOR 0
#define TW_VERSION_MINOR 0
#define TW_VERSION_PATCH 0
#endif

namespace kz {

namespace s3 {
uint32_t sRetryCount = 6;
uint32_t sUploadChunkLimit = 0;

namespace {
void sleepFor(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }
std::atomic<RetryWait> sRetryWait{&sleepFor};
} // namespace

std::chrono::milliseconds retryDelay(uint32_t retryNumber) {
    if (retryNumber == 0) return std::chrono::milliseconds(0);
    // Past ten doublings (204.8 s) the wait stops growing: a large retry
    // count must not shift the multiplier out of range.
    const uint32_t doublings = retryNumber - 1 < 10 ? retryNumber - 1 : 10;
    return std::chrono::milliseconds(uint64_t{200} << doublings);
}

void setRetryWaitForTest(RetryWait wait) { sRetryWait.store(wait != nullptr ? wait : &sleepFor); }

DataStream::RetVal runWithRetries(const std::function<bool(std::string* failureText)>& attempt) {
    const uint32_t count = sRetryCount;
    if (count == 0) return DataStream::RetVal(DataStream::FileIOError, std::string());
    uint32_t retry = 0;
    std::string text;
    for (;;) {
        text.clear();
        if (attempt(&text)) return DataStream::RetVal();
        ++retry;
        sRetryWait.load()(retryDelay(retry));
        Q7_INFO_DEBUG("Retry #%u: %s", retry, text.c_str());
        if (retry >= count) return DataStream::RetVal(DataStream::FileIOError, text);
    }
}
} // namespace s3

namespace {

using S3Bucket = SandboxMapping::Path::S3Bucket;

// One cached client with the settings it was made for: a lookup must match
// the settings, not only their hash, so that two tenants whose settings
// happen to hash alike never sign with each other's credentials.
struct ClientEntry {
    S3Bucket settings;
    std::shared_ptr<s3::S3Client> client;
};

struct ClientCacheState {
    Mutex mutex;
    std::unordered_map<uint64_t, std::vector<ClientEntry>> clients;
    std::unordered_set<uint64_t> toRelease;
};

// Allocated once and never freed: handles held by other static objects may
// be released during exit, after ordinary statics are gone.
ClientCacheState& clientCache() {
    static ClientCacheState* sState = new ClientCacheState();
    return *sState;
}

bool sameSettings(const S3Bucket& a, const S3Bucket& b) {
    return a.scheme == b.scheme && a.region == b.region && a.endpointOverride == b.endpointOverride &&
           a.useVirtualAdressing == b.useVirtualAdressing && a.accessKeyId == b.accessKeyId &&
           a.secretKey == b.secretKey && a.sessionToken == b.sessionToken && a.proxyScheme == b.proxyScheme &&
           a.proxyHost == b.proxyHost && a.proxyPort == b.proxyPort && a.proxyUserName == b.proxyUserName &&
           a.proxyPassword == b.proxyPassword && a.verifySSL == b.verifySSL && a.caPath == b.caPath &&
           a.caFile == b.caFile;
}

S3Manager::AlarmHooks defaultAlarmHooks() {
    S3Manager::AlarmHooks hooks;
    hooks.set = [](unsigned ms, const std::function<void()>& callback) { return kz::setPeriodicAlarm(ms, callback); };
    hooks.cancel = [](uint32_t id) { return kz::cancelPeriodicAlarm(id); };
    return hooks;
}

S3Manager::AlarmHooks& alarmHooks() {
    static S3Manager::AlarmHooks sHooks = defaultAlarmHooks();
    return sHooks;
}

std::string& userAgentText() {
    static std::string sAgent;
    return sAgent;
}

// A client for the bucket's settings. Empty texts keep the layer's
// defaults; the port and the certificate check are always taken.
std::shared_ptr<s3::S3Client> makeClient(const S3Bucket& bucket, const std::string& agent) {
    s3::ClientConfig config;
    config.userAgent = agent;
    config.scheme = bucket.scheme;
    config.region = bucket.region;
    config.endpointOverride = bucket.endpointOverride;
    config.useVirtualAddressing = bucket.useVirtualAdressing;
    config.proxyScheme = bucket.proxyScheme;
    config.proxyHost = bucket.proxyHost;
    config.proxyPort = bucket.proxyPort;
    config.proxyUserName = bucket.proxyUserName;
    config.proxyPassword = bucket.proxyPassword;
    config.verifySSL = bucket.verifySSL;
    config.caPath = bucket.caPath;
    config.caFile = bucket.caFile;
    config.maxConnections = 128;
    config.requestTimeoutMs = 60000;
    config.connectTimeoutMs = 30000;
    s3::Credentials credentials{bucket.accessKeyId, bucket.secretKey, bucket.sessionToken};
    return std::make_shared<s3::S3Client>(std::move(credentials), std::move(config));
}

constexpr unsigned kCleanClientCachePeriodMs = 180000;
constexpr uint64_t kMinCacheSize = 20971520;
constexpr uint64_t kMinPerTransferSize = 10485760;

} // namespace

// ---- Client handles and the client cache ----

void S3Manager::S3ClientPtr::reset() {
    if (!mClient) return;
    // This handle and the cache: the last outside reference is going.
    if (mClient.use_count() <= 2) S3Manager::releaseS3Client(mKey);
    mClient.reset();
}

uint64_t S3Manager::clientKey(const S3Bucket& bucket) {
    uint64_t hash = kStringHash64Seed;
    for (const std::string* text :
         {&bucket.scheme, &bucket.region, &bucket.endpointOverride, &bucket.proxyScheme, &bucket.proxyHost,
          &bucket.proxyUserName, &bucket.proxyPassword}) {
        hash = stringHash64(*text, hash);
    }
    hash = stringHash64(bucket.verifySSL ? "verify" : "no verify", hash);
    for (const std::string* text :
         {&bucket.caPath, &bucket.caFile, &bucket.accessKeyId, &bucket.secretKey, &bucket.sessionToken}) {
        hash = stringHash64(*text, hash);
    }
    hash = stringHash64(bucket.useVirtualAdressing ? "virtualAddressing" : "no virtualAddressing", hash);
    // The port as a number, both bytes, so that ports differing only in a
    // byte that text would not show still give different keys.
    hash = stringHash64(static_cast<char>(bucket.proxyPort & 0xff), hash);
    hash = stringHash64(static_cast<char>(bucket.proxyPort >> 8), hash);
    return hash;
}

S3Manager::S3ClientPtr S3Manager::acquireS3Client(const S3Bucket& bucket) {
    const uint64_t key = clientKey(bucket);
    ClientCacheState& cache = clientCache();
    std::lock_guard<Mutex> lock(cache.mutex);
    std::vector<ClientEntry>& entries = cache.clients[key];
    for (const ClientEntry& entry : entries) {
        if (sameSettings(entry.settings, bucket)) return S3ClientPtr(entry.client, key);
    }
    // Built under the lock, so concurrent first uses of one setting make
    // one client.
    ClientEntry entry;
    entry.settings = bucket;
    entry.settings.bucketName.clear();
    entry.client = makeClient(bucket, userAgentText());
    entries.push_back(entry);
    return S3ClientPtr(entry.client, key);
}

void S3Manager::releaseS3Client(uint64_t key) {
    ClientCacheState& cache = clientCache();
    std::lock_guard<Mutex> lock(cache.mutex);
    cache.toRelease.insert(key);
}

void S3Manager::cleanClientCache() {
    ClientCacheState& cache = clientCache();
    // Clients are destroyed outside the lock: closing their connections
    // may take a while and must not hold up other threads' acquisitions.
    std::vector<std::shared_ptr<s3::S3Client>> dropped;
    {
        std::lock_guard<Mutex> lock(cache.mutex);
        for (uint64_t key : cache.toRelease) {
            auto found = cache.clients.find(key);
            if (found == cache.clients.end()) continue;
            std::vector<ClientEntry>& entries = found->second;
            for (auto it = entries.begin(); it != entries.end();) {
                if (it->client.use_count() <= 1) {
                    dropped.push_back(std::move(it->client));
                    it = entries.erase(it);
                } else {
                    ++it;
                }
            }
            if (entries.empty()) cache.clients.erase(found);
        }
        cache.toRelease.clear();
    }
}

size_t S3Manager::cachedClientCount() {
    ClientCacheState& cache = clientCache();
    std::lock_guard<Mutex> lock(cache.mutex);
    size_t count = 0;
    for (const auto& [key, entries] : cache.clients) count += entries.size();
    return count;
}

const std::string& S3Manager::userAgent() { return userAgentText(); }

void S3Manager::setAlarmHooksForTest(AlarmHooks hooks) {
    alarmHooks() = hooks.set && hooks.cancel ? std::move(hooks) : defaultAlarmHooks();
}

// ---- The manager ----

S3Manager::S3Manager(const Clock& clock) : mClock(&clock) {
    char agent[512];
    std::snprintf(agent, sizeof(agent), "TideWheel/%d.%d.%d %s", TW_VERSION_MAJOR, TW_VERSION_MINOR,
                  TW_VERSION_PATCH, s3::S3Client::defaultAgent().c_str());
    {
        ClientCacheState& cache = clientCache();
        std::lock_guard<Mutex> lock(cache.mutex);
        userAgentText() = agent;
    }
    // The manifest maker walks buckets through the iterator's interface
    // without linking this library; the server's one manager plugs the
    // listing in.
    s3file::installS3Listing();
}

S3Manager::~S3Manager() {
    if (mAlarmSet) alarmHooks().cancel(mAlarmId);
    mPool.stop();
    std::unordered_map<uint64_t, std::vector<ClientEntry>> clients;
    {
        ClientCacheState& cache = clientCache();
        std::lock_guard<Mutex> lock(cache.mutex);
        clients.swap(cache.clients);
    }
}

Response S3Manager::init(const std::string& pageFile, uint64_t cacheSize, uint64_t perDownload, uint64_t perUpload,
                         uint32_t threads, uint32_t retries) {
    if (threads == 0) return Response("Cloud connections must be at least 1.", OperationFailed);
    mThreadCount = threads;
    if (cacheSize < kMinCacheSize) {
        return Response("Max file cache size must be at least " + std::to_string(kMinCacheSize) + " bytes.",
                        OperationFailed);
    }
    if (perDownload < kMinPerTransferSize) {
        return Response("Max per-download prefetch cache size must be at least " +
                            std::to_string(kMinPerTransferSize) + " bytes.",
                        OperationFailed);
    }
    if (perUpload < kMinPerTransferSize) {
        return Response("Max per-upload cache size must be at least " + std::to_string(kMinPerTransferSize) +
                            " bytes.",
                        OperationFailed);
    }
    if (std::max(perDownload, perUpload) > cacheSize) {
        return Response("Max file cache size must be larger than the max upload and max download cache sizes.",
                        OperationFailed);
    }
    mPerDownloadChunks = static_cast<uint32_t>(perDownload / s3::CHUNK_SIZE);
    s3::sUploadChunkLimit = static_cast<uint32_t>(perUpload / s3::CHUNK_SIZE);

    Response cache = initCache(pageFile, cacheSize);
    if (!cache.success()) return cache;

    s3::sRetryCount = retries;
    Q7_INFO_DEBUG("Cloud cache created with max size of %lu bytes; %lu bytes / download; %lu bytes / upload; "
                  "%u threads",
                  static_cast<unsigned long>(getCacheSize()),
                  static_cast<unsigned long>(mPerDownloadChunks * s3::CHUNK_SIZE),
                  static_cast<unsigned long>(s3::sUploadChunkLimit * s3::CHUNK_SIZE), mThreadCount);
    if (!pageFile.empty()) Q7_INFO_DEBUG("File cache backed by file [%s]", pageFile.c_str());

    // A second init replaces the alarm rather than adding one.
    if (mAlarmSet) alarmHooks().cancel(mAlarmId);
    mAlarmId = alarmHooks().set(kCleanClientCachePeriodMs, [this] { queueCleanClientCacheRequest(); });
    mAlarmSet = true;
    mInitialised.store(true, std::memory_order_release);
    return Response();
}

void S3Manager::queueCleanClientCacheRequest() {
    auto data = RequestData<void>::create();
    mPool.pushRequest(data, [] {
        // Aborts that could not reach their bucket go again, before the
        // cleaning, which then finds the clients they took released.
        s3::retryFailedAborts(nullptr);
        S3Manager::cleanClientCache();
        return RequestHandlerResult::succeed();
    });
}

Outcome<std::string> S3Manager::sanitizePath(const SandboxPath& path) {
    if (path.sandboxRoot == nullptr || path.sandboxRoot->type != SandboxMapping::Path::S3) {
        return Outcome<std::string>("No such file or directory: " + path.userPath.string(), FileSystemError);
    }
    std::string key = path.resolvedPath.string();
    if (!key.empty() && key.front() == '/') key.erase(0, 1);
    if (key == ".") {
        key.clear();
    } else if (key.size() >= 2 && key.compare(key.size() - 2, 2, "/.") == 0) {
        key.pop_back();
    }
    return Outcome<std::string>(std::move(key));
}

} // namespace kz
