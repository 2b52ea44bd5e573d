// Costs of the local file services: the S3 entity tag and MD5 of a 1 GiB
// file already in the page cache against coreutils md5sum on the same file;
// a private state-file save of 1 MiB against a plain write + rename and the
// same with an fsync before the rename (what the save deliberately skips);
// the glob matcher on a many-star pattern that full backtracking could not
// finish.
//
// Prints one figure per line as "name: value unit".
#include "server/manifest/wildmatch.h"
#include "server/transfer/filesystem.h"
#include "server/transfer/filesystem_internal.h"

#include "arch/File.h"
#include "arch/JsonWriter.h"
#include "bench/support/BenchSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tw::bench::Clock;
using tw::bench::secondsSince;

template <typename Fn>
double bestSeconds(int runs, Fn&& fn) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        fn();
        best = std::min(best, secondsSince(start));
    }
    return best;
}

void figure(const char* name, double value, const char* unit) {
    std::printf("%s: %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

void benchHashes(const std::string& dir) {
    constexpr uint64_t kSize = 1ull << 30;
    const std::string path = dir + "/big";
    {
        std::vector<uint8_t> block(1 << 20);
        std::mt19937_64 random(7);
        kz::File file;
        if (!file.open(path, kz::File::kWrite, kz::File::kCreateTruncate)) std::exit(1);
        for (uint64_t done = 0; done < kSize; done += block.size()) {
            for (uint8_t& b : block) b = static_cast<uint8_t>(random());
            if (!file.write(block.data(), block.size())) std::exit(1);
        }
    }
    std::vector<uint8_t> buffer(kz::kHashChunkBytes);
    std::atomic<bool> cancel{false};
    std::string tag;
    std::string md5;
    // The first pass also makes sure the file is in the page cache.
    kz::computeFileHash(path, kz::FileHashType::MD5, cancel, buffer);
    const double tagSeconds = bestSeconds(3, [&] { tag = kz::computeFileHash(path, kz::FileHashType::S3, cancel, buffer); });
    const double md5Seconds = bestSeconds(3, [&] { md5 = kz::computeFileHash(path, kz::FileHashType::MD5, cancel, buffer); });
    const std::string command = "md5sum " + path + " > /dev/null";
    const double md5sumSeconds = bestSeconds(3, [&] {
        if (std::system(command.c_str()) != 0) std::exit(1);
    });
    figure("etag_1gib_cached", kSize / tagSeconds / 1e6, "MB/s");
    figure("md5_1gib_cached", kSize / md5Seconds / 1e6, "MB/s");
    figure("md5sum_1gib_cached", kSize / md5sumSeconds / 1e6, "MB/s");
    figure("etag_vs_md5sum_time", tagSeconds / md5sumSeconds, "x");
    if (tag.rfind("s3:", 0) != 0 || tag.find("-205") == std::string::npos) std::exit(2);
    ::unlink(path.c_str());
}

void benchSaves(const std::string& dir) {
    // About 1 MiB of pretty-printed JSON: size one document, then scale.
    auto document = [](q7::json::Writer& writer, int entries) {
        writer.StartObject();
        writer.Key("entries");
        writer.StartArray();
        for (int i = 0; i < entries; ++i) {
            writer.StartObject();
            writer.Key("path");
            writer.String("/data/some/directory/file-name.bin");
            writer.Key("size");
            writer.Uint64(123456789);
            writer.EndObject();
        }
        writer.EndArray();
        writer.EndObject();
    };
    q7::json::Writer sample;
    document(sample, 1000);
    q7::json::Writer writer;
    document(writer, static_cast<int>((1u << 20) * 1000 / std::strlen(sample.string()) + 1));
    const std::string text = writer.string();
    const std::string path = dir + "/state.json";
    const std::string temporary = path + ".tmp";
    constexpr int kRounds = 200;

    const double saveSeconds = bestSeconds(3, [&] {
        for (int i = 0; i < kRounds; ++i)
            if (kz::PrivateJsonFile::save(path, writer) != kz::PrivateJsonFile::Success) std::exit(3);
    });
    auto plain = [&](bool sync, int rounds) {
        for (int i = 0; i < rounds; ++i) {
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(4);
            if (sync && ::fsync(fd) != 0) std::exit(4);
            ::close(fd);
            if (::rename(temporary.c_str(), path.c_str()) != 0) std::exit(4);
        }
    };
    const double plainSeconds = bestSeconds(3, [&] { plain(false, kRounds); });
    // Syncing is slow: one run of fewer rounds is enough to see it.
    constexpr int kSyncRounds = 20;
    const auto start = Clock::now();
    plain(true, kSyncRounds);
    const double syncSeconds = secondsSince(start) / kSyncRounds;

    figure("save_text_size", static_cast<double>(text.size()) / (1 << 20), "MiB");
    figure("save_1mib", saveSeconds / kRounds * 1e6, "us");
    figure("write_rename_1mib", plainSeconds / kRounds * 1e6, "us");
    figure("write_fsync_rename_1mib", syncSeconds * 1e6, "us");
    figure("save_vs_write_rename", saveSeconds / plainSeconds, "x");
    ::unlink(path.c_str());
}

void benchWildmatch() {
    const std::string pattern = "a*a*a*a*a*a*a*a*a*a*b";
    struct Case {
        const char* name;
        std::string text;
        int expected;
    };
    const std::vector<Case> cases = {
        {"wildmatch_adversarial_200", std::string(200, 'a'), 1},
        {"wildmatch_adversarial_10000", std::string(10000, 'a'), 1},
        {"wildmatch_adversarial_200_match", std::string(200, 'a') + "b", 0},
    };
    for (const Case& c : cases) {
        constexpr int kCalls = 2000;
        int sum = 0;
        const double s = bestSeconds(3, [&] {
            for (int i = 0; i < kCalls; ++i) sum += wildmatch(pattern.c_str(), c.text.c_str(), 0);
        });
        if (sum != 3 * kCalls * c.expected) std::exit(5);
        figure(c.name, s / kCalls * 1e9, "ns");
    }
    // A common pattern against a typical path, for scale.
    const std::string path = "/home/user/projects/tidewheel/build/output/report-2026.txt";
    constexpr int kCalls = 1000000;
    int sum = 0;
    const double s = bestSeconds(3, [&] {
        for (int i = 0; i < kCalls; ++i) sum += wildmatch("*.txt", path.c_str(), 0);
    });
    if (sum != 0) std::exit(5);
    figure("wildmatch_suffix_path", s / kCalls * 1e9, "ns");
}

} // namespace

int main() {
    char dirTemplate[] = "/var/tmp/tw_filesystem_bench_XXXXXX";
    const char* dir = ::mkdtemp(dirTemplate);
    if (!dir) return 1;
    benchWildmatch();
    benchSaves(dir);
    benchHashes(dir);
    ::rmdir(dir);
    return 0;
}
