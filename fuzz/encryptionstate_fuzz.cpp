// Arbitrary bytes as encryption_state.json, read the way start-up reads it:
//   - the load returns a status, nothing escapes it and nothing of the file
//     is logged (it holds keys): the one line allowed is the JSON reader's
//     notice of a repeated member name, which names a fixed key name only;
//   - a file that loads is written again and reads back the same state.
#include "arch/Debug.h"
#include "fuzz/FuzzJson.h"
#include "server/api/apimanager.h"
#include "server/apitransport/apisecuritycontext.h"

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
    PersistentEncryptionState state() {
        std::lock_guard<kz::Mutex> lock(mEncryptionStateMutex);
        return mEncryptionState;
    }
    void markChanged() {
        std::lock_guard<kz::Mutex> lock(mEncryptionStateMutex);
        mEncryptionState.changed = true;
    }
};

std::string sDir;
Harness* sHarness = nullptr;
unsigned long sLogLines = 0;
std::string sFirstLine;

void countLine(void*, q7::Debug::Channel, const char* text) {
    const std::string line = text;
    if (line.find("Mapping already contains key \"") != std::string::npos) return;
    if (sLogLines++ == 0) sFirstLine = line;
}

void writeFile(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write the state file", path);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        fail("short write", path);
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every channel on, counted: a load must not log at all.
    q7::Debug::Settings settings;
    settings.channelMask = q7::Debug::AUDIT | q7::Debug::INFO | q7::Debug::WARNING | q7::Debug::ERROR |
                           q7::Debug::INFO_DEBUG | q7::Debug::ERROR_DEBUG;
    settings.outputFile = nullptr;
    settings.outputCallback = countLine;
    q7::Debug::configure(settings);
    char pattern[] = "/tmp/tw-encryptionstate-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) fail("mkdtemp", pattern);
    sDir = pattern;
    // The manager is an API server, whose constructor takes a TLS context.
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    sHarness = new Harness(sDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = sDir + "/encryption_state.json";
    writeFile(path, std::string(reinterpret_cast<const char*>(data), size));
    sLogLines = 0;
    const kz::PrivateJsonFile::Status status = sHarness->loadEncryptionState();
    if (sLogLines != 0) fail("loading the key file logged", std::to_string(sLogLines) + " lines, first: " + sFirstLine);
    if (status != kz::PrivateJsonFile::Success) return 0;

    const auto loaded = sHarness->state();
    if (loaded.changed || loaded.publicKey.empty()) fail("a loaded state is marked changed or has no public key", "");
    sHarness->markChanged();
    if (sHarness->saveEncryptionState() != kz::PrivateJsonFile::Success) fail("a loaded state does not save", "");
    if (sHarness->loadEncryptionState() != kz::PrivateJsonFile::Success) fail("a written state does not load", "");
    const auto again = sHarness->state();
    if (again.privateKey != loaded.privateKey || again.publicKey != loaded.publicKey ||
        again.atRestPrivateKey != loaded.atRestPrivateKey || again.authorizedClients != loaded.authorizedClients ||
        again.onlyAuthorizedClientsAllowed != loaded.onlyAuthorizedClientsAllowed)
        fail("the state does not read back the same", "");
    return 0;
}
