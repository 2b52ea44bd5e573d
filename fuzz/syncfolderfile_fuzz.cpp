// Arbitrary bytes as the sync-folder registry's state file, loaded from a
// private file in a scratch state directory:
//   - loading never crashes and never lets an exception out; its status is
//     Success or InvalidData for a private file;
//   - what a successful load read is saved again (user keys that are not
//     uids sealed), and a fresh registry loads exactly the same records from
//     that file, with no user key text of a token in it.
#include "fuzz/FuzzJson.h"
#include "server/runtime/id.h"
#include "server/users/syncfoldermanager.h"
#include "tests/support/SyncFolderDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace kz {
struct SyncFolderManagerTestAccess {
    static SyncFolderManager::Folders folders(SyncFolderManager& m) {
        std::lock_guard<Mutex> lock(m.mMutex);
        return m.mFolders;
    }
    static void setStateDir(SyncFolderManager& m, const std::string& dir) { m.mStateDir = dir; }
    static void markChanged(SyncFolderManager& m) {
        std::lock_guard<Mutex> lock(m.mMutex);
        m.markChangedLocked();
    }
};
} // namespace kz

namespace {

using kz::SyncFolderManager;
using Access = kz::SyncFolderManagerTestAccess;
using kz::tidewheel::SyncFolderInfo;

[[noreturn]] void fail(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

std::string dump(const SyncFolderManager::Folders& folders) { return tw::test::dumpSyncFolders(folders); }

void writePrivate(const std::string& path, const uint8_t* data, size_t size) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("open");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fail("write");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

const std::string& scratch(const char* name) {
    static std::map<std::string, std::string> dirs;
    auto& dir = dirs[name];
    if (dir.empty()) {
        char pattern[] = "/tmp/tw-syncfolderfuzz-XXXXXX";
        if (!::mkdtemp(pattern)) fail("mkdtemp");
        dir = pattern;
    }
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (tw::fuzz::silenceDebugOutput(), true);
    (void)quiet;

    const std::string& inDir = scratch("in");
    writePrivate(inDir + "/" + SyncFolderManager::kStateFileName, data, size);

    SyncFolderManager first;
    Access::setStateDir(first, inDir);
    const SyncFolderManager::Status status = first.loadPersistentStateData();
    if (status != SyncFolderManager::Success) {
        if (status != SyncFolderManager::InvalidData) fail("unexpected status", SyncFolderManager::errorToString(status));
        return 0;
    }

    const std::string& outDir = scratch("out");
    Access::setStateDir(first, outDir);
    Access::markChanged(first);
    if (!first.serializeData()) fail("save of a loaded registry failed");

    FILE* file = std::fopen((outDir + "/" + SyncFolderManager::kStateFileName).c_str(), "rb");
    if (file == nullptr) fail("saved file missing");
    std::string saved;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) saved.append(buffer, n);
    std::fclose(file);

    const SyncFolderManager::Folders read = Access::folders(first);
    for (const auto& [user, paths] : read) {
        // A token text read in clear must leave the file sealed.
        for (const auto& [path, record] : paths) {
            for (const std::string* key : {&user, &record.userId}) {
                if (!kz::isSharedAPIToken(*key) && !kz::isSharedDownloadToken(*key)) continue;
                if (saved.find("\"" + *key + "\"") != std::string::npos) fail("token key written in clear", *key);
            }
        }
    }

    SyncFolderManager second;
    Access::setStateDir(second, outDir);
    if (second.loadPersistentStateData() != SyncFolderManager::Success) fail("saved file does not load", saved);
    const std::string before = dump(read);
    const std::string after = dump(Access::folders(second));
    if (before != after) fail("round trip differs", before + "\n----\n" + after);
    return 0;
}
