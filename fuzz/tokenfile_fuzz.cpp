// The tokens.json reader on arbitrary text: loading may fail but never
// crash. A file that loads is saved again after one change and must load
// again, with the session key (a session made before the save still
// validates) and the added token: the writer's output is always readable by
// the reader, whatever values the reader accepted.
#include "server/users/sharedtokenmanager.h"

#include "fuzz/FuzzJson.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fs = boost::filesystem;

namespace {

struct Directory {
    fs::path path;
    Directory() {
        tw::fuzz::silenceDebugOutput();
        char pattern[] = "/tmp/twfuzz-tokens-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        path = fs::path(pattern) / "tokens";
        fs::create_directories(path);
    }
};

void writePrivate(const fs::path& file, const uint8_t* data, size_t size) {
    fs::remove(file);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (size != 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
}

// Every token's text, as seen through the validation of an empty password
// (protected tokens answer "Incorrect token password." either way).
std::string describe(const kz::SharedTokenManager& manager, const std::string& text) {
    kz::SharedTokenManager::TokenInfo info;
    return manager.findAndValidateToken(text, "", info).message();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Directory directory;
    const fs::path file = directory.path / "tokens.json";
    for (fs::directory_iterator it(directory.path), end; it != end; ++it) fs::remove_all(it->path());
    writePrivate(file, data, size);
    {
        kz::SharedTokenManager probe;
        if (probe.loadPersistentStateData(directory.path, nullptr) != kz::SharedTokenManager::LoadSuccess) return 0;
    }

    const std::string added = "FUZZTOKEN.ABCD.FUZZTOKEN";
    std::string session;
    {
        kz::SharedTokenManager manager;
        manager.init({directory.path.parent_path().string(), false, false}, nullptr);
        if (!manager.createSession(added, session) || !manager.validateSession(added, session)) std::abort();
        kz::SharedTokenManager::TokenInfo record;
        record.token = added;
        if (!manager.addToken(record, "").success()) return 0; // the file holds that text already
        if (!manager.serializeData()) std::abort();
    }
    kz::SharedTokenManager reloaded;
    if (reloaded.loadPersistentStateData(directory.path, nullptr) != kz::SharedTokenManager::LoadSuccess) std::abort();
    if (!reloaded.validateSession(added, session)) std::abort();
    if (!describe(reloaded, added).empty()) std::abort();
    return 0;
}
