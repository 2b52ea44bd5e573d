// Downloads and uploads through the S3 manager's chunk cache against moto on
// loopback, with boto3 on the same moto server as the baseline (moto bounds
// both: it reads a whole object for every ranged GET).
//
//   bench_s3_bench [--full] [--large-mib N] [--medium-count N] [--small-count N]
//                  [--threads N] [--poll-ms N] [--uploads-only] [--dir PATH]
//       defaults (a run of a few minutes): one object of 64 MiB, 8 objects
//       of 16 MiB, 1000 objects of 64 KiB, 16 threads (the server's default
//       connection count), a 1 ms poll; --full: 1024 MiB, 64 and 10000.
//
// Download: every block of the objects in stream order through
// S3Manager::downloadBlock, as the sending stream reads them: at each chunk
// boundary the chunks read so far are acknowledged and the next window of
// chunks (the per-download count, 10 with the defaults) is prefetched; a
// block that is not ready yet is polled again after --poll-ms. Every block
// is compared with the expected bytes. Baseline: boto3 in a python3 of its
// own, download_fileobj (ranged GETs, as many threads) for the large
// object, one get_object per object on a pool of as many threads for the
// others.
//
// Stream download: the same objects through the sending stream
// (SenderFileManager::readBlock, prefetchNext, setBlocksRead), with its
// 100 ms poll and its adaptive prefetch window, which is printed over time.
// Requests in flight on the "S3 comm" pool are sampled from /proc.
//
// Upload: the same data through uploadStart / uploadBlock (64 KiB pieces in
// order) / setUploadFilesComplete / finishUpload, with the page file in
// memory and mapped from a "cloud-cache-file" of the cache's size (sparse,
// in --dir); boto3's upload_fileobj (5 MiB parts) and put_object as the
// baseline. While the upload's share or the page file is full the next
// block waits and is offered again (counted as waits for room), as the
// receiver holds back and drops blocks. The first and last object of each
// case are read back and compared by boto3. boto3 work on many objects runs
// in batches of 1000 (MotoServer ends a snippet after two minutes); a
// single large object that takes longer gives no baseline figure.
//
// Each measurement runs in a child process of its own, so its peak RSS is
// its own. Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "bench/support/BusyThreads.h"
#include "server/manifest/manifest.h"
#include "server/s3/filemanager.h"
#include "server/s3/s3cache.h"
#include "server/s3/s3manager.h"
#include "server/transfer/block.h"
#include "server/users/sandbox.h"

#include "tests/support/MotoServer.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::secondsSince;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kChunk = 5242880;
constexpr uint32_t kBlock = 256;
constexpr uint32_t kPiece = 64 * 1024;
// The server's command-line defaults: 4 GiB of cache, 10 chunks per
// download, 809 per upload, 6 attempts per upload request.
constexpr uint64_t kCacheSize = 4294967296ull;
constexpr uint64_t kPerDownload = 52428800;
constexpr uint64_t kPerUpload = 4242538496ull;
constexpr uint32_t kRetries = 6;
const char* const kBucket = "tw-bench";

struct Options {
    uint64_t largeMiB = 64;
    uint32_t mediumCount = 8;
    uint32_t smallCount = 1000;
    uint32_t threads = 16;
    uint32_t pollMs = 1;
    bool uploadsOnly = false; // the download cases left out
    std::string dir;
};

