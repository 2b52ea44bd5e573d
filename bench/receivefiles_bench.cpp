// The whole receive side driven as the receive loop drives it: a write
// manifest made by the manifest maker from a real source tree, the
// receiving stream's setManifest (which starts the file-creation task and
// registers the transfer with the write cache), every block written in
// packets of four, a cycle ended every 4,000 packets or 200 ms (and early
// when the cache has no free line), a checkpoint asked for every second,
// blocks the stream refuses (file not created yet, cache full) offered
// again once it has resources, then markFilesTransferred and finish().
//
//   bench_receivefiles_bench [big MiB] [small files] [directory]
//       defaults: 256 MiB, 2000 files of 16 KiB, a new directory in /tmp
//       (smaller than a real run's 2 GiB and 10,000 files: the machine is
//       shared)
//
// For one big file and many files of 16 KiB, 4 writer threads and 1, part
// files off and on: MB/s and files/s from the first block to the end of
// finish(), the peak of cache lines in use, the peak RSS (each run in its
// own child), the finish() wait (finishWrites, then the part-file moves and
// the task's join), the completion manifest's time (it moves the part
// files), blocks refused and offered again, checkpoints asked for and
// confirmed. Every run's output files are then compared with the source
// bytes, the tree is checked for leftovers (part-file directories), and
// every checkpoint and every byte charged to the sender must have come back.
// Baselines on the same file system: "cp" of the source tree, and "cp" then
// "sync".
//
// Output: one "name: value unit" line per figure. The exit status is 1 when
// a run failed or left a wrong byte.
#include "bench/support/BenchSupport.h"
#include "server/manifest/manifest.h"
#include "server/manifest/manifestmaker.h"
#include "server/receiver/createfilestask.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/receiver/receiverlifetimemanager.h"
#include "server/runtime/triggermanager.h"
#include "server/s3/filemanager.h"
#include "server/transfer/filemapper.h"
#include "server/users/user.h"

#include "arch/Mutex.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::secondsSince;

namespace {

constexpr uint32_t kBlocksPerPacket = 4;
// About what a 5 MiB socket receive buffer holds: the most a burst takes
// before the loop looks at anything else.
constexpr int kPacketsPerCycle = 4000;
constexpr auto kCycleTime = std::chrono::milliseconds(200);
constexpr auto kCheckpointEvery = std::chrono::seconds(1);
constexpr uint64_t kCacheBytes = 4294967296ull;
constexpr uint64_t kSplitSize = uint64_t(0xFFFFFFFF) * 256;
// Header and entry overhead of one file packet on the wire.
constexpr uint64_t kPacketOverhead = 24 + kBlocksPerPacket * 4;

// Every file's bytes come from one random megabyte, started at an offset
// that depends on the file's name, so that a byte written to the wrong file
// or offset shows.
constexpr uint64_t kPatternSize = 1 << 20;

const std::vector<unsigned char>& pattern() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> out(2 * kPatternSize);
        std::mt19937 random(20);
        for (uint64_t i = 0; i < kPatternSize; ++i) out[i] = static_cast<unsigned char>(random());
        std::memcpy(out.data() + kPatternSize, out.data(), kPatternSize);
        return out;
    }();
    return bytes;
}

uint64_t shiftOf(const std::string& name) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ull;
    return hash % kPatternSize;
}

// The file's bytes [offset, offset + length), length at most kPatternSize.
const unsigned char* contentAt(uint64_t shift, uint64_t offset) {
    return pattern().data() + (shift + offset) % kPatternSize;
}

bool writeSource(const fs::path& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const uint64_t shift = shiftOf(path.filename().string());
    bool ok = true;
    for (uint64_t offset = 0; ok && offset < size;) {
        const uint64_t n = std::min(kPatternSize, size - offset);
        ok = ::write(fd, contentAt(shift, offset), n) == static_cast<ssize_t>(n);
        offset += n;
    }
    return ::close(fd) == 0 && ok;
}

// Compares a received file with what its source held.
bool sameAsSource(const fs::path& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const uint64_t shift = shiftOf(path.filename().string());
    std::vector<unsigned char> buffer(kPatternSize);
    uint64_t offset = 0;
    bool same = true;
    while (same) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            same = n == 0;
            break;
        }
        same = offset + n <= size && std::memcmp(buffer.data(), contentAt(shift, offset), n) == 0;
        offset += n;
    }
    ::close(fd);
    return same && offset == size;
}

