// Reads and writes of transfer data through the file mapper, against the
// shell's tools on the same files in the same run.
//
//   bench_filemapper_bench [big MiB] [small files] [directory]
//       defaults: 512 MiB, 10000 files of 64 KiB, a new directory in /tmp
//
// Reads: every 256-byte block in order through the sending stream
// (SenderFileManager::readBlock), both drivers, MB/s and ns per block,
// against "cat file > /dev/null" and "dd bs=1M" (the small files: one cat
// over all). Warm: the files were just read. Cold: the files' pages are
// dropped from the page cache first (posix_fadvise on these files only, so
// other users of the machine keep their cache).
//
// Writes: 64 KiB pieces in order into full-size files through a write-mode
// mapper of 64 files, both drivers, the final clear and flush inside the
// time, against "dd if=/dev/zero bs=64K conv=notrunc".
//
// Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "server/manifest/manifest.h"
#include "server/s3/filemanager.h"
#include "server/transfer/block.h"
#include "server/transfer/filemapper.h"
#include "server/users/user.h"

#include "arch/CrashLog.h"
#include "arch/Strings.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::secondsSince;
using MappedFile = kz::MappedFile;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSmallSize = 64 * 1024;
constexpr uint64_t kPiece = 64 * 1024;

void report(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.2f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

void makeFile(const fs::path& path, uint64_t size, uint32_t seed) {
    std::vector<uint8_t> chunk(kMiB);
    std::mt19937 random(seed);
    for (auto& byte : chunk) byte = static_cast<uint8_t>(random());
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) std::exit(1);
    for (uint64_t done = 0; done < size; done += chunk.size()) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), size - done);
        chunk[0] = static_cast<uint8_t>(done);
        if (std::fwrite(chunk.data(), 1, n, out) != n) std::exit(1);
    }
    std::fclose(out);
}

void dropCache(const std::vector<fs::path>& files) {
    for (const fs::path& path : files) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

double timeShell(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return secondsSince(start);
}

std::string manifestText(const std::vector<fs::path>& files, uint64_t fileSize) {
    std::string paths = "[";
    std::string sizes = "[";
    for (size_t i = 0; i < files.size(); ++i) {
        paths += (i ? ",\"" : "\"") + files[i].string() + "\"";
        sizes += (i ? "," : "") + std::to_string(fileSize);
    }
    return "{\"v\":3,\"g\":32,\"id\":\"bench\",\"u\":\"u\",\"p\":\"p\",\"i\":0,\"ss\":1,\"s\":" +
           std::to_string(fileSize * files.size()) + ",\"o\":0,\"fp\":" + paths + "],\"fs\":" + sizes + "]}";
}

// Every block in order through the sending stream; seconds.
double readStream(const std::vector<fs::path>& files, uint64_t fileSize, MappedFile::Driver driver,
                  uint64_t* blocks) {
    kz::FileMapper::setDefaultReadDriver(driver);
    kz::Manifest manifest;
    if (manifest.initNoChecks(manifestText(files, fileSize), kz::User::createAsLocalNoPassword({})) != 0) {
        std::fprintf(stderr, "manifest: %s\n", manifest.lastErrorMessage().c_str());
        std::exit(1);
    }
    kz::FileMapper mapper(kz::FileMapper::Read, 16);
    kz::SenderFileManager stream(&mapper, nullptr, false);
    if (stream.setManifest(&manifest).code != kz::DataStream::Success) std::exit(1);
    const kz::BlockRangeList acknowledged;
    uint8_t buffer[256];
    uint32_t length = 0;
    const uint32_t count = stream.blockCount();
    uint64_t sum = 0;
    const auto start = Clock::now();
    for (uint32_t block = 0; block < count; ++block) {
        if (stream.readBlock(block, buffer, &length, acknowledged, false).code != kz::DataStream::Success) {
            std::fprintf(stderr, "read failed at block %u\n", block);
            std::exit(1);
        }
        sum += buffer[0];
    }
    const double seconds = secondsSince(start);
    if (sum == 1) std::printf("#\n"); // keeps the reads observable
    *blocks = count;
    return seconds;
}

// 64 KiB pieces in order into full-size files, then the final clear and
// flush; seconds.
double writeMapper(const std::vector<fs::path>& files, uint64_t fileSize, MappedFile::Driver driver) {
    kz::FileMapper::setDefaultWriteDriver(driver);
    std::vector<uint8_t> piece(kPiece, 0x5a);
    const auto start = Clock::now();
    kz::FileMapper mapper(kz::FileMapper::Write, 64);
    mapper.registerRequester(1, kz::ReceiverTransferId());
    for (size_t i = 0; i < files.size(); ++i) {
        const uint64_t key = kz::stringHash64(files[i].string(), kz::Manifest::kPathHashSeed);
        for (uint64_t at = 0; at < fileSize; at += kPiece) {
            auto handed = mapper.getFileForWrite(1, files[i], key, fileSize, i);
            if (handed.first.code != kz::DataStream::Success ||
                handed.second->write(at, std::min(kPiece, fileSize - at), piece.data()).code !=
                    kz::DataStream::Success) {
                std::fprintf(stderr, "write failed: %s\n", handed.first.message.c_str());
                std::exit(1);
            }
            handed.second.reset();
            mapper.returnMappedFile(key);
            // Files pushed out of the cache are flushed as the writer would.
            if (mapper.pendingFlushCount() > 0) {
                kz::FileMapper::FilesToFlushList list;
                mapper.getFilesToFlush(&list);
                for (auto& flush : list.files) flush.result = flush.file->flush();
                mapper.returnFlushedFiles(list);
            }
        }
    }
    const uint64_t id = mapper.clearCachedFiles(1);
    kz::FileMapper::FilesToFlushList list;
    mapper.getFilesToFlush(&list);
    for (auto& flush : list.files) flush.result = flush.file->flush();
    mapper.returnFlushedFiles(list);
    if (!mapper.areFlushesComplete(1, id)) std::fprintf(stderr, "flushes incomplete\n");
    return secondsSince(start);
}

} // namespace

