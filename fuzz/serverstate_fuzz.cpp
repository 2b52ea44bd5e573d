// Arbitrary bytes as server_state.json, read the way start-up reads it:
//   - the load returns a status and nothing escapes it;
//   - a file that loads is written again, and that file loads and writes
//     the same text (what the reader accepts, the writer reproduces).
// The sandbox mappings and wrangler lists it sets are process-wide; each
// input starts from none.
#include "arch/JsonNode.h"
#include "fuzz/FuzzJson.h"
#include "server/api/apimanager.h"
#include "server/apitransport/apisecuritycontext.h"
#include "server/runtime/atrest.h"
#include "server/users/sandbox.h"
#include "server/users/user.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

class Harness : public kz::APIManager {
public:
    explicit Harness(const std::string& dir) : kz::APIManager(EncryptionAvailable, 1) { mParams.stateDir = dir; }
    void reset() {
        mGarbageCollectSettings = GarbageCollectSettings();
        std::lock_guard<kz::Mutex> lock(mExternalAddressMutex);
        mExternalAddress.clear();
        mExternalAddressSetByApi = false;
    }
};

std::string sDir;
Harness* sHarness = nullptr;

void writeFile(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write the state file", path);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        fail("short write", path);
    ::close(fd);
}

std::string readFile(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) fail("cannot read the written file", path);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

void clearProcessState() {
    kz::SandboxMappings all;
    kz::getAllSandboxMappings(&all, false);
    for (const auto& entry : all) kz::deleteSandboxMapping(entry.first);
    kz::WranglerMap users, groups;
    kz::getWranglers(&users, &groups);
    for (const auto& [id, entry] : users)
        if (!entry.superuser) kz::deleteWranglerUser(id);
    for (const auto& [id, entry] : groups)
        if (!entry.superuser) kz::deleteWranglerGroup(id);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw::fuzz::silenceDebugOutput();
    (void)kz::setAtRestSecret(kz::generateAtRestSecret());
    char pattern[] = "/tmp/tw-serverstate-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) fail("mkdtemp", pattern);
    sDir = pattern;
    // The manager is an API server, whose constructor takes a TLS context.
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    sHarness = new Harness(sDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = sDir + "/server_state.json";
    clearProcessState();
    sHarness->reset();
    writeFile(path, std::string(reinterpret_cast<const char*>(data), size));
    if (sHarness->loadServerState() != kz::PrivateJsonFile::Success) return 0;

    if (sHarness->saveServerState() != kz::PrivateJsonFile::Success) fail("a loaded state does not save", path);
    const std::string first = readFile(path);
    clearProcessState();
    sHarness->reset();
    if (sHarness->loadServerState() != kz::PrivateJsonFile::Success) fail("a written state does not load", first);
    if (sHarness->saveServerState() != kz::PrivateJsonFile::Success) fail("a reloaded state does not save", first);
    const std::string second = readFile(path);
    // Sealed credentials differ from one write to the next; compare the
    // texts only when nothing was sealed.
    if (first.find("\"sandboxMappings\"") == std::string::npos && first != second)
        fail("the state does not write back the same", first + "\n---\n" + second);
    return 0;
}