void report(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.2f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

// Object data: the 1 MiB seed repeated, starting at an offset of the
// object's own, so that objects differ and a piece in the wrong place shows.
// python3 builds the same bytes from the same seed file.
struct Data {
    std::string seed;
    uint64_t startOf(uint32_t object) const { return (uint64_t{object} * 4097) % seed.size(); }
    void fill(uint32_t object, uint64_t offset, uint8_t* out, uint64_t length) const {
        uint64_t at = (startOf(object) + offset) % seed.size();
        while (length > 0) {
            const uint64_t n = std::min<uint64_t>(length, seed.size() - at);
            std::memcpy(out, seed.data() + at, n);
            out += n;
            length -= n;
            at = 0;
        }
    }
};

const char* const kPythonData =
    "import time, resource, io, hashlib, concurrent.futures\n"
    "from boto3.s3.transfer import TransferConfig\n"
    "def data(n, size):\n"
    "    s = (n * 4097) % len(seed)\n"
    "    return (seed * (size // len(seed) + 2))[s:s + size]\n";

struct Case {
    std::string name; // "large", "medium", "small"
    std::string prefix;
    uint32_t count;
    uint64_t size;
};

std::string pythonHeader(const std::string& seedFile) {
    return std::string(kPythonData) + "seed = open(" + tw::test::pyStr(seedFile) + ", 'rb').read()\n";
}

// A python3 snippet must end within MotoServer's time-out (two minutes):
// work on many objects goes in batches, "range(first, last)" each.
constexpr uint32_t kBatch = 1000;

std::string batchRange(uint32_t first, const Case& c) {
    return "range(" + std::to_string(first) + ", " + std::to_string(std::min(c.count, first + kBatch)) + ")";
}

// Stores the case's objects with boto3 (not timed).
bool storeObjects(const tw::test::MotoServer& moto, const std::string& seedFile, const Case& c) {
    for (uint32_t first = 0; first < c.count; first += kBatch) {
        const std::string snippet =
            pythonHeader(seedFile) + "def put(n):\n    s3.put_object(Bucket='" + kBucket + "', Key='" + c.prefix +
            "%06d' % n, Body=data(n, " + std::to_string(c.size) +
            "))\n"
            "with concurrent.futures.ThreadPoolExecutor(16) as pool:\n"
            "    list(pool.map(put, " + batchRange(first, c) + "))\n";
        std::string out;
        if (moto.python(snippet, &out) != 0) {
            std::fprintf(stderr, "storing %s failed: %s\n", c.name.c_str(), out.c_str());
            return false;
        }
    }
    return true;
}

// Seconds and python's peak RSS (MiB) of a boto3 run in a python3 of its
// own (python() from a child process starts one).
std::vector<double> timedPython(const tw::test::MotoServer& moto, const std::string& setup, const std::string& timed) {
    return tw::bench::inChild([&] {
        const std::string snippet = setup + "t0 = time.perf_counter()\n" + timed +
                                    "print('T', time.perf_counter() - t0)\n"
                                    "print('R', resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)\n";
        std::string out;
        if (moto.python(snippet, &out) != 0) {
            std::fprintf(stderr, "boto3 run failed: %s\n", out.c_str());
            return std::vector<double>{};
        }
        double seconds = 0, rss = 0;
        const size_t t = out.find("T ");
        const size_t r = out.find("R ");
        if (t != std::string::npos) seconds = std::atof(out.c_str() + t + 2);
        if (r != std::string::npos) rss = std::atof(out.c_str() + r + 2);
        return std::vector<double>{seconds, rss};
    });
}

std::string boto3Config(const Options& o) {
    return "s3 = boto3.client('s3', config=Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 1}, "
           "max_pool_connections=" + std::to_string(o.threads) + "), **_kw)\n"
           "tc = TransferConfig(multipart_threshold=5242880, multipart_chunksize=5242880, max_concurrency=" +
           std::to_string(o.threads) + ")\n";
}

void noAlarmThread() {
    // The bench runs no alarm thread: the client-cache cleaning stays unarmed.
    kz::S3Manager::AlarmHooks hooks;
    hooks.set = [](unsigned, const std::function<void()>&) { return uint32_t{1}; };
    hooks.cancel = [](uint32_t) { return true; };
    kz::S3Manager::setAlarmHooksForTest(hooks);
}

kz::SandboxMapping::Path bucketRoot(const tw::test::MotoServer& moto) {
    kz::SandboxMapping::Path root;
    root.type = kz::SandboxMapping::Path::S3;
    root.s3Bucket.bucketName = kBucket;
    root.s3Bucket.scheme = "http";
    root.s3Bucket.region = tw::test::MotoServer::kRegion;
    root.s3Bucket.endpointOverride = moto.hostPort();
    root.s3Bucket.useVirtualAdressing = false;
    root.s3Bucket.accessKeyId = tw::test::MotoServer::kAccessKey;
    root.s3Bucket.secretKey = tw::test::MotoServer::kSecretKey;
    return root;
}

kz::SandboxPath objectPath(const kz::SandboxMapping::Path& root, const std::string& key) {
    kz::SandboxPath p(boost::filesystem::path("s3:/" + key));
    p.resolvedPath = "/" + key;
    p.sandboxRoot = &root;
    return p;
}

void buildManifest(const kz::SandboxMapping::Path& root, const Case& c, const std::string& keyPrefix,
                   kz::Manifest* manifest) {
    uint64_t position = 0;
    for (uint32_t n = 0; n < c.count; ++n) {
        char key[32];
        std::snprintf(key, sizeof key, "%06u", n);
        kz::Manifest::FileData file(objectPath(root, keyPrefix + key), c.size, 0);
        file.streamPosition = position;
        file.pathHash = 1000 + n;
        manifest->appendFileData(file);
        position += c.size;
    }
    manifest->setSize(position);
}

// Download through the cache: seconds, peak RSS (MiB), chunk high-water
// mark, polls that found the block not ready; nothing on failure.
std::vector<double> managerDownload(const tw::test::MotoServer& moto, const Data& data, const Case& c,
                                    const Options& o) {
    return tw::bench::inChild([&] {
        noAlarmThread();
        kz::SandboxMapping::Path root = bucketRoot(moto);
        kz::S3Manager manager;
        if (!manager.init("", kCacheSize, kPerDownload, kPerUpload, o.threads, kRetries).success() ||
            manager.start().code != kz::DataStream::Success) {
            std::fprintf(stderr, "manager did not start\n");
            return std::vector<double>{};
        }
        kz::Manifest manifest;
        buildManifest(root, c, c.prefix, &manifest);
        kz::SenderFileManager stream(nullptr, &manager, false);
        stream.fileErrorList().assign(manifest.fileDataList().size(), 0);
        const uint64_t id = stream.requesterId();
        kz::BlockRangeList acked;
        const uint32_t blocks = static_cast<uint32_t>(manifest.size() / kBlock);
        const uint32_t blocksPerObject = static_cast<uint32_t>(c.size / kBlock);
        uint8_t buffer[kBlock];
        uint8_t expected[kBlock];
        uint64_t polls = 0;
        const auto start = Clock::now();
        for (uint32_t block = 0; block < blocks; ++block) {
            if (block % kz::s3::kBlocksPerChunk == 0) {
                if (block > 0) {
                    acked.addRange(block - kz::s3::kBlocksPerChunk, block - 1);
                    manager.downloadBlocksAcked(id, acked);
                }
                manager.prefetchDownload(id, manifest, acked, block, manager.maxPrefetchChunks(), &stream);
            }
            for (;;) {
                const kz::DataStream::RetVal status =
                    manager.downloadBlock(id, manifest, acked, block, buffer, nullptr, &stream);
                if (status.code == kz::DataStream::Success) break;
                if (status.code != kz::DataStream::DataNotReady) {
                    std::fprintf(stderr, "block %u: %d %s\n", block, status.code, status.message.c_str());
                    return std::vector<double>{};
                }
                ++polls;
                std::this_thread::sleep_for(std::chrono::milliseconds(o.pollMs));
            }
            const uint32_t object = block / blocksPerObject;
            data.fill(object, uint64_t{block % blocksPerObject} * kBlock, expected, kBlock);
            if (std::memcmp(buffer, expected, kBlock) != 0) {
                std::fprintf(stderr, "block %u differs\n", block);
                return std::vector<double>{};
            }
        }
        const double seconds = secondsSince(start);
        manager.flushDownloadCache(id);
        return std::vector<double>{seconds, tw::bench::peakRssMb(),
                                   static_cast<double>(manager.getCacheHighWatermark() / kChunk),
                                   static_cast<double>(polls)};
    });
}

// Download through the sending stream itself, as a sender thread reads:
// readBlock (which waits in 100 ms polls for a chunk not yet fetched),
// prefetchNext once per 64 blocks (a send pass of 16 datagrams of 4
// blocks) with the stream's own adaptive window, every chunk acknowledged
// once read. Seconds, peak RSS, chunk high-water mark, the largest window,
// GETs in flight (max, mean), then the window over time as (seconds,
// chunks) pairs, one per change.
std::vector<double> streamDownload(const tw::test::MotoServer& moto, const Data& data, const Case& c,
                                   const Options& o) {
    return tw::bench::inChild([&] {
        noAlarmThread();
        kz::SandboxMapping::Path root = bucketRoot(moto);
        kz::S3Manager manager;
        if (!manager.init("", kCacheSize, kPerDownload, kPerUpload, o.threads, kRetries).success() ||
            manager.start().code != kz::DataStream::Success) {
            std::fprintf(stderr, "manager did not start\n");
            return std::vector<double>{};
        }
        kz::Manifest manifest;
        buildManifest(root, c, c.prefix, &manifest);
        kz::SenderFileManager stream(nullptr, &manager, false);
        if (stream.setManifest(&manifest).code != kz::DataStream::Success) {
            std::fprintf(stderr, "setManifest failed\n");
            return std::vector<double>{};
        }
        kz::BlockRangeList acked;
        const uint32_t blocks = static_cast<uint32_t>(manifest.size() / kBlock);
        const uint32_t blocksPerObject = static_cast<uint32_t>(c.size / kBlock);
        uint8_t buffer[kBlock];
        uint8_t expected[kBlock];
        std::vector<double> window;
        uint32_t lastWindow = 0, maxWindow = 0;
        tw::bench::BusyThreads busy(0, "S3 comm");
        const auto start = Clock::now();
        for (uint32_t block = 0; block < blocks; ++block) {
            if (block % 64 == 0) {
                if (block > 0 && block % kz::s3::kBlocksPerChunk == 0) {
                    acked.addRange(block - kz::s3::kBlocksPerChunk, block - 1);
                    stream.setBlocksRead(acked);
                }
                stream.prefetchNext(block, acked);
                if (stream.prefetchWindow() != lastWindow) {
                    lastWindow = stream.prefetchWindow();
                    maxWindow = std::max(maxWindow, lastWindow);
                    window.push_back(secondsSince(start));
                    window.push_back(lastWindow);
                }
            }
            uint32_t length = 0;
            const kz::DataStream::RetVal status = stream.readBlock(block, buffer, &length, acked, false);
            if (status.code != kz::DataStream::Success) {
                std::fprintf(stderr, "block %u: %d %s\n", block, status.code, status.message.c_str());
                return std::vector<double>{};
            }
            const uint32_t object = block / blocksPerObject;
            data.fill(object, uint64_t{block % blocksPerObject} * kBlock, expected, kBlock);
            if (length != kBlock || std::memcmp(buffer, expected, kBlock) != 0) {
                std::fprintf(stderr, "block %u differs\n", block);
                return std::vector<double>{};
            }
        }
        const double seconds = secondsSince(start);
        busy.stop();
        stream.closeResources();
        std::vector<double> out{seconds, tw::bench::peakRssMb(),
                                static_cast<double>(manager.getCacheHighWatermark() / kChunk),
                                static_cast<double>(maxWindow), static_cast<double>(busy.max()), busy.mean()};
        out.insert(out.end(), window.begin(), window.end());
        return out;
    });
}

// Upload through the cache under keyPrefix: seconds, peak RSS, chunk
// high-water mark, waits for room, requests in flight on the pool (max,
// mean over the samples with any).
std::vector<double> managerUpload(const tw::test::MotoServer& moto, const Data& data, const Case& c,
                                  const Options& o, const std::string& pageFile, const std::string& keyPrefix) {
    return tw::bench::inChild([&] {
        noAlarmThread();
        kz::SandboxMapping::Path root = bucketRoot(moto);
        kz::S3Manager manager;
        if (!manager.init(pageFile, kCacheSize, kPerDownload, kPerUpload, o.threads, kRetries).success() ||
            manager.start().code != kz::DataStream::Success) {
            std::fprintf(stderr, "manager did not start\n");
            return std::vector<double>{};
        }
        kz::Manifest manifest;
        buildManifest(root, c, keyPrefix, &manifest);
        std::vector<uint8_t> piece(kPiece);
        uint64_t waits = 0;
        tw::bench::BusyThreads busy(0, "S3 comm");
        const auto start = Clock::now();
        std::shared_ptr<kz::s3::UploadTransfer> upload;
        if (manager.uploadStart(manifest, &upload, nullptr).code != kz::DataStream::Success) {
            std::fprintf(stderr, "uploadStart failed\n");
            return std::vector<double>{};
        }
        for (uint32_t n = 0; n < c.count; ++n) {
            const kz::Manifest::FileData& file = manifest.fileDataList()[n];
            for (uint64_t pos = 0; pos < c.size; pos += kPiece) {
                const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kPiece, c.size - pos));
                data.fill(n, pos, piece.data(), length);
                // The receiver holds back while the upload's share is used up.
                while (manager.isUploadCacheFull(upload)) {
                    ++waits;
                    manager.cleanupCache();
                    std::this_thread::sleep_for(std::chrono::milliseconds(o.pollMs));
                }
                kz::DataStream::RetVal status;
                for (;;) {
                    status = manager.uploadBlock(upload, file.path, file.pathHash, file.size, pos, length,
                                                 piece.data(), n,
                                                 static_cast<uint32_t>((file.streamPosition + pos) / kBlock));
                    // A page file full of chunks waiting for their requests:
                    // the receiver drops the block and gets it again later.
                    if (status.code != kz::DataStream::CacheFileFull) break;
                    ++waits;
                    manager.cleanupCache();
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<uint32_t>(o.pollMs, 1)));
                }
                if (status.code != kz::DataStream::Success) {
                    std::fprintf(stderr, "uploadBlock: %d %s\n", status.code, status.message.c_str());
                    return std::vector<double>{};
                }
            }
        }
        manager.setUploadFilesComplete(upload);
        const kz::DataStream::RetVal finished = manager.finishUpload(upload);
        const double seconds = secondsSince(start);
        busy.stop();
        if (finished.code != kz::DataStream::Success) {
            std::fprintf(stderr, "finishUpload: %d %s\n", finished.code, finished.message.c_str());
            return std::vector<double>{};
        }
        return std::vector<double>{seconds, tw::bench::peakRssMb(),
                                   static_cast<double>(manager.getCacheHighWatermark() / kChunk),
                                   static_cast<double>(waits), static_cast<double>(busy.max()),
                                   busy.meanWhileBusy()};
    });
}

