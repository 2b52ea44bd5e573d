// Manifest costs on a large tree: N files (default 1,000,000; the first
// argument) of 1 to 1,024 bytes in N/1000 directories, warm cache.
//
//   - find(1) printing size, time and path of every file: the baseline;
//   - the scan (addFileMappings) unsandboxed and as a sandboxed PAM user
//     (a private /etc, see EtcSandbox): files per second and peak memory;
//   - generating the manifests at the default split size: time and bytes;
//   - parsing the sets: the write texts without checks, the read texts with
//     every path resolved in the scanning user's sandbox;
//   - sealing the largest pair in its stored form;
//   - the packing worst case: 20,000 files just over half the split size,
//     which must give exactly one set per file.
//
// Every scan runs in a child process of its own, so its peak memory is its
// own. Prints one figure per line as "name: value unit".
#include "server/manifest/manifest.h"
#include "server/manifest/manifestmaker.h"
#include "server/users/user.h"

#include "arch/JsonWriter.h"
#include "arch/JsonReader.h"
#include "bench/support/BenchSupport.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::secondsSince;
using Type = kz::SandboxMapping::Path::Type;

// The split size passed to every generateManifests call in measure; the cast makes the
// multiplication happen in 64 bits, so the product cannot wrap at 32 bits.
constexpr uint64_t kDefaultSplit = uint64_t(0xFFFFFFFF) * 256;

// Writes files of 1 to 1,024 bytes: files / dirs in each directory.
void makeTree(const fs::path& root, size_t files, size_t dirs) {
    // A fixed seed of 7 draws the same sequence of sizes on every run, so figures from different
    // runs describe the same tree.
    std::mt19937 random(7);
    // One shared buffer of 1,024 bytes; each file takes a prefix of it, so no buffer is built per
    // file.
    const std::string content(1024, 'x');
    size_t made = 0;
    for (size_t d = 0; d < dirs; ++d) {
        const fs::path dir = root / ("d" + std::to_string(d));
        fs::create_directories(dir);
        // Spreads the remainder over the first directories: 2,500 files in 1,000 directories gives
        // 3 files to d0 through d499 and 2 to each of the rest, 1,500 + 1,000 = 2,500.
        const size_t here = files / dirs + (d < files % dirs ? 1 : 0);
        for (size_t f = 0; f < here; ++f, ++made) {
            const std::string path = (dir / ("f" + std::to_string(f))).string();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // Any failure aborts the whole run, because main later requires the scan to find
            // exactly N files.
            if (fd < 0) std::abort();
            // The remainder is 0 to 1,023, so sizes run from 1 to 1,024 bytes and no file is
            // empty.
            const size_t size = 1 + random() % 1024;
            // A short write also aborts, so each file has exactly the size it drew.
            if (::write(fd, content.data(), size) != static_cast<ssize_t>(size)) std::abort();
            ::close(fd);
        }
    }
}

// find(1) in a child of its own: seconds and peak memory in MiB.
std::pair<double, double> timeFind(const fs::path& root) {
    // The clock starts before fork, so the figure includes creating the process and the exec.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        // Standard output goes to /dev/null so terminal output is not timed; find still formats
        // one line per file.
        dup2(null, 1);
        // The %s and %T@ fields make find stat every file, so the baseline pays for metadata as
        // well as for the directory walk.
        execlp("find", "find", root.c_str(), "-type", "f", "-printf", "%s %T@ %p\n", static_cast<char*>(nullptr));
        // Reached only if the exec fails; status 127 is non-zero, which makes the parent abort.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the child's own resource usage; on Linux ru_maxrss is in KiB, so dividing by
    // 1,024 gives MiB.
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return {secondsSince(start), double(usage.ru_maxrss) / 1024.0};
}

