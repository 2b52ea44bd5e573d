// The receive side's write cache driven as the receive loop drives it:
// 1,400-byte packets copied into cache lines, a cycle ended every 2,000
// packets (and early when no line is left), then finishWrites. Files exist
// at full size beforehand, as the file-creation task leaves them.
//
//   bench_receivewriter_bench [big MiB] [small files] [directory]
//       defaults: 256 MiB, 2000 files of 16 KiB, a new directory in /tmp
//       (smaller than a real run's 2 GiB and 10,000 files: the machine is
//       shared)
//
// For 4 writer threads and 1: MB/s and files/s from the first packet to the
// end of finishWrites, the peak of cache lines in use, the peak RSS (each
// run in its own child) and the longest finishWrites wait. Baselines on the
// same file system: "cp" of a file of the same bytes, and "cp" then "sync".
//
// Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/users/user.h"

#include <boost/filesystem.hpp>

#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::secondsSince;

namespace {

constexpr uint64_t kPacket = 1400;
constexpr int kPacketsPerCycle = 2000;

void makeFile(const fs::path& path, uint64_t size) {
    FILE* f = std::fopen(path.string().c_str(), "wb");
    if (!f) return;
    if (size) {
        std::fseek(f, static_cast<long>(size - 1), SEEK_SET);
        std::fputc(0, f);
    }
    std::fclose(f);
}

// Writes every file's bytes through the cache; returns {seconds, peak
// lines, peak RSS MiB, longest finishWrites seconds}.
std::vector<double> run(unsigned threads, const std::vector<fs::path>& files, uint64_t fileSize) {
    kz::FileMapper::initMmapHandler();
    kz::ReceiverFileWriter writer;
    writer.init(threads, 4294967296ull);
    if (writer.start().code != kz::DataStream::Success) return {0, 0, 0, 0};
    auto instance = writer.newWriter(1, nullptr,
                                     kz::ReceiverTransferId(kz::NetAddress(0x7f000001u, 4000, kz::NetAddress::kHostOrder), 1, 1),
                                     nullptr);
    std::vector<unsigned char> data(kPacket, 0x5a);
    uint64_t peakLines = 0;
    int inCycle = 0;
    bool earlyCycle = false;
    const auto start = Clock::now();
    writer.finalizeWrites();
    for (size_t index = 0; index < files.size(); ++index) {
        const uint64_t key = std::hash<std::string>()(files[index].string());
        for (uint64_t offset = 0; offset < fileSize; offset += kPacket) {
            const uint64_t length = std::min(kPacket, fileSize - offset);
            kz::DataStream::RetVal status;
            while ((status = writer.queueWrite(instance, index, files[index], key, fileSize, offset, length,
                                               data.data()))
                       .code == kz::DataStream::CacheFileFull) {
                writer.processQueuedWrites();
                writer.finalizeWrites();
            }
            if (status.code != kz::DataStream::Success) {
                std::fprintf(stderr, "write failed: %d %s\n", status.code, status.message.c_str());
                return {0, 0, 0, 0};
            }
            peakLines = std::max(peakLines, writer.allocatedCacheLines() - writer.cachePoolSize());
            if (!earlyCycle && !writer.writesAvailable()) {
                earlyCycle = true;
                writer.processQueuedWrites();
                writer.finalizeWrites();
            }
            if (++inCycle == kPacketsPerCycle) {
                writer.processQueuedWrites();
                writer.finalizeWrites();
                inCycle = 0;
                earlyCycle = false;
            }
        }
    }
    writer.clearCachedFiles(instance);
    const auto finishStart = Clock::now();
    const kz::DataStream::RetVal finished = writer.finishWrites(instance);
    const double finishSeconds = secondsSince(finishStart);
    const double seconds = secondsSince(start);
    if (finished.code != kz::DataStream::Success) std::fprintf(stderr, "finish failed: %s\n", finished.message.c_str());
    writer.releaseWriter(instance);
    return {seconds, static_cast<double>(peakLines), tw::bench::peakRssMb(), finishSeconds};
}

} // namespace

int main(int argc, char** argv) {
    const uint64_t bigMb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const uint64_t smallCount = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
    fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / fs::unique_path("twrecvbench-%%%%%%");
    fs::create_directories(dir);
    struct statfs info {};
    if (statfs(dir.string().c_str(), &info) == 0)
        std::printf("filesystem_type: 0x%lx\n", static_cast<unsigned long>(info.f_type));

    const uint64_t bigSize = bigMb << 20;
    const uint64_t smallSize = 16384;
    struct Shape {
        const char* name;
        uint64_t count;
        uint64_t size;
    };
    for (const Shape& shape : {Shape{"big", 1, bigSize}, Shape{"small", smallCount, smallSize}}) {
        const double totalMb = static_cast<double>(shape.count * shape.size) / 1e6;
        for (unsigned threads : {4u, 1u}) {
            fs::path sub = dir / (std::string(shape.name) + std::to_string(threads));
            fs::create_directories(sub);
            std::vector<fs::path> files;
            for (uint64_t i = 0; i < shape.count; ++i) {
                files.push_back(sub / ("f" + std::to_string(i)));
                makeFile(files.back(), shape.size);
            }
            const uint64_t size = shape.size;
            // The child must not print this process's buffered lines again.
            std::fflush(stdout);
            const std::vector<double> r = tw::bench::inChild([&] { return run(threads, files, size); });
            if (r.size() < 4 || r[0] <= 0) continue;
            const std::string prefix = std::string(shape.name) + "_threads" + std::to_string(threads);
            std::printf("%s_write: %.1f MB/s\n", prefix.c_str(), totalMb / r[0]);
            if (shape.count > 1) std::printf("%s_files: %.0f files/s\n", prefix.c_str(), shape.count / r[0]);
            std::printf("%s_peak_lines: %.0f lines\n", prefix.c_str(), r[1]);
            std::printf("%s_peak_rss: %.1f MiB\n", prefix.c_str(), r[2]);
            std::printf("%s_longest_finish_wait: %.1f ms\n", prefix.c_str(), r[3] * 1000);
            fs::remove_all(sub);
        }
        // Baselines: the same bytes copied by cp, then cp and sync.
        fs::path src = dir / (std::string(shape.name) + "src");
        fs::create_directories(src);
        for (uint64_t i = 0; i < shape.count; ++i) {
            std::string bytes(shape.size, 'Z');
            tw::bench::writeWhole((src / ("f" + std::to_string(i))).string(), bytes);
        }
        const std::string copy = "cp -r " + src.string() + " " + (dir / "copy").string();
        std::fflush(stdout);
        const double cp = tw::bench::timedShell(copy);
        fs::remove_all(dir / "copy");
        const double cpSync = tw::bench::timedShell(copy + " && sync");
        fs::remove_all(dir / "copy");
        fs::remove_all(src);
        std::printf("%s_cp: %.1f MB/s\n", shape.name, totalMb / cp);
        std::printf("%s_cp_sync: %.1f MB/s\n", shape.name, totalMb / cpSync);
    }
    if (argc <= 3) fs::remove_all(dir);
    return 0;
}
