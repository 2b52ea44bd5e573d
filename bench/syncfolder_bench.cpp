// Save and load of the sync-folder registry's state file with 100,000
// records (one in ten owned by a token key, which the save seals and the
// load opens), against python3's json.dump and json.load of the same
// document in the same run. Also the cost of one watched-folder lookup
// while the registry holds them all.
//
// Prints one figure per line as "name: value unit".
#include "server/runtime/id.h"
#include "server/users/syncfoldermanager.h"

#include "arch/Debug.h"
#include "bench/support/BenchSupport.h"

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tw::bench::Clock;
using tw::bench::secondsSince;

// Flushes after each figure, so a reader of a pipe sees every figure printed before a later check
// ends the run with exit code 2 or 3.
void print(const char* name, double value, const char* unit) {
    std::printf("%s: %.1f %s\n", name, value, unit);
    std::fflush(stdout);
}

} // namespace

int main() {
    constexpr int kRecords = 100000;
    const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tw-syncfolderbench-%%%%%%%%");
    boost::filesystem::create_directories(dir);
    // Set before the first registry is made, so every add, save and load below runs with a channel
    // mask of 0.
    q7::Debug::Settings quiet;
    quiet.channelMask = 0;
    q7::Debug::configure(quiet);

    std::vector<std::string> tokens;
    // 1,000 tokens (kRecords / 100); a record with i % 10 == 0 takes token (i / 10) % 1000, so
    // each token owns ten records: i = 10 and i = 10010 both get token 1.
    for (int i = 0; i < kRecords / 100; ++i) tokens.push_back(kz::newSharedAPIToken());

    kz::SyncFolderManager source;
    source.init(kz::SyncFolderManager::SyncFolderManagerParams{dir.string()});
    std::string error;
    for (int i = 0; i < kRecords; ++i) {
        // One record in ten belongs to a token key.
        const std::string user = i % 10 == 0 ? tokens[(i / 10) % tokens.size()] : std::to_string(1000 + i / 10);
        const std::string path = "/projects/p" + std::to_string(i);
        const bool sync = i % 3 == 0;
        if (!source.addSyncFolder(user, path, "someone", "0123456789abcdef01234567", "501", "remote",
                                  "/remote/projects/p" + std::to_string(i), "a pairing", 0, i % 2 == 0, sync,
                                  error)) {
            std::fprintf(stderr, "add failed: %s\n", error.c_str());
            return 1;
        }
    }

    const auto saveStart = Clock::now();
    if (!source.serializeData()) return 1;
    const double saveSeconds = secondsSince(saveStart);

    kz::SyncFolderManager loaded;
    const auto loadStart = Clock::now();
    // Timed from init, which reads the state file that source's save wrote to the same directory;
    // a count other than kRecords ends the run with 2.
    loaded.init(kz::SyncFolderManager::SyncFolderManagerParams{dir.string()});
    const double loadSeconds = secondsSince(loadStart);
    if (loaded.syncFoldersCount() != kRecords) return 2;

    constexpr int kLookups = 1000000;
    int watched = 0;
    const auto lookupStart = Clock::now();
    // Indices cycle over p0 to p199999, and only the first 100,000 were added: each path is asked
    // five times, so 500,000 hits (kLookups / 2) are expected. The timing includes building each
    // path string.
    for (int i = 0; i < kLookups; ++i)
        watched += kz::SyncFolderManager::isWatchedFolder("/projects/p" + std::to_string(i % (2 * kRecords)));
    const double lookupSeconds = secondsSince(lookupStart);
    if (watched != kLookups / 2) return 3;

    print("syncfolder_save_100k", kRecords / saveSeconds, "records/s");
    print("syncfolder_load_100k", kRecords / loadSeconds, "records/s");
    print("syncfolder_watched_lookup", kLookups / lookupSeconds, "lookups/s");

    const std::string file = (dir / kz::SyncFolderManager::kStateFileName).string();
    const std::string script = (dir / "baseline.py").string();
    // The script times json.load of the state file first, then json.dump of the parsed document to
    // the same path with .py appended. It prints the dump rate then the load rate, the order
    // fscanf reads them.
    tw::bench::writeWhole(script,
                          "import json, sys, time\n"
                          "n = int(sys.argv[2])\n"
                          "t = time.perf_counter(); doc = json.load(open(sys.argv[1])); load = time.perf_counter() - t\n"
                          "t = time.perf_counter(); json.dump(doc, open(sys.argv[1] + '.py', 'w'), indent=1); "
                          "dump = time.perf_counter() - t\n"
                          "print(n / dump, n / load)\n");
    const std::string command = "python3 " + script + " " + file + " " + std::to_string(kRecords);
    if (FILE* pipe = popen(command.c_str(), "r")) {
        double dump = 0, load = 0;
        // If python3 is missing or fails, nothing parses and the failed line is printed instead.
        if (std::fscanf(pipe, "%lf %lf", &dump, &load) == 2) {
            print("baseline_python_json_dump_100k", dump, "records/s");
            print("baseline_python_json_load_100k", load, "records/s");
        } else {
            std::printf("baseline_python_json: failed\n");
        }
        pclose(pipe);
    }

    boost::system::error_code ignored;
    // The error_code overload keeps a failed removal from throwing; the exit code stays 0.
    boost::filesystem::remove_all(dir, ignored);
    return 0;
}