// What one scan and everything after it cost, measured in a child.
struct Figures {
    double scanSeconds = 0;
    double files = 0;
    double scanPeakMb = 0;
    double generateSeconds = 0;
    double generateBytes = 0;
    double sets = 0;
    double parseNoChecksSeconds = 0;
    double parseWithUserSeconds = 0;
    double sealSeconds = 0;
    double sealedBytes = 0;
    double largestPairBytes = 0;
};

// Runs the scan, generation, both parses and the seal in one child. Any failure makes the child
// return an empty vector, and then every figure here stays zero, which main reports as a wrong
// file count.
Figures measure(const boost::intrusive_ptr<kz::User>& user, const std::string& source, bool downgrade) {
    const std::vector<double> v = tw::bench::inChild([&]() -> std::vector<double> {
        Figures f;
        kz::ManifestMaker maker;
        std::string error;
        // The parse with the user's checks switches the thread's identity.
        kz::User::allowDowngrade();
        // For the sandboxed run, the child drops to the user's identity before scanning, so the
        // scan runs with that user's rights; allowDowngrade on the line above must come first.
        if (downgrade && !user->downgradePrivilege()) return {};
        auto start = Clock::now();
        const bool scanned =
            maker.addFileMappings({kz::ManifestMaker::FileMapping(source, "dst")}, user, 1, 0, &error);
        f.scanSeconds = secondsSince(start);
        // Read straight after the scan, so later stages cannot raise it.
        f.scanPeakMb = tw::bench::peakRssMb();
        // Restores the identity before the failure check, so the failure path and the success path
        // both return upgraded.
        kz::User::upgradeThread();
        if (!scanned) {
            std::fprintf(stderr, "scan failed: %s\n", error.c_str());
            return {};
        }
        // Counts only regular files, the number main compares with N.
        f.files = double(maker.fileCount(Type::File));

        start = Clock::now();
        const auto generated =
            maker.generateManifests("/recv", "u", "", "", "", "", 0x8, 0, kz::Manifest::OverwriteAlways, 0,
                                    "0123456789abcdef0123456789abcdef", {}, "", kDefaultSplit);
        f.generateSeconds = secondsSince(start);
        if (!generated.success()) return {};
        const auto& transfer = generated.value();
        std::vector<const kz::ManifestMaker::ManifestSet*> pairs;
        for (const auto& set : transfer.sets) pairs.push_back(&set);
        // The completion pair joins the byte total and the search for the largest pair only when
        // its read text is non-empty.
        if (!transfer.completion.readManifest.empty()) pairs.push_back(&transfer.completion);
        const kz::ManifestMaker::ManifestSet* largest = pairs.front();
        for (const auto* pair : pairs) {
            const size_t bytes = pair->readManifest.size() + pair->writeManifest.size();
            f.generateBytes += double(bytes);
            // The test is strictly greater, so on a tie the earlier pair is kept.
            if (bytes > largest->readManifest.size() + largest->writeManifest.size()) largest = pair;
        }
        // Counts only transfer.sets, although generateBytes above also includes the completion
        // pair.
        f.sets = double(transfer.sets.size());
        f.largestPairBytes = double(largest->readManifest.size() + largest->writeManifest.size());

        start = Clock::now();
        // Both parse loops cover transfer.sets only; the completion pair is never parsed.
        for (const auto& set : transfer.sets) {
            kz::Manifest parsed;
            // A non-zero return is a failure and ends the child with no figures.
            if (parsed.initNoChecks(set.writeManifest, user) != 0) {
                std::fprintf(stderr, "parse failed: %s\n", parsed.lastErrorMessage().c_str());
                return {};
            }
        }
        f.parseNoChecksSeconds = secondsSince(start);
        start = Clock::now();
        for (const auto& set : transfer.sets) {
            kz::Manifest parsed;
            // The read texts are parsed with the user, which resolves each path in that user's
            // sandbox.
            if (parsed.initWithUser(set.readManifest, user) != 0) {
                std::fprintf(stderr, "parse failed: %s\n", parsed.lastErrorMessage().c_str());
                return {};
            }
        }
        f.parseWithUserSeconds = secondsSince(start);

        start = Clock::now();
        q7::json::Writer writer;
        // Sealing means streaming the largest pair into a JSON writer; sealedBytes is the length
        // of the resulting text.
        writer << *largest;
        f.sealSeconds = secondsSince(start);
        f.sealedBytes = double(std::string(writer.string()).size());
        return {f.scanSeconds,          f.files,       f.scanPeakMb,  f.generateSeconds,
                f.generateBytes,        f.sets,        f.parseNoChecksSeconds,
                f.parseWithUserSeconds, f.sealSeconds, f.sealedBytes, f.largestPairBytes};
    });
    Figures f;
    // Any other length means the child failed, so the zeroed Figures is returned.
    if (v.size() != 11) return f;
    f.scanSeconds = v[0];
    f.files = v[1];
    f.scanPeakMb = v[2];
    f.generateSeconds = v[3];
    f.generateBytes = v[4];
    f.sets = v[5];
    f.parseNoChecksSeconds = v[6];
    f.parseWithUserSeconds = v[7];
    f.sealSeconds = v[8];
    f.sealedBytes = v[9];
    f.largestPairBytes = v[10];
    return f;
}