const char* filesystemName(unsigned long type) {
    switch (type) {
        case 0xef53: return "ext2/3/4";
        case 0x01021994: return "tmpfs";
        case 0x58465342: return "xfs";
        case 0x9123683e: return "btrfs";
        case 0x794c7630: return "overlayfs";
        case 0x6969: return "nfs";
        default: return "other";
    }
}

struct Figures {
    double seconds = 0;
    double peakLines = 0;
    double peakRssMb = 0;
    double finishSeconds = 0;
    double refusedBlocks = 0;
    double checkpointsAsked = 0;
    double checkpointsConfirmed = 0;
    double bytesSent = 0;
    double bytesProcessed = 0;
    double completionSeconds = 0;
};

// One receiving sub-transfer from setManifest to finish(), then the
// transfer's completion manifest when it has one, in the calling (child)
// process. Empty on a failure, which is printed.
std::vector<double> receive(const std::string& writeManifest, const std::string& completionManifest,
                            const fs::path& dataDir, unsigned threads) {
    kz::User::allowDowngrade();
    kz::FileMapper::initMmapHandler();
    kz::TriggerManager::init();
    auto user = kz::User::createAsLocalNoPassword({});
    if (!user->auth("")) return {};

    kz::ReceiverFileWriter writer;
    writer.init(threads, kCacheBytes);
    if (writer.start().code != kz::DataStream::Success) return {};
    kz::ReceiverLifetimeManager lifetime;
    if (!lifetime.init(dataDir, false).success() || !lifetime.start()) return {};
    kz::CreateFilesSyncManager sync;

    kz::Manifest manifest;
    if (manifest.initNoChecks(writeManifest, user) != 0) {
        std::fprintf(stderr, "manifest: %s\n", manifest.lastErrorMessage().c_str());
        return {};
    }
    // The stream's bytes, block by block, from each file's name.
    const auto& files = manifest.fileDataList();
    std::vector<uint64_t> shifts;
    for (const auto& file : files) shifts.push_back(shiftOf(file.path.resolvedPath.filename().string()));

    // The processed-bytes sink stands in for the sender's source: every
    // byte charged at endPacket must come back once its lines are written.
    struct SourceTag {
    } sourceTag;
    auto* source = reinterpret_cast<kz::ReceiverSource*>(&sourceTag);
    Figures f;
    writer.setProcessedBytesSink([&](kz::ReceiverSource* from, uint64_t bytes, uint32_t, uint64_t, uint64_t) {
        if (from == source) f.bytesProcessed += static_cast<double>(bytes);
    });

    const kz::ReceiverTransferId id(kz::NetAddress(0x7f000001u, 4000, kz::NetAddress::kHostOrder), 1, 1);
    kz::ReceiverFileManager stream(id, &writer, &sync, &lifetime, nullptr);
    stream.createFilesTask()->setReceiverInstanceId(1);

    kz::Mutex checkpointMutex;
    uint32_t checkpointState = 0;
    uint32_t checkpointId = 0;
    // Checkpoints are numbered from 1 and confirmed in order: the latest
    // confirmed number counts them.
    auto countConfirmed = [&] {
        std::lock_guard<kz::Mutex> lock(checkpointMutex);
        f.checkpointsConfirmed = checkpointId;
    };

    const auto start = Clock::now();
    kz::DataStream::RetVal status = stream.setManifest(&manifest);
    if (status.code != kz::DataStream::Success) {
        std::fprintf(stderr, "setManifest: %s\n", stream.makeErrorMessage(status).c_str());
        return {};
    }
    const uint32_t blockCount = stream.blockCount();
    std::vector<unsigned char> packet(kBlocksPerPacket * kz::FileManager::kBlockSize);
    auto nextCheckpoint = start + kCheckpointEvery;
    uint32_t checkpointTag = 0;
    uint32_t next = 0;
    while (next < blockCount) {
        // One receive cycle.
        writer.finalizeWrites();
        countConfirmed();
        const auto cycleStart = Clock::now();
        bool earlyHandOver = false;
        bool refused = false;
        for (int inCycle = 0; inCycle < kPacketsPerCycle && next < blockCount && !refused; ++inCycle) {
            const uint32_t count = std::min(kBlocksPerPacket, blockCount - next);
            uint64_t packetBytes = 0;
            for (uint32_t b = 0; b < count; ++b) {
                const uint32_t block = next + b;
                unsigned char* out = packet.data() + b * kz::FileManager::kBlockSize;
                uint64_t position = stream.blockOffset(block);
                uint64_t left = stream.blockLength(block);
                packetBytes += left;
                while (left > 0) {
                    const size_t index = manifest.fileDataIndexFromPosition(position);
                    const auto& file = files[index];
                    const uint64_t offset = file.startOffset + (position - file.streamPosition);
                    const uint64_t n = std::min(left, file.size - offset);
                    std::memcpy(out, contentAt(shifts[index], offset), n);
                    out += n;
                    position += n;
                    left -= n;
                }
            }
            writer.startPacket();
            uint32_t taken = 0;
            for (; taken < count; ++taken) {
                const uint32_t block = next + taken;
                status = stream.writeBlock(block, packet.data() + taken * kz::FileManager::kBlockSize);
                if (status.code == kz::DataStream::Success) continue;
                if (status.code != kz::DataStream::FileCreationPending &&
                    status.code != kz::DataStream::CacheFileFull) {
                    std::fprintf(stderr, "writeBlock %u: %s\n", block, stream.makeErrorMessage(status).c_str());
                    return {};
                }
                // The rest of the packet is not taken either; the sender
                // offers it again.
                f.refusedBlocks += count - taken;
                refused = true;
                break;
            }
            if (taken == count) {
                writer.endPacket(source, packetBytes + kPacketOverhead, next);
                f.bytesSent += static_cast<double>(packetBytes + kPacketOverhead);
                if (Clock::now() >= nextCheckpoint) {
                    stream.asyncFlushData(++checkpointTag, &checkpointMutex, &checkpointState, &checkpointId);
                    f.checkpointsAsked += 1;
                    nextCheckpoint = Clock::now() + kCheckpointEvery;
                }
            } else {
                writer.endPacket(nullptr, 0, 0);
            }
            next += taken;
            f.peakLines = std::max(f.peakLines,
                                   static_cast<double>(writer.allocatedCacheLines() - writer.cachePoolSize()));
            if (!earlyHandOver && !writer.writesAvailable()) {
                earlyHandOver = true;
                writer.processQueuedWrites();
                writer.finalizeWrites();
            }
            if (Clock::now() - cycleStart >= kCycleTime) break;
        }
        writer.processQueuedWrites();
        writer.finalizeWrites();
        // A refusing stream tells the sender to pause: until it has
        // resources again, the loop only passes its cycles.
        while (refused && !(stream.resourcesAvailable() && writer.writesAvailable())) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            writer.finalizeWrites();
        }
    }
    // Usually refused here (lines still being written): finish() then
    // waits for the writes before it releases the task.
    (void)stream.markFilesTransferred();
    const auto finishStart = Clock::now();
    status = stream.finish();
    f.finishSeconds = secondsSince(finishStart);
    countConfirmed();
    if (status.code != kz::DataStream::Success) {
        std::fprintf(stderr, "finish: %s\n", stream.makeErrorMessage(status).c_str());
        return {};
    }
    // With part files the sub-transfers leave their part files in place;
    // the transfer's completion manifest, which carries no data, moves them.
    if (!completionManifest.empty()) {
        const auto completionStart = Clock::now();
        kz::Manifest completion;
        if (completion.initNoChecks(completionManifest, user) != 0) {
            std::fprintf(stderr, "completion manifest: %s\n", completion.lastErrorMessage().c_str());
            return {};
        }
        const kz::ReceiverTransferId completionId(kz::NetAddress(0x7f000001u, 4000, kz::NetAddress::kHostOrder),
                                                  1, 2);
        kz::ReceiverFileManager completing(completionId, &writer, &sync, &lifetime, nullptr);
        completing.createFilesTask()->setReceiverInstanceId(1);
        status = completing.setManifest(&completion);
        if (status.code == kz::DataStream::Success) {
            if (!completing.markFilesTransferred()) std::fprintf(stderr, "completion: writes pending\n");
            status = completing.finish();
        }
        if (status.code != kz::DataStream::Success) {
            std::fprintf(stderr, "completion: %s\n", completing.makeErrorMessage(status).c_str());
            return {};
        }
        f.completionSeconds = secondsSince(completionStart);
    }
    f.seconds = secondsSince(start);
    // A writer thread hands a request's processed bytes back just after it
    // counts its line as written, so finishWrites may return one item early;
    // the loop's next pass delivers it. Bounded: bytes that never come back
    // are reported as a fault.
    // The same holds for the last checkpoint's confirmation.
    const auto drainStart = Clock::now();
    for (;;) {
        countConfirmed();
        if (f.bytesProcessed >= f.bytesSent && f.checkpointsConfirmed >= f.checkpointsAsked) break;
        if (Clock::now() - drainStart >= std::chrono::seconds(2)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        writer.finalizeWrites();
    }
    f.peakRssMb = tw::bench::peakRssMb();
    return {f.seconds,          f.peakLines,        f.peakRssMb,           f.finishSeconds, f.refusedBlocks,
            f.checkpointsAsked, f.checkpointsConfirmed, f.bytesSent, f.bytesProcessed, f.completionSeconds};
}

} // namespace

