// Resolving 10,000 entries of one directory inside a sandbox root (reached
// through a symbolic link): with one cache shared by every call, with a
// fresh cache per call, and realpath(3) on the same local paths as the
// baseline, in the same run.
#include "server/users/sandbox.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Number of files created in the one directory, and so the number of paths resolved in each timed
// pass.
constexpr int kEntries = 10000;
constexpr int kRounds = 5;

// Runs resolveAll kRounds times and keeps the best rate, not the mean, so one round slowed by
// other load on the machine does not lower the figure; for example, 10,000 paths in 0.02 s gives
// 500,000 paths/s.
template <typename F>
double pathsPerSecond(size_t count, F&& resolveAll) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        resolveAll();
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(count) / elapsed.count());
    }
    return best;
}

} // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "twbench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so afterwards pattern names the
    // directory it created.
    if (!::mkdtemp(pattern.data())) return 1;
    // Made canonical so that base holds no symbolic link of its own, leaving root as the only link
    // on every local path.
    const fs::path base = fs::canonical(pattern);
    const fs::path dir = base / "real" / "d";
    fs::create_directories(dir);
    // The relative target "real" resolves against the link's own directory, so base/root points at
    // base/real.
    fs::create_symlink("real", base / "root");

    std::vector<std::string> userPaths;
    std::vector<std::string> localPaths;
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = "f" + std::to_string(i);
        int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        ::close(fd);
        // The same file is named twice: once relative to the sandbox root for the sandbox
        // resolver, and once through the link for realpath.
        userPaths.push_back("/d/" + name);
        localPaths.push_back((base / "root" / "d" / name).string());
    }

    kz::SandboxRoots roots;
    // The root keyed by the empty name maps onto the link, so every user path is resolved through
    // it.
    roots[""].spec = kz::SandboxMapping::Path((base / "root").string());
    if (!kz::tryResolveSandboxRoots(roots)) return 1;

    // Counted across all three measurements and all of their rounds, and checked only after the
    // temporary tree is gone.
    size_t failures = 0;
    auto viaSandbox = [&](kz::CanonicalCache* cache) {
        for (const std::string& p : userPaths) {
            kz::SandboxPath sp{fs::path(p)};
            if (!kz::resolveSandboxPath(roots, &sp, nullptr, cache, kz::MustExist, 1)) ++failures;
        }
    };

    // The cache is built inside the timed lambda, so each round starts cold and then reuses the
    // cache for all 10,000 paths of that round.
    const double shared = pathsPerSecond(userPaths.size(), [&] {
        kz::CanonicalCache cache;
        viaSandbox(&cache);
    });
    const double fresh = pathsPerSecond(userPaths.size(), [&] { viaSandbox(nullptr); });
    const double baseline = pathsPerSecond(localPaths.size(), [&] {
        // realpath writes at most PATH_MAX bytes into out.
        char out[PATH_MAX];
        for (const std::string& p : localPaths) {
            if (!::realpath(p.c_str(), out)) ++failures;
        }
    });

    // remove_all deletes the link itself without following it, and the real tree is removed as
    // part of base.
    fs::remove_all(base);
    if (failures != 0) {
        std::fprintf(stderr, "%zu resolutions failed\n", failures);
        return 1;
    }
    std::printf("sandbox_path_shared_cache: %.0f paths/s\n", shared);
    std::printf("sandbox_path_no_shared_cache: %.0f paths/s\n", fresh);
    std::printf("realpath_baseline: %.0f paths/s\n", baseline);
    // A ratio above 1 means the sandbox resolver beat realpath; for example, 400,000 against
    // 200,000 paths/s prints 2.00.
    std::printf("shared_cache_vs_realpath: %.2f ratio\n", shared / baseline);
    std::printf("no_shared_cache_vs_realpath: %.2f ratio\n", fresh / baseline);
    return 0;
}