void print(const char* prefix, const Figures& f) {
    // Throughput is the regular-file count divided by the scan time alone.
    std::printf("%s_scan_files_per_second: %.0f files/s\n", prefix, f.files / f.scanSeconds);
    std::printf("%s_scan_time: %.3f s\n", prefix, f.scanSeconds);
    std::printf("%s_scan_peak_rss: %.1f MiB\n", prefix, f.scanPeakMb);
    std::printf("%s_generate_time: %.3f s\n", prefix, f.generateSeconds);
    std::printf("%s_generate_bytes: %.0f bytes\n", prefix, f.generateBytes);
    std::printf("%s_generate_sets: %.0f sets\n", prefix, f.sets);
    std::printf("%s_parse_no_checks_time: %.3f s\n", prefix, f.parseNoChecksSeconds);
    std::printf("%s_parse_with_user_time: %.3f s\n", prefix, f.parseWithUserSeconds);
    std::printf("%s_largest_pair_bytes: %.0f bytes\n", prefix, f.largestPairBytes);
    std::printf("%s_seal_largest_pair_time: %.3f s\n", prefix, f.sealSeconds);
    std::printf("%s_sealed_pair_bytes: %.0f bytes\n", prefix, f.sealedBytes);
    // Flushes so the block is already out if a later stage calls std::abort, which does not flush
    // stdio.
    std::fflush(stdout);
}

// No two files fit one set: the slowest packing, one set per file.
bool packingWorstCase() {
    // The split is 256,000 bytes and each file is 128,001, so any two files total 256,002 and can
    // never share a set.
    const uint64_t split = 1000 * 256;
    const uint64_t size = split / 2 + 1;
    const size_t files = 20000;
    kz::ManifestMaker worst;
    for (size_t i = 0; i < files; ++i) {
        // Files are appended directly with no scan, so only the packing in generateManifests is
        // timed.
        worst.appendFile(Type::File,
                         {"/s/" + std::to_string(i), "d/" + std::to_string(i), size, 0, false, 0});
    }
    const auto start = Clock::now();
    const auto packed = worst.generateManifests("/r", "u", "", "", "", "", 0x8, 0, kz::Manifest::OverwriteAlways, 0,
                                                "0123456789abcdef0123456789abcdef", {}, "", split);
    std::printf("packing_worst_case_time: %.3f s\n", secondsSince(start));
    if (!packed.success()) return false;
    const auto& sets = packed.value().sets;
    std::printf("packing_worst_case_sets: %zu sets\n", sets.size());
    if (sets.size() != files) return false;
    // Set i holds file i whole, in order.
    for (size_t i = 0; i < sets.size(); ++i) {
        // Reads each set's write text back; the set must have "s" equal to the file size and an
        // "fp" list holding only the i-th destination, which checks both the split and the order.
        q7::JsonReader reader(sets[i].writeManifest, true);
        uint64_t s = 0;
        std::vector<std::string> fp;
        reader.document().requiredValue("s", s);
        reader.document().requiredValue("fp", fp);
        if (s != size || fp.size() != 1 || fp[0] != "d/" + std::to_string(i)) return false;
    }
    // The run also requires a non-empty completion pair.
    return !packed.value().completion.readManifest.empty();
}

} // namespace