int main(int argc, char** argv) {
    const uint64_t bigMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const uint64_t smallCount = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
    fs::path dir;
    if (argc > 3) {
        dir = argv[3];
    } else {
        char pattern[] = "/tmp/twbench-XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        dir = pattern;
    }
    q7::crashLog_initialize("bench_filemapper");
    kz::FileMapper::initMmapHandler();

    const uint64_t bigSize = bigMiB * kMiB;
    const std::vector<fs::path> big = {dir / "big"};
    makeFile(big[0], bigSize, 1);
    fs::create_directories(dir / "small");
    std::vector<fs::path> small;
    for (uint64_t i = 0; i < smallCount; ++i) {
        small.push_back(dir / "small" / ("f" + std::to_string(i)));
        makeFile(small.back(), kSmallSize, static_cast<uint32_t>(i));
    }
    report("big_file_size", static_cast<double>(bigMiB), "MiB");
    report("small_files", static_cast<double>(smallCount), "files of 64 KiB");

    struct Set {
        const char* name;
        const std::vector<fs::path>* files;
        uint64_t size;
        std::string cat;
        std::string dd;
    };
    const std::vector<Set> sets = {
        {"big", &big, bigSize, "cat '" + big[0].string() + "' > /dev/null",
         "dd if='" + big[0].string() + "' of=/dev/null bs=1M status=none"},
        {"small", &small, kSmallSize, "cat '" + (dir / "small").string() + "'/* > /dev/null", ""},
    };
    for (const Set& set : sets) {
        const double mb = static_cast<double>(set.size * set.files->size()) / 1e6;
        for (bool cold : {false, true}) {
            const std::string temperature = cold ? "cold" : "warm";
            for (MappedFile::Driver driver : {MappedFile::MemMap, MappedFile::Raw}) {
                if (cold) dropCache(*set.files);
                else timeShell(set.cat);
                uint64_t blocks = 0;
                const double seconds = readStream(*set.files, set.size, driver, &blocks);
                const std::string name = std::string("read_") + set.name + "_" + temperature + "_" +
                                         kz::FileMapper::driverToName(driver);
                report(name, mb / seconds, "MB/s");
                report(name + "_per_block", seconds * 1e9 / static_cast<double>(blocks), "ns");
            }
            if (cold) dropCache(*set.files);
            report(std::string("baseline_cat_") + set.name + "_" + temperature, mb / timeShell(set.cat), "MB/s");
            if (!set.dd.empty()) {
                if (cold) dropCache(*set.files);
                report(std::string("baseline_dd_") + set.name + "_" + temperature, mb / timeShell(set.dd), "MB/s");
            }
        }
    }

    for (const Set& set : sets) {
        const double mb = static_cast<double>(set.size * set.files->size()) / 1e6;
        for (MappedFile::Driver driver : {MappedFile::MemMap, MappedFile::Raw}) {
            const double seconds = writeMapper(*set.files, set.size, driver);
            report(std::string("write_") + set.name + "_" + kz::FileMapper::driverToName(driver), mb / seconds,
                   "MB/s");
        }
        std::string dd;
        for (const fs::path& path : *set.files) {
            dd += "dd if=/dev/zero of='" + path.string() + "' bs=64K conv=notrunc status=none count=" +
                  std::to_string(set.size / kPiece) + ";";
        }
        if (set.files->size() > 1) {
            // One shell for all small files, as one command line.
            const fs::path script = dir / "dd.sh";
            tw::bench::writeWhole(script.string(), dd);
            dd = "sh '" + script.string() + "'";
        }
        report(std::string("baseline_dd_write_") + set.name, mb / timeShell(dd), "MB/s");
    }
    if (argc <= 3) fs::remove_all(dir);
    return 0;
}
