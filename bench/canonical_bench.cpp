// Resolving 100,000 paths under one root (through a symbolic link to it):
// kz::canonical with one shared cache, without a cache, and
// boost::filesystem::canonical as the baseline, in the same run.
#include "arch/Canonical.h"

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// 100 directories of 1000 files each give 100,000 paths to resolve.
constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 1000;

// Times one pass over every path. Summing the result lengths keeps each result in use, and a zero
// sum aborts the run.
template <typename F>
double pathsPerSecond(const std::vector<fs::path>& paths, F&& resolve) {
    auto start = std::chrono::steady_clock::now();
    size_t check = 0;
    for (const auto& p : paths) check += resolve(p).native().size();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (check == 0) std::abort();
    return static_cast<double>(paths.size()) / elapsed.count();
}

} // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "twbench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it writes into the string's own buffer.
    if (!::mkdtemp(pattern.data())) return 1;
    // Resolving the root first leaves the link as the only indirection in each path.
    const fs::path root = fs::canonical(pattern);
    std::vector<fs::path> paths;
    paths.reserve(kDirectories * kFilesPerDirectory);
    for (int d = 0; d < kDirectories; ++d) {
        fs::path dir = root / "real" / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < kFilesPerDirectory; ++f) {
            std::string name = "f" + std::to_string(f);
            int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) return 1;
            ::close(fd);
            // Every path goes through "link" rather than "real", so each resolution must follow
            // the symbolic link.
            paths.push_back(root / "link" / ("d" + std::to_string(d)) / name);
        }
    }
    // The relative target "real" is read against root, so the link points at root/real.
    fs::create_symlink("real", root / "link");

    kz::CanonicalCache cache;
    double cached = pathsPerSecond(paths, [&](const fs::path& p) { return kz::canonical(p, &cache); });
    // The same cache is passed again after the first pass has already seen every path.
    double cachedAgain = pathsPerSecond(paths, [&](const fs::path& p) { return kz::canonical(p, &cache); });
    double uncached = pathsPerSecond(paths, [](const fs::path& p) { return kz::canonical(p); });
    double library = pathsPerSecond(paths, [](const fs::path& p) { return fs::canonical(p); });

    std::printf("canonical_cached: %.0f paths/s\n", cached);
    std::printf("canonical_cached_again: %.0f paths/s\n", cachedAgain);
    std::printf("canonical_uncached: %.0f paths/s\n", uncached);
    std::printf("boost_canonical: %.0f paths/s\n", library);
    // A value above 1 means the cached resolver beat boost's.
    std::printf("cached_vs_boost: %.2f ratio\n", cached / library);
    fs::remove_all(root);
    return 0;
}