int main(int argc, char** argv) {
    // strtoul returns 0 for text that is not a number, so an argument such as "abc" also prints
    // the usage.
    const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    if (files == 0) {
        std::fprintf(stderr, "usage: %s [FILES]\n", argv[0]);
        return 2;
    }
    // The private /etc must exist before any thread does.
    const std::string noSandbox = tw::test::EtcSandbox::setUp();
    tw::test::EtcSandbox::Account account;
    // An empty result from setUp means the sandbox can be used; otherwise it holds the reason,
    // which is printed when the sandboxed figures are skipped.
    if (noSandbox.empty()) account = tw::test::EtcSandbox::addUser("twbenchscan", "bench-Pw-5");
    kz::initUser("", {}, {});

    tw::test::TempDir dir;
    // Mode 0755 lets the sandboxed account, another uid, traverse the temporary directory.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path tree = dir / "tree";
    // Under 1,000 files everything goes into a single directory, so 500 files all land in d0.
    const size_t dirs = files >= 1000 ? 1000 : 1;
    auto start = Clock::now();
    makeTree(tree, files, dirs);
    std::printf("files: %zu files\n", files);
    std::printf("directories: %zu directories\n", dirs);
    std::printf("tree_creation_time: %.1f s\n", secondsSince(start));
    std::fflush(stdout);

    timeFind(tree); // warms the cache
    // Only the second, warm-cache run is reported.
    const auto [findSeconds, findPeakMb] = timeFind(tree);
    std::printf("find_files_per_second: %.0f files/s\n", double(files) / findSeconds);
    std::printf("find_time: %.3f s\n", findSeconds);
    std::printf("find_peak_rss: %.1f MiB\n", findPeakMb);
    std::fflush(stdout);

    // The local user scans without a sandbox and without dropping identity, using the tree's
    // absolute path.
    auto local = kz::User::createAsLocalNoPassword({});
    local->auth("");
    const Figures unsandboxed = measure(local, tree.string(), false);
    if (unsandboxed.files != double(files)) {
        std::fprintf(stderr, "unsandboxed scan found %.0f files\n", unsandboxed.files);
        return 1;
    }
    print("unsandboxed", unsandboxed);

    if (noSandbox.empty()) {
        kz::SandboxMapping mapping;
        mapping.userName = account.name;
        // The root of the user's sandbox is the temporary directory, so the user sees the tree as
        // /tree, the path passed to measure.
        mapping.sandboxRoots[""] = kz::SandboxMapping::Path(dir.path().string());
        std::string error;
        if (!kz::setSandboxMapping(mapping, &error)) {
            std::fprintf(stderr, "sandbox: %s\n", error.c_str());
            return 1;
        }
        auto user = kz::User::createAsUserNoPassword(account.name, account.uid);
        if (!user->auth("")) return 1;
        const Figures sandboxed = measure(user, "/tree", true);
        if (sandboxed.files != double(files)) {
            std::fprintf(stderr, "sandboxed scan found %.0f files\n", sandboxed.files);
            return 1;
        }
        print("sandboxed", sandboxed);
    } else {
        std::fprintf(stderr, "sandboxed figures skipped: %s\n", noSandbox.c_str());
    }

    // Runs in this process rather than in a child, after both scans.
    const bool packed = packingWorstCase();
    if (!packed) std::fprintf(stderr, "the packing worst case did not give one set per file\n");
    return packed ? 0 : 1;
}
