#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <cerrno>
#include <dirent.h>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <fstream>
#include <mutex>
#include <random>
#include <list>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tw::test {

const char* pythonProgram() {
    return TW_TEST_PYTHON;
}

std::string pythonCommand() {
    std::string quoted = "'";
    for (const char* c = TW_TEST_PYTHON; *c; ++c) quoted += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
    return quoted + "'";
}

TempDir::TempDir() {
    std::string pattern = (boost::filesystem::temp_directory_path() / "twtest-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    mPath = buffer.data();
}

TempDir::~TempDir() {
    boost::system::error_code error;
    boost::filesystem::remove_all(mPath, error);
}

boost::filesystem::path TempDir::write(const std::string& name, const std::string& content, int mode) const {
    boost::filesystem::path path = mPath / name;
    {
        std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
}

std::string readFile(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

DebugCapture::DebugCapture(uint32_t mask) {
    // Sinks are never freed nor reused (a few bytes per capture), so a late
    // delivery reaches only the detached sink of its own capture. The list
    // is not destroyed at exit either: a detached thread may still log
    // while the program's statics are destroyed.
    static std::mutex* const sSinksMutex = new std::mutex;
    static std::list<Sink>* const sSinks = new std::list<Sink>;
    {
        std::lock_guard<std::mutex> lock(*sSinksMutex);
        mSink = &sSinks->emplace_back();
    }
    mSink->entries = &mEntries;
    q7::Debug::getConfiguration(&mSaved);
    q7::Debug::Settings settings = mSaved;
    settings.outputCallback = &DebugCapture::callback;
    settings.outputContext = mSink;
    settings.outputFile = nullptr;
    settings.channelMask = mask;
    q7::Debug::configure(settings);
}

DebugCapture::~DebugCapture() {
    q7::Debug::configure(mSaved);
    std::lock_guard<std::mutex> lock(mSink->mutex);
    mSink->entries = nullptr;
}

void DebugCapture::callback(void* context, q7::Debug::Channel channel, const char* text) {
    auto* sink = static_cast<Sink*>(context);
    std::lock_guard<std::mutex> lock(sink->mutex);
    if (sink->entries) sink->entries->push_back({channel, text});
}

std::vector<DebugCapture::Entry> DebugCapture::entries() const {
    std::lock_guard<std::mutex> lock(mSink->mutex);
    return mEntries;
}

std::vector<std::string> DebugCapture::texts() const {
    std::lock_guard<std::mutex> lock(mSink->mutex);
    std::vector<std::string> result;
    for (const auto& entry : mEntries) result.push_back(entry.text);
    return result;
}

void DebugCapture::clear() {
    std::lock_guard<std::mutex> lock(mSink->mutex);
    mEntries.clear();
}

bool ChildResult::exited() const { return WIFEXITED(status); }
int ChildResult::exitCode() const { return WEXITSTATUS(status); }
bool ChildResult::signalled() const { return WIFSIGNALED(status); }
int ChildResult::signal() const { return WTERMSIG(status); }

ChildResult runInChild(const std::function<int()>& fn, int timeoutMs) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        int rc = fn();
        std::fflush(nullptr);
        _exit(rc);
    }
    ::close(pipeFds[1]);
    ChildResult result;
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool done = false;
    while (!done) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
        pid_t waited = waitpid(pid, &result.status, WNOHANG);
        if (waited == pid) {
            done = true;
            while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            done = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ::close(pipeFds[0]);
    return result;
}

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

bool waitFor(const std::function<bool()>& cond, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {

// The abstract socket names of port claims: "<prefix>-<socket type>-<port>".
// The demo script claims its ports under the same names.
constexpr char kPortClaimPrefix[] = "tw-test-port";

// A port the kernel just handed out may be handed out again at once, and
// the servers bind their UDP ports shareably (several receivers may share
// one), so two test processes that picked the same port would split each
// other's datagrams. Each port handed out is therefore also claimed by
// binding a socket in the abstract namespace named after it, held until
// this process ends: a port another live test process claimed is skipped.
// The claim lives only as long as its socket and leaves no file behind;
// like the ports themselves, it belongs to the network namespace.
bool claimPort(int type, uint16_t port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true; // no claims possible here: take the kernel's word
    const std::string name = std::string(kPortClaimPrefix) + "-" + std::to_string(type) + "-" + std::to_string(port);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the name is abstract, not a path.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        const bool taken = errno == EADDRINUSE;
        ::close(fd);
        return !taken;
    }
    return true; // the socket stays open, and the claim with it
}

uint16_t kernelPort(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// Whether a socket of the type could bind the port on every address now.
bool portFree(int type, uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// The lowest port of the kernel's ephemeral range.
uint16_t ephemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    if (!(range >> low) || low < 2048 || low > 65535) return 0;
    return uint16_t(low);
}

} // namespace

// Ports come from below the kernel's ephemeral range: a UDP socket bound to
// port 0 with SO_REUSEPORT (every outgoing socket of a server) may be given
// a port that a shareable receiver of the same user holds already, and
// would then take some of its datagrams. Below the range no automatic bind
// ever lands.
uint16_t freePort(int type) {
    const uint16_t low = ephemeralLow();
    constexpr uint16_t kFirst = 10000;
    if (low > kFirst + 1000) {
        static std::mutex mutex;
        static std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<unsigned> pick(kFirst, low - 1u);
        for (int attempt = 0; attempt < 200; ++attempt) {
            uint16_t port = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                port = uint16_t(pick(random));
            }
            if (portFree(type, port) && claimPort(type, port)) return port;
        }
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint16_t port = kernelPort(type);
        if (port == 0 || claimPort(type, port)) return port;
    }
    return kernelPort(type);
}

std::string compactJson(const std::string& text) {
    std::string out;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            out += c;
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            out += c;
        }
    }
    return out;
}

std::string apiRequestEnvelope(const std::string& request, const std::string& parameters) {
    return R"({"request":")" + request + R"(","apiVersion":42,"compressResponse":true,"parameters":)" +
           compactJson(parameters) + "}";
}

} // namespace tw::test
