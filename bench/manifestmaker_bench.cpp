// Manifest maker costs at a reduced scale (100,000 files of 1 to 1,024 bytes
// in 100 directories, warm cache; set TW_BENCH_FILES for more): the scan's
// files per second against find(1) printing size, time and path of the same
// tree, the peak resident size, generating the manifests at the default
// split size, and the packing worst case (20,000 files just over half the
// split size, one file per set).
//
// Prints one figure per line as "name: value unit".
#include "server/manifest/manifestmaker.h"
#include "server/users/user.h"

#include <boost/filesystem.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main() {
    namespace fs = boost::filesystem;
    const char* env = std::getenv("TW_BENCH_FILES");
    const size_t files = env != nullptr ? std::strtoul(env, nullptr, 10) : 100000;
    const size_t dirs = files >= 1000 ? files / 1000 : 1;
    const fs::path root = fs::temp_directory_path() / fs::unique_path("twbench-%%%%%%%%");
    std::mt19937 random(7);
    std::string content(1024, 'x');
    for (size_t d = 0; d < dirs; ++d) {
        const fs::path dir = root / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (size_t f = 0; f < files / dirs; ++f) {
            std::ofstream(( dir / ("f" + std::to_string(f))).string())
                .write(content.data(), std::streamsize(1 + random() % 1024));
        }
    }
    kz::initUser("", {}, {});
    auto user = kz::User::createAsLocalNoPassword({});
    user->auth("");

    // Warm the cache, then time find(1).
    const std::string find = "find " + root.string() + " -type f -printf '%s %T@ %p\\n' > /dev/null";
    if (std::system(find.c_str()) != 0) return 1;
    auto start = std::chrono::steady_clock::now();
    if (std::system(find.c_str()) != 0) return 1;
    const double findTime = seconds(start);

    kz::ManifestMaker maker;
    std::string error;
    start = std::chrono::steady_clock::now();
    if (!maker.addFileMappings({kz::ManifestMaker::FileMapping(root.string(), "dst")}, user, 1, 0, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const double scanTime = seconds(start);
    std::printf("scan_files_per_second: %.0f files/s\n", double(maker.fileCount(kz::SandboxMapping::Path::File)) / scanTime);
    std::printf("find_files_per_second: %.0f files/s\n", double(files) / findTime);

    start = std::chrono::steady_clock::now();
    const auto manifest = maker.generateManifests("/r", "u", "", "", "", "", 8, 1, kz::Manifest::OverwriteBackup, 0, "id", {}, "",
                                                  uint64_t(0xFFFFFFFF) * 256);
    const double generateTime = seconds(start);
    size_t bytes = manifest.value().completion.readManifest.size() + manifest.value().completion.writeManifest.size();
    for (const auto& set : manifest.value().sets) bytes += set.readManifest.size() + set.writeManifest.size();
    std::printf("generate_time: %.3f s\n", generateTime);
    std::printf("generate_bytes: %zu bytes\n", bytes);

    // Packing worst case: no two files fit one set.
    const uint64_t split = 1000 * 256;
    kz::ManifestMaker worst;
    for (size_t i = 0; i < 20000; ++i) {
        worst.appendFile(kz::SandboxMapping::Path::File,
                         {"/s/" + std::to_string(i), "d/" + std::to_string(i), split / 2 + 1, 0, false, 0});
    }
    start = std::chrono::steady_clock::now();
    const auto packed = worst.generateManifests("/r", "u", "", "", "", "", 8, 0, kz::Manifest::OverwriteBackup, 0, "id", {}, "", split);
    std::printf("packing_worst_case_time: %.3f s\n", seconds(start));
    std::printf("packing_worst_case_sets: %zu sets\n", packed.value().sets.size());

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss: %ld KiB\n", usage.ru_maxrss);
    fs::remove_all(root);
    return packed.value().sets.size() == 20000 ? 0 : 1;
}