// boto3 compares the first and last uploaded object with the expected bytes.
bool uploadedIntact(const tw::test::MotoServer& moto, const std::string& seedFile, const Case& c,
                    const std::string& keyPrefix) {
    const std::string last = std::to_string(c.count - 1);
    const std::string snippet =
        pythonHeader(seedFile) + "for n in sorted({0, " + last + "}):\n"
        "    got = s3.get_object(Bucket='" + kBucket + "', Key='" + keyPrefix + "%06d' % n)['Body'].read()\n"
        "    assert hashlib.md5(got).digest() == hashlib.md5(data(n, " + std::to_string(c.size) + ")).digest(), n\n";
    std::string out;
    const int rc = moto.python(snippet, &out);
    if (rc != 0) std::fprintf(stderr, "%s: uploaded objects differ: %s\n", keyPrefix.c_str(), out.c_str());
    return rc == 0;
}

bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](uint64_t* out) {
            if (i + 1 >= argc) return false;
            *out = std::strtoull(argv[++i], nullptr, 10);
            return true;
        };
        uint64_t v = 0;
        if (arg == "--full") {
            o->largeMiB = 1024;
            o->mediumCount = 64;
            o->smallCount = 10000;
        } else if (arg == "--large-mib" && value(&v)) {
            o->largeMiB = v;
        } else if (arg == "--medium-count" && value(&v)) {
            o->mediumCount = static_cast<uint32_t>(v);
        } else if (arg == "--small-count" && value(&v)) {
            o->smallCount = static_cast<uint32_t>(v);
        } else if (arg == "--threads" && value(&v) && v > 0) {
            o->threads = static_cast<uint32_t>(v);
        } else if (arg == "--poll-ms" && value(&v)) {
            o->pollMs = static_cast<uint32_t>(v);
        } else if (arg == "--uploads-only") {
            o->uploadsOnly = true;
        } else if (arg == "--dir" && i + 1 < argc) {
            o->dir = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--full] [--large-mib N] [--medium-count N] [--small-count N] [--threads N] "
                         "[--poll-ms N] [--uploads-only] [--dir PATH]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) return 2;
    const fs::path dir = o.dir.empty() ? fs::temp_directory_path() / fs::unique_path("tw-s3-bench-%%%%%%") : o.dir;
    fs::create_directories(dir);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            boost::system::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{dir};

    Data data;
    data.seed.resize(kMiB);
    std::mt19937_64 random(20261214);
    for (char& c : data.seed) c = static_cast<char>(random());
    const std::string seedFile = (dir / "seed").string();
    tw::bench::writeWhole(seedFile, data.seed);
    // The mapped page file: an existing file of the cache's size (sparse:
    // only the chunks an upload touches take disk space).
    const std::string pageFile = (dir / "cloud-cache-file").string();
    {
        const int fd = ::open(pageFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kCacheSize)) != 0) {
            std::fprintf(stderr, "cannot make %s\n", pageFile.c_str());
            return 1;
        }
        ::close(fd);
    }

    tw::test::MotoServer moto;
    if (!moto.ok() || !moto.makeBucket(kBucket)) {
        std::fprintf(stderr, "moto server did not start\n");
        return 1;
    }
    std::printf("# sizes: large %llu MiB, medium %u x 16 MiB, small %u x 64 KiB; %u threads; poll %u ms\n",
                static_cast<unsigned long long>(o.largeMiB), o.mediumCount, o.smallCount, o.threads, o.pollMs);
    std::fflush(stdout);

    std::vector<Case> cases;
    if (o.largeMiB > 0) cases.push_back({"large", "large/", 1, o.largeMiB * kMiB});
    if (o.mediumCount > 0) cases.push_back({"medium", "medium/", o.mediumCount, 16 * kMiB});
    if (o.smallCount > 0) cases.push_back({"small", "small/", o.smallCount, 64 * 1024});

    for (const Case& c : cases) {
        const double megabytes = static_cast<double>(c.count * c.size) / 1e6;
        if (!storeObjects(moto, seedFile, c)) return 1;

        const std::vector<double> down = o.uploadsOnly ? std::vector<double>{} : managerDownload(moto, data, c, o);
        if (down.size() == 4) {
            report("s3_download_" + c.name + "_manager", megabytes / down[0], "MB/s");
            report("s3_download_" + c.name + "_manager_peak_rss", down[1], "MiB");
            report("s3_download_" + c.name + "_manager_chunk_high_water", down[2], "chunks");
            report("s3_download_" + c.name + "_manager_not_ready_polls", down[3], "polls");
        } else if (!o.uploadsOnly) {
            std::printf("s3_download_%s_manager: failed\n", c.name.c_str());
        }
        const std::vector<double> streamed = o.uploadsOnly ? std::vector<double>{} : streamDownload(moto, data, c, o);
        if (streamed.size() >= 6) {
            report("s3_download_" + c.name + "_stream", megabytes / streamed[0], "MB/s");
            report("s3_download_" + c.name + "_stream_peak_rss", streamed[1], "MiB");
            report("s3_download_" + c.name + "_stream_chunk_high_water", streamed[2], "chunks");
            report("s3_download_" + c.name + "_stream_prefetch_window_max", streamed[3], "chunks");
            report("s3_download_" + c.name + "_stream_gets_in_flight_max", streamed[4], "requests");
            report("s3_download_" + c.name + "_stream_gets_in_flight_mean", streamed[5], "requests");
            std::string series;
            for (size_t i = 6; i + 1 < streamed.size(); i += 2) {
                char point[48];
                std::snprintf(point, sizeof point, " %.1f:%.0f", streamed[i], streamed[i + 1]);
                series += point;
            }
            std::printf("# s3_download_%s_stream prefetch window (s:chunks):%s\n", c.name.c_str(), series.c_str());
        } else if (!o.uploadsOnly) {
            std::printf("s3_download_%s_stream: failed\n", c.name.c_str());
        }
        const std::string setup = pythonHeader(seedFile) + boto3Config(o);
        std::string timed;
        if (c.count == 1) {
            timed = "class Sink(io.RawIOBase):\n"
                    "    def writable(self): return True\n"
                    "    def write(self, b): return len(b)\n"
                    "s3.download_fileobj('" + std::string(kBucket) + "', '" + c.prefix + "000000', Sink(), Config=tc)\n";
        }
        // Many objects: batch by batch, the times added, the largest RSS.
        auto batched = [&](const std::function<std::string(uint32_t)>& batchSetup,
                           const std::function<std::string(uint32_t)>& timedBatch) {
            std::vector<double> total{0, 0};
            for (uint32_t first = 0; first < c.count; first += kBatch) {
                const std::vector<double> one = timedPython(moto, batchSetup(first), timedBatch(first));
                if (one.size() != 2) return std::vector<double>{};
                total[0] += one[0];
                total[1] = std::max(total[1], one[1]);
            }
            return total;
        };
        const std::vector<double> baseline =
            o.uploadsOnly ? std::vector<double>{}
            : c.count == 1 ? timedPython(moto, setup, timed)
                         : batched([&](uint32_t) { return setup; }, [&](uint32_t first) {
                               const uint32_t n = std::min(c.count, first + kBatch) - first;
                               return "def get(n):\n"
                                      "    return len(s3.get_object(Bucket='" + std::string(kBucket) + "', Key='" +
                                      c.prefix + "%06d' % n)['Body'].read())\n"
                                      "with concurrent.futures.ThreadPoolExecutor(" + std::to_string(o.threads) +
                                      ") as pool:\n"
                                      "    assert sum(pool.map(get, " + batchRange(first, c) + ")) == " +
                                      std::to_string(uint64_t{n} * c.size) + "\n";
                           });
        if (baseline.size() == 2) {
            report("s3_download_" + c.name + "_boto3", megabytes / baseline[0], "MB/s");
            report("s3_download_" + c.name + "_boto3_peak_rss", baseline[1], "MiB");
        }

        for (const auto& [mode, file] : {std::make_pair(std::string("memory"), std::string()),
                                          std::make_pair(std::string("mapped"), pageFile)}) {
            const std::string keyPrefix = "up-" + mode + "-" + c.prefix;
            const std::vector<double> up = managerUpload(moto, data, c, o, file, keyPrefix);
            if (up.size() == 6 && uploadedIntact(moto, seedFile, c, keyPrefix)) {
                report("s3_upload_" + c.name + "_manager_" + mode, megabytes / up[0], "MB/s");
                report("s3_upload_" + c.name + "_manager_" + mode + "_peak_rss", up[1], "MiB");
                report("s3_upload_" + c.name + "_manager_" + mode + "_chunk_high_water", up[2], "chunks");
                report("s3_upload_" + c.name + "_manager_" + mode + "_waits_for_room", up[3], "waits");
                report("s3_upload_" + c.name + "_manager_" + mode + "_requests_in_flight_max", up[4], "requests");
                report("s3_upload_" + c.name + "_manager_" + mode + "_requests_in_flight_mean_while_busy", up[5],
                       "requests");
            } else {
                std::printf("s3_upload_%s_manager_%s: failed\n", c.name.c_str(), mode.c_str());
            }
        }
        // The bodies are made before the clock starts.
        const std::vector<double> upBaseline =
            c.count == 1
                ? timedPython(moto, setup,
                              "s3.upload_fileobj(io.BytesIO(data(0, " + std::to_string(c.size) + ")), '" + kBucket +
                                  "', 'up-boto3-" + c.prefix + "000000', Config=tc)\n")
                : batched(
                      [&](uint32_t first) {
                          return setup + "bodies = {n: data(n, " + std::to_string(c.size) + ") for n in " +
                                 batchRange(first, c) + "}\n";
                      },
                      [&](uint32_t first) {
                          return "def put(n):\n"
                                 "    s3.put_object(Bucket='" + std::string(kBucket) + "', Key='up-boto3-" +
                                 c.prefix + "%06d' % n, Body=bodies[n])\n"
                                 "with concurrent.futures.ThreadPoolExecutor(" + std::to_string(o.threads) +
                                 ") as pool:\n"
                                 "    list(pool.map(put, " + batchRange(first, c) + "))\n";
                      });
        if (upBaseline.size() == 2) {
            report("s3_upload_" + c.name + "_boto3", megabytes / upBaseline[0], "MB/s");
            report("s3_upload_" + c.name + "_boto3_peak_rss", upBaseline[1], "MiB");
        }
        // Frees moto's memory before the next case.
        moto.reset();
        moto.makeBucket(kBucket);
    }
    return 0;
}