int main(int argc, char** argv) {
    const uint64_t bigMb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const uint64_t smallCount = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
    if (bigMb == 0 || smallCount == 0) {
        std::fprintf(stderr, "usage: %s [big MiB] [small files] [directory]\n", argv[0]);
        return 2;
    }
    const fs::path dir = argc > 3 ? fs::path(argv[3]) / fs::unique_path("twrecvfiles-%%%%%%")
                                  : fs::temp_directory_path() / fs::unique_path("twrecvfiles-%%%%%%");
    fs::create_directories(dir);
    // Removed on every way out of main (the children leave by _exit).
    struct RemoveOnExit {
        fs::path path;
        ~RemoveOnExit() {
            boost::system::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{dir};
    struct statfs info {};
    if (statfs(dir.string().c_str(), &info) == 0)
        std::printf("filesystem_type: 0x%lx %s\n", static_cast<unsigned long>(info.f_type),
                    filesystemName(static_cast<unsigned long>(info.f_type)));
    std::printf("cache_size: %.0f MiB\n", static_cast<double>(kCacheBytes) / (1 << 20));
    // The process identity is fixed before any thread exists.
    kz::initUser("", {}, {});
    kz::User::allowDowngrade();
    auto user = kz::User::createAsLocalNoPassword({});
    if (!user->auth("")) return 1;

    int failures = 0;
    struct Shape {
        const char* name;
        uint64_t count;
        uint64_t size;
    };
    for (const Shape& shape : {Shape{"big", 1, bigMb << 20}, Shape{"small", smallCount, 16384}}) {
        const fs::path src = dir / (std::string(shape.name) + "-src");
        for (uint64_t i = 0; i < shape.count; ++i) {
            // At most 100 files per directory, as a real tree has.
            const fs::path sub = src / ("d" + std::to_string(i / 100));
            fs::create_directories(sub);
            if (!writeSource(sub / ("f" + std::to_string(i)), shape.size)) {
                std::fprintf(stderr, "cannot write the source tree in %s\n", src.c_str());
                return 1;
            }
        }
        kz::ManifestMaker maker;
        std::string error;
        if (!maker.addFileMappings({kz::ManifestMaker::FileMapping(src.string(), "dst")}, user, 1, 0, &error)) {
            std::fprintf(stderr, "scan: %s\n", error.c_str());
            return 1;
        }
        const auto& entries = maker.getFiles(kz::SandboxMapping::Path::File);
        const double totalMb = static_cast<double>(shape.count * shape.size) / 1e6;
        const fs::path out = dir / "out";
        for (bool partFiles : {false, true}) {
            const auto generated = maker.generateManifests(
                out.string(), "u", "", "", "", "", 0, partFiles ? 1 : 0, kz::Manifest::OverwriteAlways, 0,
                "0123456789abcdef0123456789abcdef", {}, "", kSplitSize);
            if (!generated.success() || generated.value().sets.size() != 1) {
                std::fprintf(stderr, "generate: %s\n", generated.message().c_str());
                return 1;
            }
            const std::string writeManifest = generated.value().sets[0].writeManifest;
            const std::string completionManifest = generated.value().completion.writeManifest;
            for (unsigned threads : {4u, 1u}) {
                const std::string prefix = std::string(shape.name) + "_threads" + std::to_string(threads) +
                                           (partFiles ? "_partfiles" : "_direct");
                // Earlier runs' dirty pages must not be written during this one.
                std::fflush(stdout);
                ::sync();
                const fs::path dataDir = dir / "data";
                fs::create_directories(dataDir);
                const std::vector<double> r =
                    tw::bench::inChild([&] { return receive(writeManifest, completionManifest, dataDir, threads); });
                if (r.size() < 10) {
                    std::fprintf(stderr, "%s: the run failed\n", prefix.c_str());
                    ++failures;
                    fs::remove_all(out);
                    fs::remove_all(dataDir);
                    continue;
                }
                std::printf("%s_write: %.1f MB/s\n", prefix.c_str(), totalMb / r[0]);
                if (shape.count > 1) std::printf("%s_files: %.0f files/s\n", prefix.c_str(), shape.count / r[0]);
                std::printf("%s_peak_lines: %.0f lines\n", prefix.c_str(), r[1]);
                std::printf("%s_peak_rss: %.1f MiB\n", prefix.c_str(), r[2]);
                std::printf("%s_longest_finish_wait: %.1f ms\n", prefix.c_str(), r[3] * 1000);
                if (partFiles) std::printf("%s_completion_time: %.1f ms\n", prefix.c_str(), r[9] * 1000);
                std::printf("%s_refused_blocks: %.0f blocks\n", prefix.c_str(), r[4]);
                std::printf("%s_checkpoints_asked: %.0f checkpoints\n", prefix.c_str(), r[5]);
                std::printf("%s_checkpoints_confirmed: %.0f checkpoints\n", prefix.c_str(), r[6]);

                // Every byte charged to the sender came back as written, and
                // every file holds its source's bytes with nothing left over.
                uint64_t faults = 0;
                if (r[7] != r[8]) {
                    std::fprintf(stderr, "%s: %.0f bytes charged, %.0f reported written\n", prefix.c_str(), r[7],
                                 r[8]);
                    ++faults;
                }
                uint64_t expectedEntries = 0;
                for (const auto& entry : entries) {
                    const fs::path path = out / entry.dest;
                    if (!sameAsSource(path, entry.size)) {
                        if (faults < 5) std::fprintf(stderr, "%s: %s differs\n", prefix.c_str(), path.c_str());
                        ++faults;
                    }
                    ++expectedEntries;
                }
                uint64_t entriesFound = 0;
                for (fs::recursive_directory_iterator it(out / "dst"), end; it != end; ++it) {
                    if (fs::is_regular_file(it->symlink_status())) {
                        ++entriesFound;
                    } else if (it->path().filename().string().rfind(".qivpart_", 0) == 0) {
                        std::fprintf(stderr, "%s: left over: %s\n", prefix.c_str(), it->path().c_str());
                        ++faults;
                    }
                }
                if (entriesFound != expectedEntries) {
                    std::fprintf(stderr, "%s: %llu files found, %llu expected\n", prefix.c_str(),
                                 static_cast<unsigned long long>(entriesFound),
                                 static_cast<unsigned long long>(expectedEntries));
                    ++faults;
                }
                if (r[6] != r[5]) {
                    std::fprintf(stderr, "%s: %.0f checkpoints asked, %.0f confirmed\n", prefix.c_str(), r[5], r[6]);
                    ++faults;
                }
                std::printf("%s_faults: %llu faults\n", prefix.c_str(), static_cast<unsigned long long>(faults));
                if (faults) ++failures;
                fs::remove_all(out);
                fs::remove_all(dataDir);
            }
        }

        // Baselines: the same tree copied by cp, then cp and sync.
        const std::string copy = "cp -r " + src.string() + " " + (dir / "copy").string();
        std::fflush(stdout);
        ::sync();
        const double cp = tw::bench::timedShell(copy);
        fs::remove_all(dir / "copy");
        ::sync();
        const double cpSync = tw::bench::timedShell(copy + " && sync");
        fs::remove_all(dir / "copy");
        fs::remove_all(src);
        std::printf("%s_cp: %.1f MB/s\n", shape.name, totalMb / cp);
        if (shape.count > 1) std::printf("%s_cp_files: %.0f files/s\n", shape.name, shape.count / cp);
        std::printf("%s_cp_sync: %.1f MB/s\n", shape.name, totalMb / cpSync);
        if (shape.count > 1)
            std::printf("%s_cp_sync_files: %.0f files/s\n", shape.name, shape.count / cpSync);
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
